// The project routes of a daemon whose cloud client is in OpenStack mode, against the real Keystone,
// Neutron, Nova and Glance: an app-made project created through the daemon, filled with a server, a
// network, a subnet, a router with an interface and a gateway, a group of the user's and a floating
// IP, counted, blocked, then deleted with force in an order Neutron accepts; and a member's refusal.
#include <gtest/gtest.h>

#include "core/files.hpp"
#include "core/timing.hpp"
#include "daemon_fixture.hpp"
#include "lab.hpp"
#include "services.hpp"
#include "vqn-agent/audit.hpp"
#include "vqn-openstack/identity.hpp"
#include "vqn-openstack/project_resources.hpp"
#include "vqn-openstack/writes.hpp"

namespace vqn::daemon::testing {
namespace {

using openstack::testing::external_network;
using openstack::testing::make_image;
using openstack::testing::run;

class RealProjectRoutes : public openstack::RealServices {
protected:
    // A daemon whose cloud client is `client`. Its waits run on the real clock: the real services
    // take their own time to delete a server, and pauses that end at once would give up on it.
    void serve(std::shared_ptr<openstack::OpenStackClient> client) {
        state_ = assembled_state(dir_);
        state_.cloud = std::move(client);
        auto served = serve_assembled_daemon_for_test(state_);
        ASSERT_TRUE(served) << served.error().full();
        handle_.emplace(std::move(*served));
    }
    ProbeAnswer call(std::string_view method, const std::string& target, std::string body = {}) {
        return testing::call(*handle_, method, target, std::move(body));
    }
    json created(const std::string& project, const std::string& kind, const json& params) {
        auto a = call("POST", "/api/manage/projects/" + project + "/resources/" + kind, params.dump());
        EXPECT_EQ(a.status, 200u) << kind << " " << a.body;
        return body_json(a);
    }

    TempDir dir_;
    std::shared_ptr<nalvo::core::Timing> timing_ = std::make_shared<nalvo::core::SteadyTiming>();
    DaemonAssembly state_;
    std::optional<DaemonHandle> handle_;
};

TEST_F(RealProjectRoutes, AForcedDeletionEmptiesAnAppMadeProjectThenDeletesIt) {
    auto admin_client = connect(admin(), timing_);
    ASSERT_TRUE(admin_client);
    const std::string external = external_network(*admin_client);
    serve(admin_client);
    const std::string base = admin_client->base_project_name();
    const std::string project = openstack::unique_name("lab");

    auto made = call("POST", "/api/projects", json{{"name", project}, {"description", "real"}}.dump());
    ASSERT_EQ(made.status, 200u) << made.body;
    EXPECT_EQ(body_json(made)["active"], project);
    EXPECT_EQ(body_json(made)["existing"], false);

    // Fill it through the daemon's own routes, then take a floating IP and go back to the base.
    // Secrets in a resource body never reach the log.
    const json net = created(project, "network",
                             {{"name", "app"}, {"password", "pw-real"}, {"user_data", "#cloud-config"}});
    const json subnet =
        created(project, "subnet", {{"network_id", net["id"]}, {"cidr", "10.50.0.0/24"}, {"name", "app-v4"}});
    created(project, "router",
            {{"name", "edge"}, {"external_network_id", external}, {"subnet_ids", {subnet["id"]}}});
    created(project, "security-group", {{"name", "web"}, {"description", "the web tier"}});
    const std::string image = make_image(*admin_client);
    created(project, "server", {{"name", "vm"}, {"image", image}, {"flavor", "1"}, {"network", net["id"]}});
    auto fip = run(openstack::service_post(*admin_client, "network", "/v2.0/floatingips",
                                           json{{"floatingip", {{"floating_network_id", external}}}}));
    ASSERT_TRUE(fip) << fip.error().full();
    const std::string fip_id = (*fip)["floatingip"].value("id", "");
    ASSERT_EQ(body_json(call("PUT", "/api/project", json{{"name", base}}.dump())), (json{{"active", base}}));

    const json counts = {{"networks", 1}, {"routers", 1},       {"security_groups", 1},
                         {"servers", 1},  {"servers_error", 0}, {"subnets", 1}};
    json listed = body_json(call("GET", "/api/manage/projects"));
    bool found = false;
    for (const auto& row : listed["projects"]) {
        if (row["name"] != project) continue;
        found = true;
        EXPECT_EQ(row["counts"], counts);
        EXPECT_EQ(row["description"], "real");
        EXPECT_EQ(row["nalvo"], true);
    }
    EXPECT_TRUE(found) << listed.dump();

    auto blocked = call("DELETE", "/api/manage/projects/" + project);
    EXPECT_EQ(body_json(blocked)["blocked"], true) << blocked.body;
    EXPECT_EQ(body_json(blocked)["remaining"], 5);
    auto refused = call("DELETE", "/api/manage/projects/" + base + "?force=true");
    EXPECT_EQ(body_json(refused), (json{{"error", "không xoá được project gốc"}}));

    auto deleted = call("DELETE", "/api/manage/projects/" + project + "?force=true");
    ASSERT_EQ(deleted.status, 200u) << deleted.body;
    EXPECT_EQ(body_json(deleted), (json{{"deleted", true}, {"name", project}, {"removed_resources", 5}}));
    auto gone = run(openstack::identity_request(*admin_client, "GET", "/projects?name=" + project));
    ASSERT_TRUE(gone);
    EXPECT_TRUE((*gone)["projects"].empty());
    auto ip = run(admin_client->service_get("network", "/v2.0/floatingips/" + fip_id));
    EXPECT_FALSE(ip);

    // Every change is in the log, whose chain verifies.
    const std::string text = nalvo::core::read_file(state_.audit_path).value_or("");
    const auto check = agent::verify_audit_chain(text, std::nullopt);
    EXPECT_FALSE(check.broken_line.has_value());
    EXPECT_EQ(text.find("pw-real"), std::string::npos);
    auto records = body_json(call("GET", "/api/audit"))["records"];
    ASSERT_GE(records.size(), 8u);
    EXPECT_EQ(records[0]["tool"], "project_delete");
    EXPECT_EQ(records[0]["ok"], true);
    bool redacted = false;
    for (const auto& r : records) {
        if (r["tool"] != "network_create") continue;
        redacted = r["params"]["params"] ==
                   json{{"name", "app"}, {"password", "[redacted]"}, {"user_data", "[redacted]"}};
    }
    EXPECT_TRUE(redacted) << records.dump();
}

TEST_F(RealProjectRoutes, AMemberIsRefusedCreationWithTheAdminHint) {
    auto client = connect(alice(), timing_);
    ASSERT_TRUE(client);
    serve(client);
    auto a = call("POST", "/api/projects", R"({"name":"lab-member"})");
    EXPECT_EQ(a.status, 422u);
    const std::string error = body_json(a).value("error", "");
    EXPECT_TRUE(error.starts_with("Keystone trả 403")) << error;
    EXPECT_TRUE(error.ends_with(" (tài khoản chưa có quyền tạo project: cần vai trò admin)")) << error;
    auto records = body_json(call("GET", "/api/audit"))["records"];
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0]["tool"], "project_create");
    EXPECT_EQ(records[0]["ok"], false);
}

}  // namespace
}  // namespace vqn::daemon::testing
