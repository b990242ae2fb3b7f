// Writes and project resources against the real Neutron, Nova and Glance: repeated creation finds
// what exists (whatever the name holds), a found router's attached subnets are skipped on Neutron's
// own 400, a server that never leaves BUILD is waited for on the test's clock, and deletion checks
// ownership and empties a router first.
#include "vqn-openstack/project_resources.hpp"

#include <gtest/gtest.h>

#include "core/json.hpp"
#include "core/testing/manual_timing.hpp"
#include "core/unicode.hpp"
#include "lab.hpp"
#include "services.hpp"
#include "vqn-openstack/identity.hpp"
#include "vqn-openstack/writes.hpp"

namespace vqn::openstack {
namespace {

using testing::external_network;
using testing::make_image;
using testing::run;

// Runs an operation that must succeed; its answer, or null (and a failure) when it does not.
json created(boost::asio::awaitable<Result<json>> task) {
    // The awaitable is moved into run because it can be awaited just once. The check is an EXPECT
    // because gtest's ASSERT macros return without a value and so don't compile in a function that
    // returns one. On failure the caller carries on with a null json.
    auto r = run(std::move(task));
    EXPECT_TRUE(r) << r.error().full();
    return r ? *r : json();
}

// Counts the items listed under `key` whose name is exactly `name`. The comparison is made here
// and not with a name filter in the URL, so "a&b" or "50%" needs no escaping and an escaping
// mistake in the code under test can't hide in the check.
std::size_t named(OpenStackClient& client, const std::string& path, const std::string& key,
                  const std::string& name) {
    auto listed = run(client.service_get("network", path));
    EXPECT_TRUE(listed) << listed.error().full();
    // Held in a local because json_array_field gives a view into the document, which has to
    // outlive the loop. A failed listing leaves null here, after the failure above is recorded.
    const json answer = listed.value_or(json());
    std::size_t n = 0;
    // The comparison yields 0 or 1, so the sum is the number of exact matches.
    for (const auto& item : json_array_field(answer, key)) n += nalvo::core::json_get(item, "name") == name;
    return n;
}

// Adds nothing to the shared fixture. It gives these tests a suite name of their own to filter by.
class ProjectResources : public RealServices {};

TEST_F(ProjectResources, RepeatedCreationFindsWhatExistsWhateverTheNameHolds) {
    auto client = connect(alice());
    ASSERT_TRUE(client);
    // The services are shared by the whole run, so the tag keeps the names apart from other tests'
    // resources. Without it the count of exactly 1 below could fail on something made elsewhere.
    const std::string tag = unique_name("n");
    const struct {
        const char* kind;
        const char* path;
        const char* key;
    } kinds[] = {{"network", "/v2.0/networks", "networks"},
                 {"security-group", "/v2.0/security-groups", "security_groups"},
                 {"router", "/v2.0/routers", "routers"}};
    // Most of these break a lookup that puts the name into a query unescaped: & ends the
    // parameter, + reads as a space, # starts the fragment and % starts an escape. The others
    // cover dots, text outside ASCII and blanks.
    for (const std::string base : {" app net ", "a&b", "a+b", "a#b", "50%", "v1..2", "Đà Nẵng"}) {
        const std::string name = base + tag;
        // The tag is appended to the base, so with " app net " the leading blank is the one at an
        // edge. The blank after "net" ends up inside the name and has to survive.
        const std::string trimmed(nalvo::core::unicode::trim(name));
        for (const auto& k : kinds) {
            const json first = created(create_resource_in_project(*client, k.kind, json{{"name", name}}));
            const json second = created(create_resource_in_project(*client, k.kind, json{{"name", name}}));
            // The default is false, so an answer that lacks the field fails the check as well.
            EXPECT_EQ(second.value("existing", false), true) << k.kind << " " << name;
            EXPECT_EQ(second["id"], first["id"]) << k.kind << " " << name;
            EXPECT_EQ(second["name"], trimmed);
            // The ids agreeing is not enough: a second resource could have been made and the first
            // one returned. Counting by the trimmed name shows that the service holds one.
            EXPECT_EQ(named(*client, k.path, k.key, trimmed), 1u) << k.kind << " " << name;
        }
    }
}

TEST_F(ProjectResources, SubnetsRoutersAndTheirInterfaces) {
    auto admin_client = connect(admin());
    auto client = connect(alice());
    ASSERT_TRUE(admin_client && client);
    const std::string external = external_network(*admin_client);
    const json net =
        created(create_resource_in_project(*client, "network", json{{"name", unique_name("rnet")}}));
    // The conversion to std::string throws if the creation failed and left a null json, which ends
    // the test here.
    const std::string net_id = net["id"];
    const json s1 = created(create_resource_in_project(
        *client, "subnet", json{{"network_id", net_id}, {"cidr", "10.31.1.0/24"}, {"name", "one"}}));
    const json s2 = created(create_resource_in_project(
        *client, "subnet", json{{"network_id", net_id}, {"cidr", "10.31.2.0/24"}, {"name", "two"}}));
    // The same CIDR under another name: the subnet there is.
    const json again = created(create_resource_in_project(
        *client, "subnet", json{{"network_id", net_id}, {"cidr", "10.31.1.0/24"}, {"name", "other"}}));
    // The whole object is compared, so an extra field fails too. The name is "one", the stored
    // one, and not the requested "other": the CIDR decided the match.
    EXPECT_EQ(again, (json{{"cidr", "10.31.1.0/24"}, {"existing", true}, {"id", s1["id"]}, {"name", "one"}}));

    // Shared by both router creations below, so the second asks for exactly what the first one
    // made.
    const json params = {{"name", unique_name("edge")},
                         {"external_network_id", external},
                         {"subnet_ids", {s1["id"], s2["id"]}}};
    const json router = created(create_resource_in_project(*client, "router", params));
    // The default is true here, so a missing field fails instead of passing for a new router.
    EXPECT_EQ(router.value("existing", true), false);
    const std::string router_id = router["id"];
    auto read = run(client->service_get("network", "/v2.0/routers/" + router_id));
    ASSERT_TRUE(read);
    EXPECT_EQ((*read)["router"]["external_gateway_info"]["network_id"], external);
    auto ports = run(client->service_get("network", "/v2.0/ports?device_id=" + router_id));
    ASSERT_TRUE(ports);
    std::size_t interfaces = 0;  // the gateway port is no project's, so the member may not see it
    for (const auto& p : json_array_field(*ports, "ports"))
        interfaces += p.value("device_owner", "") == "network:router_interface";
    EXPECT_EQ(interfaces, 2u);

    // Again: found, and Neutron's 400 for each subnet attached already is no failure.
    const json found = created(create_resource_in_project(*client, "router", params));
    EXPECT_EQ(found, (json{{"existing", true}, {"id", router_id}, {"name", params["name"]}}));

    // Deleting it detaches both subnets and clears the gateway first.
    const json deleted = created(delete_resource_in_project(*client, "router", router_id));
    EXPECT_EQ(deleted, (json{{"deleted", router_id}, {"kind", "router"}}));
    auto left = run(client->service_get("network", "/v2.0/ports?device_id=" + router_id));
    ASSERT_TRUE(left);
    EXPECT_TRUE(json_array_field(*left, "ports").empty());
    // Deleting the router must take its interfaces and leave the subnets themselves: both are
    // still on the network.
    auto subnets = run(client->service_get("network", "/v2.0/subnets?network_id=" + net_id));
    ASSERT_TRUE(subnets);
    EXPECT_EQ(json_array_field(*subnets, "subnets").size(), 2u);
}

TEST_F(ProjectResources, DeletionChecksOwnership) {
    auto admin_client = connect(admin());
    auto client = connect(alice());
    ASSERT_TRUE(admin_client && client);
    // A shared network can be seen from other projects, so the client finds it and the refusal has
    // to come from comparing owners, not from a 404.
    const json shared =
        created(service_post(*admin_client, "network", "/v2.0/networks",
                             json{{"network", {{"name", unique_name("shared")}, {"shared", true}}}}));
    auto refused = run(delete_resource_in_project(*client, "network", shared["network"]["id"]));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "network không thuộc project này");

    auto groups = run(client->service_get("network", "/v2.0/security-groups?name=default"));
    ASSERT_TRUE(groups);
    // Kept to the client's own project, so that the refusal below is about the name "default" and
    // not about ownership.
    const auto own = client->filter_project_items(json_array_field(*groups, "security_groups"), false);
    ASSERT_FALSE(own.empty());
    EXPECT_EQ(run(delete_resource_in_project(*client, "security-group", own[0]["id"])).error().message,
              "không xoá security group 'default' của project");
    // A group whose name differs only in letter case cannot be made here: Neutron refuses "Default"
    // on creation and on renaming alike. The scripted cloud shows that one is deleted.
}

TEST_F(ProjectResources, AServerThatStaysInBuildAndWhoMayDeleteIt) {
    // Records the pauses the client asks for instead of sleeping through them, so the 40 s of
    // waiting (20 times 2 s) cost the test no real time.
    auto timing = std::make_shared<nalvo::testing::ManualTiming>();
    auto client = connect(alice(), timing);
    auto admin_client = connect(admin());
    ASSERT_TRUE(client && admin_client);
    const json net =
        created(create_resource_in_project(*client, "network", json{{"name", unique_name("vmnet")}}));
    // The subnet comes before the server because Nova refuses to boot on a network that has none.
    created(create_resource_in_project(*client, "subnet",
                                       json{{"network_id", net["id"]}, {"cidr", "10.32.0.0/24"}}));
    const std::string image = make_image(*client);
    const std::string name = unique_name("vm");
    const json server = created(create_resource_in_project(
        *client, "server", json{{"name", name}, {"image", image}, {"flavor", "1"}, {"network", net["id"]}}));
    // Running out of reads is not an error: the creation still succeeds and reports the last
    // status it saw.
    EXPECT_EQ(server["status"], "BUILD");
    EXPECT_EQ(server["name"], name);
    // 21 reads: at once, then after each of 20 pauses of 2 s on the test's clock.
    EXPECT_EQ(timing->pauses(), std::vector<std::chrono::nanoseconds>(20, std::chrono::seconds(2)));

    // The admin is signed in to another project. The refusal shows that deletion goes by the
    // project of the sign-in, even for a user with the admin role.
    auto refused = run(delete_resource_in_project(*admin_client, "server", server["id"]));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "máy ảo không thuộc project này");
    // The owner can delete the server while it is still in BUILD; no final status is needed first.
    const json deleted = created(delete_resource_in_project(*client, "server", server["id"]));
    EXPECT_EQ(deleted, (json{{"deleted", server["id"]}, {"kind", "server"}}));
}

TEST_F(ProjectResources, AFreshProjectsListing) {
    auto admin_client = connect(admin());
    ASSERT_TRUE(admin_client);
    // A project of its own makes exact counts possible: in a project used by other tests, the
    // zeros and ones below would depend on what ran before.
    const std::string project = unique_name("lab");
    auto made = run(identity_request(
        *admin_client, "POST", "/projects",
        json{{"project", {{"name", project}, {"description", "[Nalvo] lab"}, {"domain_id", "default"}}}}));
    ASSERT_TRUE(made) << made.error().full();
    const std::string project_id = (*made)["project"]["id"];
    auto roles = run(identity_request(*admin_client, "GET", "/roles?name=admin"));
    ASSERT_TRUE(roles);
    const std::string role_id = (*roles)["roles"][0]["id"];
    // Keystone gives a token for a project just to users with a role on it, so the grant has to
    // come before the sign-in to the new project.
    ASSERT_TRUE(run(identity_request(
        *admin_client, "PUT",
        "/projects/" + project_id + "/users/" + admin_client->token_ids().user_id + "/roles/" + role_id)));
    OsCredentials in_lab = admin();
    in_lab.project_name = project;
    // Creating the server below waits through its BUILD status, and on this clock the wait takes
    // no real time.
    auto timing = std::make_shared<nalvo::testing::ManualTiming>();
    auto client = connect(in_lab, timing);
    ASSERT_TRUE(client);

    const json empty = created(collect_project_resources(*client));
    EXPECT_EQ(empty["project"], project);
    for (const char* key : {"networks", "routers", "servers", "subnets"})
        EXPECT_EQ(json_array_len(empty, key), 0u);
    // Neutron gives each project a "default" group, so a fresh project lists one group, not none.
    // An ASSERT, because the lines below index element 0.
    ASSERT_EQ(json_array_len(empty, "security_groups"), 1u);
    EXPECT_EQ(empty["security_groups"][0]["name"], "default");
    EXPECT_EQ(empty["security_groups"][0]["system"], true);
    // Neutron's default group starts with two ingress rules, one for IPv4 and one for IPv6. Its
    // egress rules are not in this number.
    EXPECT_EQ(empty["security_groups"][0]["ingress_rules"], 2);

    const json net = created(create_resource_in_project(*client, "network", json{{"name", "app"}}));
    const json subnet = created(create_resource_in_project(
        *client, "subnet", json{{"network_id", net["id"]}, {"cidr", "10.40.0.0/24"}, {"name", "app-v4"}}));
    // No external network is passed, which is why the listing below has to show the gateway as
    // false.
    created(create_resource_in_project(*client, "router",
                                       json{{"name", "edge"}, {"subnet_ids", {subnet["id"]}}}));
    const std::string image = make_image(*client);
    created(create_resource_in_project(
        *client, "server", json{{"name", "vm"}, {"image", image}, {"flavor", "1"}, {"network", net["id"]}}));

    const json full = created(collect_project_resources(*client));
    ASSERT_EQ(json_array_len(full, "routers"), 1u);
    // The router's subnets are listed by name, although the router was created with their ids.
    EXPECT_EQ(full["routers"][0]["subnets"], json::array({"app-v4"}));
    EXPECT_EQ(full["routers"][0]["gateway"], false);
    ASSERT_EQ(json_array_len(full, "servers"), 1u);
    EXPECT_EQ(full["servers"][0]["status"], "BUILD");
    EXPECT_TRUE(full["servers"][0]["fault"].is_null());
    // Comparing the whole array also shows that networks of other projects, such as the run's
    // external one, stay out of the listing even for an admin.
    EXPECT_EQ(full["networks"], json::array({{{"id", net["id"]}, {"name", "app"}}}));
    EXPECT_EQ(full["subnets"][0]["cidr"], "10.40.0.0/24");
}

}  // namespace
}  // namespace vqn::openstack
