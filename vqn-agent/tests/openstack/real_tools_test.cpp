// The agent's cloud tools and quota pre-check against the real Keystone, Neutron, Nova and Glance:
// repeated creation finds what exists whatever the name holds, Neutron's own answers (a 400 for an
// attached subnet, a duplicate rule, a 404), admin's view of every project, a server that stays in
// BUILD, project creation and the quotas Nova and Neutron report.
#include <gtest/gtest.h>

#include "core/json.hpp"
#include "core/testing/manual_timing.hpp"
#include "services.hpp"
#include "vqn-agent/cloud_quota.hpp"
#include "vqn-agent/cloud_tools.hpp"
#include "vqn-openstack/identity.hpp"
#include "vqn-openstack/writes.hpp"

namespace vqn::agent {
namespace {

using openstack::RealServices;
using openstack::unique_name;
using openstack::testing::run;

// Asks cloud_tools for the list again on every call and matches the name exactly. The result is
// null when no tool has that name, and both helpers below dereference it at once, so the names
// given to them must be spelled as the tools report them.
ToolHandle tool_named(const std::shared_ptr<OpenStackClient>& client, std::string_view name) {
    for (auto& t : cloud_tools(client)) {
        if (t->name() == name) return t;
    }
    return nullptr;
}

// A call that must succeed: its answer, or null (and a failure) when it does not.
json ok(const std::shared_ptr<OpenStackClient>& client, std::string_view tool, json arguments) {
    auto r = run(tool_named(client, tool)->call(std::move(arguments)));
    // A non-fatal check, because gtest's ASSERT macros only work in functions returning void. The
    // message is built only on failure, so error() is not touched on a result that holds a value.
    EXPECT_TRUE(r) << tool << ": " << r.error().full();
    return r ? *r : json();
}

// Hands back the raw result for calls that are expected to be refused, so that the test can
// inspect the error; ok would record a failure there.
Result<json> call(const std::shared_ptr<OpenStackClient>& client, std::string_view tool, json arguments) {
    return run(tool_named(client, tool)->call(std::move(arguments)));
}

// Counts exact matches in the service's own listing. The name is compared here instead of being
// sent as a query filter, so names with spaces or ampersands need no URL encoding.
std::size_t named(OpenStackClient& client, const std::string& path, const std::string& key,
                  const std::string& name) {
    auto listed = run(client.service_get("network", path));
    EXPECT_TRUE(listed) << listed.error().full();
    // Held in a local so that the document lives through the loop even if json_array_field returns
    // a reference into it.
    const json answer = listed.value_or(json());
    std::size_t n = 0;
    // The comparison binds tighter than +=, so each match adds 1 and each mismatch adds 0.
    for (const auto& item : openstack::json_array_field(answer, key))
        n += nalvo::core::json_get(item, "name") == name;
    return n;
}

// Deletes through the service directly, not through an agent tool. A failed deletion fails the
// test but does not stop it, so the removals after it still run.
void remove(OpenStackClient& client, const std::string& service, const std::string& path) {
    auto done = run(openstack::service_delete(client, service, path));
    EXPECT_TRUE(done) << path << ": " << done.error().full();
}

// Adds nothing to RealServices; the subclass gives these tests a suite name of their own.
class RealTools : public RealServices {};

TEST_F(RealTools, CreationTwiceByNameMakesOne) {
    auto client = connect(alice());
    ASSERT_TRUE(client);
    const std::string suffix = unique_name("");
    // An ampersand separates query parameters and a raw space is not legal in a URL, so a lookup
    // that pasted such names in unescaped would miss the existing resource and create a second
    // one.
    for (const std::string& base : {std::string("a&b"), std::string("v1..2"), std::string("app net")}) {
        const std::string name = base + suffix;
        const struct {
            const char* tool;
            const char* path;
            const char* key;
        } kinds[] = {{"network_create", "/v2.0/networks", "networks"},
                     {"security_group_create", "/v2.0/security-groups", "security_groups"},
                     {"router_create", "/v2.0/routers", "routers"}};
        for (const auto& k : kinds) {
            const json first = ok(client, k.tool, {{"name", name}});
            // The default of false accepts an answer that leaves the key out as well as one that
            // says false.
            EXPECT_FALSE(first.value("existing", false)) << k.tool << " " << name;
            // The same name with a space on each side: it must be trimmed before the lookup, or
            // the second call would create a resource.
            const json second = ok(client, k.tool, {{"name", " " + name + " "}});
            EXPECT_EQ(second["existing"], true) << k.tool << " " << name;
            EXPECT_EQ(second["id"], first["id"]) << k.tool << " " << name;
            // Asks Neutron itself, so a duplicate shows even if the tool's answer claims that it
            // reused the first one.
            EXPECT_EQ(named(*client, k.path, k.key, name), 1u) << k.tool << " " << name;
            remove(*client, "network", std::string(k.path) + "/" + first["id"].get<std::string>());
        }
    }
}

TEST_F(RealTools, AdminsSharedNetworkOfThatNameDoesNotCount) {
    auto client = connect(alice());
    auto root = connect(admin());
    ASSERT_TRUE(client && root);
    const std::string name = unique_name("shared");
    // Posted directly by admin. A shared network is visible to other projects, so it turns up in
    // the client's listing under the very name that is about to be created.
    auto shared = run(openstack::service_post(*root, "network", "/v2.0/networks",
                                              json{{"network", {{"name", name}, {"shared", true}}}}));
    ASSERT_TRUE(shared) << shared.error().full();
    const json made = ok(client, "network_create", {{"name", name}});
    // A new network's answer has no such key at all, which is stricter than the key being false.
    EXPECT_FALSE(made.contains("existing"));
    EXPECT_NE(made["id"], (*shared)["network"]["id"]);
    // Each network is deleted by the client that created it.
    remove(*client, "network", "/v2.0/networks/" + made["id"].get<std::string>());
    remove(*root, "network", "/v2.0/networks/" + (*shared)["network"]["id"].get<std::string>());
}

TEST_F(RealTools, SubnetsRoutersAndNeutronsOwnAnswers) {
    auto client = connect(alice());
    ASSERT_TRUE(client);
    const json net_a = ok(client, "network_create", {{"name", unique_name("net-a")}});
    const json net_b = ok(client, "network_create", {{"name", unique_name("net-b")}});
    const std::string subnet_name = unique_name("sub");
    const json s1 = ok(client, "subnet_create",
                       {{"network_id", net_a["id"]}, {"cidr", "10.41.1.0/24"}, {"name", subnet_name}});
    // The name is optional for a subnet; without one the answer carries null.
    const json s2 = ok(client, "subnet_create", {{"network_id", net_a["id"]}, {"cidr", "10.41.2.0/24"}});
    EXPECT_EQ(s2["name"], nullptr);
    // Its name on another network: found by name, with its own CIDR.
    const json by_name = ok(client, "subnet_create",
                            {{"network_id", net_b["id"]}, {"cidr", "10.42.0.0/24"}, {"name", subnet_name}});
    EXPECT_EQ(by_name,
              (json{{"cidr", "10.41.1.0/24"}, {"existing", true}, {"id", s1["id"]}, {"name", subnet_name}}));
    // Its CIDR on its network under another name: found by CIDR, with its own name.
    const json by_cidr =
        ok(client, "subnet_create",
           {{"network_id", net_a["id"]}, {"cidr", "10.41.1.0/24"}, {"name", unique_name("x")}});
    EXPECT_EQ(by_cidr,
              (json{{"cidr", "10.41.1.0/24"}, {"existing", true}, {"id", s1["id"]}, {"name", subnet_name}}));

    // A found router with one of the subnets attached already: Neutron's 400 is skipped.
    const std::string router_name = unique_name("edge");
    const json router = ok(client, "router_create", {{"name", router_name}, {"subnet_ids", {s1["id"]}}});
    EXPECT_EQ(router["attached_subnets"], json::array({s1["id"]}));
    const json again =
        ok(client, "router_create", {{"name", router_name}, {"subnet_ids", {s1["id"], s2["id"]}}});
    // The list holds only what this call attached: s1 and s2 were requested, s1 was there already,
    // so s2 alone is reported.
    EXPECT_EQ(again, (json{{"attached_subnets", {s2["id"]}},
                           {"existing", true},
                           {"id", router["id"]},
                           {"name", router_name}}));

    // The same rule twice, its deletion, and a deletion of what is gone.
    const json group = ok(client, "security_group_create", {{"name", unique_name("sg")}});
    const json rule = {{"security_group_id", group["id"]},
                       {"protocol", "tcp"},
                       {"port_range_min", 8443},
                       {"port_range_max", 8443},
                       {"remote_ip_prefix", "10.0.0.0/8"}};
    const json created = ok(client, "security_group_rule_create", rule);
    // Fatal, because the deletions below need the new rule's id and the answer for a repeated rule
    // carries none.
    ASSERT_TRUE(created.contains("created"));
    EXPECT_EQ(ok(client, "security_group_rule_create", rule), (json{{"existing", true}}));
    EXPECT_EQ(ok(client, "security_group_rule_delete", {{"id", created["created"]}}),
              (json{{"deleted", created["created"]}}));
    // The rule is already gone, so Neutron's status and error type must come through to the caller
    // instead of being turned into a success.
    auto gone = call(client, "security_group_rule_delete", {{"id", created["created"]}});
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().http_status, 404);
    EXPECT_NE(gone.error().message.find("SecurityGroupRuleNotFound"), std::string::npos)
        << gone.error().message;

    const std::string router_id = router["id"];
    // Neutron refuses to delete a router that still has interfaces, or a network with a subnet in
    // use by one, so both subnets are detached first. The subnets then go together with net_a.
    for (const json& s : {s1, s2}) {
        auto detached = run(openstack::service_put(*client, "network",
                                                   "/v2.0/routers/" + router_id + "/remove_router_interface",
                                                   json{{"subnet_id", s["id"]}}));
        EXPECT_TRUE(detached) << detached.error().full();
    }
    remove(*client, "network", "/v2.0/routers/" + router_id);
    remove(*client, "network", "/v2.0/security-groups/" + group["id"].get<std::string>());
    remove(*client, "network", "/v2.0/networks/" + net_a["id"].get<std::string>());
    remove(*client, "network", "/v2.0/networks/" + net_b["id"].get<std::string>());
}

TEST_F(RealTools, AdminSeesOnlyWhatTheListsKeep) {
    auto client = connect(alice());
    auto root = connect(admin());
    ASSERT_TRUE(client && root);
    const json private_net = ok(client, "network_create", {{"name", unique_name("private")}});
    const json demo_group = ok(client, "security_group_create", {{"name", unique_name("demo-sg")}});
    auto shared =
        run(openstack::service_post(*root, "network", "/v2.0/networks",
                                    json{{"network", {{"name", unique_name("shared")}, {"shared", true}}}}));
    ASSERT_TRUE(shared);
    const json shared_id = (*shared)["network"]["id"];

    const json resources = ok(root, "resources_list", json());
    std::vector<json> ids;
    for (const auto& n : resources["networks"]) ids.push_back(n["id"]);
    // Neutron lists every project's networks to an admin, so the private one is absent only
    // because the tool filters it out.
    EXPECT_EQ(std::count(ids.begin(), ids.end(), private_net["id"]), 0);
    // This network is both admin's own and shared, so it matches on two grounds and must still be
    // listed once.
    EXPECT_EQ(std::count(ids.begin(), ids.end(), shared_id), 1);
    // Pins the size of each entry: adding a field to the tool's answer fails here.
    for (const auto& n : resources["networks"]) EXPECT_EQ(n.size(), 3u);

    const json groups = ok(root, "security_groups_list", json());
    auto admin_groups = run(root->service_get("network", "/v2.0/security-groups"));
    ASSERT_TRUE(admin_groups);
    std::size_t own = 0;
    // The expected count is worked out from the unfiltered listing, since admin's project may
    // already hold groups of its own.
    for (const auto& g : openstack::json_array_field(*admin_groups, "security_groups"))
        own += nalvo::core::json_get(g, "project_id") == root->current_project_id();
    EXPECT_EQ(groups.size(), own);
    for (const auto& g : groups) EXPECT_NE(g["id"], demo_group["id"]);

    remove(*client, "network", "/v2.0/networks/" + private_net["id"].get<std::string>());
    remove(*client, "network", "/v2.0/security-groups/" + demo_group["id"].get<std::string>());
    remove(*root, "network", "/v2.0/networks/" + shared_id.get<std::string>());
}

// An image the client's project can boot from.
std::string make_image(OpenStackClient& client) {
    const std::string glance = *client.endpoint_url("image");
    // Glance takes an image in two steps: this creates the record, and the image becomes usable
    // only after its data is uploaded below.
    auto made = run(
        client.send_with_reauth("POST", glance + "/v2/images",
                                json{{"name", "img"}, {"disk_format", "raw"}, {"container_format", "bare"}}));
    EXPECT_TRUE(made);
    const json image = openstack::response_json(*made).value_or(json());
    nalvo::core::http::Request upload;
    upload.method = "PUT";
    upload.url = glance + "/v2/images/" + image.value("id", "") + "/file";
    // The body is raw bytes, not JSON, so the request is built by hand and has to carry the token
    // itself.
    upload.headers = {{"X-Auth-Token", client.token()}, {"Content-Type", "application/octet-stream"}};
    upload.body = std::string(4096, 'x');
    auto uploaded = client.web_client().send(upload);
    // Glance answers a successful upload with 204 and no body.
    EXPECT_TRUE(uploaded && uploaded->status == 204);
    return image.value("id", "");
}

TEST_F(RealTools, AServerThatStaysInBuild) {
    auto timing = std::make_shared<nalvo::testing::ManualTiming>();
    auto client = connect(alice(), timing);
    ASSERT_TRUE(client);
    const json net = ok(client, "network_create", {{"name", unique_name("vmnet")}});
    ok(client, "subnet_create", {{"network_id", net["id"]}, {"cidr", "10.43.0.0/24"}});
    const std::string name = unique_name("vm");
    const json arguments = {
        {"name", name}, {"image", make_image(*client)}, {"flavor", "1"}, {"network", net["id"]}};
    const json server = ok(client, "server_create", arguments);
    // After 20 pauses of 2 s, 40 s on the manual clock, the tool gives up waiting and still
    // succeeds, reporting the last status.
    EXPECT_EQ(server["status"], "BUILD");
    // 21 reads: at once, then after each of 20 pauses of 2 s on the test's clock.
    EXPECT_EQ(timing->pauses(), std::vector<std::chrono::nanoseconds>(20, std::chrono::seconds(2)));
    // Only the name is given: an existing server must be found before image, flavor or network are
    // needed.
    const json again = ok(client, "server_create", {{"name", name}});
    EXPECT_EQ(again["existing"], true);
    EXPECT_EQ(again["id"], server["id"]);
    EXPECT_EQ(ok(client, "server_delete", {{"id", server["id"]}}), (json{{"deleted", server["id"]}}));
}

TEST_F(RealTools, ProjectCreationAsAdmin) {
    auto root = connect(admin());
    ASSERT_TRUE(root);
    const std::string name = unique_name("design");
    // The padding and the tab are deliberate: the name is expected back trimmed, and "lab\tone" is
    // stored as "labone" behind the "[Nalvo] " prefix.
    const json made = ok(root, "project_create", {{"name", " " + name + " "}, {"description", "lab\tone"}});
    EXPECT_EQ(made["existing"], false);
    EXPECT_EQ(made["active"], name);
    // Creating a project also switches the client into it, so later calls on root act there until
    // project_switch.
    EXPECT_EQ(root->current_project_name(), name);
    auto listed = run(openstack::identity_request(*root, "GET", "/projects?name=" + name));
    ASSERT_TRUE(listed);
    EXPECT_EQ((*listed)["projects"][0]["description"], "[Nalvo] labone");
    auto roles = run(openstack::identity_request(
        *root, "GET",
        "/projects/" + made["id"].get<std::string>() + "/users/" + root->token_ids().user_id + "/roles"));
    ASSERT_TRUE(roles);
    // The creating user must hold at least one role on the new project.
    EXPECT_FALSE((*roles)["roles"].empty());

    const json again = ok(root, "project_create", {{"name", name}});
    EXPECT_EQ(again["existing"], true);
    EXPECT_EQ(again["id"], made["id"]);

    // A project of that name that the agent did not create is refused, not reused; the message
    // tells the user to choose another name.
    auto foreign = call(root, "project_create", {{"name", "demo"}});
    ASSERT_FALSE(foreign);
    EXPECT_EQ(foreign.error().message, "đã có project 'demo' không do Nalvo tạo: chọn tên khác");
    EXPECT_EQ(ok(root, "project_switch", {{"name", "admin"}}), (json{{"active", "admin"}}));
}

TEST_F(RealTools, QuotaFromNovaAndNeutron) {
    auto root = connect(admin());
    ASSERT_TRUE(root);
    // A project of its own whose network quota the admin sets to what it uses.
    const std::string name = unique_name("quota");
    ok(root, "project_create", {{"name", name}});
    // Read after project_create, which moved root into the new project; before it, this would be
    // the id of the project root came from.
    const std::string project_id = root->current_project_id();
    auto guard = cloud_quota_guard(root);
    auto fits = run(guard->check("server_create", {{"name", "vm"}}));
    // Fatal, because std::get below throws if the outcome is of another kind.
    ASSERT_TRUE(std::holds_alternative<QuotaFits>(fits)) << quota_outcome_json(fits).dump();
    std::vector<std::string> keys;
    for (const auto& r : std::get<QuotaFits>(fits).rows) keys.push_back(r.key);
    // The order matters in this comparison. One server draws on Nova's cores, instances and ram
    // and on a Neutron port, so the rows join both services.
    EXPECT_EQ(keys, (std::vector<std::string>{"cores", "instances", "port", "ram"}));

    // Neutron answers the detailed quotas without a ".json" ending.
    auto details = run(root->service_get("network", "/v2.0/quotas/" + project_id + "/details"));
    ASSERT_TRUE(details) << details.error().full();
    const std::int64_t used = (*details)["quota"]["network"]["used"].get<std::int64_t>();
    // Setting the limit to the current usage leaves room for nothing, whatever that usage is. With
    // 0 in use the limit becomes 0, and one more network needs 1 with 0 left, reported as 0/0.
    auto set = run(openstack::service_put(*root, "network", "/v2.0/quotas/" + project_id,
                                          json{{"quota", {{"network", used}}}}));
    ASSERT_TRUE(set) << set.error().full();

    // The guard was made before the limit changed, so its answer has to reflect the quota at the
    // time of the check.
    auto over = run(guard->check("network_create", {{"name", unique_name("n")}}));
    ASSERT_TRUE(std::holds_alternative<QuotaShortfall>(over)) << quota_outcome_json(over).dump();
    const std::string n = std::to_string(used);
    EXPECT_NE(
        std::get<QuotaShortfall>(over).reason.find("Network cần 1, còn 0 (đã dùng " + n + "/" + n + ")"),
        std::string::npos)
        << std::get<QuotaShortfall>(over).reason;
    // The message names the project the client is in now, not the one it first connected to.
    EXPECT_TRUE(std::get<QuotaShortfall>(over).reason.starts_with("Vượt quota của project " + name + ": "));
    EXPECT_EQ(ok(root, "project_switch", {{"name", "admin"}}), (json{{"active", "admin"}}));
}

}  // namespace
}  // namespace vqn::agent
