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

// Runs list_models against a scripted HTTP peer on loopback and checks the returned ids or the
// error text, then the request the peer recorded. A peer needs its answer scripted before list()
// is called, because run() blocks until the listing has ended. list() reads the current settings
// from a snapshot of the state. A state from fresh_state() has no settings file and no keychain,
// so a key can come just from the body or the environment. CleanEnv therefore has to be alive
// before a listing: it takes the three key variables out of the environment for as long as it
// lives.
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

using Ids = std::vector<std::string>;

// A listing for the current settings of `state`, as the daemon asks for one once the body passed
// its checks.
Result<Ids> list(const LlmState& state, const LlmBody& body, ModelListOptions options = {}) {
    // EXPECT rather than ASSERT, because a fatal gtest assertion needs a function returning void.
    // The listing still runs after a refused body.
    EXPECT_TRUE(validate_llm_body(body)) << body.provider;
    return run(list_models(state.snapshot(), body, state.http().rt(), options));
}

// A success gives a marker text, so an unexpected list shows up as a plain mismatch instead of a
// read of an error that is not there.
std::string error_of(const Result<Ids>& listed) {
    return listed ? "<listed>" : listed.error().message;
}

TEST(ListModels, ListShapes) {
    CleanEnv env;
    struct Case {
        const char* why;
        const char* answer;
        Ids models;
        const char* error;  // nullptr: the answer is a list
    };
    // Entries without a usable string are dropped rather than failing the list: 7 and {} vanish,
    // while {"id":3,"name":"n2"} falls through to its name because the id is no string. The first
    // case turns b, a, b into a, b.
    const Case cases[] = {
        {"data objects, sorted and without repeats",
         R"({"data":[{"id":"b"},{"id":"a"},{"id":"b"}]})",
         {"a", "b"},
         nullptr},
        {"models with names, strings and junk",
         R"({"models":[{"name":"m1"},"m2",7]})",
         {"m1", "m2"},
         nullptr},
        {"an array of strings is the list", R"(["z","y"])", {"y", "z"}, nullptr},
        {"id before name",
         R"({"data":[{"id":"i","name":"n"},{"id":3,"name":"n2"},{}]})",
         {"i", "n2"},
         nullptr},
        {"data wins over models", R"({"data":["d"],"models":["m"]})", {"d"}, nullptr},
        {"data not an array falls to models", R"({"data":{},"models":["m"]})", {"m"}, nullptr},
        {"an empty list", R"({"data":[]})", {}, nullptr},
        {"no list", R"({"object":"list"})", {}, "không thấy danh sách model"},
        {"a scalar", "3", {}, "không thấy danh sách model"},
    };
    auto state = fresh_state();
    for (const auto& c : cases) {
        // A fresh peer for each case, so last() can only be the request of this case.
        ModelPeer peer;
        peer.models_answer("/v1/models", ScriptedAnswer::json(200, c.answer));
        // The base URL ends in "/v1//" here, yet the recorded target must be "/v1/models":
        // trailing slashes are dropped before the path is joined.
        auto listed = list(*state, {"relaygate", peer.openai_base() + "//", "", std::nullopt});
        if (c.error) {
            EXPECT_EQ(error_of(listed), c.error) << c.why;
        } else {
            ASSERT_TRUE(listed) << c.why << ": " << listed.error().full();
            EXPECT_EQ(*listed, c.models) << c.why;
        }
        EXPECT_EQ(peer.last().target, "/v1/models") << c.why;
    }
}

TEST(ListModels, ErrorTexts) {
    CleanEnv env;
    auto state = fresh_state();
    // A long answer in two-byte letters: the cut counts characters, not bytes.
    std::string long_body;
    // 400 letters make 800 bytes, and the expected text keeps 300 letters, which is 600 bytes. A
    // cut at 300 bytes would keep 150 letters and fail the comparison.
    for (int i = 0; i < 400; ++i) long_body += "\xc3\xa1";
    std::string cut;
    for (int i = 0; i < 300; ++i) cut += "\xc3\xa1";
    {
        ModelPeer peer;
        ScriptedAnswer a;
        a.status = 401;
        a.body = long_body;
        peer.models_answer("/v1/models", a);
        EXPECT_EQ(error_of(list(*state, {"openai", peer.openai_base(), "", "sk"})),
                  "401 Unauthorized: " + cut);
    }
    for (unsigned status : {444u, 599u}) {
        ModelPeer peer;
        peer.models_answer("/v1/models", ScriptedAnswer::json(status, "x"));
        EXPECT_EQ(error_of(list(*state, {"openai", peer.openai_base(), "", "sk"})),
                  std::to_string(status) + " <unknown status code>: x");
    }
    {
        ModelPeer peer;
        peer.models_answer("/v1/models", ModelPeer::html_200());
        // Only the start is compared, since the rest is the JSON library's own wording.
        EXPECT_TRUE(error_of(list(*state, {"openai", peer.openai_base(), "", std::nullopt}))
                        .starts_with("phản hồi không phải JSON: [json.exception"));
    }
    {
        ModelPeer peer;
        peer.models_answer("/v1/models", ModelPeer::dropped());
        const std::string error = error_of(list(*state, {"openai", peer.openai_base(), "", std::nullopt}));
        EXPECT_TRUE(error.starts_with("GET " + peer.openai_base() + "/models: network: ")) << error;
    }
    {
        ModelPeer peer;
        ScriptedAnswer a;
        // The head promises 50 bytes and 4 arrive. The failure comes after the head, so the text
        // starts at "network: ", without the method and URL that a connection dropped before the
        // head gets.
        a.raw = "HTTP/1.1 200 OK\r\nContent-Length: 50\r\n\r\n[\"a\"";
        peer.models_answer("/v1/models", a);
        EXPECT_TRUE(
            error_of(list(*state, {"openai", peer.openai_base(), "", std::nullopt})).starts_with("network: "))
            << "reading fails: the transport error";
    }
    {
        // A refusal whose body was cut short is still the refusal, with its status.
        ModelPeer peer;
        ScriptedAnswer a;
        a.raw = "HTTP/1.1 401 Unauthorized\r\nContent-Length: 50\r\n\r\n{\"err";
        peer.models_answer("/v1/models", a);
        auto refused = list(*state, {"openai", peer.openai_base(), "", "sk"});
        ASSERT_FALSE(refused);
        // The text stops after the colon: the fragment that did arrive is not quoted.
        EXPECT_EQ(refused.error().message, "401 Unauthorized: ");
        EXPECT_EQ(refused.error().http_status, 401);
    }
    // The base URL is empty and no peer is scripted, so the missing key has to be found before a
    // request is made.
    EXPECT_EQ(error_of(list(*state, {"anthropic", "", "", std::nullopt})), "thiếu ANTHROPIC_API_KEY");
    // Bodies the checks refuse never come to a listing.
    auto refused = validate_llm_body({"demo", "", "", std::nullopt});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "provider không hỗ trợ");
    EXPECT_FALSE(validate_llm_body({"relaygate", " ", "", std::nullopt}));
}

TEST(ListModels, TimeOutBeforeTheHeadAndWhileReading) {
    CleanEnv env;
    auto state = fresh_state();
    const ModelListOptions quick{std::chrono::milliseconds(200)};
    {
        ModelPeer peer;
        auto hold = std::make_shared<nalvo::testing::Hold>();
        peer.models_answer("/v1/models", ModelPeer::stalled(hold, ScriptedAnswer::json(200, "[]")));
        const std::string error =
            error_of(list(*state, {"openai", peer.openai_base(), "", std::nullopt}, quick));
        // Released only once the listing has returned, so nothing but the 200 ms limit can have
        // ended it.
        hold->release();
        EXPECT_TRUE(error.starts_with("GET " + peer.openai_base() + "/models: network: ")) << error;
    }
    {
        ModelPeer peer;
        auto hold = std::make_shared<nalvo::testing::Hold>();
        ScriptedAnswer a = ScriptedAnswer::json(200, R"(["a"])");
        // The head goes out at once and the body waits, which moves the time-out into the reading.
        // The error then loses its "GET url" part.
        a.hold_body = hold;
        peer.models_answer("/v1/models", a);
        const std::string error =
            error_of(list(*state, {"openai", peer.openai_base(), "", std::nullopt}, quick));
        hold->release();
        EXPECT_TRUE(error.starts_with("network: ")) << error;
    }
}

TEST(ListModels, AnthropicRequest) {
    CleanEnv env;
    // Declared after env, so it is undone first and the cleared variable is put back before
    // CleanEnv ends.
    ScopedEnv key("ANTHROPIC_API_KEY", "ak-env");
    ModelPeer peer;
    peer.models_answer("/v1/models", ScriptedAnswer::json(200, R"({"data":[{"id":"claude-x"}]})"));
    auto listed = list(*fresh_state(), {"anthropic", peer.root() + "/", "", std::nullopt});
    ASSERT_TRUE(listed) << listed.error().full();
    EXPECT_EQ(*listed, Ids{"claude-x"});
    const auto req = peer.last();
    // The answer was scripted under the bare path, while the recorded target keeps the query.
    EXPECT_EQ(req.target, "/v1/models?limit=1000");
    EXPECT_EQ(req.header("x-api-key"), "ak-env");
    EXPECT_EQ(req.header("anthropic-version"), "2023-06-01");
}

TEST(ListModels, KeysByOrigin) {
    CleanEnv env;
    nalvo::testing::TempDir dir;
    ModelPeer saved_for;
    // Another loopback address gives another host, and so an origin that differs from the first
    // peer's whatever the ports are.
    ModelPeer other("127.0.0.2");
    for (auto* p : {&saved_for, &other}) p->models_answer("/v1/models", ScriptedAnswer::json(200, "[]"));
    auto store = std::make_shared<MemoryCredentialStore>();
    auto state = start_llm_state({"none", std::nullopt, std::nullopt, nullptr}, dir / "llm.json",
                                 std::make_shared<LlmKeychain>(store, "llm-x"), testing::test_http())
                     .state;
    // Saving stores the key together with the origin of this base URL. The listings below differ
    // in provider, origin and body key, and that pair decides which of them may use it.
    ASSERT_TRUE(save_settings(*state, {"relaygate", saved_for.openai_base(), "m", "sk-stored"}));

    ASSERT_TRUE(list(*state, {"openai", saved_for.openai_base(), "", std::nullopt}).has_value());
    EXPECT_EQ(saved_for.last().header("authorization"), "Bearer sk-stored")
        << "another provider, same origin";

    ASSERT_TRUE(list(*state, {"relaygate", other.openai_base(), "", std::nullopt}).has_value());
    EXPECT_EQ(other.last().header_count("authorization"), 0u)
        << "the second origin never sees the stored key";

    {
        ScopedEnv env_key("RELAYGATE_API_KEY", "sk-env");
        ASSERT_TRUE(list(*state, {"relaygate", other.openai_base(), "", ""}).has_value());
        EXPECT_EQ(other.last().header("authorization"), "Bearer sk-env")
            << "an empty key falls to the environment";
    }
    ASSERT_TRUE(list(*state, {"relaygate", other.openai_base(), "", "sk-given"}).has_value());
    EXPECT_EQ(other.last().header("authorization"), "Bearer sk-given");
    EXPECT_EQ(settings_view(*state).base_url, saved_for.openai_base()) << "listing changes nothing";
}

}  // namespace
}  // namespace vqn::llm
