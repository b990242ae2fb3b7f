// The service session's public face: each member is the matching routine run on this session's
// own state.
#include "shell/vqns/service_session.hpp"

#include "core/fatal.hpp"
#include "vqns/gate.hpp"
#include "vqns/renewal.hpp"
#include "vqns/restore.hpp"
#include "vqns/session_state.hpp"
#include "vqns/sign_in.hpp"

namespace nalvo::shell::vqns {

namespace {

// Takes the dependencies by reference and moves them only after the test, so the check sees them
// intact. The new state goes straight into state_ from the constructor's initialiser.
SessionState* checked(ServiceSessionDeps& deps) {
    // A session without a clock or a store is a wiring fault of the program, not outside input.
    if (!deps.clock || !deps.store)
        core::fatal("service session: a clock and a credential store are required");
    return new SessionState(std::move(deps));
}

}  // namespace

ServiceSession::ServiceSession(ServiceSessionDeps deps) : state_(checked(deps)) {}

// Setting closing_ under the mutex stops new holds, and the wait gives the mutex up so that
// existing ones can be released. Members are destroyed only after this body, so state_ outlives
// every hold. The thread that destroys the session must not own a hold itself, or the wait would
// not end.
ServiceSession::~ServiceSession() {
    std::unique_lock lock(holds_mutex_);
    closing_ = true;
    holds_released_.wait(lock, [this] { return holds_ == 0; });
}

// Keeps the session alive while the returned pointer or a copy of it exists. Copies share one
// count: a hold copied three times adds one to holds_ and gives it back when the last copy goes.
// Null means the session is closing, so the caller must test the result before using the session.
std::shared_ptr<void> ServiceSession::hold() {
    std::lock_guard lock(holds_mutex_);
    if (closing_) return nullptr;
    ++holds_;
    // The pointer refers to the session but does not own it; its deleter only lowers the count.
    return std::shared_ptr<void>(this, [](ServiceSession* session) {
        std::lock_guard released(session->holds_mutex_);
        // Notifying with the mutex still held keeps the condition variable alive: the destructor
        // cannot leave its wait until this lock is released.
        if (--session->holds_ == 0) session->holds_released_.notify_all();
    });
}

// The reference points into state_ and is valid only as long as the session is.
const std::optional<std::filesystem::path>& ServiceSession::app_data_dir() const {
    return state_->app_data_dir;
}

core::Result<VqnsResponse> ServiceSession::login(const VqnsConfig& config, const std::string& email,
                                                 const std::string& password, bool remember) {
    return vqns_login_body(*state_, config, email, password, remember);
}

core::Result<VqnsResponse> ServiceSession::mfa_verify(const std::string& code, bool recovery) {
    return vqns_mfa_verify_body(*state_, code, recovery);
}

void ServiceSession::mfa_cancel() {
    vqns_mfa_cancel_body(*state_);
}

core::Result<VqnsResponse> ServiceSession::password_change(const std::string& new_password) {
    return vqns_password_change_body(*state_, new_password);
}

core::Result<VqnsResponse> ServiceSession::password_forgot(const VqnsConfig& config,
                                                           const std::string& email) {
    return vqns_password_forgot_body(*state_, config, email);
}

core::Result<VqnsResponse> ServiceSession::password_reset(const VqnsConfig& config, const std::string& email,
                                                          const std::string& code,
                                                          const std::string& new_password) {
    return vqns_password_reset_body(*state_, config, email, code, new_password);
}

core::Result<VqnsResponse> ServiceSession::mfa_enroll_start() {
    return vqns_mfa_enroll_start_body(*state_);
}

core::Result<VqnsResponse> ServiceSession::mfa_enroll_complete(const std::string& code) {
    return vqns_mfa_enroll_complete_body(*state_, code);
}

core::Result<VqnsResponse> ServiceSession::recovery_ack() {
    return vqns_recovery_ack_body(*state_);
}

void ServiceSession::set_auto_renew(bool enabled) {
    vqns_set_auto_renew_body(*state_, enabled);
}

std::optional<std::uint64_t> ServiceSession::session_exp() const {
    return vqns_session_exp_body(*state_);
}

core::Result<VqnsResponse> ServiceSession::renew() {
    return vqns_renew_body(*state_);
}

core::Result<VqnsResponse> ServiceSession::switch_org(const std::string& organization_id) {
    return vqns_switch_org_body(*state_, organization_id);
}

// Without a marker file this gives the empty optional before the credential store is asked, though
// the configuration is validated first.
core::Result<std::optional<VqnsResponse>> ServiceSession::restore(const VqnsConfig& config) {
    return vqns_restore_body(*state_, config);
}

// Runs on the calling thread, the logout request included, and leaves the daemon running;
// logout_task also starts the daemon's stop.
void ServiceSession::logout() {
    vqns_logout_body(*state_);
}

// Nothing happens until the returned awaitable is awaited, not even the daemon stop. It refers to
// this session's state and to the runtime, so both must outlive it.
boost::asio::awaitable<void> ServiceSession::logout_task(core::Runtime& runtime) {
    return vqns_logout_task(*state_, runtime);
}

std::future<void> ServiceSession::stop_daemon(core::Runtime& runtime) {
    return state_->daemon.spawn_stop(runtime);
}

DaemonSlot& ServiceSession::daemon_slot() {
    return state_->daemon;
}

// A refused method or path returns here, before the session's state is used.
core::Result<VqnsResponse> ServiceSession::page_request(const GateRequest& request) {
    if (auto ok = vqns_request_path_check(request.method, request.path); !ok)
        return std::unexpected(ok.error());
    return call(request);
}

// Makes no path check of its own, so a request whose method and path come from a page must enter
// through page_request.
core::Result<VqnsResponse> ServiceSession::call(const GateRequest& request) {
    return service_gateway_call(*state_, request.method, request.path, request.body, request.idempotency_key,
                                request.target);
}

// Nothing means no session; an empty object means there is a session whose token could not be
// decoded.
std::optional<nlohmann::json> ServiceSession::principal_claims() const {
    auto guard = lock_session(*state_);
    if (!guard.slot()) return std::nullopt;
    return decode_token_claims(guard.slot()->session.access);
}

// The services and the claims are copied under one lock, so they belong to the same session even
// if another replaces it right after. The view carries the claims but neither token.
std::optional<SignedInView> ServiceSession::signed_in() const {
    auto guard = lock_session(*state_);
    if (!guard.slot()) return std::nullopt;
    const Session& s = guard.slot()->session;
    return SignedInView{s.iam, s.cloud, s.audit, s.migration, s.business, decode_token_claims(s.access)};
}

// Without a data directory there is no place for the marker, so the session works for this run but
// is neither kept nor restored.
std::unique_ptr<ServiceSession> make_service_session(std::optional<std::filesystem::path> app_data_dir) {
    return std::make_unique<ServiceSession>(ServiceSessionDeps{
        core::system_clock(), platform::make_secret_service_store(), std::move(app_data_dir), {}});
}

}  // namespace nalvo::shell::vqns
