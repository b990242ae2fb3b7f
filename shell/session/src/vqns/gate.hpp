// The service-API gate: every request made with the signed-in session passes here, from the pages
// (`vqns_request`), the Kubernetes and VPN commands and the daemon's service transport. It decides
// whether the request may leave, picks the base URL, renews ahead of expiry and once after a 401.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "shell/vqns/service_http.hpp"
#include "shell/vqns/service_session.hpp"

namespace nalvo::shell::vqns {

inline constexpr std::string_view kMethodNotAllowed = "method not allowed";
inline constexpr std::string_view kInvalidIdempotencyKey = "invalid Idempotency-Key";
inline constexpr std::string_view kAuditNotConfigured = "audit service not configured";
inline constexpr std::string_view kBusinessNotConfigured = "business service not configured";
inline constexpr std::string_view kTargetNotAllowed = "target not allowed";

// Renewal ahead of the send when the token expires within this many seconds.
inline constexpr std::uint64_t kProactiveRenewSecs = 60;

// One round of percent-decoding: "%" and two hexadecimal digits become that byte, anything else
// stays; the bytes are then read as UTF-8 with invalid sequences replaced.
std::string percent_decode_round(std::string_view text);

// The pages' own check for writing methods (everything but GET and DELETE): dot segments after up
// to four decoding rounds, and POSTs to VPN peer lists, are refused with "path not allowed".
[[nodiscard]] core::Result<void> vqns_request_path_check(std::string_view method, std::string_view path);

// What the gate has decided before anything is sent.
struct GatewayPlan {
    std::string method;  // upper-cased
    std::string url;     // base URL and the path as given
    std::string token;   // the session's access token when the call began
    std::uint64_t session_id = 0;
    bool renew_first = false;  // automatic renewal is on and the token is about to expire
    bool renew_on_401 = true;  // false for writing methods on the identity target
};

// Every check in order, up to the choice of the token; sends nothing.
[[nodiscard]] core::Result<GatewayPlan> plan_gateway_call(SessionState& state, std::string_view method,
                                                          std::string_view path,
                                                          std::optional<std::string_view> idempotency_key,
                                                          std::optional<std::string_view> target);

[[nodiscard]] core::Result<VqnsResponse> service_gateway_call(SessionState& state, std::string_view method,
                                                              std::string_view path,
                                                              std::optional<std::string_view> body,
                                                              std::optional<std::string_view> idempotency_key,
                                                              std::optional<std::string_view> target);

}  // namespace nalvo::shell::vqns
