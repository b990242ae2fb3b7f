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
[[nodiscard]] Result<void> replace_file(const std::filesystem::path& target, std::string_view bytes,
                                        unsigned mode = 0600, ReplaceStep* failed_step = nullptr);

// A file that takes `target`'s place only once it is whole: its bytes go to a new temporary file
// beside the target (a unique name, created exclusively, never through a link), and commit() syncs
// it, renames it over the target and syncs the folder. Until then the target is untouched; dropped
// without a commit, or after a failed one, the temporary file is removed. For writers that stream.
class PendingReplacement {
public:
    [[nodiscard]] static Result<PendingReplacement> create(const std::filesystem::path& target,
                                                           unsigned mode = 0600);
    PendingReplacement(PendingReplacement&& other) noexcept;
    PendingReplacement& operator=(PendingReplacement&&) = delete;
    ~PendingReplacement();

    // Writes all of `bytes`; fails with the operating system's text.
    [[nodiscard]] Result<void> write(std::string_view bytes);
    // Syncs, closes and renames over the target. On failure nothing is left behind and `failed_step`
    // says whether the data or the rename failed.
    [[nodiscard]] Result<void> commit(ReplaceStep* failed_step = nullptr);

    const std::filesystem::path& temporary_path() const { return temporary_; }

private:
    PendingReplacement(std::filesystem::path target, std::filesystem::path temporary, int fd)
        : target_(std::move(target)), temporary_(std::move(temporary)), fd_(fd) {}

    std::filesystem::path target_;
    std::filesystem::path temporary_;
    int fd_ = -1;
    bool done_ = false;
};

// Creates `dir` and any missing parents; folders created here get mode 0700.
[[nodiscard]] Result<void> create_private_dirs(const std::filesystem::path& dir);

// Writes all of `data` to `fd`, retrying short and interrupted writes. Gives 0, or the errno of
// the write that failed.
int write_all(int fd, std::string_view data) noexcept;

// Reads a whole regular file.
[[nodiscard]] Result<std::string> read_file(const std::filesystem::path& path);

}  // namespace nalvo::core
