// Writes in OpenStack mode against a scripted Keystone, Neutron and Nova: requests go to the
// endpoint unchanged, answers are read as the callers need them, and the project operations make
// exactly the requests they should (or none, for what they refuse).
#include "vqn-openstack/writes.hpp"

#include <gtest/gtest.h>

#include "core/testing/manual_timing.hpp"
#include "core/testing/run_task.hpp"
#include "core/testing/scripted_peer.hpp"
#include "core/unicode.hpp"
#include "fixtures.hpp"
#include "task_runner.hpp"
#include "vqn-openstack/project_resources.hpp"
#include "vqn-openstack/topology.hpp"
#include "vqns_peer.hpp"

namespace vqn::openstack {
namespace {

using nalvo::core::json_get;
using nalvo::testing::ScriptedAnswer;
using nalvo::testing::ScriptedPeer;
using testing::run;

// A peer standing for Keystone ("/v3"), Nova ("/compute") and Neutron ("/network"), and a client
// signed in to project p-1 with its catalog, whose waits run on a manual clock.
struct Cloud {
    // The base URL of this peer goes into the catalog, so it must exist before the client is
    // built. Members are destroyed in reverse order, so the client lets go of its connections
    // while the peer is still there.
    ScriptedPeer peer;
    // Shared with the client, so a test can read afterwards which pauses the client asked for,
    // without waiting for them in real time.
    std::shared_ptr<nalvo::testing::ManualTiming> timing = std::make_shared<nalvo::testing::ManualTiming>();
    std::shared_ptr<OpenStackClient> client;

    // The token and catalog are handed over ready made, so building the client sends nothing. The
    // request counts in the tests below rely on this: they start at zero, with no sign-in among
    // them.
    Cloud() {
        KeystoneAuth auth;
        auth.token = "tok-1";
        // Each service gets its own path prefix on the one peer, so the target of a recorded
        // request shows which catalog entry the client chose.
        auth.catalog = {testing::public_service("compute", peer.base_url() + "/compute"),
                        testing::public_service("network", peer.base_url() + "/network"),
                        testing::public_service("identity", peer.base_url() + "/v3")};
        auth.names.project_name = "demo";
        // The ownership checks compare records with this id: "p-1" in a scripted answer is the
        // signed-in project, any other id is a foreign one.
        auth.ids.project_id = "p-1";
        client = OpenStackClient::from_auth(new_http_client(), testing::credentials_for(peer.base_url()),
                                            std::move(auth), nalvo::testing::test_runtime(), timing);
    }
    // The path is given without a query, and a request that has one still matches:
    // "/compute/os-any/thing" also answers "/compute/os-any/thing?x=1". Several answers for one
    // method and path are used in turn, and the last one repeats.
    void on(const std::string& method, const std::string& path, unsigned status, std::string body) {
        peer.on(method, path, ScriptedAnswer::json(status, std::move(body)));
    }
    // The target keeps its query, as in "GET /network/v2.0/ports?device_id=r1", so comparing this
    // list checks the order, the paths and the query values at once.
    std::vector<std::string> seen() const {
        std::vector<std::string> out;
        for (const auto& r : peer.requests()) out.push_back(r.method + " " + r.target);
        return out;
    }
};

TEST(OpenStackWrites, AnswersAsTheCallersNeedThem) {
    Cloud cloud;
    // A write that succeeded stays a success when its answer can't be read: both the empty body
    // here and the "not json" of the next answer come back as a null json value.
    cloud.on("POST", "/network/v2.0/networks", 201, "");
    cloud.on("POST", "/network/v2.0/routers", 201, "not json");
    cloud.on("POST", "/compute/os-any/thing", 200, R"({"ok":1})");
    cloud.on("PUT", "/network/v2.0/routers/r1", 200, R"({"router":{"id":"r1"}})");
    cloud.on("DELETE", "/network/v2.0/ports/x", 204, "");
    cloud.on("DELETE", "/network/v2.0/ports/gone", 404, R"({"NeutronError":"nope"})");
    auto& c = *cloud.client;

    EXPECT_EQ(run(service_post(c, "network", "/v2.0/networks", json{{"network", {{"name", "a"}}}})), json());
    EXPECT_EQ(run(service_post(c, "network", "/v2.0/routers", json::object())), json());
    // Any service of the catalog and any path: nothing is translated.
    EXPECT_EQ(run(service_post(c, "compute", "/os-any/thing?x=1", json::object())), (json{{"ok", 1}}));
    // The body goes out and the answer comes back with its "router" wrapper intact; the caller has
    // to unwrap it.
    EXPECT_EQ(run(service_put(c, "network", "/v2.0/routers/r1", json{{"router", {{"name", "b"}}}})),
              (json{{"router", {{"id", "r1"}}}}));
    EXPECT_TRUE(run(service_delete(c, "network", "/v2.0/ports/x")));
    // A 404 on delete is reported as a failure. A caller that wants "already gone" to count as
    // success has to check for it.
    auto missing = run(service_delete(c, "network", "/v2.0/ports/gone"));
    ASSERT_FALSE(missing);
    // The message is made of the catalog's service type, the status with its reason phrase, and
    // the raw answer body.
    EXPECT_EQ(missing.error().message, R"(network trả 404 Not Found: {"NeutronError":"nope"})");

    const auto requests = cloud.peer.requests();
    // One request for each of the six calls, so the 404 was not tried again. The indexes below
    // follow the order of the calls.
    ASSERT_EQ(requests.size(), 6u);
    EXPECT_EQ(requests[0].body, R"({"network":{"name":"a"}})");
    EXPECT_EQ(requests[0].header("X-Auth-Token"), "tok-1");
    EXPECT_EQ(requests[2].target, "/compute/os-any/thing?x=1");
    EXPECT_EQ(requests[3].body, R"({"router":{"name":"b"}})");
    // The DELETE carries no body at all, not even an empty JSON object.
    EXPECT_EQ(requests[4].body, "");
}

TEST(OpenStackWrites, ARefusalCarriesTheStatusAndA401IsRetriedOnce) {
    Cloud cloud;
    cloud.on("POST", "/network/v2.0/networks", 409, R"({"e":"dup"})");
    // A 409 is final: it takes just one of the four requests counted at the end of this test.
    auto refused = run(service_post(*cloud.client, "network", "/v2.0/networks", json::object()));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, R"(network trả 409 Conflict: {"e":"dup"})");
    EXPECT_EQ(refused.error().http_status, 409);
    EXPECT_EQ(refused.error().code, nalvo::core::Code::Conflict);

    // Sets up the renewed sign-in. The new token differs from the first, so the header of the last
    // request shows which one was used; the answer also carries a catalog that points back at this
    // peer.
    cloud.peer.replace(
        "POST", "/v3/auth/tokens",
        testing::token_answer("tok-2", testing::token_body("demo", "p-1", cloud.peer.base_url())));
    // The same PUT is answered with 401 first and 200 second, so the call can succeed only by
    // being sent again.
    cloud.on("PUT", "/network/v2.0/routers/r1", 401, "");
    cloud.on("PUT", "/network/v2.0/routers/r1", 200, "{}");
    ASSERT_TRUE(run(service_put(*cloud.client, "network", "/v2.0/routers/r1", json::object())));
    const auto requests = cloud.peer.requests();
    // The four are the refused POST, the PUT with the old token, the sign-in, and the PUT repeated
    // with the new token.
    ASSERT_EQ(requests.size(), 4u);
    EXPECT_EQ(requests[2].target, "/v3/auth/tokens");
    EXPECT_EQ(requests[3].header("X-Auth-Token"), "tok-2");
}

TEST(ProjectDeletion, RefusesBadIdsBeforeAnything) {
    Cloud cloud;
    // One sample for each way an id can be wrong: a lone dot, an underscore, 65 characters, a
    // slash and an empty string. A slash let through would change which path is requested.
    for (const std::string& id : std::vector<std::string>{".", "a_b", std::string(65, 'a'), "a/b", ""}) {
        // "volume" is not a supported kind, yet the expected message is still about the id: the id
        // is checked before the kind.
        for (const char* kind : {"network", "server", "volume"}) {
            auto got = run(delete_resource_in_project(*cloud.client, kind, id));
            ASSERT_FALSE(got) << id;
            EXPECT_EQ(got.error().message, "ID không hợp lệ") << id << " " << kind;
        }
    }
    EXPECT_EQ(cloud.peer.request_count(), 0u);
    // Here the id is good, so the kind is what fails. Kinds are spelled with a hyphen; the
    // underscore belongs to the key inside Neutron's record.
    EXPECT_EQ(run(delete_resource_in_project(*cloud.client, "security_group", "g1")).error().message,
              "loại tài nguyên 'security_group' không hỗ trợ (server | network | subnet | router | "
              "security-group)");
}

TEST(ProjectDeletion, ChecksTheOwnerAndTheDefaultGroup) {
    // The rows fix how the owner is read. For Neutron records a string project_id wins over
    // tenant_id, so "p-2" refuses although tenant_id is "p-1"; a project_id that is not a string
    // (5) falls back to tenant_id; with neither, the resource is refused. For servers tenant_id
    // alone counts. The protected group name is matched by case, so "Default" may be deleted.
    const struct {
        std::string kind;
        std::string record;  // the read answer
        std::string error;   // empty: deleted
    } cases[] = {
        {"network", R"({"network":{"tenant_id":"p-1"}})", ""},
        {"network", R"({"network":{"project_id":"p-2","tenant_id":"p-1"}})",
         "network không thuộc project này"},
        {"subnet", R"({"subnet":{"project_id":5,"tenant_id":"p-1"}})", ""},
        {"subnet", R"({"subnet":{}})", "subnet không thuộc project này"},
        {"security-group", R"({"security_group":{"project_id":"p-1","name":"default"}})",
         "không xoá security group 'default' của project"},
        {"security-group", R"({"security_group":{"project_id":"p-1","name":"Default"}})", ""},
        {"server", R"({"server":{"tenant_id":"p-1"}})", ""},
        {"server", R"({"server":{"project_id":"p-1"}})", "máy ảo không thuộc project này"},
        {"server", R"([1])", "máy ảo không thuộc project này"},
    };
    for (const auto& c : cases) {
        // A new peer for each row, so the recorded requests belong to that row alone.
        Cloud cloud;
        // The kind gives the path by adding an "s", as in "subnet" to "/network/v2.0/subnets/x1".
        // Servers are the exception, since they live under Nova.
        const std::string path = c.kind == "server"           ? "/compute/servers/x1"
                                 : c.kind == "security-group" ? "/network/v2.0/security-groups/x1"
                                                              : "/network/v2.0/" + c.kind + "s/x1";
        cloud.on("GET", path, 200, c.record);
        // Scripted for the refused rows too: a delete sent by mistake would be answered normally
        // and then show up in the list of requests.
        cloud.on("DELETE", path, 204, "");
        auto got = run(delete_resource_in_project(*cloud.client, c.kind, "x1"));
        if (c.error.empty()) {
            ASSERT_TRUE(got) << c.record << ": " << got.error().message;
            EXPECT_EQ(*got, (json{{"deleted", "x1"}, {"kind", c.kind}}));
            EXPECT_EQ(cloud.seen().back(), "DELETE " + path);
        } else {
            ASSERT_FALSE(got) << c.record;
            EXPECT_EQ(got.error().message, c.error);
            // The whole list is compared, not just its end: after a refusal the read must be the
            // only request.
            EXPECT_EQ(cloud.seen(), std::vector<std::string>{"GET " + path});
        }
    }
}

TEST(ProjectDeletion, ARouterIsEmptiedFirst) {
    // The second round answers the port listing with "{}", which has no "ports" array and has to
    // be taken as a router without interfaces.
    for (const bool with_ports : {true, false}) {
        Cloud cloud;
        cloud.on("GET", "/network/v2.0/routers/r1", 200, R"({"router":{"project_id":"p-1"}})");
        // Two of the three ports lead to a removal: the plain interface and the distributed one.
        // The gateway port is passed over because it goes away when the gateway is cleared. In the
        // first port the fixed_ips entry without a subnet_id is skipped, which leaves s1 and s2.
        const json ports = {
            {"ports",
             {{{"device_owner", "network:router_interface"},
               {"fixed_ips", {{{"subnet_id", "s1"}}, {{"ip", 1}}}}},
              {{"device_owner", "network:router_gateway"}, {"fixed_ips", {{{"subnet_id", "ext"}}}}},
              {{"device_owner", "network:router_interface_distributed"},
               {"fixed_ips", {{{"subnet_id", "s2"}}}}}}}};
        cloud.on("GET", "/network/v2.0/ports", 200, with_ports ? ports.dump() : "{}");
        cloud.on("PUT", "/network/v2.0/routers/r1/remove_router_interface", 200, "{}");
        cloud.on("PUT", "/network/v2.0/routers/r1", 200, "{}");
        cloud.on("DELETE", "/network/v2.0/routers/r1", 204, "");
        auto got = run(delete_resource_in_project(*cloud.client, "router", "r1"));
        ASSERT_TRUE(got) << got.error().message;
        // The order matters because Neutron refuses to delete a router that still has interfaces:
        // read the owner, list the ports, detach each subnet, clear the gateway, then delete.
        std::vector<std::string> want = {"GET /network/v2.0/routers/r1",
                                         "GET /network/v2.0/ports?device_id=r1"};
        if (with_ports) {
            want.push_back("PUT /network/v2.0/routers/r1/remove_router_interface");
            want.push_back("PUT /network/v2.0/routers/r1/remove_router_interface");
        }
        // The gateway is cleared in both rounds, whether or not the router has interfaces.
        want.push_back("PUT /network/v2.0/routers/r1");
        want.push_back("DELETE /network/v2.0/routers/r1");
        EXPECT_EQ(cloud.seen(), want);
        const auto requests = cloud.peer.requests();
        if (with_ports) {
            EXPECT_EQ(requests[2].body, R"({"subnet_id":"s1"})");
            EXPECT_EQ(requests[3].body, R"({"subnet_id":"s2"})");
        }
        // The gateway request is the last but one in either round: index 4 of 6 with ports, index
        // 2 of 4 without.
        EXPECT_EQ(requests[requests.size() - 2].body, R"({"router":{"external_gateway_info":null}})");
    }
}

// A found router's interface attachment that fails with 400 means "attached already"; nothing
// else does, also when the text holds "400".
TEST(ProjectCreation, AFoundRoutersAttachmentSkipsOnlyA400) {
    // The second and third rows carry "400" in the body under another status. They would be
    // skipped wrongly if the decision were made from the error text and not from the HTTP status.
    const struct {
        unsigned status;
        std::string body;
        bool skipped;
    } cases[] = {
        {400, R"({"NeutronError":{"type":"BadRequest"}})", true},
        {409, R"({"NeutronError":{"message":"port 400 in use"}})", false},
        {500, "400", false},
    };
    for (const auto& c : cases) {
        Cloud cloud;
        // The listing holds a router of the wanted name in the signed-in project, so the operation
        // takes it over and goes straight to attaching subnets, with no POST.
        cloud.on("GET", "/network/v2.0/routers", 200,
                 R"({"routers":[{"id":"r1","name":"edge","project_id":"p-1"}]})");
        cloud.on("PUT", "/network/v2.0/routers/r1/add_router_interface", c.status, c.body);
        // The 7 in the middle is not a string and is dropped without an error, which leaves two
        // subnets to attach.
        auto got = run(create_resource_in_project(*cloud.client, "router",
                                                  json{{"name", "edge"}, {"subnet_ids", {"s1", 7, "s2"}}}));
        if (c.skipped) {
            ASSERT_TRUE(got) << got.error().message;
            EXPECT_EQ(*got, (json{{"existing", true}, {"id", "r1"}, {"name", "edge"}}));
            // One look-up and one attachment each for s1 and s2: a skipped 400 does not end the
            // loop.
            EXPECT_EQ(cloud.peer.request_count(), 3u);
        } else {
            ASSERT_FALSE(got);
            EXPECT_EQ(got.error().message, "network trả " + std::to_string(c.status) + " " +
                                               std::string(http::reason_phrase(c.status)) + ": " + c.body);
            // One look-up and one attachment: the first real failure ends the operation and s2 is
            // never tried.
            EXPECT_EQ(cloud.peer.request_count(), 2u);
        }
    }
    // A router made now has nothing attached yet: a 400 is a failure.
    Cloud cloud;
    // The empty listing makes the operation create the router, and the attachment then uses the id
    // from the POST answer, r9.
    cloud.on("GET", "/network/v2.0/routers", 200, R"({"routers":[]})");
    cloud.on("POST", "/network/v2.0/routers", 201, R"({"router":{"id":"r9"}})");
    cloud.on("PUT", "/network/v2.0/routers/r9/add_router_interface", 400, "{}");
    auto made = run(
        create_resource_in_project(*cloud.client, "router", json{{"name", "edge"}, {"subnet_ids", {"s1"}}}));
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error().message, "network trả 400 Bad Request: {}");
}

TEST(ProjectCreation, ParametersAreCheckedBeforeAnythingIsSent) {
    // A name that is absent, blank or not a string counts as missing; one that is present but has
    // 81 characters or a control character counts as invalid. The literal with \x01 is split in
    // two because the "b" would otherwise be read as part of the hex escape.
    const struct {
        std::string kind;
        json params;
        std::string error;
    } cases[] = {
        {"network", json::object(), "thiếu name"},
        {"network", {{"name", "   "}}, "thiếu name"},
        {"network", {{"name", 5}}, "thiếu name"},
        {"network", {{"name", std::string(81, 'n')}}, "tên không hợp lệ (1-80 ký tự)"},
        {"network",
         {{"name",
           "a\x01"
           "b"}},
         "tên không hợp lệ (1-80 ký tự)"},
        {"subnet", {{"cidr", "10.0.0.0/24"}}, "thiếu network_id"},
        {"subnet", {{"network_id", "n_1"}, {"cidr", "10.0.0.0/24"}}, "ID không hợp lệ"},
        {"subnet", {{"network_id", "n1"}}, "thiếu cidr"},
        {"router", {{"name", "r"}, {"external_network_id", "x?y"}}, "ID không hợp lệ"},
        {"server", {{"name", "vm"}}, "thiếu image"},
        {"security_group",
         {{"name", "g"}},
         "loại tài nguyên 'security_group' không hỗ trợ (server | network | subnet | router | "
         "security-group)"},
    };
    for (const auto& c : cases) {
        Cloud cloud;
        // Needed by the server row: the look-up by name comes before the check for an image, so
        // that row sends one read before it fails.
        cloud.on("GET", "/compute/servers/detail", 200, R"({"servers":[]})");
        auto got = run(create_resource_in_project(*cloud.client, c.kind, c.params));
        ASSERT_FALSE(got) << c.params.dump();
        EXPECT_EQ(got.error().message, c.error) << c.params.dump();
        // Reads are allowed before a parameter is refused, but no request that changes anything
        // may go out.
        for (const auto& r : cloud.peer.requests()) EXPECT_EQ(r.method, "GET") << c.params.dump();
    }
}

// The look-up is shared by callers with different id checks: whatever id it is handed goes out as
// one encoded query value, never as more of the query.
TEST(ProjectCreation, TheSubnetLookUpSendsTheNetworkIdAsOneQueryValue) {
    // The second row would add a second network_id to the query if it were not encoded: "&" must
    // become %26 and "=" %3D. An unencoded "#" would cut off the rest as a fragment, and dots are
    // encoded as %2E.
    const struct {
        const char* network_id;
        const char* target;
    } cases[] = {
        {"n-1", "/network/v2.0/subnets?network_id=n-1"},
        {"n 1&network_id=n-2", "/network/v2.0/subnets?network_id=n%201%26network_id%3Dn-2"},
        {"..", "/network/v2.0/subnets?network_id=%2E%2E"},
        {"n#1", "/network/v2.0/subnets?network_id=n%231"},
    };
    for (const auto& c : cases) {
        Cloud cloud;
        // All three subnets have the wanted range, so only the right to use them decides. The
        // first belongs to p-9 and is passed over; the second also belongs to p-9 but is marked
        // external, so it is taken before the project's own one.
        cloud.on("GET", "/network/v2.0/subnets", 200,
                 R"({"subnets":[{"id":"s-other","cidr":"10.0.1.0/24","project_id":"p-9"},
                                {"id":"s-ext","cidr":"10.0.1.0/24","project_id":"p-9","router:external":true},
                                {"id":"s-own","cidr":"10.0.1.0/24","project_id":"p-1"}]})");
        auto found = run(find_subnet_by_cidr(*cloud.client, c.network_id, "10.0.1.0/24"));
        ASSERT_TRUE(found) << found.error().full();
        // Two levels are checked: the outer result says that the look-up worked, the inner
        // optional that a subnet was found.
        ASSERT_TRUE(found->has_value()) << c.network_id;
        EXPECT_EQ(json_get(**found, "id"), "s-ext") << c.network_id;  // the first the project may use
        EXPECT_EQ(cloud.seen(), std::vector<std::string>{std::string("GET ") + c.target});
    }
}

TEST(ProjectCreation, CidrReading) {
    // The prefix length may run from 0 to 30, so /30 passes and /31 does not. Each of the four
    // parts must be a plain decimal number up to 255, and so must the length within its own limit:
    // signs, leading zeros and missing or extra parts are refused, not repaired.
    const struct {
        const char* cidr;
        bool accepted;
    } cases[] = {
        {"10.0.0.0/30", true},   {"0.0.0.0/0", true},      {" 192.168.1.0/24 ", true},  // trimmed
        {"10.0.0.0/31", false},  {"10.0.0.0/32", false},   {"10.0.0.0", false},         // no length
        {"10.0.0/24", false},                                                           // three parts
        {"fd00::/64", false},                                                           // IPv6
        {"010.0.0.0/24", false},  // leading zero: read as octal by some, so refused
        {"10.0.0.0/+24", false},  // a sign
        {"10.0.0.0/024", false}, {"10.0.0.256/24", false}, {"10.0.0.0/24/1", false},
        {"10.0.0.0/", false},    {"1.2.3.4.5/24", false},
    };
    for (const auto& c : cases) {
        Cloud cloud;
        // With no subnet in the listing, an accepted range goes on to the POST, which answers with
        // an id.
        cloud.on("GET", "/network/v2.0/subnets", 200, R"({"subnets":[]})");
        cloud.on("POST", "/network/v2.0/subnets", 201, R"({"subnet":{"id":"s1"}})");
        auto got = run(create_resource_in_project(*cloud.client, "subnet",
                                                  json{{"network_id", "n1"}, {"cidr", c.cidr}}));
        if (c.accepted) {
            ASSERT_TRUE(got) << c.cidr << ": " << got.error().message;
        } else {
            ASSERT_FALSE(got) << c.cidr;
            EXPECT_EQ(got.error().message, std::string("cidr '") +
                                               std::string(nalvo::core::unicode::trim(c.cidr)) +
                                               "' không hợp lệ (IPv4, độ dài ≤ 30)");
            // A bad range is refused before the look-up for an existing subnet, so not even a GET
            // is sent.
            EXPECT_EQ(cloud.peer.request_count(), 0u) << c.cidr;
        }
    }
}

// The build is read at once and then every 2 s while it lasts, for 40 s at most.
TEST(ProjectCreation, TheBuildWait) {
    // BUILD and BUILDING both keep the wait going; any other status ends it, even a missing one,
    // which is reported as UNKNOWN after one read. ERROR turns the result into a failure, with
    // Nova's fault message when there is one and a fixed text otherwise.
    const struct {
        std::vector<std::string> statuses;  // answers in turn; the last one repeats
        std::string status;                 // the answer's status; empty: failed
        std::string error;
        // How often the server itself is read. The row that never leaves BUILDING gets 21: one
        // read at once and one after each of the 40 / 2 = 20 pauses.
        std::size_t reads;
    } cases[] = {
        {{R"({"server":{"status":"BUILD"}})", R"({"server":{"status":"ACTIVE"}})"}, "ACTIVE", "", 2},
        {{R"({"server":{"status":"ERROR"}})"}, "", "máy ảo 'vm' vào trạng thái ERROR: không rõ lý do", 1},
        {{R"({"server":{"status":"ERROR","fault":{"message":"No valid host"}}})"},
         "",
         "máy ảo 'vm' vào trạng thái ERROR: No valid host",
         1},
        {{R"({"server":{"status":"BUILDING"}})"}, "BUILDING", "", 21},
        {{R"({"server":{}})"}, "UNKNOWN", "", 1},
    };
    for (const auto& c : cases) {
        Cloud cloud;
        // No server has the wanted name, so the operation must create one and not reuse it.
        cloud.on("GET", "/compute/servers/detail", 200, R"({"servers":[]})");
        cloud.on("POST", "/compute/servers", 202, R"({"server":{"id":"vm1"}})");
        for (const auto& s : c.statuses) cloud.on("GET", "/compute/servers/vm1", 200, s);
        auto got = run(create_resource_in_project(
            *cloud.client, "server",
            json{{"name", "vm"}, {"image", "i1"}, {"flavor", "m1 tiny"}, {"network", "n1"}}));
        if (c.status.empty()) {
            ASSERT_FALSE(got);
            EXPECT_EQ(got.error().message, c.error);
        } else {
            // Running out of time is not a failure: the server exists, so the answer gives its id
            // with the last status read, here BUILDING.
            ASSERT_TRUE(got) << got.error().message;
            EXPECT_EQ(*got, (json{{"id", "vm1"}, {"name", "vm"}, {"status", c.status}}));
        }
        const auto seen = cloud.seen();
        // The count takes exact matches, so the listing and the POST are left out.
        EXPECT_EQ(std::count(seen.begin(), seen.end(), "GET /compute/servers/vm1"),
                  static_cast<long>(c.reads));
        // There is one pause less than there are reads, so none comes before the first read or
        // after the last. A single read gives an empty list.
        EXPECT_EQ(cloud.timing->pauses(),
                  std::vector<std::chrono::nanoseconds>(c.reads - 1, std::chrono::seconds(2)));
    }
    // Nova's answer without an id.
    Cloud cloud;
    // The id is there but is a number. It is treated as missing, since the wait that follows would
    // need it as a string for its path.
    cloud.on("GET", "/compute/servers/detail", 200, R"({"servers":[]})");
    cloud.on("POST", "/compute/servers", 202, R"({"server":{"id":7}})");
    auto got = run(create_resource_in_project(
        *cloud.client, "server", json{{"name", "vm"}, {"image", "i1"}, {"flavor", "1"}, {"network", "n1"}}));
    EXPECT_EQ(got.error().message, "Nova không trả id");
}

// Both calls give a name and nothing else, which is enough because the look-up settles the matter
// before the other parameters are checked. One scripted listing serves both, as the last answer
// repeats.
TEST(ProjectCreation, AServerOfThatNameIsReusedOrRefused) {
    Cloud cloud;
    cloud.on(
        "GET", "/compute/servers/detail", 200,
        R"({"servers":[{"id":"a","name":"vm","status":"ERROR"},{"id":"b","name":"web","status":"SHUTOFF"}]})");
    // A server in ERROR is not reused and not replaced on its own; the caller is told to delete it
    // first.
    EXPECT_EQ(run(create_resource_in_project(*cloud.client, "server", json{{"name", "vm"}})).error().message,
              "máy ảo 'vm' đã có nhưng đang ERROR: xoá rồi tạo lại");
    // The name is trimmed before it is compared, so " web " finds "web". A stopped server is still
    // reused, and its status is passed on.
    EXPECT_EQ(run(create_resource_in_project(*cloud.client, "server", json{{"name", " web "}})),
              (json{{"existing", true}, {"id", "b"}, {"name", "web"}, {"status", "SHUTOFF"}}));
}

TEST(Topology, TheFirstFailureInOrderIsTheAnswer) {
    // All five reads are sent together; what fails first in the order servers, networks, subnets,
    // routers, ports is the answer, whatever fails after it.
    const struct {
        // An empty string here also makes the server read answer 500, which is the first row.
        std::string servers;
        // The "{}" of the last row counts as an empty list and not as a failure, so in that row
        // the answer moves on to the ports.
        std::string routers;
        // The port with "status":null is rejected. In the third row it fails together with the
        // routers and must not be the one reported.
        std::string ports;
        std::string error;
    } cases[] = {
        {"", "", "", "Nova trả 500 Internal Server Error: "},
        {R"({"servers":[]})", R"({"routers":[{"id":"r1","project_id":"p-1"}]})", R"({"ports":[]})",
         "trường 'routers' không hợp lệ"},
        {R"({"servers":[]})", R"({"routers":[{"id":"r1","project_id":"p-1"}]})",
         R"({"ports":[{"id":"x","network_id":"n","project_id":"p-1","status":null}]})",
         "trường 'routers' không hợp lệ"},
        {R"({"servers":[]})", R"({})",
         R"({"ports":[{"id":"x","network_id":"n","project_id":"p-1","status":null}]})",
         "trường 'ports' không hợp lệ"},
    };
    for (const auto& c : cases) {
        Cloud cloud;
        // The body of the 500 is empty, so the expected message ends right after the colon. It
        // names Nova, where the plain service calls name the catalog's service type.
        cloud.on("GET", "/compute/servers/detail", c.servers.empty() ? 500 : 200, c.servers);
        cloud.on("GET", "/network/v2.0/networks", 200, "{}");
        cloud.on("GET", "/network/v2.0/subnets", 200, "{}");
        cloud.on("GET", "/network/v2.0/routers", 200, c.routers);
        cloud.on("GET", "/network/v2.0/ports", 200, c.ports);
        auto got = run(fetch_topology(*cloud.client));
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().message, c.error);
        // All five requests arrive even when the servers, first in the order, have failed.
        EXPECT_EQ(cloud.peer.request_count(), 5u);
    }
}

TEST(Topology, TheFiveReadsAreInFlightTogether) {
    // Every answer is held until all five requests have come; read one after another, only the
    // first would.
    Cloud cloud;
    // One hold shared by the five answers, so a single release lets them all go.
    auto hold = std::make_shared<nalvo::testing::Hold>();
    const std::pair<const char*, const char*> listings[] = {
        {"/compute/servers/detail", R"({"servers":[]})"}, {"/network/v2.0/networks", R"({"networks":[]})"},
        {"/network/v2.0/subnets", R"({"subnets":[]})"},   {"/network/v2.0/routers", R"({"routers":[]})"},
        {"/network/v2.0/ports", R"({"ports":[]})"},
    };
    for (const auto& [path, body] : listings) {
        ScriptedAnswer held = ScriptedAnswer::json(200, body);
        held.hold_head = hold;
        cloud.peer.replace("GET", path, held);
    }
    // Started and not run to its end, because the operation can't finish until this thread has
    // released the answers.
    auto running = nalvo::testing::start_task(fetch_topology(*cloud.client), nalvo::testing::test_runtime());
    // The outcome is kept and checked later. A fatal assertion here would leave the test before
    // the release, with the answers still held.
    const bool all_came = cloud.peer.wait_for_requests(5);
    // Must come before get(), which would otherwise wait for answers that never arrive.
    hold->release();
    const auto got = running.get();
    EXPECT_TRUE(all_came) << cloud.peer.request_count() << " requests while the answers were held";
    // The error is read only when there is one; a successful result has none to give.
    EXPECT_TRUE(got) << (got ? "" : got.error().full());
}

TEST(Topology, KeepsTheProjectsAndTheSharedNetworksAndTheirSubnets) {
    Cloud cloud;
    cloud.on("GET", "/compute/servers/detail", 200,
             R"({"servers":[{"id":"s","name":"vm","status":"ACTIVE"}]})");
    // Kept are the project's own network, the external one and the shared one. The last belongs to
    // p-9 and is neither, so it is dropped.
    cloud.on("GET", "/network/v2.0/networks", 200, R"({"networks":[
        {"id":"own","name":"a","project_id":"p-1"},
        {"id":"pub","name":"b","project_id":"p-9","router:external":true},
        {"id":"shr","name":"c","project_id":"p-9","shared":true},
        {"id":"other","name":"d","project_id":"p-9"}]})");
    // A subnet follows its network and not its own project_id: s1 stays through "pub" although p-9
    // owns it, s2 goes with "other" although p-1 owns it, and s4 stays with no owner given. In s3
    // the network_id is a number, which drops that subnet without failing the whole read.
    cloud.on("GET", "/network/v2.0/subnets", 200, R"({"subnets":[
        {"id":"s1","name":"x","network_id":"pub","cidr":"203.0.113.0/24","project_id":"p-9"},
        {"id":"s2","name":"y","network_id":"other","cidr":"10.1.0.0/24","project_id":"p-1"},
        {"id":"s3","name":"z","network_id":7},
        {"id":"s4","name":"w","network_id":"own","cidr":"10.0.0.0/24"}]})");
    cloud.on("GET", "/network/v2.0/routers", 200, "{}");
    // Ports go by their own project: p2 is on a network that is kept, but it belongs to p-2 and is
    // dropped.
    cloud.on("GET", "/network/v2.0/ports", 200, R"({"ports":[
        {"id":"p1","network_id":"own","project_id":"p-1","device_id":"s"},
        {"id":"p2","network_id":"own","project_id":"p-2"}]})");
    auto got = run(fetch_topology(*cloud.client));
    ASSERT_TRUE(got) << got.error().full();
    std::vector<std::string> networks, subnets, ports;
    for (const auto& n : got->networks) networks.push_back(n.id);
    for (const auto& s : got->subnets) subnets.push_back(s.id);
    for (const auto& p : got->ports) ports.push_back(p.id);
    // The ids are compared in the order the cloud listed them, so filtering must not reorder
    // anything.
    EXPECT_EQ(networks, (std::vector<std::string>{"own", "pub", "shr"}));
    EXPECT_EQ(subnets, (std::vector<std::string>{"s1", "s4"}));
    EXPECT_EQ(ports, std::vector<std::string>{"p1"});
    EXPECT_TRUE(got->routers.empty());
    // The server's record names no project and is kept all the same: no owner is checked here.
    EXPECT_EQ(got->servers.size(), 1u);
}

// Whatever shape the cloud answers in, every operation ends with a result or an error text.
TEST(AnswersOfAnyShape, NeverBreakAnOperation) {
    // The bodies go from unreadable text, through valid JSON of the wrong type, to the right keys
    // holding wrong values. The last is the deepest: its records look usable until a nested field
    // such as fixed_ips or addresses is read.
    const char* bodies[] = {
        "",
        "not json",
        "null",
        "[]",
        "7",
        R"("text")",
        R"({"networks":5,"subnets":"x","routers":[1,null,"r"],"ports":{},"servers":[{}],"security_groups":[7]})",
        R"({"network":[],"subnet":1,"router":{"id":5},"security_group":{"rules":9},"server":{"id":[],"status":1}})",
        R"({"routers":[{"id":"r1","name":"n","project_id":"p-1","external_gateway_info":7}],
            "ports":[{"device_id":"r1","device_owner":"network:router_interface","fixed_ips":[7,{"subnet_id":1}]}],
            "security_groups":[{"project_id":"p-1","security_group_rules":{"a":1}}],
            "servers":[{"id":"s","name":"n","status":"ERROR","addresses":{"x":[{"addr":"a"}]}}]})",
    };
    // One set of parameters that passes the checks for all five kinds, so each operation gets as
    // far as reading the odd answers.
    const json params = {{"name", "n"},          {"network_id", "n1"}, {"cidr", "10.0.0.0/24"},
                         {"subnet_ids", {"s1"}}, {"image", "i"},       {"flavor", "f"},
                         {"network", "n1"}};
    for (const char* body : bodies) {
        // Each body comes with two success statuses and one failure, so it is read both as a
        // result and as the text of an error.
        for (unsigned status : {200u, 201u, 400u}) {
            Cloud cloud;
            // With nothing scripted by path, the fallback answers every request, including the
            // later steps of an operation that got past its first read.
            cloud.peer.set_fallback(ScriptedAnswer::json(status, body));
            auto& c = *cloud.client;
            std::vector<std::string> errors;
            // Generic because the operations return results of different types; only the error
            // part is common to them.
            auto note = [&](const auto& r) {
                if (!r) errors.push_back(r.error().message);
            };
            for (const char* kind : {"network", "subnet", "router", "security-group", "server"}) {
                note(run(create_resource_in_project(c, kind, params)));
                note(run(delete_resource_in_project(c, kind, "x1")));
            }
            note(run(collect_project_resources(c)));
            note(run(fetch_topology(c)));
            note(run(server_status(c, "s1")));
            note(run(service_post(c, "network", "/v2.0/networks", json::object())));
            // Success is accepted as well, since some bodies pass for an empty listing. What is
            // ruled out is an exception, which would fail the test by itself, or an error with no
            // text.
            for (const auto& e : errors) EXPECT_FALSE(e.empty()) << body;
        }
    }
}

// The same in service mode, for the writes and the project operations that translate.
TEST(AnswersOfAnyShape, NeverBreakAServiceModeWrite) {
    // The last body is the most demanding: its items list mixes a number, a null, a record with
    // wrong types and one that looks right, so code that skips the bad entries goes on to work
    // with n1.
    const char* bodies[] = {
        "",
        "[]",
        R"({"items":7,"id":[],"interfaces":"x","operationId":5})",
        R"({"items":[7,null,{"id":5,"name":[]},{"id":"n1","name":"n","owned":"no","rules":3}],"id":"g1",
            "interfaces":[1,{"subnetId":"s1","portId":{}}],"providerResourceId":7})",
    };
    const json params = {{"name", "n"},          {"network_id", "n1"},   {"cidr", "10.0.0.0/24"},
                         {"subnet_ids", {"s1"}}, {"image", "i"},         {"flavor", "f"},
                         {"network", "n1"},      {"security_group", "g"}};
    for (const char* body : bodies) {
        testing::ServicePeer service;
        service.peer.set_fallback(ScriptedAnswer::json(200, body));
        // No token or catalog is involved: the client is built from the service's backend alone,
        // and its requests are answered by that peer's fallback.
        auto client = OpenStackClient::service_mode(service.backend, nalvo::testing::test_runtime());
        auto& c = *client;
        std::vector<std::string> errors;
        auto note = [&](const auto& r) {
            if (!r) errors.push_back(r.error().message);
        };
        for (const char* kind : {"network", "subnet", "router", "security-group", "server"})
            note(run(create_resource_in_project(c, kind, params)));
        for (const char* path : {"/v2.0/networks", "/v2.0/subnets", "/v2.0/routers", "/v2.0/security-groups",
                                 "/v2.0/security-group-rules", "/v2.0/floatingips"}) {
            // The body lacks the usual wrapper such as "network", so the translation also meets a
            // request it can't take fields from, on top of the odd answer.
            note(run(service_post(c, "network", path, json{{"x", 1}})));
        }
        for (const char* path : {"/v2.0/subnets/s1", "/v2.0/security-group-rules/r1", "/v2.0/routers/r1"})
            note(run(service_delete(c, "network", path)));
        // The subnet s1 is also the one in the last body's interfaces list, whose portId is an
        // object and not a string.
        note(run(
            service_put(c, "network", "/v2.0/routers/r1/add_router_interface", json{{"subnet_id", "s1"}})));
        // A PUT on the router itself and not on one of its actions, so it takes the other way
        // through the translation.
        note(run(service_put(c, "network", "/v2.0/routers/r1", json{{"router", {{"name", "n"}}}})));
        note(run(collect_project_resources(c)));
        note(run(fetch_topology(c)));
        for (const auto& e : errors) EXPECT_FALSE(e.empty()) << body;
    }
}

}  // namespace
}  // namespace vqn::openstack
