// The LLM key's entry on a real Secret Service of the test's own: the origin travels with the key,
// a new save replaces the old item, and a cleared key stays cleared for the next daemon start.
#include <gtest/gtest.h>

#include "core/testing/private_keyring.hpp"
#include "core/testing/temp_dir.hpp"
#include "model_peer.hpp"
#include "vqn-llm/settings.hpp"

namespace vqn::llm {
namespace {

nalvo::testing::PrivateKeyring& keyring() {
    // One keyring for the whole executable: libsecret keeps its bus connection for the process.
    static nalvo::testing::PrivateKeyring k;
    return k;
}

TEST(LlmKeychainOnSecretService, OriginTravelsWithTheKeyAndAClearedKeyStaysCleared) {
    if (!keyring().running()) GTEST_SKIP() << keyring().failure();
    nalvo::testing::ScopedEnv clear("RELAYGATE_API_KEY", nullptr);
    auto keychain = std::make_shared<LlmKeychain>(nalvo::platform::make_secret_service_store(),
                                                  llm_key_account("https://cloud.example\nuser-1"));
    EXPECT_EQ(keychain->get(), std::nullopt);

    ASSERT_TRUE(keychain->set("sk-1", "https://a.example"));
    ASSERT_TRUE(keychain->set("sk-2", "https://b.example")) << "another origin replaces the item";
    auto stored = keychain->get();
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->secret, "sk-2");
    EXPECT_EQ(stored->origin, "https://b.example");

    nalvo::testing::TempDir dir;
    const LlmStartConfig desktop{"none", std::nullopt, std::nullopt, nullptr};
    auto state = start_llm_state(desktop, dir / "llm.json", keychain, testing::test_http()).state;
    ASSERT_NE(state->keychain(), nullptr);
    ASSERT_TRUE(save_settings(*state, {"relaygate", "https://b.example/v1", "m", std::nullopt}));
    EXPECT_TRUE(settings_view(*state).has_key) << "the stored key belongs to this origin";

    ASSERT_TRUE(save_settings(*state, {"relaygate", "https://b.example/v1", "m", ""}));
    EXPECT_EQ(keychain->get(), std::nullopt);
    auto restarted = start_llm_state(desktop, dir / "llm.json", keychain, testing::test_http()).state;
    EXPECT_FALSE(settings_view(*restarted).has_key);
}

}  // namespace
}  // namespace vqn::llm
