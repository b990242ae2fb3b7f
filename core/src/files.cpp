// Durable whole-file replacement and private folders.
#include "core/files.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <utility>

#include "core/random.hpp"

namespace nalvo::core {
namespace {

// A rename survives a crash only once the folder holding the name is flushed too. Errors are
// ignored here because the target already has its new content by then. An empty path, which
// parent_path() gives for a bare file name, means the current folder.
void sync_dir(const std::filesystem::path& dir) {
    const int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
}

// The target's name as it goes into its temporary file's name: a name near the file system's
// limit would leave no room for the dot, the random part and ".tmp", so it is cut, never inside a
// UTF-8 sequence.
std::string temporary_stem(const std::filesystem::path& target) {
    // With the common 255-byte limit on a name, this leaves 55 bytes for the dots, the random part
    // and the suffix.
    constexpr std::size_t kMaxStemBytes = 200;
    std::string name = target.filename().string();
    if (name.size() <= kMaxStemBytes) return name;
    // If a two-byte character sits at bytes 199 and 200, name[200] is a continuation byte, so the
    // cut steps back to 199 and the character goes whole.
    std::size_t end = kMaxStemBytes;
    while (end > 0 && (static_cast<unsigned char>(name[end]) & 0xC0) == 0x80) --end;
    name.resize(end);
    return name;
}

}  // namespace

// The temporary file is made in the target's own folder, since rename() cannot cross file systems.
// Until commit() the target is not touched.
Result<PendingReplacement> PendingReplacement::create(const std::filesystem::path& target, unsigned mode) {
    const auto dir = target.parent_path();
    std::filesystem::path tmp;
    int fd = -1;
    // Only a name that is already taken earns another random one, up to 16 tries; another error
    // would just repeat, so it ends the loop.
    for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
        tmp = dir / fmt::format(".{}.{}.tmp", temporary_stem(target), random_hex(8));
        // O_EXCL guarantees that the file is new, so the mode, less the umask, really applies to
        // it.
        fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
        if (fd < 0 && errno != EEXIST) break;
    }
    if (fd < 0)
        return fail(Code::Storage, fmt::format("cannot write {}: {}", target.string(), std::strerror(errno)));
    return PendingReplacement(target, std::move(tmp), fd);
}

// The source is left with no descriptor and marked done, so its destructor neither closes nor
// removes what now belongs here.
PendingReplacement::PendingReplacement(PendingReplacement&& other) noexcept
    : target_(std::move(other.target_)),
      temporary_(std::move(other.temporary_)),
      fd_(std::exchange(other.fd_, -1)),
      done_(std::exchange(other.done_, true)) {}

// Dropping the object without a commit removes the temporary file and leaves the target as it was.
PendingReplacement::~PendingReplacement() {
    if (fd_ >= 0) ::close(fd_);
    if (!done_) ::unlink(temporary_.c_str());
}

// May be called repeatedly: the bytes land one after another. After commit() the descriptor is
// gone and this fails with EBADF.
Result<void> PendingReplacement::write(std::string_view bytes) {
    if (fd_ < 0)
        return fail(Code::Storage,
                    fmt::format("cannot write {}: {}", target_.string(), std::strerror(EBADF)));
    if (const int err = write_all(fd_, bytes); err != 0)
        return fail(Code::Storage, fmt::format("cannot write {}: {}", target_.string(), std::strerror(err)));
    return {};
}

// The order matters: the content is flushed before the rename, so a crash cannot leave the
// target's name on unwritten data. The first error is the one reported.
Result<void> PendingReplacement::commit(ReplaceStep* failed_step) {
    if (failed_step) *failed_step = ReplaceStep::Write;
    int err = fd_ < 0 ? EBADF : 0;
    if (err == 0 && ::fsync(fd_) != 0) err = errno;
    // The descriptor is given up before the result of close() is known, so the destructor cannot
    // close it a second time.
    if (fd_ >= 0 && ::close(std::exchange(fd_, -1)) != 0 && err == 0) err = errno;
    if (err == 0 && ::rename(temporary_.c_str(), target_.c_str()) != 0) {
        err = errno;
        if (failed_step) *failed_step = ReplaceStep::Rename;
    }
    if (err != 0) {
        // The file is removed right here, so the destructor has nothing left to unlink.
        done_ = true;
        ::unlink(temporary_.c_str());
        return fail(Code::Storage, fmt::format("cannot write {}: {}", target_.string(), std::strerror(err)));
    }
    done_ = true;
    sync_dir(target_.parent_path());
    return {};
}

Result<void> replace_file(const std::filesystem::path& target, std::string_view bytes, unsigned mode,
                          ReplaceStep* failed_step) {
    // Set before create() and write(), which do not report a step themselves.
    if (failed_step) *failed_step = ReplaceStep::Write;
    auto pending = PendingReplacement::create(target, mode);
    if (!pending) return std::unexpected(std::move(pending.error()));
    if (auto w = pending->write(bytes); !w) return w;
    return pending->commit(failed_step);
}

// Returns 0 or an errno value. A write may take only part: of 10 bytes with 4 taken, the next
// round offers the remaining 6.
int write_all(int fd, std::string_view data) noexcept {
    while (!data.empty()) {
        const ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        if (n == 0) return EIO;  // no progress: never spin
        data.remove_prefix(static_cast<size_t>(n));
    }
    return 0;
}

Result<void> create_private_dirs(const std::filesystem::path& dir) {
    if (dir.empty()) return {};
    std::error_code ec;
    if (std::filesystem::is_directory(dir, ec)) return {};
    // The root is its own parent, which ends the recursion. For a/b/c where only a exists, a/b is
    // made first, then a/b/c.
    if (auto parent = dir.parent_path(); !parent.empty() && parent != dir) {
        if (auto r = create_private_dirs(parent); !r) return r;
    }
    if (::mkdir(dir.c_str(), 0700) != 0) {
        const int err = errno;
        // Another process may have made it meanwhile; anything else at the name is no folder.
        if (err != EEXIST || !std::filesystem::is_directory(dir, ec))
            return fail(Code::Storage, fmt::format("cannot create {}: {}", dir.string(),
                                                   std::strerror(err == EEXIST ? ENOTDIR : err)));
    }
    return {};
}

Result<std::string> read_file(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return fail(Code::Storage, fmt::format("cannot read {}: {}", path.string(), std::strerror(errno)));
    struct stat st {};
    if (::fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
        // A folder opens and reads as nothing at all; that is no empty file.
        const int err = S_ISDIR(st.st_mode) ? EISDIR : errno;
        ::close(fd);
        return fail(Code::Storage, fmt::format("cannot read {}: {}", path.string(), std::strerror(err)));
    }
    // One buffer of the file's size: a large log costs its own length, not twice that. Files whose
    // size is not known ahead (pipes, /proc) grow as they are read.
    std::string out;
    // The extra byte leaves room for the read that finds the end: a 100-byte file fills 100 of 101
    // bytes, and the next read returns 0 without the buffer doubling.
    out.resize(S_ISREG(st.st_mode) && st.st_size > 0 ? static_cast<std::size_t>(st.st_size) + 1 : 65536);
    std::size_t used = 0;
    for (;;) {
        if (used == out.size()) out.resize(out.size() * 2);
        const ssize_t n = ::read(fd, out.data() + used, out.size() - used);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            // Saved first, as close() may overwrite errno.
            const int err = errno;
            ::close(fd);
            return fail(Code::Storage, fmt::format("cannot read {}: {}", path.string(), std::strerror(err)));
        }
        if (n == 0) break;
        used += static_cast<std::size_t>(n);
    }
    ::close(fd);
    out.resize(used);
    return out;
}

}  // namespace nalvo::core
