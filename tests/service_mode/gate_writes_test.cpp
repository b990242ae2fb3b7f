// Service-mode writes through the shell's gate: which service requests each OpenStack write
// becomes (targets, body bytes, keys), what is refused before anything is sent, the look-ups that
// find a subnet's network or a rule's group, the deletion wait, and project resource creation.
#include <gtest/gtest.h>

#include "gate_service.hpp"
#include "vqn-openstack/project_resources.hpp"
#include "vqn-openstack/writes.hpp"

namespace service_mode_test {
namespace {

// Scripted answers and recorded requests are matched on the whole target, so every test builds it
// here. The resource goes in without a leading slash: "networks/n1" gives kScope followed by
// "/networks/n1".
std::string scoped(const std::string& resource) {
    return std::string(kScope) + "/" + resource;
}

// Each row runs against its own service, where only the expected target has a scripted POST
// answer. The checks then cover both directions: what was sent, and the member under which the
// service's answer comes back.
TEST(GateWrites, EachKindIsPostedToItsResourceWithItsBody) {
    // The rows pin how fields are translated. Unset values are left out: null, an empty string, an
    // empty array, or a gateway with an empty network_id. The value false is kept, as enable_dhcp
    // shows. A numeric name stays the number 5. An ip_version given as the text "6" is sent as 4,
    // while the number 6 stays 6, and a null ethertype becomes "IPv4". admin_state_up and a
    // floating IP's port_id are not passed on. The keys in "sent" stand in alphabetical order,
    // because the body is compared as text.
    const struct {
        std::string path;
        json body;
        std::string target;    // under the scope
        std::string sent;      // the body bytes
        std::string answered;  // the service's answer
        std::string member;
    } cases[] = {
        {"/v2.0/networks",
         {{"network", {{"name", "web"}, {"description", "front"}, {"admin_state_up", true}}}},
         "networks",
         R"({"description":"front","name":"web"})",
         R"({"id":"n1","name":"web"})",
         "network"},
        {"/v2.0/networks",
         {{"network", {{"name", 5}, {"description", ""}}}},
         "networks",
         R"({"name":5})",
         R"({"id":"n1"})",
         "network"},
        {"/v2.0/subnets",
         {{"subnet",
           {{"network_id", "n1"},
            {"cidr", "10.0.0.0/24"},
            {"ip_version", "6"},
            {"name", "a"},
            {"gateway_ip", nullptr},
            {"enable_dhcp", false},
            {"allocation_pools", json::array()}}}},
         "networks/n1/subnets",
         R"({"cidr":"10.0.0.0/24","enableDhcp":false,"ipVersion":4,"name":"a"})",
         R"({"id":"s1"})",
         "subnet"},
        {"/v2.0/subnets",
         {{"subnet", {{"network_id", "n1"}, {"cidr", "fd00::/64"}, {"ip_version", 6}}}},
         "networks/n1/subnets",
         R"({"cidr":"fd00::/64","ipVersion":6})",
         R"({"id":"s1"})",
         "subnet"},
        {"/v2.0/routers",
         {{"router", {{"name", "edge"}, {"external_gateway_info", {{"network_id", "ext"}}}}}},
         "routers",
         R"({"externalNetworkId":"ext","name":"edge"})",
         R"({"id":"r1"})",
         "router"},
        {"/v2.0/routers",
         {{"router", {{"name", "edge"}, {"external_gateway_info", {{"network_id", ""}}}}}},
         "routers",
         R"({"name":"edge"})",
         R"({"id":"r1"})",
         "router"},
        {"/v2.0/security-group-rules",
         {{"security_group_rule",
           {{"security_group_id", "g1"},
            {"direction", "ingress"},
            {"protocol", ""},
            {"ethertype", nullptr},
            {"port_range_min", 22},
            {"remote_ip_prefix", "0.0.0.0/0"}}}},
         "security-groups/g1/rules",
         R"({"direction":"ingress","ethertype":"IPv4","portRangeMin":22,"remoteCidr":"0.0.0.0/0"})",
         R"({"id":"rule1","direction":"ingress"})",
         "security_group_rule"},
        {"/v2.0/floatingips",
         {{"floatingip", {{"floating_network_id", "ext"}, {"port_id", "p1"}}}},
         "floating-ips",
         R"({"externalNetworkId":"ext"})",
         R"({"id":"f1"})",
         "floatingip"},
        // The query is ignored, and so is a trailing "/".
        {"/v2.0/networks?x=1",
         {{"network", {{"name", "q"}}}},
         "networks",
         R"({"name":"q"})",
         "{}",
         "network"},
        {"/v2.0/networks/", {{"network", {{"name", "q"}}}}, "networks", R"({"name":"q"})", "{}", "network"},
    };
    for (const auto& c : cases) {
        GateService service;
        // The answer is tied to the method and the scoped target, so a write sent to another path
        // does not get it.
        service.peer.on("POST", scoped(c.target), ScriptedAnswer::json(201, c.answered));
        auto got = run(os::service_post(*service.client, "network", c.path, c.body));
        ASSERT_TRUE(got) << c.path << ": " << got.error().message;
        // The bare object from the service has to come back wrapped in the OpenStack member name.
        // The last two rows answer "{}", and the member must be there even then.
        ASSERT_TRUE(got->contains(c.member)) << got->dump();
        const auto seen = service.peer.requests();
        // The size is asserted before seen[0] is read, and it also proves that creating these
        // kinds takes a single request with no look-up around it.
        ASSERT_EQ(seen.size(), 1u) << c.path;
        EXPECT_EQ(seen[0].method, "POST");
        // For the rows with "?x=1" and with the trailing slash, this shows that neither reaches
        // the service: both arrive as plain "networks".
        EXPECT_EQ(seen[0].target, scoped(c.target));
        EXPECT_EQ(seen[0].body, c.sent) << c.path;
        // Only the prefix is fixed; the rest of the key is left open. value_or turns a missing
        // header into an empty string, which fails the check instead of reading an empty optional.
        EXPECT_TRUE(seen[0].header("Idempotency-Key").value_or("").starts_with("vqn-agent-"));
    }
}

// A security group takes two steps: the POST that creates it, then a read of its rules under the
// id from the answer. The three parts cover a rules list that can be read, one that fails, and an
// id that cannot be put in a path.
TEST(GateWrites, AGroupIsReturnedWithItsRulesOrNone) {
    for (const bool rules_listed : {true, false}) {
        GateService service;
        service.peer.on("POST", scoped("security-groups"),
                        ScriptedAnswer::json(201, R"({"id":"g1","name":"web"})"));
        // With true the list holds one rule, so one is expected below. With false the read fails
        // with 500, and the group must still be returned, with zero rules. Reporting an error
        // there would hide a group that was already created.
        if (rules_listed)
            service.list("security-groups/g1/rules", json::array({{{"id", "x"}, {"direction", "ingress"}}}));
        else
            service.answer("security-groups/g1/rules", 500, "{}");
        auto got = run(os::service_post(*service.client, "network", "/v2.0/security-groups",
                                        json{{"security_group", {{"name", "web"}, {"description", "d"}}}}));
        ASSERT_TRUE(got) << got.error().message;
        // The POST is the first request, since the rules read needs the id it returns. The
        // description "d" is missing from the body: for a group only the name is sent, unlike for
        // a network.
        EXPECT_EQ(service.peer.requests()[0].body, R"({"name":"web"})");
        EXPECT_EQ((*got)["security_group"]["security_group_rules"].size(), rules_listed ? 1u : 0u);
    }
    // An answer without a usable id: the group exists, but it cannot be reported.
    GateService service;
    // The slash in "a/b" would add a path segment to the rules look-up, so the id is rejected.
    service.peer.on("POST", scoped("security-groups"), ScriptedAnswer::json(201, R"({"id":"a/b"})"));
    auto got = run(os::service_post(*service.client, "network", "/v2.0/security-groups",
                                    json{{"security_group", {{"name", "web"}}}}));
    EXPECT_EQ(got.error().message, "ID không hợp lệ: 'a/b'");
}

// Two kinds of refusal are covered. An unsupported request is answered with its method, service
// and path as given, query included. A supported one with a bad id is answered with that id in
// quotes; the bad ids here are empty, ".", "..", or hold "/", "%" or "?".
TEST(GateWrites, WhatIsRefusedBeforeAnythingIsSent) {
    // In a DELETE path the query is not cut off: "n1?x=1" is taken as the id and refused, whereas
    // a POST to "/v2.0/networks?x=1" is accepted. The service name counts as well, so
    // "/servers/s1" is unsupported under "network" although servers can be deleted under
    // "compute".
    const struct {
        std::string method;
        std::string service;
        std::string path;
        json body;
        std::string error;
    } cases[] = {
        {"POST", "network", "/v2.0/ports", json::object(),
         "chế độ VQNS chưa hỗ trợ POST network /v2.0/ports"},
        {"POST", "compute", "/servers", json::object(), "chế độ VQNS chưa hỗ trợ POST compute /servers"},
        {"POST", "network", "/v2.0/networks/x/y?z", json::object(),
         "chế độ VQNS chưa hỗ trợ POST network /v2.0/networks/x/y?z"},
        {"POST", "network", "/v2.0/subnets", {{"subnet", {{"cidr", "10.0.0.0/24"}}}}, "ID không hợp lệ: ''"},
        {"POST",
         "network",
         "/v2.0/security-group-rules",
         {{"security_group_rule", {{"security_group_id", ".."}}}},
         "ID không hợp lệ: '..'"},
        {"PUT", "network", "/v2.0/networks/n1", json::object(),
         "chế độ VQNS chưa hỗ trợ PUT network /v2.0/networks/n1"},
        {"PUT", "network", "/v2.0/routers/r%2F1", {{"router", {{"name", "x"}}}}, "ID không hợp lệ: 'r%2F1'"},
        {"PUT",
         "network",
         "/v2.0/routers/r1/remove_router_interface",
         {{"subnet_id", "s/1"}},
         "ID không hợp lệ: 's/1'"},
        {"DELETE", "network", "/v2.0/networks/n1?x=1", json(), "ID không hợp lệ: 'n1?x=1'"},
        {"DELETE", "network", "/v2.0/networks", json(),
         "chế độ VQNS chưa hỗ trợ DELETE network /v2.0/networks"},
        {"DELETE", "network", "/servers/s1", json(), "chế độ VQNS chưa hỗ trợ DELETE network /servers/s1"},
        {"DELETE", "compute", "/servers/.", json(), "ID không hợp lệ: '.'"},
    };
    for (const auto& c : cases) {
        GateService service;
        // Any request that did get out would be answered with success, so a missing refusal shows
        // up as a result or a request count and not as an error from an unscripted target.
        service.peer.set_fallback(ScriptedAnswer::json(200, "{}"));
        os::Result<json> got;
        if (c.method == "POST") {
            got = run(os::service_post(*service.client, c.service, c.path, c.body));
        } else if (c.method == "PUT") {
            got = run(os::service_put(*service.client, c.service, c.path, c.body));
        } else {
            // A deletion's result is not json, so it is mapped to one here: success becomes a null
            // value and the error is carried over unchanged. The checks below can then serve all
            // three methods.
            auto deleted = run(os::service_delete(*service.client, c.service, c.path));
            got = deleted ? os::Result<json>(json()) : std::unexpected(deleted.error());
        }
        ASSERT_FALSE(got) << c.path;
        EXPECT_EQ(got.error().message, c.error) << c.path;
        // The message alone would not prove that the refusal came first; the zero count does.
        EXPECT_EQ(service.peer.request_count(), 0u) << c.path;
    }
}

// One OpenStack router PUT can become a POST, DELETE, PATCH or PUT at the service, several of
// them, or none. Each block uses its own service so that its request list starts empty.
TEST(GateWrites, RouterUpdates) {
    {
        GateService service;
        // The wanted subnet is second in the list, so taking the first entry's port would give p0
        // and fail. This answer serves both calls in the block.
        service.peer.on("POST", scoped("routers/r1/interfaces"),
                        ScriptedAnswer::json(200, R"({"interfaces":[{"subnetId":"s0","portId":"p0"},
                                                                    {"subnetId":"s1","portId":"p1"}]})"));
        auto with = run(os::service_put(*service.client, "network", "/v2.0/routers/r1/add_router_interface",
                                        json{{"subnet_id", "s1"}}));
        // The whole result is compared with the expected json, so an error also fails here without
        // being dereferenced.
        EXPECT_EQ(with, (json{{"id", "r1"}, {"port_id", "p1"}, {"subnet_id", "s1"}}));
        EXPECT_EQ(service.peer.requests()[0].body, R"({"subnetId":"s1"})");
        // s9 is not among the interfaces in the answer. The attachment still counts as done, and
        // port_id is null instead of a port that belongs to another subnet.
        auto without = run(os::service_put(
            *service.client, "network", "/v2.0/routers/r1/add_router_interface", json{{"subnet_id", "s9"}}));
        EXPECT_EQ(without, (json{{"id", "r1"}, {"port_id", nullptr}, {"subnet_id", "s9"}}));
    }
    {
        GateService service;
        service.peer.on("DELETE", scoped("routers/r1/interfaces/s1"), ScriptedAnswer::json(200, "{}"));
        auto got = run(os::service_put(*service.client, "network", "/v2.0/routers/r1/remove_router_interface",
                                       json{{"subnet_id", "s1"}}));
        // The service answered "{}", so both ids must come from the request: r1 from the path and
        // s1 from the body.
        EXPECT_EQ(got, (json{{"id", "r1"}, {"subnet_id", "s1"}}));
        EXPECT_EQ(service.peer.requests()[0].body, "");
    }
    {
        // Nothing to change: nothing sent, the router read from null.
        GateService service;
        auto got = run(os::service_put(*service.client, "network", "/v2.0/routers/r1",
                                       json{{"router", json::object()}}));
        ASSERT_TRUE(got) << got.error().message;
        EXPECT_TRUE((*got)["router"]["external_gateway_info"].is_null());
        EXPECT_EQ(service.peer.request_count(), 0u);
    }
    {
        GateService service;
        // A gateway given as null means "remove it", which differs from a gateway that is not
        // mentioned, as in the block above, where nothing is sent.
        service.peer.on("DELETE", scoped("routers/r1/gateway"),
                        ScriptedAnswer::json(200, R"({"id":"r1","name":"e"})"));
        auto got = run(os::service_put(*service.client, "network", "/v2.0/routers/r1",
                                       json{{"router", {{"external_gateway_info", nullptr}}}}));
        ASSERT_TRUE(got) << got.error().message;
        EXPECT_EQ((*got)["router"]["name"], "e");
        // There is no name in the update, so no PATCH goes out; the router returned is the one in
        // the DELETE's answer.
        EXPECT_EQ(service.paths(), std::vector<std::string>{scoped("routers/r1/gateway")});
    }
    {
        GateService service;
        // This answer carries no gateway while the next one does, so the check on "ext" below
        // passes only if the router is read from the later answer.
        service.peer.on("PATCH", scoped("routers/r1"),
                        ScriptedAnswer::json(200, R"({"id":"r1","name":"n"})"));
        service.peer.on(
            "PUT", scoped("routers/r1/gateway"),
            ScriptedAnswer::json(200, R"({"id":"r1","name":"n","externalGateway":{"networkId":"ext"}})"));
        auto got = run(os::service_put(
            *service.client, "network", "/v2.0/routers/r1",
            json{{"router", {{"name", "n"}, {"external_gateway_info", {{"network_id", "ext"}}}}}}));
        ASSERT_TRUE(got) << got.error().message;
        EXPECT_EQ((*got)["router"]["external_gateway_info"]["network_id"], "ext");
        const auto seen = service.peer.requests();
        // The two changes go out separately and in this order: first the name by PATCH, then the
        // gateway by PUT, each body holding only its own field.
        ASSERT_EQ(seen.size(), 2u);
        EXPECT_EQ(seen[0].body, R"({"name":"n"})");
        EXPECT_EQ(seen[1].body, R"({"externalNetworkId":"ext"})");
    }
}

// The OpenStack path names only the subnet or rule, but the service's path needs its parent too.
// The parent is found by listing the candidates and their children. The later blocks cover the
// wait for the operation that a deletion may start.
TEST(GateWrites, DeletionsFindTheParentAndWait) {
    {
        // The subnet is looked for in owned networks only.
        GateService service;
        // n0 is marked as not owned, and n1 has no "owned" field at all, which counts as owned. s1
        // lies only in n0, so it must be reported as missing even though a search of every network
        // would find it.
        service.list("networks", json::array({{{"id", "n0"}, {"owned", false}}, {{"id", "n1"}}}));
        service.list("networks/n1/subnets", json::array({{{"id", "s2"}}}));
        service.list("networks/n0/subnets", json::array({{{"id", "s1"}}}));
        auto got = run(os::service_delete(*service.client, "network", "/v2.0/subnets/s1"));
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().message, "không có subnet s1 trong project");
        // A 202 without an operationId leaves nothing to follow, so the deletion counts as done at
        // once.
        service.peer.on("DELETE", scoped("networks/n1/subnets/s2"), ScriptedAnswer::json(202, "{}"));
        ASSERT_TRUE(run(os::service_delete(*service.client, "network", "/v2.0/subnets/s2")));
        EXPECT_EQ(service.paths().back(), scoped("networks/n1/subnets/s2"));
    }
    {
        GateService service;
        // rule7 is listed under both g1 and g2. The search goes in list order, passes g0, and
        // deletes from g1, the first match.
        service.list("security-groups", json::array({{{"id", "g0"}}, {{"id", "g1"}}, {{"id", "g2"}}}));
        service.list("security-groups/g0/rules", json::array({{{"id", "x"}}}));
        service.list("security-groups/g1/rules", json::array({{{"id", "rule7"}}}));
        service.list("security-groups/g2/rules", json::array({{{"id", "rule7"}}}));
        service.peer.on("DELETE", scoped("security-groups/g1/rules/rule7"),
                        ScriptedAnswer::json(202, R"({"operationId":"op-1"})"));
        // Answers scripted for the same target are given out in order: "running" first, then
        // "succeeded". The deletion therefore has to ask again after the first answer.
        service.peer.on("GET", "/api/v1/operations/op-1",
                        ScriptedAnswer::json(200, R"({"status":"running"})"));
        service.peer.on("GET", "/api/v1/operations/op-1",
                        ScriptedAnswer::json(200, R"({"status":"succeeded"})"));
        ASSERT_TRUE(run(os::service_delete(*service.client, "network", "/v2.0/security-group-rules/rule7")));
        const auto paths = service.paths();
        // The list must end with the DELETE followed by two reads of op-1, which puts the DELETE
        // third from the end. One more or one fewer read would shift it.
        EXPECT_EQ(paths[paths.size() - 3], scoped("security-groups/g1/rules/rule7"));
        EXPECT_EQ(paths.back(), "/api/v1/operations/op-1");
        EXPECT_EQ(run(os::service_delete(*service.client, "network", "/v2.0/security-group-rules/nope"))
                      .error()
                      .message,
                  "không có quy tắc nope trong project");
    }
    {
        GateService service;
        service.peer.on("DELETE", scoped("servers/s1"),
                        ScriptedAnswer::json(202, R"({"operationId":"op-2"})"));
        service.peer.on(
            "GET", "/api/v1/operations/op-2",
            ScriptedAnswer::json(200, R"({"status":"failed","action":"delete","errorCode":"CONFLICT",
                                                      "errorMessage":"in use"})"));
        // The DELETE itself was accepted with 202, so the failure comes only from the operation.
        // The text is put together from its action, errorCode and errorMessage.
        EXPECT_EQ(run(os::service_delete(*service.client, "compute", "/servers/s1")).error().message,
                  "thao tác delete thất bại: CONFLICT in use");
        // Without an operation there is nothing to wait for.
        service.peer.replace("DELETE", scoped("servers/s1"), ScriptedAnswer::json(204, ""));
        // The first deletion and its operation read are dropped from the record, so the comparison
        // below sees only the second deletion.
        service.peer.clear_requests();
        // This entry point takes the backend and a bare server id, with no service name or path to
        // parse.
        ASSERT_TRUE(run(os::vqns_delete(*service.backend, "s1")));
        EXPECT_EQ(service.paths(), std::vector<std::string>{scoped("servers/s1")});
    }
}

// Names with characters that mean something in a query or a path reach the look-up whole.
TEST(GateProjectResources, NamesAreFoundWhateverTheyHold) {
    // Each name would be cut short or changed if placed raw in a URL: "a&b" would end at "&",
    // "a#b" at "#", and "50%" ends in an incomplete escape. "v1..2" holds two dots without being a
    // parent-directory segment.
    for (const std::string name : {"app net", "a&b", "a+b", "a#b", "50%", "v1..2", "Đà Nẵng", "x=y?z"}) {
        GateService service;
        // "other" comes first, so simply taking the first entry returned would give n0 and fail.
        service.list("networks",
                     json::array({{{"id", "n0"}, {"name", "other"}}, {{"id", "n1"}, {"name", name}}}));
        // The blanks around the name must be trimmed before the comparison, and the result below
        // carries the trimmed name.
        auto got =
            run(os::create_resource_in_project(*service.client, "network", json{{"name", " " + name + " "}}));
        ASSERT_TRUE(got) << name << ": " << got.error().message;
        EXPECT_EQ(*got, (json{{"existing", true}, {"id", "n1"}, {"name", name}})) << name;
        // The single request is the list itself: finding the network by name must not be followed
        // by a POST that creates a second one.
        EXPECT_EQ(service.peer.request_count(), 1u) << name;
    }
}

TEST(GateProjectResources, ServerCreation) {
    // Both halves of the test start from this project. The server list is empty, so "vm" never
    // counts as existing. Two networks are called "app", the external one first, and "bare" has no
    // subnets.
    auto scripted = [](GateService& s) {
        s.list("servers", json::array());
        s.list("flavors", json::array({{{"id", "f1"}, {"name", "m1.small"}}}));
        s.list("images", json::array({{{"id", "img-1"}, {"name", "deb"}}}));
        s.list("networks", json::array({{{"id", "x1"}, {"name", "app"}, {"external", true}},
                                        {{"id", "n1"}, {"name", "app"}},
                                        {{"id", "n2"}, {"name", "bare"}}}));
        s.list("networks/n1/subnets", json::array({{{"id", "s1"}}, {{"id", "s2"}}}));
        s.list("networks/n2/subnets", json::array());
    };
    // The image is given by id and the flavor by name; most refusal rows below do the reverse with
    // "deb" and "f1", so both forms are covered.
    const json params = {{"name", "vm"}, {"image", "img-1"}, {"flavor", "m1.small"}, {"network", "app"}};
    {
        GateService service;
        scripted(service);
        service.peer.on("POST", scoped("servers"), ScriptedAnswer::json(202, R"({"operationId":"op-9"})"));
        // The id of the new server is known only from the finished operation, whose
        // providerResourceId then leads to the read of servers/vm-1.
        service.peer.on("GET", "/api/v1/operations/op-9",
                        ScriptedAnswer::json(200, R"({"status":"succeeded","providerResourceId":"vm-1"})"));
        service.peer.on("GET", scoped("servers/vm-1"),
                        ScriptedAnswer::json(200, R"({"id":"vm-1","status":"ACTIVE"})"));
        auto got = run(os::create_resource_in_project(*service.client, "server", params));
        ASSERT_TRUE(got) << got.error().message;
        // The server's own answer has no name, so "vm" is taken from the parameters.
        EXPECT_EQ(*got, (json{{"id", "vm-1"}, {"name", "vm"}, {"status", "ACTIVE"}}));
        for (const auto& r : service.peer.requests()) {
            if (r.method == "POST") {
                // The names are resolved before sending: "m1.small" becomes f1, and "app" becomes
                // n1 because the external x1 is passed over. Of its two subnets the first, s1, is
                // used.
                EXPECT_EQ(r.body,
                          R"({"bootSource":{"imageId":"img-1","type":"image"},"flavorId":"f1","name":"vm",)"
                          R"("networks":[{"networkId":"n1","subnetId":"s1"}]})");
            }
        }
    }
    // The first five rows each fail in one look-up, and the error names the value as the caller
    // gave it. The last row resolves everything and fails only after the POST.
    const struct {
        json params;
        std::string error;
    } refusals[] = {
        {{{"name", "vm"}, {"image", "img-1"}, {"flavor", "m9"}, {"network", "app"}},
         "không có flavor 'm9' trong project"},
        {{{"name", "vm"}, {"image", "nope"}, {"flavor", "f1"}, {"network", "app"}},
         "không có image 'nope' trong project"},
        {{{"name", "vm"}, {"image", "deb"}, {"flavor", "f1"}, {"network", "x9"}},
         "không có network 'x9' trong project"},
        {{{"name", "vm"}, {"image", "deb"}, {"flavor", "f1"}, {"network", "bare"}},
         "network 'bare' chưa có subnet: tạo subnet trước"},
        {{{"name", "vm"}, {"image", "deb"}, {"flavor", "f1"}, {"network", "n1"}, {"security_group", "web"}},
         "không có security-group 'web' trong project"},
        {{{"name", "vm"}, {"image", "deb"}, {"flavor", "f1"}, {"network", "n1"}},
         "VQNS đã nhận lệnh tạo 'vm' nhưng chưa thấy máy ảo"},
    };
    for (const auto& c : refusals) {
        GateService service;
        scripted(service);
        // An empty list makes the group "web" unknown for the row that asks for it.
        service.list("security-groups", json::array());
        // The last row gets this answer: accepted, but with no operation to follow. As the server
        // list stays empty too, the machine cannot be shown, and the error says that the order was
        // received.
        service.peer.on("POST", scoped("servers"), ScriptedAnswer::json(202, "{}"));
        auto got = run(os::create_resource_in_project(*service.client, "server", c.params));
        ASSERT_FALSE(got) << c.params.dump();
        EXPECT_EQ(got.error().message, c.error);
    }
}

// A found router's attachment refused with 400 by the service means "attached already"; a 409
// whose text holds "400" is a failure like any other.
TEST(GateProjectResources, AFoundRoutersAttachmentSkipsOnlyA400) {
    // Both rows attach subnets to a router that already exists; only the status and the error text
    // differ.
    const struct {
        unsigned status;
        std::string body;
        std::string error;  // empty: skipped
    } cases[] = {
        {400, R"({"error":{"code":"BAD_REQUEST","message":"already attached"}})", ""},
        {409, R"({"error":{"code":"CONFLICT","message":"busy","request_id":"r-4007"}})",
         "VQNS trả 409 CONFLICT: busy (request_id r-4007)"},
    };
    for (const auto& c : cases) {
        GateService service;
        service.list("routers", json::array({{{"id", "r1"}, {"name", "edge"}}}));
        // The same refusal is given for every subnet, so the request counts below show whether the
        // loop went on after the first one.
        service.peer.on("POST", scoped("routers/r1/interfaces"), ScriptedAnswer::json(c.status, c.body));
        auto got = run(os::create_resource_in_project(*service.client, "router",
                                                      json{{"name", "edge"}, {"subnet_ids", {"s1", "s2"}}}));
        if (c.error.empty()) {
            ASSERT_TRUE(got) << got.error().message;
            EXPECT_EQ(*got, (json{{"existing", true}, {"id", "r1"}, {"name", "edge"}}));
            // Three requests are the router list, then s1, then s2: a skipped 400 must not keep
            // the remaining subnets from being tried.
            EXPECT_EQ(service.peer.request_count(), 3u);
        } else {
            ASSERT_FALSE(got);
            EXPECT_EQ(got.error().message, c.error);
            // The status is kept as a number beside the text, so a caller can tell a 409 from a
            // 400 without searching the message.
            EXPECT_EQ(got.error().http_status, static_cast<int>(c.status));
            // Two requests are the router list and s1; the failure ends the call before s2 is
            // tried.
            EXPECT_EQ(service.peer.request_count(), 2u);
        }
    }
}

}  // namespace
}  // namespace service_mode_test
