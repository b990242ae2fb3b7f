// The transfer service against a scripted object store behind TLS: what an upload puts on the
// wire, how each kind of answer is reported, and that a failed or cancelled download leaves the
// destination as it was and no temporary file behind.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <future>
#include <thread>

#include "s3_fixture.hpp"
#include "user_folders.hpp"

namespace nalvo::shell::commands {
namespace {

using nalvo::shell::testing::names_in;
using nalvo::shell::testing::read_all;
using nalvo::shell::testing::TlsStore;
using nalvo::testing::Hold;
using nalvo::testing::ScriptedAnswer;
using nalvo::testing::TempDir;

// Each call gives a separate flag that starts false, so a transfer handed one runs uncancelled
// unless its caller keeps the pointer and sets it.
CancelFlag new_flag() {
    return std::make_shared<std::atomic<bool>>(false);
}

// The stream is a temporary, so it is flushed and closed when the statement ends and the next line
// can read the file. Binary mode keeps the bytes as given, and an existing file is truncated.
void write_file(const std::filesystem::path& path, std::string_view bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

// A refusal's text, and after " #" the status it carries as a number for callers that decide by it.
std::string failure_verdict(const core::Error& e) {
    // A 404 with a code gives "status:404:NoSuchKey #404", while an error without a status gives
    // its bare message. An expected text with no " #" therefore also asserts that no status is
    // carried.
    return e.http_status ? e.message + " #" + std::to_string(*e.http_status) : e.message;
}

// Folds both outcomes into one string so that a table can hold them. Success without an ETag reads
// "etag=". The request is taken by value, so a test can change fields of its own copy and send it
// again; the empty last argument means no progress sink.
std::string upload_verdict(const TransferService& service, UploadRequest request) {
    auto done = service.upload(request, new_flag(), {});
    return done ? "etag=" + done->etag : failure_verdict(done.error());
}

ScriptedAnswer answer(unsigned status, std::string body = {}, std::vector<core::http::Header> headers = {}) {
    ScriptedAnswer a;
    a.status = status;
    a.body = std::move(body);
    a.headers = std::move(headers);
    return a;
}

std::string error_xml(std::string_view code) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Error><Code>" + std::string(code) + "</Code></Error>";
}

// Each case has its own path, and the answer is registered just before the request that meets it.
// The request covers the whole ten-byte file, so the range can never be what fails.
TEST(S3Upload, AnswersOutside2xxFailWithTheirStatus) {
    TlsStore store;
    TempDir dir;
    write_file(dir / "f.bin", "0123456789");
    TransferService service(store.options());
    struct Case {
        std::string path;
        ScriptedAnswer answer;
        std::string expected;
    };
    // An ETag is expected back character for character, with its quotes and any weak prefix W/
    // kept.
    const Case cases[] = {
        {"/b/no-etag", answer(200), "etag="},
        {"/b/etag", answer(200, "", {{"ETag", "\"9a0364b9e99bb480dd25e1f0284c8555\""}}),
         "etag=\"9a0364b9e99bb480dd25e1f0284c8555\""},
        {"/b/created", answer(201, "", {{"ETag", "W/\"x\""}}), "etag=W/\"x\""},
        // A redirect is not followed, and it is no success either.
        {"/b/moved", answer(301, "", {{"Location", "https://elsewhere.example/b"}}), "status:301 #301"},
        {"/b/denied", answer(403, error_xml("AccessDenied")), "status:403:AccessDenied #403"},
        {"/b/broken", answer(500, "not xml"), "status:500 #500"},
    };
    for (const auto& c : cases) {
        store.peer.on("PUT", c.path, c.answer);
        UploadRequest r{"t", dir / "f.bin", store.url(c.path), {}, 0, 10};
        EXPECT_EQ(upload_verdict(service, r), c.expected) << c.path;
    }
    // Nothing followed the redirect.
    EXPECT_EQ(store.peer.request_count(), std::size(cases));
}

TEST(S3Upload, SendsTheRangeWithContentLengthThenThePagesHeadersAsWritten) {
    TlsStore store;
    TempDir dir;
    write_file(dir / "f.bin", "0123456789");
    store.peer.set_fallback(answer(200, "", {{"ETag", "\"e\""}}));
    TransferService service(store.options());
    // The URL goes out exactly as given, dot segments and encodings included.
    const std::string target = "/bucket/./a%20b/../k?X-Amz-Signature=ab%2Fc&partNumber=2";
    // Offset 3 and length 4 of "0123456789" select bytes 3 to 6, hence the body "3456" and the
    // Content-Length of 4 below.
    UploadRequest r{"t",
                    dir / "f.bin",
                    store.url(target),
                    {{"Content-Type", "text/plain"}, {"CONTENT-MD5", "x/Y=="}, {"X-Amz-Meta-Owner", "Ngân"}},
                    3,
                    4};
    // Fatal checks, because the lines after them index the first recorded request.
    ASSERT_EQ(upload_verdict(service, r), "etag=\"e\"");
    ASSERT_EQ(store.peer.request_count(), 1u);
    const auto sent = store.peer.requests()[0];
    EXPECT_EQ(sent.method, "PUT");
    EXPECT_EQ(sent.target, target);
    EXPECT_EQ(sent.body, "3456");
    EXPECT_EQ(sent.header("Host"), store.host());
    // The length is known before sending, so the body goes out under exactly one Content-Length
    // and never chunked. No Expect header means the upload does not ask the store for permission
    // before sending its body.
    EXPECT_EQ(sent.header_count("Content-Length"), 1u);
    EXPECT_EQ(sent.header_count("Transfer-Encoding"), 0u);
    EXPECT_EQ(sent.header_count("Expect"), 0u);
    // Names are matched in their exact case, so a header whose spelling was changed on the way
    // would drop out of this list and fail the comparison. Headers outside these four are ignored.
    // Comparing vectors also fixes the order: the length first, then the page's headers as given.
    std::vector<std::pair<std::string, std::string>> ours;
    for (const auto& h : sent.headers) {
        if (h.name == "Content-Length" || h.name == "Content-Type" || h.name == "CONTENT-MD5" ||
            h.name == "X-Amz-Meta-Owner")
            ours.emplace_back(h.name, h.value);
    }
    const std::vector<std::pair<std::string, std::string>> expected{{"Content-Length", "4"},
                                                                    {"Content-Type", "text/plain"},
                                                                    {"CONTENT-MD5", "x/Y=="},
                                                                    {"X-Amz-Meta-Owner", "Ngân"}};
    EXPECT_EQ(ours, expected);
}

// A range is valid when its end does not pass the file size of 10. A bad one must be refused
// before any request is sent, not found out halfway through a body.
TEST(S3Upload, TheRangeMustLieInsideTheFile) {
    TlsStore store;
    TempDir dir;
    write_file(dir / "f.bin", "0123456789");
    store.peer.set_fallback(answer(200));
    TransferService service(store.options());
    // The body is compared only for cases that succeed; the refused ones leave it empty.
    struct Case {
        std::uint64_t offset, length;
        std::string expected;
        std::string body;
    };
    // 6+4 ends exactly at 10 and passes, 6+5 reaches 11 and fails. 10+0 is an empty range at the
    // end, but 11+0 already starts past it. In the last two cases the 64-bit sum wraps round to 1,
    // which a plain "offset + length <= size" would accept.
    const Case cases[] = {
        {0, 10, "etag=", "0123456789"},
        {6, 4, "etag=", "6789"},
        {10, 0, "etag=", ""},
        {0, 0, "etag=", ""},
        {6, 5, std::string(kFileChanged), ""},
        {11, 0, std::string(kFileChanged), ""},
        {~std::uint64_t{0}, 2, std::string(kFileChanged), ""},  // the sum overflows
        {2, ~std::uint64_t{0}, std::string(kFileChanged), ""},
    };
    for (const auto& c : cases) {
        // The store outlives the cases, so the record is emptied to make the counts below belong
        // to one case.
        store.peer.clear_requests();
        UploadRequest r{"t", dir / "f.bin", store.url("/b/k"), {}, c.offset, c.length};
        EXPECT_EQ(upload_verdict(service, r), c.expected) << c.offset << "+" << c.length;
        if (c.expected != "etag=") {
            EXPECT_EQ(store.peer.request_count(), 0u);
            continue;
        }
        ASSERT_EQ(store.peer.request_count(), 1u);
        EXPECT_EQ(store.peer.requests()[0].body, c.body);
        // Holds for an empty range too: the header is sent as "0", not left out.
        EXPECT_EQ(store.peer.requests()[0].header("Content-Length"), std::to_string(c.length));
    }
}

// The store would answer 200 to anything, so a refusal can only come from the source itself.
// Opening the FIFO in blocking mode would make this test hang instead of fail.
TEST(S3Upload, ASourceThatIsNoLongerARegularFileIsNotRead) {
    TlsStore store;
    TempDir dir;
    store.peer.set_fallback(answer(200));
    TransferService service(store.options());
    // A FIFO where the picked file was: opening it for reading would wait for a writer forever.
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    std::filesystem::create_directory(dir / "folder");
    // Offset 0 and length 0 fit even an empty file, so the range rule cannot be what refuses
    // these. All three get the same text, and no connection is made, which shows that the source
    // is checked before the network is touched.
    for (const char* name : {"fifo", "folder", "missing"}) {
        UploadRequest r{"t", dir / name, store.url("/b/k"), {}, 0, 0};
        EXPECT_EQ(upload_verdict(service, r), kCannotReadFile) << name;
    }
    EXPECT_EQ(store.peer.connection_count(), 0u);
}

// The source does not exist, so any step that opened it first would answer kCannotReadFile. One
// request is reused, and each change to it exposes the next rule.
TEST(S3Upload, RulesAreCheckedBeforeTheFileOrTheNetwork) {
    TlsStore store;
    TransferService service(store.options());
    UploadRequest r{"t", "/nonexistent/file", "http://" + store.host() + "/b/k", {}, 0, 0};
    EXPECT_EQ(upload_verdict(service, r), kTransferUrlMustBeHttps);
    r.url = store.url("/b/k");
    r.headers = {{"Authorization", "AWS4-HMAC-SHA256 x"}};
    EXPECT_EQ(upload_verdict(service, r), kHeaderNotAllowed);
    // assign replaces the refused header with 17 allowed ones, one above the limit of 16, so only
    // the count can be at fault.
    r.headers.assign(17, {"x-amz-meta-a", "b"});
    EXPECT_EQ(upload_verdict(service, r), kTooManyHeaders);
    EXPECT_EQ(store.peer.connection_count(), 0u);
}

// The default argument is evaluated at each call, so calls that leave out the flag do not share
// one.
std::string download_verdict(const TransferService& service, const std::filesystem::path& dest,
                             const std::string& url, const CancelFlag& cancel = new_flag()) {
    auto done = service.download({"t", dest, url}, cancel, {});
    return done ? "bytes=" + std::to_string(done->bytes) : failure_verdict(done.error());
}

// The destination exists beforehand with known content. After every refusal it must still hold
// that content and be the only name in the folder; a leftover temporary file would show up as a
// second name.
TEST(S3Download, AnythingButA200LeavesTheDestinationAsItWas) {
    TlsStore store;
    TempDir dir;
    const auto dest = dir / "report.pdf";
    write_file(dest, "earlier");
    TransferService service(store.options());
    std::string past_4096 = std::string(4100, ' ') + "<Code>NoSuchKey</Code>";
    // 0xC3 opens a two-byte character and 0x28 cannot continue it. The code stands before the bad
    // bytes and is still not reported, because the text as a whole must be UTF-8.
    std::string not_utf8 = error_xml("NoSuchKey") + "\xC3\x28";
    // Promises 1000 bytes and delivers 500. It carries its own status line and headers, so the
    // false length reaches the client as written.
    std::string short_body = "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n" + std::string(500, 'x');
    struct Case {
        std::string path;
        ScriptedAnswer answer;
        std::string expected;
    };
    ScriptedAnswer cut = answer(200);
    cut.raw = short_body;
    // 206 is refused although it is a 2xx: its body is only a part of the object and must not
    // replace a whole file. The 64-character code is one over the longest that is reported. The
    // large refusal has its code at the front, followed by 1 MiB of spaces, and the code must
    // still be found.
    const Case cases[] = {
        {"/partial", answer(206, "abc", {{"Content-Range", "bytes 0-2/10"}}), "status:206 #206"},
        {"/unchanged", answer(304), "status:304 #304"},
        {"/moved", answer(301, "", {{"Location", "https://elsewhere.example/"}}), "status:301 #301"},
        {"/missing", answer(404, error_xml("NoSuchKey")), "status:404:NoSuchKey #404"},
        {"/long-code", answer(404, error_xml(std::string(64, 'C'))), "status:404 #404"},
        {"/dash-code", answer(404, error_xml("No-Such")), "status:404 #404"},
        {"/far-code", answer(404, past_4096), "status:404 #404"},
        {"/not-utf8", answer(404, not_utf8), "status:404 #404"},
        {"/big-refusal", answer(403, error_xml("AccessDenied") + std::string(1 << 20, ' ')),
         "status:403:AccessDenied #403"},
    };
    for (const auto& c : cases) {
        store.peer.on("GET", c.path, c.answer);
        EXPECT_EQ(download_verdict(service, dest, store.url(c.path)), c.expected) << c.path;
        EXPECT_EQ(read_all(dest), "earlier") << c.path;
        EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"report.pdf"}) << c.path;
    }
    // A body shorter than its Content-Length is no download, however the peer ends it.
    store.peer.on("GET", "/cut", cut);
    // Only the prefix is fixed. The 200 status had already arrived, so the failure has to come
    // from the missing bytes.
    const auto verdict = download_verdict(service, dest, store.url("/cut"));
    EXPECT_TRUE(verdict.starts_with("network: ")) << verdict;
    EXPECT_EQ(read_all(dest), "earlier");
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"report.pdf"});
}

// The new content must arrive under the destination's name without passing through the predictable
// ".part" name beside it. Writing through that link would have changed "victim".
TEST(S3Download, AWholeBodyReplacesTheDestinationAndLeavesNothingElse) {
    TlsStore store;
    TempDir dir;
    const auto dest = dir / "report.pdf";
    write_file(dest, "earlier");
    // What an older version wrote its partial download to: a link planted there goes untouched.
    write_file(dir / "victim", "keep");
    std::filesystem::create_symlink(dir / "victim", dir / "report.pdf.part");
    const std::string body(700 * 1024, 'z');
    store.peer.on("GET", "/obj", answer(200, body));
    TransferService service(store.options());
    EXPECT_EQ(download_verdict(service, dest, store.url("/obj")), "bytes=" + std::to_string(body.size()));
    EXPECT_EQ(read_all(dest), body);
    EXPECT_EQ(read_all(dir / "victim"), "keep");
    EXPECT_TRUE(std::filesystem::is_symlink(dir / "report.pdf.part"));
    EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"report.pdf", "report.pdf.part", "victim"}));
    // Into a folder that cannot take a new file: nothing is left and the destination stays.
    std::filesystem::create_directory(dir / "ro");
    // The file itself stays writable and only the folder loses write permission. Writing in place
    // would therefore succeed and destroy "earlier"; the refusal shows that the download needs a
    // new file in the folder.
    write_file(dir / "ro" / "x", "earlier");
    std::filesystem::permissions(dir / "ro",
                                 std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
    if (::access((dir / "ro").c_str(), W_OK) != 0) {  // root writes anywhere
        EXPECT_EQ(download_verdict(service, dir / "ro" / "x", store.url("/obj")), kCannotWriteFile);
        EXPECT_EQ(read_all(dir / "ro" / "x"), "earlier");
    }
    // Entries cannot be removed from a folder without write permission, so it is given back before
    // the TempDir goes out of scope.
    std::filesystem::permissions(dir / "ro", std::filesystem::perms::owner_all);
}

TEST(S3Download, TwoDownloadsToOneDestinationLeaveOneWholeBody) {
    TlsStore store;
    TempDir dir;
    const auto dest = dir / "same.bin";
    // Equal sizes and one letter per body: a mixture could not be told by its length, but it would
    // differ from both strings.
    const std::string a(600 * 1024, 'a'), b(600 * 1024, 'b');
    ScriptedAnswer first = answer(200, a), second = answer(200, b);
    // The holds are set before the answers are registered. They are shared pointers, so the test
    // keeps a handle on the same Hold that the registered answer uses.
    first.hold_body = std::make_shared<Hold>();
    second.hold_body = std::make_shared<Hold>();
    store.peer.on("GET", "/a", first);
    store.peer.on("GET", "/b", second);
    TransferService service(store.options());
    auto one =
        std::async(std::launch::async, [&] { return download_verdict(service, dest, store.url("/a")); });
    auto two =
        std::async(std::launch::async, [&] { return download_verdict(service, dest, store.url("/b")); });
    // Waiting for both holds before releasing either makes the downloads overlap on every run.
    // Which one finishes last is left open, so the check below accepts either whole body.
    ASSERT_TRUE(first.hold_body->wait_reached());
    ASSERT_TRUE(second.hold_body->wait_reached());
    first.hold_body->release();
    second.hold_body->release();
    EXPECT_EQ(one.get(), "bytes=" + std::to_string(a.size()));
    EXPECT_EQ(two.get(), "bytes=" + std::to_string(b.size()));
    const std::string got = read_all(dest);
    EXPECT_TRUE(got == a || got == b) << "a mixed body of " << got.size() << " bytes";
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"same.bin"});
}

// The hold is never released here, so the one-second stall limit is what ends the download. The
// destination did not exist before, and the folder must stay empty.
TEST(S3Download, AStalledBodyEndsAtTheStallLimit) {
    TlsStore store;
    TempDir dir;
    ScriptedAnswer held = answer(200, "never sent");
    held.hold_body = std::make_shared<Hold>();
    store.peer.on("GET", "/stalled", held);
    auto options = store.options();
    options.timeouts.stall = std::chrono::seconds(1);
    TransferService service(options);
    const auto verdict = download_verdict(service, dir / "x", store.url("/stalled"));
    EXPECT_TRUE(verdict.starts_with("network: ")) << verdict;
    EXPECT_TRUE(names_in(dir.path()).empty());
}

TEST(S3Download, ProgressGoesOutOncePerIntervalOfTheGivenClock) {
    TlsStore store;
    TempDir dir;
    store.peer.on("GET", "/big", answer(200, std::string(3 << 20, 'q')));
    store.peer.on("GET", "/empty", answer(200));
    auto options = store.options();
    // A clock that never moves: every chunk comes within the interval of the first.
    options.clock = [] { return std::chrono::steady_clock::time_point{} + std::chrono::hours(1); };
    TransferService service(options);
    std::vector<std::uint64_t> seen;
    // The sink accepts only the id "big", which is why the empty download below uses that id as
    // well.
    auto sink = [&](const std::string& id, std::uint64_t bytes) {
        EXPECT_EQ(id, "big");
        seen.push_back(bytes);
    };
    auto done = service.download({"big", dir / "big", store.url("/big")}, new_flag(), sink);
    ASSERT_TRUE(done) << done.error().message;
    EXPECT_EQ(done->bytes, 3u << 20);
    // The first report goes out at once; with the clock standing still the interval never passes,
    // so later chunks stay silent.
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_GT(seen[0], 0u);
    EXPECT_LT(seen[0], 3u << 20);  // the first chunk, not the total: there is no final report
    seen.clear();
    // An empty body brings no chunk and so no report, yet it still counts as a success and creates
    // an empty file.
    auto empty = service.download({"big", dir / "empty", store.url("/empty")}, new_flag(), sink);
    ASSERT_TRUE(empty) << empty.error().message;
    EXPECT_EQ(empty->bytes, 0u);
    EXPECT_TRUE(seen.empty());
    EXPECT_EQ(read_all(dir / "empty"), "");
}

TEST(S3Connect, LoopbackSpellingsPassTheTextButNeverConnect) {
    TlsStore store;
    TempDir dir;
    store.peer.set_fallback(answer(200, "x"));
    // No address let through: the service as it runs for the pages, pointed at loopback.
    TransferOptions plain;
    // The test CA is trusted so that a refusal cannot be blamed on the certificate.
    plain.seam_for_test.extra_trust_anchor_pem = nalvo::shell::testing::store_certificates().ca_pem;
    TransferService service(plain);
    const std::string port = std::to_string(store.peer.port());
    for (const std::string host : {"127.1", "2130706433", "0x7f.0.0.1", "0177.0.0.1", "[::ffff:127.0.0.1]"}) {
        const std::string url = "https://" + host + ":" + port + "/b/k";
        ASSERT_TRUE(check_transfer_url(url)) << host;
        EXPECT_EQ(download_verdict(service, dir / "x", url), kTransferHostNotAllowed) << host;
    }
    // The name map alone does not let a connection through to loopback.
    TransferOptions mapped = plain;
    mapped.seam_for_test.resolve = store.seam().resolve;
    EXPECT_EQ(download_verdict(TransferService(mapped), dir / "x", store.url("/b/k")),
              kTransferHostNotAllowed);
    // The source is written only on the next line, which is early enough because the request just
    // holds its path. An empty file with range 0+0 is valid, so the address is the one thing left
    // to refuse.
    UploadRequest up{"t", dir / "none", store.url("/b/k"), {}, 0, 0};
    write_file(dir / "none", "");
    EXPECT_EQ(upload_verdict(TransferService(mapped), up), kTransferHostNotAllowed);
    // Not even a TCP connection arrived: the address is judged before connecting, not after the
    // handshake.
    EXPECT_EQ(store.peer.connection_count(), 0u);
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"none"});
}

}  // namespace
}  // namespace nalvo::shell::commands
