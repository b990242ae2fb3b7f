// The local terminals: the registry record of one terminal, its output flow (reader and waiter
// threads, scrollback, acknowledged-bytes flow control, replay on re-attach) and the six commands.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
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

// What the output flow shares with the commands; guarded by PtyTerminal::output_mutex.
struct PtyOutput {
    std::deque<char> scrollback;
    std::size_t scrollback_limit = kScrollbackLimit;
    std::shared_ptr<Channel> on_data;  // absent while detached
    std::shared_ptr<Channel> on_exit;
    std::uint64_t unacked = 0;
};

// One terminal, shared by its map entry, its two threads and any command that looked it up.
// Lock order: the map mutex, then output_mutex; writer, master and killer are taken alone.
class PtyTerminal : public Terminal {
public:
    std::mutex output_mutex;
    PtyOutput output;
    std::condition_variable flow;  // paired with output_mutex

    std::mutex writer_mutex;
    std::optional<platform::PtyWriter> writer;

    std::mutex master_mutex;
    std::optional<platform::PseudoTerminal> master;  // taken out once the shell has exited

    std::mutex killer_mutex;
    std::shared_ptr<platform::ProcessKiller> killer;

    // Releases both channels and terminates the shell.
    void close() noexcept override;
};

// Tells the waiter that the reader has finished; nothing else ever passes through it.
class ReaderDone {
public:
    void finish();
    // True once the reader finished; false when `slice` passed first.
    bool wait_for(std::chrono::milliseconds slice);

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool done_ = false;
};

// How new terminals start; the defaults are the user's shell and the process environment.
struct PtyOptions {
    std::function<platform::ShellCommand()> shell_command;  // unset: default_shell_command()
    std::chrono::milliseconds waiter_slice = kWaiterSlice;
};

// The user's shell, no arguments, terminal_environment(), HOME as the working directory when it
// names an existing directory.
platform::ShellCommand default_shell_command();

core::Result<void> check_terminal_id(std::string_view id);
// Rows and columns clamped to 2..500 each.
platform::TerminalSize clamp_terminal_size(std::uint16_t cols, std::uint16_t rows);

void append_scrollback(PtyOutput& output, std::string_view bytes);
bool send_output(Channel& channel, std::string_view bytes);
// Called with the map mutex held: replays the scrollback on `on_data` and installs the channels.
void replay_scrollback(PtyTerminal& terminal, std::shared_ptr<Channel> on_data,
                       std::shared_ptr<Channel> on_exit);
std::shared_ptr<PtyTerminal> lookup_terminal(PtyState& state, const std::string& id);
void detach_channels(PtyTerminal& terminal) noexcept;
void kill_terminal(PtyTerminal& terminal) noexcept;

void pty_reader(platform::PtyReader reader, std::shared_ptr<PtyTerminal> terminal,
                std::shared_ptr<ReaderDone> done);
void pty_waiter(std::shared_ptr<ReaderDone> done, std::string id, std::shared_ptr<PtyTerminal> terminal,
                std::shared_ptr<PtyState> state, std::shared_ptr<platform::ChildProcess> shell,
                std::chrono::milliseconds slice);

// The options are taken by value: the task keeps its own copy however long it waits for the lock.
boost::asio::awaitable<CommandAnswer> pty_open(CommandCall& call, PtyOptions options);
boost::asio::awaitable<CommandAnswer> pty_write(CommandCall& call);
boost::asio::awaitable<CommandAnswer> pty_ack(CommandCall& call);
boost::asio::awaitable<CommandAnswer> pty_resize(CommandCall& call);
boost::asio::awaitable<CommandAnswer> pty_detach(CommandCall& call);
boost::asio::awaitable<CommandAnswer> pty_close(CommandCall& call);

// Sets the bodies of pty_open, pty_write, pty_ack, pty_resize, pty_detach and pty_close.
void install_pty_bodies(Dispatcher& dispatcher, PtyOptions options = {});

}  // namespace nalvo::shell
