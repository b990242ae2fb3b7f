// The local terminals: the six commands, their limits and texts, and how new terminals start. Each
// terminal's output flow (reader and waiter threads, scrollback, acknowledged-bytes flow control,
// replay on re-attach) lives behind them.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "platform/pseudo_terminal.hpp"
#include "shell/command_args.hpp"
#include "shell/dispatcher.hpp"
#include "shell/states.hpp"

namespace nalvo::shell {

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

// The options are taken by value: the task keeps its own copy however long it waits for the lock.
boost::asio::awaitable<CommandAnswer> pty_open(CommandCall& call, PtyOptions options);
boost::asio::awaitable<CommandAnswer> pty_write(CommandCall& call);
boost::asio::awaitable<CommandAnswer> pty_ack(CommandCall& call);
boost::asio::awaitable<CommandAnswer> pty_resize(CommandCall& call);
boost::asio::awaitable<CommandAnswer> pty_detach(CommandCall& call);
boost::asio::awaitable<CommandAnswer> pty_close(CommandCall& call);

// Sets the bodies of pty_open, pty_write, pty_ack, pty_resize, pty_detach and pty_close.
void install_pty_bodies(Dispatcher& dispatcher, PtyOptions options = {});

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
