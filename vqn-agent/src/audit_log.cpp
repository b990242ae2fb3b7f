// The append-only audit log: one object per file per process, its two files held open between
// appends, the appends that wait written in batches by one thread at a time under an advisory lock
// on the log across processes, the chain position taken from the file's tail whenever someone else
// may have written since.
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <limits>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "audit_line.hpp"
#include "core/files.hpp"
#include "core/unicode.hpp"
#include "core/unique_fd.hpp"
#include "vqn-agent/audit.hpp"

namespace vqn::agent {
namespace {

namespace fs = std::filesystem;
namespace unicode = nalvo::core::unicode;
using nalvo::core::fail;

constexpr std::string_view kErrLogWrite = "không ghi được nhật ký kiểm toán";
constexpr std::string_view kErrAnchorWrite = "không ghi được mốc neo nhật ký kiểm toán";
constexpr std::string_view kErrLastSeq = "bản ghi cuối đã mang số thứ tự lớn nhất, không thể nối thêm";
constexpr std::string_view kErrLineTooLong = "bản ghi dài quá giới hạn một dòng";
constexpr std::string_view kBytes = "byte";
constexpr std::string_view kErrKeepsChanging = "tệp liên tục bị thay thế";

// The tail is read in growing pieces from the end until the last non-blank line is whole. A last
// line longer than this counts as unusable, which starts a new chain.
constexpr std::size_t kFirstTailChunk = 64 * 1024;
constexpr std::size_t kMaxTailBytes = kMaxAuditLineBytes + kFirstTailChunk;

// Room for a line with small params, made once before the members are written.
constexpr std::size_t kTypicalLineBytes = 1024;

// What a batch writes at most in one go, unless its first line alone is longer.
constexpr std::size_t kMaxBatchBytes = 256 * 1024;
// How long a waiting append yields its processor before it sleeps until its batch is written: a
// batch takes a few system calls' time, less than waking a sleeping thread takes.
constexpr std::chrono::microseconds kSpinBeforeSleep{100};
// Batches one writing thread writes in a row at most before it returns to its caller.
constexpr int kMaxBatchesPerWriter = 16;
// The chain members, the hash member and the closing brace a head is followed by, at most.
constexpr std::size_t kMaxChainBytes = 256;

// Opens of a path that names another file each time it is checked before the append gives up.
constexpr int kMaxReopens = 8;

Error io_error(std::string_view what, const fs::path& path, int err) {
    return Error{
        fmt::format("{} {}: {}", what, path.string(), std::strerror(err)), {}, nalvo::core::Code::Storage};
}

using Fd = nalvo::core::UniqueFd;

int open_for_append(const fs::path& path) {
    int fd;
    do {
        fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

// Reads exactly `n` bytes at `offset`; false on a read error or an early end.
bool pread_all(int fd, char* out, std::size_t n, off_t offset) {
    while (n > 0) {
        const ssize_t got = ::pread(fd, out, n, offset);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        out += got;
        n -= static_cast<std::size_t>(got);
        offset += got;
    }
    return true;
}

// Whether the file of `fd`, `size` bytes long, ends with a line feed (an empty one counts).
bool ends_with_line_feed(int fd, off_t size) {
    char last_byte = '\n';
    return size <= 0 || !pread_all(fd, &last_byte, 1, size - 1) || last_byte == '\n';
}

// `text` without White_Space characters at its end; an ill-formed last sequence stops the cut.
std::string_view trim_end(std::string_view text) {
    while (!text.empty()) {
        std::size_t start = text.size() - 1;
        while (start > 0 && text.size() - start < 4 &&
               (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80)
            --start;
        std::size_t pos = start;
        const char32_t c = unicode::next_scalar(text, pos);
        if (pos != text.size() || !unicode::is_white_space(c)) break;
        text.remove_suffix(text.size() - start);
    }
    return text;
}

struct Position {
    std::uint64_t seq = 0;
    std::string hash;
};

struct Tail {
    std::optional<Position> last;
    bool ends_with_line_feed = true;
};

// The chain position as the end of the file gives it: the last line that is not blank, when it is
// a record with seq and hash; anything else starts a new chain.
Tail read_tail(int fd, off_t size) {
    Tail tail;
    if (size <= 0) return tail;
    tail.ends_with_line_feed = ends_with_line_feed(fd, size);

    std::string buffer;
    off_t start = size;
    std::size_t chunk = kFirstTailChunk;
    std::optional<std::string_view> line;
    while (true) {
        const std::string_view content = trim_end(buffer);
        if (!content.empty()) {
            if (const auto lf = content.rfind('\n'); lf != std::string_view::npos) {
                line = content.substr(lf + 1);
                break;
            }
        }
        if (start == 0) {
            if (!content.empty()) line = content;
            break;
        }
        if (buffer.size() >= kMaxTailBytes) return tail;
        const std::size_t n = static_cast<std::size_t>(std::min<off_t>(static_cast<off_t>(chunk), start));
        std::string piece(n, '\0');
        if (!pread_all(fd, piece.data(), n, start - static_cast<off_t>(n))) return tail;
        start -= static_cast<off_t>(n);
        buffer.insert(0, piece);
        chunk *= 2;
    }
    if (!line) return tail;
    auto record = parse_audit_record(unicode::trim(*line));
    if (record && record->seq && record->hash) tail.last = Position{*record->seq, *record->hash};
    return tail;
}

struct FileKey {
    dev_t dev;
    ino_t ino;
    friend auto operator<=>(const FileKey&, const FileKey&) = default;
};

FileKey key_of(const struct stat& st) {
    return FileKey{st.st_dev, st.st_ino};
}

// One file held open for appending, with the identity it had when opened.
struct HeldFile {
    Fd fd;
    FileKey key{};

    // Opens `path` (creating it) unless already open; false with errno set on failure.
    bool ensure_open(const fs::path& path) {
        if (fd) return true;
        Fd opened(open_for_append(path));
        if (!opened) return false;
        struct stat st {};
        if (::fstat(opened.get(), &st) != 0) return false;
        if (!S_ISREG(st.st_mode)) {
            errno = EINVAL;
            return false;
        }
        fd = std::move(opened);
        key = key_of(st);
        return true;
    }

    // Whether `path` still names the file held, with what stat gives for it. A path that names
    // another file or none means the held one was rotated away, replaced or removed.
    enum class Check { Same, Other, Failed };
    Check check(const fs::path& path, struct stat& st) const {
        if (::stat(path.c_str(), &st) != 0) return errno == ENOENT ? Check::Other : Check::Failed;
        return key_of(st) == key ? Check::Same : Check::Other;
    }
};

// The exclusive advisory lock on the held log, released when the append ends.
class FileLock {
public:
    explicit FileLock(int fd) : fd_(fd) {}
    ~FileLock() { ::flock(fd_, LOCK_UN); }
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;

private:
    int fd_;
};

int lock_exclusive(int fd) {
    while (::flock(fd, LOCK_EX) != 0) {
        if (errno != EINTR) return errno;
    }
    return 0;
}

// One log object per file in this process: two objects on one file would each keep a chain
// position of their own.
std::mutex& registry_mutex() {
    static std::mutex m;
    return m;
}
std::map<FileKey, std::weak_ptr<AuditLog>>& registry() {
    static std::map<FileKey, std::weak_ptr<AuditLog>> r;
    return r;
}

// One append on its way to the files: its line (the head until the chain position is known) and
// the hash of what is written of it so far. The queue's lock guards its state and result.
struct PendingAppend {
    enum class State { Queued, Done, Writes };

    std::string line;
    detail::Sha256 digest;
    TsMs ts_ms = 0;
    Result<void> result;
    State state = State::Queued;
    std::atomic<bool> settled{false};  // state is no longer Queued: read without the lock to spin on
    std::condition_variable changed;
};

}  // namespace

struct AuditLog::Impl {
    fs::path log_path;
    std::optional<fs::path> anchor_path;

    // Appends wait here in the order they came. One of their threads at a time takes what is
    // waiting and writes it as one batch: its lines in one write, their anchors in another.
    std::mutex queue_mutex;
    std::deque<PendingAppend*> queue;
    bool writing = false;

    // Touched only by the thread writing a batch.
    HeldFile log;
    HeldFile anchor;
    // The position below is the file's as our last batch left it, `log_size` bytes long; any other
    // size means someone else wrote since, and the tail is read again.
    bool loaded = false;
    std::optional<Position> last;
    off_t log_size = -1;
    // Whether the anchor file's end is unknown (it may hold a line cut off by a crash).
    bool anchor_end_unknown = true;

    void write_queued(std::unique_lock<std::mutex>& lock);
    std::vector<Result<void>> write_batch(const std::vector<PendingAppend*>& batch);
    Result<void> lock_log(std::optional<FileLock>& lock, struct stat& st);
    Result<void> append_anchors(std::string_view lines, bool others_wrote);
};

AuditLog::AuditLog(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
AuditLog::~AuditLog() = default;

const fs::path& AuditLog::log_path() const {
    return impl_->log_path;
}
const std::optional<fs::path>& AuditLog::anchor_path() const {
    return impl_->anchor_path;
}

Result<std::shared_ptr<AuditLog>> AuditLog::open(const fs::path& log_path,
                                                 std::optional<fs::path> anchor_path) {
    std::lock_guard lock(registry_mutex());
    if (auto dirs = nalvo::core::create_private_dirs(log_path.parent_path()); !dirs)
        return std::unexpected(wrap_error(std::string(kErrLogWrite), dirs.error()));
    if (anchor_path) {
        if (auto dirs = nalvo::core::create_private_dirs(anchor_path->parent_path()); !dirs)
            return std::unexpected(wrap_error(std::string(kErrAnchorWrite), dirs.error()));
    }
    HeldFile log;
    if (!log.ensure_open(log_path)) return std::unexpected(io_error(kErrLogWrite, log_path, errno));

    auto& logs = registry();
    std::erase_if(logs, [](const auto& entry) { return entry.second.expired(); });
    if (auto it = logs.find(log.key); it != logs.end()) {
        if (auto existing = it->second.lock()) return existing;
    }
    auto impl = std::make_unique<Impl>();
    impl->log_path = log_path;
    impl->anchor_path = std::move(anchor_path);
    const FileKey key = log.key;
    impl->log = std::move(log);
    std::shared_ptr<AuditLog> opened(new AuditLog(std::move(impl)));
    logs[key] = opened;
    return opened;
}

// Locks the log file the path names now: a held file that the path no longer names is let go and
// the path opened again, until the file locked is the file named. Gives the stat of that file.
Result<void> AuditLog::Impl::lock_log(std::optional<FileLock>& lock, struct stat& st) {
    for (int attempt = 0; attempt < kMaxReopens; ++attempt) {
        if (!log.ensure_open(log_path)) return std::unexpected(io_error(kErrLogWrite, log_path, errno));
        if (const int err = lock_exclusive(log.fd.get()); err != 0)
            return std::unexpected(io_error(kErrLogWrite, log_path, err));
        switch (log.check(log_path, st)) {
            case HeldFile::Check::Same:
                lock.emplace(log.fd.get());
                return {};
            case HeldFile::Check::Failed:
                return std::unexpected(io_error(kErrLogWrite, log_path, errno));
            case HeldFile::Check::Other:
                // Closing the old file releases its lock; whatever the path names now is read anew.
                log.fd.reset();
                loaded = false;
                break;
        }
    }
    return fail(nalvo::core::Code::Storage,
                fmt::format("{} {}: {}", kErrLogWrite, log_path.string(), kErrKeepsChanging));
}

Result<void> AuditLog::Impl::append_anchors(std::string_view lines, bool others_wrote) {
    const fs::path& path = *anchor_path;
    struct stat st {};
    switch (anchor.fd ? anchor.check(path, st) : HeldFile::Check::Other) {
        case HeldFile::Check::Same:
            break;
        case HeldFile::Check::Failed:
            return std::unexpected(io_error(kErrAnchorWrite, path, errno));
        case HeldFile::Check::Other:
            anchor.fd.reset();
            if (!anchor.ensure_open(path)) return std::unexpected(io_error(kErrAnchorWrite, path, errno));
            anchor_end_unknown = true;
            break;
    }
    // A line cut off by a crash gets its line feed, so these anchors start a line of their own.
    // Only a file this process did not write last can end so.
    if (anchor_end_unknown || others_wrote) {
        if (::fstat(anchor.fd.get(), &st) != 0)
            return std::unexpected(io_error(kErrAnchorWrite, path, errno));
        if (!ends_with_line_feed(anchor.fd.get(), st.st_size)) {
            if (const int err = nalvo::core::write_all(anchor.fd.get(), "\n"); err != 0)
                return std::unexpected(io_error(kErrAnchorWrite, path, err));
        }
    }
    anchor_end_unknown = true;
    if (const int err = nalvo::core::write_all(anchor.fd.get(), lines); err != 0)
        return std::unexpected(io_error(kErrAnchorWrite, path, err));
    anchor_end_unknown = false;
    return {};
}

// Chains the batch's records to the file's last one, in order, and writes them: the log lines in
// one write, then their anchor lines in one write, all under the file lock. Gives each its outcome.
std::vector<Result<void>> AuditLog::Impl::write_batch(const std::vector<PendingAppend*>& batch) {
    std::vector<Result<void>> outcomes(batch.size());
    auto fail_all = [&](const Error& error) {
        for (auto& outcome : outcomes) {
            if (outcome) outcome = std::unexpected(error);
        }
        return std::move(outcomes);
    };
    // Held until the anchor lines are written too, so both files keep the chain's order across
    // processes.
    std::optional<FileLock> file_lock;
    struct stat st {};
    if (auto locked = lock_log(file_lock, st); !locked) return fail_all(locked.error());

    const bool others_wrote = !loaded || st.st_size != log_size;
    bool ends_with_line_feed = true;  // our own last line ended with one
    if (others_wrote) {
        Tail tail = read_tail(log.fd.get(), st.st_size);
        last = std::move(tail.last);
        ends_with_line_feed = tail.ends_with_line_feed;
        loaded = true;
        log_size = st.st_size;
    }

    std::string anchors;
    std::optional<Position> position = last;
    std::vector<std::size_t> written;  // the batch's appends that get their line written
    std::size_t bytes = 0;
    for (std::size_t i = 0; i < batch.size(); ++i) {
        PendingAppend& p = *batch[i];
        if (position && position->seq == std::numeric_limits<std::uint64_t>::max()) {
            outcomes[i] = fail(nalvo::core::Code::Storage,
                               fmt::format("{} {}: {}", kErrLogWrite, log_path.string(), kErrLastSeq));
            continue;
        }
        const std::uint64_t seq = position ? position->seq + 1 : 1;
        const std::optional<std::string> prev =
            position ? std::optional<std::string>(position->hash) : std::nullopt;
        const std::size_t head_bytes = p.line.size();
        detail::append_audit_chain(p.line, seq, prev);
        p.digest.update(std::string_view(p.line).substr(head_bytes));
        p.digest.update("}");
        std::string hash = p.digest.hex();
        detail::append_audit_hash(p.line, hash);
        p.line += '\n';
        // A line cut off at the file's end gets its line feed, so this one starts a line of its own.
        if (written.empty() && !ends_with_line_feed) p.line.insert(p.line.begin(), '\n');
        bytes += p.line.size();
        if (anchor_path) {
            anchors += serialize_anchor(Anchor{seq, hash, p.ts_ms});
            anchors += '\n';
        }
        position = Position{seq, std::move(hash)};
        written.push_back(i);
    }
    if (written.empty()) return outcomes;

    // One write for the whole batch, so its lines reach the file together and in order.
    std::string joined;
    if (written.size() > 1) {
        joined.reserve(bytes);
        for (std::size_t i : written) joined += batch[i]->line;
    }
    const std::string& lines = written.size() > 1 ? joined : batch[written.front()]->line;
    if (const int err = nalvo::core::write_all(log.fd.get(), lines); err != 0) {
        // Part of the lines may be in the file: read the tail again next time.
        loaded = false;
        const Error error = io_error(kErrLogWrite, log_path, err);
        for (std::size_t i : written) outcomes[i] = std::unexpected(error);
        return outcomes;
    }
    last = std::move(position);
    log_size += static_cast<off_t>(bytes);

    if (anchor_path) {
        if (auto anchored = append_anchors(anchors, others_wrote); !anchored) {
            for (std::size_t i : written) outcomes[i] = std::unexpected(anchored.error());
        }
    }
    return outcomes;
}

// With the queue's lock held, by the thread that writes: batch after batch of what waits, so
// appends that queue while one batch is written go in the next without a thread to wake first;
// then the next waiting append's thread takes over, or nobody writes.
void AuditLog::Impl::write_queued(std::unique_lock<std::mutex>& lock) {
    auto settle = [](PendingAppend& p, PendingAppend::State state) {
        p.state = state;
        p.settled.store(true, std::memory_order_release);
        p.changed.notify_one();
    };
    for (int round = 0; round < kMaxBatchesPerWriter && !queue.empty(); ++round) {
        std::vector<PendingAppend*> batch;
        std::size_t bytes = 0;
        while (!queue.empty() && (batch.empty() || bytes + queue.front()->line.size() <= kMaxBatchBytes)) {
            bytes += queue.front()->line.size();
            batch.push_back(queue.front());
            queue.pop_front();
        }
        lock.unlock();
        std::vector<Result<void>> outcomes = write_batch(batch);
        lock.lock();
        for (std::size_t i = 0; i < batch.size(); ++i) {
            batch[i]->result = std::move(outcomes[i]);
            settle(*batch[i], PendingAppend::State::Done);
        }
    }
    if (queue.empty()) {
        writing = false;
    } else {
        settle(*queue.front(), PendingAppend::State::Writes);
    }
}

Result<void> AuditLog::append(AuditRecord record) {
    Impl& m = *impl_;
    // Everything before the chain position is written and hashed before any lock is taken, so
    // appends from several threads share only the file work.
    record.params = redact_audit_params(std::move(record.params));
    PendingAppend pending;
    pending.ts_ms = record.ts_ms;
    pending.line.reserve(kTypicalLineBytes);
    detail::append_audit_head(pending.line, record, detail::Params::Bounded);
    // No line a reader would refuse is written: only members other than params can make one.
    if (pending.line.size() > kMaxAuditLineBytes - kMaxChainBytes)
        return fail(nalvo::core::Code::InvalidInput,
                    fmt::format("{} {}: {} ({} {})", kErrLogWrite, m.log_path.string(), kErrLineTooLong,
                                kMaxAuditLineBytes, kBytes));
    pending.digest.update(pending.line);

    std::unique_lock lock(m.queue_mutex);
    m.queue.push_back(&pending);
    if (m.writing) {
        lock.unlock();
        const auto give_up = std::chrono::steady_clock::now() + kSpinBeforeSleep;
        while (!pending.settled.load(std::memory_order_acquire) && std::chrono::steady_clock::now() < give_up)
            std::this_thread::yield();
        lock.lock();
        pending.changed.wait(lock, [&] { return pending.state != PendingAppend::State::Queued; });
        if (pending.state == PendingAppend::State::Done) return std::move(pending.result);
    } else {
        m.writing = true;
    }
    // This thread writes now, its own append first.
    m.write_queued(lock);
    return std::move(pending.result);
}

}  // namespace vqn::agent
