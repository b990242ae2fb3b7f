// Resolving requests against the embedded tables, the per-page policy, and the generator's output
// checked against digests computed by openssl.
#include "shell/assets.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "core/testing/log_capture.hpp"
#include "core/testing/temp_dir.hpp"
#include "shell/app_context.hpp"

// Sends requests through asset lookup and answering, then compares the chosen key, bytes, headers,
// log lines and script hashes with expected values. Lookup tests follow one chain of candidates:
// the path itself, the path with .html, the path with /index.html, then index.html. Broken-stream
// tests copy real entries into a small table and damage them, so a decode failure can be seen
// moving down that same chain. Policy and hash tests rebuild the expected text from the configured
// policy, the fixture files on disk and the openssl command, which must be runnable from a shell.
const nalvo::shell::AssetTables& nalvo_test_assets();
const nalvo::shell::AssetTables& nalvo_embedded_assets();
const nalvo::shell::AssetTables& nalvo_test_latin1_assets();

namespace {

using nalvo::shell::AssetRequestConfig;
using nalvo::shell::get_asset;

// Serves both as the policy given to the lookup and as the baseline for expected directives, so a
// change of the configured policy needs no edit in these tests.
const std::string kPolicy(nalvo::shell::kContentSecurityPolicy);

// The last member lists the directives that never receive hashes. Naming only style-src leaves
// script-src open to extension, which the policy tests below depend on.
AssetRequestConfig config() {
    return {"nalvo://app", kPolicy, {"style-src"}};
}

// Cuts one directive, name included, up to but not including its semicolon: "script-src" in
// "script-src 'self'; style-src 'self'" gives "script-src 'self'". For a last directive without a
// semicolon, find gives npos and substr clamps the length to the end of the text. An absent name
// gives an empty string.
std::string directive(const std::string& policy, const std::string& name) {
    // The added space keeps a name from matching a longer one that starts the same way, such as
    // script-src-elem for script-src.
    size_t at = policy.find(name + " ");
    if (at == std::string::npos) return {};
    return policy.substr(at, policy.find(';', at) - at);
}

struct ResolveCase {
    const char* request;
    const char* key;  // the table key that answers
    // Counts the debug lines: 0 when the path itself is a key, 1 when the .html form answers, 3
    // when the .html and /index.html forms both miss and the root page answers.
    int fallback_lines;
};

// An empty path goes straight to the root page, so its rows expect no fallback line, while an
// unknown route reaches the same page after three. The count therefore tells apart two requests
// that end at the same key.
TEST(GetAsset, ResolvesRoutesThePagesRouterExpects) {
    const ResolveCase cases[] = {
        {"nalvo://app/", "/index.html", 0},
        {"nalvo://app", "/index.html", 0},
        {"", "/index.html", 0},  // not under the origin: empty path
        {"https://elsewhere/login", "/index.html", 0},
        {"nalvo://app/dashboard", "/dashboard.html", 1},
        {"nalvo://app/dashboard/", "/dashboard.html", 1},  // trailing "/" cut before the fallbacks
        {"nalvo://app/services/compute/instances", "/services/compute/instances.html", 1},
        {"nalvo://app/help%2Ehtml", "/help.html", 0},  // percent-encoded dot
        {"nalvo://app/dashboard.txt?_rsc=1", "/dashboard.txt", 0},
        {"nalvo://app/dashboard.txt#part", "/dashboard.txt", 0},
        {"nalvo://app/no/such/route", "/index.html", 3},
        {"nalvo://app//services//./compute/instances.html", "/services/compute/instances.html", 0},
        {"nalvo://app/services\\compute\\instances.html", "/services/compute/instances.html", 0},
        // Never a file: dot-dot, NUL and bytes that are not UTF-8 are only looked up, and miss.
        {"nalvo://app/../../etc/passwd", "/index.html", 3},
        {"nalvo://app/%2e%2e/%2e%2e/etc/passwd", "/index.html", 3},
        {"nalvo://app/index.html%00.png", "/index.html", 3},
        {"nalvo://app/%FF%FE", "/index.html", 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.request);
        // Created anew for each row so the count starts at zero. Debug is needed because the
        // fallback lines are not reported at Info.
        nalvo::testing::LogCapture capture(nalvo::core::log::Level::Debug);
        auto asset = get_asset(nalvo_test_assets(), config(), c.request);
        ASSERT_TRUE(asset.has_value()) << asset.error().message;
        EXPECT_EQ(asset->key, c.key);
        EXPECT_EQ(capture.messages("nalvo_lib::assets").size(), static_cast<size_t>(c.fallback_lines));
    }
}

// Pins the order and wording of the chain. The path is logged without its leading slash, and the
// last candidate drops the requested path altogether.
TEST(GetAsset, LogsEachFallbackWithTheNextCandidate) {
    nalvo::testing::LogCapture capture(nalvo::core::log::Level::Debug);
    ASSERT_TRUE(get_asset(nalvo_test_assets(), config(), "nalvo://app/cloud-x").has_value());
    EXPECT_EQ(capture.messages("nalvo_lib::assets"),
              (std::vector<std::string>{"Asset `cloud-x` not found; fallback to cloud-x.html",
                                        "Asset `cloud-x` not found; fallback to cloud-x/index.html",
                                        "Asset `cloud-x` not found; fallback to index.html"}));
}

TEST(GetAsset, ContentTypesFollowNameThenContentThenExtension) {
    const std::pair<const char*, const char*> cases[] = {
        {"/mark.svg", "image/svg+xml"},
        {"/icon.png", "image/png"},
        {"/shot.webp", "image/webp"},
        {"/font.woff2", "font/woff2"},
        {"/voice.mp3", "audio/mpeg"},
        {"/index.html", "text/html"},
        {"/a.js", "text/javascript"},
        {"/style.css", "text/css"},
        {"/data.json", "application/json"},
        {"/dashboard.txt", "text/plain"},
        {"/LICENSE", "application/octet-stream"},
    };
    for (const auto& [path, type] : cases) {
        SCOPED_TRACE(path);
        auto asset = get_asset(nalvo_test_assets(), config(), std::string("nalvo://app") + path);
        ASSERT_TRUE(asset.has_value());
        EXPECT_EQ(asset->content_type, type);
        // Only pages carry a policy. Wrapping type in std::string makes this a comparison of text
        // rather than of two pointers.
        EXPECT_EQ(asset->csp.has_value(), std::string(type) == "text/html");
    }
}

// Header order is part of what is checked: a page has its policy first and the allowed origin
// second, while a JSON file has the origin alone.
TEST(AnswerAssetRequest, CarriesTheCallersOriginAndThePolicyHeader) {
    auto ok = nalvo::shell::answer_asset_request(nalvo_test_assets(), config(), "nalvo://app/help.html",
                                                 "nalvo://app");
    EXPECT_EQ(ok.status, 200);
    ASSERT_EQ(ok.headers.size(), 2u);
    EXPECT_EQ(ok.headers[0].first, "Content-Security-Policy");
    EXPECT_EQ(ok.headers[1],
              (std::pair<std::string, std::string>{"Access-Control-Allow-Origin", "nalvo://app"}));
    auto data = nalvo::shell::answer_asset_request(nalvo_test_assets(), config(), "nalvo://app/data.json",
                                                   "nalvo://app");
    EXPECT_EQ(data.body, "{\"a\":1}\n");
    ASSERT_EQ(data.headers.size(), 1u);
    EXPECT_EQ(data.headers[0].first, "Access-Control-Allow-Origin");
}

// A hand-made table whose streams can be broken on purpose.
struct BrokenTables {
    // Static storage matters here: entries keep a bare pointer to these bytes, which must stay
    // valid however long the table is used.
    static constexpr unsigned char kGarbage[] = {0x1b, 0xff, 0x00, 0x13, 0x37};
    // The table below refers to this array instead of holding its own entries; the size test edits
    // an entry after construction and expects lookups to notice. A copied BrokenTables would thus
    // still look at the array of the original.
    std::array<nalvo::shell::AssetEntry, 2> entries;
    nalvo::shell::AssetTables tables;

    // The dashboard page is always damaged. With index_broken false the root page can still
    // answer; with true no candidate decodes.
    explicit BrokenTables(bool index_broken) {
        const auto& real = nalvo_test_assets();
        // Returns a copy, so damaging an entry leaves the shared test tables intact. Key and
        // recorded size stay real, and only the stream fields are replaced.
        auto find = [&](std::string_view key) {
            for (const auto& e : real.assets)
                if (e.key == key) return e;
            return nalvo::shell::AssetEntry{};
        };
        entries[0] = find("/dashboard.html");
        entries[0].stream = kGarbage;
        entries[0].stream_size = sizeof kGarbage;
        entries[1] = find("/index.html");
        if (index_broken) {
            entries[1].stream = kGarbage;
            entries[1].stream_size = 3;  // also a truncated stream
        }
        tables = {entries, {}, {}, 2};
    }
};

// The request finds /dashboard.html, fails to decode it, finds no /dashboard/index.html and ends
// at the root page. A stream that fails counts as a miss, not as the end of the lookup.
TEST(GetAsset, ABrokenStreamFallsToTheNextCandidate) {
    BrokenTables broken(false);
    auto asset = get_asset(broken.tables, config(), "nalvo://app/dashboard");
    ASSERT_TRUE(asset.has_value());
    EXPECT_EQ(asset->key, "/index.html");
}

TEST(GetAsset, NothingThatDecompressesGivesThe500Text) {
    BrokenTables broken(true);
    // Info level leaves out the debug fallback lines, so the final failure is the single message
    // expected below.
    nalvo::testing::LogCapture capture(nalvo::core::log::Level::Info);
    auto answer =
        nalvo::shell::answer_asset_request(broken.tables, config(), "nalvo://app/dashboard/", "nalvo://app");
    EXPECT_EQ(answer.status, 500);
    EXPECT_EQ(answer.content_type, "text/plain");
    // The trailing slash of the request is already gone here, since the text is made from the
    // trimmed path.
    EXPECT_EQ(answer.body, "asset not found: dashboard");
    EXPECT_EQ(capture.messages("nalvo_lib::assets"),
              (std::vector<std::string>{"asset not found: dashboard"}));
    // The allowed origin is also sent with a failure, so the calling page can read the error text.
    EXPECT_EQ(answer.headers.back().first, "Access-Control-Allow-Origin");
}

TEST(PagePolicy, ScriptSrcGetsGlobalThenPageHashesAndStyleSrcStaysAsConfigured) {
    const auto& tables = nalvo_test_assets();
    auto home = get_asset(tables, config(), "nalvo://app/index.html");
    auto loading = get_asset(tables, config(), "nalvo://app/console-loading.html");
    auto again = get_asset(tables, config(), "nalvo://app/index.html");
    ASSERT_TRUE(home && loading && again);
    EXPECT_EQ(*home->csp, *again->csp);  // no per-response values
    EXPECT_EQ(directive(*home->csp, "style-src"), directive(kPolicy, "style-src"));
    EXPECT_EQ(directive(*loading->csp, "style-src"), directive(kPolicy, "style-src"));

    // Copied into strings so that each hash can be appended with + when the expected directive is
    // built.
    const auto globals = std::vector<std::string>(tables.global_hashes.begin(), tables.global_hashes.end());
    std::string expected_loading = directive(kPolicy, "script-src");
    for (const auto& h : globals) expected_loading += " " + h;
    EXPECT_EQ(directive(*loading->csp, "script-src"), expected_loading);

    // The result holds the global hashes first and the page's own after them: 3 + 2 = 5 for this
    // page. The loop below relies on that order because directives are compared as whole text.
    const auto page = nalvo::shell::page_script_hashes(tables, "/index.html");
    ASSERT_EQ(page.size(),
              globals.size() + 2);  // two inline scripts; the commented one and src ones don't count
    std::string expected_home = directive(kPolicy, "script-src");
    for (const auto& h : page) expected_home += " " + h;
    EXPECT_EQ(directive(*home->csp, "script-src"), expected_home);

    // Every other directive goes out as configured.
    for (const char* name : {"default-src", "font-src", "img-src", "connect-src", "worker-src"})
        EXPECT_EQ(directive(*home->csp, name), directive(kPolicy, name)) << name;
}

// The same hash is offered twice and only the list of protected names changes. With script-src
// listed the hash is dropped; with style-src listed it is appended. Both results end in a
// semicolon although the input has none there.
TEST(PagePolicy, ANeverExtendedScriptSrcIsLeftAlone) {
    const std::string policy = "script-src 'self'; style-src 'self'";
    EXPECT_EQ(nalvo::shell::complete_page_csp(policy, {"'sha256-x'"}, {"script-src"}),
              "script-src 'self'; style-src 'self';");
    EXPECT_EQ(nalvo::shell::complete_page_csp(policy, {"'sha256-x'"}, {"style-src"}),
              "script-src 'self' 'sha256-x'; style-src 'self';");
}

// Gives an independent digest in the quoted form a policy uses. If the pipe can't be opened the
// result is empty, which equals no real hash, so the comparison fails instead of passing
// unnoticed.
std::string openssl_hash_of(const std::string& bytes) {
    nalvo::testing::TempDir dir;
    const auto file = dir / "input";
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before openssl reads it.
    std::ofstream(file, std::ios::binary) << bytes;
    // A policy hash is base64 of the raw 32 digest bytes, not of their hex text, hence -binary.
    // The quotes let the temporary path contain spaces.
    const std::string command = "openssl dgst -sha256 -binary '" + file.string() + "' | base64";
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return {};
    std::string out;
    char buf[256];
    while (size_t n = std::fread(buf, 1, sizeof buf, pipe)) out.append(buf, n);
    ::pclose(pipe);
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return "'sha256-" + out + "'";
}

// Binary mode keeps line endings as they are on disk, since one changed byte would change the
// hash.
std::string fixture(const std::string& name) {
    std::ifstream in(std::string(NALVO_SOURCE_DIR) + "/shell/tests/fixtures/web/" + name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(Generator, HashesMatchDigestsComputedByOpenssl) {
    const auto& tables = nalvo_test_assets();
    // Script files in key order: a.js, b.js, copy-of-a.js.
    ASSERT_EQ(tables.global_hashes.size(), 3u);
    EXPECT_EQ(tables.global_hashes[0], openssl_hash_of(fixture("a.js")));
    EXPECT_EQ(tables.global_hashes[1], openssl_hash_of(fixture("b.js")));
    // Equal files keep separate entries in the hash list, which is why it has three elements for
    // two distinct contents.
    EXPECT_EQ(tables.global_hashes[2], tables.global_hashes[0]);

    // Inline scripts are hashed over the exact text between their tags.
    const auto home = nalvo::shell::page_script_hashes(tables, "/index.html");
    // Three global hashes come first, so the page's two inline scripts sit at indexes 3 and 4.
    ASSERT_EQ(home.size(), 5u);
    EXPECT_EQ(home[3], openssl_hash_of("window.first = 1;"));
    // Line breaks and indentation next to the tags belong to the hashed text; trimming them would
    // give another digest.
    EXPECT_EQ(home[4], openssl_hash_of("\n  window.second = 2;\n"));
    EXPECT_EQ(nalvo::shell::page_script_hashes(tables, "/help.html").back(), openssl_hash_of("h()"));
    EXPECT_EQ(nalvo::shell::page_script_hashes(tables, "/console-loading.html").size(), 3u);
}

TEST(Generator, IdenticalFilesShareOneStreamAndEveryFileRoundTrips) {
    const auto& tables = nalvo_test_assets();
    // One pair of equal files means exactly one stream fewer than there are assets. Adding another
    // duplicate fixture changes this difference.
    EXPECT_EQ(tables.distinct_streams + 1, tables.assets.size());  // a.js and copy-of-a.js
    const unsigned char* a = nullptr;
    const unsigned char* copy = nullptr;
    for (const auto& e : tables.assets) {
        if (e.key == "/a.js") a = e.stream;
        if (e.key == "/copy-of-a.js") copy = e.stream;
        auto bytes = nalvo::shell::asset_bytes(tables, e.key);
        ASSERT_TRUE(bytes.has_value()) << e.key;
        // Keys start with a slash and fixture names don't, so the first character is dropped.
        EXPECT_EQ(*bytes, fixture(std::string(e.key.substr(1)))) << e.key;
    }
    EXPECT_EQ(a, copy);
    EXPECT_FALSE(nalvo::shell::asset_bytes(tables, "/missing").has_value());
}

// A page is served as text: bytes that are not UTF-8 arrive as U+FFFD, and the hash of an inline
// script is over the text the page is served with, so the script still runs.
TEST(Generator, APageThatIsNotUtf8IsServedAsTextWithItsScriptHashOverThatText) {
    auto page = get_asset(nalvo_test_latin1_assets(), config(), "nalvo://app/page.html");
    ASSERT_TRUE(page.has_value()) << page.error().message;
    // The three escaped bytes are U+FFFD in UTF-8 and stand where the source page has a single
    // byte that is not valid UTF-8.
    const std::string served_script = "window.word = \"caf\xEF\xBF\xBD\";";
    EXPECT_NE(page->bytes.find("<title>caf\xEF\xBF\xBD</title>"), std::string::npos);
    EXPECT_NE(page->bytes.find("<p>men\xEF\xBF\xBD</p>"), std::string::npos);
    EXPECT_NE(page->bytes.find("<script>" + served_script + "</script>"), std::string::npos);
    EXPECT_EQ(page->bytes.find('\xE9'), std::string::npos);
    // Exactly one hash follows the configured sources, so these tables must contribute no global
    // script hashes.
    EXPECT_EQ(directive(*page->csp, "script-src"),
              directive(kPolicy, "script-src") + " " + openssl_hash_of(served_script));
}

// The tables record each file's size; a stream that decodes to another size is broken.
TEST(GetAsset, AStreamOfAnotherSizeThanRecordedFallsToTheNextCandidate) {
    // One byte too few and one too many are both tried, so a check that only caught short or only
    // long output would fail here.
    for (const std::ptrdiff_t delta : {-1, +1}) {
        BrokenTables tables(false);
        // Borrowing a stream that decodes correctly leaves the recorded size as the only thing
        // wrong with the entry.
        tables.entries[0].stream = tables.entries[1].stream;  // a sound stream under /dashboard.html
        tables.entries[0].stream_size = tables.entries[1].stream_size;
        tables.entries[0].size =
            static_cast<std::size_t>(static_cast<std::ptrdiff_t>(tables.entries[1].size) + delta);
        auto asset = get_asset(tables.tables, config(), "nalvo://app/dashboard");
        ASSERT_TRUE(asset.has_value());
        EXPECT_EQ(asset->key, "/index.html") << delta;
    }
}

// Fetching the bytes also decodes each file, so a listed key with a damaged stream fails too. The
// loading pages are compared with the global count instead of a fixed number, so adding script
// files doesn't break the check.
TEST(EmbeddedPages, TheShellsOwnPagesAreAllThere) {
    const auto& tables = nalvo_embedded_assets();
    for (const char* key :
         {"/index.html", "/login.html", "/404.html", "/console-loading.html", "/console-loading.vi.html",
          "/app.js", "/home.js", "/login.js", "/style.css", "/icon.png", "/wordmark.svg"})
        EXPECT_TRUE(nalvo::shell::asset_bytes(tables, key).has_value()) << key;
    // Both loading pages are without inline script.
    for (const char* key : {"/console-loading.html", "/console-loading.vi.html"})
        EXPECT_EQ(nalvo::shell::page_script_hashes(tables, key).size(), tables.global_hashes.size()) << key;
}

}  // namespace
