// Pseudo terminals for the local shells: a master side that can be resized and read or written
// through its own descriptors, a child started as a session leader on the slave side, and a
// handle that kills the child's process group without ever signalling a reaped, reused id.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "core/unique_fd.hpp"

namespace nalvo::platform {

struct TerminalSize {
    std::uint16_t rows = 24;
    std::uint16_t cols = 80;
};

using core::UniqueFd;

// Reads the terminal's output. A read ends (0 bytes) at the end of the output, and also once the
// master it came from was closed, even while a child of the shell still holds the slave open.
class PtyReader {
public:
    PtyReader(UniqueFd fd, UniqueFd hangup) : fd_(std::move(fd)), hangup_(std::move(hangup)) {}
    // Bytes read into `buffer` (1..size), 0 at the end of the output, or the error.
    // Interruptions by signals are retried inside.
    [[nodiscard]] core::Result<std::size_t> read(char* buffer, std::size_t size);

private:
    UniqueFd fd_;
    UniqueFd hangup_;
};

// Writes the shell's input.
class PtyWriter {
public:
    explicit PtyWriter(UniqueFd fd) : fd_(std::move(fd)) {}
    [[nodiscard]] core::Result<void> write_all(std::string_view bytes);
    [[nodiscard]] core::Result<void> flush();

private:
    UniqueFd fd_;
};

// What to start on a terminal. `environment` holds "NAME=value" entries.
struct ShellCommand {
    std::string program;
    std::vector<std::string> args;
    std::vector<std::string> environment;
    std::optional<std::filesystem::path> working_dir;
};

// Terminates a child's process group. Shared between the waiter (which reaps) and whoever kills:
// once the child is reaped, kill does nothing, so a recycled process id is never signalled.
class ProcessKiller {
public:
    explicit ProcessKiller(pid_t pid) : pid_(pid) {}
    // SIGKILL to the process group; false when it was already reaped or the signal failed.
    bool kill() noexcept;

private:
    friend class ChildProcess;
    std::mutex mutex_;
    pid_t pid_;
    bool reaped_ = false;
};

// The started shell. Waiting reaps it.
class ChildProcess {
public:
    ChildProcess(pid_t pid, std::shared_ptr<ProcessKiller> killer) : pid_(pid), killer_(std::move(killer)) {}
    ChildProcess(ChildProcess&& other) noexcept
        : pid_(std::exchange(other.pid_, -1)), killer_(std::move(other.killer_)), reaped_(other.reaped_) {}
    ChildProcess& operator=(ChildProcess&&) = delete;
    ChildProcess(const ChildProcess&) = delete;
    // Kills and reaps a child nobody waited for.
    ~ChildProcess();

    pid_t pid() const { return pid_; }
    std::shared_ptr<ProcessKiller> killer() const { return killer_; }
    // Blocks until the child ends. Its exit status, or nothing when it was ended by a signal; an
    // error when waiting failed.
    [[nodiscard]] core::Result<std::optional<int>> wait();

private:
    pid_t pid_ = -1;
    std::shared_ptr<ProcessKiller> killer_;
    bool reaped_ = false;
};

// The master side. Closing it (destroying it) makes every reader made from it end.
class PseudoTerminal {
public:
    // openpty with the size; the error text is the system's.
    [[nodiscard]] static core::Result<PseudoTerminal> open(TerminalSize size);

    PseudoTerminal(PseudoTerminal&&) = default;
    PseudoTerminal& operator=(PseudoTerminal&&) = default;
    ~PseudoTerminal();

    [[nodiscard]] core::Result<void> resize(TerminalSize size);
    [[nodiscard]] core::Result<PtyReader> reader();
    [[nodiscard]] core::Result<PtyWriter> writer();
    // Starts the command with the slave as its controlling terminal and standard streams. Every
    // descriptor above 2 is closed in the child.
    [[nodiscard]] core::Result<ChildProcess> spawn(const ShellCommand& command);
    // Closes the slave side once the child holds it.
    void release_slave() { slave_.reset(); }

private:
    PseudoTerminal() = default;
    UniqueFd master_;
    UniqueFd slave_;
    UniqueFd hangup_read_;   // handed (duplicated) to readers
    UniqueFd hangup_write_;  // closed with the master, which wakes the readers
};

// The process environment for a new terminal: without the loader variables, TERM and COLORTERM set.
std::vector<std::string> terminal_environment();

// The user's shell from the password database when it is absolute, executable and listed in
// /etc/shells; /bin/sh otherwise.
std::string user_shell();

}  // namespace nalvo::platform
