// The credential store: secrets kept by the desktop's Secret Service (libsecret), addressed by a
// service name and an account name. There is no plaintext fallback: without a Secret Service every
// operation fails and the caller decides what that means. The in-memory store lives beside it.
#pragma once

#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace nalvo::platform {

struct CredentialKey {
    std::string service;
    std::string account;

    friend auto operator<=>(const CredentialKey&, const CredentialKey&) = default;
};

enum class CredentialErrorKind {
    NoEntry,      // nothing is stored under the key
    Unavailable,  // no Secret Service answered
    Failed,       // the store answered with an error
};

struct CredentialError {
    CredentialErrorKind kind = CredentialErrorKind::Failed;
    std::string text;  // never holds a secret

    bool no_entry() const { return kind == CredentialErrorKind::NoEntry; }
};

template <class T>
using CredentialResult = std::expected<T, CredentialError>;

// Extra item attributes beside service and account (for example the origin a key was saved for).
using CredentialAttributes = std::map<std::string, std::string>;

class CredentialStore {
public:
    virtual ~CredentialStore() = default;

    // The secret stored under the key, byte for byte; NoEntry when there is none.
    [[nodiscard]] virtual CredentialResult<std::string> get(const CredentialKey& key) = 0;
    // Stores the secret under the key, replacing any earlier one.
    [[nodiscard]] virtual CredentialResult<void> set(const CredentialKey& key, std::string_view secret,
                                                     const CredentialAttributes& extra = {}) = 0;
    // Deletes the secret; NoEntry when there was none.
    [[nodiscard]] virtual CredentialResult<void> remove(const CredentialKey& key) = 0;
    // The extra attributes stored with the secret; NoEntry when there is none.
    [[nodiscard]] virtual CredentialResult<CredentialAttributes> attributes(const CredentialKey& key) = 0;
};

// The Secret Service store on the session bus.
std::shared_ptr<CredentialStore> make_secret_service_store();

// Keeps secrets in memory, for tests and for a daemon that runs without a Secret Service.
class MemoryCredentialStore final : public CredentialStore {
public:
    [[nodiscard]] CredentialResult<std::string> get(const CredentialKey& key) override;
    [[nodiscard]] CredentialResult<void> set(const CredentialKey& key, std::string_view secret,
                                             const CredentialAttributes& extra = {}) override;
    [[nodiscard]] CredentialResult<void> remove(const CredentialKey& key) override;
    [[nodiscard]] CredentialResult<CredentialAttributes> attributes(const CredentialKey& key) override;

    std::size_t size() const;

private:
    struct Item {
        std::string secret;
        CredentialAttributes extra;
    };
    mutable std::mutex mutex_;
    std::map<CredentialKey, Item> items_;
};

}  // namespace nalvo::platform
