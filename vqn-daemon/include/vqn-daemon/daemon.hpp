// The local agent daemon: the start that builds one for the signed-in user, the options it is served
// with, and the handle the shell keeps while it answers on a loopback port.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/runtime.hpp"
#include "core/timing.hpp"
#include "platform/credential_store.hpp"
#include "vqn-daemon/metrics.hpp"
#include "vqn-openstack/vqns.hpp"

namespace vqn::daemon {

using nalvo::core::Error;
using nalvo::core::Result;

inline constexpr std::string_view kCloudLabel = "Nalvo";
inline constexpr std::string_view kConfiguredProvider = "none";
inline constexpr std::string_view kDemoProvider = "demo";
inline constexpr std::string_view kAgentFolder = "agent";
inline constexpr std::string_view kAuditFile = "audit.jsonl";
inline constexpr std::string_view kAnchorFile = "audit-anchors.jsonl";
inline constexpr std::string_view kComplianceFile = "compliance.json";
inline constexpr std::string_view kPrefsFile = "ui-prefs.json";
inline constexpr std::string_view kAddonsFile = "addons.json";
inline constexpr std::string_view kLogTarget = "nalvo_lib::commands::agentd";
inline constexpr std::string_view kMsgStopped = "agent daemon stopped: ";
// The access key is this many random bytes, written as hexadecimal digits.
inline constexpr std::size_t kAccessKeyBytes = 32;

// The waits of the server, all on the daemon's timing object. There is no limit while a handler
// runs: some routes wait minutes for the cloud.
struct ServerTimeouts {
    // From the start of a request (the wait for its first byte included) until it is read whole.
    std::chrono::nanoseconds read{std::chrono::seconds(30)};
    // For writing one answer.
    std::chrono::nanoseconds write{std::chrono::seconds(30)};
    // The pause after the system ran out of descriptors on accept.
    std::chrono::nanoseconds accept_backoff{std::chrono::milliseconds(100)};
};

// The configured base URLs of the service, which the compliance evidence judges.
struct ServiceBaseUrls {
    std::string iam, cloud, audit, migration, business;
};

// How a daemon is served: the address it binds and the server's waits.
struct ServeOptions {
    ServerTimeouts timeouts;
    // The loopback address the listener binds; tests pass one that cannot be bound.
    std::string bind_address_for_test = "127.0.0.1";
    // How long a websocket peer may stay silent before it is dropped (a ping goes out halfway);
    // Beast's suggested server limit unless set. Tests set it short, on the real clock.
    std::optional<std::chrono::nanoseconds> ws_idle_timeout_for_test;
};

// What a daemon is made of (vqn-daemon/parts.hpp), for tests and benchmarks that look inside.
struct DaemonParts;

// A serving daemon as the shell keeps it in its slot. Stopping closes the listener and every
// connection and waits until the server's tasks have ended; it is also what the destructor does.
class DaemonHandle {
public:
    struct Server;
    explicit DaemonHandle(std::shared_ptr<Server> server);
    DaemonHandle(DaemonHandle&&) noexcept;
    DaemonHandle& operator=(DaemonHandle&&) noexcept;
    ~DaemonHandle();

    const std::string& url() const;  // "http://127.0.0.1:{port}"
    std::uint16_t port() const;
    const std::string& key() const;
    // The service-mode context the daemon's cloud client works in; null without one.
    const std::shared_ptr<openstack::VqnsBackend>& backend() const;
    // Cleared when the server ended by itself.
    const std::shared_ptr<std::atomic<bool>>& alive() const;

    // From a plain thread (never one of the runtime's).
    void stop();

    [[nodiscard]] const DaemonParts& parts_for_test() const;

private:
    std::shared_ptr<Server> server_;
};

// What the shell hands to a start.
struct DaemonStart {
    std::string identity;  // cloud base URL, a line feed, the user's first non-blank claim
    openstack::VqnsContext context;
    std::filesystem::path app_data_dir;
    // The model the daemon begins with: the desktop's "none", which no factory builds (the daemon
    // starts unconfigured), or "demo", the provider that answers without a model.
    std::string provider{kConfiguredProvider};
    std::shared_ptr<openstack::VqnsTransport> transport;
    // The Secret Service store; a store that does not answer means the key lives in memory.
    std::shared_ptr<nalvo::platform::CredentialStore> credential_store;
    ServiceBaseUrls base_urls;
    nalvo::core::Runtime* runtime = nullptr;
    std::shared_ptr<nalvo::core::Timing> timing;  // the real clock when empty
    WallClockMs wall_clock;                       // the system clock when empty
    std::chrono::nanoseconds metrics_interval{kMetricsInterval};
    ServeOptions serve;
};

// The folder name of an identity: 16 lowercase hexadecimal digits of its FNV-1a hash.
[[nodiscard]] std::string identity_folder_name(std::string_view identity);

// Builds the daemon from the data folder (creating it 0700), starts the metrics sampler and serves.
// Only the folder and the listener can fail the start; no state file does. Blocking file and
// credential-store work: call it on the blocking pool or a plain thread.
[[nodiscard]] Result<DaemonHandle> start_agent_daemon(DaemonStart start);

}  // namespace vqn::daemon
