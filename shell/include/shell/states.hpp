// The shared state of the desktop-integration commands, registered at start-up in this order:
// UpdateState, PtyState, S3State. Each starts empty; the commands that own them fill them in.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace nalvo::shell {

// One open terminal as the terminal table holds it.
class Terminal {
public:
    virtual ~Terminal() = default;
    // Detaches the output and exit channels, wakes every waiter and kills the shell process; a
    // failure to kill is ignored.
    virtual void close() noexcept = 0;
};

struct PtyState {
    std::mutex mutex;
    std::map<std::string, std::shared_ptr<Terminal>> terminals;
};

// Empties the terminal table under its lock, then closes each terminal after releasing it, so a
// terminal command on another thread never waits for the whole close-all.
void close_all_terminals(PtyState& state) noexcept;

struct S3State {
    std::mutex picked_mutex;
    std::map<std::string, std::filesystem::path> picked;  // token -> local path of a picked file
    std::mutex transfers_mutex;
    std::map<std::string, std::shared_ptr<std::atomic<bool>>> transfers;  // transfer id -> cancel flag
};

struct InstallFailure {
    std::string kind;
    std::string detail;
};

struct UpdateState {
    std::mutex mutex;
    std::atomic<std::uint8_t> installing{0};
    std::atomic<std::uint8_t> read_only{0};
    std::optional<InstallFailure> install_failure;
};

}  // namespace nalvo::shell
