// Model listing against a scripted model API: the list shapes, the 300-character cut, every error
// text, the time-out, the Anthropic request, and which key each origin receives.
#include <gtest/gtest.h>

#include "core/testing/temp_dir.hpp"
#include "model_peer.hpp"
#include "vqn-llm/settings.hpp"

namespace vqn::llm {
namespace {

using nalvo::platform::MemoryCredentialStore;
using nalvo::testing::ScopedEnv;
using nalvo::testing::ScriptedAnswer;
using testing::ModelPeer;
using testing::run;

struct CleanEnv {
    ScopedEnv a{"ANTHROPIC_API_KEY", nullptr};
    ScopedEnv o{"OPENAI_API_KEY", nullptr};
    ScopedEnv r{"RELAYGATE_API_KEY", nullptr};
};

std::shared_ptr<LlmState> fresh_state() {
    return start_llm_state({"none", std::nullopt, std::nullopt, nullptr}, std::nullopt, nullptr,
                           testing::test_http())
        .state;
}

RouteAnswer list(const LlmState& state, LlmBody body, ModelListOptions options = {}) {
    return run(llm_models(state, std::move(body), options));
}

TEST(LlmModels, ListShapes) {
    CleanEnv env;
    struct Case {
        const char* why;
        const char* answer;
        unsigned status;
        const char* body;
    };
    const Case cases[] = {
        {"data objects, sorted and without repeats", R"({"data":[{"id":"b"},{"id":"a"},{"id":"b"}]})", 200,
         R"({"models":["a","b"]})"},
        {"models with names, strings and junk", R"({"models":[{"name":"m1"},"m2",7]})", 200,
         R"({"models":["m1","m2"]})"},
        {"an array of strings is the list", R"(["z","y"])", 200, R"({"models":["y","z"]})"},
        {"id before name", R"({"data":[{"id":"i","name":"n"},{"id":3,"name":"n2"},{}]})", 200,
         R"({"models":["i","n2"]})"},
        {"data wins over models", R"({"data":["d"],"models":["m"]})", 200, R"({"models":["d"]})"},
        {"data not an array falls to models", R"({"data":{},"models":["m"]})", 200, R"({"models":["m"]})"},
        {"an empty list", R"({"data":[]})", 200, R"({"models":[]})"},
        {"no list", R"({"object":"list"})", 502, R"({"error":"không thấy danh sách model"})"},
        {"a scalar", "3", 502, R"({"error":"không thấy danh sách model"})"},
    };
    auto state = fresh_state();
    for (const auto& c : cases) {
        ModelPeer peer;
        peer.models_answer("/v1/models", ScriptedAnswer::json(200, c.answer));
        auto answer = list(*state, {"relaygate", peer.openai_base() + "//", "", std::nullopt});
        EXPECT_EQ(answer.status, c.status) << c.why;
        EXPECT_EQ(answer.body.dump(), c.body) << c.why;
        EXPECT_EQ(peer.last().target, "/v1/models") << c.why;
    }
}

TEST(LlmModels, ErrorTexts) {
    CleanEnv env;
    auto state = fresh_state();
    // A long answer in two-byte letters: the cut counts characters, not bytes.
    std::string long_body;
    for (int i = 0; i < 400; ++i) long_body += "\xc3\xa1";
    std::string cut;
    for (int i = 0; i < 300; ++i) cut += "\xc3\xa1";
    {
        ModelPeer peer;
        ScriptedAnswer a;
        a.status = 401;
        a.body = long_body;
        peer.models_answer("/v1/models", a);
        auto answer = list(*state, {"openai", peer.openai_base(), "", "sk"});
        EXPECT_EQ(answer.status, 502u);
        EXPECT_EQ(answer.body["error"], "401 Unauthorized: " + cut);
    }
    for (unsigned status : {444u, 599u}) {
        ModelPeer peer;
        peer.models_answer("/v1/models", ScriptedAnswer::json(status, "x"));
        auto answer = list(*state, {"openai", peer.openai_base(), "", "sk"});
        EXPECT_EQ(answer.status, 502u);
        EXPECT_EQ(answer.body["error"], std::to_string(status) + " <unknown status code>: x");
    }
    {
        ModelPeer peer;
        peer.models_answer("/v1/models", ModelPeer::html_200());
        auto answer = list(*state, {"openai", peer.openai_base(), "", std::nullopt});
        EXPECT_EQ(answer.status, 502u);
        EXPECT_TRUE(
            answer.body["error"].get<std::string>().starts_with("phản hồi không phải JSON: [json.exception"));
    }
    {
        ModelPeer peer;
        peer.models_answer("/v1/models", ModelPeer::dropped());
        auto answer = list(*state, {"openai", peer.openai_base(), "", std::nullopt});
        EXPECT_EQ(answer.status, 502u);
        EXPECT_TRUE(answer.body["error"].get<std::string>().starts_with("GET " + peer.openai_base() +
                                                                        "/models: network: "))
            << answer.body.dump();
    }
    {
        ModelPeer peer;
        ScriptedAnswer a;
        a.raw = "HTTP/1.1 200 OK\r\nContent-Length: 50\r\n\r\n[\"a\"";
        peer.models_answer("/v1/models", a);
        auto answer = list(*state, {"openai", peer.openai_base(), "", std::nullopt});
        EXPECT_EQ(answer.status, 502u);
        EXPECT_TRUE(answer.body["error"].get<std::string>().starts_with("network: "))
            << "reading fails: the transport error";
    }
    auto anthropic = list(*state, {"anthropic", "", "", std::nullopt});
    EXPECT_EQ(anthropic.status, 502u);
    EXPECT_EQ(anthropic.body.dump(), R"({"error":"thiếu ANTHROPIC_API_KEY"})");
    auto refused = list(*state, {"demo", "", "", std::nullopt});
    EXPECT_EQ(refused.status, 422u);
    EXPECT_EQ(refused.body.dump(), R"({"error":"provider không hỗ trợ"})");
    auto relaygate = list(*state, {"relaygate", " ", "", std::nullopt});
    EXPECT_EQ(relaygate.status, 422u);
}

TEST(LlmModels, TimeOutBeforeTheHeadAndWhileReading) {
    CleanEnv env;
    auto state = fresh_state();
    const ModelListOptions quick{std::chrono::milliseconds(200)};
    {
        ModelPeer peer;
        auto hold = std::make_shared<nalvo::testing::Hold>();
        peer.models_answer("/v1/models", ModelPeer::stalled(hold, ScriptedAnswer::json(200, "[]")));
        auto answer = list(*state, {"openai", peer.openai_base(), "", std::nullopt}, quick);
        hold->release();
        EXPECT_EQ(answer.status, 502u);
        EXPECT_TRUE(answer.body["error"].get<std::string>().starts_with("GET " + peer.openai_base() +
                                                                        "/models: network: "))
            << answer.body.dump();
    }
    {
        ModelPeer peer;
        auto hold = std::make_shared<nalvo::testing::Hold>();
        ScriptedAnswer a = ScriptedAnswer::json(200, R"(["a"])");
        a.hold_body = hold;
        peer.models_answer("/v1/models", a);
        auto answer = list(*state, {"openai", peer.openai_base(), "", std::nullopt}, quick);
        hold->release();
        EXPECT_EQ(answer.status, 502u);
        EXPECT_TRUE(answer.body["error"].get<std::string>().starts_with("network: ")) << answer.body.dump();
    }
}

TEST(LlmModels, AnthropicRequest) {
    CleanEnv env;
    ScopedEnv key("ANTHROPIC_API_KEY", "ak-env");
    ModelPeer peer;
    peer.models_answer("/v1/models", ScriptedAnswer::json(200, R"({"data":[{"id":"claude-x"}]})"));
    auto answer = list(*fresh_state(), {"anthropic", peer.root() + "/", "", std::nullopt});
    ASSERT_EQ(answer.status, 200u) << answer.body.dump();
    EXPECT_EQ(answer.body.dump(), R"({"models":["claude-x"]})");
    const auto req = peer.last();
    EXPECT_EQ(req.target, "/v1/models?limit=1000");
    EXPECT_EQ(req.header("x-api-key"), "ak-env");
    EXPECT_EQ(req.header("anthropic-version"), "2023-06-01");
}

TEST(LlmModels, KeysByOrigin) {
    CleanEnv env;
    nalvo::testing::TempDir dir;
    ModelPeer saved_for;
    ModelPeer other("127.0.0.2");
    for (auto* p : {&saved_for, &other}) p->models_answer("/v1/models", ScriptedAnswer::json(200, "[]"));
    auto store = std::make_shared<MemoryCredentialStore>();
    auto state = start_llm_state({"none", std::nullopt, std::nullopt, nullptr}, dir / "llm.json",
                                 std::make_shared<LlmKeychain>(store, "llm-x"), testing::test_http())
                     .state;
    ASSERT_EQ(put_llm(*state, {"relaygate", saved_for.openai_base(), "m", "sk-stored"}).status, 200u);

    ASSERT_EQ(list(*state, {"openai", saved_for.openai_base(), "", std::nullopt}).status, 200u);
    EXPECT_EQ(saved_for.last().header("authorization"), "Bearer sk-stored")
        << "another provider, same origin";

    ASSERT_EQ(list(*state, {"relaygate", other.openai_base(), "", std::nullopt}).status, 200u);
    EXPECT_EQ(other.last().header_count("authorization"), 0u)
        << "the second origin never sees the stored key";

    {
        ScopedEnv env_key("RELAYGATE_API_KEY", "sk-env");
        ASSERT_EQ(list(*state, {"relaygate", other.openai_base(), "", ""}).status, 200u);
        EXPECT_EQ(other.last().header("authorization"), "Bearer sk-env")
            << "an empty key falls to the environment";
    }
    ASSERT_EQ(list(*state, {"relaygate", other.openai_base(), "", "sk-given"}).status, 200u);
    EXPECT_EQ(other.last().header("authorization"), "Bearer sk-given");
    EXPECT_EQ(get_llm(*state)["base_url"], saved_for.openai_base()) << "listing changes nothing";
}

}  // namespace
}  // namespace vqn::llm
