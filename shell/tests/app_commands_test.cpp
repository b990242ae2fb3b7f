// The application commands: language from the environment, identity, printing and developer
// tools through the window host, and the two save commands.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "shell/commands/app.hpp"
#include "user_folders.hpp"

namespace {

namespace cmd = nalvo::shell::commands;
namespace fs = std::filesystem;
using nalvo::shell::testing::names_in;
using nalvo::shell::testing::read_all;
using nalvo::shell::testing::UserFolders;
using nalvo::testing::ScopedEnv;

// A null pointer means that the variable is not set and "" that it is set but empty. The two are
// kept apart, though both have to fall through to the next variable.
struct LanguageCase {
    std::string name;
    const char* language;
    const char* lc_all;
    const char* lc_messages;
    const char* lang;
    std::string expected;
};

TEST(SystemLanguage, FirstPreferredLanguageDecides) {
    // The variables are asked in the order LANGUAGE, LC_ALL, LC_MESSAGES, LANG, and the first
    // usable piece decides: "en-US:vi-VN" gives "en" even with LANG at vi_VN. Only the language
    // part counts, in any case, so "VI" and "vi_VN.UTF-8" give "vi", but "vie" and "vim" give
    // "en", like everything else.
    const std::vector<LanguageCase> cases = {
        {"vi-VN then en-US", "vi-VN:en-US", nullptr, nullptr, nullptr, "vi"},
        {"en-US then vi-VN", "en-US:vi-VN", nullptr, nullptr, "vi_VN.UTF-8", "en"},
        {"upper case", nullptr, nullptr, nullptr, "VI", "vi"},
        {"three-letter code is not vi", nullptr, nullptr, nullptr, "vie", "en"},
        {"underscore form", nullptr, nullptr, nullptr, "vi_VN", "vi"},
        {"locale with codeset", nullptr, nullptr, nullptr, "vi_VN.UTF-8", "vi"},
        {"nothing set", nullptr, nullptr, nullptr, nullptr, "en"},
        {"all empty", "", "", "", "", "en"},
        {"C locale", nullptr, nullptr, nullptr, "C", "en"},
        {"empty pieces are skipped", "::vi:en", nullptr, nullptr, nullptr, "vi"},
        {"a piece that is not UTF-8 is skipped", "\xff\xfe:vi", nullptr, nullptr, "en_US", "vi"},
        {"LANGUAGE before LC_ALL", "en", "vi_VN", nullptr, nullptr, "en"},
        {"LC_ALL before LC_MESSAGES", nullptr, "en_US", "vi_VN", "vi_VN", "en"},
        {"LC_MESSAGES before LANG", nullptr, nullptr, "vi_VN", "en_US", "vi"},
        {"empty LANGUAGE falls through", "", nullptr, nullptr, "vi", "vi"},
        {"vi as a prefix of a longer word", nullptr, nullptr, nullptr, "vim", "en"},
    };
    for (const auto& c : cases) {
        // All four are set or cleared for each row, so the environment of the machine running the
        // tests cannot decide a result.
        ScopedEnv language("LANGUAGE", c.language);
        ScopedEnv lc_all("LC_ALL", c.lc_all);
        ScopedEnv lc_messages("LC_MESSAGES", c.lc_messages);
        ScopedEnv lang("LANG", c.lang);
        // The environment has to be read at each call; an answer kept from the first row would
        // fail the later ones.
        auto answer = cmd::get_system_language();
        ASSERT_TRUE(answer.has_value()) << c.name;
        EXPECT_EQ(*answer, c.expected) << c.name;
    }
}

TEST(AppInfo, FourMembersInDeclaredOrder) {
    auto info = cmd::get_app_info();
    ASSERT_TRUE(info.has_value());
#if defined(__x86_64__)
    const std::string arch = "x86_64";
#else
    const std::string arch = "aarch64";
#endif
    // Comparing the dumped text checks the member order too. The version is spelled out here, so a
    // new one needs this line changed as well.
    EXPECT_EQ(info->to_json().dump(),
              R"({"name":"Nalvo","version":"1.0.68","os":"linux","arch":")" + arch + R"("})");
}

// The window host as the commands see it: which callers are a window's own web view, and what
// was handed on for printing.
class RecordingHost : public nalvo::platform::WebViewOps {
public:
    // Empty means that the caller is no window's own web view. It is the answer to every lookup,
    // whoever the caller is.
    std::optional<std::string> window;
    // When set, request_print() fails with this text and records nothing.
    std::optional<std::string> print_failure;
    std::vector<std::string> printed;

    std::optional<std::string> calling_window(const nalvo::platform::IpcCaller&) const override {
        return window;
    }
    nalvo::core::Result<void> request_print(const std::string& label) override {
        if (print_failure) return nalvo::core::fail(*print_failure);
        printed.push_back(label);
        return {};
    }
};

TEST(PrintPage, HandsTheRequestOnForTheCallingWindow) {
    RecordingHost host;
    host.window = "main";
    // The caller's three fields play no part in the lookup, as RecordingHost ignores them;
    // host.window decides.
    auto answer = cmd::print_page(host, {"main", "main", "nalvo://app/index.html"});
    ASSERT_TRUE(answer.has_value());
    EXPECT_TRUE(answer->is_null());
    EXPECT_EQ(host.printed, std::vector<std::string>{"main"});
}

TEST(PrintPage, FailuresComeFromTheLookupThenTheHost) {
    RecordingHost host;
    auto not_window = cmd::print_page(host, {});
    ASSERT_FALSE(not_window.has_value());
    EXPECT_EQ(not_window.error().message, "current webview is not a WebviewWindow");
    // The failed lookup has to end the command before the host is asked to print.
    EXPECT_TRUE(host.printed.empty());

    // Now the lookup succeeds, so the failure can only come from request_print(), and its text has
    // to arrive unchanged.
    host.window = "main";
    host.print_failure = "webview is gone";
    auto failed = cmd::print_page(host, {});
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().message, "webview is gone");
}

TEST(Devtools, NotAvailableAndToggleAlwaysFails) {
    EXPECT_EQ(cmd::devtools_available().value(), false);
    RecordingHost host;
    // The caller is judged first here too: without a window the lookup's text wins over the one
    // about the build.
    auto not_window = cmd::toggle_devtools(host, {});
    ASSERT_FALSE(not_window.has_value());
    EXPECT_EQ(not_window.error().message, "current webview is not a WebviewWindow");
    host.window = "main";
    auto toggled = cmd::toggle_devtools(host, {});
    ASSERT_FALSE(toggled.has_value());
    EXPECT_EQ(toggled.error().message, "devtools are not included in this build");
}

TEST(SaveDownload, NumbersATakenNameAndAnswersTheFullPath) {
    UserFolders home;
    std::ofstream(home.downloads() / "report.txt") << "old";
    auto second = cmd::save_download("report.txt", "Báo cáo");
    ASSERT_TRUE(second.has_value()) << second.error().message;
    // The number goes before the extension and starts at 2, as the file already there counts as
    // the first.
    EXPECT_EQ(*second, (home.downloads() / "report (2).txt").string());
    EXPECT_EQ(read_all(home.downloads() / "report (2).txt"), "Báo cáo");
    // Empty content is saved like any other. With report.txt and "report (2).txt" both taken, the
    // next free number is 3.
    auto third = cmd::save_download("report.txt", "");
    ASSERT_TRUE(third.has_value());
    EXPECT_EQ(*third, (home.downloads() / "report (3).txt").string());
    EXPECT_EQ(read_all(home.downloads() / "report.txt"), "old");
}

TEST(SaveDownload, CleansTheName) {
    // In "../../etc/passwd" each slash turns into "_", which gives ".._.._etc_passwd", and the
    // leading dots go, which leaves "_.._etc_passwd". "..." loses all it has, and an empty name
    // becomes "file".
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"a/b:c?.txt", "a_b_c_.txt"},
        {"", "file"},
        {"...", "file"},
        {"../../etc/passwd", "_.._etc_passwd"},
    };
    for (const auto& [requested, saved] : cases) {
        // Each row gets a folder of its own. Two rows are saved as "file", and in a shared folder
        // the second would become "file (2)".
        UserFolders home;
        auto path = cmd::save_download(requested, "x");
        ASSERT_TRUE(path.has_value()) << requested;
        EXPECT_EQ(*path, (home.downloads() / saved).string()) << requested;
        EXPECT_EQ(names_in(home.downloads()), std::vector<std::string>{saved}) << requested;
    }
}

TEST(SaveDownload, LongAndDecomposedNamesSave) {
    std::string e84, e83, e82;
    for (int i = 0; i < 84; ++i) e84 += "ệ";
    // Cuts at multiples of three bytes, so that no letter is split.
    e83 = e84.substr(0, 83 * 3);
    e82 = e84.substr(0, 82 * 3);
    struct Case {
        const char* why;
        std::string requested;
        std::vector<std::string> saved;  // after two saves
    };
    // A name may take 255 bytes. 83 letters and ".txt" are 249 + 4 = 253. With " (2)" the same 83
    // would make 257, so 82 letters are kept: 246 + 8 = 254. In the other row "a" followed by
    // U+0301 is saved as the single letter U+00E1.
    const Case cases[] = {
        // 84 letters of three bytes and ".txt" are 256 bytes: one letter gives way, then one more for
        // the number.
        {"256 bytes", e84 + ".txt", {e83 + ".txt", e82 + " (2).txt"}},
        {"decomposed accents keep their letters",
         "Ba\u0301o ca\u0301o.txt",
         {"B\u00e1o c\u00e1o (2).txt", "B\u00e1o c\u00e1o.txt"}},
    };
    for (const auto& c : cases) {
        UserFolders home;
        for (int i = 0; i < 2; ++i) {
            auto path = cmd::save_download(c.requested, "x");
            ASSERT_TRUE(path.has_value()) << c.why << ": " << path.error().message;
        }
        // The rows list the names in no fixed order, so a copy is sorted to match what names_in()
        // returns.
        auto saved = c.saved;
        std::sort(saved.begin(), saved.end());
        EXPECT_EQ(names_in(home.downloads()), saved) << c.why;
    }
}

TEST(SaveDownload, AMissingDownloadsFolderIsCreated) {
    UserFolders home;
    std::filesystem::remove(home.downloads());
    // The mask decides the mode of the new folder: 0777 without 022 is 0755. It belongs to the
    // whole process, so it is put back before the first ASSERT, which could leave the test early.
    const mode_t old_mask = ::umask(022);
    // This save has to create the folder; the one after it finds the folder in place.
    auto path = cmd::save_download("a.txt", "x");
    auto bytes = cmd::save_download_bytes(nalvo::platform::RawBytes{"y"}, {{"x-file-name", "b.bin"}});
    ::umask(old_mask);
    ASSERT_TRUE(path.has_value()) << path.error().message;
    ASSERT_TRUE(bytes.has_value()) << bytes.error().message;
    EXPECT_EQ(names_in(home.downloads()), (std::vector<std::string>{"a.txt", "b.bin"}));
    struct stat st {};
    ASSERT_EQ(::stat(home.downloads().c_str(), &st), 0);
    // 07777 strips the file type from st_mode and keeps the special bits, so a stray sticky or
    // set-id bit would fail the check too.
    EXPECT_EQ(st.st_mode & 07777, 0755u);
}

TEST(SaveDownload, AFailedWriteLeavesNoPartialFile) {
    UserFolders home;
    // Declared outside the block so that the result outlives the limit, which is lifted before the
    // folder is looked at.
    nalvo::core::Result<nlohmann::json> r;
    {
        nalvo::shell::testing::FileSizeLimit limit(1024);
        // 50,000 bytes against a limit of 1,024: the file can be opened, and the failure comes
        // only while writing, when there is something to clean up.
        r = cmd::save_download("big.txt", std::string(50000, 'x'));
    }
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, "File too large");
    EXPECT_TRUE(names_in(home.downloads()).empty());
}

struct BytesCase {
    std::string name;
    std::optional<std::string> header;
    // Listed in sorted order, since the test compares without sorting: "download (2).bin" comes
    // before "download.bin" because a blank sorts before a dot, but "file" comes before "file (2)"
    // as its prefix.
    std::vector<std::string> saved;  // after two saves
};

TEST(SaveDownloadBytes, NameFromTheHeaderAsSent) {
    // A value with non-ASCII bytes or a control character other than tab counts as no header at
    // all and gives "download.bin". An empty value does count as a name and is cleaned to "file".
    const std::vector<BytesCase> cases = {
        {"no header", std::nullopt, {"download (2).bin", "download.bin"}},
        {"plain name", "data.csv", {"data (2).csv", "data.csv"}},
        {"non-ASCII value", "résumé.pdf", {"download (2).bin", "download.bin"}},
        {"control character", "a\rb.txt", {"download (2).bin", "download.bin"}},
        // Taken as sent: not percent-decoded, and "%" is not a kept character.
        {"percent-encoded", "r%C3%A9sum%C3%A9.pdf", {"r_C3_A9sum_C3_A9 (2).pdf", "r_C3_A9sum_C3_A9.pdf"}},
        {"tab is allowed and cleaned", "a\tb.txt", {"a_b (2).txt", "a_b.txt"}},
        {"empty value", "", {"file", "file (2)"}},
    };
    for (const auto& c : cases) {
        UserFolders home;
        cmd::Headers headers;
        // A missing header and an empty one have to stay different, so the key is added only when
        // the row has a value.
        if (c.header) headers["x-file-name"] = *c.header;
        for (int i = 0; i < 2; ++i) {
            auto path = cmd::save_download_bytes(nalvo::platform::RawBytes{"\x00\x01\x02"}, headers);
            ASSERT_TRUE(path.has_value()) << c.name << ": " << path.error().message;
        }
        EXPECT_EQ(names_in(home.downloads()), c.saved) << c.name;
    }
}

TEST(SaveDownloadBytes, WritesTheBytesExactly) {
    UserFolders home;
    // The length is given because the text begins with a zero byte, where the plain constructor
    // would stop and leave an empty string. The "\r\n" would show any line-end conversion.
    const std::string bytes("\x00\xff\r\n\x7f", 5);
    auto path = cmd::save_download_bytes(nalvo::platform::RawBytes{bytes}, {{"x-file-name", "blob.bin"}});
    ASSERT_TRUE(path.has_value());
    EXPECT_EQ(read_all(home.downloads() / "blob.bin"), bytes);
}

TEST(SaveDownloadBytes, JsonInsteadOfBytesFailsAndWritesNothing) {
    UserFolders home;
    // An object, a text and null: even a JSON string is refused, although it could be written out
    // as bytes.
    for (const auto& value : {nlohmann::json::object({{"x", 1}}), nlohmann::json("text"), nlohmann::json()}) {
        auto r = cmd::save_download_bytes(value, {{"x-file-name", "a.txt"}});
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().message, "expected raw file bytes");
    }
    EXPECT_TRUE(names_in(home.downloads()).empty());
}

}  // namespace
