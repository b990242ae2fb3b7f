// Restoring the kept session at start and signing out.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <string_view>

#include "core/error.hpp"
#include "core/runtime.hpp"
#include "shell/vqns/config.hpp"
#include "shell/vqns/service_http.hpp"
#include "vqns/session.hpp"

namespace nalvo::shell::vqns {

// A restored access token that expires within this many seconds is renewed first.
inline constexpr std::uint64_t kRestoreRenewSecs = 30;

// The kept text read as a Session: an object (unknown members skipped, "audit", "migration" and
// "business" optional) or an array of the nine texts; nothing when it is unreadable.
std::optional<Session> read_kept_session(std::string_view text);

// Null (nothing) or the signed-in / forbidden answer; fails with the configuration's validation
// text or the renewal's error text.
[[nodiscard]] core::Result<std::optional<VqnsResponse>> vqns_restore_body(SessionState& state,
                                                                          const VqnsConfig& config);

// Empties the pending sign-in and the session slot, forgets the kept copy and revokes the taken
// session's refresh token (best effort).
void vqns_logout_body(SessionState& state);

// The whole sign-out task: starts the daemon stop without waiting for it, then runs the body on
// the blocking pool.
boost::asio::awaitable<void> vqns_logout_task(SessionState& state, core::Runtime& runtime);

}  // namespace nalvo::shell::vqns
