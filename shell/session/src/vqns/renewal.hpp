// Token renewal and organisation switch: the one renewal routine behind the refresh lock, the
// automatic-renewal switch and the bodies of the renewal commands.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "shell/vqns/service_http.hpp"
#include "shell/vqns/service_session.hpp"

namespace nalvo::shell::vqns {

inline constexpr std::string_view kRefreshUnavailable = "session refresh unavailable";
inline constexpr std::string_view kOrganizationNotValid = "organization not valid";

enum class RefreshOutcome {
    Refreshed,    // the slot now holds another access token than the caller's
    SignedOut,    // the session cannot be renewed
    Unavailable,  // renewal failed for a passing reason
    NotAllowed,   // not forced and automatic renewal is off; nothing was tried
};

// The session's automatic-renewal switch: off at start, never kept.
void set_auto_renew(SessionState& state, bool enabled);
bool auto_renew(SessionState& state);

// Serialises every renewal and organisation switch, their HTTP request included. Always taken
// before the persist and session locks.
std::unique_lock<std::mutex> lock_refresh(SessionState& state);
// Callers that are waiting for the refresh lock right now (for tests and diagnostics).
std::size_t refresh_lock_waiters(SessionState& state);

// Renews the session's tokens when the caller's token is still the current one. "no session" when
// the slot is empty.
[[nodiscard]] core::Result<RefreshOutcome> refresh_session(SessionState& state, std::string_view used_access,
                                                           bool force);
[[nodiscard]] core::Result<RefreshOutcome> refresh_session_if_allowed(SessionState& state,
                                                                      std::string_view used_access);

// The command bodies. The first two run at once on the dispatcher's thread; session expiry takes
// only the session lock, which is never held across credential-store work.
void vqns_set_auto_renew_body(SessionState& state, bool enabled);
std::optional<std::uint64_t> vqns_session_exp_body(SessionState& state);
[[nodiscard]] core::Result<VqnsResponse> vqns_renew_body(SessionState& state);
[[nodiscard]] core::Result<VqnsResponse> vqns_switch_org_body(SessionState& state,
                                                              const std::string& organization_id);

}  // namespace nalvo::shell::vqns
