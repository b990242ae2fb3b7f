// The libsecret store against a real Secret Service of the test's own.
#include <gtest/gtest.h>

#include "core/testing/private_keyring.hpp"
#include "platform/credential_store.hpp"

namespace {

using nalvo::platform::CredentialErrorKind;
using nalvo::platform::CredentialKey;

// Exercises the store from make_secret_service_store on one keyring that both tests share. Each
// test asks for the keyring first and skips with its failure text when it is not running, then
// makes a store of its own. What is written stays in the keyring and not in the store object, so
// the tests keep to different keys.
nalvo::testing::PrivateKeyring& keyring() {
    // One keyring for the whole executable: libsecret keeps its bus connection for the process.
    static nalvo::testing::PrivateKeyring k;
    return k;
}

TEST(SecretServiceStore, WritesReadsReplacesAndDeletes) {
    if (!keyring().running()) GTEST_SKIP() << keyring().failure();
    auto store = nalvo::platform::make_secret_service_store();
    const CredentialKey key{"cloud.nalvo.nalvo-desk", "vqns-session"};
    const CredentialKey other{"cloud.nalvo.nalvo-desk", "another"};

    auto missing = store->get(key);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind, CredentialErrorKind::NoEntry);

    const std::string secret = "{\"access\":\"a.b.c\",\"name\":\"Nguy\xE1\xBB\x85n\"}";
    ASSERT_TRUE(store->set(key, secret)) << store->set(key, secret).error().text;
    ASSERT_TRUE(store->set(other, "x"));
    EXPECT_EQ(store->get(key).value_or("?"), secret);  // byte for byte

    ASSERT_TRUE(store->set(key, "second"));
    EXPECT_EQ(store->get(key).value_or("?"), "second");
    // Both keys share their first member, so this value survives only if replacing goes by the
    // whole key.
    EXPECT_EQ(store->get(other).value_or("?"), "x");

    ASSERT_TRUE(store->remove(key));
    auto gone = store->get(key);
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().kind, CredentialErrorKind::NoEntry);
    // Removing an entry that is gone is an error of its own kind, not a silent success.
    auto again = store->remove(key);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().kind, CredentialErrorKind::NoEntry);
    EXPECT_EQ(store->get(other).value_or("?"), "x");
}

TEST(SecretServiceStore, KeepsExtraAttributesWithTheSecret) {
    if (!keyring().running()) GTEST_SKIP() << keyring().failure();
    auto store = nalvo::platform::make_secret_service_store();
    const CredentialKey key{"cloud.nalvo.test", "llm"};
    ASSERT_TRUE(store->set(key, "k1", {{"origin", "https://a.example"}}));
    // The origin differs from the first write, yet the key is the same: the item has to be
    // replaced, not joined by a second one.
    ASSERT_TRUE(store->set(key, "k2", {{"origin", "https://b.example"}}));
    EXPECT_EQ(store->get(key).value_or("?"), "k2");
    auto attrs = store->attributes(key);
    ASSERT_TRUE(attrs);
    EXPECT_EQ(attrs->at("origin"), "https://b.example");
    ASSERT_TRUE(store->remove(key));
}

}  // namespace
