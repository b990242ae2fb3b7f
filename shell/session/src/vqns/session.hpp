// The signed-in service session's inner parts: the slot behind the session lock, the copy kept in
// the credential store with its marker file, and the token helpers the whole subsystem shares.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/credential_store.hpp"
#include "shell/vqns/service_session.hpp"

namespace nalvo::shell::vqns {

inline constexpr std::string_view kSessionService = "cloud.nalvo.nalvo-desk";
inline constexpr std::string_view kSessionAccount = "vqns-session";
inline constexpr std::string_view kSessionMarkerName = "session-kept";
inline constexpr std::string_view kAudience = "nalvo";

struct Session {
    std::string iam;
    std::string cloud;
    std::string audit;
    std::string migration;
    std::string business;
    std::string refresh_path;
    std::string logout_path;
    std::string access;
    std::string refresh;

    friend bool operator==(const Session&, const Session&) = default;
};

struct ActiveSession {
    Session session;
    std::uint64_t id = 0;
    bool remember = false;
};

// The next value of the session's id counter; the first is 1.
std::uint64_t next_session_id(SessionState& state);

// The guard of the session slot: holds the session lock while it lives.
class SessionGuard {
public:
    std::optional<ActiveSession>& slot() { return *slot_; }

private:
    friend SessionGuard lock_session(SessionState& state);
    SessionGuard(std::unique_lock<std::mutex> lock, std::optional<ActiveSession>* slot)
        : lock_(std::move(lock)), slot_(slot) {}
    std::unique_lock<std::mutex> lock_;
    std::optional<ActiveSession>* slot_;
};

SessionGuard lock_session(SessionState& state);

// Serialises work on the kept copy (forget, persist) so it always holds the latest session. It is
// taken before the session lock, never after, and no credential-store work runs under the session
// lock itself.
std::unique_lock<std::mutex> lock_persist(SessionState& state);

std::optional<ActiveSession> clone_session_opt(const std::optional<ActiveSession>& slot);
ActiveSession clone_session(const ActiveSession& session);

// Claims of a JWT (the payload segment, either base64 alphabet); empty when undecodable.
nlohmann::json decode_token_claims(std::string_view token);
std::optional<std::uint64_t> token_exp(std::string_view token);
bool audience_ok(std::string_view access_token);

// Whole seconds since 1970 from the session's clock.
std::uint64_t unix_now_secs(const SessionState& state);

// The whole body as one JSON value; null for anything else (and for nesting deeper than 256).
nlohmann::json parse_json_body(std::string_view body);

struct Tokens {
    std::string access;
    std::string refresh;
};
Tokens extract_tokens(const nlohmann::json& answer);
// The first of `keys` whose member is a text that is not blank (White_Space only), as it is; empty
// when there is none.
std::string first_text(const nlohmann::json& value, std::initializer_list<std::string_view> keys);

// The compact Session JSON of the kept copy, keys in the record's order.
std::string session_json(const Session& session);

struct CredentialEntry {
    std::shared_ptr<platform::CredentialStore> store;
    platform::CredentialKey key;

    [[nodiscard]] platform::CredentialResult<std::string> get() const { return store->get(key); }
    [[nodiscard]] platform::CredentialResult<void> set(std::string_view secret) const {
        return store->set(key, secret);
    }
    [[nodiscard]] platform::CredentialResult<void> remove() const { return store->remove(key); }
};
[[nodiscard]] std::expected<CredentialEntry, platform::CredentialError> session_credential_entry(
    const SessionState& state);
std::string credential_error_text(const platform::CredentialError& error);
void delete_session_entry(const SessionState& state);

std::optional<std::filesystem::path> session_marker_path(const SessionState& state);
bool session_marker_exists(const SessionState& state);
void remove_session_marker(const SessionState& state);

// Stores the session when `remember` is set; turns `remember` off when storing fails.
void persist_session(const SessionState& state, ActiveSession& session);
// Deletes the kept copy when the marker exists.
void forget_stored_session(const SessionState& state);
// Empties the slot and forgets the kept copy when the slot holds this id.
void clear_session_if(SessionState& state, std::uint64_t id);

// One exchange with the service on the session's time-outs.
[[nodiscard]] core::Result<VqnsResponse> send_session_http(const SessionState& state, std::string_view method,
                                                           std::string_view url,
                                                           std::optional<std::string_view> bearer,
                                                           std::optional<std::string_view> body,
                                                           std::optional<std::string_view> idempotency_key);
// The same, an answer whose body was cut short still given as an answer (the gate's reading).
[[nodiscard]] core::Result<ServiceAnswer> exchange_session_http(
    const SessionState& state, std::string_view method, std::string_view url,
    std::optional<std::string_view> bearer, std::optional<std::string_view> body,
    std::optional<std::string_view> idempotency_key);

// One best-effort POST to the logout endpoint when a logout path is set; the outcome is dropped.
void post_logout(const SessionState& state, std::string_view iam, std::string_view logout_path,
                 std::string_view access, std::string_view refresh);

}  // namespace nalvo::shell::vqns
