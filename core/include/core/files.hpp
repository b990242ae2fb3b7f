// File work that must not lose data: whole-file replacement through a temporary file, and the
// private folders that hold sessions, keys and settings.
#pragma once

#include <filesystem>
#include <string_view>

#include "core/error.hpp"

namespace nalvo::core {

// Which step of a replacement failed: writing the temporary file, or renaming it over the target.
enum class ReplaceStep { Write, Rename };

// Writes `bytes` to a fresh temporary file beside `target`, syncs it, renames it over `target` and
// syncs the folder. On any failure the temporary file is removed and `target` is left as it was;
// `failed_step`, when given, says which step failed.
Result<void> replace_file(const std::filesystem::path& target, std::string_view bytes, unsigned mode = 0600,
                          ReplaceStep* failed_step = nullptr);

// Creates `dir` and any missing parents; folders created here get mode 0700.
Result<void> create_private_dirs(const std::filesystem::path& dir);

// Writes all of `data` to `fd`, retrying short and interrupted writes. Gives 0, or the errno of
// the write that failed.
int write_all(int fd, std::string_view data) noexcept;

// Reads a whole regular file.
Result<std::string> read_file(const std::filesystem::path& path);

}  // namespace nalvo::core
