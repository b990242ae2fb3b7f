// OpenStack reads answered from the service through the shell's gate: the routing, the queries,
// the joins for ports and servers, the limits, and the refusals that send nothing.
#include <gtest/gtest.h>

#include <future>

#include "gate_service.hpp"
#include "vqn-openstack/vqns_reads.hpp"

namespace service_mode_test {
namespace {

// An id that is not a string is shown as its JSON in angle brackets, so a null id gives "<null>"
// and stays distinct from an empty one. Each row must have the id key, because operator[] on a
// const object cannot add a missing one.
std::vector<std::string> ids_of(const json& list) {
    std::vector<std::string> out;
    for (const auto& r : list)
        out.push_back(r["id"].is_string() ? r["id"].get<std::string>() : "<" + r["id"].dump() + ">");
    return out;
}

// The table pins two kinds of refusal: a route that is not in the set, and an id that is not
// valid. Routes match exactly, so a doubled slash, a missing /detail or a capital in the service
// name is refused, and the message leaves the query out. An id in the path is judged and quoted as
// written, a%2Fb, while one from the query is quoted decoded, a/b.
TEST(GateReads, PathsOutsideTheSetAreRefusedWithoutARequest) {
    const struct {
        const char* service;
        const char* path;
        const char* error;
    } cases[] = {
        {"network", "/v2.0/ports/p1", "chế độ VQNS chưa hỗ trợ GET network /v2.0/ports/p1"},
        {"network", "/v2.0//networks", "chế độ VQNS chưa hỗ trợ GET network /v2.0//networks"},
        {"network", "/v2.0/networks/n1/extra?name=x",
         "chế độ VQNS chưa hỗ trợ GET network /v2.0/networks/n1/extra"},
        {"volumev3", "/volumes", "chế độ VQNS chưa hỗ trợ GET volumev3 /volumes"},
        {"Network", "/v2.0/networks", "chế độ VQNS chưa hỗ trợ GET Network /v2.0/networks"},
        {"compute", "/os-hypervisors/statistics", "VQNS không cung cấp thống kê hypervisor (403)"},
        {"compute", "/servers/a%2Fb", "ID không hợp lệ: 'a%2Fb'"},
        {"network", "/v2.0/networks/..", "ID không hợp lệ: '..'"},
        {"network", "/v2.0/subnets?network_id=a%2Fb",
         "ID không hợp lệ: 'a/b'"},  // the query is decoded first
    };
    for (const auto& c : cases) {
        // A new service for each case keeps the request count at zero unless this very case sent
        // something.
        GateService service;
        auto got = service.get(c.service, c.path);
        ASSERT_FALSE(got) << c.path;
        EXPECT_EQ(got.error().message, c.error);
        EXPECT_EQ(service.peer.request_count(), 0u) << c.path;
    }
}

TEST(GateReads, RoutesToTheServiceResources) {
    GateService service;
    // The network not owned is the second row, the one whose project_id is expected to be empty
    // below.
    service.list("networks", {{{"id", "n1"}, {"name", "web"}, {"owned", true}},
                              {{"id", "n2"}, {"name", "db"}, {"owned", false}}});
    service.list("networks/n1/subnets", {{{"id", "sn1"}, {"name", "a"}, {"networkId", "n1"}}});
    // Listing all subnets also asks for those of n2. Since n2 is not owned, its 403 is passed over
    // and the /v2.0/subnets case still succeeds with sn1 alone.
    service.answer("networks/n2/subnets", 403, "");
    service.answer("networks/n1", 200, R"({"id":"n1","name":"web","external":true})");
    service.list("routers", {{{"id", "r1"}, {"name", "edge"}}});
    service.list("floating-ips", {{{"id", "f1"}, {"portId", ""}}});
    service.list("security-groups", {{{"id", "g1"}, {"name", "default"}}});
    service.list("security-groups/g1/rules", {{{"id", "rule1"}, {"portRangeMin", 22}}});
    service.list("flavors", {{{"id", "m1"}, {"ramMiB", 512}}});
    service.list("images", {{{"id", "i1"}, {"sizeBytes", "1000"}}});
    service.list("volumes", {{{"id", "v1"}, {"bootable", true}}});
    service.list("volume-backups", {{{"id", "b1"}, {"volumeId", "v1"}}});
    // The service gives the fault, flavor and image as flat texts; the expected server nests them,
    // so "disk" becomes {"message":"disk"} and "m1" becomes {"id":"m1"}.
    service.answer(
        "servers/s1", 200,
        R"({"id":"s1","name":"vm","status":"ERROR","fault":"disk","flavorId":"m1","imageId":"i1"})");

    const struct {
        const char* service;
        const char* path;
        const char* member;
        json expected;  // the answer's one member
    } cases[] = {
        {"network", "/v2.0/networks", "networks", nullptr},
        {"network", "/v2.0/subnets", "subnets", nullptr},
        {"network", "/v2.0/networks/n1", "network", nullptr},
        {"network", "/v2.0/routers?name=edge", "routers", nullptr},
        {"network", "/v2.0/floatingips", "floatingips", nullptr},
        {"network", "/v2.0/security-groups/g1", "security_group", nullptr},
        {"compute", "/flavors/detail", "flavors", nullptr},
        {"compute",
         "/servers/s1",
         "server",
         {{"id", "s1"},
          {"name", "vm"},
          {"status", "ERROR"},
          {"fault", {{"message", "disk"}}},
          {"flavor", {{"id", "m1"}}},
          {"image", {{"id", "i1"}}}}},
        {"image", "/v2/images", "images", nullptr},
        {"block-storage", "/v3/p/volumes/detail", "volumes", nullptr},
        {"volume", "/volumes/detail", "volumes", nullptr},
        {"volumev3", "/v3/p/backups/detail", "backups", nullptr},
    };
    for (const auto& c : cases) {
        auto got = service.get(c.service, c.path);
        ASSERT_TRUE(got) << c.path << ": " << got.error().message;
        ASSERT_EQ(got->size(), 1u) << c.path;
        ASSERT_TRUE(got->contains(c.member)) << c.path << ": " << got->dump();
        // A null expectation means only the envelope is checked: one member, with the right name.
        // Just the server case compares the whole content.
        if (!c.expected.is_null()) {
            EXPECT_EQ((*got)[c.member], c.expected) << c.path;
        }
    }
    // The converters ran on the way back.
    EXPECT_EQ(service.get("network", "/v2.0/networks")->at("networks")[1]["project_id"], "");
    EXPECT_EQ(service.get("network", "/v2.0/networks/n1")->at("network")["router:external"], true);
    // The rules come from a resource of their own, security-groups/g1/rules, and have to be joined
    // into the group, with portRangeMin renamed.
    EXPECT_EQ(service.get("network", "/v2.0/security-groups/g1")
                  ->at("security_group")["security_group_rules"][0]["port_range_min"],
              22);
    // The types change as well as the names: the text "1000" becomes the number 1000 here, and in
    // the next check the boolean true becomes the text "true".
    EXPECT_EQ(service.get("image", "/v2/images")->at("images")[0]["size"], 1000);
    EXPECT_EQ(service.get("volume", "/volumes/detail")->at("volumes")[0]["bootable"], "true");
    // The scripted list holds only g1, so asking for g9 has to give an error that names the
    // missing group.
    EXPECT_EQ(service.get("network", "/v2.0/security-groups/g9").error().message,
              "không có security group g9");
    EXPECT_EQ(ids_of(service.get("network", "/v2.0/subnets")->at("subnets")),
              std::vector<std::string>{"sn1"});
}

TEST(GateReads, NameQueriesAreDecodedFully) {
    // The plus signs are turned into spaces before the percent codes are decoded: a+b finds "a b",
    // while a%2Bb finds "a+b". In the other order both would find "a b". When name is given twice
    // the last one counts, so the fifth case finds only web.
    const struct {
        const char* query;
        std::vector<std::string> ids;
    } cases[] = {
        {"?name=", {"n-empty"}},  // only the networks named with the empty text
        {"?name=a%26b", {"n-amp"}},
        {"?name=a%2Bb", {"n-plus"}},
        {"?name=a+b", {"n-space"}},  // "+" is a space, read before the decoding
        {"?name=a%20b&name=web", {"n-web"}},
        {"?name=v1..2", {"n-dots"}},  // the query stays with the client: the gate never sees its dots
        {"?other=1", {"n-empty", "n-amp", "n-plus", "n-space", "n-web", "n-dots", "n-none"}},
    };
    GateService service;
    // The last network has no name at all. It appears only when nothing filters by name, which
    // shows that a missing name is not treated as the empty one.
    service.list("networks", {{{"id", "n-empty"}, {"name", ""}},
                              {{"id", "n-amp"}, {"name", "a&b"}},
                              {{"id", "n-plus"}, {"name", "a+b"}},
                              {{"id", "n-space"}, {"name", "a b"}},
                              {{"id", "n-web"}, {"name", "web"}},
                              {{"id", "n-dots"}, {"name", "v1..2"}},
                              {{"id", "n-none"}}});
    for (const auto& c : cases) {
        auto got = service.get("network", std::string("/v2.0/networks") + c.query);
        ASSERT_TRUE(got) << c.query;
        EXPECT_EQ(ids_of(got->at("networks")), c.ids) << c.query;
    }
}

TEST(GateReads, SubnetsOfANetworkNotOwnedAreSkippedOfAnOwnedOneFailTheRead) {
    GateService service;
    // n3 has no owned key. Its subnets are still expected, so a missing key must not drop a
    // network from the read.
    service.list("networks",
                 {{{"id", "n1"}, {"owned", false}}, {{"id", "n2"}, {"owned", true}}, {{"id", "n3"}}});
    service.list("networks/n2/subnets", {{{"id", "sn2"}}});
    service.list("networks/n3/subnets", {{{"id", "sn3"}}});
    service.answer("networks/n1/subnets", 403, R"({"error":{"code":"FORBIDDEN"}})");
    auto skipped = service.get("network", "/v2.0/subnets");
    ASSERT_TRUE(skipped) << skipped.error().message;
    EXPECT_EQ(ids_of(skipped->at("subnets")), (std::vector<std::string>{"sn2", "sn3"}));

    // From here the owned network n2 fails. The whole read has to fail with it, even though n3
    // could still answer, because a list silently short of the project's own subnets would look
    // complete.
    service.peer.replace("GET", std::string(kScope) + "/networks/n2/subnets", ScriptedAnswer::json(500, ""));
    auto failed = service.get("network", "/v2.0/subnets");
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message, "VQNS trả 500 ERROR: (không có thông điệp)");

    // network_id reads that network's subnets only.
    service.peer.clear_requests();
    // The request log was just cleared, so the paths below belong to this read alone. They show
    // that the list of networks is not fetched and that the failing n2 is not touched.
    auto one = service.get("network", "/v2.0/subnets?network_id=n3");
    ASSERT_TRUE(one);
    EXPECT_EQ(ids_of(one->at("subnets")), std::vector<std::string>{"sn3"});
    EXPECT_EQ(service.paths(), std::vector<std::string>{std::string(kScope) + "/networks/n3/subnets"});
}

TEST(GateReads, PortsJoinRouterInterfacesAndGateways) {
    GateService service;
    service.list("networks", {{{"id", "n1"}, {"owned", true}}});
    service.list("networks/n1/subnets", {{{"id", "sn1"}, {"networkId", "n1"}}});
    // pt1 sits on router r1 and pt2 on s1. The filter by device_id at the end relies on that
    // difference.
    service.list("ports", {{{"id", "pt1"},
                            {"networkId", "n1"},
                            {"deviceId", "r1"},
                            {"deviceOwner", "network:router_interface"}},
                           {{"id", "pt2"}, {"networkId", "n1"}, {"deviceId", "s1"}}});
    // Ports are made up from the routers where the port list lacks them. Of r1's three interfaces
    // the first matches pt1 and adds nothing, and the other two add one port each. Its gateway
    // adds a port whose id is "gw-" and the router's id. The gateway of r2 names no network, so it
    // adds none.
    service.list("routers",
                 {{{"id", "r1"},
                   {"interfaces",
                    {{{"portId", "pt1"}, {"subnetId", "sn1"}},  // already listed: nothing added
                     {{"subnetId", "sn1"}},                     // no portId: added, id null
                     {{"portId", ""}, {"subnetId", "sn-gone"}}}},
                   {"externalGateway", {{"networkId", "ext"}}}},
                  {{"id", "r2"}, {"externalGateway", {{"enableSnat", true}}}}});  // no gateway network

    auto all = service.get("network", "/v2.0/ports");
    ASSERT_TRUE(all) << all.error().message;
    const json& ports = all->at("ports");
    // The order is part of the contract: listed ports first, then the added interfaces in the
    // router's order, then the gateway.
    EXPECT_EQ(ids_of(ports), (std::vector<std::string>{"pt1", "pt2", "<null>", "", "gw-r1"}));
    // The interface names only its subnet. The network n1 is found through sn1, which is why the
    // subnets are scripted in this test.
    EXPECT_EQ(ports[2], (json{{"device_id", "r1"},
                              {"device_owner", "network:router_interface"},
                              {"fixed_ips", {{{"subnet_id", "sn1"}}}},
                              {"id", nullptr},
                              {"network_id", "n1"},
                              {"project_id", "p1"},
                              {"status", "ACTIVE"}}));
    // sn-gone is in no subnet list, so the port is kept with a null network instead of being
    // dropped.
    EXPECT_EQ(ports[3]["network_id"], nullptr);
    EXPECT_EQ(ports[4], (json{{"device_id", "r1"},
                              {"device_owner", "network:router_gateway"},
                              {"fixed_ips", json::array()},
                              {"id", "gw-r1"},
                              {"network_id", "ext"},
                              {"project_id", "p1"},
                              {"status", "ACTIVE"}}));

    // The filter also covers the added ports: only pt2, whose device is s1, falls away.
    auto of_router = service.get("network", "/v2.0/ports?device_id=r1");
    ASSERT_TRUE(of_router);
    EXPECT_EQ(ids_of(of_router->at("ports")), (std::vector<std::string>{"pt1", "<null>", "", "gw-r1"}));
}

TEST(GateReads, ServerDetailReadsItsListsTogether) {
    {
        // Without servers there is nothing to join, so the read has to stop after its first
        // request.
        GateService service;
        service.list("servers", json::array());
        auto none = service.get("compute", "/servers/detail");
        ASSERT_TRUE(none);
        EXPECT_EQ(*none, (json{{"servers", json::array()}}));
        EXPECT_EQ(service.peer.request_count(), 1u);
    }
    GateService service;
    // s2 must not show up in the answer, because its status is soft_deleted; one server is left
    // below.
    service.list("servers", {{{"id", "s1"}, {"name", "vm"}, {"status", "ACTIVE"}},
                             {{"id", "s2"}, {"status", "soft_deleted"}}});
    service.list("networks", {{{"id", "n1"}, {"name", "web"}}});
    service.list("security-groups", {{{"id", "g1"}, {"name", "default"}}});
    // A failed read of the floating IPs must not fail the server list: the answer still comes,
    // with the fixed address only.
    service.answer("floating-ips", 500, "");
    // Holding back the ports answer proves that the four joined reads run side by side. If each
    // waited for the one before, a read queued behind ports would never be sent and the fifth
    // request would not arrive.
    auto hold = std::make_shared<nalvo::testing::Hold>();
    ScriptedAnswer held = ScriptedAnswer::json(
        200,
        R"({"items":[{"id":"pt1","deviceId":"s1","networkId":"n1","fixedIps":[{"ipAddress":"10.0.0.5"}],"securityGroupIds":["g1"]}]})");
    held.hold_head = hold;
    service.peer.on("GET", std::string(kScope) + "/ports", held);

    // Started as a task because the test has to go on and release the hold while the read is still
    // waiting.
    auto detail = nalvo::testing::start_task(service.client->service_get("compute", "/servers/detail"),
                                             nalvo::testing::test_runtime());
    // The servers list, then all four others while the ports answer is still held.
    EXPECT_TRUE(service.peer.wait_for_requests(5));
    // The release has to come before get(), which would otherwise wait for an answer that is still
    // held back.
    hold->release();
    auto got = detail.get();
    ASSERT_TRUE(got) << got.error().message;
    ASSERT_EQ(got->at("servers").size(), 1u);
    const json& vm = got->at("servers")[0];
    // The addresses are keyed by the network's name: the port's networkId n1 is looked up in the
    // networks list and gives "web". The security group g1 becomes "default" in the same way.
    EXPECT_EQ(vm["addresses"],
              (json{{"web", {{{"OS-EXT-IPS:type", "fixed"}, {"addr", "10.0.0.5"}, {"version", 4}}}}}));
    EXPECT_EQ(vm["security_groups"], (json{{{"name", "default"}}}));
    // Still five, so the failed floating-ips read was not tried again.
    EXPECT_EQ(service.peer.request_count(), 5u);
}

TEST(GateReads, LimitsFromTheQuotaUsage) {
    // A key without a row gives a limit of -1 and a use of 0, whereas a value that is present but
    // not a whole number gives 0, as "lots" and 2.5 do. Texts are read as numbers, "20" as 20 and
    // "+3" as 3, and a negative use stays as it is. The service column is not looked at: the cores
    // row of "other" counts, and being first it beats the later one with 99.
    const struct {
        json rows;
        json absolute;
    } cases[] = {
        {json::array(),
         {{"maxTotalInstances", -1},
          {"totalInstancesUsed", 0},
          {"maxTotalCores", -1},
          {"totalCoresUsed", 0},
          {"maxTotalRAMSize", -1},
          {"totalRAMUsed", 0}}},
        {{{{"service", "compute"}, {"key", "instances"}, {"limit", "20"}, {"used", 2.5}},
          {{"service", "other"}, {"key", "cores"}, {"limit", 8}, {"used", "+3"}},
          {{"key", "cores"}, {"limit", 99}, {"used", 99}},  // the first row of a key counts
          {{"key", "ram"}, {"limit", "lots"}, {"used", -1}}},
         {{"maxTotalInstances", 20},
          {"totalInstancesUsed", 0},
          {"maxTotalCores", 8},
          {"totalCoresUsed", 3},
          {"maxTotalRAMSize", 0},
          {"totalRAMUsed", -1}}},
    };
    for (const auto& c : cases) {
        GateService service;
        service.list("quota-usage", c.rows);
        auto got = service.get("compute", "/limits");
        ASSERT_TRUE(got) << got.error().message;
        EXPECT_EQ(*got, (json{{"limits", {{"absolute", c.absolute}}}})) << c.rows.dump();
    }
}

}  // namespace
}  // namespace service_mode_test
