// The installer where a test process cannot stage it itself: a folder mounted read-only in the
// child's own mount namespace, an install by another user into root's folder, and a real restart
// of a program that installed a signed release of itself.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "update_child/update_child.hpp"
#include "update_fixture.hpp"

namespace nalvo::shell::commands::update {
namespace {

using nalvo::shell::testing::entries_of;
using nalvo::shell::testing::read_bytes;
using nalvo::shell::testing::release_host_certificates;
using nalvo::shell::testing::release_key;
using nalvo::shell::testing::ReleaseHost;
using nalvo::shell::testing::write_bytes;
using nalvo::testing::ChildProcess;
using nalvo::testing::TempDir;
using nlohmann::json;

// The restart test also reads this program as bytes, to build both the installed copy and its
// release from it.
const std::string kChild = NALVO_UPDATE_CHILD;

// status stays -1 unless the child exits by itself within the wait, so neither a timeout nor a
// death by signal can pass for exit code 0.
struct ChildRun {
    int status = -1;
    std::string out;
    std::string err;
};

// PATH is the one variable handed to the child. output is declared before child and is therefore
// destroyed after it, so the folder outlives the process that was given its path.
ChildRun run_child(const std::string& program, const std::vector<std::string>& args) {
    TempDir output;
    ChildProcess child(program, args, {{"PATH", "/usr/bin:/bin"}}, output.path());
    ChildRun run;
    if (auto status = child.wait(std::chrono::seconds(60)); status && WIFEXITED(*status))
        run.status = WEXITSTATUS(*status);
    run.out = child.stdout_text();
    run.err = child.stderr_text();
    return run;
}

// Trailing line feeds are skipped, then the text after the line feed before them is parsed. For
// "a\n{}\n", end is 3 and start is 2, which leaves "{}". Empty text and text that does not parse
// both give a null value.
json last_json_line(const std::string& text) {
    auto end = text.find_last_not_of('\n');
    if (end == std::string::npos) return nullptr;
    auto start = text.rfind('\n', end);
    start = start == std::string::npos ? 0 : start + 1;
    auto parsed = core::parse_untrusted(std::string_view(text).substr(start, end - start + 1));
    return parsed ? *parsed : json();
}

// Writes ca.pem into dir itself, so a test that lists the same folder afterwards has to expect it
// there.
std::string ca_file(const TempDir& dir) {
    const auto path = dir / "ca.pem";
    write_bytes(path, release_host_certificates().ca_pem);
    return path.string();
}

TEST(UpdateProbe, AFolderMountedReadOnlyBlocksTheInstall) {
    if (::geteuid() != 0) GTEST_SKIP() << "a mount namespace of its own needs root";
    TempDir dir;
    write_bytes(dir / "nalvo", "old", 0755);
    auto run = run_child(kChild, {"read-only", dir.path().string()});
    // This exit code has to be looked at before the check for 0 below, which would turn the skip
    // into a failure.
    if (run.status == nalvo::shell::testing::kRootIsNoMountPoint)
        GTEST_SKIP() << "a private mount namespace needs a root that is a mount point, and this one is none "
                        "(a chroot): "
                     << run.err;
    ASSERT_EQ(run.status, 0) << run.err;
    const json out = last_json_line(run.out);
    EXPECT_EQ(out["install"]["ok"], false);
    EXPECT_EQ(out["install"]["value"]["kind"], "blocked_read_only");
    EXPECT_EQ(out["install"]["value"]["detail"], kReadOnlyDisk);
    // The refusal comes before any event is sent. The install failure says "blocked_read_only"
    // where the status says "read_only", so the two texts are not interchangeable.
    EXPECT_EQ(out["events"], 0);
    EXPECT_EQ(out["status"]["value"]["installBlock"], "read_only");
    EXPECT_EQ(read_bytes(dir / "nalvo"), "old");
}

TEST(UpdateProbe, AWritableFolderIsNoBlockAndNoLocationIsNone) {
    TempDir dir;
    write_bytes(dir / "nalvo", "old", 0755);
    const auto probe = probe_install(dir / "nalvo");
    EXPECT_EQ(probe.location, dir / "nalvo");
    EXPECT_EQ(probe.block, InstallBlock::None);
    EXPECT_EQ(probe_install(std::nullopt).block, InstallBlock::None);
}

// Mode 0755 lets the other user enter the folder but not create a file in it. The release is
// signed correctly and its check succeeds, which leaves the folder as the reason for the refusal.
TEST(UpdateInstall, ANewFileRefusedByTheFolderIsAPermissionFailure) {
    if (::geteuid() != 0) GTEST_SKIP() << "running as another user needs root";
    ReleaseHost host;
    TempDir dir;
    ::chmod(dir.path().c_str(), 0755);
    write_bytes(dir / "nalvo", "old", 0755);
    const std::string bytes = "#!/bin/sh\necho new\n";
    host.publish("1.0.70", bytes, release_key().signature(bytes, "version:1.0.70"));
    auto run = run_child(kChild, {"as-nobody", dir.path().string(), host.url("/latest.json"), ca_file(dir),
                                  release_key().setting()});
    ASSERT_EQ(run.status, 0) << run.err;
    const json out = last_json_line(run.out);
    EXPECT_EQ(out["check"]["value"]["available"], true) << run.out;
    EXPECT_EQ(out["install"]["value"]["kind"], "permission") << run.out;
    // ca.pem comes from ca_file(dir). A staged file left behind by the failed install would show
    // up here as a third entry.
    EXPECT_EQ(entries_of(dir.path()), (std::set<std::string>{"ca.pem", "nalvo"}));
    EXPECT_EQ(read_bytes(dir / "nalvo"), "old");
}

TEST(UpdateRestart, AProgramInstallsASignedReleaseOfItselfAndRunsIt) {
    ReleaseHost host;
    TempDir dir;
    const auto app = dir / "app";
    // The program gets a folder of its own because ca_file writes into dir, and the install should
    // find nothing but the executable beside it.
    std::filesystem::create_directory(app);
    const auto program = app / "nalvo-child";
    const std::string self = read_bytes(kChild);
    write_bytes(program, self, 0755);
    // The appended line is all that tells the release from the running program, so the version
    // printed at the end shows which of the two ran.
    const std::string release = self + "\nNALVO-CHILD-VERSION:1.0.70\n";
    host.publish("1.0.70", release, release_key().signature(release, "version:1.0.70"));

    auto run = run_child(program.string(),
                         {"restart", host.url("/latest.json"), ca_file(dir), release_key().setting()});
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    // The match is exact, so the program that did the installing must print nothing to standard
    // output itself.
    EXPECT_EQ(run.out, "version 1.0.70\n") << run.err;
    EXPECT_TRUE(read_bytes(program) == release);  // not EXPECT_EQ: a mismatch would print the binary
}

}  // namespace
}  // namespace nalvo::shell::commands::update
