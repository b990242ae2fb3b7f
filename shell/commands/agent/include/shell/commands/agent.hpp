// The local agent's commands: the start of the daemon for the signed-in user, the project and
// region the pages chose, the pages' HTTP calls to the daemon (with its key) and to any loopback
// address (without), and the small blocking loopback client the two calls share.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/timing.hpp"
#include "platform/credential_store.hpp"
#include "shell/agentd_slot.hpp"
#include "shell/command_registry.hpp"
#include "shell/vqns/service_session.hpp"
#include "vqn-daemon/daemon.hpp"
#include "vqn-openstack/vqns.hpp"

namespace nalvo::shell::commands::agent {

inline constexpr std::string_view kInvalidAgentContext = "invalid agent context";
inline constexpr std::string_view kAgentNotStarted = "agent not started";
inline constexpr std::string_view kNotHttp = "agent address must be http on this computer";
inline constexpr std::string_view kNotLoopback = "agent address must be a loopback address";
inline constexpr std::string_view kInvalidAgentAddress = "invalid agent address";
inline constexpr std::string_view kInvalidMethod = "invalid method";
inline constexpr std::string_view kInvalidAgentPath = "invalid agent path";
inline constexpr std::string_view kKeyHeader = "X-VQN-Key";

// The most of an answer body a call gives back; the rest is left unread.
inline constexpr std::size_t kAgentBodyLimit = 16'777'216;
// The longest context member, in bytes.
inline constexpr std::size_t kAgentContextMemberLimit = 255;

// The project and region a page hands the agent, as the daemon's cloud client keeps them.
using AgentContext = vqn::openstack::VqnsContext;

// The limits of one loopback exchange. Read and write are low-speed rules: that long without a
// byte moving in that direction ends the exchange. There is no overall limit.
struct AgentHttpTimeouts {
    std::chrono::milliseconds connect{3000};
    std::chrono::seconds read{120};
    std::chrono::seconds write{30};
};

// `agent_start`'s answer.
struct AgentInfo {
    std::string url;
    std::string key;

    // {"url":..,"key":..}, in that order.
    nlohmann::ordered_json to_json() const;
};

// The answer of `agent_call` and `agent_request`: every HTTP status is an answer.
struct AgentResponse {
    std::uint16_t status = 0;
    std::string body;  // at most kAgentBodyLimit bytes of it, invalid UTF-8 replaced by U+FFFD

    // {"status":..,"body":..}, in that order; a response that is done with gives its body up.
    nlohmann::ordered_json to_json() const&;
    nlohmann::ordered_json to_json() &&;
};

// Each member at most 255 bytes without a control character (U+0000 to U+001F, U+007F to U+009F);
// a project or region id made only of dots is refused too, since it would climb out of the path
// it is put in. Empty members pass.
[[nodiscard]] core::Result<void> validate_agent_context(const AgentContext& context);

// The signed-in user as a daemon belongs to it: the session's cloud base URL, a line feed and the
// first of the claims sub, email, preferred_username that is a text not blank after trimming (as it
// is). Nothing when signed out or when no claim qualifies.
[[nodiscard]] std::optional<std::string> daemon_identity(const vqns::ServiceSession& session);

// One blocking loopback exchange: `base` must be plain HTTP to [::1], 127.0.0.1 or localhost with at
// most a port, `method` one of GET, POST, PUT, PATCH, DELETE, and `path` under "/api/" without
// "..", "://", control or white-space characters, "\" or "#". A fresh client, no redirects, no
// proxy. `timing` measures the write rule; the real clock when null. Call it on the blocking pool.
[[nodiscard]] core::Result<AgentResponse> call_agent_http(std::string_view base, std::string_view method,
                                                          std::string_view path,
                                                          const std::optional<std::string>& body,
                                                          const std::optional<std::string>& key,
                                                          const AgentHttpTimeouts& timeouts = {},
                                                          core::Timing* timing = nullptr);

// How the daemon is started and reached; the same for every start.
struct AgentOptions {
    // The model the daemon begins with: "none" in the program; window tests choose "demo".
    std::string provider{vqn::daemon::kConfiguredProvider};
    // Where the daemon keeps the model's key (the Secret Service in the program); none keeps it in
    // memory for the daemon's life.
    std::shared_ptr<platform::CredentialStore> llm_key_store;
    AgentHttpTimeouts http;
    // The daemon's waits and the loopback write rule; the real clock when empty.
    std::shared_ptr<core::Timing> timing;
};

struct AgentDeps {
    std::shared_ptr<vqns::ServiceSession> session;  // required; its slot holds the daemon
    // The application data folder, or why there is none (the start answers that text).
    core::Result<std::filesystem::path> app_data_dir = core::fail("application data folder not set up");
    AgentOptions options;
};

void install(CommandRegistry& registry, AgentDeps deps);

// The flag the server of the slot's daemon clears when it ends by itself; null when the slot holds
// none of ours. For tests that stand in for a server that ended.
[[nodiscard]] std::shared_ptr<std::atomic<bool>> daemon_alive_flag_for_test(DaemonSlotGuard& guard);

}  // namespace nalvo::shell::commands::agent
