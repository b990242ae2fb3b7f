// The start of a daemon over its data folder: the key, the folder and its modes, the model state
// read from llm.json (and its key moved into the store), what no Secret Service means, and the
// failures that do stop a start.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <regex>

#include "core/files.hpp"
#include "daemon_fixture.hpp"
#include "platform/testing/failing_credential_store.hpp"
#include "vqn-agent/deploy_plan.hpp"

namespace vqn::daemon::testing {
namespace {

using nalvo::platform::CredentialKey;
using nalvo::platform::MemoryCredentialStore;

// The mask keeps the nine permission bits, so 0700 and 0600 can be compared directly and set-id or
// sticky bits do not matter. A failed stat is reported with the path but does not end the test;
// the zeroed struct is there so that the value returned then is not stack garbage.
unsigned mode_of(const std::filesystem::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 0777;
}

// Tests call this before the start, when the daemon's folder does not exist yet, so the parents
// are made here. Binary mode keeps bytes such as \xff\xfe unchanged, and the temporary stream
// closes at the end of the statement, so the file is complete before a daemon reads it.
void write_text(const std::filesystem::path& p, const std::string& text) {
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}

// An unreadable file becomes a visible marker, so a comparison fails with "(missing)" in its
// message instead of using an empty result.
std::string read_text(const std::filesystem::path& p) {
    return nalvo::core::read_file(p).value_or("(missing)");
}

// The lookup key under which the tests expect the start to have put the model key. The account
// part is derived from the identity, so another identity gives another entry.
CredentialKey llm_entry(const std::string& identity = kIdentity) {
    return {"Nalvo", llm::llm_key_account(identity)};
}

TEST(DaemonStart, EmptyFolderGivesTheUnconfiguredDaemon) {
    TestDaemon td;
    ::testing::internal::CaptureStderr();
    // The result is kept and the capture closed before the first ASSERT. An ASSERT returns from
    // the test, and a capture left open would swallow later output and make the next CaptureStderr
    // abort.
    const bool ok = td.start();
    const std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(ok);
    EXPECT_EQ(err, "cảnh báo: chưa dựng được LLM (provider không hỗ trợ: none); cấu hình trong UI\n");

    const auto folder = data_folder(td.dir);
    // regex_match has to match the whole string, so this fixes the length at 16 lowercase hex
    // digits as well as the alphabet.
    EXPECT_TRUE(std::regex_match(folder.filename().string(), std::regex("[0-9a-f]{16}")));
    EXPECT_EQ(mode_of(folder), 0700u);
    EXPECT_EQ(mode_of(folder.parent_path()), 0700u);
    EXPECT_TRUE(std::regex_match(td.d().key(), std::regex("[0-9a-f]{64}")));
    // The port is known only once the daemon listens, so the expected address is built from the
    // port it reports.
    EXPECT_TRUE(td.d().url() == "http://127.0.0.1:" + std::to_string(td.d().port()));
    EXPECT_TRUE(td.d().alive()->load());

    const DaemonParts& s = td.parts();
    EXPECT_EQ(s.models->label(), "chưa cấu hình");
    EXPECT_EQ(s.projects->cloud_label(), "Nalvo");
    EXPECT_TRUE(s.agents->settings().base_prompt.starts_with("Bạn là agent vận hành OpenStack."));
    EXPECT_EQ(s.audit->path(), folder / "audit.jsonl");
    EXPECT_EQ(s.prefs->path(), folder / "ui-prefs.json");
    // The pointer is tested before is_service_mode() is called on it, and the ASSERT ends the test
    // if there is no client.
    ASSERT_TRUE(s.projects->client() && s.projects->client()->is_service_mode());
    EXPECT_EQ(s.projects->backend(), td.d().backend());
    // Service mode takes project_create out of the tool set, while the deploy plan tool stays. A
    // change to the registration has to keep both halves.
    EXPECT_FALSE(s.agents->tools().lookup("project_create"));
    EXPECT_TRUE(s.agents->tools().lookup(agent::kDeployPlanName));
    EXPECT_FALSE(s.agents->settings().plan_mode);
    EXPECT_EQ(s.metrics->capacity(), kMetricsCapacity);

    auto view = body_json(call(td.d(), "GET", "/api/llm"));
    // Comparing the whole object means an extra or missing field fails too. The order of members
    // does not matter in a JSON object, but the order of the names in providers does, because that
    // is an array.
    EXPECT_EQ(view, (json{{"base_url", ""},
                          {"has_key", false},
                          {"label", "chưa cấu hình"},
                          {"model", ""},
                          {"provider", ""},
                          {"providers", {"relaygate", "openai", "anthropic"}}}));
    // Whatever the start wrote into the folder is private.
    for (const auto& f : std::filesystem::directory_iterator(folder))
        EXPECT_EQ(mode_of(f.path()), 0600u) << f.path();
}

// The key is drawn per start, so two daemons must differ. The folder name is a function of the
// identity: the same identity gives the same name twice, and a different identity gives a
// different one. If the name varied between starts, saved state would not be found again.
TEST(DaemonStart, EveryStartDrawsANewKeyInTheSameFolder) {
    TestDaemon a, b;
    ASSERT_TRUE(a.start());
    StartInputs in;
    ASSERT_TRUE(b.start(in));
    EXPECT_NE(a.d().key(), b.d().key());
    EXPECT_EQ(identity_folder_name(kIdentity), identity_folder_name(kIdentity));
    EXPECT_NE(identity_folder_name(kIdentity), identity_folder_name("https://cloud.example.test\nother"));
}

// A model API that answers every chat, so a test can see which provider and key a chat used.
struct ModelApi {
    ScriptedPeer peer;
    ModelApi() {
        // The route includes the /v1 that base() appends, so a provider configured with base() and
        // asking for /chat/completions lands here.
        peer.on(
            "POST", "/v1/chat/completions",
            ScriptedAnswer::json(200, R"({"choices":[{"message":{"role":"assistant","content":"hi"}}]})"));
    }
    std::string base() const { return peer.base_url() + "/v1"; }
};

// The layout is part of the expectation: two-space indent, this member order and no final newline,
// because tests compare the rewritten file with this text byte for byte. Values go in unescaped,
// so a quote or backslash in an argument would break the JSON.
std::string llm_file(const std::string& provider, const std::string& base, const std::string& key) {
    return "{\n  \"provider\": \"" + provider + "\",\n  \"base_url\": \"" + base +
           "\",\n  \"model\": \"m1\",\n  \"api_key\": \"" + key + "\"\n}";
}

// The key goes from llm.json to the store and on to the provider. The file has to be in place
// before the start, which is when it is read.
TEST(DaemonStart, KeyInLlmJsonMovesIntoTheStoreAndChatsUseTheSavedProvider) {
    ModelApi model;
    TestDaemon td;
    auto store = std::make_shared<MemoryCredentialStore>();
    write_text(data_folder(td.dir) / "llm.json", llm_file("openai", model.base(), "sk-file"));
    StartInputs in;
    in.store = store;
    ASSERT_TRUE(td.start(in));

    EXPECT_EQ(store->get(llm_entry()).value_or(""), "sk-file");
    // Only the value of api_key is emptied. The member itself, the other settings and their order
    // stay as they were written.
    EXPECT_EQ(read_text(data_folder(td.dir) / "llm.json"), llm_file("openai", model.base(), ""));
    EXPECT_EQ(td.parts().models->label(), "openai:m1");
    auto view = body_json(call(td.d(), "GET", "/api/llm"));
    EXPECT_EQ(view["has_key"], true);
    EXPECT_EQ(view["label"], "openai:m1");

    std::vector<llm::ChatMessage> messages{llm::UserMessage{"xin chào"}};
    // By now the file holds no key, so the header checked below shows that the start handed the
    // moved key to the provider that chats use.
    auto reply = nalvo::testing::run_task(td.parts().models->provider()->chat("sys", messages, {}),
                                          nalvo::testing::test_runtime());
    ASSERT_TRUE(reply) << reply.error().full();
    // An ASSERT, because the next line indexes the first request.
    ASSERT_EQ(model.peer.request_count(), 1u);
    EXPECT_EQ(model.peer.requests()[0].header("authorization").value_or(""), "Bearer sk-file");
}

// The key may be removed from the file only once a store has taken it. Here the store fails, so
// the text must stay byte for byte the same, or the key would be lost with the process. The
// running daemon still reports has_key, and it holds no keychain.
TEST(DaemonStart, WithoutSecretServiceTheFileIsUntouchedAndTheKeyLivesInMemory) {
    ModelApi model;
    TestDaemon td;
    const std::string text = llm_file("openai", model.base(), "sk-file");
    write_text(data_folder(td.dir) / "llm.json", text);
    StartInputs in;
    in.store = std::make_shared<nalvo::testing::FailingCredentialStore>();  // nothing answers
    ASSERT_TRUE(td.start(in));
    EXPECT_EQ(read_text(data_folder(td.dir) / "llm.json"), text);
    EXPECT_EQ(body_json(call(td.d(), "GET", "/api/llm"))["has_key"], true);
    EXPECT_EQ(td.parts().models->llm().keychain(), nullptr);
}

// Moving the key does not depend on the settings being usable. The unknown provider is ignored in
// the running state, so the view shows an empty provider, yet the file keeps "nobody" and loses
// only its key.
TEST(DaemonStart, UnknownProviderKeepsTheInitialSettingsButTheKeyStillMoves) {
    TestDaemon td;
    auto store = std::make_shared<MemoryCredentialStore>();
    write_text(data_folder(td.dir) / "llm.json",
               llm_file("nobody", "https://models.example.test/v1", "sk-old"));
    StartInputs in;
    in.store = store;
    ASSERT_TRUE(td.start(in));
    EXPECT_EQ(store->get(llm_entry()).value_or(""), "sk-old");
    EXPECT_EQ(read_text(data_folder(td.dir) / "llm.json"),
              llm_file("nobody", "https://models.example.test/v1", ""));
    auto view = body_json(call(td.d(), "GET", "/api/llm"));
    EXPECT_EQ(view["provider"], "");
    EXPECT_EQ(view["label"], "chưa cấu hình");
}

TEST(DaemonStart, StateFilesThatAreNotJsonGiveTheDefaults) {
    // The inputs fail at different depths: text that does not parse, an empty file, valid JSON
    // that is not an object, an object whose field has the wrong type, and bytes that are not
    // UTF-8. Each one gets a daemon of its own, with the same text in all three state files.
    for (const char* text : {"not json", "", "[1,2]", "{\"provider\": 5}", "\xff\xfe"}) {
        TestDaemon td;
        write_text(data_folder(td.dir) / "llm.json", text);
        write_text(data_folder(td.dir) / "compliance.json", text);
        write_text(data_folder(td.dir) / "addons.json", text);
        ASSERT_TRUE(td.start()) << text;
        EXPECT_EQ(td.parts().models->label(), "chưa cấu hình") << text;
        // A file the start could not use must be left alone; writing the defaults over it would
        // destroy what the user could still repair by hand.
        EXPECT_EQ(read_text(data_folder(td.dir) / "llm.json"), text);
        // Level 3 is what applies when the file gives none.
        EXPECT_EQ(body_json(call(td.d(), "GET", "/api/compliance/level"))["level"], 3) << text;
        ASSERT_TRUE(td.parts().addons) << text;
        auto addons = nalvo::testing::run_task(td.parts().addons->list(), nalvo::testing::test_runtime());
        ASSERT_TRUE(addons);
        EXPECT_TRUE(addons->empty()) << text;
        EXPECT_EQ(read_text(data_folder(td.dir) / "addons.json"), text);
    }
}

// The compliance routes work on the settings the start read from the folder, and what they save is
// what the next daemon of the same user starts with.
TEST(DaemonStart, ComplianceSettingsComeFromTheFolderAndOutliveTheDaemon) {
    // The levels are chosen to tell the sources apart: 3 is the default, 2 comes from the file and
    // 4 from the PUT. A 2 after the start can therefore only have been read from the folder.
    TestDaemon td;
    write_text(data_folder(td.dir) / "compliance.json", R"({"level": 2, "attestations": {}})");
    ASSERT_TRUE(td.start());
    EXPECT_TRUE(td.parts().agents->tools().lookup("tcvn_lookup"));
    EXPECT_EQ(body_json(call(td.d(), "GET", "/api/compliance/level"))["level"], 2);

    auto put = call(td.d(), "PUT", "/api/compliance/level", R"({"level": 4})");
    EXPECT_EQ(put.status, 200u) << put.body;
    // A level out of range is refused, not clamped. The file copied below is taken after this
    // call, so finding 4 in the next daemon also shows that the refused 6 was not saved.
    EXPECT_EQ(call(td.d(), "PUT", "/api/compliance/level", R"({"level": 6})").status, 422u);
    EXPECT_EQ(call(td.d(), "GET", "/api/compliance/anchor").body, R"({"anchor":null})");
    EXPECT_EQ(call(td.d(), "GET", "/api/compliance/standard?q=mat+khau").status, 200u);
    // The first daemon is gone before its file is copied, so the second one sees what really
    // outlives it.
    td.handle.reset();

    TestDaemon again;
    // The second daemon has not started, so its folder is missing, and copy_file does not create
    // parent folders.
    std::filesystem::create_directories(data_folder(again.dir));
    std::filesystem::copy_file(data_folder(td.dir) / "compliance.json",
                               data_folder(again.dir) / "compliance.json");
    ASSERT_TRUE(again.start());
    EXPECT_EQ(body_json(call(again.d(), "GET", "/api/compliance/level"))["level"], 4);
}

// The reports assess the daemon's own sources: its level, its cloud label, the service-mode client
// and the base URLs the session was configured with; compliance_check is one of its tools.
TEST(DaemonStart, ComplianceReportsAssessTheDaemonsOwnSources) {
    TestDaemon td;
    write_text(data_folder(td.dir) / "compliance.json", R"({"level": 2, "attestations": {}})");
    // The start is assembled by hand because base_urls has to be changed before it runs. The
    // result is then placed in td.handle, so that td.d() and td.parts() work as after td.start().
    DaemonStart start = start_for(td.dir, td.service, {});
    start.base_urls = {"https://iam.example.test", "http://127.0.0.1:9", "", "https://mig.example.test", ""};
    auto started = start_agent_daemon(std::move(start));
    ASSERT_TRUE(started) << started.error().full();
    td.handle.emplace(std::move(*started));
    EXPECT_TRUE(td.parts().agents->tools().lookup("compliance_check"));

    auto a = call(td.d(), "GET", "/api/compliance");
    ASSERT_EQ(a.status, 200u) << a.body;
    EXPECT_EQ(a.header("Content-Type"), "application/json");
    const json report = body_json(a);
    EXPECT_EQ(report["cloud"], "Nalvo");
    EXPECT_EQ(report["scope"]["level"], 2);
    EXPECT_EQ(report["summary"]["total"], 33);
    EXPECT_EQ(report["gaps"], json::object()) << report["gaps"];
    // Stays null if no finding has the id. Indexing a null value gives null, so the checks below
    // then fail normally.
    json net05;
    for (const auto& f : report["findings"])
        if (f["id"] == "VQN-NET-05") net05 = f;
    EXPECT_EQ(net05["status"], "fail");
    // Of the five base URLs two are empty and do not count. That leaves three endpoints, of which
    // only the second is plain http: 1/3.
    EXPECT_EQ(net05["detail"], "1/3 endpoint chưa mã hoá (HTTP).");
    // The braces make a one-element array, not a string, which is the shape evidence has.
    EXPECT_EQ(net05["evidence"], (json{"cloud: http://127.0.0.1:9"}));

    // A level in the query is clamped, 9 becoming 5, whereas the PUT of a level refuses what is
    // out of range. Only text that is not a number is an error here.
    EXPECT_EQ(body_json(call(td.d(), "GET", "/api/compliance?level=9"))["scope"]["level"], 5);
    auto refused = call(td.d(), "GET", "/api/compliance/report.md?level=x");
    EXPECT_EQ(refused.status, 400u);
    EXPECT_EQ(refused.body, "Failed to deserialize query string: level: invalid digit in \"x\"");

    auto md = call(td.d(), "GET", "/api/compliance/report.md");
    ASSERT_EQ(md.status, 200u) << md.body;
    EXPECT_EQ(md.header("Content-Type"), "text/markdown; charset=utf-8");
    EXPECT_EQ(md.header("Content-Disposition"), "attachment; filename=\"bao-cao-tcvn.md\"");
    EXPECT_TRUE(md.body.starts_with("# Báo cáo tự đánh giá tuân thủ TCVN — Nalvo\n\n")) << md.body;
    EXPECT_NE(md.body.find("(cấp độ 2)"), std::string::npos);
}

TEST(DaemonStart, TheAddonsOfTheFolderAndTheDiagramAndAddonTools) {
    TestDaemon td;
    write_text(data_folder(td.dir) / "addons.json",
               R"([{"id":"addon-waf-1","kind":"waf","name":"edge","scope":"project","scope_id":"p1",)"
               R"("status":"active","created_ms":5,"config":{"mode":"block"}}])");
    ASSERT_TRUE(td.start());
    const DaemonParts& s = td.parts();
    for (const char* name :
         {"diagram_design", "topology_diagram", "addon_list", "addon_deploy", "addon_remove"})
        EXPECT_TRUE(s.agents->tools().lookup(name)) << name;
    // The tool is called directly, without a model or an approval, so its answer shows just what
    // the daemon loaded from addons.json.
    auto listed = nalvo::testing::run_task(s.agents->tools().lookup("addon_list")->call(json::object()),
                                           nalvo::testing::test_runtime());
    ASSERT_TRUE(listed) << listed.error().message;
    EXPECT_EQ(*listed, json::parse(R"([{"config":{"mode":"block"},"created_ms":5,"id":"addon-waf-1",
        "kind":"waf","name":"edge","scope":"project","scope_id":"p1","status":"active"}])"));
}

TEST(DaemonStart, FolderOrListenerFailureStopsTheStartWithTheSystemsText) {
    {
        TestDaemon td;
        // A plain file sits where a parent of the data folder belongs, so making the folder fails
        // with the system's own text. Unlike a permission failure, this also happens when the
        // tests run as root.
        write_text(td.dir / "agent", "a file where the folder goes");
        auto r = start_agent_daemon(start_for(td.dir, td.service, StartInputs{}));
        ASSERT_FALSE(r);
        EXPECT_NE(r.error().full().find("Not a directory"), std::string::npos) << r.error().full();
        EXPECT_EQ(r.error().code, nalvo::core::Code::Storage);
    }
    {
        TestDaemon td;
        // The test keeps its own share of the clock, so it can still look at sleepers and move
        // time after the failed start has destroyed everything else.
        auto timing = std::make_shared<nalvo::testing::SteppedTiming>();
        StartInputs in;
        in.timing = timing;
        in.serve.bind_address_for_test = "192.0.2.1";  // no interface has it
        auto r = start_agent_daemon(start_for(td.dir, td.service, in));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().full(), "Cannot assign requested address");
        EXPECT_EQ(r.error().code, nalvo::core::Code::Unavailable);
        // The sampler that had started is gone with the failed start: time passing wakes nobody.
        const auto seen = td.service.request_count();
        // No sleeper may be left on the clock. Moving it five minutes and finding the request
        // count unchanged checks the same thing from the service's side.
        EXPECT_EQ(timing->sleeping(), 0u);
        timing->advance(std::chrono::minutes(5));
        EXPECT_EQ(td.service.request_count(), seen);
    }
}

}  // namespace
}  // namespace vqn::daemon::testing
