// Pseudo terminals with real shells: size at start and after a resize, exit status, kills to the
// process group, descriptors kept from the child, readers ending when the master closes.
#include "platform/pseudo_terminal.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <string>

#include "core/testing/inherited_descriptors.hpp"
#include "core/testing/temp_dir.hpp"

namespace {

using nalvo::platform::PseudoTerminal;
using nalvo::platform::PtyReader;
using nalvo::platform::ShellCommand;
using nalvo::platform::TerminalSize;

// Runs real shells on pseudo terminals and checks what the reader and the child handle give back.
// sh() wraps a script with a fixed PATH as its whole environment, and start() opens the console,
// takes the reader, spawns the command and releases the slave. Tests then wait for the child and
// read to the end of the output. Those that must hold the slave longer or see a failed spawn do
// the steps themselves, and the last test checks only the environment list.
ShellCommand sh(std::string script) {
    return ShellCommand{"/bin/sh", {"-c", std::move(script)}, {"PATH=/usr/bin:/bin"}, std::nullopt};
}

// Everything the reader gives until the end of the output.
std::string read_all(PtyReader& reader) {
    std::string out;
    char buffer[4096];
    for (;;) {
        auto n = reader.read(buffer, sizeof buffer);
        // An error counts as the end just as zero bytes do, so a failed read shows up only as text
        // missing from the result.
        if (!n || *n == 0) return out;
        out.append(buffer, *n);
    }
}

// Keeps the console open while a test waits and reads. Members go in reverse order, so the child
// handle is destroyed first and the console last.
struct Started {
    PseudoTerminal console;
    PtyReader reader;
    nalvo::platform::ChildProcess child;
};

// The checks are EXPECT because ASSERT returns without a value, which does not compile in a
// function that returns one.
Started start(const ShellCommand& command, TerminalSize size = {24, 80}) {
    auto console = PseudoTerminal::open(size);
    EXPECT_TRUE(console.has_value());
    auto reader = console->reader();
    EXPECT_TRUE(reader.has_value());
    auto child = console->spawn(command);
    EXPECT_TRUE(child.has_value()) << (child ? "" : child.error().message);
    // The child has its own slave by now. While this process held one too, the output would not
    // end when the child exits and read_all would block.
    console->release_slave();
    return Started{std::move(*console), std::move(*reader), std::move(*child)};
}

TEST(PseudoTerminal, ChildSeesItsSizeAndExitStatusComesBack) {
    // stty prints rows before columns, so {30, 100} reads "30 100". Waiting before reading works
    // because the output is small; a script that filled the terminal's buffer would block, and the
    // wait with it.
    auto t = start(sh("stty size; exit 4"), TerminalSize{30, 100});
    auto waited = t.child.wait();
    ASSERT_TRUE(waited.has_value());
    EXPECT_EQ(*waited, std::optional<int>(4));
    EXPECT_NE(read_all(t.reader).find("30 100"), std::string::npos);
}

TEST(PseudoTerminal, ResizeIsVisibleToTheChild) {
    // The read holds the shell until a line arrives, so the resize is done before stty asks for
    // the size.
    auto t = start(sh("read line; stty size"));
    ASSERT_TRUE(t.console.resize(TerminalSize{40, 120}).has_value());
    auto writer = t.console.writer();
    ASSERT_TRUE(writer.has_value());
    ASSERT_TRUE(writer->write_all("\n").has_value());
    ASSERT_TRUE(t.child.wait().has_value());
    EXPECT_NE(read_all(t.reader).find("40 120"), std::string::npos);
}

TEST(PseudoTerminal, KillEndsTheGroupAndIsANoOpOnceReaped) {
    auto t = start(sh("sleep 30 & wait"));
    auto killer = t.child.killer();
    EXPECT_TRUE(killer->kill());
    auto waited = t.child.wait();
    ASSERT_TRUE(waited.has_value());
    EXPECT_EQ(*waited, std::nullopt);  // ended by a signal: no exit code
    EXPECT_FALSE(killer->kill());      // reaped: the id may belong to someone else now
    // The background sleep was in the group too, so the output ends although it held the slave.
    read_all(t.reader);
}

TEST(PseudoTerminal, ReaderEndsWhenTheMasterClosesWhileAChildStillHoldsTheSlave) {
    auto opened = PseudoTerminal::open({24, 80});
    ASSERT_TRUE(opened.has_value());
    // Optional, so that the console can be destroyed in the middle of the test while the reader
    // lives on.
    std::optional<PseudoTerminal> console(std::move(*opened));
    auto reader = console->reader();
    ASSERT_TRUE(reader.has_value());
    auto child = console->spawn(sh("sleep 5 & echo started"));
    ASSERT_TRUE(child.has_value());
    console->release_slave();
    ASSERT_TRUE(child->wait().has_value());
    console.reset();  // the sleep still holds the slave open
    read_all(*reader);
}

TEST(PseudoTerminal, NoDescriptorOfTheApplicationReachesTheChild) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);  // deliberately without close-on-exec
    // The script needs a number it can name, and those from pipe() vary. The copy made by dup2 has
    // no close-on-exec either, so only the spawn can keep it from the child.
    ASSERT_EQ(::dup2(fds[0], 57), 57);
    auto t =
        start(sh("if test -e /proc/self/fd/57; then echo LEAK; else echo CL"
                 "EAN; fi"));
    ASSERT_TRUE(t.child.wait().has_value());
    auto out = read_all(t.reader);
    ::close(57);
    ::close(fds[0]);
    ::close(fds[1]);
    // Finding CLEAN shows that the script ran; the absence of LEAK alone would also hold for empty
    // output.
    EXPECT_NE(out.find("CLEAN"), std::string::npos) << out;
    EXPECT_EQ(out.find("LEAK"), std::string::npos) << out;
}

TEST(PseudoTerminal, OtherChildrenKeepNoneOfATerminalsDescriptors) {
    // Taken before the terminal exists, so descriptors that the test process already passes on are
    // not blamed on it.
    const auto given = nalvo::testing::descriptors_a_child_inherits();
    auto console = PseudoTerminal::open({24, 80});
    ASSERT_TRUE(console.has_value());
    auto reader = console->reader();
    auto writer = console->writer();
    ASSERT_TRUE(reader.has_value());
    ASSERT_TRUE(writer.has_value());
    // Its own shell gets the slave side as its standard streams; a process started beside it, with
    // the slave still held here, gets nothing of the terminal.
    auto child = console->spawn(sh("sleep 30"));
    ASSERT_TRUE(child.has_value());
    EXPECT_EQ(nalvo::testing::descriptors_a_child_inherits(), given);
    // Without the kill the wait below would last the whole sleep.
    child->killer()->kill();
    (void)child->wait();
}

TEST(PseudoTerminal, AProgramThatCannotStartIsAnError) {
    auto console = PseudoTerminal::open({24, 80});
    ASSERT_TRUE(console.has_value());
    auto child = console->spawn(ShellCommand{"/nonexistent/shell", {}, {}, std::nullopt});
    // The failed exec has to come back from spawn itself, not later as an exit status from wait.
    ASSERT_FALSE(child.has_value());
    EXPECT_NE(child.error().message.find("No such file"), std::string::npos) << child.error().message;
}

TEST(PseudoTerminal, WorkingDirectoryIsTheOneGiven) {
    nalvo::testing::TempDir dir;
    auto command = sh("pwd");
    command.working_dir = dir.path();
    auto t = start(command);
    ASSERT_TRUE(t.child.wait().has_value());
    // Only the last path component is compared, since pwd may print another path to the same
    // folder when a parent is a symbolic link.
    EXPECT_NE(read_all(t.reader).find(dir.path().filename().string()), std::string::npos);
}

TEST(TerminalEnvironment, DropsLoaderVariablesAndSetsTheTerminalType) {
    nalvo::testing::ScopedEnv preload("LD_PRELOAD", "/tmp/evil.so");
    nalvo::testing::ScopedEnv library("LD_LIBRARY_PATH", "/tmp");
    nalvo::testing::ScopedEnv audit("LD_AUDIT", "/tmp/audit.so");
    nalvo::testing::ScopedEnv term("TERM", "dumb");
    nalvo::testing::ScopedEnv color("COLORTERM", nullptr);
    nalvo::testing::ScopedEnv kept("NALVO_PTY_TEST", "kept");
    auto env = nalvo::platform::terminal_environment();
    // The prefixes end in "=", so TERM= counts neither TERMINFO=... nor COLORTERM=...
    auto count = [&](std::string_view prefix) {
        return std::count_if(env.begin(), env.end(),
                             [&](const std::string& e) { return e.starts_with(prefix); });
    };
    EXPECT_EQ(count("LD_PRELOAD="), 0);
    EXPECT_EQ(count("LD_LIBRARY_PATH="), 0);
    EXPECT_EQ(count("LD_AUDIT="), 0);
    // One entry exactly: the inherited "dumb" must be replaced, because with two entries the child
    // could pick up the old one.
    EXPECT_EQ(count("TERM="), 1);
    EXPECT_EQ(std::count(env.begin(), env.end(), "TERM=xterm-256color"), 1);
    EXPECT_EQ(std::count(env.begin(), env.end(), "COLORTERM=truecolor"), 1);
    EXPECT_EQ(std::count(env.begin(), env.end(), "NALVO_PTY_TEST=kept"), 1);
}

}  // namespace
