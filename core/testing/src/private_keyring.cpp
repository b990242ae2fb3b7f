// Starts dbus-daemon and gnome-keyring-daemon as children and waits until the secrets name is owned.
#include "core/testing/private_keyring.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string_view>
#include <utility>
#include <vector>

#include "core/testing/tools.hpp"

namespace nalvo::testing {

namespace {

// fork + exec with stdin/stdout redirected; the child's environment is ours with `env` laid over
// it. Everything is built before the fork: the child of a threaded process may only exec.
pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env, int stdin_fd,
            int stdout_fd) {
    // Inherited entries that `env` also names are left out rather than added twice, since a lookup
    // in the child could find the old one first. With HOME=/tmp/x in `env`, our own HOME is
    // dropped.
    std::vector<std::string> merged;
    for (char** e = environ; *e; ++e) {
        std::string_view entry(*e);
        std::string_view name = entry.substr(0, entry.find('='));
        bool replaced = false;
        for (const auto& o : env) replaced = replaced || std::string_view(o).substr(0, o.find('=')) == name;
        if (!replaced) merged.emplace_back(entry);
    }
    for (const auto& o : env) merged.push_back(o);
    std::vector<char*> envp;
    // These pointers lead into the strings of merged, so merged must not grow or change from here
    // on.
    for (auto& e : merged) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    int devnull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);

    pid_t pid = ::fork();
    // Both the parent and a failed fork leave here, so callers have to check for -1. A failed exec
    // shows up only later, as exit status 127.
    if (pid != 0) {
        if (devnull >= 0) ::close(devnull);
        return pid;
    }
    // The copies made by dup2 do not carry close-on-exec, so they survive the exec. A negative
    // descriptor leaves that stream inherited.
    if (stdin_fd >= 0) ::dup2(stdin_fd, 0);
    if (stdout_fd >= 0) ::dup2(stdout_fd, 1);
    if (devnull >= 0) ::dup2(devnull, 2);
    // Descriptors opened elsewhere in the process without close-on-exec would otherwise stay open
    // in a daemon for its whole life.
    for (int fd = 3; fd < 1024; ++fd) ::close(fd);
    ::execvpe(args[0], args.data(), envp.data());
    ::_exit(127);
}

// Ends a child and reaps it: SIGTERM first, then up to 200 checks 10 ms apart, about 2 s, then
// SIGKILL. The pid becomes -1, so a second call does nothing. Zero and negative values are turned
// away because kill would take them for process groups.
void stop(pid_t& pid) {
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    int status = 0;
    for (int i = 0; i < 200; ++i) {
        if (::waitpid(pid, &status, WNOHANG) == pid) {
            pid = -1;
            return;
        }
        ::usleep(10000);
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    pid = -1;
}

}  // namespace

PrivateKeyring::PrivateKeyring() : PrivateKeyring(KeyringOptions{}) {}

// Failures are stored in failure_ and the constructor returns normally, so the destructor still
// runs and stops whichever children were started.
PrivateKeyring::PrivateKeyring(KeyringOptions options) {
    for (const auto& [program, package] :
         {std::pair{"dbus-daemon", "dbus"}, std::pair{"gnome-keyring-daemon", "gnome-keyring"},
          std::pair{"gdbus", "libglib2.0-bin"}}) {
        // All three programs are looked up before the first child starts.
        if (auto missing = missing_program(program, package); !missing.empty()) {
            failure_ = std::move(missing);
            return;
        }
    }
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) {
        failure_ = "pipe failed";
        return;
    }
    // The bus prints its address to standard output, which is the pipe. --nofork keeps bus_pid_
    // the daemon's own pid, which stop() needs.
    bus_pid_ =
        spawn({"dbus-daemon", "--session", "--nofork", "--nopidfile", "--print-address=1"}, {}, -1, out[1]);
    ::close(out[1]);
    // With our write end closed, a daemon that dies early makes read return 0 instead of leaving
    // poll to run out its time.
    std::string line;
    pollfd p{out[0], POLLIN, 0};
    // The address may come in pieces, so reading goes on to the newline. The 5 s limit applies to
    // each poll, not to the whole wait.
    while (line.find('\n') == std::string::npos && ::poll(&p, 1, 5000) > 0) {
        char buf[256];
        ssize_t n = ::read(out[0], buf, sizeof buf);
        if (n <= 0) break;
        line.append(buf, static_cast<std::size_t>(n));
    }
    ::close(out[0]);
    if (bus_pid_ < 0 || line.find('\n') == std::string::npos) {
        failure_ = "dbus-daemon did not start";
        return;
    }
    address_ = line.substr(0, line.find('\n'));
    // From here on, bus clients inside the test process find the private bus too, including
    // whatever start_prompter starts.
    bus_env_ = std::make_unique<ScopedEnv>("DBUS_SESSION_BUS_ADDRESS", address_.c_str());

    const std::string home = home_.path().string();
    // Every folder lies under home_, which keeps the daemon away from the user's own keyring
    // files.
    std::vector<std::string> env = {"HOME=" + home, "XDG_RUNTIME_DIR=" + home,
                                    "XDG_DATA_HOME=" + home + "/data", "XDG_CONFIG_HOME=" + home + "/config",
                                    "DBUS_SESSION_BUS_ADDRESS=" + address_};
    if (options.start_prompter) {
        const std::string prompter = options.start_prompter();
        if (prompter.empty()) {
            failure_ = "the prompter did not start";
            return;
        }
        env.push_back("GNOME_KEYRING_TEST_PROMPTER=" + prompter);
        keyring_pid_ = spawn({"gnome-keyring-daemon", "--foreground", "--components=secrets"}, env, -1, -1);
    } else {
        int in[2];
        if (::pipe2(in, O_CLOEXEC) != 0) {
            failure_ = "pipe failed";
            return;
        }
        // Unlocking with a password on standard input: without it a prompt would wait forever.
        keyring_pid_ = spawn({"gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"},
                             env, in[0], -1);
        ::close(in[0]);
        // Two bytes fit in the pipe's buffer, so this does not block; the close after it marks the
        // end of the password.
        [[maybe_unused]] auto written = ::write(in[1], "pw", 2);
        ::close(in[1]);
    }
    if (keyring_pid_ < 0) {
        failure_ = "gnome-keyring-daemon did not start";
        return;
    }
    // gdbus exits with 0 once the name has an owner and with another status after 10 s. This also
    // catches a keyring daemon that forked but failed to run.
    pid_t waiter =
        spawn({"gdbus", "wait", "--session", "--timeout", "10", "org.freedesktop.secrets"}, env, -1, -1);
    int status = 0;
    if (waiter < 0 || ::waitpid(waiter, &status, 0) != waiter || !WIFEXITED(status) ||
        WEXITSTATUS(status) != 0) {
        failure_ = "the keyring did not appear on the private bus";
    }
}

PrivateKeyring::~PrivateKeyring() {
    // The keyring goes first, while the bus it is connected to still runs.
    stop(keyring_pid_);
    stop(bus_pid_);
}

}  // namespace nalvo::testing
