// The process-wide log writer: records go to standard output and to one size-limited file, each
// as one UTC line "[date][time][target][LEVEL] message". Targets are module paths.
#pragma once

#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace spdlog::sinks {
class sink;
}

namespace nalvo::core::log {

enum class Level { Trace, Debug, Info, Warn, Error };

inline constexpr std::uintmax_t kFileSizeLimit = 40000;

// "[2026-03-01][14:05:09][nalvo_lib::swipe][INFO] swipe navigation: on\n"
std::string format_line(std::chrono::system_clock::time_point when, std::string_view target, Level level,
                        std::string_view message);

// One log file with the keep-one rotation: a file already at the limit when opened is started
// anew, and a record that would take a non-empty file past the limit replaces the file. Writes
// after opening never fail loudly: a broken disk must not take the application down.
class LogFile {
public:
    [[nodiscard]] static Result<LogFile> open(std::filesystem::path path,
                                              std::uintmax_t limit = kFileSizeLimit);

    LogFile(LogFile&&) noexcept;
    LogFile& operator=(LogFile&&) noexcept;
    ~LogFile();

    void append(std::string_view line) noexcept;
    std::uintmax_t size() const noexcept { return size_; }
    const std::filesystem::path& path() const noexcept { return path_; }

private:
    LogFile(std::filesystem::path path, std::uintmax_t limit, int fd, std::uintmax_t size);
    bool restart() noexcept;

    std::filesystem::path path_;
    std::uintmax_t limit_ = kFileSizeLimit;
    int fd_ = -1;
    std::uintmax_t size_ = 0;
};

struct Settings {
    std::filesystem::path folder;  // created when missing
    std::string file_name;         // product name + ".log"
    bool to_stdout = true;
};

// Opens the log file (creating its folder) and starts writing records at Info and above to
// standard output and the file. The folder and the one above it (the application's) are made the
// user's alone, also when they already existed; one that cannot be is named in a warning. Fails
// with the reason when the folder or file cannot be set up.
[[nodiscard]] Result<void> start(const Settings& settings);

// Adds a sink that sees records from `level` up; tests use it to read what was logged.
void add_sink(std::shared_ptr<spdlog::sinks::sink> sink, Level level);
void remove_sink(const std::shared_ptr<spdlog::sinks::sink>& sink);

// `text` as it may stand inside one log line whatever its source: control characters (line breaks
// included) written as \xNN or \u00NN escapes, ill-formed UTF-8 as U+FFFD, and at most
// `max_bytes` bytes of the result kept, cut at a character boundary and marked with "…".
std::string one_line(std::string_view text, std::size_t max_bytes = 512);

void write(std::string_view target, Level level, std::string_view message);
// Hands every record written so far to its destination (before the process image is replaced).
void flush() noexcept;
bool enabled(Level level);

template <class... Args>
void debug(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
    if (enabled(Level::Debug)) write(target, Level::Debug, fmt::format(f, std::forward<Args>(args)...));
}
template <class... Args>
void info(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
    write(target, Level::Info, fmt::format(f, std::forward<Args>(args)...));
}
template <class... Args>
void warn(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
    write(target, Level::Warn, fmt::format(f, std::forward<Args>(args)...));
}
template <class... Args>
void error(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
    write(target, Level::Error, fmt::format(f, std::forward<Args>(args)...));
}

}  // namespace nalvo::core::log
