// A credential store that fails chosen operations with a chosen kind and passes the rest to an
// in-memory store; tests use it to walk the failure paths of the code that keeps secrets.
#pragma once

#include <mutex>
#include <string>
#include <string_view>

#include "platform/credential_store.hpp"

namespace nalvo::testing {

struct CredentialFailures {
    bool get = true;  // get and attributes
    bool set = true;
    bool remove = true;
};

class FailingCredentialStore final : public platform::CredentialStore {
public:
    using Failures = CredentialFailures;
    explicit FailingCredentialStore(Failures failures = {}, platform::CredentialErrorKind kind =
                                                                platform::CredentialErrorKind::Unavailable);

    [[nodiscard]] platform::CredentialResult<std::string> get(const platform::CredentialKey& key) override;
    [[nodiscard]] platform::CredentialResult<void> set(
        const platform::CredentialKey& key, std::string_view secret,
        const platform::CredentialAttributes& extra = {}) override;
    [[nodiscard]] platform::CredentialResult<void> remove(const platform::CredentialKey& key) override;
    [[nodiscard]] platform::CredentialResult<platform::CredentialAttributes> attributes(
        const platform::CredentialKey& key) override;

    void set_failures(Failures failures);
    platform::MemoryCredentialStore& backing() { return backing_; }

private:
    platform::CredentialError error() const;

    mutable std::mutex mutex_;
    Failures failures_;
    platform::CredentialErrorKind kind_;
    platform::MemoryCredentialStore backing_;
};

}  // namespace nalvo::testing
