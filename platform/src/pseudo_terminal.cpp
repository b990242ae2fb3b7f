// Pseudo terminals over posix_openpt and fork/exec: the child becomes a session leader with the slave
// as its controlling terminal; readers wake when the master is closed; kills go to the group.
#include "platform/pseudo_terminal.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "core/files.hpp"
#include "core/text.hpp"

// Opens a terminal pair, starts a shell on its slave side and gives out separate handles for
// reading, writing, waiting and killing. Readers and writers own duplicates of the master, so a
// pipe held by the terminal tells readers when it is gone. spawn returns after the child has
// either started its program or reported why it could not. ChildProcess and ProcessKiller share a
// mutex and a reaped flag, so a kill cannot reach a process id that has been given back to the
// system. The last two functions supply the environment and the shell to run.
extern char** environ;

namespace nalvo::platform {

namespace {

std::string errno_text(int err) {
    return std::strerror(err);
}

[[nodiscard]] core::Result<UniqueFd> duplicate(int fd) {
    // The copy gets number 3 or higher, so it never lands on a standard stream even if one is
    // closed, and it carries close-on-exec from the start.
    int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    if (copy < 0) return core::fail(errno_text(errno));
    return UniqueFd(copy);
}

winsize to_winsize(TerminalSize size) {
    winsize ws{};
    ws.ws_row = size.rows;
    ws.ws_col = size.cols;
    return ws;
}

// Left out by terminal_environment, so the application's own loader settings do not affect
// programs in the terminal.
constexpr std::string_view kLoaderVariables[] = {"LD_PRELOAD", "LD_LIBRARY_PATH", "LD_AUDIT"};
constexpr std::string_view kTermValue = "TERM=xterm-256color";
constexpr std::string_view kColorTermValue = "COLORTERM=truecolor";

}  // namespace

// Blocks until there is output, the end or an error. A result of zero means the end when `size` is
// not zero.
core::Result<std::size_t> PtyReader::read(char* buffer, std::size_t size) {
    for (;;) {
        // Closing the pipe's write end raises POLLHUP on the second descriptor, which poll reports
        // without being asked. Closing the terminal's own master would not wake a poll on this
        // duplicate.
        pollfd fds[2] = {{fd_.get(), POLLIN, 0}, {hangup_.get(), POLLIN, 0}};
        int ready = ::poll(fds, 2, -1);
        if (ready < 0) {
            if (errno == EINTR) continue;
            return core::fail(errno_text(errno));
        }
        // The master is checked before the hangup, so output still pending is delivered before the
        // end is reported.
        if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
            ssize_t n = ::read(fd_.get(), buffer, size);
            if (n >= 0) return static_cast<std::size_t>(n);
            if (errno == EINTR || errno == EAGAIN) continue;
            // EIO is how a master reports that no slave is open any more: the end of the output.
            if (errno == EIO) return std::size_t{0};
            return core::fail(errno_text(errno));
        }
        if (fds[0].revents & POLLNVAL) return core::fail(errno_text(EBADF));
        // The master was closed and nothing is left to read.
        if (fds[1].revents) return std::size_t{0};
    }
}

core::Result<void> PtyWriter::write_all(std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd_.get(), bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return core::fail(errno_text(errno));
        }
        // A write may take part of the data: if 4 of 10 bytes are accepted, the loop goes on with
        // the remaining 6.
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

// A master descriptor has no user-space buffer: what write_all handed over is with the terminal.
core::Result<void> PtyWriter::flush() {
    return {};
}

bool ProcessKiller::kill() noexcept {
    std::lock_guard lock(mutex_);
    if (reaped_ || pid_ <= 0) return false;
    // The negative id addresses the process group, which has the child's id because the child
    // called setsid. The lock keeps wait from reaping between the check and the signal.
    return ::kill(-pid_, SIGKILL) == 0;
}

ChildProcess::~ChildProcess() {
    if (pid_ > 0 && !reaped_) {
        // Killing comes first, as the wait below would otherwise last until the shell ended by
        // itself.
        if (killer_) killer_->kill();
        (void)wait();
    }
}

core::Result<std::optional<int>> ChildProcess::wait() {
    if (pid_ <= 0 || reaped_) return core::fail("no child to wait for");
    // Wait without reaping first, so the killer learns of the end before the id can be reused.
    siginfo_t info{};
    for (;;) {
        // WNOWAIT leaves the ended child as a zombie, which keeps its id reserved. This long wait
        // runs without the mutex, so kill still works meanwhile.
        if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) == 0) break;
        if (errno != EINTR) return core::fail(errno_text(errno));
    }
    int status = 0;
    pid_t got = -1;
    {
        std::unique_lock<std::mutex> lock;
        if (killer_) lock = std::unique_lock(killer_->mutex_);
        // Set under the lock and before waitpid frees the id; a later kill then returns false.
        if (killer_) killer_->reaped_ = true;
        do {
            got = ::waitpid(pid_, &status, 0);
        } while (got < 0 && errno == EINTR);
    }
    reaped_ = true;
    if (got < 0) return core::fail(errno_text(errno));
    // An exit with code 3 gives 3; a child ended by a signal gives success with no code.
    if (WIFEXITED(status)) return std::optional<int>(WEXITSTATUS(status));
    return std::optional<int>();
}

PseudoTerminal::~PseudoTerminal() = default;

core::Result<PseudoTerminal> PseudoTerminal::open(TerminalSize size) {
    // Both sides close on exec from the moment they exist (openpty gives them without the flag): a
    // child gets the slave only as the standard streams its spawn sets up.
    PseudoTerminal terminal;
    // O_NOCTTY keeps the terminal from becoming the application's own controlling terminal.
    terminal.master_ = UniqueFd(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (!terminal.master_.valid()) return core::fail(errno_text(errno));
    const int master = terminal.master_.get();
    char slave_name[64];
    // The slave cannot be opened until it has been unlocked, so these steps precede the open
    // below.
    if (::grantpt(master) != 0 || ::unlockpt(master) != 0 ||
        ::ptsname_r(master, slave_name, sizeof slave_name) != 0)
        return core::fail(errno_text(errno));
    terminal.slave_ = UniqueFd(::open(slave_name, O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (!terminal.slave_.valid()) return core::fail(errno_text(errno));
    const winsize ws = to_winsize(size);
    // Set before any child exists, so the shell's first size query already gets the right answer.
    if (::ioctl(master, TIOCSWINSZ, &ws) != 0) return core::fail(errno_text(errno));
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return core::fail(errno_text(errno));
    // Readers get duplicates of this end. The write end stays with the terminal, and its closing
    // is the hangup signal.
    terminal.hangup_read_ = UniqueFd(pipe_fds[0]);
    terminal.hangup_write_ = UniqueFd(pipe_fds[1]);
    return terminal;
}

core::Result<void> PseudoTerminal::resize(TerminalSize size) {
    winsize ws = to_winsize(size);
    // The kernel sends SIGWINCH to the foreground group when the size changes, so programs redraw
    // without further help.
    if (::ioctl(master_.get(), TIOCSWINSZ, &ws) != 0) return core::fail(errno_text(errno));
    return {};
}

core::Result<PtyReader> PseudoTerminal::reader() {
    auto fd = duplicate(master_.get());
    if (!fd) return std::unexpected(fd.error());
    auto hangup = duplicate(hangup_read_.get());
    if (!hangup) return std::unexpected(hangup.error());
    return PtyReader(std::move(*fd), std::move(*hangup));
}

core::Result<PtyWriter> PseudoTerminal::writer() {
    auto fd = duplicate(master_.get());
    if (!fd) return std::unexpected(fd.error());
    return PtyWriter(std::move(*fd));
}

core::Result<ChildProcess> PseudoTerminal::spawn(const ShellCommand& command) {
    if (!slave_.valid()) return core::fail("the terminal's slave side is closed");
    // Everything the child needs is built before the fork: it may only make async-signal-safe calls.
    std::vector<char*> argv;
    // The arrays borrow the command's strings and end in a null, as execve expects. The program's
    // path doubles as argv[0]; execve does not search PATH.
    argv.push_back(const_cast<char*>(command.program.c_str()));
    for (const auto& arg : command.args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (const auto& entry : command.environment) envp.push_back(const_cast<char*>(entry.c_str()));
    envp.push_back(nullptr);
    std::string dir = command.working_dir ? command.working_dir->string() : std::string();

    int err_pipe[2];
    // Tells the two outcomes of exec apart: success closes the write end and the parent reads zero
    // bytes, while failure sends the errno value.
    if (::pipe2(err_pipe, O_CLOEXEC) != 0) return core::fail(errno_text(errno));
    UniqueFd err_read(err_pipe[0]);
    UniqueFd err_write(err_pipe[1]);
    const int slave = slave_.get();
    const int report = err_write.get();

    pid_t pid = ::fork();
    if (pid < 0) return core::fail(errno_text(errno));
    if (pid == 0) {
        sigset_t none;
        sigemptyset(&none);
        // Blocked and ignored signals survive exec, so both are reset for the shell.
        sigprocmask(SIG_SETMASK, &none, nullptr);
        for (int sig = 1; sig < NSIG; ++sig) signal(sig, SIG_DFL);
        int failed = 0;
        // The order matters: a process must lead a session before it can take a controlling
        // terminal. The copies made by dup2 lack close-on-exec and so survive into the shell.
        if (setsid() < 0 || ioctl(slave, TIOCSCTTY, 0) < 0 || dup2(slave, 0) < 0 || dup2(slave, 1) < 0 ||
            dup2(slave, 2) < 0) {
            failed = errno;
        }
        if (!failed) {
            // Nothing of the application's leaks into the shell but the error report, which closes
            // on exec.
            if (report > 3) close_range(3, static_cast<unsigned>(report - 1), 0);
            close_range(static_cast<unsigned>(report + 1), ~0U, 0);
            if (!dir.empty() && chdir(dir.c_str()) != 0) failed = errno;
        }
        if (!failed) {
            execve(argv[0], argv.data(), envp.data());
            failed = errno;
        }
        ssize_t ignored = write(report, &failed, sizeof failed);
        (void)ignored;
        // Leaves without running exit handlers or flushing stdio buffers inherited from the
        // parent.
        _exit(127);
    }
    // The parent's own write end would otherwise keep the read below from seeing the end of the
    // pipe.
    err_write.reset();
    int child_error = 0;
    ssize_t n;
    do {
        n = ::read(err_read.get(), &child_error, sizeof child_error);
    } while (n < 0 && errno == EINTR);
    auto killer = std::make_shared<ProcessKiller>(pid);
    ChildProcess child(pid, killer);
    // A full errno value means the program never started. The child is reaped before the error is
    // returned.
    if (n == static_cast<ssize_t>(sizeof child_error)) {
        (void)child.wait();
        return core::fail(errno_text(child_error));
    }
    return child;
}

std::vector<std::string> terminal_environment() {
    std::vector<std::string> out;
    for (char** entry = environ; entry && *entry; ++entry) {
        std::string_view text(*entry);
        // An entry without "=" counts as a name in full, since the search then yields npos.
        auto name = text.substr(0, text.find('='));
        bool skip = name == "TERM" || name == "COLORTERM";
        for (auto loader : kLoaderVariables) skip = skip || name == loader;
        if (!skip) out.emplace_back(text);
    }
    // Inherited values were skipped above, so these names are not duplicated.
    out.emplace_back(kTermValue);
    out.emplace_back(kColorTermValue);
    return out;
}

// Takes the login shell from the password database if it is an absolute path, executable and
// listed in /etc/shells; otherwise it returns /bin/sh.
std::string user_shell() {
    constexpr const char* kFallback = "/bin/sh";
    std::string shell;
    {
        passwd entry{};
        passwd* found = nullptr;
        std::vector<char> buffer(16384);
        if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found &&
            found->pw_shell) {
            shell = found->pw_shell;
        }
    }
    if (shell.empty() || shell.front() != '/' || ::access(shell.c_str(), X_OK) != 0) return kFallback;
    const auto shells = core::read_file("/etc/shells");
    if (!shells) return kFallback;
    std::size_t pos = 0;
    while (const auto line = core::text::next_line(*shells, pos)) {
        // Trimming lets a line such as "  /bin/bash" followed by a carriage return match
        // "/bin/bash".
        const auto entry = core::text::trim_ascii_end(core::text::trim_ascii_start(*line, " \t"), " \t\r");
        if (entry.empty() || entry.front() == '#') continue;
        if (entry == shell) return shell;
    }
    return kFallback;
}

}  // namespace nalvo::platform
