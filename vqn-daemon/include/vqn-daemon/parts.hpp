// The parts a running daemon is made of, each owning one area and its lock: the model settings, the
// cloud with its projects, the pages' preferences, the audit trail and what agents are built from,
// beside the metrics, compliance and add-on stores of their own modules. The start builds them once;
// every route, session and unit of work is handed the few it uses. Tests and benchmarks look into
// them, or serve a daemon put together by hand.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/runtime.hpp"
#include "core/timing.hpp"
#include "vqn-agent/audit.hpp"
#include "vqn-agent/quota.hpp"
#include "vqn-agent/security.hpp"
#include "vqn-agent/tool.hpp"
#include "vqn-compliance/settings.hpp"
#include "vqn-daemon/daemon.hpp"
#include "vqn-daemon/metrics.hpp"
#include "vqn-llm/settings.hpp"
#include "vqn-openstack/client.hpp"

namespace vqn::daemon {

using json = nlohmann::json;

// How long an approval and a team proposal wait for the user.
inline constexpr std::chrono::seconds kApprovalWait{600};
inline constexpr std::chrono::seconds kTeamDecisionWait{600};

// The model the agents chat with: the daemon's model state (the settings, their file, the key's
// store and the provider slot) and whether the start chose the demo.
class ModelSettings {
public:
    ModelSettings(std::shared_ptr<llm::LlmState> llm, bool demo);

    // "{provider}:{model}" of the current settings, else the label of the start.
    [[nodiscard]] std::string label() const;
    // The slot every agent chats through; saved settings put a new provider in it.
    [[nodiscard]] const std::shared_ptr<llm::SwitchableProvider>& provider() const;
    // The settings themselves, for the routes that show, save and list them.
    [[nodiscard]] llm::LlmState& llm() const;
    // The lead and role agents answer from the demo scripts: the start chose the demo and no
    // settings were applied since.
    [[nodiscard]] bool demo_scripts() const;

private:
    std::shared_ptr<llm::LlmState> llm_;
    bool demo_ = false;
};

// The cloud the daemon works on: its label, the client of the current project (none in a daemon
// assembled without one) and the clients of the other usable projects, kept so the overview signs
// in to each project once.
class Projects {
public:
    Projects(std::string cloud_label, std::shared_ptr<openstack::OpenStackClient> client);

    [[nodiscard]] const std::string& cloud_label() const;
    [[nodiscard]] const std::shared_ptr<openstack::OpenStackClient>& client() const;
    // The service-mode context the client works in; null for an OpenStack-mode client or none.
    [[nodiscard]] const std::shared_ptr<openstack::VqnsBackend>& backend() const;

    // The kept client of the usable project `name`, else a new one that is kept; null when it
    // cannot sign in. The lock is held only to look up or keep, never across the sign-in.
    [[nodiscard]] boost::asio::awaitable<std::shared_ptr<openstack::OpenStackClient>> other_project_client(
        std::string name);
    // The next overview signs in to `name` afresh.
    void forget_client(const std::string& name);
    // The projects a client is kept for.
    [[nodiscard]] std::set<std::string> kept_clients() const;

private:
    std::string cloud_label_;
    std::shared_ptr<openstack::OpenStackClient> client_;
    std::shared_ptr<openstack::VqnsBackend> backend_;
    mutable std::mutex mutex_;
    std::map<std::string, std::shared_ptr<openstack::OpenStackClient>> others_;
};

// The pages' preferences in ui-prefs.json, read as the file is and replaced whole, one write at a
// time.
class Preferences {
public:
    // Without a path nothing is ever stored.
    Preferences(std::filesystem::path path, nalvo::core::Runtime& runtime);

    [[nodiscard]] const std::filesystem::path& path() const;
    // The file's text; nothing when there is no path or no file yet.
    [[nodiscard]] boost::asio::awaitable<Result<std::optional<std::string>>> read() const;
    // Replaces the file with `text` (0600) on the blocking pool; false when there is no path.
    [[nodiscard]] boost::asio::awaitable<Result<bool>> replace(std::string text);

private:
    std::filesystem::path path_;
    nalvo::core::Runtime& runtime_;
    // Held on the blocking pool around one replacement, so the file is always one whole body.
    std::mutex write_;
};

// The audit log that every agent and the pages' own actions append to, and the file it is, which
// the views and the auditor's tool read back.
class AuditTrail {
public:
    // Without a log nothing is recorded; without a path nothing is read back.
    AuditTrail(std::shared_ptr<agent::AuditSink> log, std::filesystem::path path,
               nalvo::core::Runtime& runtime);

    [[nodiscard]] const std::shared_ptr<agent::AuditSink>& log() const;
    [[nodiscard]] const std::filesystem::path& path() const;

    // Appends an approved record of an action taken from the pages (actor "user:ui", no source);
    // its params are redacted before the record is built. A failed append is logged as a warning:
    // the action itself stands.
    void record_ui_action(std::string action, json params, agent::Risk risk, bool ok) const;
    // The log's text as it is now, read without its append lock (a line being written may be cut
    // short); empty when there is no path or no log yet; a log that is not UTF-8 is a failure.
    [[nodiscard]] boost::asio::awaitable<Result<std::string>> read() const;

    // The newest `limit` records of a log's text, newest first; lines that are no JSON (one being
    // written while the text was read) are skipped.
    [[nodiscard]] static std::vector<json> newest_records(std::string_view text, std::size_t limit);

private:
    std::shared_ptr<agent::AuditSink> log_;
    std::filesystem::path path_;
    nalvo::core::Runtime& runtime_;
};

// What every agent of the daemon is built from besides its model and its audit log: the tools it
// may hold, the quota pre-check, the base of its prompt, the plan mode a session begins with and
// how long the user is waited for.
class AgentKit {
public:
    struct Settings {
        std::shared_ptr<const agent::QuotaGuard> quota;  // none: no pre-check
        std::string base_prompt;
        bool plan_mode = false;
        std::chrono::nanoseconds approval_wait{kApprovalWait};
        std::chrono::nanoseconds decision_wait{kTeamDecisionWait};
    };

    AgentKit(agent::ToolRegistry tools, Settings settings);

    // A copy for one agent (and for the session's hello).
    [[nodiscard]] agent::ToolRegistry tools() const;
    [[nodiscard]] const Settings& settings() const;

    // Adds a tool after the start, replacing one of the same name: tests hand agents stand-ins.
    void add_tool_for_test(agent::ToolHandle tool);

private:
    Settings settings_;
    mutable std::mutex mutex_;
    agent::ToolRegistry tools_;
};

// A daemon's parts, built once and then only read. Each part owns its lock; the addresses of these
// members never change while the daemon serves.
struct DaemonParts {
    nalvo::core::Runtime& runtime;
    const std::shared_ptr<nalvo::core::Timing> timing;
    const std::string access_key;
    const std::shared_ptr<ModelSettings> models;
    const std::shared_ptr<Projects> projects;
    const std::shared_ptr<MetricsStore> metrics;
    // The level, the attestations and where an assessment reads its evidence.
    const std::shared_ptr<compliance::ComplianceState> compliance;
    const std::shared_ptr<agent::AddonStore> addons;  // none in a daemon assembled without one
    const std::shared_ptr<Preferences> prefs;
    const std::shared_ptr<AuditTrail> audit;
    const std::shared_ptr<AgentKit> agents;
};

// A daemon put together by hand, for tests and benchmarks that serve one without a data folder and
// a service session. What is left empty is absent (no cloud client, no audit log, no preferences
// file, no add-on store, no tools) or made as a start over an empty folder makes it (an
// unconfigured model, level 3 held in memory, a metrics store on `timing` and the system clock).
struct DaemonAssembly {
    nalvo::core::Runtime* runtime = nullptr;      // required
    std::shared_ptr<nalvo::core::Timing> timing;  // required
    std::string access_key;
    std::shared_ptr<MetricsStore> metrics;
    std::shared_ptr<llm::LlmState> llm;
    std::shared_ptr<agent::AuditSink> audit;
    std::filesystem::path audit_path;
    std::filesystem::path prefs_path;
    std::shared_ptr<openstack::OpenStackClient> cloud;
};

// Serves the assembled daemon on a loopback port; the listener's failure in the system's words.
[[nodiscard]] Result<DaemonHandle> serve_assembled_daemon_for_test(const DaemonAssembly& assembly,
                                                                   ServeOptions options = {});

}  // namespace vqn::daemon
