// The local terminals: the six commands, their limits and texts, and how new terminals start. Each
// terminal's output flow (reader and waiter threads, scrollback, acknowledged-bytes flow control,
// replay on re-attach) lives behind them.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/async_mutex.hpp"
#include "core/error.hpp"
#include "platform/pseudo_terminal.hpp"
#include "shell/command_args.hpp"
#include "shell/command_registry.hpp"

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
    // Serializes opening and detaching; taken before `mutex`, never the other way round.
    core::AsyncMutex open_lock;
};

// Empties the terminal table under its lock, then closes each terminal after releasing it, so a
// terminal command on another thread never waits for the whole close-all.
void close_all_terminals(PtyState& state) noexcept;

inline constexpr StateOf<PtyState> kPtyState{"PtyState"};

inline constexpr std::string_view kPtyLogTarget = "nalvo_lib::commands::pty";

inline constexpr std::string_view kPtyNotAllowed = "not allowed";
inline constexpr std::string_view kPtyInvalidId = "invalid id";
inline constexpr std::string_view kPtyTooMany = "too many terminals";
inline constexpr std::string_view kPtyCannotOpen = "cannot open terminal";
inline constexpr std::string_view kPtyCannotStart = "cannot start shell";
inline constexpr std::string_view kPtyInputTooLarge = "input too large";
inline constexpr std::string_view kPtyNoTerminal = "no terminal";
inline constexpr std::string_view kPtyWriteFailed = "write failed";
inline constexpr std::string_view kPtyResizeFailed = "resize failed";

inline constexpr std::size_t kMaxTerminals = 8;
inline constexpr std::size_t kMaxTerminalIdBytes = 32;
inline constexpr std::size_t kMaxPtyInputBytes = 65536;
inline constexpr std::uint16_t kMinTerminalCells = 2;
inline constexpr std::uint16_t kMaxTerminalCells = 500;
inline constexpr std::size_t kPtyReadSize = 16384;
inline constexpr std::size_t kScrollbackLimit = 131072;
// The reader holds back while more than this many bytes are unacknowledged.
inline constexpr std::uint64_t kFlowControlLimit = 524287;
inline constexpr std::size_t kReplayPiece = 16384;
inline constexpr std::chrono::milliseconds kWaiterSlice{3000};

// How new terminals start; the defaults are the user's shell and the process environment.
struct PtyOptions {
    std::function<platform::ShellCommand()> shell_command;  // unset: default_shell_command()
    std::chrono::milliseconds waiter_slice = kWaiterSlice;
};

// The user's shell, no arguments, terminal_environment(), HOME as the working directory when it
// names an existing directory.
platform::ShellCommand default_shell_command();

[[nodiscard]] core::Result<void> check_terminal_id(std::string_view id);
// Rows and columns clamped to 2..500 each.
platform::TerminalSize clamp_terminal_size(std::uint16_t cols, std::uint16_t rows);

// The six commands' arguments.
struct PtyOpenArgs {
    std::string id;
    std::uint16_t cols = 0;
    std::uint16_t rows = 0;
    ChannelArg on_data;
    ChannelArg on_exit;
};
struct PtyWriteArgs {
    std::string id;
    std::string data;
};
struct PtyAckArgs {
    std::string id;
    std::uint32_t bytes = 0;
};
struct PtyResizeArgs {
    std::string id;
    std::uint16_t cols = 0;
    std::uint16_t rows = 0;
};
struct PtyIdArgs {
    std::string id;
};

using PtyStateRef = std::shared_ptr<PtyState>;
// The options are taken by value: the task keeps its own copy however long it waits for the lock.
boost::asio::awaitable<CommandAnswer> pty_open(CommandCall& call, PtyStateRef state, const PtyOpenArgs& args,
                                               PtyOptions options);
boost::asio::awaitable<CommandAnswer> pty_write(CommandCall& call, PtyStateRef state,
                                                const PtyWriteArgs& args);
boost::asio::awaitable<CommandAnswer> pty_ack(CommandCall& call, PtyStateRef state, const PtyAckArgs& args);
boost::asio::awaitable<CommandAnswer> pty_resize(CommandCall& call, PtyStateRef state,
                                                 const PtyResizeArgs& args);
boost::asio::awaitable<CommandAnswer> pty_detach(CommandCall& call, PtyStateRef state, const PtyIdArgs& args);
boost::asio::awaitable<CommandAnswer> pty_close(CommandCall& call, PtyStateRef state, const PtyIdArgs& args);

namespace commands::pty {
void install(CommandRegistry& registry, const PtyOptions& options);
}

// ---- seams for tests ----------------------------------------------------------------------------

// What the output flow of a terminal holds: the bytes sent to the page and not yet acknowledged,
// and the scrollback a re-attach would replay. Nothing when `id` names no terminal.
struct PtyFlowForTest {
    std::uint64_t unacked = 0;
    std::string scrollback;
};
std::optional<PtyFlowForTest> pty_flow_for_test(PtyState& state, const std::string& id);

// Registers a terminal under `id` whose shell and console are gone and whose input cannot be
// written: a real one gets there only by a failure of the system.
void register_unwritable_terminal_for_test(PtyState& state, const std::string& id);

}  // namespace nalvo::shell
