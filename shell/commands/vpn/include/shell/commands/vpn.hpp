// The VPN peer profile command: registers a fresh device key as a peer of a VPN gateway, checks
// every field of the answer and writes an OpenVPN profile into the Downloads folder; a peer that was
// registered but could not be finished is deleted again.
#pragma once

#include <string>
#include <string_view>

#include "core/error.hpp"
#include "shell/command_registry.hpp"
#include "shell/vqns/commands.hpp"
#include "shell/vqns/service_http.hpp"
#include "shell/vqns/service_session.hpp"

namespace nalvo::shell::commands {

inline constexpr std::string_view kInvalidDeviceName = "invalid device name";

// ASCII letters lowered, everything else a separator; pieces joined with "-", at most 60 characters.
std::string profile_slug(std::string_view text);

// The whole command, run on a blocking-pool thread. A non-2xx answer comes back unchanged.
[[nodiscard]] core::Result<vqns::VqnsResponse> vpn_peer_config_blocking(vqns::ServiceSession& session,
                                                                        const std::string& path,
                                                                        const std::string& device_name,
                                                                        const std::string& idempotency_key);

namespace vpn {
void install(CommandRegistry& registry, const vqns::VqnsDeps& deps);
}

}  // namespace nalvo::shell::commands
