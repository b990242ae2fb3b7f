// The failing credential store: each chosen operation fails before the in-memory store is asked.
#include "platform/testing/failing_credential_store.hpp"

namespace nalvo::testing {

using platform::CredentialAttributes;
using platform::CredentialError;
using platform::CredentialKey;
using platform::CredentialResult;

// Each operation checks its failure flag first and either returns the configured error or goes on
// to the in-memory store. A failed call therefore never reads or changes what is stored. The flags
// can be switched between calls, while the error kind is fixed at construction.
FailingCredentialStore::FailingCredentialStore(Failures failures, platform::CredentialErrorKind kind)
    : failures_(failures), kind_(kind) {}

CredentialError FailingCredentialStore::error() const {
    return CredentialError{kind_, "credential store: unavailable (test)"};
}

// Replaces all the flags together; entries already stored are kept.
void FailingCredentialStore::set_failures(Failures failures) {
    std::lock_guard lock(mutex_);
    failures_ = failures;
}

CredentialResult<std::string> FailingCredentialStore::get(const CredentialKey& key) {
    {
        // The lock covers only the flag check and is released before the backing store is called.
        std::lock_guard lock(mutex_);
        if (failures_.get) return std::unexpected(error());
    }
    return backing_.get(key);
}

CredentialResult<void> FailingCredentialStore::set(const CredentialKey& key, std::string_view secret,
                                                   const CredentialAttributes& extra) {
    {
        std::lock_guard lock(mutex_);
        if (failures_.set) return std::unexpected(error());
    }
    return backing_.set(key, secret, extra);
}

CredentialResult<void> FailingCredentialStore::remove(const CredentialKey& key) {
    {
        std::lock_guard lock(mutex_);
        if (failures_.remove) return std::unexpected(error());
    }
    return backing_.remove(key);
}

CredentialResult<CredentialAttributes> FailingCredentialStore::attributes(const CredentialKey& key) {
    {
        std::lock_guard lock(mutex_);
        // Reading attributes shares the flag of get, so the two fail together.
        if (failures_.get) return std::unexpected(error());
    }
    return backing_.attributes(key);
}

}  // namespace nalvo::testing
