// Provider construction: defaults, the environment-key fallback, every refusal, and the hash that
// names the key's credential entry.
#include <gtest/gtest.h>

#include "core/testing/temp_dir.hpp"
#include "model_peer.hpp"
#include "vqn-llm/providers.hpp"
#include "vqn-llm/settings.hpp"

namespace vqn::llm {
namespace {

using nalvo::testing::ScopedEnv;

// Clears the three key variables for one test, restoring them after.
struct CleanEnv {
    // A key exported in the shell that runs the tests would otherwise be picked up by the
    // fallback, and the missing-key refusals would not happen.
    ScopedEnv a{"ANTHROPIC_API_KEY", nullptr};
    ScopedEnv o{"OPENAI_API_KEY", nullptr};
    ScopedEnv r{"RELAYGATE_API_KEY", nullptr};
};

// Null becomes an absent argument while "" stays present but empty, so one table of C strings can
// cover both.
std::optional<std::string> opt(const char* s) {
    return s ? std::optional<std::string>(s) : std::nullopt;
}

TEST(BuildProvider, RefusalsCarryTheirExactTexts) {
    CleanEnv env;
    struct Case {
        const char* why;
        const char* provider;
        const char* model;
        const char* base_url;
        const char* key;
        const char* error;
    };
    // Rows with two gaps pin the order of the checks: relaygate with neither base URL nor model
    // must report the base URL. The " openai" row supplies a model and a key, so only its id can
    // be refused, and the double space in the message is that blank echoed back.
    const Case cases[] = {
        {"empty environment, no key for anthropic", "anthropic", nullptr, nullptr, nullptr,
         "thiếu ANTHROPIC_API_KEY"},
        {"an empty key argument is no key", "anthropic", "m", nullptr, "", "thiếu ANTHROPIC_API_KEY"},
        {"a leading blank makes another id", " openai", "m", nullptr, "k", "provider không hỗ trợ:  openai"},
        {"ids are case-sensitive", "OpenAI", "m", nullptr, nullptr, "provider không hỗ trợ: OpenAI"},
        {"the start id of the desktop", "none", nullptr, nullptr, nullptr, "provider không hỗ trợ: none"},
        {"relaygate needs a base URL before a model", "relaygate", nullptr, nullptr, nullptr,
         "provider relaygate cần base URL"},
        {"relaygate with base URL but no model", "relaygate", nullptr, "https://g/v1", nullptr,
         "thiếu model cho provider relaygate"},
        {"openai needs a model", "openai", nullptr, nullptr, "k", "thiếu model cho provider openai"},
    };
    for (const auto& c : cases) {
        auto r = build_provider(c.provider, opt(c.model), opt(c.base_url), opt(c.key), testing::test_http());
        // A fatal check, because the next line reads the error, which exists only after a refusal.
        ASSERT_FALSE(r) << c.why;
        EXPECT_EQ(r.error().message, c.error) << c.why;
    }
}

TEST(BuildProvider, DefaultsAndSlashes) {
    CleanEnv env;
    // Declared after `env`, so it is destroyed first and the outer value is put back last.
    ScopedEnv key("ANTHROPIC_API_KEY", "env-key");
    auto a = build_provider("anthropic", std::nullopt, std::nullopt, std::nullopt, testing::test_http());
    ASSERT_TRUE(a);
    // The accessors below belong to the concrete class, so the cast also proves which class the id
    // selected.
    auto* anthropic = dynamic_cast<const AnthropicProvider*>(a->get());
    ASSERT_NE(anthropic, nullptr);
    EXPECT_EQ(anthropic->model(), "claude-sonnet-5-5");
    EXPECT_EQ(anthropic->base_url(), "https://api.anthropic.com");
    EXPECT_EQ(anthropic->max_tokens(), 4096u);

    auto o = build_provider("openai", "gpt", std::nullopt, std::nullopt, testing::test_http());
    ASSERT_TRUE(o);
    auto* openai = dynamic_cast<const OpenAiProvider*>(o->get());
    ASSERT_NE(openai, nullptr);
    EXPECT_EQ(openai->base_url(), "https://api.openai.com/v1");
    EXPECT_FALSE(openai->has_key()) << "no key anywhere is no error for openai";

    // The whole run of trailing slashes goes, not just one, while the two after the scheme stay.
    // These calls also succeed without a key and yield an OpenAiProvider.
    for (auto [given, stored] :
         {std::pair{"https://g/v1/", "https://g/v1"}, std::pair{"https://g/v1//", "https://g/v1"},
          std::pair{"https://g///", "https://g"}}) {
        auto r = build_provider("relaygate", "m", given, std::nullopt, testing::test_http());
        ASSERT_TRUE(r);
        EXPECT_EQ(dynamic_cast<const OpenAiProvider*>(r->get())->base_url(), stored);
    }
}

TEST(BuildProvider, EnvironmentKeyFallback) {
    CleanEnv env;
    {
        ScopedEnv r("RELAYGATE_API_KEY", "relay-env");
        auto p = build_provider("relaygate", "m", "https://g/v1", "", testing::test_http());
        ASSERT_TRUE(p);
        EXPECT_TRUE(dynamic_cast<const OpenAiProvider*>(p->get())->has_key())
            << "\"\" falls back to the variable";
    }
    {
        // A variable that is set but empty counts the same as one that is missing.
        ScopedEnv a("ANTHROPIC_API_KEY", "");
        auto p = build_provider("anthropic", std::nullopt, std::nullopt, std::nullopt, testing::test_http());
        ASSERT_FALSE(p);
        EXPECT_EQ(p.error().message, "thiếu ANTHROPIC_API_KEY");
    }
    ScopedEnv o("OPENAI_API_KEY", " spaced ");
    EXPECT_EQ(provider_key_from_env("openai"), " spaced ") << "returned exactly as set";
    // This lookup does not validate ids; refusing an unknown one is left to build_provider.
    EXPECT_EQ(provider_key_from_env("anything"), " spaced ") << "other ids read OPENAI_API_KEY";
    // The relay variable is unset again since its scope closed above, and relaygate does not
    // borrow the OpenAI key set here.
    EXPECT_EQ(provider_key_from_env("relaygate"), std::nullopt);
    // The bytes ff and fe never occur in valid UTF-8.
    ScopedEnv bad("ANTHROPIC_API_KEY", "\xff\xfe");
    EXPECT_EQ(provider_key_from_env("anthropic"), std::nullopt) << "not valid Unicode gives no key";
}

TEST(Fnv1a, KnownValuesAndAccountName) {
    EXPECT_EQ(hash_hex(fnv1a_hash("")), "cbf29ce484222325");
    // One byte means one round: XOR with 0x61, then multiply by the 64-bit FNV prime. Swapping the
    // two steps would give FNV-1 and another value.
    EXPECT_EQ(hash_hex(fnv1a_hash("a")), "af63dc4c8601ec8c");
    // Leading zeros are kept, so the text is 16 digits whatever the value.
    EXPECT_EQ(hash_hex(1), "0000000000000001");
    // Credential entries are found under this name, so changing the hash, the padding or the
    // prefix would orphan keys already stored.
    EXPECT_EQ(llm_key_account(""), "llm-cbf29ce484222325");
}

}  // namespace
}  // namespace vqn::llm
