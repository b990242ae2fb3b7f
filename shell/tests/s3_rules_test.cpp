// The rules a transfer meets before anything is sent: the URL rules in their order, the upload
// header rules, the address rule every connection passes, and the message of a refused answer.
#include <gtest/gtest.h>

#include "shell/commands/s3.hpp"

namespace nalvo::shell::commands {
namespace {

// "" means the URL passes.
std::string url_verdict(std::string_view url) {
    auto r = check_transfer_url(url);
    return r ? "" : r.error().message;
}

std::string url_of_bytes(std::size_t n) {
    std::string url = "https://s3.example.com/";
    url.resize(n, 'a');
    return url;
}

TEST(TransferUrl, TheFirstBrokenRuleGivesItsText) {
    struct Case {
        std::string url;
        std::string_view expected;
    };
    const std::string invalid(kInvalidTransferUrl), https(kTransferUrlMustBeHttps),
        host(kTransferHostNotAllowed);
    const Case cases[] = {
        {url_of_bytes(8192), ""},
        {url_of_bytes(8193), invalid},
        // White space and control characters anywhere, in any script, and the backslash.
        {"https://s3.example.com/a\tb", invalid},
        {"https://s3.example.com/a b", invalid},
        {"https://s3.example.com/a\u00A0b", invalid},  // no-break space
        {"https://s3.example.com/a\u2028b", invalid},  // line separator
        {"https://s3.example.com/a\u0085b", invalid},  // next line, a C1 control
        {"https://s3.example.com/a\x7F", invalid},
        {"https://s3.example.com\\a", invalid},
        // White space is judged before the scheme: an http URL with a space is malformed first.
        {"http://s3.example.com/a b", invalid},
        {"HTTPS://S3.EXAMPLE.COM/Key", ""},
        {"http://s3.example.com/k", https},
        {"ftp://s3.example.com/k", https},
        {"https:/s3.example.com/k", https},
        {"https://user@s3.example.com/k", invalid},
        {"https://s3.example.com/k@v?x=a@b", ""},
        {"https:///k", invalid},
        {"https://", invalid},
        {"https://:443/k", host},
        {"https://[]/k", host},
        {"https://localhost/k", host},
        {"https://LOCALHOST:9000/k", host},
        {"https://a.b.localhost/k", host},
        {"https://127.0.0.1/k", host},
        {"https://10.1.2.3/k", host},
        {"https://172.16.0.1/k", host},
        {"https://172.20.0.1/k", host},
        {"https://172.31.255.255/k", host},
        {"https://192.168.1.1/k", host},
        {"https://169.254.10.20/k", host},
        {"https://0.0.0.0/k", host},
        {"https://255.255.255.255/k", host},
        {"https://[::]/k", host},
        {"https://[::1]:8443/k", host},
        {"https://[fd00::1]/k", host},
        {"https://[fc00::1]/k", host},
        {"https://[fe80::1]/k", host},
        {"https://[FEBF::1]/k", host},
        {"https://010.1.2.3/k", host},  // four decimal numbers: read as 10.1.2.3
        {"https://172.32.0.1/k", ""},
        {"https://172.15.0.1/k", ""},
        {"https://192.169.0.1/k", ""},
        {"https://[fec0::1]/k", ""},
        {"https://[2001:db8::1]/k", ""},
        {"https://s3.example.com:8443/bucket/key?X-Amz-Signature=abc#frag", ""},
        // Not four decimal numbers: names as far as the text goes (the connection decides).
        {"https://127.1/k", ""},
        {"https://2130706433/k", ""},
        {"https://0x7f.0.0.1/k", ""},
        {"https://0177.0.0.1/k", ""},  // read as the decimal 177.0.0.1
        {"https://[::ffff:127.0.0.1]/k", ""},
        {"https://256.1.1.1/k", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(url_verdict(c.url), c.expected) << c.url.substr(0, 80);
}

std::string header_verdict(const std::vector<Header>& headers) {
    auto r = check_upload_headers(headers);
    return r ? "" : r.error().message;
}

TEST(UploadHeaders, CountNamesAndValues) {
    const std::string not_allowed(kHeaderNotAllowed);
    std::vector<Header> sixteen(16, Header{"x-amz-meta-a", "v"});
    EXPECT_EQ(header_verdict(sixteen), "");
    auto seventeen = sixteen;
    seventeen.push_back({"x-amz-meta-a", "v"});
    EXPECT_EQ(header_verdict(seventeen), kTooManyHeaders);
    // The count is judged before any header: seventeen bad ones are still too many.
    EXPECT_EQ(header_verdict(std::vector<Header>(17, Header{"Authorization", "x"})), kTooManyHeaders);

    struct Case {
        Header header;
        std::string_view expected;
    };
    const Case cases[] = {
        {{"Content-Type", "text/plain; charset=utf-8"}, ""},
        {{"CONTENT-MD5", "1B2M2Y8AsgTpgAmY7PhCfg=="}, ""},
        {{"X-Amz-Meta-Owner", "Nguyễn Văn A"}, ""},
        {{"x-amz-meta-note", "a\u00A0b"}, ""},  // only controls are refused in a value
        {{"x-amz-meta-a", std::string(1024, 'v')}, ""},
        {{"x-amz-security-token", "t"}, not_allowed},
        {{"X-Amz-Security-Token", "t"}, not_allowed},
        {{"Authorization", "AWS4-HMAC-SHA256 ..."}, not_allowed},
        {{"Host", "elsewhere"}, not_allowed},
        {{"Content-Length", "1"}, not_allowed},
        {{"x-amz", "v"}, not_allowed},
        {{"x-amz-meta_owner", "v"}, not_allowed},
        {{"x-amz-meta owner", "v"}, not_allowed},
        {{"x-amz-meta-a", "a\tb"}, not_allowed},
        {{"x-amz-meta-a", "a\r\nX-Injected: 1"}, not_allowed},
        {{"x-amz-meta-a", "a\u0085b"}, not_allowed},
        {{"x-amz-meta-a", std::string(1025, 'v')}, not_allowed},
        {{"x-amz-meta-é", "v"}, not_allowed},
    };
    for (const auto& c : cases) EXPECT_EQ(header_verdict({c.header}), c.expected) << c.header.name;
    EXPECT_EQ(header_verdict({}), "");
    // Headers are judged in order: one bad header anywhere refuses the list.
    EXPECT_EQ(header_verdict({{"Content-Type", "a"}, {"Authorization", "b"}}), not_allowed);
}

TEST(TransferAddress, RefusesTheLiteralRangesAndTheirMappedForms) {
    for (const char* ip : {"127.0.0.1", "127.255.0.9", "10.0.0.1", "172.16.5.5", "192.168.0.1", "169.254.1.1",
                           "0.0.0.0", "255.255.255.255", "::", "::1", "fd12::3", "fe80::1",
                           "::ffff:127.0.0.1", "::ffff:10.1.1.1", "::ffff:192.168.1.1", "not an address", ""})
        EXPECT_FALSE(transfer_address_allowed(ip)) << ip;
    for (const char* ip : {"93.184.216.34", "172.32.0.1", "2001:db8::1", "::ffff:93.184.216.34"})
        EXPECT_TRUE(transfer_address_allowed(ip)) << ip;
}

std::string error_body(std::string_view code) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Error><Code>" + std::string(code) +
           "</Code><Message>m</Message></Error>";
}

TEST(S3ErrorCode, TakesAShortAlphanumericCodeFromTheFirst4096Bytes) {
    struct Case {
        std::uint16_t status;
        std::string body;
        std::string expected;
    };
    const std::string far_code = std::string(4100, ' ') + "<Code>NoSuchKey</Code>";
    std::string cut_character = error_body("NoSuchKey") + "<Message>";
    cut_character.resize(4095, 'x');
    cut_character += "\xE1\xBB\x87 and more";  // a three-byte letter that the 4096-byte cut splits
    std::string invalid_early = error_body("NoSuchKey");
    invalid_early.insert(invalid_early.find("<Message>"), "\xFF");
    const Case cases[] = {
        {403, error_body("AccessDenied"), "status:403:AccessDenied"},
        {404, error_body("NoSuchKey"), "status:404:NoSuchKey"},
        {404, error_body(std::string(63, 'A')), "status:404:" + std::string(63, 'A')},
        {404, error_body(std::string(64, 'A')), "status:404"},
        {404, error_body("No-Such-Key"), "status:404"},
        {404, error_body("No Such"), "status:404"},
        {404, error_body(""), "status:404:"},
        {404, "<Code>NoSuchKey", "status:404:NoSuchKey"},  // no closing tag: to the end
        {404, far_code, "status:404"},                     // past byte 4096
        {404, invalid_early, "status:404"},                // not UTF-8
        {404, cut_character, "status:404:NoSuchKey"},      // our cut is not the body's fault
        {500, "", "status:500"},
        {301, "", "status:301"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(s3_error_code(c.status, c.body), c.expected) << c.body.substr(0, 60);
}

TEST(TransferProgress, OneReportPerIntervalTheFirstAtOnce) {
    auto now = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
    std::vector<std::uint64_t> seen;
    TransferProgress progress(
        "t1", [&] { return now; },
        [&](const std::string& id, std::uint64_t bytes) {
            EXPECT_EQ(id, "t1");
            seen.push_back(bytes);
        });
    progress.report(10);
    now += std::chrono::milliseconds(199);
    progress.report(20);
    now += std::chrono::milliseconds(1);
    progress.report(30);
    progress.report(40);
    now += std::chrono::seconds(5);
    progress.report(50);
    EXPECT_EQ(seen, (std::vector<std::uint64_t>{10, 30, 50}));
}

}  // namespace
}  // namespace nalvo::shell::commands
