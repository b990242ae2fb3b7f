// The transfer commands against Swift's S3 API with real signature checks, reached over TLS through
// a front with a throwaway certificate for s3.nalvo.test. The fixture (peer/swift_up.sh) starts
// Swift once per run; the tests presign as a bucket owner does.
#include <gtest/gtest.h>

#include <fstream>
#include <random>

#include "s3_fixture.hpp"
#include "swift_store.hpp"
#include "user_folders.hpp"

namespace nalvo::shell::commands {
namespace {

using nalvo::shell::testing::read_all;
using nalvo::shell::testing::S3Commands;
using nalvo::testing::TempDir;
using nlohmann::json;

// Runs the S3 commands against a live Swift store and checks bytes, headers and error codes from
// end to end. A test scripts the file dialogs first, lets a pick command turn the path into a
// token, and then hands that token with a presigned URL to an upload or download. Steps that are
// the bucket owner's, such as opening and completing a multipart upload or reading stored headers,
// go straight to the store through owner_request. Contents come from fixed seeds, so a failing run
// can be repeated with the same bytes.
std::string random_bytes(std::size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::string out(n, '\0');
    for (auto& c : out) c = static_cast<char>(gen());
    return out;
}

// The text between the first <tag> and </tag>.
std::string xml_value(const std::string& xml, const std::string& tag) {
    // Only a tag written without attributes matches, and a tag that is absent gives an empty
    // string, which callers check before they use the value.
    const auto open = xml.find("<" + tag + ">");
    if (open == std::string::npos) return {};
    // The 2 counts the angle brackets: for UploadId found at position 0 the text starts at 8 + 2 =
    // 10.
    const auto start = open + tag.size() + 2;
    return xml.substr(start, xml.find("</" + tag + ">", start) - start);
}

class Swift : public ::testing::Test {
protected:
    // A fatal failure in SetUp keeps the test body from running, so an unready store is reported
    // once and not as a row of failed transfers.
    void SetUp() override { ASSERT_TRUE(store_.ready()); }

    // The URL is good for 300 seconds from now unless a test moves the signing time or the
    // lifetime. Whoever uses the URL must send each header listed in signed_headers with the same
    // value, or the signature no longer fits.
    std::string presign(std::string method, std::string_view key,
                        std::map<std::string, std::string> query = {},
                        std::chrono::system_clock::time_point at = std::chrono::system_clock::now(),
                        std::chrono::seconds expires = std::chrono::seconds(300),
                        std::map<std::string, std::string> signed_headers = {}) const {
        return store_.presign(std::move(method), key, std::move(query), at, expires,
                              std::move(signed_headers));
    }
    core::http::Response owner_request(std::string method, std::string url, std::string body = {}) const {
        return store_.owner_request(std::move(method), std::move(url), std::move(body));
    }
    TransferOptions options() const { return store_.options(); }

    // Uses EXPECT because a fatal assertion cannot stand in a function that returns a value. On
    // failure the caller gets an empty token, and the error answer is not indexed as if it were a
    // list.
    std::string pick(S3Commands& s3, const std::filesystem::path& path) {
        s3.dialogs->answer_open({path});
        auto picked = s3.call("s3_pick_upload", json::object());
        EXPECT_TRUE(picked.ok && picked.value.size() == 1) << picked.value.dump();
        return picked.ok && picked.value.size() == 1 ? picked.value[0]["token"].get<std::string>() : "";
    }

    nalvo::shell::testing::SwiftStore store_;
};

TEST_F(Swift, AFileSentInThreeRangesComesBackWhole) {
    TempDir dir;
    S3Commands s3(options());
    // 11 MiB splits into two parts of 5 MiB and a rest of 1 MiB; S3 sets a minimum of 5 MiB for
    // every part but the last.
    const std::string content = random_bytes((11u << 20), 11);
    std::ofstream(dir / "big.bin", std::ios::binary) << content;
    const std::string token = pick(s3, dir / "big.bin");
    const std::string key = "multi/big.bin";

    const auto created = owner_request("POST", presign("POST", key, {{"uploads", ""}}));
    ASSERT_EQ(created.status, 200) << created.body;
    const std::string upload_id = xml_value(created.body, "UploadId");
    ASSERT_FALSE(upload_id.empty()) << created.body;

    const std::uint64_t part = 5u << 20;
    // Pairs of offset and length: (0, 5242880), (5242880, 5242880) and (10485760, 1048576). They
    // touch without overlapping, so a wrong offset shows up as different bytes in the download.
    const std::pair<std::uint64_t, std::uint64_t> ranges[] = {
        {0, part}, {part, part}, {2 * part, content.size() - 2 * part}};
    std::string complete = "<CompleteMultipartUpload>";
    for (std::size_t i = 0; i < std::size(ranges); ++i) {
        // S3 numbers parts from 1, so index 0 is sent as part 1.
        const std::string number = std::to_string(i + 1);
        // The one token serves all three ranges. Part number and upload id belong to the signed
        // query, so each part needs its own URL.
        auto done = s3.call(
            "s3_upload", json{{"transferId", "part-" + number},
                              {"token", token},
                              {"url", presign("PUT", key, {{"partNumber", number}, {"uploadId", upload_id}})},
                              {"offset", ranges[i].first},
                              {"length", ranges[i].second}});
        ASSERT_TRUE(done.ok) << done.value.dump();
        const std::string etag = done.value["etag"];
        ASSERT_FALSE(etag.empty());
        // The ETag goes into the completion list exactly as the command returned it, since the
        // store matches it against the part it holds.
        complete += "<Part><PartNumber>" + number + "</PartNumber><ETag>" + etag + "</ETag></Part>";
    }
    complete += "</CompleteMultipartUpload>";
    const auto completed = owner_request("POST", presign("POST", key, {{"uploadId", upload_id}}), complete);
    // S3 may report a failed completion inside a 200 answer, so the real proof is the byte
    // comparison after the download.
    ASSERT_EQ(completed.status, 200) << completed.body;

    s3.dialogs->answer_save(std::optional<std::filesystem::path>(dir / "back.bin"));
    const std::string dest = s3.call("s3_pick_save", json{{"fileName", "back.bin"}}).value["token"];
    auto fetched =
        s3.call("s3_download", json{{"transferId", "get"}, {"token", dest}, {"url", presign("GET", key)}});
    ASSERT_TRUE(fetched.ok) << fetched.value.dump();
    EXPECT_EQ(fetched.value["bytes"], content.size());
    // Compared inside EXPECT_TRUE so that a mismatch does not print megabytes of binary data.
    EXPECT_TRUE(read_all(dir / "back.bin") == content);
    // The page heard how the upload went.
    bool heard = false;
    for (const auto& e : s3.events())
        heard = heard || (e.event == kS3ProgressEvent && e.payload["id"] == "part-1");
    EXPECT_TRUE(heard);
}

TEST_F(Swift, AKeyWithSpacesPlusAndLettersRoundTrips) {
    TempDir dir;
    S3Commands s3(options());
    const std::string content = random_bytes(300000, 7);
    std::ofstream(dir / "src", std::ios::binary) << content;
    const std::string token = pick(s3, dir / "src");
    // The space, the plus and the two UTF-8 bytes of the accented letter must be encoded alike in
    // the URL and in the signed path. A plus read as a space would name another key.
    const std::string key = "a b+c/\xC3\xA9.txt";
    // The metadata header is signed in lower case and sent in mixed case, which is fine because
    // header names ignore case. Content-Type is sent without being signed.
    auto put = s3.call("s3_upload",
                       json{{"transferId", "u"},
                            {"token", token},
                            // Object-storage headers of the request are signed with it.
                            {"url", presign("PUT", key, {}, std::chrono::system_clock::now(),
                                            std::chrono::seconds(300), {{"x-amz-meta-owner", "ngan"}})},
                            {"headers", json::array({json{{"name", "Content-Type"}, {"value", "text/plain"}},
                                                     json{{"name", "X-Amz-Meta-Owner"}, {"value", "ngan"}}})},
                            {"offset", 0},
                            {"length", content.size()}});
    ASSERT_TRUE(put.ok) << put.value.dump();
    // The quotes are part of the ETag and must survive the command.
    EXPECT_TRUE(put.value["etag"].get<std::string>().starts_with("\""));
    s3.dialogs->answer_save(std::optional<std::filesystem::path>(dir / "back"));
    const std::string dest = s3.call("s3_pick_save", json{{"fileName", "back"}}).value["token"];
    auto got =
        s3.call("s3_download", json{{"transferId", "d"}, {"token", dest}, {"url", presign("GET", key)}});
    ASSERT_TRUE(got.ok) << got.value.dump();
    EXPECT_TRUE(read_all(dir / "back") == content);
    const auto head = owner_request("HEAD", presign("HEAD", key));
    EXPECT_EQ(head.header("x-amz-meta-owner"), "ngan");
    EXPECT_EQ(head.header("Content-Type"), "text/plain");
}

TEST_F(Swift, RefusalsCarryTheirObjectStorageCode) {
    TempDir dir;
    S3Commands s3(options());
    std::ofstream(dir / "src", std::ios::binary) << "abc";
    const std::string token = pick(s3, dir / "src");
    s3.dialogs->answer_save(std::optional<std::filesystem::path>(dir / "dest"));
    const std::string dest = s3.call("s3_pick_save", json{{"fileName", "dest"}}).value["token"];
    // Written after the pick, so the refused downloads have an existing file they could damage.
    std::ofstream(dir / "dest", std::ios::binary) << "earlier";

    std::string tampered = presign("PUT", "refused/k");
    // Changes the last character whatever it was: a 0 becomes 1, anything else becomes 0.
    tampered.back() = tampered.back() == '0' ? '1' : '0';
    const auto hour_ago = std::chrono::system_clock::now() - std::chrono::hours(1);
    struct Case {
        std::string command;
        std::string url;
        std::string expected;
    };
    // The second URL is signed for GET but used for a PUT, and the method is part of the
    // signature. The third was signed an hour ago for 60 seconds, so it ran out 59 minutes ago.
    // The fourth is signed correctly and fails only on the key.
    const Case cases[] = {
        {"s3_upload", tampered, "status:403:SignatureDoesNotMatch"},
        {"s3_upload", presign("GET", "refused/k"), "status:403:SignatureDoesNotMatch"},
        {"s3_download", presign("GET", "refused/k", {}, hour_ago, std::chrono::seconds(60)),
         "status:403:AccessDenied"},
        {"s3_download", presign("GET", "no/such/key"), "status:404:NoSuchKey"},
    };
    for (const auto& c : cases) {
        json args{{"transferId", "t"}, {"url", c.url}};
        if (c.command == "s3_upload") {
            args["token"] = token;
            args["offset"] = 0;
            args["length"] = 3;
        } else {
            args["token"] = dest;
        }
        auto answered = s3.call(c.command, args);
        EXPECT_FALSE(answered.ok) << c.expected;
        EXPECT_EQ(answered.value, c.expected);
    }
    EXPECT_EQ(read_all(dir / "dest"), "earlier");
    // The exact listing also shows that no temporary file stayed behind.
    EXPECT_EQ(nalvo::shell::testing::names_in(dir.path()), (std::vector<std::string>{"dest", "src"}));
}

TEST_F(Swift, TheNameMapAloneReachesNoLoopbackAddress) {
    TempDir dir;
    TransferOptions o = options();
    // Only the address list is emptied; the name still maps to the local front, so the refusal
    // must come from the address check.
    o.seam_for_test.allowed_addresses.clear();
    S3Commands s3(o);
    std::ofstream(dir / "src", std::ios::binary) << "abc";
    const std::string token = pick(s3, dir / "src");
    auto answered = s3.call("s3_upload", json{{"transferId", "t"},
                                              {"token", token},
                                              {"url", presign("PUT", "never/k")},
                                              {"offset", 0},
                                              {"length", 3}});
    EXPECT_FALSE(answered.ok);
    EXPECT_EQ(answered.value, kTransferHostNotAllowed);
    // No connection at the front means the refusal came before anything was sent, not from the
    // store's answer.
    EXPECT_EQ(store_.front().connection_count(), 0u);
}

}  // namespace
}  // namespace nalvo::shell::commands
