// The sign-in flow and its extra steps: the pending sign-in slot behind the sign-in lock, the
// shared end of every step (`finish_sign_in_step`) and the blocking body of each sign-in command.
// Each body runs as one job on the blocking pool and answers a VqnsResponse or an error text.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/error.hpp"
#include "shell/vqns/config.hpp"
#include "shell/vqns/service_http.hpp"
#include "shell/vqns/service_session.hpp"

namespace nalvo::shell::vqns {

inline constexpr std::string_view kNoStepBody = R"({"signedIn":false})";
inline constexpr std::string_view kChangeStepBody = R"({"signedIn":false,"step":"change"})";
inline constexpr std::string_view kEnrollStepBody = R"({"signedIn":false,"step":"enroll"})";
inline constexpr std::string_view kForbiddenStepBody = R"({"signedIn":false,"step":"forbidden"})";
inline constexpr std::string_view kExpiredStepBody = R"({"signedIn":false,"step":"expired"})";
// Set to false in a signed-in answer whose session was to be kept but could not be stored.
inline constexpr std::string_view kNotKeptMember = "kept";
inline constexpr std::string_view kInvalidCode = "invalid code";
inline constexpr std::string_view kInvalidEmail = "invalid email";
inline constexpr std::string_view kInvalidInput = "invalid input";
inline constexpr std::string_view kInvalidPassword = "invalid password";

inline constexpr std::string_view kPasswordChangePath = "/api/v1/auth/password/change-required";
inline constexpr std::string_view kPasswordForgotPath = "/api/v1/auth/password/forgot";
inline constexpr std::string_view kPasswordResetPath = "/api/v1/auth/password/reset";
inline constexpr std::string_view kEnrollStartPath = "/api/v1/auth/mfa/enroll:start";
inline constexpr std::string_view kEnrollCompletePath = "/api/v1/auth/mfa/enroll:complete";

// A one-time code: exactly six bytes, each "0" to "9" (full-width and other digits are not ASCII
// digits).
bool is_six_ascii_digits(std::string_view code);

// The claims copied from the access token into the signed-in answer, in this order.
inline constexpr std::string_view SIGN_IN_CLAIMS[] = {
    "sub",      "email",        "name",  "preferred_username", "given_name", "family_name", "org_id",
    "org_name", "organization", "roles", "org_roles",          "exp",        "amr",         "mfa",
};

struct MfaStep {
    std::string mfa_token;
};
struct ChangeStep {
    std::string change_token;
};
struct EnrollStep {
    std::string enroll_token;
    std::optional<std::string> start_answer;
};
struct RecoveryStep {
    nlohmann::json answer;  // the completion answer without its "recoveryCodes"
};
using PendingStep = std::variant<MfaStep, ChangeStep, EnrollStep, RecoveryStep>;

struct PendingSignIn {
    ServiceEndpoints endpoints;
    PendingStep step;
    bool remember = false;
};

class SignInGuard {
public:
    std::optional<PendingSignIn>& slot() { return *slot_; }

private:
    friend SignInGuard lock_sign_in(SessionState& state);
    SignInGuard(std::unique_lock<std::mutex> lock, std::optional<PendingSignIn>* slot)
        : lock_(std::move(lock)), slot_(slot) {}
    std::unique_lock<std::mutex> lock_;
    std::optional<PendingSignIn>* slot_;
};

SignInGuard lock_sign_in(SessionState& state);

using StepPredicate = bool (*)(const PendingStep&);
bool is_mfa_pending(const PendingStep& step);
bool is_change_pending(const PendingStep& step);
bool is_enroll_pending(const PendingStep& step);
bool is_recovery_pending(const PendingStep& step);

std::optional<PendingSignIn> take_pending_sign_in(SessionState& state, StepPredicate predicate);
void restore_pending_sign_in(SessionState& state, PendingSignIn pending);
std::string pending_token(const PendingStep& step);

// A step the service accepted: the sign-in it belongs to and the service's 2xx answer.
struct StepExchange {
    PendingSignIn pending;
    VqnsResponse response;
};
using StepAccepted = std::function<VqnsResponse(StepExchange& step)>;
// Posts a pending sign-in's step and settles it: on a network failure the sign-in goes back into
// the slot and the error text is the result; an answer outside 2xx goes through map_step_failure;
// a 2xx answer is handed to `accepted`.
[[nodiscard]] core::Result<VqnsResponse> send_pending_step(SessionState& state, PendingSignIn pending,
                                                           std::string_view path, const nlohmann::json& body,
                                                           const StepAccepted& accepted);
// send_pending_step for a step whose accepted answer ends the sign-in or names its next step.
[[nodiscard]] core::Result<VqnsResponse> send_finishing_step(SessionState& state, PendingSignIn pending,
                                                             std::string_view path,
                                                             const nlohmann::json& body);
VqnsResponse map_step_failure(SessionState& state, PendingSignIn pending, VqnsResponse response);
VqnsResponse expired_answer();
VqnsResponse sign_in_answer(std::uint16_t status, std::string body, std::optional<std::string> request_id);
VqnsResponse finish_sign_in_step(SessionState& state, ServiceEndpoints endpoints,
                                 const nlohmann::json& answer, bool remember, std::uint16_t status,
                                 std::optional<std::string> request_id);
// finish_sign_in_step over a 2xx answer of the service: its body read as JSON, its status and request id.
VqnsResponse finish_answered_step(SessionState& state, ServiceEndpoints endpoints, bool remember,
                                  VqnsResponse answer);
std::string signed_in_result(std::string_view access_token, const nlohmann::json* answer);
nlohmann::json sanitize_user_json(const nlohmann::json& value);
nlohmann::json parse_json_or_null(std::string_view body);

// The blocking bodies of the sign-in commands, with their decoded arguments.
[[nodiscard]] core::Result<VqnsResponse> vqns_login_body(SessionState& state, const VqnsConfig& config,
                                                         const std::string& email,
                                                         const std::string& password, bool remember);
[[nodiscard]] core::Result<VqnsResponse> vqns_mfa_verify_body(SessionState& state, const std::string& code,
                                                              bool recovery);
void vqns_mfa_cancel_body(SessionState& state);
[[nodiscard]] core::Result<VqnsResponse> vqns_password_change_body(SessionState& state,
                                                                   const std::string& new_password);
[[nodiscard]] core::Result<VqnsResponse> vqns_password_forgot_body(SessionState& state,
                                                                   const VqnsConfig& config,
                                                                   const std::string& email);
[[nodiscard]] core::Result<VqnsResponse> vqns_password_reset_body(SessionState& state,
                                                                  const VqnsConfig& config,
                                                                  const std::string& email,
                                                                  const std::string& code,
                                                                  const std::string& new_password);
[[nodiscard]] core::Result<VqnsResponse> vqns_mfa_enroll_start_body(SessionState& state);
[[nodiscard]] core::Result<VqnsResponse> vqns_mfa_enroll_complete_body(SessionState& state,
                                                                       const std::string& code);
[[nodiscard]] core::Result<VqnsResponse> vqns_recovery_ack_body(SessionState& state);

}  // namespace nalvo::shell::vqns
