// The kubeconfig command: a fresh device key, a certificate request through the service gate, and
// a kubeconfig with the signed certificate and the private key written into the Downloads folder.
#pragma once

#include <string>
#include <string_view>

#include "core/error.hpp"
#include "shell/command_registry.hpp"
#include "shell/vqns/commands.hpp"
#include "shell/vqns/service_http.hpp"
#include "shell/vqns/service_session.hpp"

namespace nalvo::shell::commands {

inline constexpr std::string_view kInvalidUser = "invalid user";
inline constexpr std::string_view kInvalidGroup = "invalid group";
inline constexpr std::string_view kUnexpectedAnswer = "unexpected answer";

// 1 to 64 bytes of ASCII letters, digits and "@ . _ : -".
bool check_k8s_subject_name(std::string_view text);

// The text as a double-quoted scalar (a JSON string literal, non-ASCII kept; DEL and C1 controls
// escaped too, as YAML does not allow them raw); two double quotes if it cannot be written.
std::string yaml_quote(std::string_view text);

// The whole command, run on a blocking-pool thread. A non-2xx answer comes back unchanged; a 2xx one
// becomes {"file": path} after the kubeconfig (mode 0600) is written.
[[nodiscard]] core::Result<vqns::VqnsResponse> k8s_kubeconfig_blocking(vqns::ServiceSession& session,
                                                                       const std::string& path,
                                                                       const std::string& user,
                                                                       const std::string& group,
                                                                       const std::string& idempotency_key);

namespace k8s {
void install(CommandRegistry& registry, const vqns::VqnsDeps& deps);
}

}  // namespace nalvo::shell::commands
