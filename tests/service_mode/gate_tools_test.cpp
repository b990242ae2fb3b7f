// The agent's cloud tools and quota pre-check in service mode, through the shell's gate against a
// scripted service: the look-ups by id or name, the server creation with its operation wait, the
// refusals that send nothing, and the quota rows from the service's usage.
#include <gtest/gtest.h>

#include "argument_cases.hpp"
#include "gate_service.hpp"
#include "vqn-agent/cloud_quota.hpp"
#include "vqn-agent/cloud_tools.hpp"

namespace service_mode_test {
namespace {

namespace agent = vqn::agent;

// Builds a fresh tool list for the service's client and hands back the handle of the match, which
// stays usable after the list is gone. An unknown name gives nullptr.
agent::ToolHandle tool_named(GateService& service, std::string_view name) {
    for (auto& t : agent::cloud_tools(service.client)) {
        if (t->name() == name) return t;
    }
    return nullptr;
}

// Runs the tool's coroutine to its end on the test runtime and returns its result. `tool` must be
// a name that cloud_tools lists, because the handle is used without a check. The handle is a
// temporary that lives until `run` has returned, so the tool outlasts its own call.
os::Result<json> call(GateService& service, std::string_view tool, json arguments) {
    return run(tool_named(service, tool)->call(std::move(arguments)));
}

// Asks the guard alone; the tool itself is not run, so what the peer records here are the guard's
// own reads.
agent::QuotaOutcome check(GateService& service, std::string_view tool, const json& arguments) {
    return run(agent::cloud_quota_guard(service.client)->check(tool, arguments));
}

std::string scoped(const std::string& resource) {
    return std::string(kScope) + "/" + resource;
}

// Lists whatever is not a GET, a DELETE included, as "METHOD target" in the order sent. The
// sign-in's POST is not among them, since sign_in clears the peer's record.
std::vector<std::string> posts(const GateService& service) {
    std::vector<std::string> out;
    for (const auto& r : service.peer.requests())
        if (r.method != "GET") out.push_back(r.method + " " + r.target);
    return out;
}

TEST(GateTools, ArgumentRefusalsSendNothing) {
    // The shared refusals come first; the cases added below belong to service mode. A server id
    // becomes the last segment of the request path, so "a/b" would add a segment and ".." would
    // climb out of `servers`.
    auto cases = vqn::agent::testing::argument_refusals();
    cases.push_back({"server_delete", {{"id", "a/b"}}, "ID không hợp lệ: 'a/b'"});
    cases.push_back({"server_delete", {{"id", ".."}}, "ID không hợp lệ: '..'"});
    // Refused whatever the name is: the message points to the project chosen in the app and does
    // not repeat " lab ".
    cases.push_back({"project_create",
                     {{"name", " lab "}},
                     "app Nalvo không tạo project; dùng project đang chọn ở thanh trên"});
    cases.push_back(
        {"project_switch",
         {{"name", "other"}},
         "trong app Nalvo, đổi project ở thanh trên (Khu vực › Project); agent không tự chuyển project"});
    // One service takes the whole table, so the single count after the loop covers each case.
    // Nothing is scripted on the peer because no request may reach it.
    GateService service;
    for (const auto& c : cases) {
        auto got = call(service, c.tool, c.arguments);
        // Must be an ASSERT: the next line reads error(), which a successful result does not have.
        ASSERT_FALSE(got) << c.tool << " " << c.arguments.dump();
        EXPECT_EQ(got.error().message, c.error) << c.tool << " " << c.arguments.dump();
    }
    EXPECT_EQ(service.peer.request_count(), 0u);
}

// A project with the flavor m1.tiny (f-1), the image cirros (i-1), its network app (n-1, subnet
// sn-1), an external network public (n-ext, no subnet of its own here) and the group web (g-1).
void catalogue_of(GateService& service) {
    // No server is listed, so a creation named "web" cannot be taken for a machine that is already
    // there.
    service.list("servers", json::array());
    service.list("flavors", {{{"id", "f-1"}, {"name", "m1.tiny"}, {"vcpus", 1}, {"ramMiB", 512}}});
    service.list("images", {{{"id", "i-1"}, {"name", "cirros"}}});
    // The external network can be used by its id but not by its name: the cases below accept
    // "n-ext" and refuse "public" as unknown. "bare" is found by name and fails later, for want of
    // a subnet.
    service.list("networks", {{{"id", "n-ext"}, {"name", "public"}, {"external", true}},
                              {{"id", "n-1"}, {"name", "app"}},
                              {{"id", "n-bare"}, {"name", "bare"}}});
    service.list("networks/n-1/subnets", {{{"id", "sn-1"}, {"cidr", "10.0.0.0/24"}}});
    // This subnet is what the second case sends: "n-ext" becomes networkId n-ext with subnetId
    // sn-ext.
    service.list("networks/n-ext/subnets", {{{"id", "sn-ext"}}});
    service.list("networks/n-bare/subnets", json::array());
    service.list("security-groups", {{{"id", "g-1"}, {"name", "web"}}});
    // The creation is answered in three steps: the POST gives an operation id, the operation names
    // the new server as providerResourceId, and that server is then read for its status.
    service.peer.on("POST", scoped("servers"), ScriptedAnswer::json(202, R"({"operationId":"op-1"})"));
    service.peer.on("GET", "/api/v1/operations/op-1",
                    ScriptedAnswer::json(200, R"({"status":"succeeded","providerResourceId":"s-1"})"));
    // Carries no name on purpose: the "name":"web" in the expected result has to come from the
    // call's arguments.
    service.answer("servers/s-1", 200, R"({"id":"s-1","status":"ACTIVE"})");
}

TEST(GateTools, ServerCreationResolvesItsReferences) {
    // Bodies are compared as text, so their keys stand in the alphabetical order in which
    // nlohmann::json writes them. The first case gives names and the second ids, yet image and
    // flavor come out as i-1 and f-1 in both. The group " web " is trimmed and becomes g-1, while
    // a blank group leaves securityGroupIds out of the body altogether.
    const struct {
        json arguments;
        std::string body;  // sent; empty when the call fails
        // Compared when `body` is empty; a case that succeeds leaves it blank.
        std::string error;
    } cases[] = {
        {{{"name", "web"},
          {"image", "cirros"},
          {"flavor", "m1.tiny"},
          {"network", "app"},
          {"security_group", " web "}},
         R"({"bootSource":{"imageId":"i-1","type":"image"},"flavorId":"f-1","name":"web",)"
         R"("networks":[{"networkId":"n-1","subnetId":"sn-1"}],"securityGroupIds":["g-1"]})",
         ""},
        {{{"name", "web"},
          {"image", "i-1"},
          {"flavor", "f-1"},
          {"network", "n-ext"},
          {"security_group", "  "}},
         R"({"bootSource":{"imageId":"i-1","type":"image"},"flavorId":"f-1","name":"web",)"
         R"("networks":[{"networkId":"n-ext","subnetId":"sn-ext"}]})",
         ""},
        {{{"name", "web"}, {"image", "cirros"}, {"flavor", "x"}, {"network", "app"}},
         "",
         "không có flavor 'x' trong project"},
        {{{"name", "web"}, {"image", "debian"}, {"flavor", "m1.tiny"}, {"network", "app"}},
         "",
         "không có image 'debian' trong project"},
        {{{"name", "web"}, {"image", "cirros"}, {"flavor", "m1.tiny"}, {"network", "public"}},
         "",
         "không có network 'public' trong project"},
        {{{"name", "web"}, {"image", "cirros"}, {"flavor", "m1.tiny"}, {"network", "bare"}},
         "",
         "network 'bare' chưa có subnet: tạo subnet trước"},
        {{{"name", "web"},
          {"image", "cirros"},
          {"flavor", "m1.tiny"},
          {"network", "app"},
          {"security_group", "db"}},
         "",
         "không có security-group 'db' trong project"},
    };
    for (const auto& c : cases) {
        // A new service for each case keeps the record of requests from running over into the next
        // one.
        GateService service;
        catalogue_of(service);
        auto got = call(service, "server_create", c.arguments);
        if (c.body.empty()) {
            ASSERT_FALSE(got) << c.arguments.dump();
            EXPECT_EQ(got.error().message, c.error);
            // The look-ups may have sent GETs by now. What matters is that a reference that does
            // not resolve stops the call before anything is created.
            EXPECT_TRUE(posts(service).empty()) << c.arguments.dump();
            continue;
        }
        ASSERT_TRUE(got) << got.error().full();
        EXPECT_EQ(*got, json::parse(R"({"id":"s-1","name":"web","status":"ACTIVE"})"));
        // Exactly one write: polling the operation and reading the server must not send the
        // creation again.
        EXPECT_EQ(posts(service), std::vector<std::string>{"POST " + scoped("servers")});
        for (const auto& r : service.peer.requests()) {
            if (r.method == "POST") {
                EXPECT_EQ(r.body, c.body);
            }
        }
    }
}

TEST(GateTools, ServerCreationWithoutTheNewId) {
    // Leaves out security_group, which a creation does not need.
    const json arguments = {{"name", "web"}, {"image", "cirros"}, {"flavor", "m1.tiny"}, {"network", "app"}};
    {
        // Done without a resource id, and not listed yet.
        GateService service;
        catalogue_of(service);
        // `replace` drops the answer that catalogue_of scripted for op-1. With `on`, the new
        // answer would queue behind the old one, and the first read would still name s-1.
        service.peer.replace("GET", "/api/v1/operations/op-1",
                             ScriptedAnswer::json(200, R"({"status":"succeeded"})"));
        auto got = call(service, "server_create", arguments);
        ASSERT_FALSE(got);
        // Success of the operation is not enough. Without an id and with an empty server list the
        // call is an error, which says that the order was accepted but no machine is visible yet.
        EXPECT_EQ(got.error().message, "VQNS đã nhận lệnh tạo 'web' nhưng chưa thấy máy ảo");
    }
    {
        // Not named by the operation, but listed by then: found by its name.
        GateService service;
        catalogue_of(service);
        // An empty providerResourceId counts as a missing one and leads to the look-up by name.
        service.peer.replace("GET", "/api/v1/operations/op-1",
                             ScriptedAnswer::json(200, R"({"status":"succeeded","providerResourceId":""})"));
        // Two answers in a row for the server list: empty at the first read, so that "web" is not
        // found before the creation, then with s-1 for the look-up after it.
        service.peer.replace("GET", scoped("servers"), ScriptedAnswer::json(200, R"({"items":[]})"));
        service.peer.on("GET", scoped("servers"),
                        ScriptedAnswer::json(200, R"({"items":[{"id":"s-1","name":"web"}]})"));
        auto got = call(service, "server_create", arguments);
        ASSERT_TRUE(got) << got.error().full();
        EXPECT_EQ((*got)["id"], "s-1");
    }
}

// A found router skips the subnet the service refuses with 400 and attaches the other.
TEST(GateTools, AFoundRouterSkipsAnAttachmentRefusedWith400) {
    GateService service;
    // The router is found by its name "edge", so the call has no router to create and goes
    // straight to its interfaces.
    service.list("routers", {{{"id", "r1"}, {"name", "edge"}}});
    // Answers are used up in the order scripted: the first attachment, s1, gets this 400 and the
    // second, s2, gets the 200 below. Hence attached_subnets holds just "s2", and the call as a
    // whole still succeeds.
    service.peer.on(
        "POST", scoped("routers/r1/interfaces"),
        ScriptedAnswer::json(400, R"({"error":{"code":"BAD_REQUEST","message":"already attached"}})"));
    service.peer.on("POST", scoped("routers/r1/interfaces"), ScriptedAnswer::json(200, R"({"id":"r1"})"));
    auto got = call(service, "router_create", {{"name", "edge"}, {"subnet_ids", {"s1", "s2"}}});
    ASSERT_TRUE(got) << got.error().full();
    EXPECT_EQ(*got, json::parse(R"({"attached_subnets":["s2"],"existing":true,"id":"r1","name":"edge"})"));
    // Two equal entries, one for each subnet. A POST to `routers` itself would show up here as a
    // third.
    EXPECT_EQ(posts(service), std::vector<std::string>(2, "POST " + scoped("routers/r1/interfaces")));
}

TEST(GateTools, ServerDeletionWaitsForItsOperation) {
    GateService service;
    service.peer.on("DELETE", scoped("servers/s-1"), ScriptedAnswer::json(202, R"({"operationId":"op-9"})"));
    service.peer.on("GET", "/api/v1/operations/op-9", ScriptedAnswer::json(200, R"({"status":"succeeded"})"));
    EXPECT_EQ(call(service, "server_delete", {{"id", "s-1"}}).value(), json::parse(R"({"deleted":"s-1"})"));
    // Pins the order as well as the number of requests: the deletion, then one read of its
    // operation, whose path lies outside the project scope. The server is not read again.
    EXPECT_EQ(service.paths(), (std::vector<std::string>{scoped("servers/s-1"), "/api/v1/operations/op-9"}));
}

TEST(GateTools, ProjectInventory) {
    GateService service;
    // n-1 has no `owned` key and is listed, while n-x says false and is left out. An absent key
    // therefore counts as owned.
    service.list("networks",
                 {{{"id", "n-1"}, {"name", "app"}}, {{"id", "n-x"}, {"name", "theirs"}, {"owned", false}}});
    service.list("networks/n-1/subnets",
                 {{{"id", "sn-1"}, {"name", "a"}, {"cidr", "10.0.0.0/24"}, {"networkId", "n-1"}}});
    // The subnets of the network that is not owned are forbidden. The inventory must succeed all
    // the same, with no trace of n-x in it.
    service.answer("networks/n-x/subnets", 403, "");
    service.list("routers", json::array());
    service.list("security-groups", {{{"id", "g-1"}, {"name", "web"}}});
    // Three ingress and two egress rules, so that the expected count of 3 can be reached just by
    // filtering on the direction.
    service.list("security-groups/g-1/rules", {{{"id", "r1"}, {"direction", "ingress"}},
                                               {{"id", "r2"}, {"direction", "ingress"}},
                                               {{"id", "r3"}, {"direction", "ingress"}},
                                               {{"id", "r4"}, {"direction", "egress"}},
                                               {{"id", "r5"}, {"direction", "egress"}}});
    service.list("servers", {{{"id", "s-1"}, {"name", "vm"}, {"status", "ERROR"}},
                             {{"id", "s-2"}, {"name", "ok"}, {"status", "ACTIVE"}}});
    service.list("ports", json::array());
    service.list("floating-ips", json::array());
    service.answer("servers/s-1", 500, R"({"code":"BOOM"})");  // the fault cannot be read
    // An argument the tool does not know is passed over, not refused.
    auto got = call(service, "project_inventory", {{"ignored", true}});
    ASSERT_TRUE(got) << got.error().full();
    // s-1 is in ERROR but its details answer 500, so its fault is null, the same as for the
    // healthy s-2. One unreadable server does not fail the inventory.
    EXPECT_EQ(*got, json::parse(R"({"networks":["app"],"project":"Project One","routers":[],)"
                                R"("security_groups":[{"ingress_rules":3,"name":"web"}],)"
                                R"("servers":[{"fault":null,"name":"vm","status":"ERROR"},)"
                                R"({"fault":null,"name":"ok","status":"ACTIVE"}],)"
                                R"("subnets":[{"cidr":"10.0.0.0/24","name":"a","network_id":"n-1"}]})"));
    // The list holds the one project of the client's context, under its display name. Null
    // arguments are accepted.
    EXPECT_EQ(call(service, "project_list", json()).value(),
              json::parse(R"({"active":"Project One","base":"","projects":["Project One"]})"));
}

// ---- the quota pre-check ------------------------------------------------------------------------

void usage(GateService& service, std::int64_t used, std::int64_t limit) {
    // Only the instances row varies between tests. A limit of -1 means unlimited, as for ports
    // here.
    service.list("quota-usage",
                 {{{"service", "compute"}, {"key", "instances"}, {"used", used}, {"limit", limit}},
                  {{"service", "compute"}, {"key", "cores"}, {"used", 2}, {"limit", 20}},
                  {{"service", "compute"}, {"key", "ram"}, {"used", 1024}, {"limit", 51200}},
                  {{"service", "network"}, {"key", "port"}, {"used", 3}, {"limit", -1}}});
}

void quota_catalogue(GateService& service) {
    // A creation that names no flavor is counted in the tests below with 1 core and 512 MiB, the
    // figures of m1.tiny.
    service.list("flavors", {{{"id", "f-1"}, {"name", "m1.tiny"}, {"vcpus", 1}, {"ramMiB", 512}},
                             {{"id", "f-2"}, {"name", "m1.small"}, {"vcpus", 2}, {"ramMiB", 2048}}});
    service.list("servers", {{{"id", "s-1"}, {"name", "web"}, {"status", "ACTIVE"}}});
    service.list("ports", json::array());
    service.list("floating-ips", json::array());
    service.list("security-groups", json::array());
    service.list("networks", json::array());
}

// Expected row for one resource. The label comes from quota_label itself, so these tests check the
// numbers and not the wording of labels.
agent::QuotaRow row(const char* key, std::int64_t used, std::int64_t limit, std::int64_t need,
                    bool over = false) {
    return {key, std::string(agent::quota_label(key)), used, limit, need, over};
}

TEST(GateTools, QuotaFromTheServiceUsage) {
    const std::string tail =
        ". Chặn trước khi gửi (người duyệt cũng không mở được). Hãy giảm số máy ảo, chọn flavor nhỏ hơn hoặc "
        "dùng "
        "lại tài nguyên đã có rồi trình lại; nếu cần đúng quy mô này thì báo người dùng đề nghị quản trị "
        "tăng quota. "
        "Không lặp lại nguyên lệnh này.";
    // "db" is not among the listed servers, so it counts as a new machine; "web" would need
    // nothing.
    const json one = {{"name", "db"}};
    {
        GateService service;
        quota_catalogue(service);
        // The edge that still fits: 9 used and 1 needed make exactly the limit of 10.
        usage(service, 9, 10);
        EXPECT_EQ(
            check(service, "server_create", one),
            agent::QuotaOutcome(agent::QuotaFits{{row("cores", 2, 20, 1), row("instances", 9, 10, 1),
                                                  row("port", 3, -1, 1), row("ram", 1024, 51200, 512)}}));
    }
    {
        GateService service;
        quota_catalogue(service);
        // One further than the case above: 10 used of 10 leaves 0 for the 1 needed. The reason
        // names just the instances, not the resources that still fit.
        usage(service, 10, 10);
        auto got = check(service, "server_create", one);
        ASSERT_TRUE(std::holds_alternative<agent::QuotaShortfall>(got));
        EXPECT_EQ(std::get<agent::QuotaShortfall>(got).reason,
                  "Vượt quota của project Project One: Máy ảo cần 1, còn 0 (đã dùng 10/10)" + tail);
    }
    {
        GateService service;
        quota_catalogue(service);
        usage(service, 1000, -1);
        // The needs of the steps are added up: m1.small by name and f-1 by id give 2 + 1 = 3
        // cores, 2048 + 512 = 2560 MiB, two instances and two ports. The third step's tool is a
        // number, so it adds nothing. With a limit of -1, 1000 used instances still fit.
        auto got = check(service, "deploy_plan",
                         {{"steps",
                           {{{"tool", "server_create"}, {"params", {{"name", "a"}, {"flavor", "m1.small"}}}},
                            {{"tool", "server_create"}, {"params", {{"name", "b"}, {"flavor", "f-1"}}}},
                            {{"tool", 5}, {"params", {{"name", "c"}}}}}}});
        EXPECT_EQ(got, agent::QuotaOutcome(
                           agent::QuotaFits{{row("cores", 2, 20, 3), row("instances", 1000, -1, 2),
                                             row("port", 3, -1, 2), row("ram", 1024, 51200, 2560)}}));
    }
    {
        // A context without a project name: the project's id names it.
        GateService service(os::VqnsContext{"p1", "", "r1", "Region One"});
        quota_catalogue(service);
        usage(service, 10, 10);
        auto got = check(service, "server_create", one);
        ASSERT_TRUE(std::holds_alternative<agent::QuotaShortfall>(got));
        EXPECT_EQ(std::get<agent::QuotaShortfall>(got).reason,
                  "Vượt quota của project p1: Máy ảo cần 1, còn 0 (đã dùng 10/10)" + tail);
    }
    {
        GateService service;
        quota_catalogue(service);
        // A quota that cannot be read has an outcome of its own, apart from a shortfall, and its
        // reason carries the status, code and message of the service.
        service.answer("quota-usage", 503, R"({"error":{"code":"DOWN","message":"later"}})");
        auto got = check(service, "server_create", one);
        ASSERT_TRUE(std::holds_alternative<agent::QuotaUnknown>(got));
        EXPECT_EQ(std::get<agent::QuotaUnknown>(got).reason, "chưa đọc được quota: VQNS trả 503 DOWN: later");
    }
}

TEST(GateTools, QuotaCallsThatNeedNothing) {
    for (const auto& [tool, arguments] : std::vector<std::pair<std::string, json>>{
             {"server_delete", {{"id", "s-1"}}},
             {"addon_deploy", {{"kind", "waf"}}},
             {"servers_list", json()},
             {"resources_list", json()},
             {"project_inventory", json()},
         }) {
        GateService service;
        quota_catalogue(service);
        EXPECT_EQ(check(service, tool, arguments), agent::QuotaOutcome(agent::QuotaNotApplicable{})) << tool;
        // These tools are settled without a single read, even though the catalogue is scripted and
        // would answer.
        EXPECT_EQ(service.peer.request_count(), 0u) << tool;
    }
    // A server of that name exists: nothing is needed once the reads have shown it.
    GateService service;
    quota_catalogue(service);
    // The quota is full on purpose: were "web" counted as a new machine, the outcome would be a
    // shortfall.
    usage(service, 10, 10);
    EXPECT_EQ(check(service, "server_create", {{"name", "web"}}),
              agent::QuotaOutcome(agent::QuotaNotApplicable{}));
    const auto seen = service.paths();
    // Targets are compared whole, query included. The existing server ends the check before the
    // usage is read, though the flavors have been read once by then.
    EXPECT_EQ(std::count(seen.begin(), seen.end(), scoped("quota-usage")), 0);
    EXPECT_EQ(std::count(seen.begin(), seen.end(), scoped("flavors")), 1);
}

}  // namespace
}  // namespace service_mode_test
