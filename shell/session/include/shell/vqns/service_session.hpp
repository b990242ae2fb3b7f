// The signed-in service session as one object: the session and pending sign-in slots, the kept
// copy in the credential store, renewal, restore, sign-out and the gate every service request
// passes. It is built once by the composition root from its dependencies and handed to the
// command bodies; two sessions in one process share nothing.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "core/clock.hpp"
#include "core/error.hpp"
#include "core/runtime.hpp"
#include "platform/credential_store.hpp"
#include "shell/agentd_slot.hpp"
#include "shell/vqns/config.hpp"
#include "shell/vqns/service_http.hpp"

namespace nalvo::shell::vqns {

inline constexpr std::string_view kNoSession = "no session";
inline constexpr std::string_view kPathNotAllowed = "path not allowed";

struct ServiceSessionDeps {
    std::shared_ptr<const core::Clock> clock;           // required
    std::shared_ptr<platform::CredentialStore> store;   // required: where the kept copy lives
    std::optional<std::filesystem::path> app_data_dir;  // none: nothing is kept between runs
    ServiceHttpTimeouts timeouts;                       // of every exchange with the service
};

// One request through the gate: a path under "/api/v1/" and, when no target is named, the cloud
// base URL.
struct GateRequest {
    std::string_view method;
    std::string_view path;
    std::optional<std::string_view> body;
    std::optional<std::string_view> idempotency_key;
    std::optional<std::string_view> target;
};

// What the local agent daemon is started with from the signed-in session: the service's base URLs
// as stored at sign-in and the claims of the access token.
struct SignedInView {
    std::string iam;
    std::string cloud;
    std::string audit;
    std::string migration;
    std::string business;
    nlohmann::json claims;
};

struct SessionState;

class ServiceSession {
public:
    explicit ServiceSession(ServiceSessionDeps deps);
    ~ServiceSession();
    ServiceSession(const ServiceSession&) = delete;
    ServiceSession& operator=(const ServiceSession&) = delete;

    // The folder the session was set up with; evidence and the web view's data live under it too.
    [[nodiscard]] const std::optional<std::filesystem::path>& app_data_dir() const;

    // Sign-in and its extra steps. Each is blocking (one job on the blocking pool) and answers a
    // VqnsResponse or an error text.
    [[nodiscard]] core::Result<VqnsResponse> login(const VqnsConfig& config, const std::string& email,
                                                   const std::string& password, bool remember);
    [[nodiscard]] core::Result<VqnsResponse> mfa_verify(const std::string& code, bool recovery);
    void mfa_cancel();
    [[nodiscard]] core::Result<VqnsResponse> password_change(const std::string& new_password);
    [[nodiscard]] core::Result<VqnsResponse> password_forgot(const VqnsConfig& config,
                                                             const std::string& email);
    [[nodiscard]] core::Result<VqnsResponse> password_reset(const VqnsConfig& config,
                                                            const std::string& email, const std::string& code,
                                                            const std::string& new_password);
    [[nodiscard]] core::Result<VqnsResponse> mfa_enroll_start();
    [[nodiscard]] core::Result<VqnsResponse> mfa_enroll_complete(const std::string& code);
    [[nodiscard]] core::Result<VqnsResponse> recovery_ack();

    // Renewal. The first two run at once: session expiry takes only the session lock, which is
    // never held across credential-store work.
    void set_auto_renew(bool enabled);
    [[nodiscard]] std::optional<std::uint64_t> session_exp() const;
    [[nodiscard]] core::Result<VqnsResponse> renew();
    [[nodiscard]] core::Result<VqnsResponse> switch_org(const std::string& organization_id);

    // Null (nothing kept) or the signed-in / forbidden answer.
    [[nodiscard]] core::Result<std::optional<VqnsResponse>> restore(const VqnsConfig& config);
    // Empties both slots, forgets the kept copy and revokes the session's refresh token (best effort).
    void logout();
    // The whole sign-out task: starts the local daemon's stop without waiting for it, then signs out
    // on the blocking pool.
    boost::asio::awaitable<void> logout_task(core::Runtime& runtime);
    // Stops the local agent daemon, if one runs, as a task of its own; the handle says when it ended.
    [[nodiscard]] std::future<void> stop_daemon(core::Runtime& runtime);
    // The slot of the local agent daemon, which the agent commands fill and sign-out empties.
    [[nodiscard]] DaemonSlot& daemon_slot();

    // The pages' `vqns_request`: their own path check for writing methods, then the gate.
    [[nodiscard]] core::Result<VqnsResponse> page_request(const GateRequest& request);
    // The gate itself, for every other caller (the credential-file commands, the daemon's service
    // transport): blocking, request in, answer out.
    [[nodiscard]] core::Result<VqnsResponse> call(const GateRequest& request);
    // The signed-in principal's access-token claims; nothing when signed out.
    [[nodiscard]] std::optional<nlohmann::json> principal_claims() const;
    // The signed-in session's base URLs and token claims, read under one hold of the session lock;
    // nothing when signed out.
    [[nodiscard]] std::optional<SignedInView> signed_in() const;

    // Keeps the session from going while a call handed to another thread is still to run: the
    // destructor waits until every hold is let go. Empty once the session has begun to go.
    [[nodiscard]] std::shared_ptr<void> hold();

    // The implementation, for tests that stage a slot directly.
    [[nodiscard]] SessionState& state_for_test() { return *state_; }

private:
    std::mutex holds_mutex_;
    std::condition_variable holds_released_;
    std::size_t holds_ = 0;
    bool closing_ = false;
    std::unique_ptr<SessionState> state_;
};

// A session on the system clock, the Secret Service and the given folder: what the program uses.
[[nodiscard]] std::unique_ptr<ServiceSession> make_service_session(
    std::optional<std::filesystem::path> app_data_dir);

}  // namespace nalvo::shell::vqns
