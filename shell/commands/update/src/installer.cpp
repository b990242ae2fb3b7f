// The executable's replacement: a new file, a link to the old one, a rename, and the way back.
#include "shell/commands/update/installer.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/files.hpp"
#include "core/random.hpp"

namespace nalvo::shell::commands::update {
namespace {

// The error number goes into the text for people and into `io_errno` for code, so a caller can
// tell the cause apart without parsing the message.
UpdateError io_error(std::string what, int err) {
    UpdateError e = UpdateError::of(ErrorKind::Io, std::move(what) + ": " + std::strerror(err));
    e.io_errno = err;
    return e;
}

// Returns 0 or the errno of the failing call, saved before `close` can overwrite it. Syncing the
// folder is what makes a rename inside it last through a crash.
int sync_folder(const std::filesystem::path& folder) {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return errno;
    const int rc = ::fsync(fd) == 0 ? 0 : errno;
    ::close(fd);
    return rc;
}

// A name beside the executable that nothing else uses: hidden, after the executable, with a
// random part (creation is exclusive, so a clash only means another try).
std::filesystem::path sibling(const std::filesystem::path& executable, std::string_view role) {
    // It must be the same folder, because `link` and `rename` do not work across file systems. For
    // `/opt/app/tool` and the role "new" the name is `/opt/app/.tool.new-` plus the random part.
    return executable.parent_path() /
           ("." + executable.filename().string() + "." + std::string(role) + "-" + core::random_hex(8));
}

// The new file, whole and synced; removed again on any failure.
UpdateResult<std::filesystem::path> write_new_executable(const std::filesystem::path& executable,
                                                         std::string_view bytes) {
    // A taken name is retried for attempts 0 to 7; a ninth clash is returned as an error, like any
    // other failure at once.
    for (int attempt = 0;; ++attempt) {
        const auto path = sibling(executable, "new");
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0755);
        if (fd < 0) {
            if (errno == EEXIST && attempt < 8) continue;
            return std::unexpected(io_error("cannot create the new executable", errno));
        }
        // The first error wins: later steps are skipped once `err` is set, but the file is still
        // closed.
        int err = 0;
        // The umask may have taken bits the executable needs.
        if (::fchmod(fd, 0755) != 0) err = errno;
        if (err == 0) err = core::write_all(fd, bytes);
        // The bytes must reach the disk before the rename, or a crash could leave the executable's
        // name on an incomplete file.
        if (err == 0 && ::fsync(fd) != 0) err = errno;
        if (::close(fd) != 0 && err == 0) err = errno;
        if (err != 0) {
            ::unlink(path.c_str());
            return std::unexpected(io_error("cannot write the new executable", err));
        }
        return path;
    }
}

// A hard link copies nothing: it gives the old file a second name, which keeps it reachable after
// the rename takes the first.
UpdateResult<std::filesystem::path> link_previous(const std::filesystem::path& executable) {
    for (int attempt = 0;; ++attempt) {
        const auto path = sibling(executable, "previous");
        if (::link(executable.c_str(), path.c_str()) == 0) return path;
        if (errno == EEXIST && attempt < 8) continue;
        return std::unexpected(io_error("cannot keep the previous executable", errno));
    }
}

// AT_EACCESS tests the effective user and group, which are the ones that count when files are
// really changed.
bool writable(const std::filesystem::path& path) {
    return ::faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) == 0;
}

}  // namespace

InstallProbe probe_install(const std::optional<std::filesystem::path>& executable) {
    InstallProbe probe;
    probe.location = executable;
    if (!executable) return probe;
    const auto folder = executable->parent_path();
    struct statvfs fs {};
    // When `statvfs` fails, the mount does not count as read-only and the two access checks decide
    // alone.
    const bool read_only_mount = ::statvfs(folder.c_str(), &fs) == 0 && (fs.f_flag & ST_RDONLY) != 0;
    if (read_only_mount || !writable(*executable) || !writable(folder)) probe.block = InstallBlock::ReadOnly;
    return probe;
}

// Linux adds " (deleted)" to this link's target once the running file's name is gone or replaced,
// so the path has to be read before an install.
std::optional<std::filesystem::path> current_executable() {
    std::error_code ec;
    auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec || path.empty()) return std::nullopt;
    return path;
}

UpdateResult<void> install_executable(const std::filesystem::path& executable, std::string_view bytes,
                                      const Restart& restart) {
    const auto folder = executable.parent_path();
    auto fresh = write_new_executable(executable, bytes);
    if (!fresh) return std::unexpected(fresh.error());
    // The link must exist before the rename, which would otherwise drop the old file's only name
    // and leave nothing to go back to.
    auto previous = link_previous(executable);
    if (!previous) {
        ::unlink(fresh->c_str());
        return std::unexpected(previous.error());
    }
    if (::rename(fresh->c_str(), executable.c_str()) != 0) {
        // Saved first, since the `unlink` calls may change errno.
        const int err = errno;
        ::unlink(fresh->c_str());
        ::unlink(previous->c_str());
        return std::unexpected(io_error("cannot replace the executable", err));
    }
    // The rename is in place once the folder is synced; a failed sync is only less durable.
    sync_folder(folder);
    // An empty `restart` counts as a failed one, so the previous executable is put back.
    auto restarted =
        restart ? restart(executable) : std::unexpected(UpdateError::of(ErrorKind::Other, "no restart"));
    if (restarted) return {};
    // Back to the previous executable: the link takes its name again.
    if (::rename(previous->c_str(), executable.c_str()) != 0) {
        // The message stays that of the failed restart; only the kind and `left_at` tell that the
        // way back failed too.
        UpdateError e = UpdateError::of(ErrorKind::NotRestored, restarted.error().message);
        e.left_at = *previous;
        return std::unexpected(e);
    }
    sync_folder(folder);
    return std::unexpected(restarted.error());
}

UpdateResult<void> exec_executable(const std::filesystem::path& executable,
                                   const std::vector<std::string>& argv) {
    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    // `execv` finds the end of the arguments by this null pointer. The other pointers borrow from
    // `argv`, which outlives the call.
    args.push_back(nullptr);
    ::execv(executable.c_str(), args.data());
    return std::unexpected(io_error("cannot start the new executable", errno));
}

}  // namespace nalvo::shell::commands::update
