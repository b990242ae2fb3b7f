// The log writer's line format and its keep-one rotation rules.
#include "core/log.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "core/files.hpp"
#include "core/testing/log_capture.hpp"
#include "core/testing/temp_dir.hpp"

namespace {

using namespace std::chrono;
using nalvo::core::log::Level;
using nalvo::core::log::LogFile;

// The stream is a temporary, so it is flushed and closed when the statement ends and the file has
// its full size on return. A count of zero still creates the file.
void write_bytes(const std::filesystem::path& p, std::size_t n) {
    std::ofstream(p, std::ios::binary) << std::string(n, 'x');
}

TEST(LogLine, FormatsUtcDateTimeTargetAndLevel) {
    // The 999 ms are there to show that the fraction is cut and not rounded: the line says 09
    // seconds, not 10.
    const auto when = sys_days{2026y / March / 1} + 14h + 5min + 9s + 999ms;
    EXPECT_EQ(nalvo::core::log::format_line(when, "nalvo_lib::swipe", Level::Info, "swipe navigation: on"),
              "[2026-03-01][14:05:09][nalvo_lib::swipe][INFO] swipe navigation: on\n");
    EXPECT_EQ(nalvo::core::log::format_line(sys_days{1999y / December / 31}, "t", Level::Warn, "m"),
              "[1999-12-31][00:00:00][t][WARN] m\n");
    // With an empty message the space after the level and the line break are still written, so the
    // shape of the line does not change.
    EXPECT_EQ(nalvo::core::log::format_line(sys_days{2030y / January / 2} + 23h + 59min + 59s, "a::b",
                                            Level::Error, ""),
              "[2030-01-02][23:59:59][a::b][ERROR] \n");
}

struct OpenCase {
    const char* name;
    std::size_t existing;  // bytes already in the file when it is opened
    bool kept;
};

// The limit is 40000 bytes and reaching it already counts as full on opening: 39999 bytes are
// kept, 40000 are dropped. Appending is more lenient, as the next test shows.
TEST(LogFileRotation, OpeningAFileAtTheLimitStartsAnew) {
    const OpenCase cases[] = {
        {"exactly at the limit", 40000, false},
        {"one byte short", 39999, true},
        {"over the limit", 50000, false},
        {"empty", 0, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        nalvo::testing::TempDir dir;
        const auto path = dir / "Nalvo.log";
        write_bytes(path, c.existing);
        auto file = LogFile::open(path);
        ASSERT_TRUE(file.has_value());
        // The writer's own count and the size on disk are checked apart, since a count that
        // started wrong would move every later rotation.
        EXPECT_EQ(file->size(), c.kept ? c.existing : 0);
        EXPECT_EQ(std::filesystem::file_size(path), c.kept ? c.existing : 0);
    }
}

struct AppendCase {
    const char* name;
    std::size_t existing;
    std::size_t record;
    std::size_t size_after;
};

// What counts is the size after the write: 39990 + 10 is 40000 and still fits, 39991 + 10 is 40001
// and starts a new file holding only the 10 new bytes. A record longer than the limit is neither
// split nor dropped, so a file may exceed the limit by one such record.
TEST(LogFileRotation, ARecordThatWouldPassTheLimitGoesIntoANewFile) {
    const AppendCase cases[] = {
        {"reaches the limit exactly: appended", 39990, 10, 40000},
        {"one byte past: new file", 39991, 10, 10},
        {"empty file, record longer than the limit: written whole", 0, 40010, 40010},
        {"small file, small record: appended", 100, 20, 120},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        nalvo::testing::TempDir dir;
        const auto path = dir / "Nalvo.log";
        write_bytes(path, c.existing);
        auto file = LogFile::open(path);
        ASSERT_TRUE(file.has_value());
        file->append(std::string(c.record, 'r'));
        EXPECT_EQ(file->size(), c.size_after);
        // The writer is still open at this point, so the record must have reached the file by the
        // time append returns and not wait in a buffer.
        EXPECT_EQ(std::filesystem::file_size(path), c.size_after);
    }
}

TEST(LogFileRotation, AFileRemovedUnderTheWriterIsRecreated) {
    nalvo::testing::TempDir dir;
    const auto path = dir / "Nalvo.log";
    auto file = LogFile::open(path);
    ASSERT_TRUE(file.has_value());
    file->append("one\n");
    // Removing the name leaves the writer's open file alive but no longer reachable by path. The
    // next record has to force a rotation for the path to exist again: 4 + 40000 bytes pass the
    // limit.
    std::filesystem::remove(path);
    file->append(std::string(40000, 'y'));  // rotation: unlink of a missing file is fine
    EXPECT_EQ(std::filesystem::file_size(path), 40000u);
}

// A regular file stands where a folder is needed. Unlike missing permissions, this also fails when
// the tests run as root.
TEST(LogFileRotation, AFolderThatCannotHoldTheFileIsAnError) {
    nalvo::testing::TempDir dir;
    write_bytes(dir / "not-a-folder", 1);
    EXPECT_FALSE(LogFile::open(dir / "not-a-folder" / "Nalvo.log").has_value());
    auto started = nalvo::core::log::start({dir / "not-a-folder" / "logs", "Nalvo.log", false});
    ASSERT_FALSE(started.has_value());
    EXPECT_NE(started.error().message.find("cannot create log folder"), std::string::npos);
}

TEST(LogFolder, TheFoldersItMakesArePrivateUnderTheUsualUmask) {
    nalvo::testing::TempDir dir;
    // Under this mask a folder made with the usual 0777 would come out as 0755, so 0700 below
    // shows the mode was asked for. The mask belongs to the whole process and is put back before
    // the first assertion can leave the test.
    const mode_t old_mask = ::umask(022);
    const auto app = dir / "state" / "cloud.nalvo.nalvo";
    auto started = nalvo::core::log::start({app / "logs", "Nalvo.log", false});
    ::umask(old_mask);
    ASSERT_TRUE(started.has_value()) << started.error().full();
    for (const auto& [path, mode] :
         {std::pair{dir / "state", 0700u}, std::pair{app, 0700u}, std::pair{app / "logs", 0700u},
          std::pair{app / "logs" / "Nalvo.log", 0600u}}) {
        struct stat st {};
        // Masking with 07777 drops the file type bits and keeps the permissions along with the
        // setuid, setgid and sticky bits.
        ASSERT_EQ(::stat(path.c_str(), &st), 0) << path;
        EXPECT_EQ(st.st_mode & 07777, mode) << path;
    }
}

TEST(LogFolder, FoldersLeftOpenToOthersAreMadePrivateButLinksAreNotFollowed) {
    nalvo::testing::TempDir dir;
    const auto state = dir / "state";
    const auto app = state / "cloud.nalvo.nalvo";
    const auto elsewhere = dir / "elsewhere";
    std::filesystem::create_directories(app / "logs");
    std::filesystem::create_directories(elsewhere);
    std::filesystem::create_directory_symlink(elsewhere, app / "linked");
    // The modes are set outright, because what create_directories leaves depends on the umask the
    // tests run under.
    for (const auto& path : {state, app, app / "logs", elsewhere}) ASSERT_EQ(::chmod(path.c_str(), 0755), 0);
    const struct {
        std::filesystem::path folder;
        std::vector<std::pair<std::filesystem::path, unsigned>> modes;
    } cases[] = {
        // The state folder is the user's own, not the application's: it keeps its mode.
        {app / "logs", {{state, 0755u}, {app, 0700u}, {app / "logs", 0700u}}},
        // A log folder that is a link: what it points to is left as it is.
        {app / "linked", {{elsewhere, 0755u}}},
    };
    for (const auto& c : cases) {
        // Capturing starts before the log does, so a warning given while the folders are being
        // checked would be seen.
        nalvo::testing::LogCapture capture(Level::Warn);
        auto started = nalvo::core::log::start({c.folder, "Nalvo.log", false});
        ASSERT_TRUE(started.has_value()) << started.error().full();
        for (const auto& [path, mode] : c.modes) {
            struct stat st {};
            ASSERT_EQ(::stat(path.c_str(), &st), 0) << path;
            EXPECT_EQ(st.st_mode & 07777, mode) << path;
        }
        // Both cases must stay silent, including the linked folder whose target remains open to
        // others.
        EXPECT_TRUE(capture.messages("nalvo_lib::log").empty()) << c.folder;
    }
}

// The limit counts bytes of the escaped output, without the closing ellipsis. Each ệ takes three
// bytes, so with 7 two of them fit (6) and a third would make 9. The text "ab\n" is only three
// bytes long, but its line break is written as four, and 2 + 4 passes the limit of 4, so the cut
// comes before it.
TEST(OneLine, OutsideTextCannotBreakOrFloodALine) {
    using nalvo::core::log::one_line;
    const struct {
        const char* why;
        std::string text;
        std::size_t max;
        std::string line;
    } cases[] = {
        {"plain", "Không gọi được", 512, "Không gọi được"},
        {"line breaks and tabs", "a\r\nb\tc", 512, "a\\x0d\\x0ab\\x09c"},
        {"DEL and a C1 control", "a\x7f\u0085b", 512, "a\\x7f\\u0085b"},
        {"ill-formed bytes", "a\xff", 512, "a\uFFFD"},
        // The cut never splits a character or an escape.
        {"cut", "ệệệ", 7, "ệệ…"},
        {"cut before an escape", "ab\n", 4, "ab…"},
    };
    for (const auto& c : cases) EXPECT_EQ(one_line(c.text, c.max), c.line) << c.why;
}

TEST(LogLevels, DebugIsDroppedAndInfoReachesTheSinks) {
    // The capture must exist before the calls below, as it only sees what is logged while it is in
    // place.
    nalvo::testing::LogCapture capture(Level::Info);
    nalvo::core::log::debug("t::x", "hidden {}", 1);
    nalvo::core::log::info("t::x", "shown {}", 2);
    nalvo::core::log::warn("t::y", "warned");
    EXPECT_EQ(capture.messages(), (std::vector<std::string>{"shown 2", "warned"}));
    // Given a target, messages returns only that target's lines; without one, as above, it returns
    // them all in the order they were logged.
    EXPECT_EQ(capture.messages("t::y"), (std::vector<std::string>{"warned"}));
}

}  // namespace
