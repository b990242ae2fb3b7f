// A test's child process: fork and exec with a chosen environment, output to files, and a stop
// that kills its whole process group.
#include "core/testing/child_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>
#include <thread>

#include "core/files.hpp"

namespace nalvo::testing {

// Prepares the argument and environment arrays, then forks and execs the program with its output
// going to two files under output_dir. The child is reaped once: either wait() stores its status
// in status_, after which neither wait() nor the destructor touches the pid again, or the
// destructor kills and reaps it. The text getters read the files as they stand, so the output is
// complete only after the child has ended.
ChildProcess::ChildProcess(const std::string& program, const std::vector<std::string>& args,
                           const std::map<std::string, std::string>& env,
                           const std::filesystem::path& output_dir)
    : out_(output_dir / "stdout.txt"), err_(output_dir / "stderr.txt") {
    // Built before the fork, because a child forked from a process with several threads must not
    // allocate memory: another thread may have held the allocator's lock.
    std::vector<std::string> env_strings;
    for (const auto& [k, v] : env) env_strings.push_back(k + "=" + v);
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    // These pointers refer into env_strings, so they are taken only once that vector has stopped
    // growing.
    for (auto& e : env_strings) envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    // Parent and child both set the process group, so it exists whichever runs first; the
    // destructor's kill of -pid_ depends on it.
    if (pid_ == 0) {
        ::setpgid(0, 0);
        // Close-on-exec, so the program gets them only as its standard streams.
        const int devnull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        const int out = ::open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        const int err = ::open(err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ::dup2(devnull, 0);
        ::dup2(out, 1);
        ::dup2(err, 2);
        ::execve(program.c_str(), argv.data(), envp.data());
        ::_exit(127);
    }
    ::setpgid(pid_, pid_);
}

ChildProcess::~ChildProcess() {
    if (pid_ > 0 && !status_) {
        ::kill(-pid_, SIGKILL);
        int st = 0;
        ::waitpid(pid_, &st, 0);
    }
}

std::optional<int> ChildProcess::wait(std::chrono::milliseconds limit) {
    if (status_) return status_;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (true) {
        int st = 0;
        const pid_t r = ::waitpid(pid_, &st, WNOHANG);
        if (r == pid_) {
            // The raw wait status, not the exit code: a failed exec, which exits with 127, gives
            // 127 * 256 = 32512.
            status_ = st;
            return status_;
        }
        // Checked after the poll, so a limit of zero still looks once. Running out of time leaves
        // the child running, and wait() may be called again.
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

namespace {
// A file that cannot be read gives an empty text, the same as a program that wrote nothing.
std::string slurp(const std::filesystem::path& p) {
    auto text = core::read_file(p);
    return text ? std::move(*text) : std::string();
}
}  // namespace

std::string ChildProcess::stdout_text() const {
    return slurp(out_);
}
std::string ChildProcess::stderr_text() const {
    return slurp(err_);
}

std::map<std::string, std::string> minimal_environment(const std::filesystem::path& home) {
    std::map<std::string, std::string> env;
    for (const char* name : {"DISPLAY", "XAUTHORITY", "PATH"}) {
        if (const char* v = std::getenv(name)) env[name] = v;
    }
    // Only the paths are set here; no folder is created.
    env["HOME"] = home.string();
    env["XDG_DATA_HOME"] = (home / "data").string();
    env["XDG_STATE_HOME"] = (home / "state").string();
    env["XDG_CONFIG_HOME"] = (home / "config").string();
    env["XDG_CACHE_HOME"] = (home / "cache").string();
    env["XDG_RUNTIME_DIR"] = (home / "runtime").string();
    env["DBUS_SESSION_BUS_ADDRESS"] = "disabled:";
    env["NO_AT_BRIDGE"] = "1";
    return env;
}

}  // namespace nalvo::testing
