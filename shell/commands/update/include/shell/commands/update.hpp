// The update family: the updater's shared state and records (update/state.hpp), and the updater
// commands update_status, update_check, update_install and update_show_app over that state, with
// the texts, limits and progress event the pages rely on.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "core/clock.hpp"
#include "core/error.hpp"
#include "shell/command_registry.hpp"
#include "shell/commands/update/installer.hpp"
#include "shell/commands/update/state.hpp"
#include "shell/commands/update/updater.hpp"
#include "shell/updater_config.hpp"

namespace nalvo::shell::commands::update {

inline constexpr std::string_view kLogTarget = "nalvo_lib::commands::update";
inline constexpr std::string_view kProgressEvent = "vqn-update-progress";

inline constexpr std::string_view kBeingInstalled = "an update is being installed";
inline constexpr std::string_view kAlreadyInstalling = "an update is already being installed";
inline constexpr std::string_view kNothingToInstall = "no update to install: check for updates first";
inline constexpr std::string_view kTranslocated =
    "the app runs from a temporary read-only copy made by macOS";
inline constexpr std::string_view kReadOnlyDisk = "the app runs from a read-only disk";
inline constexpr std::string_view kLocationUnknown = "the location of the executable is unknown";

inline constexpr std::size_t kMaxLineChars = 240;
inline constexpr std::size_t kMaxNotesChars = 4000;
inline constexpr std::size_t kMaxDateChars = 40;
inline constexpr std::chrono::milliseconds kProgressInterval{200};

using MonotonicClock = std::function<std::chrono::steady_clock::time_point()>;
using Emit = std::function<void(std::string_view event, const nlohmann::json& payload)>;

// What the commands are handed by the composition root (a throwaway key, loopback endpoints and
// stand-ins for the restart in tests).
struct UpdateDeps {
    std::optional<UpdaterSettings> settings;  // nothing: the updater is off
    UpdaterOptions updater;
    std::optional<std::filesystem::path> executable;  // captured at start-up
    Restart restart;
    Emit emit;
    MonotonicClock monotonic;                  // progress spacing; the steady clock when unset
    std::shared_ptr<const core::Clock> clock;  // checkedAt; the system clock when unset
    // Shows a folder to the user; platform::show_folder when unset.
    std::function<core::Result<void>(const std::filesystem::path&)> show_folder;
};

// Declares update_status and update_check, update_install and update_show_app over the updater
// deps.
void install(CommandRegistry& registry, UpdateDeps deps);

// ---- the rules, on their own -------------------------------------------------------------------

// Line feeds become spaces; the first 240 characters are kept.
[[nodiscard]] std::string one_line_cut(std::string_view text);
// Line feeds and characters from U+0020 outside DEL and the C1 controls, at most 4000, trimmed;
// nothing when that leaves nothing.
[[nodiscard]] std::optional<std::string> clean_notes(std::string_view notes);
// The running version is below the manifest's "minimumVersion" (both read without leading "v"s).
[[nodiscard]] bool is_mandatory(const nlohmann::json& manifest, std::string_view current_version);

// The progress events of one download: a chunk is reported when at least 200 ms of the clock have
// passed since the last report (the first at once), then one event when the download has ended.
class DownloadProgress {
public:
    DownloadProgress(MonotonicClock clock, Emit emit);
    void chunk(std::size_t length, std::optional<std::uint64_t> total);
    void ended();
    // {downloaded 0, total null, done false, failure}.
    void failed(const InstallFailure& failure);

private:
    MonotonicClock clock_;
    Emit emit_;
    std::uint64_t downloaded_ = 0;
    std::chrono::steady_clock::time_point last_;
};

[[nodiscard]] nlohmann::json progress_json(std::uint64_t downloaded, std::optional<std::uint64_t> total,
                                           bool done, const std::optional<InstallFailure>& failure);

// The failure kind an updater error counts as, and its detail.
[[nodiscard]] InstallFailure classify(const UpdateError& error);

}  // namespace nalvo::shell::commands::update
