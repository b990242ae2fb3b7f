// File naming for the Downloads folder: the cleaner, the numbered free-path search and the
// create-new writer.
#include "shell/download_files.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "user_folders.hpp"

namespace {

using nalvo::shell::sanitize_file_name;
using nalvo::shell::testing::names_in;
using nalvo::shell::testing::read_all;
using nalvo::shell::testing::UserFolders;
namespace fs = std::filesystem;

// The count is of pieces, not bytes: repeat("ệ", 100) gives 100 characters but 300 bytes, since
// that letter takes three bytes in UTF-8. A count of zero or less gives an empty string.
std::string repeat(std::string_view piece, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += piece;
    return out;
}

// One row of the cleaning table. The expected value is the whole cleaned name, so a step that runs
// twice or in another order shows up as a mismatch.
struct SanitizeCase {
    std::string name;
    std::string input;
    std::string expected;
};

TEST(SanitizeFileName, CleansTrimsAndCuts) {
    // Some literals are split in two because a \x escape takes in every hexadecimal digit that
    // follows: "a\xffb" would be read as one oversized escape. In the rows about length the total
    // is 120 characters, extension included: 116 + 4 for ".txt", and 1 + 1 + 114 + 4 for the long
    // extension.
    const std::vector<SanitizeCase> cases = {
        {"empty", "", "file"},
        {"only dots", "....", "file"},
        {"only spaces", "   ", "file"},
        // Each trim runs once: the space between the dots is left.
        {"dots and spaces", " . . ", " "},
        {"slash backslash colon asterisk", "a/b\\c:d*e", "a_b_c_d_e"},
        {"path-like name", "a/b:c?.txt", "a_b_c_.txt"},
        {"quotes and angle brackets", "\"x\"<y>|", "_x__y__"},
        {"Vietnamese with digits stays", "Báo cáo quý 3 năm 2026.pdf", "Báo cáo quý 3 năm 2026.pdf"},
        {"other scripts' letters and digits stay", "отчёт_報告_٣½Ⅻ", "отчёт_報告_٣½Ⅻ"},
        {"emoji", "x😀y", "x_y"},
        {"control characters",
         "a\tb\nc\x01"
         "d\x7f",
         "a_b_c_d_"},
        {"no-break and ideographic spaces", "a\u00a0b\u3000c", "a_b_c"},
        // A byte that is not UTF-8 is one character that is not a letter.
        {"invalid UTF-8",
         "a\xff"
         "b",
         "a_b"},
        {"space dot letter dot space", " .a. ", "a"},
        // The spaces inside the dots survive: spaces are trimmed before dots, once each.
        {"dot space letter space dot", ". a .", " a "},
        {"leading underscore from a parent step", "../x", "_x"},
        {"two dots kept inside", "archive.tar.gz", "archive.tar.gz"},
        {"percent is not kept", "r%C3%A9sum%C3%A9.pdf", "r_C3_A9sum_C3_A9.pdf"},
        // 119 letters, a space and a letter: the cut keeps the space and is not trimmed again.
        {"cut is not trimmed", repeat("a", 119) + " b", repeat("a", 119) + " "},
        // Characters, not bytes: 130 two- and three-byte letters keep 120 of them.
        {"cut counts characters", repeat("ệ", 130), repeat("ệ", 120)},
        // The cut takes from the stem: the extension stays, as in the file system's limit.
        {"the cut keeps the extension", repeat("x", 150) + ".txt", repeat("x", 116) + ".txt"},
        {"the cut keeps the extension, counting characters", repeat("ệ", 130) + ".pdf",
         repeat("ệ", 116) + ".pdf"},
        {"exactly 120 characters", repeat("x", 116) + ".txt", repeat("x", 116) + ".txt"},
        // An extension that leaves no room: the stem keeps one letter and the extension its end.
        {"a long extension", "a." + repeat("b", 150) + ".pdf", "a." + repeat("b", 114) + ".pdf"},
        // Composed before cleaning: a combining accent alone is no letter.
        {"decomposed accents", "Ba\u0301o ca\u0301o.txt", "B\u00e1o c\u00e1o.txt"},
        {"two combining marks", "Vie\u0323\u0302t", "Vi\u1ec7t"},
        {"a mark with nothing to join", "\u0301a", "_a"},
    };
    // EXPECT lets the loop go on after a mismatch, so one run lists every failing row by its name.
    for (const auto& c : cases) EXPECT_EQ(sanitize_file_name(c.input), c.expected) << c.name;
}

// The split is checked through the numbering, because the number is put exactly between the two
// parts.
TEST(SplitFileName, SplitsAtTheFirstDot) {
    using nalvo::shell::numbered_file_name;
    using nalvo::shell::split_file_name;
    // The stem is "archive" and the extension is ".tar.gz" with its dot, so the number lands
    // before the first dot and not before ".gz".
    EXPECT_EQ(numbered_file_name(split_file_name("archive.tar.gz"), 2), "archive (2).tar.gz");
    EXPECT_EQ(numbered_file_name(split_file_name("kube.yaml"), 3), "kube (3).yaml");
    // Without a dot the extension is empty and the number ends the name.
    EXPECT_EQ(numbered_file_name(split_file_name("report"), 2), "report (2)");
    // Number 1 stands for the plain name. A suffix appears from 2 on, which is why the second file
    // of a name is called "(2)".
    EXPECT_EQ(numbered_file_name(split_file_name("report"), 1), "report");
}

// The limit here is counted in bytes, unlike the 120 characters of the cleaner, so a name of
// multi-byte letters can pass the cleaner and still need this second cut.
TEST(NumberedFileName, FitsTheFileSystemsNameLength) {
    using nalvo::shell::NameParts;
    using nalvo::shell::numbered_file_name;
    // With its dot and ".pdf" this makes an extension of 305 bytes, which is over the limit before
    // any stem is added.
    const std::string e100 = repeat("ệ", 100);  // 300 bytes
    // The parts are given already split, so these rows test the fitting alone and do not depend on
    // where a name is divided.
    struct Case {
        const char* why;
        NameParts parts;
        std::uint32_t n;
        std::string expected;
    };
    // Room for the stem is 255 minus the suffix and the extension, rounded down to whole
    // characters. For number 12, " (12).txt" takes 9 bytes and leaves 246, which is 82 letters of
    // three bytes. For the largest number the suffix takes 13 bytes and leaves 242, so 80 letters
    // fit. In the numbered long extension, "ả (3)." and ".pdf" take 12 bytes and leave 243,
    // exactly 81 letters.
    const Case cases[] = {
        {"short names are left alone", {"report", ".txt"}, 7, "report (7).txt"},
        {"exactly 255 bytes", {repeat("a", 251), ".txt"}, 1, repeat("a", 251) + ".txt"},
        {"the number takes room from the stem", {repeat("a", 251), ".txt"}, 2, repeat("a", 247) + " (2).txt"},
        {"cut at a character boundary", {repeat("ệ", 84), ".txt"}, 1, repeat("ệ", 83) + ".txt"},
        {"numbered and cut", {repeat("ệ", 84), ".txt"}, 12, repeat("ệ", 82) + " (12).txt"},
        {"four-byte letters, no extension", {repeat("𠀀", 70), ""}, 1, repeat("𠀀", 63)},
        {"the largest number", {repeat("ệ", 84), ""}, 4294967295u, repeat("ệ", 80) + " (4294967295)"},
        // An extension that leaves no room: the stem keeps one letter and the extension its end.
        {"long extension", {"ả", "." + e100 + ".pdf"}, 1, "ả." + repeat("ệ", 82) + ".pdf"},
        {"long extension, numbered", {"ả", "." + e100 + ".pdf"}, 3, "ả (3)." + repeat("ệ", 81) + ".pdf"},
    };
    for (const auto& c : cases) {
        const std::string name = numbered_file_name(c.parts, c.n);
        EXPECT_EQ(name, c.expected) << c.why;
        // This holds the limit apart from the table, so a row whose expected text was itself too
        // long would still fail.
        EXPECT_LE(name.size(), nalvo::shell::kMaxNameBytes) << c.why;
    }
}

// What is in Downloads before the request, and which name the request gets.
struct NumberingCase {
    std::string name;
    // Names created as files holding "old" before the call, relative to Downloads.
    std::vector<std::string> files;
    std::vector<std::string> folders;
    // The name as a caller would send it, before cleaning. One row uses "a/b.txt", which has to be
    // compared with the existing "a_b.txt".
    std::string requested;
    std::string expected;
};

// Both the path finder and the writer are run over this one table, so a row added here holds them
// to the same choice of name. The static is built on the first call and the reference stays valid
// for the rest of the run.
const std::vector<NumberingCase>& numbering_cases() {
    // The search goes up from 2 and takes the first free number: with "x.bin" and "x (3).bin"
    // present the answer is "x (2).bin". A folder counts as taken just as a file does. In the last
    // row the name has 116 + 4 + 4 = 124 characters, because the number is added after the cut to
    // 120.
    static const std::vector<NumberingCase> cases = {
        {"free name", {}, {}, "report.txt", "report.txt"},
        {"taken once", {"report.txt"}, {}, "report.txt", "report (2).txt"},
        {"taken twice", {"report.txt", "report (2).txt"}, {}, "report.txt", "report (3).txt"},
        {"kube files", {"kube.yaml", "kube (2).yaml"}, {}, "kube.yaml", "kube (3).yaml"},
        {"two-dot extension", {"archive.tar.gz"}, {}, "archive.tar.gz", "archive (2).tar.gz"},
        {"a folder takes the name", {}, {"report"}, "report", "report (2)"},
        {"cleaned before numbering", {"a_b.txt"}, {}, "a/b.txt", "a_b (2).txt"},
        {"a gap is not filled", {"x.bin", "x (3).bin"}, {}, "x.bin", "x (2).bin"},
        // The numbered form of a cut name keeps both, even past 120 characters.
        {"a cut name numbered",
         {repeat("x", 116) + ".txt"},
         {},
         repeat("x", 150) + ".txt",
         repeat("x", 116) + " (2).txt"},
    };
    return cases;
}

// Each stream is a temporary that closes at the end of its statement, so the files are complete on
// disk before the code under test runs. The text "old" lets a later check see whether a file was
// overwritten.
void prepare(const UserFolders& home, const NumberingCase& c) {
    for (const auto& f : c.files) std::ofstream(home.downloads() / f) << "old";
    for (const auto& d : c.folders) fs::create_directories(home.downloads() / d);
}

TEST(UniqueDownloadPath, NumbersTakenNamesAndCreatesNothing) {
    for (const auto& c : numbering_cases()) {
        // A new home for each row keeps the files of one row from taking names in the next.
        UserFolders home;
        prepare(home, c);
        // The listing is taken after the row's own files are made, so that a difference afterwards
        // can come only from the call.
        const auto before = names_in(home.downloads());
        auto path = nalvo::shell::unique_download_path(c.requested);
        // ASSERT is needed here because the path is dereferenced below. The streamed message is
        // evaluated only on failure, so the error is not read from a successful result.
        ASSERT_TRUE(path.has_value()) << c.name << ": " << path.error().message;
        EXPECT_EQ(*path, home.downloads() / c.expected) << c.name;
        EXPECT_EQ(names_in(home.downloads()), before) << c.name;
    }
}

// This runs the same rows as the finder's test, but the chosen name must now hold the new content
// while the files that were there keep theirs.
TEST(WriteNewDownload, WritesUnderTheSameNamesAndNeverTouchesOldFiles) {
    for (const auto& c : numbering_cases()) {
        UserFolders home;
        prepare(home, c);
        auto path = nalvo::shell::write_new_download(c.requested, "new");
        ASSERT_TRUE(path.has_value()) << c.name << ": " << path.error().message;
        EXPECT_EQ(*path, home.downloads() / c.expected) << c.name;
        EXPECT_EQ(read_all(*path), "new") << c.name;
        for (const auto& f : c.files) EXPECT_EQ(read_all(home.downloads() / f), "old") << c.name;
    }
}

// A name is taken when an entry of any kind has it, even a link that leads nowhere. A check that
// follows links would call the dangling "notes (2).txt" free, and a write through it would create
// a file outside Downloads.
TEST(WriteNewDownload, APlantedLinkCountsAsTakenAndIsNotFollowed) {
    UserFolders home;
    const auto victim = home.outside() / "victim.txt";
    std::ofstream(victim) << "keep";
    fs::create_symlink(victim, home.downloads() / "notes.txt");
    fs::create_symlink(home.outside() / "missing", home.downloads() / "notes (2).txt");  // dangling
    auto path = nalvo::shell::write_new_download("notes.txt", "new");
    ASSERT_TRUE(path.has_value()) << path.error().message;
    EXPECT_EQ(*path, home.downloads() / "notes (3).txt");
    EXPECT_EQ(read_all(victim), "keep");
    // The target of the dangling link is still absent, so nothing was created through the link.
    EXPECT_FALSE(fs::exists(home.outside() / "missing"));
    // The finder agrees with the writer: both links and the file just written are taken, which
    // leaves number 4.
    EXPECT_EQ(nalvo::shell::unique_download_path("notes.txt").value(), home.downloads() / "notes (4).txt");
}

// With no Downloads folder set up, the lookup and the writer must both settle on the home folder,
// so a download still has a place to go.
TEST(DownloadFolder, FallsBackToTheProfileFolder) {
    UserFolders home(/*with_downloads=*/false);
    EXPECT_EQ(nalvo::shell::download_folder().value(), home.home());
    auto path = nalvo::shell::write_new_download("a.txt", "x");
    ASSERT_TRUE(path.has_value()) << path.error().message;
    EXPECT_EQ(*path, home.home() / "a.txt");
}

TEST(WriteNewDownload, NamesAtTheFileSystemsLimitAreSaved) {
    UserFolders home;
    // 84 letters of three bytes and ".txt" make 256 bytes, one more than a name may have, although
    // the 88 characters are well under the cleaner's limit.
    const std::string requested = repeat("ệ", 84) + ".txt";
    // The same request is made three times in one folder, so the later rounds must find room for a
    // number as well: 82 × 3 + 8 = 254 bytes, where 83 letters would give 257.
    for (int i = 0; i < 3; ++i) {
        auto path = nalvo::shell::write_new_download(requested, "x");
        ASSERT_TRUE(path.has_value()) << i << ": " << path.error().message;
    }
    // Order counts in this comparison. The numbered names come first because, after 82 equal
    // letters, a space byte sorts before the first byte of another "ệ".
    EXPECT_EQ(names_in(home.downloads()),
              (std::vector<std::string>{repeat("ệ", 82) + " (2).txt", repeat("ệ", 82) + " (3).txt",
                                        repeat("ệ", 83) + ".txt"}));
}

TEST(DownloadFolder, AConfiguredFolderThatIsMissingIsMadeByWritersOnly) {
    UserFolders home;
    // The configured path stays in the settings while the folder itself is gone. That is a
    // different case from having no Downloads folder configured.
    fs::remove(home.downloads());
    // The finder creates nothing.
    EXPECT_EQ(nalvo::shell::unique_download_path("a.txt").value(), home.downloads() / "a.txt");
    EXPECT_FALSE(fs::exists(home.downloads()));

    // The mode of a new folder depends on the process's umask, so it is fixed for this call: 0777
    // without 022 gives the 0755 checked below.
    const mode_t old_mask = ::umask(022);
    auto path = nalvo::shell::write_new_download("a.txt", "x");
    ::umask(old_mask);
    // The assertion comes after the umask is put back, because a failed ASSERT returns at once and
    // would leave the changed mask to later tests.
    ASSERT_TRUE(path.has_value()) << path.error().message;
    EXPECT_EQ(*path, home.downloads() / "a.txt");
    EXPECT_EQ(fs::status(home.downloads()).permissions() & fs::perms::all,
              fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                  fs::perms::others_exec);
}

// The folder lookup and the download writer must report the same text, with the full folder path
// in it, so a user can see which place is at fault.
TEST(DownloadFolder, FoldersThatCannotBeMadeOrWrittenAreNamed) {
    struct Case {
        const char* why;
        const char* user_dir;  // the XDG_DOWNLOAD_DIR value, below the test's home
        std::string expected;  // with {home} for the home folder
    };
    const Case cases[] = {
        {"a file in the way of a parent", "$HOME/file/Downloads",
         "cannot create the Downloads folder {home}/file/Downloads: Not a directory"},
        {"a file where the folder should be", "$HOME/file",
         "cannot create the Downloads folder {home}/file: Not a directory"},
    };
    for (const auto& c : cases) {
        UserFolders home;
        std::ofstream(home.home() / "file") << "x";
        // Opening the stream truncates the settings file, so the row's value is its only entry.
        // $HOME is written as it stands and is left for the lookup to expand.
        std::ofstream(home.home() / ".config/user-dirs.dirs")
            << "XDG_DOWNLOAD_DIR=\"" << c.user_dir << "\"\n";
        std::string expected = c.expected;
        // The 6 is the length of "{home}". The home path is known only at run time, so the table
        // holds a placeholder that is filled in here.
        for (auto at = expected.find("{home}"); at != std::string::npos; at = expected.find("{home}"))
            expected.replace(at, 6, home.home().string());
        auto folder = nalvo::shell::download_folder_for_writing();
        ASSERT_FALSE(folder.has_value()) << c.why;
        EXPECT_EQ(folder.error().message, expected) << c.why;
        // The writer passes on the folder's error without adding the file name or a prefix of its
        // own.
        auto written = nalvo::shell::write_new_download("a.txt", "x");
        ASSERT_FALSE(written.has_value()) << c.why;
        EXPECT_EQ(written.error().message, expected) << c.why;
    }

    // Unresolved Downloads: the profile folder for downloads, "unknown path" where there is no
    // fall-back.
    UserFolders home(/*with_downloads=*/false);
    EXPECT_EQ(nalvo::shell::download_folder_for_writing().value(), home.home());
    // A caller can switch the fall-back off. The same setup that gave the home folder above then
    // gives an error.
    auto none = nalvo::shell::download_folder_for_writing(/*profile_fallback=*/false);
    ASSERT_FALSE(none.has_value());
    EXPECT_EQ(none.error().message, "unknown path");
}

// The check answers whether a file could be created in a folder, and the listing afterwards shows
// that the attempt leaves no trace.
TEST(CheckCanCreateFiles, TriesWithoutLeavingAnything) {
    nalvo::testing::TempDir dir;
    EXPECT_TRUE(nalvo::shell::check_can_create_files(dir.path()).has_value());
    EXPECT_TRUE(names_in(dir.path()).empty());
    // A file used as if it were a folder gives a different system text from a path that does not
    // exist, and both messages name the path.
    std::ofstream(dir / "file") << "x";
    auto on_file = nalvo::shell::check_can_create_files(dir / "file");
    ASSERT_FALSE(on_file.has_value());
    EXPECT_EQ(on_file.error().message, "cannot write in " + (dir / "file").string() + ": Not a directory");
    auto missing = nalvo::shell::check_can_create_files(dir / "missing");
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().message,
              "cannot write in " + (dir / "missing").string() + ": No such file or directory");
}

// Unlike the download writer, this function takes an exact path and does not look for a free
// number. An existing file is an error and keeps its content.
TEST(WriteNewFile, RefusesAnExistingPathAndLeavesItUnchanged) {
    nalvo::testing::TempDir dir;
    const auto path = dir / "kube.yaml";
    std::ofstream(path) << "first";
    auto r = nalvo::shell::write_new_file(path, "second");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, "File exists");
    EXPECT_EQ(read_all(path), "first");
}

// The mode is compared exactly, not just for the owner's bits, so any access for group or others
// fails the test.
TEST(WriteNewFile, CreatesWithTheGivenMode) {
    nalvo::testing::TempDir dir;
    const auto path = dir / "profile.ovpn";
    ASSERT_TRUE(nalvo::shell::write_new_file(path, "secret", 0600).has_value());
    EXPECT_EQ(fs::status(path).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(read_all(path), "secret");
}

TEST(WriteNewFile, AFailedWriteLeavesNoPartialFile) {
    nalvo::testing::TempDir dir;
    const auto path = dir / "big.bin";
    {
        // The limit makes a write of 100000 bytes stop partway. The inner block ends the limit
        // before the folder is looked at.
        nalvo::shell::testing::FileSizeLimit limit(4096);
        auto r = nalvo::shell::write_new_file(path, std::string(100000, 'x'));
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().message, "File too large");
    }
    // The file had been created before the write failed, so its absence means the writer removed
    // it again.
    EXPECT_FALSE(fs::exists(path));
    EXPECT_TRUE(names_in(dir.path()).empty());
}

// Parent folders are not created by this function: "no" is missing, and the system's text comes
// back without the path.
TEST(WriteNewFile, MissingFolderGivesTheSystemText) {
    nalvo::testing::TempDir dir;
    auto r = nalvo::shell::write_new_file(dir / "no" / "such.txt", "x");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, "No such file or directory");
}

TEST(PathText, ReplacesBytesThatAreNotUtf8) {
    // Valid UTF-8 passes unchanged, including letters of more than one byte. In the next call the
    // single byte 0xFF becomes the three bytes of U+FFFD, and the text around it is kept.
    EXPECT_EQ(nalvo::shell::path_text("/home/u/Hồ sơ"), "/home/u/Hồ sơ");
    EXPECT_EQ(nalvo::shell::path_text("/home/u/a\xff"
                                      "b"),
              "/home/u/a\xef\xbf\xbd"
              "b");
}

}  // namespace
