// The evidence store and the dossier export, in a temporary home with a recording opener in place
// of the desktop.
#include "shell/commands/evidence.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "command_deps.hpp"
#include "core/runtime.hpp"
#include "platform/known_folders.hpp"
#include "reply_recorder.hpp"
#include "shell/dispatcher.hpp"
#include "shell/run.hpp"
#include "user_folders.hpp"

namespace {

namespace cmd = nalvo::shell::commands;
namespace fs = std::filesystem;
using nalvo::shell::testing::names_in;
using nalvo::shell::testing::read_all;
using nalvo::shell::testing::UserFolders;
using nlohmann::json;

// 64 hexadecimal digits, the length of a SHA-256 text. Stored names begin with the first 12, which
// is why "0123456789ab" recurs in the expected paths.
constexpr const char* kSha = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// Records what would have been opened or shown.
class RecordingOpener : public cmd::Opener {
public:
    // Holds only the files whose opening was reported as a success, so an empty list also proves
    // that a refused path never reached the opener.
    std::vector<fs::path> files;
    std::vector<fs::path> folders;
    // When set, both methods answer with this text. When empty, both succeed.
    std::optional<std::string> failure;

    // The failure is checked before recording, the other way round from show_folder.
    nalvo::core::Result<void> open_file(const fs::path& file) override {
        if (failure) return nalvo::core::fail(*failure);
        files.push_back(file);
        return {};
    }
    // The folder is recorded before the failure is returned, so a test can tell a show that was
    // tried and failed from one that was not tried.
    nalvo::core::Result<void> show_folder(const fs::path& folder) override {
        folders.push_back(folder);
        if (failure) return nalvo::core::fail(*failure);
        return {};
    }
};

// The folder as start-up looks it up, in the test's own user folders.
cmd::AppDataDir data() {
    return nalvo::platform::app_data_dir();
}

// Item and name go in as raw header values, so percent escapes in them are decoded by the command.
// The default hash gives repeated saves of one name the same stored path.
nalvo::core::Result<cmd::SavedEvidence> save(const std::string& bytes, const std::string& item,
                                             const std::string& name, const std::string& sha = kSha) {
    return cmd::evidence_save(data(), nalvo::platform::RawBytes{bytes},
                              {{"x-item", item}, {"x-name", name}, {"x-sha", sha}});
}

// One path as a caller sends it, with either the normalised form or a refusal.
struct PathCase {
    std::string input;
    std::optional<std::string> accepted;  // the path given back, or refused
    std::string why;
};

// Backslashes separate parts on every platform here, so a path written in the Windows manner is
// held to the same rules. A dot part is dropped after the first part but refused as the first:
// "a/./b" gives "a/b", while "./a" is refused.
TEST(CheckRelativePath, PlainNamesOnly) {
    // The drive rule looks at a letter followed directly by a colon: "a:b" is refused, but in
    // "ab:c" the colon comes third and is plain text. The NUL row passes its length of 10, because
    // a string built from the bare literal would stop at the NUL and hold just "a", which is
    // accepted.
    const std::vector<PathCase> cases = {
        {"a/b.txt", "a/b.txt", "plain parts"},
        {"a\\b.txt", "a/b.txt", "backslash separates too"},
        {"a//b", "a/b", "repeated separators count once"},
        {"a/\\/b/", "a/b", "mixed repeated and trailing separators"},
        {"a/./b", "a/b", "a dot after the first part is dropped"},
        {"a/.", "a", "a trailing dot part is dropped"},
        {"...", "...", "three dots are a plain name"},
        {"C:x/y", std::nullopt, "drive letter with colon"},
        {"a:b", std::nullopt, "a letter and a colon are a drive even without a separator"},
        {"ab:c", "ab:c", "a colon later is part of a name"},
        {".hidden/x", ".hidden/x", "a name that begins with a dot is still a plain name"},
        {"", std::nullopt, "empty"},
        {"..", std::nullopt, "parent"},
        {"a/../b", std::nullopt, "parent in the middle"},
        {"a/..", std::nullopt, "parent at the end"},
        {"a\\..\\..\\x", std::nullopt, "parent with backslashes"},
        {"/etc/passwd", std::nullopt, "rooted"},
        {"\\x", std::nullopt, "rooted with a backslash"},
        {"\\\\server\\share\\x", std::nullopt, "server share"},
        {"C:\\x", std::nullopt, "drive path"},
        {"c:", std::nullopt, "drive alone"},
        {"./a", std::nullopt, "leading dot part"},
        {".", std::nullopt, "dot alone"},
        {std::string("a\0/../../x", 10), std::nullopt, "NUL would cut the path short"},
    };
    for (const auto& c : cases) {
        auto r = cmd::check_relative_path(c.input);
        if (c.accepted) {
            ASSERT_TRUE(r.has_value()) << c.why;
            // The result is compared as text, so the separators must have been turned into forward
            // slashes and the empty parts removed.
            EXPECT_EQ(r->string(), *c.accepted) << c.why;
        } else {
            ASSERT_FALSE(r.has_value()) << c.why;
            EXPECT_EQ(r.error().message, "invalid path") << c.why;
        }
    }
}

// Decoding works on bytes and repairs the UTF-8 afterwards. "%C3%A1" therefore joins into one
// letter, while "%C3" alone becomes U+FFFD.
TEST(HeaderPercentDecoded, DecodesValidEscapesOnly) {
    // In "%4%41" the two bytes after the first percent are "4%", which are not hexadecimal. That
    // percent is kept, reading goes on at "4", and then "%41" gives "A", so the result is "%4A".
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"b%C3%A1o%20c%C3%A1o.pdf", "báo cáo.pdf"},
        {"%e1%ba%a1", "ạ"},  // hexadecimal digits of either case
        {"%zz", "%zz"},      // not hexadecimal: the percent stays
        {"a+b", "a+b"},      // plus is not a space
        {"%4", "%4"},        // a percent among the last two bytes stays
        {"%", "%"},
        {"x%41", "xA"},    // exactly two bytes after the percent
        {"%4%41", "%4A"},  // a failed escape goes on with the next byte
        {"%%41", "%A"},
        {"%FF", "\xEF\xBF\xBD"},        // invalid UTF-8 becomes U+FFFD
        {"%C3", "\xEF\xBF\xBD"},        // a cut-off sequence too
        {"%00", std::string(1, '\0')},  // NUL decodes; the cleaning that follows removes it
        {"a\tb", "a\tb"},               // tab is allowed in the raw value
        {"résumé", ""},                 // a raw non-ASCII byte empties the value
        {"a\rb", ""},                   // so does a control character
        {"a\x7f", ""},
    };
    for (const auto& [raw, decoded] : cases)
        EXPECT_EQ(cmd::header_percent_decoded({{"x-name", raw}}, "x-name"), decoded) << raw;
    // A missing header gives the same empty text as a refused value, so a caller cannot tell the
    // two apart by the result.
    EXPECT_EQ(cmd::header_percent_decoded({}, "x-name"), "");
    EXPECT_EQ(cmd::header_percent_decoded({{"x-name", "v"}}, "X-Name"), "v");  // names match without case
}

// The piece may itself be an escape: "%E1%BB%87" is nine characters in the header but one letter
// of three bytes once decoded.
std::string repeat_text(std::string_view piece, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += piece;
    return out;
}

// An empty hash and a missing header are separate rows, which is why the input is optional too.
struct ShaCase {
    std::optional<std::string> sha;
    std::optional<std::string> prefix;  // the stored name's prefix, or refused
    std::string why;
};

// The whole value must be hexadecimal although only its first 12 digits are stored: a "g" in the
// last place is refused as much as an "x" in the first. The length is counted after decoding, so
// "%30123456789ab" is "0123456789ab" with exactly 12 digits.
TEST(EvidenceSave, HashRules) {
    const std::vector<ShaCase> cases = {
        {"0123456789a", std::nullopt, "11 digits are too few"},
        {"0123456789ab", "0123456789ab", "12 digits are enough"},
        {kSha, "0123456789ab", "a SHA-256 text gives its first 12 digits"},
        {"ABCDEF012345abc", "ABCDEF012345", "upper case is kept as sent"},
        {"0123456789abcdef0123456789abcdeg", std::nullopt, "a non-hex digit after the 12th"},
        {"x123456789abcdef", std::nullopt, "a non-hex digit first"},
        {"0123 456789abcdef", std::nullopt, "a space"},
        {"%30123456789ab", "0123456789ab", "decoded before it is checked"},
        {"", std::nullopt, "empty"},
        {std::nullopt, std::nullopt, "missing"},
    };
    for (const auto& c : cases) {
        UserFolders home;
        cmd::Headers headers{{"x-item", "A.1"}, {"x-name", "scan.pdf"}};
        // The header is added only when the row has one, so the last row tests a map without the
        // key and not one with an empty value.
        if (c.sha) headers["x-sha"] = *c.sha;
        auto r = cmd::evidence_save(data(), nalvo::platform::RawBytes{"pdf"}, headers);
        if (c.prefix) {
            ASSERT_TRUE(r.has_value()) << c.why << ": " << r.error().message;
            // The returned path is relative to the store and joins item, hash prefix and name. It
            // is the form that opening, deleting and exporting take back.
            EXPECT_EQ(r->rel, "A.1/" + *c.prefix + "-scan.pdf") << c.why;
        } else {
            ASSERT_FALSE(r.has_value()) << c.why;
            EXPECT_EQ(r.error().message, "missing file hash") << c.why;
            // The item folder is absent too, so the hash is checked before anything is made for
            // the item.
            EXPECT_FALSE(fs::exists(home.evidence() / "A.1")) << c.why;
        }
    }
}

// Item and name are decoded first and cleaned second, so an escaped slash cannot bring a separator
// back in. "..%2F..%2Fetc" becomes "../../etc", its slashes become underscores, and the leading
// dots are trimmed to leave "_.._etc".
TEST(EvidenceSave, StoresUnderTheCleanedItemAndName) {
    struct Case {
        std::optional<std::string> item;
        std::optional<std::string> name;
        std::string rel;
    };
    // In the long row the item folder holds 85 × 3 = 255 bytes. The file name has 13 bytes of
    // prefix, 79 × 3 = 237 of letters and 4 of extension, 254 in all, and an 80th letter would
    // make 257. Both inputs have 120 characters, so the cleaner's own limit leaves them whole.
    const std::vector<Case> cases = {
        {"A.1", "b%C3%A1o%20c%C3%A1o.pdf", "A.1/0123456789ab-báo cáo.pdf"},
        {"A.1", "%zz", "A.1/0123456789ab-_zz"},
        {std::nullopt, "x.txt", "file/0123456789ab-x.txt"},
        {"../x", "x.txt", "_x/0123456789ab-x.txt"},
        {"..%2F..%2Fetc", "..%2Fpasswd", "_.._etc/0123456789ab-_passwd"},
        {"A.1", std::nullopt, "A.1/0123456789ab-file"},
        // Names of three-byte letters are cut to the file system's 255 bytes: the item folder whole,
        // the file name keeping its hash prefix and extension.
        {repeat_text("%E1%BB%87", 120), repeat_text("%E1%BB%87", 116) + ".pdf",
         repeat_text("ệ", 85) + "/0123456789ab-" + repeat_text("ệ", 79) + ".pdf"},
    };
    for (const auto& c : cases) {
        UserFolders home;
        cmd::Headers headers{{"x-sha", kSha}};
        if (c.item) headers["x-item"] = *c.item;
        if (c.name) headers["x-name"] = *c.name;
        auto r = cmd::evidence_save(data(), nalvo::platform::RawBytes{"content"}, headers);
        ASSERT_TRUE(r.has_value()) << c.rel << ": " << r.error().message;
        EXPECT_EQ(r->rel, c.rel);
        EXPECT_EQ(r->size, 7u);
        // The file is read back through the returned path, which proves that the reply names the
        // place where the bytes went.
        EXPECT_EQ(read_all(home.evidence() / c.rel), "content") << c.rel;
        EXPECT_EQ(r->to_json().dump(), json::object({{"rel", c.rel}, {"size", 7}}).dump());
    }
}

// The hash sent here is bad as well, so the message shows that the kind of body is checked before
// the headers. The store itself is not created for such a request.
TEST(EvidenceSave, JsonInsteadOfBytesFailsFirst) {
    UserFolders home;
    auto r = cmd::evidence_save(data(), json::object(), {{"x-sha", "bad"}});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, "expected raw file bytes");
    EXPECT_FALSE(fs::exists(home.evidence()));
}

// The stored path depends on item, hash and name, so a second save with the same three goes to the
// same file even if the bytes differ.
TEST(EvidenceSave, SavingTwiceReplacesAndAFailedWriteKeepsTheEarlierFile) {
    UserFolders home;
    auto first = save("first", "A.1", "scan.pdf");
    ASSERT_TRUE(first.has_value());
    auto second = save("second!", "A.1", "scan.pdf");
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ(second->rel, first->rel);
    EXPECT_EQ(second->size, 7u);
    EXPECT_EQ(read_all(home.evidence() / first->rel), "second!");
    // A single name in the listing means that replacing the file left no helper file beside it.
    EXPECT_EQ(names_in(home.evidence() / "A.1"), std::vector<std::string>{"0123456789ab-scan.pdf"});
    {
        // The limit is below the size of the new content, so the write fails partway. The earlier
        // file must survive this, which writing straight over it would not allow.
        nalvo::shell::testing::FileSizeLimit limit(1024);
        auto failed = save(std::string(50000, 'x'), "A.1", "scan.pdf");
        ASSERT_FALSE(failed.has_value());
    }
    EXPECT_EQ(read_all(home.evidence() / first->rel), "second!");
    EXPECT_EQ(names_in(home.evidence() / "A.1"), std::vector<std::string>{"0123456789ab-scan.pdf"});
    // The mode is read after a replacement, so it shows that the file put in place by a second
    // save is also for the owner alone.
    const auto mode = fs::status(home.evidence() / first->rel).permissions() & fs::perms::all;
    EXPECT_EQ(mode, fs::perms::owner_read | fs::perms::owner_write);
}

TEST(EvidenceSave, PlantedLinksAreNotFollowed) {
    UserFolders home;
    // The call creates the store, which must exist before a link can be placed inside it.
    ASSERT_TRUE(cmd::evidence_dir(data()).has_value());
    const auto outside = home.outside() / "elsewhere";
    fs::create_directories(outside);
    // The link has the name of an item, so a save that followed it would put the file outside the
    // store.
    fs::create_directory_symlink(outside, home.evidence() / "linked");
    auto through_folder = save("x", "linked", "a.txt");
    ASSERT_FALSE(through_folder.has_value());
    EXPECT_EQ(through_folder.error().message, "Not a directory");
    EXPECT_TRUE(names_in(outside).empty());

    // A link at the file's own name is replaced by the new file, its target left alone.
    const auto victim = home.outside() / "victim.txt";
    std::ofstream(victim) << "keep";
    fs::create_directories(home.evidence() / "A.1");
    fs::create_symlink(victim, home.evidence() / "A.1" / "0123456789ab-a.txt");
    auto over_link = save("new", "A.1", "a.txt");
    ASSERT_TRUE(over_link.has_value()) << over_link.error().message;
    EXPECT_EQ(read_all(victim), "keep");
    // The entry is now a regular file. Together with the kept victim this shows that the name was
    // replaced and not written through.
    EXPECT_FALSE(fs::is_symlink(home.evidence() / over_link->rel));
    EXPECT_EQ(read_all(home.evidence() / over_link->rel), "new");
}

// A path that breaks the rules gives "invalid path", and a well-formed one with no regular file
// behind it gives "file not found". A folder and a link fall in the second group.
TEST(EvidenceOpen, OpensStoredFilesOnly) {
    UserFolders home;
    auto saved = save("x", "A.1", "scan.pdf");
    ASSERT_TRUE(saved.has_value());
    const auto victim = home.outside() / "victim.txt";
    std::ofstream(victim) << "x";
    // The link leads to a real file, so a check that followed it would find something to open.
    fs::create_symlink(victim, home.evidence() / "A.1" / "link.txt");

    struct Case {
        std::string rel;
        std::optional<std::string> error;
    };
    const std::vector<Case> cases = {
        {saved->rel, std::nullopt},
        {"A.1\\0123456789ab-scan.pdf", std::nullopt},
        {"a/../b", "invalid path"},
        {"", "invalid path"},
        {"/etc/passwd", "invalid path"},
        {"C:\\x", "invalid path"},
        {".hidden/x", "file not found"},  // a plain name, just not stored
        {"./A.1/x", "invalid path"},
        {"A.1", "file not found"},  // an item folder
        {"A.1/missing.pdf", "file not found"},
        {"A.1/link.txt", "file not found"},  // a link is not a stored file
    };
    // A new opener for each row keeps the record of an accepted path from showing up in the next
    // row.
    for (const auto& c : cases) {
        RecordingOpener opener;
        auto r = cmd::evidence_open(data(), c.rel, opener);
        if (c.error) {
            ASSERT_FALSE(r.has_value()) << c.rel;
            EXPECT_EQ(r.error().message, *c.error) << c.rel;
            EXPECT_TRUE(opener.files.empty()) << c.rel;
        } else {
            ASSERT_TRUE(r.has_value()) << c.rel << ": " << r.error().message;
            EXPECT_TRUE(r->is_null());
            // The row with a backslash must open the same file as the one with a slash, so both
            // are compared with the one saved path.
            EXPECT_EQ(opener.files, std::vector<fs::path>{home.evidence() / saved->rel}) << c.rel;
        }
    }
    // The path is good and only the opener fails, so its text must reach the caller unchanged.
    RecordingOpener failing;
    failing.failure = "no application for this file";
    auto r = cmd::evidence_open(data(), saved->rel, failing);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, "no application for this file");
}

// The store is made first even when the path is then refused. Code that depends on a refused open
// leaving the disk untouched would be wrong.
TEST(EvidenceOpen, CreatesTheStoreBeforeCheckingThePath) {
    UserFolders home;
    RecordingOpener opener;
    auto r = cmd::evidence_open(data(), "..", opener);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, "invalid path");
    EXPECT_TRUE(fs::is_directory(home.evidence()));
}

// Deleting asks only that no stored file is left at the path, so a second delete, a folder and a
// link all count as success. A path that breaks the rules is still an error and is not passed over
// in the same way.
TEST(EvidenceDelete, RemovesStoredFilesAndIgnoresTheRest) {
    UserFolders home;
    auto saved = save("x", "A.1", "scan.pdf");
    ASSERT_TRUE(saved.has_value());
    const auto victim = home.outside() / "victim.txt";
    std::ofstream(victim) << "keep";
    fs::create_symlink(victim, home.evidence() / "A.1" / "link.txt");

    auto removed = cmd::evidence_delete(data(), saved->rel);
    ASSERT_TRUE(removed.has_value());
    EXPECT_TRUE(removed->is_null());
    EXPECT_FALSE(fs::exists(home.evidence() / saved->rel));
    EXPECT_TRUE(fs::is_directory(home.evidence() / "A.1"));  // the emptied item folder stays

    EXPECT_TRUE(cmd::evidence_delete(data(), saved->rel).has_value());  // not there: still fine
    EXPECT_TRUE(cmd::evidence_delete(data(), "A.1").has_value());       // a folder is left alone
    EXPECT_TRUE(fs::is_directory(home.evidence() / "A.1"));
    // Only the link's target is checked: the file outside the store keeps its content whatever
    // becomes of the link.
    EXPECT_TRUE(cmd::evidence_delete(data(), "A.1/link.txt").has_value());
    EXPECT_EQ(read_all(victim), "keep");

    // The path starts inside a real item folder and then climbs out, so a check of the first part
    // alone would let it through.
    auto refused = cmd::evidence_delete(data(), "A.1/../../../victim.txt");
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message, "invalid path");
}

// Builds the request with empty lists by default, so a test names only the parts it is about.
cmd::DossierExport dossier(std::string folder, std::vector<cmd::ExportFile> files = {},
                           std::vector<cmd::ExportText> texts = {}) {
    return {std::move(folder), std::move(files), std::move(texts)};
}

// The export makes a folder of its own in Downloads, copies the stored files, writes the texts and
// then shows the folder. A second export with the same name gets a new number and does not add to
// the first.
TEST(DossierExport, CreatesANewNumberedFolderAndShowsIt) {
    UserFolders home;
    auto a = save("evidence one", "A.1", "scan.pdf");
    ASSERT_TRUE(a.has_value());
    RecordingOpener opener;
    // The destinations name subfolders that do not exist yet, one of them with a backslash, so the
    // export has to create the parents and accept both separators.
    auto first = cmd::dossier_export(data(),
                                     dossier("Hồ sơ", {{a->rel, "evidence/A.1/scan.pdf"}},
                                             {{"README.md", "# Hồ sơ\n"}, {"notes\\summary.txt", "ok"}}),
                                     opener);
    ASSERT_TRUE(first.has_value()) << first.error().message;
    const auto folder = home.downloads() / "Hồ sơ";
    // The answer is the full path as text, number included, which is how a caller learns the name
    // that was chosen.
    EXPECT_EQ(*first, folder.string());
    EXPECT_EQ(read_all(folder / "evidence/A.1/scan.pdf"), "evidence one");
    EXPECT_EQ(read_all(folder / "README.md"), "# Hồ sơ\n");
    EXPECT_EQ(read_all(folder / "notes/summary.txt"), "ok");
    EXPECT_EQ(opener.folders, std::vector<fs::path>{folder});

    auto second = cmd::dossier_export(data(), dossier("Hồ sơ"), opener);
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ(*second, (home.downloads() / "Hồ sơ (2)").string());
    EXPECT_TRUE(names_in(home.downloads() / "Hồ sơ (2)").empty());  // empty lists: an empty folder
    // The opener is shared by both calls, so two entries mean one show for each export.
    EXPECT_EQ(opener.folders.size(), 2u);
}

// A folder name has no extension, so the number goes at the very end: "report.v1 (3)", where a
// file would become "report (3).v1". A file and a link to a folder each take a name, although
// writing into the linked folder would have worked.
TEST(DossierExport, TheWholeNameIsNumberedAndNothingExistingIsReused) {
    UserFolders home;
    std::ofstream(home.downloads() / "report.v1") << "a file";
    const auto outside = home.outside() / "elsewhere";
    fs::create_directories(outside);
    fs::create_directory_symlink(outside, home.downloads() / "report.v1 (2)");
    RecordingOpener opener;
    auto r = cmd::dossier_export(data(), dossier("report.v1", {}, {{"a.txt", "x"}}), opener);
    ASSERT_TRUE(r.has_value()) << r.error().message;
    EXPECT_EQ(*r, (home.downloads() / "report.v1 (3)").string());
    EXPECT_EQ(read_all(home.downloads() / "report.v1"), "a file");
    EXPECT_TRUE(names_in(outside).empty());
}

// Copies run in list order and stop at the first failure. What was already copied stays, and there
// is no clean-up of the new folder.
TEST(DossierExport, AMissingSecondFileStopsWithItsDestAndKeepsTheFirstCopy) {
    UserFolders home;
    auto a = save("one", "A.1", "a.pdf");
    ASSERT_TRUE(a.has_value());
    RecordingOpener opener;
    auto r = cmd::dossier_export(data(),
                                 dossier("D",
                                         {{a->rel, "first.pdf"},
                                          {"A.1/0123456789ab-missing.pdf", "sub\\second.pdf"},
                                          {a->rel, "third.pdf"}},
                                         {{"later.txt", "never"}}),
                                 opener);
    ASSERT_FALSE(r.has_value());
    // The message begins with the destination as the caller wrote it, backslash included, and not
    // with the normalised path.
    EXPECT_EQ(r.error().message, "sub\\second.pdf: No such file or directory");
    const auto folder = home.downloads() / "D";
    EXPECT_EQ(read_all(folder / "first.pdf"), "one");
    // "sub" is there because the parent folder is made before the source is opened. "third.pdf"
    // and the text are absent since the export had already stopped.
    EXPECT_EQ(names_in(folder), (std::vector<std::string>{"first.pdf", "sub"}));
    // The folder is shown only after a complete export, so a partial one is not opened for the
    // user.
    EXPECT_TRUE(opener.folders.empty());
}

// Each row fails on an entry of the export, after the numbered folder has been made, and that
// folder stays behind.
TEST(DossierExport, RefusalsAfterTheFolderWasCreated) {
    struct Case {
        std::string why;
        cmd::DossierExport dossier;
        std::string error;
        nalvo::core::Code code;  // kept from where the failure arose
    };
    using nalvo::core::Code;
    // A failed copy is prefixed with its destination, as in "x: Is a directory", while a refused
    // path and a failed text are answered without one. The code differs too: a refused path is
    // invalid input, and a failure of the file system is a storage error.
    const std::vector<Case> cases = {
        {"file dest climbs out", dossier("D", {{"A.1/x", "../x"}}), "invalid path", Code::InvalidInput},
        {"file rel climbs out", dossier("D", {{"../../../../etc/passwd", "x"}}), "invalid path",
         Code::InvalidInput},
        {"file rel rooted", dossier("D", {{"/etc/passwd", "x"}}), "invalid path", Code::InvalidInput},
        {"text dest rooted", dossier("D", {}, {{"/tmp/x", "x"}}), "invalid path", Code::InvalidInput},
        {"text dest with a drive", dossier("D", {}, {{"C:\\x", "x"}}), "invalid path", Code::InvalidInput},
        {"copy of an item folder", dossier("D", {{"A.1", "x"}}), "x: Is a directory", Code::Storage},
        {"text over a folder made before", dossier("D", {}, {{"a/b", "1"}, {"a", "2"}}), "Is a directory",
         Code::Storage},
        {"folder over a text made before", dossier("D", {}, {{"a", "1"}, {"a/b", "2"}}), "Not a directory",
         Code::Storage},
    };
    for (const auto& c : cases) {
        UserFolders home;
        // The save makes "A.1" a real folder in the store, so the row that copies it fails because
        // it is a folder and not because it is missing.
        ASSERT_TRUE(save("x", "A.1", "x").has_value());
        RecordingOpener opener;
        auto r = cmd::dossier_export(data(), c.dossier, opener);
        ASSERT_FALSE(r.has_value()) << c.why;
        EXPECT_EQ(r.error().message, c.error) << c.why;
        EXPECT_EQ(r.error().code, c.code) << c.why;
        EXPECT_TRUE(fs::is_directory(home.downloads() / "D")) << c.why;
        // From inside "D" the destination "../x" would land exactly here, so its absence shows
        // that the climb was stopped before any write.
        EXPECT_FALSE(fs::exists(home.downloads() / "x")) << c.why;
    }
}

// The files are written before the texts, and each list in order, so for one destination the last
// writer wins: the text "text wins" replaces the copied evidence.
TEST(DossierExport, ALaterEntryWithTheSameDestReplacesTheEarlier) {
    UserFolders home;
    auto a = save("evidence", "A.1", "a.pdf");
    ASSERT_TRUE(a.has_value());
    RecordingOpener opener;
    auto r = cmd::dossier_export(
        data(),
        dossier("D", {{a->rel, "out.txt"}}, {{"out.txt", "text wins"}, {"b.txt", "1"}, {"b.txt", "2"}}),
        opener);
    ASSERT_TRUE(r.has_value()) << r.error().message;
    EXPECT_EQ(read_all(home.downloads() / "D/out.txt"), "text wins");
    EXPECT_EQ(read_all(home.downloads() / "D/b.txt"), "2");
}

TEST(DossierExport, NoProfileFallbackAndAFailedShowIsIgnored) {
    {
        // A download falls back to the home folder in this setup, but the export refuses, and it
        // makes no folder there.
        UserFolders home(/*with_downloads=*/false);
        RecordingOpener opener;
        auto r = cmd::dossier_export(data(), dossier("D"), opener);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().message, "unknown path");
        EXPECT_EQ(r.error().code, nalvo::core::Code::NotFound);
        EXPECT_FALSE(fs::exists(home.home() / "D"));
    }
    {
        UserFolders home;
        RecordingOpener opener;
        // The export is complete by the time the folder is shown, so a failure to show it does not
        // turn the result into an error. The recorded folder proves that the show was still tried.
        opener.failure = "no file manager";
        auto r = cmd::dossier_export(data(), dossier("D"), opener);
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(opener.folders.size(), 1u);
    }
}

// The cleaner keeps all 120 characters, so only the byte limit cuts here. 85 letters make 255
// bytes. With " (2)" there is room for 251, which is 83 letters and 253 bytes.
TEST(DossierExport, ALongFolderNameIsCutToFitWithItsNumber) {
    UserFolders home;
    std::string name;
    for (int i = 0; i < 120; ++i) name += "ệ";  // 360 bytes
    RecordingOpener opener;
    auto first = cmd::dossier_export(data(), dossier(name, {}, {{"a.txt", "1"}}), opener);
    ASSERT_TRUE(first.has_value()) << first.error().message;
    auto second = cmd::dossier_export(data(), dossier(name, {}, {{"a.txt", "2"}}), opener);
    ASSERT_TRUE(second.has_value()) << second.error().message;
    // substr counts bytes, so the letter counts are multiplied by three to cut on a character
    // boundary.
    const std::string e85 = name.substr(0, 85 * 3), e83 = name.substr(0, 83 * 3);
    // The shorter name comes first because a space byte sorts before the first byte of "ệ".
    EXPECT_EQ(names_in(home.downloads()), (std::vector<std::string>{e83 + " (2)", e85}));
    EXPECT_EQ(read_all(home.downloads() / e85 / "a.txt"), "1");
    EXPECT_EQ(read_all(home.downloads() / (e83 + " (2)") / "a.txt"), "2");
}

// The export makes the configured Downloads folder when it is gone, just as the download writer
// does. This is not the case without a configured folder, which is refused.
TEST(DossierExport, CreatesAMissingDownloadsFolder) {
    UserFolders home;
    fs::remove(home.downloads());
    RecordingOpener opener;
    auto r = cmd::dossier_export(data(), dossier("D", {}, {{"a.txt", "x"}}), opener);
    ASSERT_TRUE(r.has_value()) << r.error().message;
    EXPECT_EQ(read_all(home.downloads() / "D/a.txt"), "x");
}

// The store is where start-up found the data folder, whatever the environment says later; a
// folder that could not be found is answered with the lookup's own text.
TEST(EvidenceCommands, KeepToTheFolderStartUpFound) {
    // This home is what the environment points to. The command is handed another folder below, so
    // a lookup made at call time would be visible as a store appearing here.
    UserFolders home;
    nalvo::testing::TempDir handed;
    auto states = std::make_shared<nalvo::platform::StateRegistry>();
    nalvo::shell::register_states(*states);
    nalvo::core::Runtime runtime(1);
    nalvo::shell::CommandContext context;
    context.states = states;
    context.runtime = &runtime;
    // Sends one save through a dispatcher built with the given data folder, so the folder travels
    // the way it does at start-up: into the dependencies, on to the commands, and then to the
    // handler.
    const auto save_through = [&](const cmd::AppDataDir& data_dir) {
        nalvo::shell::testing::CommandsForTest families;
        auto deps = families.deps();
        deps.app_data_dir = data_dir;
        nalvo::shell::Dispatcher dispatcher(context, nalvo::shell::all_commands(deps));
        auto request = nalvo::testing::request_for("evidence_save", nalvo::platform::RawBytes{"pdf"});
        request.headers = {{"x-item", "A.1"}, {"x-name", "scan.pdf"}, {"x-sha", kSha}};
        nalvo::testing::ReplyRecorder recorder;
        EXPECT_TRUE(dispatcher.invoke_handler(std::move(request), recorder.reply()));
        // The reply comes through a callback, so the test waits for it before the dispatcher and
        // the recorder go out of scope.
        return recorder.wait();
    };
    // The "app" folder does not exist yet, so the save also has to create the path down to the
    // store.
    const auto saved = save_through(handed.path() / "app");
    ASSERT_TRUE(saved.ok) << saved.value.dump();
    EXPECT_EQ(read_all(handed.path() / "app/evidence" / saved.value["rel"].get<std::string>()), "pdf");
    EXPECT_FALSE(fs::exists(home.evidence()));

    // The failed lookup is stored in place of a path and becomes the reply of the command. No
    // other folder is tried.
    const auto refused = save_through(nalvo::core::fail("cannot find the home folder"));
    EXPECT_FALSE(refused.ok);
    // An error reaches the caller as a plain JSON string and not as an object with fields.
    EXPECT_EQ(refused.value, json("cannot find the home folder"));
    EXPECT_FALSE(fs::exists(home.evidence()));
}

// The reader takes a record either as an object with named members or as an array in field order.
// Unknown members are ignored, missing ones are errors, and an array must have exactly the
// expected length.
TEST(ReadDossierExport, RecordRules) {
    struct Case {
        std::string why;
        json value;
        std::optional<std::string> error;
    };
    // An error inside a list carries its place from the outside in: "field `files`: element 0:
    // missing field `dest`". A wrong type is described by what was found and what was expected.
    // Null is not taken as an empty dossier.
    const std::vector<Case> cases = {
        {"complete",
         json::parse(
             R"({"folder":"D","files":[{"rel":"a/b","dest":"c"}],"texts":[{"dest":"t","content":"x"}]})"),
         std::nullopt},
        {"unknown members ignored", json::parse(R"({"folder":"D","files":[],"texts":[],"extra":1})"),
         std::nullopt},
        {"record as an array", json::parse(R"(["D",[["a/b","c"]],[["t","x"]]])"), std::nullopt},
        {"missing folder", json::parse(R"({"files":[],"texts":[]})"), "missing field `folder`"},
        {"missing texts", json::parse(R"({"folder":"D","files":[]})"), "missing field `texts`"},
        {"file without dest", json::parse(R"({"folder":"D","files":[{"rel":"a"}],"texts":[]})"),
         "field `files`: element 0: missing field `dest`"},
        {"text without content", json::parse(R"({"folder":"D","files":[],"texts":[{"dest":"a"}]})"),
         "field `texts`: element 0: missing field `content`"},
        {"folder of another type", json::parse(R"({"folder":5,"files":[],"texts":[]})"),
         "field `folder`: invalid type: got integer 5, expected a string"},
        {"files not a list", json::parse(R"({"folder":"D","files":{},"texts":[]})"),
         "field `files`: invalid type: got an object, expected a list"},
        {"null dossier", json(), "invalid type: got null, expected struct DossierExport"},
        {"short array", json::parse(R"(["D",[]])"),
         "invalid length 2, expected struct DossierExport with 3 elements"},
    };
    for (const auto& c : cases) {
        auto r = cmd::read_dossier_export(c.value);
        if (c.error) {
            ASSERT_FALSE(r.has_value()) << c.why;
            EXPECT_EQ(r.error().message, *c.error) << c.why;
        } else {
            ASSERT_TRUE(r.has_value()) << c.why << ": " << r.error().message;
            // The accepted rows share the folder "D", so one comparison serves them whether they
            // came as objects or as arrays.
            EXPECT_EQ(r->folder, "D") << c.why;
        }
    }
    // The array form is read once more to check every value, because the position alone decides
    // the field: in ["a/b","c"] the first is the source and the second the destination.
    auto full = cmd::read_dossier_export(json::parse(R"(["D",[["a/b","c"]],[["t","x"]]])"));
    ASSERT_TRUE(full.has_value());
    // The sizes are asserted before indexing, since reading element 0 of an empty vector is
    // undefined.
    ASSERT_EQ(full->files.size(), 1u);
    EXPECT_EQ(full->files[0].rel, "a/b");
    EXPECT_EQ(full->files[0].dest, "c");
    ASSERT_EQ(full->texts.size(), 1u);
    EXPECT_EQ(full->texts[0].dest, "t");
    EXPECT_EQ(full->texts[0].content, "x");
}

}  // namespace
