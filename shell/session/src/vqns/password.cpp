// Password change (a sign-in step), forgotten password and reset.
#include "core/json.hpp"
#include "core/unicode.hpp"
#include "vqns/session.hpp"
#include "vqns/sign_in.hpp"

namespace nalvo::shell::vqns {

namespace {

using nlohmann::json;

// Checks the input of three password requests and passes them on as JSON. Forgot and reset stand
// alone: they take the service address from the given configuration and send no access token.
// Change is a step of a running sign-in, so it takes the pending entry from the session state and
// hands it on to complete that sign-in.
constexpr std::size_t kMaxEmailBytes = 254;
constexpr std::size_t kMaxPasswordChars = 256;

// Expects text already trimmed, so an address of spaces alone counts as empty. The limit is in
// bytes.
bool email_ok(std::string_view trimmed) {
    return !trimmed.empty() && trimmed.size() <= kMaxEmailBytes;
}

bool password_ok(std::string_view password) {
    // Counts characters, not bytes: 256 times "é" is 512 bytes and still passes.
    return !password.empty() && core::unicode::scalar_count(password) <= kMaxPasswordChars;
}

}  // namespace

core::Result<VqnsResponse> vqns_password_forgot_body(SessionState& state, const VqnsConfig& config,
                                                     const std::string& email) {
    auto endpoints = validate_service_config(config);
    if (!endpoints) return std::unexpected(endpoints.error());
    std::string_view trimmed = core::unicode::trim(email);
    if (!email_ok(trimmed)) return core::fail(core::Code::InvalidInput, std::string(kInvalidEmail));
    json body = json::object();
    body["email"] = std::string(trimmed);
    return send_session_http(state, "POST", endpoints->iam + std::string(kPasswordForgotPath), std::nullopt,
                             core::dump(body), std::nullopt);
}

core::Result<VqnsResponse> vqns_password_reset_body(SessionState& state, const VqnsConfig& config,
                                                    const std::string& email, const std::string& code,
                                                    const std::string& new_password) {
    auto endpoints = validate_service_config(config);
    if (!endpoints) return std::unexpected(endpoints.error());
    std::string_view trimmed_email = core::unicode::trim(email);
    std::string_view trimmed_code = core::unicode::trim(code);
    // One message covers all three fields and does not tell which failed.
    if (!email_ok(trimmed_email) || !is_six_ascii_digits(trimmed_code) || !password_ok(new_password))
        return core::fail(core::Code::InvalidInput, std::string(kInvalidInput));
    json body = json::object();
    body["code"] = std::string(trimmed_code);
    body["email"] = std::string(trimmed_email);
    // Sent exactly as typed, unlike the code and the address, since spaces around a password
    // belong to it.
    body["newPassword"] = new_password;
    return send_session_http(state, "POST", endpoints->iam + std::string(kPasswordResetPath), std::nullopt,
                             core::dump(body), std::nullopt);
}

core::Result<VqnsResponse> vqns_password_change_body(SessionState& state, const std::string& new_password) {
    // Comes before the take, so a rejected password does not use up the pending sign-in.
    if (!password_ok(new_password))
        return core::fail(core::Code::InvalidInput, std::string(kInvalidPassword));
    auto pending = take_pending_sign_in(state, &is_change_pending);
    if (!pending) return expired_answer();
    json body = json::object();
    // Read before `pending` is moved into the call below.
    body["changeToken"] = pending_token(pending->step);
    body["newPassword"] = new_password;
    return send_finishing_step(state, std::move(*pending), kPasswordChangePath, body);
}

}  // namespace nalvo::shell::vqns
