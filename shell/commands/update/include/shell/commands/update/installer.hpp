// Replacing the running executable with verified bytes, putting the previous one back when the
// restart fails, and the probe that tells whether this copy can replace itself at all.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/commands/update/state.hpp"
#include "shell/commands/update/updater.hpp"

namespace nalvo::shell::commands::update {

// Starts the program anew from `executable`. In the program it never returns on success; a
// failure (or a test's stand-in) returns.
using Restart = std::function<UpdateResult<void>(const std::filesystem::path& executable)>;

// The location given, and read_only when its file system is mounted read-only or the file or its
// folder is not writable for this process. No location, no block.
[[nodiscard]] InstallProbe probe_install(const std::optional<std::filesystem::path>& executable);

// The executable's path as the kernel knows it (/proc/self/exe), for start-up to capture once.
[[nodiscard]] std::optional<std::filesystem::path> current_executable();

// Writes `bytes` to a new file beside `executable` (0755, created exclusively), syncs it, keeps
// the previous executable as a hard link beside it, renames the new file over the executable and
// syncs the folder, then calls `restart`. When the restart fails the previous executable is
// renamed back; when that fails too the error is NotRestored with the link's path. Every failure
// before the restart leaves the executable and its folder as they were.
[[nodiscard]] UpdateResult<void> install_executable(const std::filesystem::path& executable,
                                                    std::string_view bytes, const Restart& restart);

// execv of `executable` with `argv`; returns only the failure.
[[nodiscard]] UpdateResult<void> exec_executable(const std::filesystem::path& executable,
                                                 const std::vector<std::string>& argv);

}  // namespace nalvo::shell::commands::update
