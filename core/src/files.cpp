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

#include "core/random.hpp"

namespace nalvo::core {
namespace {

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
    constexpr std::size_t kMaxStemBytes = 200;
    std::string name = target.filename().string();
    if (name.size() <= kMaxStemBytes) return name;
    std::size_t end = kMaxStemBytes;
    while (end > 0 && (static_cast<unsigned char>(name[end]) & 0xC0) == 0x80) --end;
    name.resize(end);
    return name;
}

}  // namespace

Result<void> replace_file(const std::filesystem::path& target, std::string_view bytes, unsigned mode,
                          ReplaceStep* failed_step) {
    if (failed_step) *failed_step = ReplaceStep::Write;
    const auto dir = target.parent_path();
    std::filesystem::path tmp;
    int fd = -1;
    for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
        tmp = dir / fmt::format(".{}.{}.tmp", temporary_stem(target), random_hex(8));
        fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
        if (fd < 0 && errno != EEXIST) break;
    }
    if (fd < 0) return fail(fmt::format("cannot write {}: {}", target.string(), std::strerror(errno)));
    int err = write_all(fd, bytes);
    if (err == 0 && ::fsync(fd) != 0) err = errno;
    const bool ok = err == 0;
    ::close(fd);
    if (!ok || ::rename(tmp.c_str(), target.c_str()) != 0) {
        const int rename_err = ok ? errno : err;
        if (ok && failed_step) *failed_step = ReplaceStep::Rename;
        ::unlink(tmp.c_str());
        return fail(fmt::format("cannot write {}: {}", target.string(), std::strerror(rename_err)));
    }
    sync_dir(dir);
    return {};
}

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
    if (auto parent = dir.parent_path(); !parent.empty() && parent != dir) {
        if (auto r = create_private_dirs(parent); !r) return r;
    }
    if (::mkdir(dir.c_str(), 0700) != 0) {
        const int err = errno;
        // Another process may have made it meanwhile; anything else at the name is no folder.
        if (err != EEXIST || !std::filesystem::is_directory(dir, ec))
            return fail(fmt::format("cannot create {}: {}", dir.string(),
                                    std::strerror(err == EEXIST ? ENOTDIR : err)));
    }
    return {};
}

Result<std::string> read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return fail(fmt::format("cannot read {}", path.string()));
    std::ostringstream out;
    out << in.rdbuf();
    if (in.bad()) return fail(fmt::format("cannot read {}", path.string()));
    return std::move(out).str();
}

}  // namespace nalvo::core
