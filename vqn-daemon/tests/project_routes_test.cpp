// The project routes and the cloud views over an OpenStack-mode client and a scripted cloud that
// remembers what happened: the order of a forced deletion, a server that never goes, the counts of
// the list with a sign-in that fails once, the edit's rules and the re-scope of the active project,
// audited resource changes with their secrets redacted, the overview of other projects and the
// image and flavor view.
#include <gtest/gtest.h>

#include <future>
#include <set>

#include "core/files.hpp"
#include "core/testing/log_capture.hpp"
#include "scripted_cloud.hpp"
#include "vqn-agent/audit.hpp"

namespace vqn::daemon::testing {
namespace {

// The error is compared as a whole, so the count in it is part of what is checked: one resource
// left, the server that lingers, while the other four counted ones were deleted.
const char* const kLeftOne =
    "còn 1 tài nguyên chưa xoá được trong project; không xoá project (xem lỗi chi tiết ở từng tài nguyên)";

// The requests from the first DELETE on that delete something or list the servers.
std::vector<std::string> deletion_trail(const ScriptedCloud& cloud) {
    // The trail keeps the order of the log. Listings before the first DELETE, such as those of an
    // earlier count, are dropped, so a test sees the wait and the final count but not the
    // preparation. Requests of other kinds are left out too, which is why the router's emptying, a
    // PUT, is looked for separately.
    std::vector<std::string> out;
    bool started = false;
    for (const auto& line : cloud.log()) {
        // The flag stays set once a DELETE has been seen. It is updated before the test below, so
        // the first DELETE is itself part of the trail.
        started |= line.starts_with("DELETE ");
        if (started && (line.starts_with("DELETE ") || line == "GET /compute/servers/detail"))
            out.push_back(line);
    }
    return out;
}

bool any_request(const ScriptedCloud& cloud, const std::string& line) {
    // One result is held so that both iterators belong to the same container. The whole line must
    // match, method and path together, so a mistyped line in an EXPECT_FALSE would pass without
    // checking anything.
    const auto log = cloud.log();
    return std::find(log.begin(), log.end(), line) != log.end();
}

TEST(ProjectDeletion, ForcedDeletionEmptiesTheProjectInOrderThenDeletesIt) {
    CloudDaemon td;
    auto a = td.call("DELETE", "/api/manage/projects/lab?force=true");
    ASSERT_EQ(a.status, 200u) << a.body;
    // The five removed resources are the server, router, subnet, network and security group. The
    // floating IP is deleted as well, as the trail below shows, but it is not part of the count.
    EXPECT_EQ(body_json(a), (json{{"deleted", true}, {"name", "lab"}, {"removed_resources", 5}}));
    // The order matters to Neutron: a subnet or network still used by the ports of a server or
    // router cannot be deleted, nor can a security group that a port uses. The server therefore
    // has to be gone, not just asked to go, before the rest starts.
    EXPECT_EQ(deletion_trail(td.cloud),
              (std::vector<std::string>{
                  "DELETE /compute/servers/vm1",
                  "GET /compute/servers/detail",  // still there
                  "GET /compute/servers/detail",  // gone
                  "DELETE /network/v2.0/routers/r1",
                  "DELETE /network/v2.0/subnets/s1",
                  "DELETE /network/v2.0/networks/n1",
                  "DELETE /network/v2.0/security-groups/g1",
                  "DELETE /network/v2.0/floatingips/fip1",
                  "GET /compute/servers/detail",  // the count before the project goes
                  "DELETE /v3/projects/p-2",
              }));
    // The router was emptied before it was deleted; the default group and others' addresses stay.
    EXPECT_TRUE(any_request(td.cloud, "PUT /network/v2.0/routers/r1/remove_router_interface"));
    // Two listings make one pause: the first still shows the server and is followed by a wait, the
    // second shows it gone and ends the waiting.
    EXPECT_EQ(td.timing->pauses().size(), 1u);
    auto records = td.audit();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0]["tool"], "project_delete");
    EXPECT_EQ(records[0]["params"], (json{{"force", true}, {"project", "lab"}}));
    EXPECT_EQ(records[0]["risk"], "high");
    EXPECT_EQ(records[0]["ok"], true);
}

TEST(ProjectDeletion, AServerThatNeverGoesStopsBeforeTheProject) {
    CloudDaemon td;
    // With -1 the server stays in every listing this test causes, so the wait ends by running out
    // of tries and not by the server going.
    td.cloud.server_lingers = -1;
    auto a = td.call("DELETE", "/api/manage/projects/lab?force=true");
    EXPECT_EQ(a.status, 422u);
    EXPECT_EQ(body_json(a), (json{{"error", kLeftOne}}));
    // Thirty listings two seconds apart, then the rest is deleted and the count taken again.
    EXPECT_EQ(td.timing->pauses(), std::vector<std::chrono::nanoseconds>(30, std::chrono::seconds(2)));
    const auto trail = deletion_trail(td.cloud);
    // 31 listings are the 30 of the wait, each followed by its pause, and one more for the final
    // count. That last one still finds the server, which gives the 1 in the error.
    EXPECT_EQ(std::count(trail.begin(), trail.end(), "GET /compute/servers/detail"), 31);
    // Giving up on the server does not end the work: the network is still deleted. The deletion of
    // the project is what the remaining resource holds back.
    EXPECT_TRUE(any_request(td.cloud, "DELETE /network/v2.0/networks/n1"));
    EXPECT_FALSE(any_request(td.cloud, "DELETE /v3/projects/p-2"));
    EXPECT_EQ(td.audit()[0]["ok"], false);
}

TEST(ProjectDeletion, RefusalsDeleteNothingAndAreAudited) {
    CloudDaemon td;
    // Without force, or with force=false, a project that holds resources is answered with 200 and
    // its counts, where remaining is their sum: 1+1+1+1+1 = 5. The base project and one the route
    // does not accept get 422 even with force.
    struct Case {
        const char* target;
        unsigned status;
        json answer;
    } cases[] = {
        {"/api/manage/projects/lab",
         200,
         {{"blocked", true},
          {"counts",
           {{"networks", 1}, {"routers", 1}, {"security_groups", 1}, {"servers", 1}, {"subnets", 1}}},
          {"deleted", false},
          {"remaining", 5}}},
        {"/api/manage/projects/lab?force=false",
         200,
         {{"blocked", true},
          {"counts",
           {{"networks", 1}, {"routers", 1}, {"security_groups", 1}, {"servers", 1}, {"subnets", 1}}},
          {"deleted", false},
          {"remaining", 5}}},
        {"/api/manage/projects/demo?force=true", 422, {{"error", "không xoá được project gốc"}}},
        {"/api/manage/projects/other?force=true", 422, {{"error", "không có project 'other'"}}},
    };
    for (const auto& c : cases) {
        auto a = td.call("DELETE", c.target);
        EXPECT_EQ(a.status, c.status) << c.target;
        EXPECT_EQ(body_json(a), c.answer) << c.target;
    }
    // The active project is refused too, force or not.
    ASSERT_EQ(body_json(td.call("PUT", "/api/project", R"({"name":" lab "})")), (json{{"active", "lab"}}));
    // This refusal depends on the switch just above. While another project is active, the same
    // request empties and deletes lab, as the first test of this file shows.
    auto active = td.call("DELETE", "/api/manage/projects/lab?force=true");
    EXPECT_EQ(active.status, 422u);
    EXPECT_EQ(body_json(active),
              (json{{"error", "đang hoạt động ở project này: chuyển sang project khác trước khi xoá"}}));
    // A force the query reader cannot read is refused before the route runs: not audited.
    auto bad = td.call("DELETE", "/api/manage/projects/lab?force=yes");
    EXPECT_EQ(bad.status, 400u);
    EXPECT_TRUE(bad.body.starts_with("Failed to deserialize query string: force: ")) << bad.body;

    // The log covers all six deletion requests above, so this one loop shows that none of them
    // reached a resource or a project.
    for (const auto& line : td.cloud.log()) EXPECT_FALSE(line.starts_with("DELETE ")) << line;
    auto records = td.audit();
    // Five records for six requests: the four cases and the active project. The request with the
    // unreadable force leaves none.
    ASSERT_EQ(records.size(), 5u);
    for (const auto& r : records) {
        EXPECT_EQ(r["tool"], "project_delete");
        // A blocked deletion counts as not ok in the audit although its HTTP status is 200,
        // because nothing was deleted.
        EXPECT_EQ(r["ok"], false);
        EXPECT_EQ(r["actor"], "user:ui");
    }
    // The newest record comes first, so this is the refusal of the active project, with force as a
    // boolean and the project name from the path.
    EXPECT_EQ(records[0]["params"], (json{{"force", true}, {"project", "lab"}}));
}

TEST(ProjectList, CountsOfEveryUsableProjectWithASignInThatFailsOnce) {
    CloudDaemon td;
    // The first sign-in to lab is refused. The list must still show lab's real counts, so the
    // daemon has to sign in again within the same request.
    td.cloud.lab_sign_in_failures = 1;
    auto a = td.call("GET", "/api/manage/projects");
    ASSERT_EQ(a.status, 200u) << a.body;
    // The base project counts no networks although the overview shows it the external one: a
    // network that is merely visible to a project is not counted as its own. For the same reason
    // lab counts one network and not two.
    const json zero = {{"networks", 0}, {"routers", 0},       {"security_groups", 0},
                       {"servers", 0},  {"servers_error", 0}, {"subnets", 0}};
    // The whole answer is compared, so an added or lost member fails the test. Unlike the counts
    // of a blocked deletion, these carry servers_error. The description has no "[Nalvo] " mark in
    // front, while the edits below send one to Keystone.
    EXPECT_EQ(body_json(a), (json{{"active", "demo"},
                                  {"base", "demo"},
                                  {"projects",
                                   {{{"active", true},
                                     {"base", true},
                                     {"counts", zero},
                                     {"description", ""},
                                     {"enabled", true},
                                     {"id", "p-1"},
                                     {"nalvo", false},
                                     {"name", "demo"}},
                                    {{"active", false},
                                     {"base", false},
                                     {"counts",
                                      {{"networks", 1},
                                       {"routers", 1},
                                       {"security_groups", 1},
                                       {"servers", 1},
                                       {"servers_error", 0},
                                       {"subnets", 1}}},
                                     {"description", "lab things"},
                                     {"enabled", true},
                                     {"id", "p-2"},
                                     {"nalvo", true},
                                     {"name", "lab"}}}}}));
    const auto log = td.cloud.log();
    EXPECT_EQ(std::count(log.begin(), log.end(), "POST /v3/auth/tokens"), 3);  // demo, lab refused, lab
    // Listing changes nothing, so nothing is audited.
    EXPECT_TRUE(td.audit().empty());
}

TEST(ProjectEdit, TheRulesOfANewNameAndDescription) {
    CloudDaemon td;
    // The longest name allowed. The cases test both ends of the range: 48 characters pass and 49
    // are refused, "a-_" with 3 passes and "ab" with 2 is refused.
    const std::string n48(48, 'a');
    struct Case {
        const char* project;
        json body;
        unsigned status;
        json answer;
        json patch;  // what Keystone was sent, null when nothing
    } cases[] = {
        {"lab", {{"name", "ab"}}, 422, {{"error", "tên project 3-48 ký tự: chữ, số, '-', '_'"}}, nullptr},
        {"lab",
         {{"name", n48 + "a"}},
         422,
         {{"error", "tên project 3-48 ký tự: chữ, số, '-', '_'"}},
         nullptr},
        {"lab", {{"name", "a.b"}}, 422, {{"error", "tên project 3-48 ký tự: chữ, số, '-', '_'"}}, nullptr},
        {"lab", {{"name", "lớp-1"}}, 422, {{"error", "tên project 3-48 ký tự: chữ, số, '-', '_'"}}, nullptr},
        {"lab", {{"name", " lab "}}, 422, {{"error", "không có gì để sửa"}}, nullptr},
        {"lab", json::object(), 422, {{"error", "không có gì để sửa"}}, nullptr},
        {"lab", {{"name", "demo"}}, 422, {{"error", "đã có project 'demo'"}}, nullptr},
        {"demo", {{"name", "xyz"}}, 422, {{"error", "chỉ sửa được project do Nalvo tạo"}}, nullptr},
        {"ghost", {{"name", "xyz"}}, 422, {{"error", "không có project 'ghost'"}}, nullptr},
        {"lab", {{"name", "a-_"}}, 200, {{"id", "p-2"}, {"name", "a-_"}}, {{"project", {{"name", "a-_"}}}}},
        {"lab", {{"name", n48}}, 200, {{"id", "p-2"}, {"name", n48}}, {{"project", {{"name", n48}}}}},
        {"lab",
         {{"description", ""}},
         200,
         {{"id", "p-2"}, {"name", "lab"}},
         {{"project", {{"description", "[Nalvo] "}}}}},
        {"lab",
         {{"name", "lab"}, {"description", " a\tb\u0085c "}},
         200,
         {{"id", "p-2"}, {"name", "lab"}},
         {{"project", {{"description", "[Nalvo]  abc "}}}}},
        {"lab",
         {{"description", std::string(250, 'd')}},
         200,
         {{"id", "p-2"}, {"name", "lab"}},
         {{"project", {{"description", "[Nalvo] " + std::string(200, 'd')}}}}},
    };
    for (const auto& c : cases) {
        // Requests of the case before are forgotten, so a PATCH found below belongs to this case.
        // The scripted cloud does not apply patches here, so the project is still called lab after
        // an accepted rename and the later cases can address it.
        td.cloud.peer.clear_requests();
        auto a = td.call("PATCH", std::string("/api/manage/projects/") + c.project, c.body.dump());
        EXPECT_EQ(a.status, c.status) << c.body.dump();
        EXPECT_EQ(body_json(a), c.answer) << c.body.dump();
        // The value stays null when no PATCH went out, which is how the refused cases show that
        // Keystone was not asked to change anything.
        json sent = nullptr;
        for (const auto& r : td.cloud.peer.requests())
            if (r.method == "PATCH") sent = json::parse(r.body);
        EXPECT_EQ(sent, c.patch) << c.body.dump();
    }
    // Every edit is audited with the body as sent, refusals included.
    auto records = td.audit();
    ASSERT_EQ(records.size(), std::size(cases));
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        // Records come newest first while the cases run in order, so the index is mirrored: with
        // 14 cases, record 0 belongs to case 13 and record 13 to case 0.
        const auto& c = cases[std::size(cases) - 1 - i];  // newest first
        EXPECT_EQ(records[i]["tool"], "project_update");
        EXPECT_EQ(records[i]["ok"], c.status == 200) << c.body.dump();
        EXPECT_EQ(records[i]["params"]["project"], c.project);
        // The name is recorded untrimmed, so " lab " keeps its spaces here, and an edit without a
        // name is recorded with null.
        EXPECT_EQ(records[i]["params"]["name"], c.body.contains("name") ? c.body["name"] : json(nullptr));
    }
}

TEST(ProjectEdit, RenamingTheActiveProjectRescopesTheMainClient) {
    CloudDaemon td;
    // The scripted cloud has to keep the new name this time; otherwise the project list and the
    // new sign-in would still meet lab and the re-scope could not be seen.
    td.cloud.apply_patches = true;
    ASSERT_EQ(body_json(td.call("PUT", "/api/project", R"({"name":"lab"})")), (json{{"active", "lab"}}));
    auto a = td.call("PATCH", "/api/manage/projects/lab", R"({"name":"lab-2"})");
    ASSERT_EQ(a.status, 200u) << a.body;
    EXPECT_EQ(body_json(a), (json{{"id", "p-2"}, {"name", "lab-2"}}));
    EXPECT_EQ(body_json(td.call("GET", "/api/projects")),
              (json{{"active", "lab-2"}, {"base", "demo"}, {"projects", {"demo", "lab-2"}}}));
    // Later calls go out with the new sign-in's token and still see the project's resources; the
    // base project is now one of the others.
    td.cloud.peer.clear_requests();
    auto overview = body_json(td.call("GET", "/api/overview"));
    EXPECT_EQ(overview["project"], "lab-2");
    EXPECT_EQ(overview["networks"].size(), 2u);  // its own and the external one
    EXPECT_EQ(overview["others"].size(), 1u);
    // Each network listing of the overview adds the token it carried. The main client must use
    // tok-lab-2 and the client for the other project tok-demo. A leftover tok-lab would mean the
    // old scope is still in use, and a request without a token would add an empty string; either
    // breaks the equality.
    std::set<std::string> tokens;
    for (const auto& r : td.cloud.peer.requests()) {
        if (r.path() == "/network/v2.0/networks") tokens.insert(r.header("X-Auth-Token").value_or(""));
    }
    EXPECT_EQ(tokens, (std::set<std::string>{"tok-demo", "tok-lab-2"}));
}

TEST(ProjectSwitch, SwitchesFromSeveralConnectionsAtOnceEachAnswer) {
    CloudDaemon td;
    // They queue on the client's sign-in lock, each waking on its own connection.
    std::vector<std::future<ProbeAnswer>> switches;
    // Odd turns ask for lab and even ones for demo, three each. The body is copied into the lambda
    // because it ends with its loop turn while the thread may still run; the daemon is taken by
    // reference and outlives the futures, which are declared after it.
    for (int i = 0; i < 6; ++i) {
        const std::string body = i % 2 ? R"({"name":"lab"})" : R"({"name":"demo"})";
        switches.push_back(
            std::async(std::launch::async, [&td, body] { return td.call("PUT", "/api/project", body); }));
    }
    // Waiting for each answer also means that no switch is still running when the active project
    // is read. Which one came last is up to the threads, so either name is accepted.
    for (auto& s : switches) EXPECT_EQ(s.get().status, 200u);
    const std::string active = body_json(td.call("GET", "/api/projects"))["active"];
    EXPECT_TRUE(active == "lab" || active == "demo") << active;
}

TEST(ProjectResources, ChangesAreAuditedWithSecretsRedacted) {
    CloudDaemon td;
    struct Case {
        const char* method;
        const char* target;
        std::string body;
        unsigned status;
        json answer;       // null: only the status is checked
        const char* tool;  // null: not audited
        bool ok;
    } cases[] = {
        {"POST", "/api/manage/projects/lab/resources/network",
         R"({"name":"web-net","password":"pw-1","user_data":"#cloud-config secret","nested":{"token":"t"}})",
         200, nullptr, "network_create", true},
        {"POST",
         "/api/manage/projects/lab/resources/disk",
         R"({"name":"d"})",
         422,
         {{"error",
           "loại tài nguyên 'disk' không hỗ trợ (server | network | subnet | router | security-group)"}},
         "disk_create",
         false},
        {"DELETE",
         "/api/manage/projects/lab/resources/security-group/g0",
         "",
         422,
         {{"error", "không xoá security group 'default' của project"}},
         "security-group_delete",
         false},
        {"DELETE",
         "/api/manage/projects/lab/resources/network/n1",
         "",
         200,
         {{"deleted", "n1"}, {"kind", "network"}},
         "network_delete",
         true},
        {"POST",
         "/api/manage/projects/other/resources/network",
         R"({"name":"n"})",
         422,
         {{"error",
           "không được thao tác trên project 'other': chỉ project gốc ('demo') và project do Nalvo tạo"}},
         nullptr,
         false},
        {"GET",
         "/api/manage/projects/other/resources",
         "",
         422,
         {{"error",
           "không được thao tác trên project 'other': chỉ project gốc ('demo') và project do Nalvo tạo"}},
         nullptr,
         false},
    };
    // The tools and results expected in the audit, built from the cases that name a tool: four of
    // the six. A kind that is not supported is audited as a failed change, while touching a
    // project that may not be used is refused without a record.
    std::vector<std::pair<std::string, bool>> audited;
    for (const auto& c : cases) {
        auto a = td.call(c.method, c.target, c.body);
        EXPECT_EQ(a.status, c.status) << c.target << " " << a.body;
        if (!c.answer.is_null()) {
            EXPECT_EQ(body_json(a), c.answer) << c.target;
        }
        // Inserting at the front gives the same newest-first order as the audit, so both lists can
        // be compared index by index: network_delete first, network_create last.
        if (c.tool) audited.insert(audited.begin(), {c.tool, c.ok});
    }
    auto records = td.audit();
    ASSERT_EQ(records.size(), audited.size());
    for (std::size_t i = 0; i < audited.size(); ++i) {
        EXPECT_EQ(records[i]["tool"], audited[i].first);
        EXPECT_EQ(records[i]["ok"], audited[i].second) << audited[i].first;
        EXPECT_EQ(records[i]["actor"], "user:ui");
    }
    // The last record is the oldest, the creation of the network. Redaction reaches into nested
    // objects, as the token shows, and keeps the keys, so a reader still sees which members were
    // sent.
    EXPECT_EQ(records.back()["params"], (json{{"params",
                                               {{"name", "web-net"},
                                                {"nested", {{"token", "[redacted]"}}},
                                                {"password", "[redacted]"},
                                                {"user_data", "[redacted]"}}},
                                              {"project", "lab"}}));
    // The secrets never reached the file, and the chain over it verifies.
    const std::string text = nalvo::core::read_file(td.state.audit_path).value_or("");
    // The nested token is not searched for in the text: its value is the single letter t, which
    // would be found in ordinary words. The record above covers it.
    EXPECT_EQ(text.find("pw-1"), std::string::npos);
    EXPECT_EQ(text.find("cloud-config"), std::string::npos);
    const auto check = agent::verify_audit_chain(text, std::nullopt);
    EXPECT_FALSE(check.broken_line.has_value());
    // An unreadable file would become an empty text, in which the two searches find nothing and
    // pass. The number of verified records shows that the text really held all the changes.
    EXPECT_EQ(check.verified, audited.size());

    auto listed = td.call("GET", "/api/manage/projects/lab/resources");
    ASSERT_EQ(listed.status, 200u);
    EXPECT_EQ(body_json(listed)["project"], "lab");
    // The listing reflects both successful changes: the created network is there, and n1 from the
    // start is gone.
    EXPECT_EQ(body_json(listed)["networks"], (json{{{"id", "n-new"}, {"name", "web-net"}}}));
}

// An audit log that refuses every record, as a full disk would.
class RefusingAudit final : public agent::AuditSink {
public:
    // The record is dropped and a storage error returned. Its message is the part of the warning
    // after the colon in the test below.
    Result<void> append(agent::AuditRecord) override {
        return nalvo::core::fail(nalvo::core::Code::Storage, "no space left on device");
    }
};

// The change was made: its answer stands, and the record that could not be written leaves a trace.
TEST(ProjectResources, AChangeWhoseRecordCannotBeWrittenIsLoggedAsAWarning) {
    // The capture is declared before the daemon and so is destroyed after it, which covers
    // everything the daemon logs from its start to its end.
    nalvo::testing::LogCapture log(nalvo::core::log::Level::Warn);
    CloudDaemon td(std::make_shared<RefusingAudit>());
    auto a = td.call("POST", "/api/manage/projects/lab/resources/network", R"({"name":"web-net"})");
    EXPECT_EQ(a.status, 200u) << a.body;
    const auto lines = log.messages(kLogTarget);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "audit record of network_create not written: no space left on device");
}

TEST(ProjectCreation, OverKeystoneWithTheAdminHint) {
    CloudDaemon td;
    struct Case {
        const char* body;
        unsigned status;
        json answer;
        bool audited;
    } cases[] = {
        {R"({"name":"ab"})", 422, {{"error", "tên project 3-48 ký tự, chỉ gồm chữ, số, '-' và '_'"}}, false},
        {R"({"name":"a b c"})",
         422,
         {{"error", "tên project 3-48 ký tự, chỉ gồm chữ, số, '-' và '_'"}},
         false},
        {R"({"name":"  lab-new  "})",
         422,
         {{"error",
           R"(Keystone trả 403 Forbidden: {"error":{"code":403,"message":"not allowed","title":"Forbidden"}})"
           " (tài khoản chưa có quyền tạo project: cần vai trò admin)"}},
         true},
        {R"({"name":"demo"})",
         422,
         {{"error", "đã có project 'demo' không do Nalvo tạo: chọn tên khác"}},
         true},
        {R"({"name":"lab","description":"x"})",
         200,
         {{"active", "lab"}, {"existing", true}, {"id", "p-2"}, {"name", "lab"}},
         true},
    };
    // Names that break the rule are refused without an audit record; the other three cases leave
    // one each, whether they succeed or not. Creating a project that exists and is app-made is a
    // success: it becomes the active one and is answered with existing set to true.
    std::size_t audited = 0;
    for (const auto& c : cases) {
        auto a = td.call("POST", "/api/projects", c.body);
        EXPECT_EQ(a.status, c.status) << c.body;
        EXPECT_EQ(body_json(a), c.answer) << c.body;
        audited += c.audited;
    }
    auto records = td.audit();
    ASSERT_EQ(records.size(), audited);
    EXPECT_EQ(records[0]["ok"], true);
    EXPECT_EQ(records[0]["params"], (json{{"description", "x"}, {"name", "lab"}}));
    // Newest first, record 0 is lab, record 1 demo and record 2 the creation Keystone refused.
    // Unlike an edit, a creation is recorded with its name trimmed and a missing description as an
    // empty string.
    EXPECT_EQ(records[2]["ok"], false);
    EXPECT_EQ(records[2]["params"], (json{{"description", ""}, {"name", "lab-new"}}));
    // The creation asked for the trimmed name.
    bool asked = false;
    for (const auto& r : td.cloud.peer.requests()) asked |= r.target == "/v3/projects?name=lab-new";
    EXPECT_TRUE(asked);
    // A switch to a project that is neither the base nor app-made is refused.
    auto other = td.call("PUT", "/api/project", R"({"name":"other"})");
    EXPECT_EQ(other.status, 422u);
    EXPECT_EQ(
        body_json(other),
        (json{{"error",
               "không được chuyển sang project 'other': chỉ project gốc ('demo') và project do Nalvo tạo"}}));
}

TEST(CloudViews, OverviewOfTheCurrentAndTheOtherUsableProjects) {
    CloudDaemon td;
    auto a = td.call("GET", "/api/overview");
    ASSERT_EQ(a.status, 200u) << a.body;
    json o = body_json(a);
    EXPECT_EQ(o["project"], "demo");
    EXPECT_EQ(o["vqns"], nullptr);
    EXPECT_EQ(o["ports"], 0);
    EXPECT_EQ(o["servers"], json::array());
    EXPECT_EQ(o["networks"], (json{{{"id", "ext"}, {"name", "public"}, {"router:external", true}}}));
    // The metric service has no public endpoint.
    EXPECT_EQ(o["services"], (json{{{"kind", "identity"}, {"url", td.cloud.base() + "/v3"}},
                                   {{"kind", "compute"}, {"url", td.cloud.base() + "/compute"}},
                                   {{"kind", "network"}, {"url", td.cloud.base() + "/network"}},
                                   {{"kind", "image"}, {"url", td.cloud.base() + "/image"}}}));
    EXPECT_EQ(o["others"], (json{{{"networks",
                                   {{{"id", "ext"}, {"name", "public"}, {"router:external", true}},
                                    {{"id", "n1"}, {"name", "net"}, {"router:external", false}}}},
                                  {"project", "lab"},
                                  {"routers", {{{"id", "r1"}, {"name", "edge"}}}},
                                  {"servers",
                                   {{{"addresses", {{"net", {{{"addr", "10.0.0.5"}}}}}},
                                     {"id", "vm1"},
                                     {"name", "vm"},
                                     {"status", "ACTIVE"}}}}}}));
    // The client made for another project is kept after the overview. The steps below rely on
    // this: it has to be there first for its removal after a failed inventory to mean anything.
    EXPECT_EQ(td.parts().projects->kept_clients().count("lab"), 1u);

    // A project whose inventory fails is left out, and its client is dropped.
    td.cloud.lab_reads_fail = true;
    auto failing = td.call("GET", "/api/overview");
    EXPECT_EQ(failing.status, 200u);
    EXPECT_EQ(body_json(failing)["others"], json::array());
    EXPECT_TRUE(td.parts().projects->kept_clients().empty());

    // The next overview signs in afresh; one that cannot leaves the project out too.
    td.cloud.lab_reads_fail = false;
    // No client for lab is kept at this point, so the overview must sign in and meets the one
    // failure. Unlike the project list it does not try again within the request: lab is missing
    // from this answer and back in the next.
    td.cloud.lab_sign_in_failures = 1;
    EXPECT_EQ(body_json(td.call("GET", "/api/overview"))["others"], json::array());
    EXPECT_EQ(body_json(td.call("GET", "/api/overview"))["others"].size(), 1u);

    auto context = td.call("GET", "/api/context");
    EXPECT_EQ(context.status, 404u);
    EXPECT_EQ(body_json(context), (json{{"error", "daemon không chạy ở chế độ VQNS"}}));
}

TEST(CloudViews, ImagesAndFlavorsWithExactlyTheirMembers) {
    CloudDaemon td;
    td.cloud.peer.on(
        "GET", "/image/v2/images",
        ScriptedAnswer::json(200, R"({"images":[{"id":"i1","name":"cirros","status":"active","size":9,
                         "min_disk":0,"min_ram":64,"visibility":"public"},{"id":"i2"},7]})"));
    td.cloud.peer.on("GET", "/compute/flavors/detail",
                     ScriptedAnswer::json(200, R"({"flavors":[{"id":"1","name":"m1.tiny","vcpus":1,"ram":512,
                         "disk":"1","swap":""}]})"));
    const json flavors = {{{"disk", "1"}, {"id", "1"}, {"name", "m1.tiny"}, {"ram", 512}, {"vcpus", 1}}};
    // The six members an image is shown with, all null. A member the image service leaves out
    // stays null, as for i2, and an entry that is not an object at all, the 7, becomes a row of
    // nulls and is not dropped.
    const json nulls = {{"id", nullptr},   {"min_disk", nullptr}, {"min_ram", nullptr},
                        {"name", nullptr}, {"size", nullptr},     {"status", nullptr}};
    json i2 = nulls;
    i2["id"] = "i2";
    // Members outside the chosen set, such as visibility and swap, do not reach the answer. Values
    // keep the type they came with: the flavor's disk stays the string "1".
    EXPECT_EQ(body_json(td.call("GET", "/api/resources")), (json{{"flavors", flavors},
                                                                 {"images",
                                                                  {{{"id", "i1"},
                                                                    {"min_disk", 0},
                                                                    {"min_ram", 64},
                                                                    {"name", "cirros"},
                                                                    {"size", 9},
                                                                    {"status", "active"}},
                                                                   i2,
                                                                   nulls}}}));
    // A successful answer without an images member counts as an empty list, not as an error.
    td.cloud.peer.replace("GET", "/image/v2/images", ScriptedAnswer::json(200, R"({"first":"/v2/images"})"));
    EXPECT_EQ(body_json(td.call("GET", "/api/resources")),
              (json{{"flavors", flavors}, {"images", json::array()}}));
    td.cloud.peer.replace("GET", "/image/v2/images", ScriptedAnswer::json(500, "boom"));
    auto failed = td.call("GET", "/api/resources");
    // One failing service fails the whole view, although the flavors could still be read. The
    // daemon answers 502 and the service's own status, 500, is found in the error text.
    EXPECT_EQ(failed.status, 502u);
    EXPECT_NE(body_json(failed).value("error", "").find("500"), std::string::npos) << failed.body;
}

}  // namespace
}  // namespace vqn::daemon::testing
