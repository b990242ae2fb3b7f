// A remembered sign-in kept in a real Secret Service, then forgotten by the next sign-in.
#include <gtest/gtest.h>

#include "core/testing/private_keyring.hpp"
#include "vqns_fixture.hpp"

namespace {

using namespace vqns_test;

nalvo::testing::PrivateKeyring& keyring() {
    static nalvo::testing::PrivateKeyring k;
    return k;
}

class KeyringSignIn : public VqnsTest {};

TEST_F(KeyringSignIn, RememberedSessionLivesInTheKeyring) {
    if (!keyring().running()) GTEST_SKIP() << keyring().failure();
    use_store(nalvo::platform::make_secret_service_store());
    const nalvo::platform::CredentialKey key{std::string(vqns::kSessionService),
                                             std::string(vqns::kSessionAccount)};
    const std::string access = token({{"sub", "k1"}});
    peer.on("POST", kLoginPath,
            ScriptedAnswer::json(200, json({{"mfaRequired", true}, {"mfaToken", "m"}}).dump()));
    peer.on("POST", kMfaPath,
            ScriptedAnswer::json(200, json({{"accessToken", access}, {"refreshToken", "r"}}).dump()));

    ASSERT_TRUE(vqns::vqns_login_body(st(), config(), "k1@example", "pw", true));
    auto done = vqns::vqns_mfa_verify_body(st(), "123456", false);
    ASSERT_TRUE(done);
    ASSERT_TRUE(session());
    EXPECT_TRUE(session()->remember);

    // Read back through a store of its own: what the keyring holds, not what we cached.
    auto fresh = nalvo::platform::make_secret_service_store();
    auto kept_text = fresh->get(key);
    ASSERT_TRUE(kept_text) << kept_text.error().text;
    EXPECT_EQ(*kept_text, vqns::session_json(session()->session));
    EXPECT_TRUE(vqns::session_marker_exists(st()));

    // The next sign-in, not remembered, forgets the kept copy.
    peer.replace("POST", kLoginPath,
                 ScriptedAnswer::json(200, json({{"accessToken", token({{"sub", "k2"}})}}).dump()));
    ASSERT_TRUE(vqns::vqns_login_body(st(), config(), "k2@example", "pw", false));
    auto gone = fresh->get(key);
    ASSERT_FALSE(gone);
    EXPECT_TRUE(gone.error().no_entry());
    EXPECT_FALSE(vqns::session_marker_exists(st()));
}

}  // namespace
