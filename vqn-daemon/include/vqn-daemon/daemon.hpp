// The local agent daemon: the shared state of one running daemon, the start that builds it for the
// signed-in user, and the server that answers its routes on a loopback port until it is stopped.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/runtime.hpp"
#include "core/timing.hpp"
#include "platform/credential_store.hpp"
#include "vqn-agent/audit.hpp"
#include "vqn-agent/quota.hpp"
#include "vqn-agent/security.hpp"
#include "vqn-agent/tool.hpp"
#include "vqn-compliance/settings.hpp"
#include "vqn-daemon/metrics.hpp"
#include "vqn-llm/settings.hpp"
#include "vqn-openstack/client.hpp"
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

extern const std::string_view kBaseSystemPrompt;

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

// What the desktop hands to the start; the same on every start but for the key.
struct DaemonConfig {
    std::filesystem::path data_dir;
    std::string cloud_label{kCloudLabel};
    std::string provider{kConfiguredProvider};
    std::optional<std::string> model;
    std::optional<std::string> base_url;
    std::chrono::nanoseconds metrics_interval{kMetricsInterval};
    bool plan_mode = false;
    std::string access_key;
};

// Clients scoped to the other usable projects, kept so the overview signs in to each project once.
// The lock is held only to look up, insert or remove, never across a cloud call.
struct ProjectClients {
    std::mutex mutex;
    std::map<std::string, std::shared_ptr<openstack::OpenStackClient>> clients;
};

// The shared state of one running daemon: built once, never replaced; what changes sits behind
// its own lock. Routes, sessions and requests in flight each hold a reference.
struct DaemonState {
    nalvo::core::Runtime* runtime = nullptr;  // never null once served
    std::shared_ptr<nalvo::core::Timing> timing;
    std::string provider_label;
    std::string cloud_label{kCloudLabel};
    std::string system_prompt;
    std::filesystem::path data_dir;
    std::filesystem::path audit_path;
    std::filesystem::path prefs_path;
    std::shared_ptr<llm::LlmState> llm;
    std::string access_key;
    std::shared_ptr<llm::LlmProvider> provider;  // the switchable provider over llm's slot
    std::shared_ptr<agent::AuditSink> audit;
    std::shared_ptr<MetricsStore> metrics;
    // The level, the attestations and the paths of compliance.json and the audit files.
    std::shared_ptr<compliance::ComplianceState> compliance;
    std::shared_ptr<openstack::OpenStackClient> cloud;  // absent only in tests
    agent::ToolRegistry tools;
    // The quota pre-check every agent is handed; absent only in tests that build a state without a
    // cloud client.
    std::shared_ptr<const agent::QuotaGuard> quota;
    // The add-ons of addons.json, shared by the add-on tools and GET /api/addons; absent only in tests.
    std::shared_ptr<agent::AddonStore> addons;
    std::shared_ptr<openstack::VqnsBackend> service_backend;
    std::shared_ptr<ProjectClients> project_clients = std::make_shared<ProjectClients>();
    // Serialises the writes of ui-prefs.json (held on the blocking pool around one replacement).
    std::shared_ptr<std::mutex> prefs_write = std::make_shared<std::mutex>();
    ServiceBaseUrls base_urls;
    bool plan_mode = false;
    // How long an approval waits for the user.
    std::chrono::nanoseconds approval_wait{std::chrono::seconds(600)};
    // How long a team proposal waits for the user's decision.
    std::chrono::nanoseconds team_decision_wait{std::chrono::seconds(600)};
    // The start named the provider "demo"; never changes while the daemon runs.
    bool demo = false;
};

// How a daemon is served: its timing, the address it binds and the server's waits.
struct ServeOptions {
    ServerTimeouts timeouts;
    // The loopback address the listener binds; tests pass one that cannot be bound.
    std::string bind_address_for_test = "127.0.0.1";
};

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
    const std::shared_ptr<openstack::VqnsBackend>& backend() const;
    // Cleared when the server ended by itself.
    const std::shared_ptr<std::atomic<bool>>& alive() const;
    const std::shared_ptr<DaemonState>& state() const;

    // From a plain thread (never one of the runtime's).
    void stop();

private:
    std::shared_ptr<Server> server_;
};

// Binds a listener on the loopback address and serves `state` on it; the listener's failure in the
// operating system's words.
[[nodiscard]] Result<DaemonHandle> serve_agent_daemon(std::shared_ptr<DaemonState> state,
                                                      ServeOptions options = {});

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

// Builds the daemon's state from the data folder (creating it 0700), starts the metrics sampler and
// serves. Only the folder and the listener can fail the start; no state file does. Blocking file
// and credential-store work: call it on the blocking pool or a plain thread.
[[nodiscard]] Result<DaemonHandle> start_agent_daemon(DaemonStart start);

}  // namespace vqn::daemon
