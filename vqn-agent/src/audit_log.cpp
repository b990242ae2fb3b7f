// The append-only audit log: one object per file per process, appends serialized by two locks in
// the process and an advisory lock on the file across processes, the chain position taken from
// the file's tail whenever someone else may have written since.
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>

#include "core/files.hpp"
#include "core/unicode.hpp"
#include "vqn-agent/audit.hpp"

namespace vqn::agent {
namespace {

namespace fs = std::filesystem;
namespace unicode = nalvo::core::unicode;
using nalvo::core::fail;

constexpr std::string_view kErrLogWrite = "không ghi được nhật ký kiểm toán";
constexpr std::string_view kErrAnchorWrite = "không ghi được mốc neo nhật ký kiểm toán";

// The tail is read in growing pieces from the end until the last non-blank line is whole. A last
// line longer than this counts as unusable, which starts a new chain.
constexpr std::size_t kFirstTailChunk = 64 * 1024;
constexpr std::size_t kMaxTailBytes = kMaxAuditLineBytes + kFirstTailChunk;

Error io_error(std::string_view what, const fs::path& path, int err) {
    return Error{
        fmt::format("{} {}: {}", what, path.string(), std::strerror(err)), {}, nalvo::core::Code::Storage};
}

class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }

private:
    int fd_;
};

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
    char last_byte = '\n';
    if (!pread_all(fd, &last_byte, 1, size - 1)) return tail;
    tail.ends_with_line_feed = last_byte == '\n';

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

}  // namespace

struct AuditLog::Impl {
    fs::path log_path;
    std::optional<fs::path> anchor_path;

    // Taken in this order and held across the file writes.
    std::mutex loaded_mutex;
    bool loaded = false;  // the position below is the file's
    std::mutex position_mutex;
    std::optional<Position> last;
    // The file as our last append left it; any other state means someone else wrote.
    FileKey written{};
    off_t written_size = -1;

    Result<void> append_anchor(const Anchor& anchor);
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
    Fd fd(open_for_append(log_path));
    if (!fd) return std::unexpected(io_error(kErrLogWrite, log_path, errno));
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return std::unexpected(io_error(kErrLogWrite, log_path, errno));
    if (!S_ISREG(st.st_mode)) return std::unexpected(io_error(kErrLogWrite, log_path, EINVAL));
    const FileKey key{st.st_dev, st.st_ino};

    auto& logs = registry();
    std::erase_if(logs, [](const auto& entry) { return entry.second.expired(); });
    if (auto it = logs.find(key); it != logs.end()) {
        if (auto existing = it->second.lock()) return existing;
    }
    auto impl = std::make_unique<Impl>();
    impl->log_path = log_path;
    impl->anchor_path = std::move(anchor_path);
    std::shared_ptr<AuditLog> log(new AuditLog(std::move(impl)));
    logs[key] = log;
    return log;
}

Result<void> AuditLog::Impl::append_anchor(const Anchor& anchor) {
    Fd fd(open_for_append(*anchor_path));
    if (!fd) return std::unexpected(io_error(kErrAnchorWrite, *anchor_path, errno));
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return std::unexpected(io_error(kErrAnchorWrite, *anchor_path, errno));
    std::string text;
    // A line cut off by a crash gets its line feed, so this anchor starts a line of its own.
    char last_byte = '\n';
    if (st.st_size > 0 && pread_all(fd.get(), &last_byte, 1, st.st_size - 1) && last_byte != '\n')
        text = "\n";
    text += serialize_anchor(anchor);
    text += '\n';
    if (const int err = nalvo::core::write_all(fd.get(), text); err != 0)
        return std::unexpected(io_error(kErrAnchorWrite, *anchor_path, err));
    return {};
}

Result<void> AuditLog::append(AuditRecord record) {
    Impl& m = *impl_;
    std::lock_guard loaded_lock(m.loaded_mutex);
    std::lock_guard position_lock(m.position_mutex);

    record.params = redact_audit_params(std::move(record.params));
    Fd fd(open_for_append(m.log_path));
    if (!fd) return std::unexpected(io_error(kErrLogWrite, m.log_path, errno));
    // Held until the anchor line is written too, so both files keep the chain's order across
    // processes; closing the file releases it.
    while (::flock(fd.get(), LOCK_EX) != 0) {
        if (errno != EINTR) return std::unexpected(io_error(kErrLogWrite, m.log_path, errno));
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return std::unexpected(io_error(kErrLogWrite, m.log_path, errno));

    bool ends_with_line_feed = true;  // our own last line ended with one
    const FileKey key{st.st_dev, st.st_ino};
    if (!m.loaded || key != m.written || st.st_size != m.written_size) {
        Tail tail = read_tail(fd.get(), st.st_size);
        m.last = std::move(tail.last);
        ends_with_line_feed = tail.ends_with_line_feed;
        m.loaded = true;
    }

    record.seq = m.last ? m.last->seq + 1 : 1;
    record.prev = m.last ? std::optional<std::string>(m.last->hash) : std::nullopt;
    record.hash.reset();
    record.hash = audit_record_hash(record);

    std::string text = ends_with_line_feed ? std::string() : std::string("\n");
    text += serialize_audit_record(record);
    text += '\n';
    if (const int err = nalvo::core::write_all(fd.get(), text); err != 0) {
        // Part of the line may be in the file: read the tail again next time.
        m.loaded = false;
        return std::unexpected(io_error(kErrLogWrite, m.log_path, err));
    }
    m.last = Position{*record.seq, *record.hash};
    struct stat after {};
    if (::fstat(fd.get(), &after) == 0) {
        m.written = FileKey{after.st_dev, after.st_ino};
        m.written_size = after.st_size;
    } else {
        m.loaded = false;
    }

    if (m.anchor_path) return m.append_anchor(Anchor{*record.seq, *record.hash, record.ts_ms});
    return {};
}

}  // namespace vqn::agent
