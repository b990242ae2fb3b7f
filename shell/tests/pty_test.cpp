// The local terminals with real shells on real pseudo terminals: id rules, registry limits, input
// limits, flow control by acknowledgements, replay on re-attach, resize, close/detach and the exit.
#include "shell/commands/pty.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/runtime.hpp"
#include "core/testing/log_capture.hpp"
#include "core/testing/run_task.hpp"
#include "core/testing/temp_dir.hpp"

namespace {

namespace asio = boost::asio;
using nalvo::shell::Channel;
using nalvo::shell::ChannelArg;
using nalvo::shell::CommandAnswer;
using nalvo::shell::CommandCall;
using nalvo::shell::PtyOptions;
using nalvo::shell::PtyState;
using nalvo::shell::Terminal;
using nlohmann::json;

// A page's channel that records every message; it can be told to refuse.
class RecordingChannel : public Channel {
public:
    // Stores the message even after refuse(), unlike send_bytes, and reports the refusal only
    // through the result. The terminals' threads call this, so a waiting test is woken from here.
    bool send_json(const json& message) override {
        std::lock_guard lock(mutex_);
        jsons_.push_back(message);
        cv_.notify_all();
        return accept_;
    }
    // A refused piece is counted but not kept, so bytes() holds what the page accepted. The sizes
    // are kept beside the joined text because the replay test checks how the output was cut.
    bool send_bytes(std::string_view bytes) override {
        std::lock_guard lock(mutex_);
        if (!accept_) {
            ++refused_;
            return false;
        }
        bytes_.append(bytes);
        pieces_.push_back(bytes.size());
        cv_.notify_all();
        return true;
    }
    // There is no way back to accepting. Calling it before the terminal is opened makes the very
    // first piece of output the refused one.
    void refuse() {
        std::lock_guard lock(mutex_);
        accept_ = false;
    }
    // Returns a copy made under the lock, because a terminal's thread may append while the test
    // looks. Two calls in a row can therefore see different lengths.
    std::string bytes() {
        std::lock_guard lock(mutex_);
        return bytes_;
    }
    std::vector<std::size_t> pieces() {
        std::lock_guard lock(mutex_);
        return pieces_;
    }
    std::vector<json> jsons() {
        std::lock_guard lock(mutex_);
        return jsons_;
    }
    int refused() {
        std::lock_guard lock(mutex_);
        return refused_;
    }
    // Waits for the real shell; the limit only keeps a broken build from hanging.
    bool wait_for(const std::function<bool(const std::string&, const std::vector<json>&)>& done) {
        // The condition runs with the mutex held and gets the data as arguments. It must not call
        // bytes(), jsons() or another method of this channel, since the mutex is not recursive and
        // the test would lock itself out.
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, std::chrono::seconds(20), [&] { return done(bytes_, jsons_); });
    }
    // Searches everything received so far, not just what is new. A text split over two pieces is
    // found, but a text that was already there makes the wait end at once, so a test needs a text
    // that has not come yet.
    bool wait_text(std::string_view text) {
        return wait_for([&](const std::string& b, const std::vector<json>&) {
            return b.find(text) != std::string::npos;
        });
    }
    // Any JSON message counts as the exit, because the terminals send nothing else as JSON in
    // these tests.
    bool wait_exit() {
        return wait_for([](const std::string&, const std::vector<json>& j) { return !j.empty(); });
    }

private:
    // Guards all the members below it, which the test and the terminals' threads use at the same
    // time.
    std::mutex mutex_;
    std::condition_variable cv_;
    std::string bytes_;
    std::vector<std::size_t> pieces_;
    std::vector<json> jsons_;
    bool accept_ = true;
    int refused_ = 0;
};

nalvo::core::Runtime& runtime() {
    // One runtime for all the tests of the file, built at first use and kept until the program
    // ends, so no terminal of an earlier test can outlive it.
    static nalvo::core::Runtime rt(2);
    return rt;
}

// Polls a condition that a real child or thread makes true soon.
bool eventually(const std::function<bool()>& condition) {
    // 4000 rounds of 5 ms give a limit of about 20 seconds, the same as the channel's wait. The
    // condition runs without a lock here, so it may call the methods of the fixture and the
    // channels.
    for (int i = 0; i < 4000; ++i) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

// Runs the terminal commands as a page would and holds the registry they share. The commands are
// coroutines; each helper runs one to its end and returns its answer, while the shells and their
// output go on in the background. The destructor does not let a test end before those have
// stopped.
class Terminals {
public:
    Terminals() {
        // Called when a shell is started, so a test can change `script` between two opens and get
        // two different shells. It captures `this`, so a fixture must not be copied or moved.
        options.shell_command = [this] {
            return nalvo::platform::ShellCommand{"/bin/sh", script, environment(), home.path()};
        };
    }
    // Closing comes first, because a live shell would keep its terminal for ever. Then each
    // terminal must lose its last owner, which shows that its threads are done before the members,
    // and with them the home directory, are destroyed. A test that keeps a shared pointer to a
    // terminal has to declare it after the fixture, or this wait fails.
    ~Terminals() {
        nalvo::shell::close_all_terminals(*state);
        for (auto& weak : opened_) EXPECT_TRUE(eventually([&] { return weak.expired(); }));
    }

    // The whole environment is spelled out, so the machine's own settings do not leak in. The
    // tests depend on parts of it: they wait for the prompt "$ " and print TERM and COLORTERM.
    std::vector<std::string> environment() const {
        return {"PATH=/usr/bin:/bin", "HOME=" + home.path().string(), "PS1=$ ", "TERM=xterm-256color",
                "COLORTERM=truecolor"};
    }

    CommandCall call() {
        CommandCall c;
        c.context.runtime = &runtime();
        return c;
    }

    // Answers false for a newly started shell, true for a re-attach to a running one, and an error
    // otherwise. The tests use that value to tell whether a second shell was started.
    CommandAnswer open(const std::string& id, std::shared_ptr<Channel> data, std::shared_ptr<Channel> exit,
                       std::uint16_t cols = 80, std::uint16_t rows = 24) {
        auto c = call();
        const nalvo::shell::PtyOpenArgs args{id, cols, rows, ChannelArg{1, std::move(data)},
                                             ChannelArg{2, std::move(exit)}};
        auto answer = nalvo::testing::run_task(nalvo::shell::pty_open(c, state, args, options), runtime());
        // There may be nothing to remember: the open can have failed, or a short script can have
        // ended already. A re-attach adds the same terminal again, which merely checks it twice.
        if (auto t = terminal(id)) opened_.push_back(t);
        return answer;
    }
    // The data goes in as if typed, so a command line needs its own newline before the shell runs
    // it.
    CommandAnswer write(const std::string& id, const std::string& data) {
        auto c = call();
        const nalvo::shell::PtyWriteArgs args{id, data};
        return nalvo::testing::run_task(nalvo::shell::pty_write(c, state, args), runtime());
    }
    CommandAnswer ack(const std::string& id, std::uint32_t bytes) {
        auto c = call();
        const nalvo::shell::PtyAckArgs args{id, bytes};
        return nalvo::testing::run_task(nalvo::shell::pty_ack(c, state, args), runtime());
    }
    CommandAnswer resize(const std::string& id, std::uint16_t cols, std::uint16_t rows) {
        auto c = call();
        const nalvo::shell::PtyResizeArgs args{id, cols, rows};
        return nalvo::testing::run_task(nalvo::shell::pty_resize(c, state, args), runtime());
    }
    CommandAnswer detach(const std::string& id) {
        auto c = call();
        const nalvo::shell::PtyIdArgs args{id};
        return nalvo::testing::run_task(nalvo::shell::pty_detach(c, state, args), runtime());
    }
    CommandAnswer close(const std::string& id) {
        auto c = call();
        const nalvo::shell::PtyIdArgs args{id};
        return nalvo::testing::run_task(nalvo::shell::pty_close(c, state, args), runtime());
    }

    // The registry is locked because terminals leave it by themselves when their shell ends. The
    // result shares ownership and keeps the terminal alive, so tests that wait for its end hold a
    // weak pointer instead.
    std::shared_ptr<Terminal> terminal(const std::string& id) {
        std::lock_guard lock(state->mutex);
        auto it = state->terminals.find(id);
        return it == state->terminals.end() ? nullptr : it->second;
    }
    bool registered(const std::string& id) { return terminal(id) != nullptr; }
    // The id has to be registered, since the value is taken without a check. The same holds for
    // scrollback().
    std::uint64_t unacked(const std::string& id) {
        return nalvo::shell::pty_flow_for_test(*state, id).value().unacked;
    }
    std::string scrollback(const std::string& id) {
        return nalvo::shell::pty_flow_for_test(*state, id).value().scrollback;
    }

    // Declared first and so destroyed last, after the registry and the options that use the
    // directory.
    nalvo::testing::TempDir home;
    std::shared_ptr<PtyState> state = std::make_shared<PtyState>();
    // An interactive shell by default, which shows a prompt and takes commands. Tests that need an
    // exact output replace it with a "-c" script, often ending in "read line" so that the shell
    // stays alive but silent.
    std::vector<std::string> script = {"-i"};
    PtyOptions options;

private:
    // Weak, so that the fixture can see a terminal end without being the one that keeps it alive.
    std::vector<std::weak_ptr<Terminal>> opened_;
};

const CommandAnswer kNull = nlohmann::ordered_json(nullptr);

CommandAnswer error(std::string_view text) {
    return nalvo::shell::answer_error(text);
}

// Accepted ids have 1 to 32 characters from the ASCII letters, digits, underscore and hyphen. The
// reserved name is compared exactly, so "Main" passes. The accented word is five bytes long and
// fails because of its characters, not its length.
TEST(TerminalId, Rules) {
    struct Case {
        std::string id;
        std::string_view error;  // empty: accepted
    } cases[] = {
        {"main", nalvo::shell::kPtyNotAllowed},  // reserved although it fits the character rule
        {"Main", ""},
        {std::string(32, 'a'), ""},
        {std::string(33, 'a'), nalvo::shell::kPtyInvalidId},
        {"", nalvo::shell::kPtyInvalidId},
        {"a b", nalvo::shell::kPtyInvalidId},
        {"\xc3\xa9t\xc3\xa9", nalvo::shell::kPtyInvalidId},  // a non-ASCII letter
        {"a/b", nalvo::shell::kPtyInvalidId},
        {"Term_1-x", ""},
    };
    for (const auto& c : cases) {
        auto checked = nalvo::shell::check_terminal_id(c.id);
        if (c.error.empty()) {
            EXPECT_TRUE(checked.has_value()) << c.id;
        } else {
            // Has to stop the test, since an accepted id has no error to read on the next line.
            ASSERT_FALSE(checked.has_value()) << c.id;
            EXPECT_EQ(checked.error().message, c.error) << c.id;
        }
    }
}

// The write sends 70000 bytes, more than the input limit, and still gets the id error. Together
// with the input limit test this fixes the order: first the id, then the size, then the look-up.
TEST(TerminalId, EveryCommandChecksItFirst) {
    Terminals t;
    auto data = std::make_shared<RecordingChannel>();
    EXPECT_EQ(t.open("main", data, data), error("not allowed"));
    EXPECT_EQ(t.write("main", std::string(70000, 'x')), error("not allowed"));
    EXPECT_EQ(t.ack("a b", 1), error("invalid id"));
    EXPECT_EQ(t.resize("", 80, 24), error("invalid id"));
    EXPECT_EQ(t.detach("main"), error("not allowed"));
    EXPECT_EQ(t.close(std::string(33, 'x')), error("invalid id"));
    EXPECT_TRUE(t.state->terminals.empty());
}

// Each side is clamped by itself, so 0 by 1000 becomes 2 by 500. Both bounds are allowed values: 2
// and 500 stay as they are, while 1 and 501 move to them.
TEST(TerminalSize, ClampedToTwoToFiveHundred) {
    struct Case {
        std::uint16_t cols, rows, want_cols, want_rows;
    } cases[] = {{0, 1000, 2, 500}, {1, 2, 2, 2}, {500, 501, 500, 500}, {80, 24, 80, 24}, {65535, 0, 500, 2}};
    for (const auto& c : cases) {
        auto size = nalvo::shell::clamp_terminal_size(c.cols, c.rows);
        EXPECT_EQ(size.cols, c.want_cols);
        EXPECT_EQ(size.rows, c.want_rows);
    }
}

TEST(Scrollback, AReattachReplaysTheMostRecentBytesWithinItsLimit) {
    Terminals t;
    t.script = {"-c", "seq 1 30000; read line"};  // about 165 KiB, more than the scrollback keeps
    auto live = std::make_shared<RecordingChannel>();
    ASSERT_EQ(t.open("sb", live, live), nlohmann::ordered_json(false));
    ASSERT_TRUE(live->wait_text("30000\r\n")) << live->bytes().size();
    // The script is now waiting in "read line" and prints nothing more, so this copy is the
    // complete output and can be compared byte for byte with the replay.
    const std::string seen = live->bytes();
    ASSERT_GT(seen.size(), nalvo::shell::kScrollbackLimit);
    auto again = std::make_shared<RecordingChannel>();
    ASSERT_EQ(t.open("sb", again, again), nlohmann::ordered_json(true));
    // The replay is the tail of the output, cut by bytes and not at a line, so it may begin in the
    // middle of a number.
    EXPECT_EQ(again->bytes(), seen.substr(seen.size() - nalvo::shell::kScrollbackLimit));
}

TEST(Terminal, OutputResizeAndExitCode) {
    Terminals t;
    auto data = std::make_shared<RecordingChannel>();
    auto exit = std::make_shared<RecordingChannel>();
    ASSERT_EQ(t.open("one", data, exit, 0, 1000), nlohmann::ordered_json(false));
    // The terminal echoes what is typed, so the word to wait for must not stand in the command
    // itself. Typed as "S""Z:" it is echoed with the quotes, and only the shell's output has SZ:
    // in one piece. The same trick is used wherever a test waits for a marker.
    ASSERT_EQ(t.write("one", "echo \"S\"\"Z:$(stty size)\"; echo \"T\"\"E:$TERM:$COLORTERM\"\n"), kNull);
    // stty prints rows before columns. The open asked for 0 columns and 1000 rows, which are
    // clamped to 2 and 500, hence "500 2"; the resize to 120 columns and 40 rows gives "40 120".
    EXPECT_TRUE(data->wait_text("SZ:500 2")) << data->bytes();
    EXPECT_TRUE(data->wait_text("TE:xterm-256color:truecolor")) << data->bytes();
    ASSERT_EQ(t.resize("one", 120, 40), kNull);
    ASSERT_EQ(t.write("one", "echo \"S\"\"Z:$(stty size)\"\n"), kNull);
    EXPECT_TRUE(data->wait_text("SZ:40 120")) << data->bytes();
    // Live output is counted until the page acknowledges it; the shell is quiet once its prompt is out.
    ASSERT_TRUE(eventually([&] {
        // Text and counter are read one after the other, and output may arrive between them, so
        // the test polls until the prompt is last and both agree.
        auto seen = data->bytes();
        return seen.ends_with("$ ") && t.unacked("one") == seen.size();
    }));
    auto outstanding = t.unacked("one");
    ASSERT_EQ(t.ack("one", 5), kNull);
    EXPECT_EQ(t.unacked("one"), outstanding - 5);
    // The counter is unsigned, so taking off more than is outstanding would wrap to a huge number
    // and hold the output back. It has to stop at 0.
    ASSERT_EQ(t.ack("one", 4000000000u), kNull);  // never below 0
    EXPECT_EQ(t.unacked("one"), 0u);

    ASSERT_EQ(t.write("one", "exit 3\n"), kNull);
    ASSERT_TRUE(exit->wait_exit());
    EXPECT_EQ(exit->jsons(), std::vector<json>{json(3)});
    // The exit message does not promise that the terminal has already left the registry, so its
    // removal is awaited. From then on a late resize or write finds no terminal.
    EXPECT_TRUE(eventually([&] { return !t.registered("one"); }));
    EXPECT_EQ(t.resize("one", 80, 24), error("no terminal"));
    EXPECT_EQ(t.write("one", "x"), error("no terminal"));
    EXPECT_TRUE(data->jsons().empty());
}

TEST(Terminal, InputLimitIsCheckedBeforeTheLookUp) {
    Terminals t;
    auto data = std::make_shared<RecordingChannel>();
    ASSERT_EQ(t.open("in", data, data), nlohmann::ordered_json(false));
    auto file = t.home / "typed.txt";
    ASSERT_EQ(t.write("in", "stty -echo; cat > '" + file.string() + "'\n"), kNull);
    // The lines are kept short because a terminal that collects whole lines takes just a few
    // thousand bytes in one. With 64 bytes a line, 1024 lines make exactly the limit of 65536.
    std::string line(63, 'a');
    line += '\n';
    std::string exactly;
    while (exactly.size() < nalvo::shell::kMaxPtyInputBytes) exactly += line;
    ASSERT_EQ(exactly.size(), 65536u);
    // Exactly the limit is accepted and one byte more is refused. The unknown id gets the size
    // error as well, so the size is checked before the look-up.
    EXPECT_EQ(t.write("in", exactly), kNull);
    EXPECT_EQ(t.write("in", exactly + "a"), error("input too large"));
    EXPECT_EQ(t.write("nobody", exactly + "a"), error("input too large"));
    EXPECT_EQ(t.write("nobody", "a"), error("no terminal"));
    // The control character ends the input only at the start of a line, which holds because the
    // accepted text ended with a newline.
    ASSERT_EQ(t.write("in", "\x04"), kNull);  // end of cat's input
    EXPECT_TRUE(eventually([&] {
        std::error_code ec;
        // An exact size shows two things: the accepted input arrived in full, and no part of the
        // refused one was written. With the error code, a file that does not exist yet gives a
        // mismatch instead of an exception.
        return std::filesystem::file_size(file, ec) == 65536u;
    }));
}

TEST(Terminal, AShellEndedByASignalReportsNull) {
    Terminals t;
    auto data = std::make_shared<RecordingChannel>();
    auto exit = std::make_shared<RecordingChannel>();
    ASSERT_EQ(t.open("sig", data, exit), nlohmann::ordered_json(false));
    // $$ is the shell's own process id, so the shell kills itself. A process ended by a signal has
    // no exit code, and the page gets null instead of a number that could be taken for one.
    ASSERT_EQ(t.write("sig", "kill -9 $$\n"), kNull);
    ASSERT_TRUE(exit->wait_exit());
    EXPECT_EQ(exit->jsons(), std::vector<json>{json(nullptr)});
}

TEST(Terminal, AWriterThatCannotWriteFails) {
    Terminals t;
    // Puts a terminal into the registry without a shell. The write finds it and fails on the
    // writing itself, so its error differs from that of an unknown id, while the resize reports it
    // like a missing one.
    nalvo::shell::register_unwritable_terminal_for_test(*t.state, "broken");
    EXPECT_EQ(t.write("broken", "ls\n"), error("write failed"));
    EXPECT_EQ(t.resize("broken", 80, 24), error("no terminal"));  // no console left
}

TEST(Terminal, OpeningAndClosingAreLogged) {
    nalvo::testing::LogCapture log;
    Terminals t;
    auto data = std::make_shared<RecordingChannel>();
    auto exit = std::make_shared<RecordingChannel>();
    ASSERT_EQ(t.open("logged", data, exit), nlohmann::ordered_json(false));
    ASSERT_EQ(t.write("logged", "exit\n"), kNull);
    ASSERT_TRUE(exit->wait_exit());
    // Polled because the line may be written after the exit message has reached the page.
    EXPECT_TRUE(eventually([&] {
        auto lines = log.messages(nalvo::shell::kPtyLogTarget);
        return std::find(lines.begin(), lines.end(), "pty closed: logged") != lines.end();
    }));
    auto lines = log.messages(nalvo::shell::kPtyLogTarget);
    EXPECT_NE(std::find(lines.begin(), lines.end(), "pty opened: logged"), lines.end());
}

// The page gets a fixed text, while the log line goes on after its prefix with more. A failed
// start must not leave an entry, or it would take one of the eight places.
TEST(Terminal, AShellThatCannotStartLeavesTheRegistryAlone) {
    nalvo::testing::LogCapture log;
    Terminals t;
    t.options.shell_command = [] {
        return nalvo::platform::ShellCommand{"/nonexistent/shell", {}, {}, std::nullopt};
    };
    auto data = std::make_shared<RecordingChannel>();
    EXPECT_EQ(t.open("nope", data, data), error("cannot start shell"));
    EXPECT_TRUE(t.state->terminals.empty());
    auto lines = log.messages(nalvo::shell::kPtyLogTarget);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].starts_with("pty spawn failed: ")) << lines[0];
}

// A page can still acknowledge, detach or close when the shell has just ended by itself, so these
// three answer null for an unknown id. A resize needs a console to act on and reports the missing
// terminal.
TEST(Terminal, UnknownIdsAreNoErrorForAckDetachAndClose) {
    Terminals t;
    EXPECT_EQ(t.ack("ghost", 10), kNull);
    EXPECT_EQ(t.detach("ghost"), kNull);
    EXPECT_EQ(t.close("ghost"), kNull);
    EXPECT_EQ(t.resize("ghost", 80, 24), error("no terminal"));
    EXPECT_TRUE(t.state->terminals.empty());
}

TEST(Registry, EightTerminalsAtMostAndAnExitedOneMakesRoom) {
    Terminals t;
    auto data = std::make_shared<RecordingChannel>();
    for (int i = 0; i < 8; ++i)
        ASSERT_EQ(t.open("t" + std::to_string(i), data, data), nlohmann::ordered_json(false));
    // The ninth id is refused and the registry stays at eight. The limit applies to new terminals
    // only: t3 can be opened again while the registry is full, and t8 fits as soon as t0 has
    // ended.
    EXPECT_EQ(t.open("t8", data, data), error("too many terminals"));
    EXPECT_EQ(t.state->terminals.size(), 8u);
    auto fresh = std::make_shared<RecordingChannel>();
    auto fresh_exit = std::make_shared<RecordingChannel>();
    EXPECT_EQ(t.open("t3", fresh, fresh_exit), nlohmann::ordered_json(true));  // a re-attach still fits
    EXPECT_EQ(t.state->terminals.size(), 8u);
    ASSERT_EQ(t.write("t0", "exit 0\n"), kNull);
    ASSERT_TRUE(eventually([&] { return !t.registered("t0"); }));
    EXPECT_EQ(t.open("t8", data, data), nlohmann::ordered_json(false));
}

TEST(Reattach, LatestChannelsGetTheOutputAndTheExitCode) {
    Terminals t;
    auto first = std::make_shared<RecordingChannel>();
    auto first_exit = std::make_shared<RecordingChannel>();
    ASSERT_EQ(t.open("re", first, first_exit), nlohmann::ordered_json(false));
    // Keeps the terminal itself, not just its id, so the comparison after the second open shows
    // that the same shell is still there.
    auto before = t.terminal("re");
    auto second = std::make_shared<RecordingChannel>();
    auto second_exit = std::make_shared<RecordingChannel>();
    ASSERT_EQ(t.open("re", second, second_exit), nlohmann::ordered_json(true));
    EXPECT_EQ(t.terminal("re"), before);  // no second shell
    // Taken after the second open, so what the first channel had received until then is allowed
    // and any later growth is an error.
    auto seen_by_first = first->bytes().size();
    ASSERT_EQ(t.write("re", "echo \"L\"\"IVE\"; exit 6\n"), kNull);
    ASSERT_TRUE(second_exit->wait_exit());
    EXPECT_EQ(second_exit->jsons(), std::vector<json>{json(6)});
    // Needs no wait of its own: the exit code is sent after the output, so the text must have
    // arrived by now.
    EXPECT_NE(second->bytes().find("LIVE"), std::string::npos);
    EXPECT_EQ(first->bytes().size(), seen_by_first);
    EXPECT_TRUE(first_exit->jsons().empty());
}

TEST(Reattach, ReplaysTheLastScrollbackInPieces) {
    Terminals t;
    auto first = std::make_shared<RecordingChannel>();
    ASSERT_EQ(t.open("big", first, first), nlohmann::ordered_json(false));
    ASSERT_EQ(t.detach("big"), kNull);
    EXPECT_EQ(t.unacked("big"), 0u);
    // 300 KiB while detached: the reader never waits, the scrollback keeps the last 128 KiB.
    ASSERT_EQ(t.write("big", "head -c 307200 /dev/zero | tr '\\0' x; echo \"D\"\"ONE\"; stty -echo; PS1=\n"),
              kNull);
    // The command goes on after the marker to switch off echo and empty the prompt, so that
    // nothing more is added to the scrollback that the test copies next.
    ASSERT_TRUE(eventually([&] { return t.scrollback("big").find("DONE") != std::string::npos; }));
    auto expected = t.scrollback("big");
    ASSERT_EQ(expected.size(), nalvo::shell::kScrollbackLimit);
    auto second = std::make_shared<RecordingChannel>();
    ASSERT_EQ(t.open("big", second, second), nlohmann::ordered_json(true));
    // The scrollback of 131072 bytes is sent in pieces of 16384, which makes exactly 8.
    EXPECT_EQ(second->pieces(), std::vector<std::size_t>(8, 16384));
    EXPECT_EQ(second->bytes(), expected);
    // Replayed bytes count as outstanding like live ones, so the page has to acknowledge them too.
    // After the detach the counter was 0, so it now equals the replay.
    EXPECT_EQ(t.unacked("big"), 131072u);
}

// A re-attach with nothing to replay must not send an empty piece, which would show up in the list
// of sizes. The shell waits in "read line" and so is still running for the second open.
TEST(Reattach, EmptyScrollbackSendsNothing) {
    Terminals t;
    t.script = {"-c", "read line"};  // prints nothing
    auto first = std::make_shared<RecordingChannel>();
    ASSERT_EQ(t.open("quiet", first, first), nlohmann::ordered_json(false));
    ASSERT_EQ(t.detach("quiet"), kNull);
    auto second = std::make_shared<RecordingChannel>();
    ASSERT_EQ(t.open("quiet", second, second), nlohmann::ordered_json(true));
    EXPECT_TRUE(second->pieces().empty());
    EXPECT_EQ(t.unacked("quiet"), 0u);
}

TEST(FlowControl, HoldsBackUntilThePageAcknowledges) {
    Terminals t;
    t.script = {"-c", "stty -echo; head -c 1048576 /dev/zero | tr '\\0' y; echo \"E\"\"ND\"; read line"};
    auto data = std::make_shared<RecordingChannel>();
    ASSERT_EQ(t.open("flow", data, data), nlohmann::ordered_json(false));
    // The limit can be passed by one read, because a read that began below it is still sent whole.
    constexpr std::size_t kMostOutstanding = nalvo::shell::kFlowControlLimit + nalvo::shell::kPtyReadSize;
    // Once more than the limit is outstanding nothing more is sent until an acknowledgement.
    ASSERT_TRUE(eventually([&] { return t.unacked("flow") > nalvo::shell::kFlowControlLimit; }));
    // The reader is stopped at this point, so the two numbers can be read one after the other and
    // still have to match.
    auto held = data->bytes().size();
    EXPECT_LE(held, kMostOutstanding);
    EXPECT_EQ(t.unacked("flow"), held);
    // `acked` is the total acknowledged so far. Each round acknowledges exactly what came since
    // the last one, which brings the counter down and lets the reader go on. Without the
    // acknowledgement the output would stop short of the marker and the wait at the end of the
    // round would fail.
    std::size_t acked = 0;
    while (data->bytes().find("END") == std::string::npos) {
        auto got = data->bytes().size();
        ASSERT_LE(got - acked, kMostOutstanding);
        ASSERT_EQ(t.ack("flow", got - acked), kNull);
        acked = got;
        ASSERT_TRUE(eventually(
            [&] { return data->bytes().size() > acked || data->bytes().find("END") != std::string::npos; }));
    }
    EXPECT_GE(data->bytes().size(), 1048576u);
}

TEST(FlowControl, DetachReleasesTheHeldReader) {
    Terminals t;
    t.script = {"-c", "stty -echo; head -c 800000 /dev/zero | tr '\\0' y; echo \"E\"\"ND\"; read line"};
    auto data = std::make_shared<RecordingChannel>();
    ASSERT_EQ(t.open("held", data, data), nlohmann::ordered_json(false));
    ASSERT_TRUE(eventually([&] { return t.unacked("held") > nalvo::shell::kFlowControlLimit; }));
    // No acknowledgement is ever sent here, so the detach alone must wake the reader. The rest of
    // the output then goes into the scrollback, where the marker turns up.
    ASSERT_EQ(t.detach("held"), kNull);
    EXPECT_TRUE(eventually([&] { return t.scrollback("held").find("END") != std::string::npos; }));
}

TEST(FlowControl, RefusedSendDetachesOutputButTheExitCodeArrives) {
    Terminals t;
    auto data = std::make_shared<RecordingChannel>();
    auto exit = std::make_shared<RecordingChannel>();
    // Done before the open, so that the shell's first output is already refused.
    data->refuse();
    ASSERT_EQ(t.open("gone", data, exit), nlohmann::ordered_json(false));
    ASSERT_EQ(t.write("gone", "echo \"A\"\"FTER\"\n"), kNull);
    ASSERT_TRUE(eventually([&] { return t.scrollback("gone").find("AFTER") != std::string::npos; }));
    // More output followed the refusal, yet the count stays 1, so the channel was dropped after
    // its first refusal. The refused bytes are not left outstanding either, since no page would
    // acknowledge them and the reader would wait for ever.
    EXPECT_EQ(data->refused(), 1);  // only the first chunk was offered
    EXPECT_EQ(t.unacked("gone"), 0u);
    ASSERT_EQ(t.write("gone", "exit 5\n"), kNull);
    ASSERT_TRUE(exit->wait_exit());
    EXPECT_EQ(exit->jsons(), std::vector<json>{json(5)});
}

TEST(Close, EndsTheShellWithoutAnExitMessageAndFreesTheId) {
    // Runs once with a page attached and once without, each time with a new fixture, since the end
    // of the shell must not depend on anyone listening.
    for (bool detached_first : {true, false}) {
        Terminals t;
        auto data = std::make_shared<RecordingChannel>();
        auto exit = std::make_shared<RecordingChannel>();
        ASSERT_EQ(t.open("c", data, exit), nlohmann::ordered_json(false));
        std::weak_ptr<Terminal> weak = t.terminal("c");
        if (detached_first) {
            ASSERT_EQ(t.detach("c"), kNull);
        }
        ASSERT_EQ(t.close("c"), kNull);
        // Checked without polling: the id is free as soon as close has answered, even if the shell
        // is still being ended.
        EXPECT_FALSE(t.registered("c"));
        // Both threads let go once the killed shell was reaped.
        EXPECT_TRUE(eventually([&] { return weak.expired(); }));
        // Looked at after the terminal has gone, when nothing is left that could still send a
        // message.
        EXPECT_TRUE(exit->jsons().empty());
        EXPECT_TRUE(data->jsons().empty());
        auto again = std::make_shared<RecordingChannel>();
        EXPECT_EQ(t.open("c", again, again), nlohmann::ordered_json(false));
    }
}

TEST(ExitHook, KillsLiveShellsAndIgnoresADeadOne) {
    Terminals t;
    auto data = std::make_shared<RecordingChannel>();
    auto exit = std::make_shared<RecordingChannel>();
    ASSERT_EQ(t.open("live", data, exit), nlohmann::ordered_json(false));
    // Weak, since a shared pointer held here would keep the terminal alive and the wait for its
    // end could not succeed.
    std::weak_ptr<Terminal> live = t.terminal("live");

    // A terminal whose shell has already been reaped: its output is held back for a page that never
    // acknowledged, so it stays registered after the exit, without a console.
    t.script = {"-c", "stty -echo; head -c 524288 /dev/zero | tr '\\0' y; read line; printf z; exit 0"};
    auto held = std::make_shared<RecordingChannel>();
    auto held_exit = std::make_shared<RecordingChannel>();
    ASSERT_EQ(t.open("dead", held, held_exit), nlohmann::ordered_json(false));
    ASSERT_TRUE(
        held->wait_for([](const std::string& b, const std::vector<json>&) { return b.size() == 524288; }));
    ASSERT_EQ(t.write("dead", "\n"),
              kNull);  // the shell prints one byte more, which the reader holds, and exits
    // The resize error shows that the console is gone and so the shell has ended, while the
    // terminal is still registered because of its held byte. That is the state this test needs
    // before it calls the exit hook.
    ASSERT_TRUE(eventually([&] { return t.resize("dead", 80, 24) == error("no terminal"); }));
    std::weak_ptr<Terminal> dead = t.terminal("dead");
    ASSERT_FALSE(dead.expired());

    // Has to deal with both kinds at once: kill the shell that still runs, and release the reader
    // of the other one, whose process no longer exists.
    nalvo::shell::close_all_terminals(*t.state);
    EXPECT_TRUE(t.state->terminals.empty());
    EXPECT_TRUE(eventually([&] { return live.expired() && dead.expired(); }));
    EXPECT_TRUE(exit->jsons().empty());
    EXPECT_TRUE(held_exit->jsons().empty());
    // The additional byte was still held when the terminals were closed, and closing drops it
    // instead of sending it to the page.
    EXPECT_EQ(held->bytes().size(), 524288u);
}

}  // namespace
