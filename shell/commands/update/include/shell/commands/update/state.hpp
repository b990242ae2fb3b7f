// The updater's shared state and records as the pages see them: the last status, the kept install
// failure and the install probe, with their JSON forms.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "shell/command_registry.hpp"

namespace nalvo::shell {

inline constexpr std::string_view kUpdateChannel = "stable";

// Why this copy cannot update itself where it runs.
enum class InstallBlock : std::uint8_t { None, Translocated, ReadOnly };

// "translocated", "read_only", or null for None.
nlohmann::ordered_json install_block_json(InstallBlock block);

enum class InstallFailureKind : std::uint8_t {
    BlockedTranslocated = 0,
    BlockedReadOnly = 1,
    Network = 2,
    Permission = 3,
    Signature = 4,
    NotRestored = 5,
    Other = 6,
};

// The JSON name ("blocked_read_only") and the log name ("BlockedReadOnly") of a kind.
std::string_view install_failure_kind_json(InstallFailureKind kind);
std::string_view install_failure_kind_log_name(InstallFailureKind kind);

struct InstallFailure {
    InstallFailureKind kind = InstallFailureKind::Other;
    std::string detail;  // one line, at most 240 characters

    friend bool operator==(const InstallFailure&, const InstallFailure&) = default;
};

// {"kind": ..., "detail": ...} in that order.
nlohmann::ordered_json serialize_install_failure(const InstallFailure& failure);

// The last known update status, as the pages see it.
struct UpdateInfo {
    bool enabled = false;
    std::string current_version;
    std::string channel;
    std::optional<std::int64_t> checked_at;  // whole seconds since the Unix epoch
    bool available = false;
    std::optional<std::string> version;
    std::optional<std::string> notes;
    std::optional<std::string> date;
    bool mandatory = false;
    std::optional<std::string> error;
    InstallBlock install_block = InstallBlock::None;
    bool installing = false;
    std::optional<InstallFailure> install_failure;

    friend bool operator==(const UpdateInfo&, const UpdateInfo&) = default;
};

// Members "enabled", "currentVersion", "channel", "checkedAt", "available", "version", "notes",
// "date", "mandatory", "error", "installBlock", "installing", "installFailure", in that order;
// absent values are null.
nlohmann::ordered_json serialize_update_info(const UpdateInfo& info);

// A fresh status: enabled when the updater is configured, the running version, the channel, no
// check yet, nothing available, the given install block, not installing.
UpdateInfo initial_update_info(bool updater_enabled, InstallBlock block);

UpdateInfo clone_update_info(const UpdateInfo& info);

// What the updater learns about its own location once per process.
struct InstallProbe {
    std::optional<std::filesystem::path> location;
    InstallBlock block = InstallBlock::None;
};

// A release found by a check, as the updater keeps it until an install takes it. The updater
// derives its own handle type from this.
class PendingUpdate {
public:
    virtual ~PendingUpdate() = default;
};

struct RecordedInstallFailure {
    std::string release_version;
    InstallFailure failure;
    std::uint64_t attempt = 0;
};

struct UpdateState {
    std::mutex pending_mutex;
    std::unique_ptr<PendingUpdate> pending_update;

    std::mutex last_info_mutex;
    std::optional<UpdateInfo> last_info;  // the result of the last check that ran

    std::mutex restore_failure_mutex;
    std::optional<InstallFailure> restore_failure;  // a not-restored failure stays for the process

    std::atomic<std::uint64_t> install_seq{0};

    std::mutex last_failure_mutex;
    std::optional<RecordedInstallFailure> last_failure;

    std::atomic<bool> installing{false};

    // The install probe, or nullptr while no command has computed it yet. Reading never starts it.
    const InstallProbe* probe_if_computed() const noexcept;
    // Computes the probe on first use (callers run this on the blocking pool) and publishes it;
    // later calls, and concurrent ones, get the first result.
    const InstallProbe& probe(const std::function<InstallProbe()>& compute);

private:
    std::once_flag probe_once_;
    std::atomic<bool> probe_ready_{false};
    InstallProbe probe_;
};

// The failure still to be shown: the restore failure if one is set, else the failure of the most
// recent failed attempt, else nothing. Each slot is read under its own lock.
std::optional<InstallFailure> kept_install_failure(UpdateState& state);

inline constexpr StateOf<UpdateState> kUpdateState{"UpdateState"};

}  // namespace nalvo::shell
