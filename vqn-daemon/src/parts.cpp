// The daemon's parts: the model settings, the cloud and its kept project clients, the preferences
// file, the audit trail and the agent kit, and a daemon served from parts assembled by hand.
#include "vqn-daemon/parts.hpp"

#include <system_error>

#include "core/files.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "core/task_group.hpp"
#include "core/unicode.hpp"
#include "projects.hpp"
#include "server.hpp"
#include "vqn-agent/audit.hpp"

namespace vqn::daemon {

namespace {

// Implements the daemon's shared parts, which the route handlers receive by type, and wires a set
// of them together for a hand-assembled daemon. Projects caches signed-in clients per project,
// Preferences and AuditTrail move their file reads and the preferences write onto the runtime's
// blocking work, and AgentKit guards its tool registry. State that changes after construction,
// meaning the kept clients, the tools and the preferences file, is reached under a mutex, and no
// mutex is held across a co_await. An empty path or a null handle stands for an absent part and
// mostly gives an empty answer instead of a failure.
inline constexpr std::string_view kUiActor = "user:ui";

// The text of a file that may not exist yet: nothing then, the failure for anything else.
Result<std::optional<std::string>> read_if_present(const std::filesystem::path& path) {
    // Reading comes first and existence is asked only after a failure, so there is no gap between
    // a check and the read in which the file could vanish.
    auto read = nalvo::core::read_file(path);
    if (read) return std::optional<std::string>(std::move(*read));
    std::error_code ec;
    // If exists() itself fails, for example on a directory that can't be searched, absence isn't
    // proven and the original read error is returned.
    if (!std::filesystem::exists(path, ec) && !ec) return std::optional<std::string>();
    return std::unexpected(std::move(read.error()));
}

}  // namespace

// ---- model settings -----------------------------------------------------------------------------

ModelSettings::ModelSettings(std::shared_ptr<llm::LlmState> llm, bool demo)
    : llm_(std::move(llm)), demo_(demo) {
    // The other methods dereference llm_ without a check and rely on this.
    if (!llm_) std::abort();  // wiring fault of the start
}

std::string ModelSettings::label() const {
    return llm_->label();
}

const std::shared_ptr<llm::SwitchableProvider>& ModelSettings::provider() const {
    return llm_->provider();
}

llm::LlmState& ModelSettings::llm() const {
    return *llm_;
}

// Evaluated on each call, so the demo scripts stop as soon as settings have been applied to the
// model state, without a restart.
bool ModelSettings::demo_scripts() const {
    return demo_ && !llm_->settings_applied();
}

// ---- projects -----------------------------------------------------------------------------------

Projects::Projects(std::string cloud_label, std::shared_ptr<openstack::OpenStackClient> client)
    : cloud_label_(std::move(cloud_label)), client_(std::move(client)) {
    // Taken once here. Without a client, backend_ stays null, so callers of backend() must expect
    // that.
    if (client_) backend_ = client_->vqns();
}

const std::string& Projects::cloud_label() const {
    return cloud_label_;
}

const std::shared_ptr<openstack::OpenStackClient>& Projects::client() const {
    return client_;
}

const std::shared_ptr<openstack::VqnsBackend>& Projects::backend() const {
    return backend_;
}

// Returns the kept client for `name`, or signs in and keeps a new one. Null means either that
// there is no cloud or that the project was refused or the sign-in failed; the cause is not passed
// on.
boost::asio::awaitable<std::shared_ptr<openstack::OpenStackClient>> Projects::other_project_client(
    std::string name) {
    {
        // The lock covers only the lookup, because a mutex held over the sign-in would block other
        // callers and might be released on another thread. Two callers that miss together both
        // sign in; the later one's client replaces the kept entry, and each still holds a working
        // client of its own.
        std::lock_guard lock(mutex_);
        if (auto it = others_.find(name); it != others_.end()) co_return it->second;
    }
    if (!client_) co_return nullptr;
    auto signing_in = project_scoped_client(*client_, name);
    auto made = co_await std::move(signing_in);
    if (!made) co_return nullptr;
    std::lock_guard lock(mutex_);
    others_.insert_or_assign(std::move(name), *made);
    co_return std::move(*made);
}

// Drops only the kept handle: whoever already holds the shared client goes on using it, and the
// next other_project_client call for this name signs in again. An unknown name is no error.
void Projects::forget_client(const std::string& name) {
    std::lock_guard lock(mutex_);
    others_.erase(name);
}

// Returns a copy of the names, so the caller can loop over it while calling forget_client, which
// takes the same mutex.
std::set<std::string> Projects::kept_clients() const {
    std::set<std::string> out;
    std::lock_guard lock(mutex_);
    for (const auto& [name, client] : others_) out.insert(name);
    return out;
}

// ---- preferences --------------------------------------------------------------------------------

Preferences::Preferences(std::filesystem::path path, nalvo::core::Runtime& runtime)
    : path_(std::move(path)), runtime_(runtime) {}

const std::filesystem::path& Preferences::path() const {
    return path_;
}

// Three outcomes: a failure, no text (no path configured or no file yet) and the text itself. The
// job refers to path_, so this object must outlive the await.
boost::asio::awaitable<Result<std::optional<std::string>>> Preferences::read() const {
    if (path_.empty()) co_return std::optional<std::string>();
    const std::filesystem::path& path = path_;
    co_return co_await nalvo::core::blocking(runtime_, [&path] { return read_if_present(path); });
}

// false means nothing was stored because no path is configured; true means the file was replaced.
// A failed write comes back as an error.
boost::asio::awaitable<Result<bool>> Preferences::replace(std::string text) {
    if (path_.empty()) co_return false;
    auto written = co_await nalvo::core::blocking(runtime_, [this, &text] {
        // Taken inside the blocking job, so replacements run one after another and the lock is
        // released before the coroutine resumes.
        std::lock_guard lock(write_);
        // Mode 0600 leaves the file readable and writable by its owner only.
        return nalvo::core::replace_file(path_, text, 0600);
    });
    if (!written) co_return std::unexpected(std::move(written.error()));
    co_return true;
}

// ---- the audit trail ----------------------------------------------------------------------------

AuditTrail::AuditTrail(std::shared_ptr<agent::AuditSink> log, std::filesystem::path path,
                       nalvo::core::Runtime& runtime)
    : log_(std::move(log)), path_(std::move(path)), runtime_(runtime) {}

const std::shared_ptr<agent::AuditSink>& AuditTrail::log() const {
    return log_;
}

const std::filesystem::path& AuditTrail::path() const {
    return path_;
}

// Records an action that the user interface has carried out or attempted: the decision is always
// Approved, and `ok` tells how it ended. A failed append is only logged, so the caller's action
// isn't undone or reported as failed.
void AuditTrail::record_ui_action(std::string action, json params, agent::Risk risk, bool ok) const {
    if (!log_) return;
    // new_audit_record redacts the params, so the stored line and its hash never hold a secret.
    agent::AuditRecord record =
        agent::new_audit_record(action, std::move(params), risk, agent::Decision::Approved, ok);
    record = agent::audit_record_with_origin(std::move(record), std::string(kUiActor), std::nullopt);
    if (auto appended = log_->append(std::move(record)); !appended) {
        nalvo::core::log::warn(kLogTarget, "audit record of {} not written: {}", action,
                               appended.error().full());
    }
}

boost::asio::awaitable<Result<std::string>> AuditTrail::read() const {
    if (path_.empty()) co_return std::string();
    const std::filesystem::path& path = path_;
    co_return co_await nalvo::core::blocking(runtime_, [&path]() -> Result<std::string> {
        auto read = read_if_present(path);
        if (!read) return std::unexpected(std::move(read.error()));
        // A log that does not exist yet holds no records.
        if (!*read) return std::string();
        // One invalid byte fails the whole read with a Storage error, so callers get either valid
        // text or no text.
        if (!nalvo::core::unicode::is_valid_utf8(**read))
            return nalvo::core::fail(nalvo::core::Code::Storage,
                                     "cannot read " + path.string() + ": stream did not contain valid UTF-8");
        return std::move(**read);
    });
}

// Newest first, from a log whose newest line is last. Lines that don't parse are skipped and don't
// use up the limit: for lines A, broken, C and a limit of 2 the result is C, A.
std::vector<json> AuditTrail::newest_records(std::string_view text, std::size_t limit) {
    // These are views into `text`, which has to stay alive until the parsing below is done; the
    // returned values no longer depend on it.
    std::vector<std::string_view> lines;
    std::size_t pos = 0;
    while (auto line = agent::audit_lines_next(text, pos)) lines.push_back(*line);
    std::vector<json> out;
    for (auto it = lines.rbegin(); it != lines.rend() && out.size() < limit; ++it) {
        if (auto parsed = nalvo::core::parse_untrusted(*it)) out.push_back(std::move(*parsed));
    }
    return out;
}

// ---- the agent kit ------------------------------------------------------------------------------

AgentKit::AgentKit(agent::ToolRegistry tools, Settings settings)
    : settings_(std::move(settings)), tools_(std::move(tools)) {}

// Returns the registry by value, so a caller works on the tools as they were at the call and needs
// no lock; tools added later appear in the next call's result.
agent::ToolRegistry AgentKit::tools() const {
    std::lock_guard lock(mutex_);
    return tools_;
}

const AgentKit::Settings& AgentKit::settings() const {
    // No lock is needed: the settings are set in the constructor and none of the methods here
    // changes them.
    return settings_;
}

void AgentKit::add_tool_for_test(agent::ToolHandle tool) {
    std::lock_guard lock(mutex_);
    tools_.register_tool(std::move(tool));
}

// ---- a daemon assembled by hand -----------------------------------------------------------------

Result<DaemonHandle> serve_assembled_daemon_for_test(const DaemonAssembly& a, ServeOptions options) {
    // The parts keep a reference to this runtime, so it has to outlive the daemon served from
    // them.
    if (!a.runtime || !a.timing) std::abort();  // wiring fault of the caller
    nalvo::core::Runtime& runtime = *a.runtime;
    // Without a model state, one is started with the configured provider and no saved settings, so
    // ModelSettings never receives a null handle from this path.
    auto llm_state = a.llm ? a.llm
                           : llm::start_llm_state({std::string(kConfiguredProvider), {}, {}, nullptr},
                                                  std::nullopt, nullptr, llm::HttpContext(runtime))
                                 .state;
    auto metrics = a.metrics
                       ? a.metrics
                       : std::make_shared<MetricsStore>(kMetricsInterval, a.timing, system_wall_clock_ms());
    auto compliance = std::make_shared<compliance::ComplianceState>(runtime);
    compliance->evidence.cloud_label = std::string(kCloudLabel);
    compliance->evidence.cloud = a.cloud;
    // The lambda holds its own shared handle, so the compliance evidence reads the very store the
    // metrics routes use and keeps it alive. The capture must come before the handle is moved into
    // the parts.
    compliance->evidence.metrics_json = [metrics] { return metrics->metrics_json(std::nullopt); };
    auto parts = std::make_shared<const DaemonParts>(DaemonParts{
        .runtime = runtime,
        .timing = a.timing,
        .access_key = a.access_key,
        .models = std::make_shared<ModelSettings>(std::move(llm_state), false),
        .projects = std::make_shared<Projects>(std::string(kCloudLabel), a.cloud),
        .metrics = std::move(metrics),
        .compliance = std::move(compliance),
        .addons = nullptr,
        .prefs = std::make_shared<Preferences>(a.prefs_path, runtime),
        .audit = std::make_shared<AuditTrail>(a.audit, a.audit_path, runtime),
        .agents = std::make_shared<AgentKit>(agent::ToolRegistry{}, AgentKit::Settings{}),
    });
    return serve_parts(std::move(parts), std::move(options),
                       std::make_unique<nalvo::core::TaskGroup>(runtime));
}

}  // namespace vqn::daemon
