// The client against a real Keystone, Neutron, Nova API, Glance and Cinder on loopback, started once
// for the whole test run by the services fixture (peer/services_up.sh), which writes the endpoints
// and credentials these tests read.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <map>
#include <random>
#include <thread>

#include "core/files.hpp"
#include "core/testing/run_task.hpp"
#include "core/testing/temp_dir.hpp"
#include "services.hpp"
#include "task_runner.hpp"
#include "vqn-openstack/client.hpp"
#include "vqn-openstack/identity.hpp"
#include "vqn-openstack/records.hpp"

namespace vqn::openstack {
namespace {

using testing::run;

// Sign-ins Keystone has answered so far: its request log has one line per request.
std::size_t keystone_sign_ins(const std::map<std::string, std::string>& env) {
    // The log is opened again and read from its start on each call, so the number covers the whole
    // run, and tests compare two counts. The blank that ends the search text closes the path:
    // longer paths don't match, nor does the DELETE that revokes a token. A file that can't be
    // opened counts as 0.
    std::ifstream log(std::filesystem::path(env.at("OS_SERVICES_DIR")) / "keystone.out");
    std::size_t n = 0;
    std::string line;
    while (std::getline(log, line)) n += line.find("\"POST /v3/auth/tokens ") != std::string::npos;
    return n;
}

// Answers with `status` that Neutron gave to network listings so far, from its request log.
std::size_t network_listings_answered(const std::map<std::string, std::string>& env, int status) {
    std::ifstream log(std::filesystem::path(env.at("OS_SERVICES_DIR")) / "neutron" / "neutron.log");
    // For 401 this is "GET /v2.0/networks HTTP/1.1" status: 401 with a blank after it. As HTTP/1.1
    // must follow the path directly, listings with a query and reads of a single network are not
    // counted.
    const std::string want = "\"GET /v2.0/networks HTTP/1.1\" status: " + std::to_string(status) + " ";
    std::size_t n = 0;
    std::string line;
    while (std::getline(log, line)) n += line.find(want) != std::string::npos;
    return n;
}

// A service writes a request's log line after sending its answer, so a count read right after the
// answer may still miss it: wait (a few seconds at most) until `count` reaches `want`.
template <class Count>
std::size_t count_reaching(Count count, std::size_t want) {
    // At most 100 reads with 50 ms after each, about 5 s in all. The test is n >= want, so a count
    // that overshoots is returned as it is and the caller's equality check fails on it.
    for (int i = 0; i < 100; ++i) {
        if (const std::size_t n = count(); n >= want) return n;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // One more read after the last pause, so that a failing comparison prints the number really
    // reached.
    return count();
}

TEST_F(RealServices, SignInWithTheRightAndAWrongPassword) {
    auto client = connect(alice());
    ASSERT_TRUE(client);
    EXPECT_FALSE(client->token().empty());
    EXPECT_EQ(client->current_project_name(), "demo");
    // The fixture's id comes from the environment the services script wrote, so this compares the
    // client's reading of the token with a value obtained apart from it.
    EXPECT_EQ(client->current_project_id(), env_.at("OS_PROJECT_ID"));
    EXPECT_EQ(client->base_project_name(), "demo");
    EXPECT_EQ(client->token_names().user_name, "alice");
    EXPECT_EQ(client->token_names().methods, std::vector<std::string>{"password"});
    EXPECT_EQ(client->token_ids().project_domain_id, "default");
    // Kept in one variable so that begin() and end() in the search belong to the same container.
    auto roles = client->token_names().role_names;
    EXPECT_NE(std::find(roles.begin(), roles.end(), "member"), roles.end());

    OsCredentials wrong = alice();
    wrong.password += "x";
    // Calls the sign-in directly, with a fresh HTTP client, because the error itself is what is
    // examined here.
    auto refused = run(keystone_authenticate(new_http_client(), wrong, nalvo::testing::test_runtime()));
    ASSERT_FALSE(refused);
    // Keystone says "401 UNAUTHORIZED"; the text uses the table's phrase.
    EXPECT_TRUE(refused.error().message.starts_with("Keystone trả 401 Unauthorized: {"))
        << refused.error().message;

    // The password is right and the project does not exist. Keystone answers this with 401 as
    // well, not 404, so the status alone does not tell the two cases apart.
    OsCredentials nowhere = alice();
    nowhere.project_name = "no-such-project";
    auto unscoped = run(keystone_authenticate(new_http_client(), nowhere, nalvo::testing::test_runtime()));
    ASSERT_FALSE(unscoped);
    EXPECT_TRUE(unscoped.error().message.starts_with("Keystone trả 401 Unauthorized: "))
        << unscoped.error().message;
}

TEST_F(RealServices, CatalogGivesEachServicesPublicEndpoint) {
    auto client = connect(alice());
    ASSERT_TRUE(client);
    // "volumev3" and "block-storage" are both asked for: callers use either name for the volume
    // service, and each has to lead to an endpoint.
    for (const char* type : {"identity", "compute", "network", "image", "volumev3", "block-storage"}) {
        auto url = client->endpoint_url(type);
        ASSERT_TRUE(url) << type << ": " << url.error().message;
        EXPECT_TRUE(url->starts_with("http://127.0.0.1:")) << *url;
        // Callers append paths that begin with a slash, such as "/v2.0/networks", so a slash at
        // the end here would double it.
        EXPECT_FALSE(url->ends_with("/")) << *url;
    }
    // The volume endpoint carries the project id in its path. The address therefore depends on the
    // project signed in to, which the project switch test relies on.
    EXPECT_NE(client->endpoint_url("volumev3")->find(env_.at("OS_PROJECT_ID")), std::string::npos);
    EXPECT_EQ(client->identity_url("/projects"), env_.at("OS_AUTH_URL") + "/projects");
    // A service the catalog lacks gives an error that names the type asked for, not an empty
    // address.
    EXPECT_EQ(client->endpoint_url("object-store").error().message,
              "catalog không có endpoint public cho 'object-store'");

    // A region the catalog does not have: nothing is found.
    OsCredentials elsewhere = alice();
    elsewhere.region_name = "Elsewhere";
    // The sign-in succeeds with an unknown region. The region matters when an endpoint is looked
    // up, and the error is then the same as for a service that is absent.
    auto other = connect(elsewhere);
    ASSERT_TRUE(other);
    EXPECT_EQ(other->endpoint_url("network").error().message,
              "catalog không có endpoint public cho 'network'");
}

TEST_F(RealServices, ListsTheProjectsResources) {
    auto client = connect(alice());
    ASSERT_TRUE(client);
    const std::string neutron = *client->endpoint_url("network");
    // Turns a transport failure or a bad status into an object with an "error" field. The callers
    // look for the field they expect and print the whole object when it is missing, so the reason
    // shows up in the test output.
    auto post = [&](const std::string& url, const json& body) -> json {
        auto a = run(client->send_with_reauth("POST", url, body));
        if (!a) return json{{"error", a.error().full()}};
        auto c = check_response_status(std::move(*a), "post");
        if (!c) return json{{"error", c.error().full()}};
        return response_json(*c).value_or(json());
    };
    // Unique because other tests leave networks on the same Neutron. The subnet and the port are
    // tied to this network by its id, so their own names may repeat or be absent.
    const std::string net_name = unique_name("net");
    json net = post(neutron + "/v2.0/networks", {{"network", {{"name", net_name}}}});
    ASSERT_TRUE(net.contains("network")) << net.dump();
    const std::string net_id = net["network"]["id"];
    json sub = post(
        neutron + "/v2.0/subnets",
        {{"subnet", {{"name", "s1"}, {"network_id", net_id}, {"ip_version", 4}, {"cidr", "10.9.0.0/24"}}}});
    ASSERT_TRUE(sub.contains("subnet")) << sub.dump();
    ASSERT_TRUE(post(neutron + "/v2.0/routers", {{"router", {{"name", "r1"}}}}).contains("router"));
    ASSERT_TRUE(post(neutron + "/v2.0/ports", {{"port", {{"network_id", net_id}}}}).contains("port"));
    ASSERT_TRUE(post(neutron + "/v2.0/security-groups", {{"security_group", {{"name", "web"}}}})
                    .contains("security_group"));

    auto networks = run(client->service_get("network", "/v2.0/networks"));
    ASSERT_TRUE(networks) << networks.error().full();
    auto typed = parse_networks(*networks);
    ASSERT_TRUE(typed) << typed.error().full();
    // Looked up by id and not by position or count, since the listing can hold networks from other
    // tests.
    EXPECT_NE(std::find_if(typed->begin(), typed->end(), [&](const Network& n) { return n.id == net_id; }),
              typed->end());
    auto own = client->filter_project_list(*networks, "networks", false);
    EXPECT_FALSE(own["networks"].empty());

    // The filter names a network made a moment ago, so exactly one subnet is expected whatever
    // else the service holds.
    auto subnets = run(client->service_get("network", "/v2.0/subnets?network_id=" + net_id));
    ASSERT_TRUE(subnets);
    auto typed_subnets = parse_subnets(*subnets);
    ASSERT_TRUE(typed_subnets) << typed_subnets.error().full();
    ASSERT_EQ(typed_subnets->size(), 1u);
    EXPECT_EQ((*typed_subnets)[0].cidr, "10.9.0.0/24");

    auto routers = run(client->service_get("network", "/v2.0/routers"));
    ASSERT_TRUE(routers);
    EXPECT_TRUE(parse_routers(*routers).has_value());
    auto ports = run(client->service_get("network", "/v2.0/ports"));
    ASSERT_TRUE(ports);
    auto typed_ports = parse_ports(*ports);
    ASSERT_TRUE(typed_ports) << typed_ports.error().full();
    // The port created above guarantees at least one entry, so the parser has really had a record
    // to read.
    EXPECT_FALSE(typed_ports->empty());
    auto groups = run(client->service_get("network", "/v2.0/security-groups"));
    ASSERT_TRUE(groups);
    EXPECT_GE(json_array_field(*groups, "security_groups").size(), 2u);  // "default" and ours

    auto images = run(client->service_get("image", "/v2/images"));
    ASSERT_TRUE(images) << images.error().full();
    EXPECT_TRUE((*images)["images"].is_array());
    auto flavors = run(client->service_get("compute", "/flavors/detail"));
    ASSERT_TRUE(flavors) << flavors.error().full();
    // Must not be empty: the server further down is created with flavor "1".
    EXPECT_FALSE(json_array_field(*flavors, "flavors").empty());
    auto limits = run(client->service_get("compute", "/limits"));
    ASSERT_TRUE(limits);
    EXPECT_TRUE((*limits)["limits"].is_object());
    auto volumes = run(client->service_get("volumev3", "/volumes/detail"));
    ASSERT_TRUE(volumes) << volumes.error().full();
    EXPECT_TRUE((*volumes)["volumes"].is_array());
    auto volume_limits = run(client->service_get("block-storage", "/limits"));
    ASSERT_TRUE(volume_limits);
    EXPECT_TRUE((*volume_limits)["limits"].is_object());

    // A server that stays BUILD (there is no compute host) still lists with its typed record.
    const std::string glance = *client->endpoint_url("image");
    json image =
        post(glance + "/v2/images", {{"name", "img"}, {"disk_format", "raw"}, {"container_format", "bare"}});
    ASSERT_TRUE(image.contains("id")) << image.dump();
    // Glance keeps a new image queued until its data arrives, and Nova does not boot from an image
    // that is not active, so the upload comes before the server. The body is raw bytes and not
    // JSON, so the request is built by hand and carries the token itself.
    http::Request upload;
    upload.method = "PUT";
    upload.url = glance + "/v2/images/" + image["id"].get<std::string>() + "/file";
    upload.headers = {{"X-Auth-Token", client->token()}, {"Content-Type", "application/octet-stream"}};
    // The content is never run, as no compute host exists; 4096 bytes of anything will do for a
    // raw image.
    upload.body = std::string(4096, 'x');
    auto uploaded = client->web_client().send(upload);
    ASSERT_TRUE(uploaded);
    ASSERT_EQ(uploaded->status, 204);
    const std::string vm_name = unique_name("vm");
    // The extra braces around "uuid" make "networks" an array holding one object, the shape Nova
    // expects.
    json server =
        post(*client->endpoint_url("compute") + "/servers", {{"server",
                                                              {{"name", vm_name},
                                                               {"imageRef", image["id"]},
                                                               {"flavorRef", "1"},
                                                               {"networks", {{{"uuid", net_id}}}}}}});
    ASSERT_TRUE(server.contains("server")) << server.dump();
    auto servers = run(list_servers(*client));
    ASSERT_TRUE(servers) << servers.error().full();
    auto it =
        std::find_if(servers->begin(), servers->end(), [&](const Server& s) { return s.name == vm_name; });
    // Has to stop the test when nothing is found, because the next line dereferences the iterator.
    ASSERT_NE(it, servers->end());
    EXPECT_EQ(it->id, server["server"]["id"]);

    // An error status from a service becomes an error whose text starts with the service type and
    // the status with its phrase.
    auto missing = run(client->service_get("network", "/v2.0/networks/no-such-id"));
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().message.starts_with("network trả 404 Not Found: "))
        << missing.error().message;
}

// Revokes the client's token with the admin's, and checks that Neutron now refuses it.
void revoke_token(const OpenStackClient& admin, const OpenStackClient& client, const std::string& auth_url) {
    // Revoke before the token was ever shown to Neutron, so no validation cache can hide it.
    http::Request revoke;
    revoke.method = "DELETE";
    revoke.url = auth_url + "/auth/tokens";
    // The two headers have different roles: X-Auth-Token is the authority for the call, the
    // admin's, and X-Subject-Token is the token to be revoked.
    revoke.headers = {{"X-Auth-Token", admin.token()}, {"X-Subject-Token", client.token()}};
    auto revoked = admin.web_client().send(revoke);
    // An ASSERT in a helper leaves just the helper. The callers wrap the call in
    // ASSERT_NO_FATAL_FAILURE so that the test stops too.
    ASSERT_TRUE(revoked);
    ASSERT_EQ(revoked->status, 204);

    // Sent straight through the web client. service_get would meet the 401, sign in again and
    // replace the token, and the caller would have no revoked token left to test with.
    http::Request probe = os_get_request(*client.endpoint_url("network") + "/v2.0/networks", client.token());
    auto direct = client.web_client().send(probe);
    ASSERT_TRUE(direct);
    ASSERT_EQ(direct->status, 401);
}

TEST_F(RealServices, ARevokedTokenIsReplacedOnceAndTheAnswerComes) {
    auto admin_client = connect(admin());
    auto client = connect(alice());
    ASSERT_TRUE(admin_client && client);
    // Copied before the revocation, because the client replaces its token during the request
    // below.
    const std::string old_token = client->token();
    ASSERT_NO_FATAL_FAILURE(revoke_token(*admin_client, *client, env_.at("OS_AUTH_URL")));

    // Taken after both clients have signed in and the token is revoked, so the difference of 1
    // below belongs to the one listing.
    const std::size_t sign_ins_before = keystone_sign_ins(env_);
    auto networks = run(client->service_get("network", "/v2.0/networks"));
    ASSERT_TRUE(networks) << networks.error().full();
    EXPECT_TRUE((*networks)["networks"].is_array());
    EXPECT_EQ(keystone_sign_ins(env_), sign_ins_before + 1);
    // The caller sees a plain success. The new token is the trace the renewal leaves in the
    // client, and the project it is scoped to stays the same.
    EXPECT_NE(client->token(), old_token);
    EXPECT_EQ(client->current_project_name(), "demo");
}

TEST_F(RealServices, SixteenRequestsMeetingA401ShareOneNewToken) {
    auto admin_client = connect(admin());
    auto client = connect(alice());
    ASSERT_TRUE(admin_client && client);
    const std::string old_token = client->token();
    // Counted before the revocation's probe, which is refused once more.
    const std::size_t refusals_before = network_listings_answered(env_, 401) + 1;
    ASSERT_NO_FATAL_FAILURE(revoke_token(*admin_client, *client, env_.at("OS_AUTH_URL")));

    const std::size_t sign_ins_before = keystone_sign_ins(env_);
    // start_task sets each request going without waiting for it, so the sixteen overlap, all of
    // them starting with the same revoked token.
    std::vector<std::future<Result<json>>> calls;
    for (int i = 0; i < 16; ++i) {
        calls.push_back(
            nalvo::testing::start_task(client->service_get("network", "/v2.0/networks"), client->runtime()));
    }
    // Every call is waited for before any is judged: none may outlive the client.
    std::vector<Result<json>> answers;
    for (auto& call : calls) answers.push_back(call.get());
    for (const auto& networks : answers) {
        ASSERT_TRUE(networks) << networks.error().full();
        EXPECT_TRUE((*networks)["networks"].is_array());
    }
    // Every call met the 401, and one sign-in served them all.
    const auto refusals = [&] { return network_listings_answered(env_, 401); };
    // refusals_before already includes the probe. If the log held 3 refusals at the start, it is
    // 4, and 20 are expected here. The wait gives late log lines time to appear, and the equality
    // fails on too many as well as on too few.
    EXPECT_EQ(count_reaching(refusals, refusals_before + 16), refusals_before + 16);
    const auto sign_ins = [&] { return keystone_sign_ins(env_); };
    // The heart of the test: with a sign-in per refused request the count would rise by 16, and it
    // has to rise by 1.
    EXPECT_EQ(count_reaching(sign_ins, sign_ins_before + 1), sign_ins_before + 1);
    // Token, generation and names are read from one state object, so they belong to the same
    // sign-in.
    const auto state = client->auth_state();
    EXPECT_NE(state->token, old_token);
    // The generation is 1 after the single renewal; a second replacement of the token would show
    // here even if the log missed it.
    EXPECT_EQ(state->generation, 1u);
    EXPECT_EQ(state->names.project_name, "demo");
}

TEST_F(RealServices, CreateAMarkedProjectGrantARoleAndSwitchToIt) {
    auto client = connect(admin());
    ASSERT_TRUE(client);
    nalvo::testing::TempDir dir;
    // Set before any switch, so that the chosen project is written to a temporary directory that
    // goes away with the test.
    client->set_active_project_file(dir / kActiveProjectFileName);

    const std::string name = unique_name("lab");
    // The "[Nalvo]" at the start of the description is what marks the project. The rows below
    // report it as the nalvo flag and give the description without it, as "test lab".
    auto made = run(identity_request(
        *client, "POST", "/projects",
        json{{"project", {{"name", name}, {"description", "[Nalvo] test lab"}, {"domain_id", "default"}}}}));
    ASSERT_TRUE(made) << made.error().full();
    const std::string project_id = (*made)["project"]["id"];
    auto roles = run(identity_request(*client, "GET", "/roles?name=admin"));
    ASSERT_TRUE(roles);
    const std::string role_id = (*roles)["roles"][0]["id"];
    // The signed-in user needs a role on the new project before switching, since Keystone refuses
    // a token for a project where the user has none.
    auto grant = run(identity_request(
        *client, "PUT",
        "/projects/" + project_id + "/users/" + client->token_ids().user_id + "/roles/" + role_id));
    ASSERT_TRUE(grant) << grant.error().full();
    // Keystone answers a grant with 204 and no body, which has to come back as a successful null
    // and not as a parse error.
    EXPECT_TRUE(grant->is_null());

    auto names = run(list_project_names(*client));
    EXPECT_NE(std::find(names.begin(), names.end(), name), names.end());
    EXPECT_NE(std::find(names.begin(), names.end(), "admin"), names.end());
    // "demo" exists, as the other tests sign in to it, but it is not among the names offered to
    // this user.
    EXPECT_EQ(std::find(names.begin(), names.end(), "demo"), names.end());
    EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));

    auto rows = run(managed_project_rows(*client));
    auto row =
        std::find_if(rows.begin(), rows.end(), [&](const ManagedProject& r) { return r.name == name; });
    ASSERT_NE(row, rows.end());
    EXPECT_TRUE(row->nalvo);
    // Creating a project does not switch to it; the flag turns true after the switch below.
    EXPECT_FALSE(row->active);
    EXPECT_EQ(row->description, "test lab");
    EXPECT_EQ(row->id, project_id);

    // "demo" is neither the base project nor marked, so the switch is refused. This runs before
    // the real switch, whose checks start from the admin project.
    EXPECT_EQ(run(client_switch_project(*client, "demo")).error().message,
              "không được chuyển sang project 'demo': chỉ project gốc ('admin') và project do Nalvo tạo");

    // Copied now because the switch changes the endpoint. It serves twice: to show that the
    // address differs in the new project, and that it is restored on the way back.
    const std::string admin_volumes = *client->endpoint_url("volumev3");
    auto switched = run(client_switch_project(*client, name));
    ASSERT_TRUE(switched) << switched.error().full();
    EXPECT_EQ(client->current_project_name(), name);
    EXPECT_EQ(client->current_project_id(), project_id);
    // The base project stays "admin" while the current one changes, and this is what allows the
    // way back.
    EXPECT_EQ(client->base_project_name(), "admin");
    EXPECT_NE(client->endpoint_url("volumev3")->find(project_id), std::string::npos);
    EXPECT_NE(*client->endpoint_url("volumev3"), admin_volumes);
    // The credentials follow the switch as well, so the project they name agrees with the token in
    // use.
    EXPECT_EQ(client->credentials().project_name, name);
    EXPECT_EQ(nalvo::core::read_file(dir / kActiveProjectFileName), name);
    // Uses the new token and the new endpoint together against the real volume service, which the
    // comparisons above do not do.
    auto in_lab = run(client->service_get("volumev3", "/volumes/detail"));
    ASSERT_TRUE(in_lab) << in_lab.error().full();
    // Assigning the new rows invalidates the old iterator, so the row is searched for again before
    // it is read.
    rows = run(managed_project_rows(*client));
    row = std::find_if(rows.begin(), rows.end(), [&](const ManagedProject& r) { return r.name == name; });
    ASSERT_NE(row, rows.end());
    EXPECT_TRUE(row->active);

    // The base project can be returned to without a mark, unlike "demo" above.
    auto back = run(client_switch_project(*client, "admin"));
    ASSERT_TRUE(back) << back.error().full();
    EXPECT_EQ(client->current_project_name(), "admin");
    EXPECT_EQ(*client->endpoint_url("volumev3"), admin_volumes);
}

}  // namespace
}  // namespace vqn::openstack
