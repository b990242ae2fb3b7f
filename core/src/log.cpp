// Log writer: fixed line format, stdout plus one keep-one rotating file, sinks from spdlog.
#include "core/log.hpp"

#include <fcntl.h>
#include <spdlog/details/log_msg.h>
#include <spdlog/sinks/base_sink.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <shared_mutex>
#include <utility>
#include <vector>

#include "core/files.hpp"
#include "core/unicode.hpp"

namespace nalvo::core::log {
namespace {

// Where the writer reports on its own set-up.
constexpr std::string_view kLogTarget = "nalvo_lib::log";

// Both level switches carry no default for the five levels; a value outside them would fall
// through to Info.
spdlog::level::level_enum to_spdlog(Level level) {
    switch (level) {
        case Level::Trace:
            return spdlog::level::trace;
        case Level::Debug:
            return spdlog::level::debug;
        case Level::Info:
            return spdlog::level::info;
        case Level::Warn:
            return spdlog::level::warn;
        case Level::Error:
            return spdlog::level::err;
    }
    return spdlog::level::info;
}

// Inverse of to_spdlog for the five shared levels. spdlog has more levels than Level: critical and
// off both land on Error, the highest one here.
Level from_spdlog(spdlog::level::level_enum level) {
    switch (level) {
        case spdlog::level::trace:
            return Level::Trace;
        case spdlog::level::debug:
            return Level::Debug;
        case spdlog::level::info:
            return Level::Info;
        case spdlog::level::warn:
            return Level::Warn;
        default:
            return Level::Error;
    }
}

std::string_view level_name(Level level) {
    switch (level) {
        case Level::Trace:
            return "TRACE";
        case Level::Debug:
            return "DEBUG";
        case Level::Info:
            return "INFO";
        case Level::Warn:
            return "WARN";
        case Level::Error:
            return "ERROR";
    }
    return "INFO";
}

// The logger name and payload in a log_msg are views that need not end in a null byte, so both are
// passed on with their explicit length.
std::string line_of(const spdlog::details::log_msg& msg) {
    return format_line(msg.time, std::string_view(msg.logger_name.data(), msg.logger_name.size()),
                       from_spdlog(msg.level), std::string_view(msg.payload.data(), msg.payload.size()));
}

// base_sink holds its mutex around sink_it_ and flush_, so lines from several threads come out
// whole, one after the other.
class StdoutSink final : public spdlog::sinks::base_sink<std::mutex> {
protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        const std::string line = line_of(msg);
        std::fwrite(line.data(), 1, line.size(), stdout);
        // Stdout into a pipe or file is block-buffered by stdio; without this flush a line could
        // sit unseen until the buffer fills.
        std::fflush(stdout);
    }
    void flush_() override { std::fflush(stdout); }
};

// LogFile has no lock of its own. The base_sink mutex is what keeps its descriptor and byte count
// consistent when several threads log at once.
class FileSink final : public spdlog::sinks::base_sink<std::mutex> {
public:
    explicit FileSink(LogFile file) : file_(std::move(file)) {}

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override { file_.append(line_of(msg)); }
    // Nothing to do: append hands each line to the descriptor and LogFile keeps no buffer.
    void flush_() override {}

private:
    LogFile file_;
};

// The sinks and the two values derived from them, all guarded by the mutex: write, flush and
// enabled share it, add_sink and remove_sink take it alone. A sink must therefore not call
// add_sink or remove_sink from its own log or flush, as the calling thread already holds the lock.
struct Registry {
    std::shared_mutex mutex;
    std::vector<std::shared_ptr<spdlog::sinks::sink>> sinks;
    Level lowest = Level::Error;
    bool any = false;

    // Call with the mutex held exclusively, after each change to the list. Starting from Error,
    // the top level, the minimum ends at the most talkative sink: sinks at Info and Error give
    // Info. This needs Level's values to rise from Trace to Error. An empty list also leaves
    // Error, so `any` tells the two cases apart.
    void recompute() {
        any = !sinks.empty();
        lowest = Level::Error;
        for (const auto& s : sinks) lowest = std::min(lowest, from_spdlog(s->level()));
    }
};

// Built on first use, with thread-safe initialisation by the language, so logging works even from
// another file's static initialisers.
Registry& registry() {
    static Registry r;
    return r;
}

// O_APPEND puts each write at the current end of the file, O_CLOEXEC keeps the descriptor from
// programs started later, and O_NOFOLLOW makes the open fail when the last path component is a
// link. The mode applies only when the file is created.
int open_append(const std::filesystem::path& path) {
    return ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
}

// Takes group and other access away from a folder of ours that an older build, or a looser umask,
// left open (0755). A link the user put there is not followed: what it points to is not ours to
// change. Gives 0, or the errno of the step that failed.
int make_owner_only(const std::filesystem::path& dir) {
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    // The folder is known to exist: refused as no folder under O_NOFOLLOW, it is a link.
    if (fd < 0) return errno == ENOTDIR || errno == ELOOP ? 0 : errno;
    struct stat st {};
    int err = 0;
    // Check and change go through the same descriptor, so they concern one folder even if the path
    // is renamed meanwhile. 0755 has bits in 077 and becomes 0700; 0700 has none and is left
    // alone. The error is stored before close, which may overwrite errno.
    if (::fstat(fd, &st) != 0)
        err = errno;
    else if ((st.st_mode & 077) != 0 && ::fchmod(fd, st.st_mode & 0700) != 0)
        err = errno;
    ::close(fd);
    return err;
}

}  // namespace

// The time is UTC, cut to whole seconds: 07:08:09.9 on 5 March 2024 at Warn gives
// "[2024-03-05][07:08:09][target][WARN] message". Rounding is by floor, so times before 1970 also
// keep a time of day between 0 and 24 hours. Target and message go in unescaped.
std::string format_line(std::chrono::system_clock::time_point when, std::string_view target, Level level,
                        std::string_view message) {
    const auto secs = std::chrono::floor<std::chrono::seconds>(when);
    const auto days = std::chrono::floor<std::chrono::days>(secs);
    const std::chrono::year_month_day ymd{days};
    const std::chrono::hh_mm_ss hms{secs - days};
    return fmt::format("[{:04}-{:02}-{:02}][{:02}:{:02}:{:02}][{}][{}] {}\n", int(ymd.year()),
                       unsigned(ymd.month()), unsigned(ymd.day()), hms.hours().count(), hms.minutes().count(),
                       hms.seconds().count(), target, level_name(level), message);
}

LogFile::LogFile(std::filesystem::path path, std::uintmax_t limit, int fd, std::uintmax_t size)
    : path_(std::move(path)), limit_(limit), fd_(fd), size_(size) {}

// The source is left with -1, so the descriptor has one owner and is closed once.
LogFile::LogFile(LogFile&& other) noexcept
    : path_(std::move(other.path_)),
      limit_(other.limit_),
      fd_(std::exchange(other.fd_, -1)),
      size_(other.size_) {}

LogFile& LogFile::operator=(LogFile&& other) noexcept {
    // Without this test, a self-move would close the very descriptor the object goes on using.
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        path_ = std::move(other.path_);
        limit_ = other.limit_;
        fd_ = std::exchange(other.fd_, -1);
        size_ = other.size_;
    }
    return *this;
}

LogFile::~LogFile() {
    if (fd_ >= 0) ::close(fd_);
}

Result<LogFile> LogFile::open(std::filesystem::path path, std::uintmax_t limit) {
    int fd = open_append(path);
    if (fd < 0)
        return fail(Code::Storage,
                    fmt::format("cannot open log file {}: {}", path.string(), std::strerror(errno)));
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        const int err = errno;
        ::close(fd);
        return fail(Code::Storage,
                    fmt::format("cannot read log file {}: {}", path.string(), std::strerror(err)));
    }
    // From here the object owns the descriptor, and an early return closes it. The size found on
    // disk seeds the count, so lines from earlier runs count towards the limit.
    LogFile file(std::move(path), limit, fd, static_cast<std::uintmax_t>(st.st_size));
    if (file.size_ >= limit && !file.restart())
        return fail(Code::Storage,
                    fmt::format("cannot rotate log file {}: {}", file.path_.string(), std::strerror(errno)));
    return file;
}

// Drops the old file and begins an empty one at the same path; no older copy is kept. A file that
// is already gone is fine. On failure fd_ is -1, which makes the next append try again.
bool LogFile::restart() noexcept {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    if (::unlink(path_.c_str()) != 0 && errno != ENOENT) return false;
    fd_ = open_append(path_);
    size_ = 0;
    return fd_ >= 0;
}

void LogFile::append(std::string_view line) noexcept {
    // With a limit of 100 and 90 bytes written, a 10-byte line still fits, while an 11-byte line
    // starts a new file. An empty file takes a line of any length; otherwise an oversized line
    // would force a pointless restart.
    if (size_ > 0 && size_ + line.size() > limit_) {
        if (!restart()) return;
    }
    // Reached without a descriptor when an earlier restart could not reopen the file; the line is
    // dropped if this attempt fails too.
    if (fd_ < 0 && !restart()) return;
    if (core::write_all(fd_, line) == 0) size_ += line.size();
}

Result<void> start(const Settings& settings) {
    // The log folder and the application folder above it are the user's alone, whatever the umask,
    // and also when they were already there.
    if (auto made = create_private_dirs(settings.folder); !made)
        return fail("cannot create log folder " + settings.folder.string(), made.error());
    // Failures are collected rather than logged at once, since write drops records while no sink
    // is registered.
    std::vector<std::pair<std::filesystem::path, int>> left_open;
    for (const auto& dir : {settings.folder.parent_path(), settings.folder}) {
        // A relative folder of one component, such as "logs", has an empty parent path.
        if (dir.empty()) continue;
        if (const int err = make_owner_only(dir); err != 0) left_open.emplace_back(dir, err);
    }
    auto file = LogFile::open(settings.folder / settings.file_name);
    // No sink has been added yet, so a failed start leaves the registry as it was.
    if (!file) return std::unexpected(file.error());
    if (settings.to_stdout) add_sink(std::make_shared<StdoutSink>(), Level::Info);
    add_sink(std::make_shared<FileSink>(std::move(*file)), Level::Info);
    // Logging goes on: the file itself is 0600 whatever the folder.
    for (const auto& [dir, err] : left_open)
        warn(kLogTarget, "cannot make the log folder {} private: {}", dir.string(), std::strerror(err));
    return {};
}

void add_sink(std::shared_ptr<spdlog::sinks::sink> sink, Level level) {
    auto& r = registry();
    std::unique_lock lock(r.mutex);
    // The level must be set before recompute, which reads it back from the sink.
    sink->set_level(to_spdlog(level));
    r.sinks.push_back(std::move(sink));
    r.recompute();
}

// The exclusive lock waits for running writes, so none of them still uses the sink once this
// returns. An unknown sink changes nothing.
void remove_sink(const std::shared_ptr<spdlog::sinks::sink>& sink) {
    auto& r = registry();
    std::unique_lock lock(r.mutex);
    std::erase(r.sinks, sink);
    r.recompute();
}

void flush() noexcept {
    auto& r = registry();
    std::shared_lock lock(r.mutex);
    for (const auto& sink : r.sinks) {
        try {
            sink->flush();
        } catch (...) {
            // As with writing: a sink that cannot flush loses what it held.
        }
    }
}

bool enabled(Level level) {
    auto& r = registry();
    std::shared_lock lock(r.mutex);
    return r.any && level >= r.lowest;
}

std::string one_line(std::string_view text, std::size_t max_bytes) {
    constexpr std::string_view kCutMark = "\xE2\x80\xA6";  // …
    std::string out;
    out.reserve(std::min(text.size(), max_bytes) + kCutMark.size());
    for (std::size_t pos = 0; pos < text.size();) {
        const char32_t c = unicode::next_scalar(text, pos);
        std::string piece;
        if (c < 0x20 || c == 0x7F)
            piece = fmt::format("\\x{:02x}", static_cast<unsigned>(c));
        else if (c >= 0x80 && c <= 0x9F)
            piece = fmt::format("\\u{:04x}", static_cast<unsigned>(c));
        else
            unicode::append_utf8(piece, c);
        // Tested before adding, so no character or escape is split. The mark comes on top of
        // max_bytes: "abcdef" with 5 gives "abcde" plus the three-byte mark.
        if (out.size() + piece.size() > max_bytes) {
            out += kCutMark;
            break;
        }
        out += piece;
    }
    return out;
}

// The record only views target and message, which must stay valid during the call. The shared lock
// lets several threads write at once.
void write(std::string_view target, Level level, std::string_view message) {
    auto& r = registry();
    std::shared_lock lock(r.mutex);
    if (!r.any || level < r.lowest) return;
    spdlog::details::log_msg msg(spdlog::source_loc{}, spdlog::string_view_t(target.data(), target.size()),
                                 to_spdlog(level), spdlog::string_view_t(message.data(), message.size()));
    for (const auto& sink : r.sinks) {
        // The check against `lowest` passes a record if one sink wants it; each sink still applies
        // its own level.
        if (!sink->should_log(msg.level)) continue;
        try {
            sink->log(msg);
        } catch (...) {
            // A sink that cannot write loses the record; logging never takes the caller down.
        }
    }
}

}  // namespace nalvo::core::log
