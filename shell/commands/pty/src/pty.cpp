// The local terminal commands and the two threads of every terminal: the reader pumps output to
// the page under flow control and keeps the scrollback; the waiter reports the exit and retires it.
#include "shell/commands/pty.hpp"

#include <pthread.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "core/log.hpp"
#include "core/text.hpp"

namespace nalvo::shell {

// Runs shells on pseudo terminals and serves the page's requests on them. Opening an id either
// replays stored output from a terminal already in the table or starts a shell, enters it in the
// table and then starts its two threads. Output passes from the reader into the scrollback and on
// to the data channel, while acknowledgements lower the count that holds the reader back. When the
// shell exits, the waiter closes the console, gives the reader time to drain, removes the table
// entry and only then sends the exit code. Commands and threads share one PtyTerminal, whose parts
// have separate mutexes.
void close_all_terminals(PtyState& state) noexcept {
    std::vector<std::shared_ptr<Terminal>> moved;
    {
        std::lock_guard lock(state.mutex);
        for (auto& [id, terminal] : state.terminals) moved.push_back(std::move(terminal));
        state.terminals.clear();
    }
    for (auto& terminal : moved) {
        if (terminal) terminal->close();
        terminal.reset();
    }
}

namespace {

constexpr std::string_view kReservedId = "main";
constexpr const char* kReaderThreadName = "pty-reader";
constexpr const char* kWaiterThreadName = "pty-waiter";

// The JSON null that commands answer with when they succeed and have no value to report.
nlohmann::ordered_json none() {
    return nlohmann::ordered_json(nullptr);
}

void name_this_thread(const char* name) {
    pthread_setname_np(pthread_self(), name);
}

std::uint16_t clamp_cells(std::uint16_t value) {
    return std::clamp(value, kMinTerminalCells, kMaxTerminalCells);
}

// The last `limit` bytes of a terminal's output, in one buffer that fills up once and then wraps
// round, so keeping a chunk is at most two copies however long the terminal runs.
class Scrollback {
public:
    explicit Scrollback(std::size_t limit) : limit_(limit) {}

    // Fills the free space first, then overwrites from the oldest byte on. With a limit of 8 and
    // "abcdef" stored, appending "ghijk" first completes "abcdefgh", then writes "ijk" over the
    // front: the buffer holds "ijkdefgh", oldest_ is 3 and text() gives "defghijk".
    void append(std::string_view bytes) {
        if (limit_ == 0) return;
        // A chunk that fills the whole limit replaces everything: its last limit_ bytes become the
        // buffer, already in order, so the oldest byte is at 0 again.
        if (bytes.size() >= limit_) {
            buffer_.assign(bytes.substr(bytes.size() - limit_));
            oldest_ = 0;
            return;
        }
        if (buffer_.size() < limit_) {
            const std::size_t now = std::min(limit_ - buffer_.size(), bytes.size());
            buffer_.append(bytes.substr(0, now));
            bytes.remove_prefix(now);
        }
        // Full: the newest bytes take the place of the oldest.
        while (!bytes.empty()) {
            // A piece stops at the end of the buffer; the modulo then brings oldest_ back to 0 and
            // the rest goes to the front. The buffer has exactly limit_ bytes here, so the copy
            // stays inside it.
            const std::size_t piece = std::min(bytes.size(), limit_ - oldest_);
            std::memcpy(buffer_.data() + oldest_, bytes.data(), piece);
            oldest_ = (oldest_ + piece) % limit_;
            bytes.remove_prefix(piece);
        }
    }

    // Oldest first.
    std::string text() const {
        std::string out(std::string_view(buffer_).substr(oldest_));
        out.append(std::string_view(buffer_).substr(0, oldest_));
        return out;
    }

private:
    std::size_t limit_;
    std::string buffer_;
    std::size_t oldest_ = 0;  // where the oldest byte is once the buffer is full; 0 before
};

// What the output flow shares with the commands; guarded by PtyTerminal::output_mutex.
struct PtyOutput {
    Scrollback scrollback{kScrollbackLimit};
    std::shared_ptr<Channel> on_data;  // absent while detached
    std::shared_ptr<Channel> on_exit;
    // Bytes sent on the data channel and not yet acknowledged. A detach sets it to 0, and a
    // re-attach sets it to the size of the replayed scrollback.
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
    // Keeps the result for a waiter that arrives late: if finish() ran before wait_for(), the
    // notification is gone but the predicate is already true.
    bool done_ = false;
};

void ReaderDone::finish() {
    std::lock_guard lock(mutex_);
    done_ = true;
    cv_.notify_all();
}

bool ReaderDone::wait_for(std::chrono::milliseconds slice) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, slice, [&] { return done_; });
}

// Turns an exception from the channel into false, so callers handle a throwing channel and a
// refusing one in the same way.
bool send_output(Channel& channel, std::string_view bytes) {
    try {
        return channel.send_bytes(bytes);
    } catch (...) {
        return false;
    }
}

// Holds output_mutex from the copy until the new channels are stored. The reader needs the same
// mutex to keep or send a chunk, so a live chunk lands either in the replayed copy or after it,
// never twice and never between two pieces. A full scrollback of 131072 bytes goes out as 8 pieces
// of 16384.
void replay_scrollback(PtyTerminal& terminal, std::shared_ptr<Channel> on_data,
                       std::shared_ptr<Channel> on_exit) {
    std::lock_guard lock(terminal.output_mutex);
    auto& out = terminal.output;
    const std::string copy = out.scrollback.text();
    if (on_data) {
        for (std::size_t at = 0; at < copy.size(); at += kReplayPiece) {
            if (!send_output(*on_data, std::string_view(copy).substr(at, kReplayPiece))) break;
        }
    }
    out.on_data = std::move(on_data);
    out.on_exit = std::move(on_exit);
    // The replay counts as unacknowledged output and replaces whatever the previous channel still
    // owed. At most 131072 bytes are counted, well below the flow limit, so a reader that was held
    // back can go on as soon as it is notified.
    out.unacked = copy.size();
    terminal.flow.notify_all();
}

// The returned pointer keeps the terminal alive after the map mutex is released, but not in the
// table: it may be closed or retired while the caller works with it. A missing id gives null.
std::shared_ptr<PtyTerminal> lookup_terminal(PtyState& state, const std::string& id) {
    std::lock_guard lock(state.mutex);
    auto it = state.terminals.find(id);
    if (it == state.terminals.end()) return nullptr;
    return std::dynamic_pointer_cast<PtyTerminal>(it->second);
}

void detach_channels(PtyTerminal& terminal) noexcept {
    // Declared outside the locked block so that, if these are the last references, the channels
    // are destroyed after output_mutex has been released.
    std::shared_ptr<Channel> data;
    std::shared_ptr<Channel> exit;
    {
        std::lock_guard lock(terminal.output_mutex);
        data = std::move(terminal.output.on_data);
        exit = std::move(terminal.output.on_exit);
        terminal.output.on_data.reset();
        terminal.output.on_exit.reset();
        // With no data channel the reader's wait condition holds, so the notification frees a held
        // reader. The shell keeps running and its output goes into the scrollback alone.
        terminal.output.unacked = 0;
        terminal.flow.notify_all();
    }
}

// Detaching comes first, so a reader blocked by flow control is freed to drain and finish. It also
// drops the exit channel, which means that a terminal closed this way sends no exit code to the
// page.
void kill_terminal(PtyTerminal& terminal) noexcept {
    detach_channels(terminal);
    std::lock_guard lock(terminal.killer_mutex);
    if (terminal.killer) (void)terminal.killer->kill();
}

void pty_reader(platform::PtyReader reader, std::shared_ptr<PtyTerminal> terminal,
                std::shared_ptr<ReaderDone> done) {
    try {
        name_this_thread(kReaderThreadName);
        std::optional<platform::PtyReader> source(std::move(reader));
        std::vector<char> buffer(kPtyReadSize);
        for (;;) {
            // The blocking read runs without output_mutex, so acknowledgements, detaches and
            // replays can proceed while the shell is silent.
            auto got = source->read(buffer.data(), buffer.size());
            if (!got || *got == 0) break;
            std::string_view chunk(buffer.data(), *got);
            std::unique_lock lock(terminal->output_mutex);
            auto& out = terminal->output;
            // Checked before the chunk is added, so the count can pass the limit by one chunk: at
            // 524287 a full read still goes out and makes it 540671, and the next chunk waits
            // until at least 16384 bytes are acknowledged. While the reader waits it does not
            // read, so the console's buffer fills and a busy shell is slowed down.
            terminal->flow.wait(lock, [&] { return !out.on_data || out.unacked <= kFlowControlLimit; });
            out.scrollback.append(chunk);
            if (out.on_data) {
                if (send_output(*out.on_data, chunk)) {
                    out.unacked += chunk.size();
                } else {
                    // A failed send drops the channel as if the page had detached. The loop goes
                    // on reading, so the shell does not stall and a later re-attach can replay
                    // this output.
                    out.on_data.reset();
                }
            }
        }
        source.reset();
    } catch (...) {
        // Nothing leaves the thread; the waiter still reports the exit.
    }
    // Placed after the try block so that it runs when the loop ends by an exception too; the
    // waiter learns only from this call that no more output will come.
    if (done) done->finish();
    done.reset();
    terminal.reset();
}

void pty_waiter(std::shared_ptr<ReaderDone> done, std::string id, std::shared_ptr<PtyTerminal> terminal,
                std::shared_ptr<PtyState> state, std::shared_ptr<platform::ChildProcess> shell,
                std::chrono::milliseconds slice) {
    try {
        name_this_thread(kWaiterThreadName);
        // Stays empty when waiting for the shell fails; the page then receives null in place of an
        // exit code.
        std::optional<int> code;
        if (shell) {
            auto waited = shell->wait();
            if (waited) code = *waited;
        }
        {
            // The master is swapped out under its mutex and closed after the mutex is released.
            // From then on a resize finds no master and answers that there is no terminal, even
            // while the table entry still exists.
            std::optional<platform::PseudoTerminal> taken;
            {
                std::lock_guard lock(terminal->master_mutex);
                taken.swap(terminal->master);
            }
            taken.reset();  // closes the console, so the reader's reads come to an end
        }
        // Waits for the reader in slices so that the last output reaches the page before the exit
        // code. After each slice without an end, the wait goes on only if the reader is held by
        // flow control; a reader that is stuck for another reason, such as a read that does not
        // return, is given up on.
        while (!done->wait_for(slice)) {
            std::lock_guard lock(terminal->output_mutex);
            // Only a reader held back by a page that may still acknowledge is worth waiting for.
            if (!terminal->output.on_data || terminal->output.unacked <= kFlowControlLimit) break;
        }
        {
            std::lock_guard lock(state->mutex);
            auto it = state->terminals.find(id);
            // Compares the object as well as the id: pty_close may have removed this terminal and
            // pty_open may have put a new one under the same id, which must stay.
            if (it != state->terminals.end() && it->second.get() == terminal.get())
                state->terminals.erase(it);
        }
        // Taken only after the entry is gone. A re-attach stores its channels under the map mutex,
        // so it either came before the removal and its exit channel is the one picked up here, or
        // it finds no entry and starts a new shell.
        std::shared_ptr<Channel> exit;
        std::shared_ptr<Channel> data;
        {
            std::lock_guard lock(terminal->output_mutex);
            data = std::move(terminal->output.on_data);
            terminal->output.on_data.reset();
            terminal->flow.notify_all();
            exit = std::move(terminal->output.on_exit);
            terminal->output.on_exit.reset();
        }
        data.reset();
        if (exit) {
            try {
                (void)exit->send_json(code ? nlohmann::json(*code) : nlohmann::json(nullptr));
            } catch (...) {
            }
            exit.reset();
        }
        core::log::info(kPtyLogTarget, "pty closed: {}", id);
    } catch (...) {
    }
    done.reset();
    shell.reset();
    state.reset();
    terminal.reset();
}

void PtyTerminal::close() noexcept {
    kill_terminal(*this);
}

}  // namespace

platform::ShellCommand default_shell_command() {
    platform::ShellCommand command;
    command.program = platform::user_shell();
    command.environment = platform::terminal_environment();
    if (const char* home = std::getenv("HOME"); home && *home) {
        std::error_code ec;
        // The error_code overload does not throw for a path that cannot be examined; such a HOME
        // leaves the working directory unset.
        if (std::filesystem::is_directory(home, ec)) command.working_dir = std::filesystem::path(home);
    }
    return command;
}

// The reserved id is tested first because it gets its own error code and text. Others need 1 to 32
// bytes of ASCII letters, digits, '_' or '-': "term-1_a" passes, "a.b" does not.
core::Result<void> check_terminal_id(std::string_view id) {
    if (id == kReservedId) return core::fail(core::Code::Forbidden, std::string(kPtyNotAllowed));
    if (id.empty() || id.size() > kMaxTerminalIdBytes)
        return core::fail(core::Code::InvalidInput, std::string(kPtyInvalidId));
    for (unsigned char c : id) {
        bool ok = core::text::is_ascii_alnum(static_cast<char>(c)) || c == '_' || c == '-';
        if (!ok) return core::fail(core::Code::InvalidInput, std::string(kPtyInvalidId));
    }
    return {};
}

platform::TerminalSize clamp_terminal_size(std::uint16_t cols, std::uint16_t rows) {
    // TerminalSize takes rows first, the reverse of this function's parameters. For cols 1 and
    // rows 900 the result is 500 rows and 2 columns.
    return platform::TerminalSize{clamp_cells(rows), clamp_cells(cols)};
}

// Answers true when it attached to a terminal that was already open and false when it started a
// new shell.
boost::asio::awaitable<CommandAnswer> pty_open(CommandCall&, PtyStateRef state, const PtyOpenArgs& args,
                                               PtyOptions options) {
    const std::string id = args.id;
    if (auto checked = check_terminal_id(id); !checked) co_return answer_error(checked.error().message);
    const auto size = clamp_terminal_size(args.cols, args.rows);
    auto on_data = args.on_data.sender;
    auto on_exit = args.on_exit.sender;
    // Held to the end of the coroutine. Two opens of one id therefore cannot both miss the table
    // and start two shells, and the limit checked below still holds when the new entry is added,
    // although the map mutex is released in between.
    auto held = co_await state->open_lock.lock();

    std::shared_ptr<PtyTerminal> existing;
    {
        std::unique_lock lock(state->mutex);
        auto it = state->terminals.find(id);
        if (it != state->terminals.end()) {
            existing = std::dynamic_pointer_cast<PtyTerminal>(it->second);
            // Runs with the map mutex held, so the waiter cannot remove the entry between the
            // lookup and the storing of the new channels.
            if (existing) replay_scrollback(*existing, std::move(on_data), std::move(on_exit));
        } else if (state->terminals.size() >= kMaxTerminals) {
            co_return answer_error(kPtyTooMany);
        }
    }
    if (existing) {
        std::lock_guard lock(existing->master_mutex);
        if (existing->master) (void)existing->master->resize(size);
        co_return nlohmann::ordered_json(true);
    }

    platform::ShellCommand command =
        options.shell_command ? options.shell_command() : default_shell_command();
    auto console = platform::PseudoTerminal::open(size);
    if (!console) {
        core::log::warn(kPtyLogTarget, "pty openpty failed: {}", console.error().full());
        co_return answer_error(kPtyCannotOpen);
    }
    auto reader = console->reader();
    auto writer = console->writer();
    if (!reader || !writer) co_return answer_error(kPtyCannotOpen);
    auto child = console->spawn(command);
    // Up to this point nothing has been entered in the table, so a failed start leaves no entry
    // behind and needs no removal.
    if (!child) {
        core::log::warn(kPtyLogTarget, "pty spawn failed: {}", child.error().full());
        co_return answer_error(kPtyCannotStart);
    }
    console->release_slave();
    auto shell = std::make_shared<platform::ChildProcess>(std::move(*child));

    auto terminal = std::make_shared<PtyTerminal>();
    terminal->output.on_data = std::move(on_data);
    terminal->output.on_exit = std::move(on_exit);
    terminal->writer.emplace(std::move(*writer));
    terminal->master.emplace(std::move(*console));
    // A separate handle for killing, since the shell object itself goes to the waiter, which
    // blocks in wait() while a close may need to end the process.
    terminal->killer = shell->killer();
    {
        std::lock_guard lock(state->mutex);
        // Entered before the threads start. A shell that exits at once could otherwise be retired
        // before it was listed, and its dead entry would then stay and use up one of the places.
        state->terminals[id] = terminal;
    }

    auto done = std::make_shared<ReaderDone>();
    bool started = false;
    try {
        std::thread(pty_reader, std::move(*reader), terminal, done).detach();
        try {
            std::thread(pty_waiter, done, id, terminal, state, shell, options.waiter_slice).detach();
            started = true;
        } catch (const std::system_error&) {
            // The reader is already running: closing the console below lets it finish.
        }
    } catch (const std::system_error&) {
    }
    // Undoes the opening when either thread could not be created. If only the reader runs, killing
    // the shell and closing the console end its reads, and detaching keeps it from waiting for
    // acknowledgements.
    if (!started) {
        {
            std::lock_guard lock(state->mutex);
            auto it = state->terminals.find(id);
            if (it != state->terminals.end() && it->second.get() == terminal.get())
                state->terminals.erase(it);
        }
        kill_terminal(*terminal);
        std::optional<platform::PseudoTerminal> taken;
        {
            std::lock_guard lock(terminal->master_mutex);
            taken.swap(terminal->master);
        }
        co_return answer_error(kPtyCannotStart);
    }
    core::log::info(kPtyLogTarget, "pty opened: {}", id);
    co_return nlohmann::ordered_json(false);
}

boost::asio::awaitable<CommandAnswer> pty_write(CommandCall& call, PtyStateRef state,
                                                const PtyWriteArgs& args) {
    const std::string& id = args.id;
    if (auto checked = check_terminal_id(id); !checked) co_return answer_error(checked.error().message);
    const std::string& data = args.data;
    if (data.size() > kMaxPtyInputBytes) co_return answer_error(kPtyInputTooLarge);
    auto terminal = lookup_terminal(*state, id);
    if (!terminal) co_return answer_error(kPtyNoTerminal);
    bool written = false;
    try {
        // Writing can block while the shell is not reading, so it goes through core::blocking. The
        // mutex keeps the input of two calls from mixing, and the flush is tried only after a
        // complete write.
        written = co_await core::blocking(*call.context.runtime, [&] {
            std::lock_guard lock(terminal->writer_mutex);
            if (!terminal->writer) return false;
            return terminal->writer->write_all(data).has_value() && terminal->writer->flush().has_value();
        });
    } catch (...) {
        written = false;
    }
    if (!written) co_return answer_error(kPtyWriteFailed);
    co_return none();
}

boost::asio::awaitable<CommandAnswer> pty_ack(CommandCall&, PtyStateRef state, const PtyAckArgs& args) {
    const std::string& id = args.id;
    if (auto checked = check_terminal_id(id); !checked) co_return answer_error(checked.error().message);
    const std::uint64_t bytes = args.bytes;
    if (auto terminal = lookup_terminal(*state, id)) {
        std::lock_guard lock(terminal->output_mutex);
        auto& unacked = terminal->output.unacked;
        // Subtracts no more than is outstanding. With 100 bytes unacknowledged, an acknowledgement
        // of 250 gives 0; a plain unsigned subtraction would wrap to a huge count and hold the
        // reader back. This also absorbs late acknowledgements for a channel that was since
        // detached.
        unacked -= std::min(unacked, bytes);
        terminal->flow.notify_all();
    }
    co_return none();
}

boost::asio::awaitable<CommandAnswer> pty_resize(CommandCall&, PtyStateRef state, const PtyResizeArgs& args) {
    const std::string& id = args.id;
    if (auto checked = check_terminal_id(id); !checked) co_return answer_error(checked.error().message);
    const auto size = clamp_terminal_size(args.cols, args.rows);
    auto terminal = lookup_terminal(*state, id);
    if (!terminal) co_return answer_error(kPtyNoTerminal);
    std::lock_guard lock(terminal->master_mutex);
    if (!terminal->master) co_return answer_error(kPtyNoTerminal);
    if (!terminal->master->resize(size)) co_return answer_error(kPtyResizeFailed);
    co_return none();
}

boost::asio::awaitable<CommandAnswer> pty_detach(CommandCall&, PtyStateRef state, const PtyIdArgs& args) {
    const std::string id = args.id;
    if (auto checked = check_terminal_id(id); !checked) co_return answer_error(checked.error().message);
    // Waits for an open in progress, so a detach cannot fall in the middle of one. The id is
    // checked before the lock is requested, and an unknown id still answers null.
    auto held = co_await state->open_lock.lock();
    if (auto terminal = lookup_terminal(*state, id)) detach_channels(*terminal);
    co_return none();
}

boost::asio::awaitable<CommandAnswer> pty_close(CommandCall&, PtyStateRef state, const PtyIdArgs& args) {
    const std::string& id = args.id;
    if (auto checked = check_terminal_id(id); !checked) co_return answer_error(checked.error().message);
    std::shared_ptr<Terminal> removed;
    {
        // Only the removal happens under the map mutex; the close follows after it. The id is free
        // for a new terminal from here on, even though the old waiter may still be running.
        // Closing an unknown id succeeds.
        std::lock_guard lock(state->mutex);
        auto it = state->terminals.find(id);
        if (it != state->terminals.end()) {
            removed = std::move(it->second);
            state->terminals.erase(it);
        }
    }
    if (removed) removed->close();
    co_return none();
}

namespace commands::pty {

void install(CommandRegistry& registry, const PtyOptions& options) {
    static constexpr std::array kOpenArgs{
        arg<&PtyOpenArgs::id>("id"),          arg<&PtyOpenArgs::cols>("cols"),
        arg<&PtyOpenArgs::rows>("rows"),      arg<&PtyOpenArgs::on_data>("onData"),
        arg<&PtyOpenArgs::on_exit>("onExit"),
    };
    static constexpr std::array kWriteArgs{arg<&PtyWriteArgs::id>("id"), arg<&PtyWriteArgs::data>("data")};
    static constexpr std::array kAckArgs{arg<&PtyAckArgs::id>("id"), arg<&PtyAckArgs::bytes>("bytes")};
    static constexpr std::array kResizeArgs{arg<&PtyResizeArgs::id>("id"), arg<&PtyResizeArgs::cols>("cols"),
                                            arg<&PtyResizeArgs::rows>("rows")};
    static constexpr std::array kIdArgs{arg<&PtyIdArgs::id>("id")};

    // The handler captures a pointer to one constant copy of the options, and each pty_open call
    // receives its own copy from it.
    auto shared = std::make_shared<const PtyOptions>(options);
    registry.task("pty_open", kPtyState, kOpenArgs,
                  [shared](CommandCall& call, PtyStateRef state, const PtyOpenArgs& args) {
                      return pty_open(call, std::move(state), args, *shared);
                  });
    registry.task("pty_write", kPtyState, kWriteArgs, &pty_write);
    registry.task("pty_ack", kPtyState, kAckArgs, &pty_ack);
    registry.task("pty_resize", kPtyState, kResizeArgs, &pty_resize);
    registry.task("pty_detach", kPtyState, kIdArgs, &pty_detach);
    registry.task("pty_close", kPtyState, kIdArgs, &pty_close);
}

}  // namespace commands::pty

std::optional<PtyFlowForTest> pty_flow_for_test(PtyState& state, const std::string& id) {
    auto terminal = lookup_terminal(state, id);
    if (!terminal) return std::nullopt;
    // One lock covers both values, so the count and the scrollback belong to the same moment.
    std::lock_guard lock(terminal->output_mutex);
    const auto& out = terminal->output;
    return PtyFlowForTest{out.unacked, out.scrollback.text()};
}

void register_unwritable_terminal_for_test(PtyState& state, const std::string& id) {
    std::lock_guard lock(state.mutex);
    // A default-built terminal has no writer, master or killer: a write answers that it failed, a
    // resize that there is no terminal, and a close has no process to kill. The id check and the
    // limit on terminals are not applied here.
    state.terminals[id] = std::make_shared<PtyTerminal>();
}

}  // namespace nalvo::shell
