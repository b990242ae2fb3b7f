// Identity requests and the project rules against a scripted Keystone: which projects count as
// the application's, the management rows, and the switch with its file.
#include "vqn-openstack/identity.hpp"

#include <gtest/gtest.h>

#include "core/files.hpp"
#include "core/testing/scripted_peer.hpp"
#include "core/testing/temp_dir.hpp"
#include "fixtures.hpp"
#include "task_runner.hpp"

namespace vqn::openstack {
namespace {

using nalvo::testing::ScriptedAnswer;
using nalvo::testing::ScriptedPeer;
using testing::client_with;
using testing::credentials_for;
using testing::public_service;
using testing::run;
using testing::token_answer;
using testing::token_body;

// The peer is declared ahead of the client because the client's initializer reads the peer's
// address, and members are built in declaration order. The client comes from client_with, so it
// already holds "tok-1" without a sign-in, and the peer's request log starts empty. Tests that
// count requests rely on that.
struct Keystone {
    ScriptedPeer peer;
    // Base project "demo" (id p-1); the identity endpoint without "/v3".
    std::shared_ptr<OpenStackClient> client = client_with(
        credentials_for(peer.base_url()),
        {public_service("identity", peer.base_url()), public_service("network", peer.base_url() + "/net")});

    // The path scripted here has "/v3" although the catalog's identity endpoint has none, so a
    // listing is answered here when the client adds the version itself.
    void projects(const std::string& body) {
        peer.on("GET", "/v3/projects", ScriptedAnswer::json(200, body));
    }
};

// The marker is "[Nalvo] " at the start, with its case and its trailing space. "a" passes, and so
// does "d", where nothing follows the marker. "b" fails for want of the space and "c" for its
// case. Entries with a missing or non-string name are skipped without spoiling the rest of the
// list.
TEST(CollectProjectNames, OnlyTheMarkerCounts) {
    json projects = json::parse(R"([
        {"name":"a","description":"[Nalvo] made here"},
        {"name":"b","description":"[Nalvo]no space"},
        {"name":"c","description":"[nalvo] lower case"},
        {"name":"d","description":"[Nalvo] "},
        {"name":"e","description":null},
        {"name":7,"description":"[Nalvo] number name"},
        {"description":"[Nalvo] no name"},
        {"name":"f"},
        "not an object"
    ])");
    // The names come back in listing order, since sorting and the base project are left to
    // list_project_names.
    EXPECT_EQ(collect_project_names(&projects), (std::vector<std::string>{"a", "d"}));
    EXPECT_TRUE(collect_project_names(nullptr).empty());
    // A value that is not an array counts as an empty list, the same as a null pointer.
    json obj = json::object();
    EXPECT_TRUE(collect_project_names(&obj).empty());
}

// Three rules meet in one listing: "alpha" appears twice and is given once, "demo" is both the
// base and marked and is given once, and "other" has no marker and is dropped.
TEST(ListProjectNames, BaseAndAppMadeSortedOnce) {
    Keystone ks;
    ks.projects(R"({"projects":[
        {"name":"zeta","description":"[Nalvo] z"},
        {"name":"alpha","description":"[Nalvo] a"},
        {"name":"alpha","description":"[Nalvo] again"},
        {"name":"demo","description":"[Nalvo] marked base"},
        {"name":"other","description":"not ours"}]})");
    EXPECT_EQ(run(list_project_names(*ks.client)), (std::vector<std::string>{"alpha", "demo", "zeta"}));
    auto reqs = ks.peer.requests();
    // A single listing request is enough, and it carries the token the client was made with.
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].target, "/v3/projects");
    EXPECT_EQ(reqs[0].header("X-Auth-Token"), "tok-1");
}

// Four ways to have no usable listing: an error status, "projects" as an object, no "projects"
// member, and a body that does not parse. None of them surfaces as an error to the caller; the
// base project is still offered.
TEST(ListProjectNames, AFailedOrOddListingGivesTheBaseOnly) {
    for (auto a : {ScriptedAnswer::json(500, "down"), ScriptedAnswer::json(200, R"({"projects":{}})"),
                   ScriptedAnswer::json(200, R"({"other":[]})"), ScriptedAnswer::json(200, "not json")}) {
        Keystone ks;
        ks.peer.on("GET", "/v3/projects", a);
        EXPECT_EQ(run(list_project_names(*ks.client)), std::vector<std::string>{"demo"});
        auto rows = run(managed_project_rows(*ks.client));
        ASSERT_EQ(rows.size(), 1u);
        // With no listing to copy from, the base row takes its name and id from the client itself
        // and reports enabled as true. A listed project that lacks the member gives null instead,
        // as the next test shows.
        EXPECT_EQ(
            rows[0].to_json().dump(),
            R"({"active":true,"base":true,"description":"","enabled":true,"id":"p-1","nalvo":false,"name":"demo"})");
    }
}

// Unlike the names list, rows are not merged by name: both "alpha" projects stay, since they are
// different projects with ids i1 and i2. The marker is cut from the description and reported as
// the nalvo flag, so "[Nalvo] first" becomes "first" and "[Nalvo] " becomes an empty text.
TEST(ManagedProjectRows, OneRowPerKeptProjectSortedByName) {
    Keystone ks;
    ks.projects(R"({"projects":[
        {"id":"i3","name":"zeta","description":"[Nalvo] z","enabled":true},
        {"id":"i1","name":"alpha","description":"[Nalvo] first","enabled":false},
        {"id":"i2","name":"alpha","description":"[Nalvo] ","enabled":true},
        {"id":"i0","name":"demo","description":"plain base"},
        {"id":"i9","name":"other","description":"not ours"}]})");
    auto rows = run(managed_project_rows(*ks.client));
    std::vector<std::string> dumped;
    for (const auto& r : rows) dumped.push_back(r.to_json().dump());
    EXPECT_EQ(
        dumped,
        (std::vector<std::string>{
            R"({"active":false,"base":false,"description":"first","enabled":false,"id":"i1","nalvo":true,"name":"alpha"})",
            R"({"active":false,"base":false,"description":"","enabled":true,"id":"i2","nalvo":true,"name":"alpha"})",
            R"({"active":true,"base":true,"description":"plain base","enabled":null,"id":"i0","nalvo":false,"name":"demo"})",
            R"({"active":false,"base":false,"description":"z","enabled":true,"id":"i3","nalvo":true,"name":"zeta"})",
        }));

    // A base project that also carries the marker gives one row with both flags set. The id is
    // passed through as the JSON value it was, so the number 7 does not become a string.
    Keystone marked;
    marked.projects(R"({"projects":[{"id":7,"name":"demo","description":"[Nalvo] both"}]})");
    auto one = run(managed_project_rows(*marked.client));
    ASSERT_EQ(one.size(), 1u);
    EXPECT_EQ(
        one[0].to_json().dump(),
        R"({"active":true,"base":true,"description":"both","enabled":null,"id":7,"nalvo":true,"name":"demo"})");
}

TEST(IdentityRequest, EmptyAndNonJsonAnswersAreNull) {
    Keystone ks;
    // An answer with no body is a success holding a JSON null, so a caller must look at the value
    // before indexing into it.
    ks.peer.on("PUT", "/v3/projects/p/users/u/roles/r", ScriptedAnswer::json(204, ""));
    auto grant = run(identity_request(*ks.client, "PUT", "/projects/p/users/u/roles/r"));
    ASSERT_TRUE(grant) << grant.error().full();
    EXPECT_TRUE(grant->is_null());

    // The optional last argument is sent as the JSON body, together with its content type.
    ks.peer.on("POST", "/v3/projects", ScriptedAnswer::json(201, R"({"project":{"id":"x"}})"));
    auto made = run(identity_request(*ks.client, "POST", "/projects", json{{"project", {{"name", "n"}}}}));
    ASSERT_TRUE(made);
    EXPECT_EQ((*made)["project"]["id"], "x");
    auto reqs = ks.peer.requests();
    EXPECT_EQ(reqs.back().body, R"({"project":{"name":"n"}})");
    EXPECT_EQ(reqs.back().header("Content-Type"), "application/json");

    // An error status becomes a failure whose text joins the status, its reason phrase and the
    // answer's body.
    ks.peer.on("DELETE", "/v3/projects/x", ScriptedAnswer::json(403, "no"));
    EXPECT_EQ(run(identity_request(*ks.client, "DELETE", "/projects/x")).error().message,
              "Keystone trả 403 Forbidden: no");

    // The address is looked up in the client's catalog, so an empty catalog fails with its own
    // message rather than a Keystone one.
    auto no_identity = client_with(credentials_for(ks.peer.base_url()), {});
    EXPECT_EQ(run(identity_request(*no_identity, "GET", "/projects")).error().message,
              "catalog không có endpoint public cho 'identity'");
}

TEST(SwitchProject, ReScopesTokenCatalogRecordsAndCredentials) {
    Keystone ks;
    nalvo::testing::TempDir dir;
    ks.projects(R"({"projects":[{"id":"p-9","name":"lab","description":"[Nalvo] lab"}]})");
    ks.peer.on("POST", "/v3/auth/tokens",
               token_answer("tok-lab",
                            token_body("lab", "p-9", ks.peer.base_url() + "/lab", {"identity", "network"})));
    // Credentials that also name the project by id: the switch must drop the id.
    auto creds = credentials_for(ks.peer.base_url());
    creds.project_id = "p-1";
    // Credentials are handed over when a client is made, so it is made again. The old client's
    // catalog is read before the assignment replaces it.
    ks.client = client_with(creds, ks.client->catalog_services());
    // The file belongs to the client object, so it has to be set after the client is replaced
    // above.
    ks.client->set_active_project_file(dir / "active-project");

    // The switch first finds "lab" among the marked projects in the listing, then signs in for it,
    // and then replaces the client's state.
    auto r = run(client_switch_project(*ks.client, "lab"));
    ASSERT_TRUE(r) << r.error().full();
    EXPECT_EQ(ks.client->token(), "tok-lab");
    EXPECT_EQ(ks.client->current_project_name(), "lab");
    EXPECT_EQ(ks.client->current_project_id(), "p-9");
    // The base stays "demo" after the switch, which keeps the way back open.
    EXPECT_EQ(ks.client->base_project_name(), "demo");
    // The new token's catalog replaces the old one: token_body names its base plus the type, so
    // "/net" gives way to "/lab/network".
    EXPECT_EQ(ks.client->endpoint_url("network"), ks.peer.base_url() + "/lab/network");
    auto now = ks.client->credentials();
    EXPECT_EQ(now.project_name, "lab");
    EXPECT_FALSE(now.project_id);
    // The token's project domain id replaces the domain name.
    EXPECT_EQ(now.project_domain_id, "default");
    EXPECT_FALSE(now.project_domain_name);
    // The file holds the bare project name, with no line end.
    EXPECT_EQ(nalvo::core::read_file(dir / "active-project"), "lab");

    // The sign-in is the last request so far. Its scope uses the name with the domain id, and the
    // project id "p-1" is gone.
    auto sent = json::parse(ks.peer.requests().back().body);
    EXPECT_EQ(sent["auth"]["scope"]["project"], (json{{"domain", {{"id", "default"}}}, {"name", "lab"}}));

    // Later re-authentications stay in the new project.
    ks.peer.on("GET", "/lab/network/v2.0/networks", ScriptedAnswer::json(401, ""));
    // This second answer for the same path serves the retry after the 401 above has caused a new
    // sign-in.
    ks.peer.on("GET", "/lab/network/v2.0/networks", ScriptedAnswer::json(200, "{}"));
    ASSERT_TRUE(run(ks.client->service_get("network", "/v2.0/networks")));
    // The log ends with the refused GET, the sign-in and the repeated GET, so the sign-in is
    // second from the end.
    sent = json::parse(ks.peer.requests()[ks.peer.request_count() - 2].body);
    EXPECT_EQ(sent["auth"]["scope"]["project"]["name"], "lab");
}

TEST(SwitchProject, OnlyBaseAndAppMadeProjects) {
    Keystone ks;
    ks.peer.on("GET", "/v3/projects", ScriptedAnswer::json(500, "down"));
    // With the listing down, the allowed set shrinks to the base project, so "lab" is refused even
    // though nothing shows it to be unmarked.
    auto refused = run(client_switch_project(*ks.client, "lab"));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message,
              "không được chuyển sang project 'lab': chỉ project gốc ('demo') và project do Nalvo tạo");
    // The one request is the listing: the refusal comes before any sign-in.
    EXPECT_EQ(ks.peer.request_count(), 1u);

    // The base project is always allowed, also while the listing fails; a file that cannot be
    // written does not undo the switch.
    nalvo::testing::TempDir dir;
    // The parent folder does not exist, so writing the file fails.
    ks.client->set_active_project_file(dir / "missing-folder" / "active-project");
    ks.peer.on("POST", "/v3/auth/tokens",
               token_answer("tok-2", token_body("demo", "p-1", ks.peer.base_url())));
    auto back = run(client_switch_project(*ks.client, "demo"));
    ASSERT_TRUE(back) << back.error().full();
    // Going to the base project signs in too, even when it is already the current one.
    EXPECT_EQ(ks.client->token(), "tok-2");
}

TEST(SwitchProject, AFailedSignInChangesNothing) {
    Keystone ks;
    nalvo::testing::TempDir dir;
    ks.client->set_active_project_file(dir / "active-project");
    ks.projects(R"({"projects":[{"id":"p-9","name":"lab","description":"[Nalvo] lab"}]})");
    ks.peer.on("POST", "/v3/auth/tokens", ScriptedAnswer::json(401, "no role"));
    // Copies taken beforehand, so the whole credentials and catalog can be compared after the
    // failure and a half-done switch would show.
    const auto creds = ks.client->credentials();
    const auto catalog = ks.client->catalog_services();

    auto r = run(client_switch_project(*ks.client, "lab"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "Keystone trả 401 Unauthorized: no role");
    EXPECT_EQ(ks.client->token(), "tok-1");
    EXPECT_EQ(ks.client->credentials(), creds);
    EXPECT_EQ(ks.client->catalog_services(), catalog);
    EXPECT_EQ(ks.client->current_project_name(), "demo");
    // The file is written after a successful sign-in, so a refused one leaves none behind.
    EXPECT_FALSE(std::filesystem::exists(dir / "active-project"));
}

// No project listing is scripted here and the call still succeeds, so unlike the switch it does
// not depend on the marker.
TEST(ProjectScopedClient, SignsInAgainForTheOtherProjectAndLeavesTheFirstAlone) {
    Keystone ks;
    ks.peer.on("POST", "/v3/auth/tokens",
               token_answer("tok-lab", token_body("lab", "p-9", ks.peer.base_url() + "/lab", {"network"})));
    auto scoped = run(project_scoped_client(*ks.client, "lab"));
    ASSERT_TRUE(scoped) << scoped.error().full();
    const auto& lab = *scoped;
    // The new client's base is "lab" itself, not the "demo" of the client it came from.
    EXPECT_EQ(lab->base_project_name(), "lab");
    EXPECT_EQ(lab->current_project_id(), "p-9");
    EXPECT_EQ(lab->credentials().project_name, "lab");
    EXPECT_FALSE(lab->active_project_file());
    EXPECT_EQ(lab->token(), "tok-lab");
    EXPECT_EQ(lab->endpoint_url("network"), ks.peer.base_url() + "/lab/network");
    // The first client keeps its own token and project, so work under way on it is not moved to
    // "lab".
    EXPECT_EQ(ks.client->token(), "tok-1");
    EXPECT_EQ(ks.client->current_project_name(), "demo");

    // A refused sign-in comes back as the error itself, with Keystone's status and text.
    Keystone refusing;
    refusing.peer.on("POST", "/v3/auth/tokens", ScriptedAnswer::json(401, "no"));
    auto refused = run(project_scoped_client(*refusing.client, "lab"));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "Keystone trả 401 Unauthorized: no");
}

}  // namespace
}  // namespace vqn::openstack
