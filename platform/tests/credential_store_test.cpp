// The stand-in stores that tests of the session code rely on.
#include "platform/credential_store.hpp"

#include <gtest/gtest.h>

#include "platform/testing/failing_credential_store.hpp"

namespace {

using nalvo::platform::CredentialErrorKind;
using nalvo::platform::CredentialKey;
using nalvo::platform::MemoryCredentialStore;
using nalvo::testing::FailingCredentialStore;

// Checks the two in-memory credential stores against each other's contract: a missing entry must
// be told apart from a store that cannot be used, and a refused write must leave nothing behind.
TEST(MemoryCredentialStore, NoEntryIsItsOwnOutcome) {
    MemoryCredentialStore store;
    const CredentialKey key{"s", "a"};
    EXPECT_EQ(store.get(key).error().kind, CredentialErrorKind::NoEntry);
    EXPECT_EQ(store.remove(key).error().kind, CredentialErrorKind::NoEntry);
    // The explicit length keeps the embedded zero byte; built from the literal alone, the string
    // would end after "a".
    ASSERT_TRUE(store.set(key, std::string("a\0b", 3)));
    EXPECT_EQ(store.get(key).value(), std::string("a\0b", 3));
    EXPECT_EQ(store.get({"s", "b"}).error().kind, CredentialErrorKind::NoEntry);
}

TEST(FailingCredentialStore, FailsOnlyTheChosenOperations) {
    FailingCredentialStore store({.get = false, .set = true, .remove = false});
    const CredentialKey key{"s", "a"};
    auto w = store.set(key, "x");
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error().kind, CredentialErrorKind::Unavailable);
    // NoEntry shows that the refused write never reached the backing store.
    EXPECT_EQ(store.get(key).error().kind, CredentialErrorKind::NoEntry);
    store.set_failures({.get = true, .set = false, .remove = true});
    ASSERT_TRUE(store.set(key, "x"));
    EXPECT_EQ(store.get(key).error().kind, CredentialErrorKind::Unavailable);
    // Reading through the store fails by now, so the backing store is asked directly whether the
    // write arrived.
    EXPECT_EQ(store.backing().get(key).value(), "x");
}

}  // namespace
