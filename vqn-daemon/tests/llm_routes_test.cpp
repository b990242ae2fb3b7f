// The model settings routes over HTTP: the view, the refusals of PUT, where the key goes (store,
// memory, never the file), what a failed save leaves, concurrent saves, and the model listing.
#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <thread>

#include "core/files.hpp"
#include "daemon_fixture.hpp"
#include "platform/testing/failing_credential_store.hpp"

namespace vqn::daemon::testing {
namespace {

using nalvo::platform::MemoryCredentialStore;

// Drives a started daemon through its model settings routes, with a scripted model service
// standing in for the provider. A test saves settings with put_body and call, then compares places
// that must agree: the view GET returns, llm.json read by file_json, and the authorization header
// the model service received from chat_once. Restarts drop the handle and start again with the
// same folder and inputs, so only what was stored can come back.
struct ModelApi {
    ScriptedPeer peer;
    explicit ModelApi(std::string address = "127.0.0.1") : peer(std::move(address)) {
        peer.on(
            "POST", "/v1/chat/completions",
            ScriptedAnswer::json(200, R"({"choices":[{"message":{"role":"assistant","content":"hi"}}]})"));
        // Unsorted and with b twice, so the listing test can tell that the answer is sorted and
        // has each id once.
        peer.on("GET", "/v1/models",
                ScriptedAnswer::json(200, R"({"data":[{"id":"b"},{"id":"a"},{"id":"b"}]})"));
    }
    std::string base() const { return peer.base_url() + "/v1"; }
};

// A missing key and an empty one mean different things to PUT: nullopt leaves api_key out and a
// known key is kept for the same origin, while "" is sent and clears it.
std::string put_body(const std::string& provider, const std::string& base, const std::string& model,
                     std::optional<std::string> key = std::nullopt) {
    json b{{"provider", provider}, {"base_url", base}, {"model", model}};
    if (key) b["api_key"] = *key;
    return b.dump();
}

std::filesystem::path llm_json(TestDaemon& td) {
    return data_folder(td.dir) / "llm.json";
}

json file_json(TestDaemon& td) {
    auto text = nalvo::core::read_file(llm_json(td));
    // A missing file gives null and an unparsable one the string "not json", so neither can equal
    // an expected settings object.
    if (!text) return json();
    return nalvo::core::parse_untrusted(*text).value_or(json("not json"));
}

// Asks the daemon's current provider directly, not over a route, and returns 0 on success and 1 on
// failure. It blocks until the reply is in, so the model peer's last request is then this chat.
int chat_once(TestDaemon& td) {
    std::vector<llm::ChatMessage> messages{llm::UserMessage{"hi"}};
    auto r = nalvo::testing::run_task(td.parts().models->provider()->chat("sys", messages, {}),
                                      nalvo::testing::test_runtime());
    return r ? 0 : 1;
}

TEST(LlmRoutes, RefusalsAnswer422AndChangeNothing) {
    TestDaemon td;
    ASSERT_TRUE(td.start());
    // The first body lacks both URL and model, and so pins that the URL is checked first. A model
    // of two spaces counts as none, and a model left out is refused like a blank one.
    struct Case {
        std::string body;
        std::string message;
    } cases[] = {
        {put_body("relaygate", "", ""), "Relaygate cần base URL (vd https://<host>/v1)"},  // before the model
        {put_body("openai", "ftp://models.example.test", "m"),
         "base URL phải bắt đầu bằng http:// hoặc https://"},
        {put_body("openai", "models.example.test", "m"), "base URL phải bắt đầu bằng http:// hoặc https://"},
        {put_body("gemini", "", "m"), "provider không hỗ trợ"},
        {put_body("openai", "", "  "), "chưa chọn model"},
        {R"({"provider":"openai"})", "chưa chọn model"},
        {put_body("anthropic", "", "claude"), "thiếu ANTHROPIC_API_KEY"},
    };
    for (const auto& c : cases) {
        auto a = call(td.d(), "PUT", "/api/llm", c.body);
        EXPECT_EQ(a.status, 422u) << c.body;
        EXPECT_EQ(body_json(a), (json{{"error", c.message}})) << c.body;
    }
    EXPECT_FALSE(std::filesystem::exists(llm_json(td)));
    EXPECT_EQ(body_json(call(td.d(), "GET", "/api/llm"))["label"], "chưa cấu hình");
}

TEST(LlmRoutes, TheBodyReaderRefusesInPlainText) {
    TestDaemon td;
    ASSERT_TRUE(td.start());
    // call() adds a JSON content type to a non-empty body, so the untyped request needs a probe of
    // its own.
    HttpProbe probe(td.d().port());
    auto untyped =
        probe.request("PUT", "/api/llm", {{"x-vqn-key", td.d().key()}}, put_body("openai", "", "m"));
    ASSERT_TRUE(untyped);
    EXPECT_EQ(untyped->status, 415u);
    EXPECT_EQ(untyped->header("content-type").value_or(""), "text/plain; charset=utf-8");
    // Broken JSON is 400, while well-formed JSON without provider, or with a number for it, is
    // 422.
    EXPECT_EQ(call(td.d(), "PUT", "/api/llm", "{").status, 400u);
    auto shape = call(td.d(), "PUT", "/api/llm", R"({"model":"m"})");
    EXPECT_EQ(shape.status, 422u);
    EXPECT_TRUE(shape.body.starts_with("Failed to deserialize the JSON body")) << shape.body;
    EXPECT_EQ(call(td.d(), "POST", "/api/llm/models", R"({"provider":7})").status, 422u);
}

TEST(LlmRoutes, SavedSettingsKeepTheKeyOutOfTheFileAndAClearedKeyStaysCleared) {
    ModelApi model;
    auto store = std::make_shared<MemoryCredentialStore>();
    StartInputs in;
    in.store = store;
    TestDaemon td;
    ASSERT_TRUE(td.start(in));
    auto a = call(td.d(), "PUT", "/api/llm", put_body("openai", " " + model.base() + " ", "  m1 ", "sk-1"));
    ASSERT_EQ(a.status, 200u) << a.body;
    EXPECT_EQ(body_json(a), (json{{"base_url", model.base()},
                                  {"has_key", true},
                                  {"label", "openai:m1"},
                                  {"model", "m1"},
                                  {"provider", "openai"},
                                  {"providers", {"relaygate", "openai", "anthropic"}}}));
    EXPECT_EQ(file_json(td),
              (json{{"provider", "openai"}, {"base_url", model.base()}, {"model", "m1"}, {"api_key", ""}}));
    EXPECT_EQ(body_json(call(td.d(), "GET", "/api/health"))["llm"], "openai:m1");
    EXPECT_EQ(body_json(call(td.d(), "GET", "/api/llm")), body_json(a));

    // No key in the body keeps the known one, and chats use it.
    a = call(td.d(), "PUT", "/api/llm", put_body("openai", model.base(), "m2"));
    EXPECT_EQ(body_json(a)["has_key"], true);
    EXPECT_EQ(chat_once(td), 0);
    EXPECT_EQ(model.peer.requests().back().header("authorization").value_or(""), "Bearer sk-1");

    // The key survives a restart through the store.
    td.handle.reset();
    // The same store goes in again; the file has no key to offer, so has_key can only come from
    // the store.
    ASSERT_TRUE(td.start(in));
    EXPECT_EQ(body_json(call(td.d(), "GET", "/api/llm"))["has_key"], true);

    // An empty key clears it, in the store too, so a restart still knows none.
    a = call(td.d(), "PUT", "/api/llm", put_body("openai", model.base(), "m2", ""));
    EXPECT_EQ(body_json(a)["has_key"], false);
    EXPECT_EQ(file_json(td)["api_key"], "");
    td.handle.reset();
    ASSERT_TRUE(td.start(in));
    EXPECT_EQ(body_json(call(td.d(), "GET", "/api/llm"))["has_key"], false);
}

TEST(LlmRoutes, WithoutAStoreTheKeyStaysInMemoryAndTheFileHasNone) {
    ModelApi model;
    StartInputs in;
    in.store = std::make_shared<nalvo::testing::FailingCredentialStore>();
    TestDaemon td;
    ASSERT_TRUE(td.start(in));
    // This store as built by default cannot hold the key, yet the save is answered 200: the key
    // lives only in the running daemon.
    auto a = call(td.d(), "PUT", "/api/llm", put_body("openai", model.base(), "m1", "sk-mem"));
    ASSERT_EQ(a.status, 200u) << a.body;
    EXPECT_EQ(body_json(a)["has_key"], true);
    EXPECT_EQ(file_json(td)["api_key"], "");
    EXPECT_EQ(chat_once(td), 0);
    EXPECT_EQ(model.peer.requests().back().header("authorization").value_or(""), "Bearer sk-mem");
}

TEST(LlmRoutes, AFailedSaveLeavesProviderSettingsAndFileAsTheyWere) {
    ModelApi model;
    // The second flag makes writes fail. With the kind Failed a refused write fails the whole
    // save, unlike the default-built store of the test before, where the key stays in memory.
    auto refusing = std::make_shared<nalvo::testing::FailingCredentialStore>(
        nalvo::testing::CredentialFailures{false, true, false}, nalvo::platform::CredentialErrorKind::Failed);
    StartInputs in;
    in.store = refusing;
    TestDaemon td;
    ASSERT_TRUE(td.start(in));
    refusing->set_failures({false, false, false});
    ASSERT_EQ(call(td.d(), "PUT", "/api/llm", put_body("openai", model.base(), "m1", "sk-1")).status, 200u);
    const std::string file_before = nalvo::core::read_file(llm_json(td)).value_or("");
    const json view_before = body_json(call(td.d(), "GET", "/api/llm"));

    // The store refuses the new key.
    refusing->set_failures({false, true, false});
    // Model and key both change here, so a half-applied save would show in the view, the file or
    // the later chat.
    auto a = call(td.d(), "PUT", "/api/llm", put_body("openai", model.base(), "m2", "sk-2"));
    EXPECT_EQ(a.status, 422u);
    EXPECT_TRUE(body_json(a)["error"].get<std::string>().starts_with(
        "không lưu được khoá vào Keychain của hệ điều hành: "))
        << a.body;
    EXPECT_EQ(body_json(call(td.d(), "GET", "/api/llm")), view_before);
    EXPECT_EQ(nalvo::core::read_file(llm_json(td)).value_or(""), file_before);

    // The file cannot be replaced: a folder stands where it goes.
    refusing->set_failures({false, false, false});
    std::filesystem::remove(llm_json(td));
    // Replacing a folder with a file fails whatever the user's permissions, so the save fails
    // after its checks have passed.
    std::filesystem::create_directory(llm_json(td));
    a = call(td.d(), "PUT", "/api/llm", put_body("openai", model.base(), "m3"));
    EXPECT_EQ(a.status, 422u);
    EXPECT_TRUE(body_json(a)["error"].get<std::string>().starts_with("lưu cấu hình LLM: ")) << a.body;
    EXPECT_EQ(body_json(call(td.d(), "GET", "/api/llm")), view_before);
    EXPECT_TRUE(std::filesystem::is_directory(llm_json(td)));
    EXPECT_EQ(chat_once(td), 0);
    EXPECT_EQ(model.peer.requests().back().header("authorization").value_or(""), "Bearer sk-1");
}

TEST(LlmRoutes, AKeyNeverTravelsToAnotherOrigin) {
    ModelApi first;
    // A second loopback address gives the two services different hosts, so their origins differ
    // whatever their ports.
    ModelApi second("127.0.0.2");
    TestDaemon td;
    ASSERT_TRUE(td.start());
    ASSERT_EQ(call(td.d(), "PUT", "/api/llm", put_body("openai", first.base(), "m1", "sk-1")).status, 200u);
    auto a = call(td.d(), "PUT", "/api/llm", put_body("openai", second.base(), "m1"));
    ASSERT_EQ(a.status, 200u) << a.body;
    EXPECT_EQ(body_json(a)["has_key"], false);
    EXPECT_EQ(chat_once(td), 0);
    // The one request in all is the chat: saving the settings does not contact the service.
    ASSERT_EQ(second.peer.request_count(), 1u);
    EXPECT_FALSE(second.peer.requests()[0].header("authorization"));
}

TEST(LlmRoutes, ConcurrentSavesLeaveAFileThatMatchesTheSettings) {
    ModelApi model;
    TestDaemon td;
    ASSERT_TRUE(td.start());
    std::vector<std::future<unsigned>> puts;
    for (int i = 0; i < 20; ++i) {
        // launch::async gives each save a thread of its own, and i is captured by value because
        // the loop goes on changing it.
        puts.push_back(std::async(std::launch::async, [&, i] {
            return call(td.d(), "PUT", "/api/llm",
                        put_body("openai", model.base(), "m" + std::to_string(i), "k"))
                .status;
        }));
    }
    // All saves must be over before file and view are read, or the two reads could straddle one.
    for (auto& p : puts) EXPECT_EQ(p.get(), 200u);
    const json file = file_json(td);
    const json view = body_json(call(td.d(), "GET", "/api/llm"));
    // Which save wins is not fixed, so the file is compared with the view: if m7 came last, both
    // must say m7.
    EXPECT_EQ(file["model"], view["model"]);
    EXPECT_EQ(file["provider"], view["provider"]);
    EXPECT_EQ(file["base_url"], view["base_url"]);
    EXPECT_EQ(view["label"], "openai:" + view["model"].get<std::string>());
}

TEST(LlmRoutes, ModelListingAnswersTheIdsOr502) {
    ModelApi model;
    TestDaemon td;
    ASSERT_TRUE(td.start());
    // Listing needs no model, so a blank one is accepted here, where PUT would refuse it.
    auto a = call(td.d(), "POST", "/api/llm/models", put_body("openai", model.base(), ""));
    ASSERT_EQ(a.status, 200u) << a.body;
    EXPECT_EQ(body_json(a), (json{{"models", {"a", "b"}}}));
    // A 200 answer without data is still a failure of the model service, so the route gives 502;
    // the missing URL below is the caller's and gives 422.
    model.peer.replace("GET", "/v1/models", ScriptedAnswer::json(200, R"({"nothing":1})"));
    a = call(td.d(), "POST", "/api/llm/models", put_body("openai", model.base(), ""));
    EXPECT_EQ(a.status, 502u);
    EXPECT_EQ(body_json(a), (json{{"error", "không thấy danh sách model"}}));
    a = call(td.d(), "POST", "/api/llm/models", put_body("relaygate", "", ""));
    EXPECT_EQ(a.status, 422u);
}

}  // namespace
}  // namespace vqn::daemon::testing
