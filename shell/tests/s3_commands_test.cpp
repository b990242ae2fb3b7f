// The object-storage commands through the dispatcher: what the choosers' picks become, how tokens
// live and die, the transfer frame around the service (flags, cancel, progress events, the log).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <set>

#include "core/testing/log_capture.hpp"
#include "s3_fixture.hpp"
#include "shell/download_files.hpp"
#include "user_folders.hpp"

namespace nalvo::shell::commands {
namespace {

using nalvo::shell::testing::names_in;
using nalvo::shell::testing::read_all;
using nalvo::shell::testing::S3Commands;
using nalvo::shell::testing::TlsStore;
using nalvo::shell::testing::UserFolders;
using nalvo::testing::Hold;
using nalvo::testing::ScriptedAnswer;
using nalvo::testing::TempDir;
using nlohmann::json;

// Exercises the S3 commands with scripted dialogs and, where a transfer is needed, a local TLS
// store that answers by method and path. Picks enter tokens in a shared table, uploads and
// downloads look their file up there, and a running transfer can be cancelled through the id it
// was started with. Dialog and store answers must be scripted before the call that meets them.
// Some tests then read the shared tables directly, holding the mutex that belongs to each.
void write_file(const std::filesystem::path& path, std::string_view bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

bool is_token(const json& value) {
    // The type is checked first because get_ref throws on a value that is not a string.
    if (!value.is_string()) return false;
    const auto& t = value.get_ref<const std::string&>();
    // A token is exactly 32 lowercase hex digits; upper case or a shorter string fails.
    return t.size() == 32 && t.find_first_not_of("0123456789abcdef") == std::string::npos;
}

TEST(S3PickUpload, KeepsRegularFilesInChooserOrder) {
    TempDir dir;
    S3Commands s3;
    write_file(dir / "b.txt", "bb");
    write_file(dir / "a.txt", "a");
    // The target does not exist, so the link has no regular file behind it.
    std::filesystem::create_symlink(dir / "gone", dir / "dangling");
    std::filesystem::create_directory(dir / "folder");
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);  // never opened: a reader would wait forever
    std::filesystem::create_symlink(dir / "a.txt", dir / "link-to-a");
    // Eight picks go in and four come out. The dangling link, the empty entry, the folder and the
    // fifo are dropped without failing the call, and the others keep their order, including the
    // second b.txt.
    s3.dialogs->answer_open({dir / "b.txt", dir / "dangling", std::nullopt, dir / "folder", dir / "fifo",
                             dir / "a.txt", dir / "link-to-a", dir / "b.txt"});
    auto answered = s3.call("s3_pick_upload", json{{"title", "Pick"}});
    ASSERT_TRUE(answered.ok) << answered.value.dump();
    const auto& list = answered.value;
    ASSERT_EQ(list.size(), 4u);
    // A link is listed under its own name but with the size of its target, so link-to-a has 1
    // byte.
    const std::vector<std::pair<std::string, std::uint64_t>> expected{
        {"b.txt", 2}, {"a.txt", 1}, {"link-to-a", 1}, {"b.txt", 2}};
    std::set<std::string> tokens;
    for (std::size_t i = 0; i < list.size(); ++i) {
        // Exactly token, name and size: the full path is not among what the page receives.
        EXPECT_EQ(list[i].size(), 3u);
        EXPECT_TRUE(is_token(list[i]["token"])) << list[i].dump();
        EXPECT_EQ(list[i]["name"], expected[i].first);
        EXPECT_EQ(list[i]["size"], expected[i].second);
        tokens.insert(list[i]["token"].get<std::string>());
    }
    // One file picked twice has two tokens, both naming it.
    EXPECT_EQ(tokens.size(), 4u);
    // The first and last entries have different tokens, yet both lead back to the same path.
    EXPECT_EQ(picked_file_path(*s3.s3, list[0]["token"]).value(), dir / "b.txt");
    EXPECT_EQ(picked_file_path(*s3.s3, list[3]["token"]).value(), dir / "b.txt");
    // Asserted, not expected, because the next line indexes the list.
    ASSERT_EQ(s3.dialogs->open_requests().size(), 1u);
    EXPECT_EQ(s3.dialogs->open_requests()[0].title, "Pick");

    // Closed without a choice: an empty list, no token made.
    auto closed = s3.call("s3_pick_upload", json::object());
    ASSERT_TRUE(closed.ok);
    EXPECT_EQ(closed.value, json::array());
    EXPECT_EQ(s3.dialogs->open_requests()[1].title, std::nullopt);
    std::lock_guard lock(s3.s3->picked_mutex);
    // Still the four tokens of the first pick, so the closed dialog added none.
    EXPECT_EQ(s3.s3->picked.size(), 4u);
}

TEST(S3PickSave, OffersTheCleanedNameInDownloadsAndMakesNothing) {
    S3Commands s3;
    {
        // The folders live only inside this block, so they are gone before the second block sets
        // up a profile without Downloads.
        UserFolders folders;
        const auto chosen = folders.downloads() / "chosen.txt";
        s3.dialogs->answer_save(std::optional<std::filesystem::path>(chosen));
        auto answered = s3.call("s3_pick_save", json{{"fileName", "../a:b*.txt"}, {"title", "Save as"}});
        ASSERT_TRUE(answered.ok) << answered.value.dump();
        EXPECT_TRUE(is_token(answered.value["token"]));
        // The name returned is the one the user chose, not the one that was offered.
        EXPECT_EQ(answered.value["name"], "chosen.txt");
        EXPECT_EQ(answered.value.size(), 2u);
        EXPECT_EQ(picked_file_path(*s3.s3, answered.value["token"]).value(), chosen);
        // Picking a destination only records the path; creating the file is left to the download.
        EXPECT_FALSE(std::filesystem::exists(chosen));
        const auto asked = s3.dialogs->save_requests().back();
        // The first check ties the offer to the shared cleaning function, the second pins its
        // result: the leading dots go, and the slash, colon and star each become an underscore.
        EXPECT_EQ(asked.default_name, sanitize_file_name("../a:b*.txt"));
        EXPECT_EQ(asked.default_name, "_a_b_.txt");
        EXPECT_EQ(asked.title, "Save as");
        EXPECT_EQ(asked.start_folder, folders.downloads());
    }
    {
        // Without a Downloads folder the chooser starts where it likes, not in the profile.
        UserFolders folders(/*with_downloads=*/false);
        auto closed = s3.call("s3_pick_save", json{{"fileName", "x"}});
        ASSERT_TRUE(closed.ok);
        // A closed save dialog answers null, where a closed upload dialog answers an empty list.
        EXPECT_TRUE(closed.value.is_null());
        EXPECT_EQ(s3.dialogs->save_requests().back().start_folder, std::nullopt);
    }
    // A failure from the dialog must reach the page as a failed call with its code unchanged, so
    // that it is not mistaken for a closed dialog.
    s3.dialogs->answer_save(core::fail(std::string(platform::kNotALocalFile)));
    auto remote = s3.call("s3_pick_save", json{{"fileName", "x"}});
    EXPECT_FALSE(remote.ok);
    EXPECT_EQ(remote.value, platform::kNotALocalFile);
}

TEST(S3Tokens, ServeEitherTransferUntilForgotten) {
    TlsStore store;
    TempDir dir;
    S3Commands s3(store.options());
    write_file(dir / "f.bin", "payload");
    store.peer.on("PUT", "/b/k", ScriptedAnswer{.status = 200, .headers = {{"ETag", "\"1\""}}});
    store.peer.on("GET", "/b/k", ScriptedAnswer{.status = 200, .body = "fresh"});
    s3.dialogs->answer_open({dir / "f.bin"});
    const std::string token = s3.call("s3_pick_upload", json::object()).value[0]["token"];
    const json upload{
        {"transferId", "u1"}, {"token", token}, {"url", store.url("/b/k")}, {"offset", 0}, {"length", 7}};
    // Missing or null headers both mean none.
    for (const json& args : {upload, [&] {
                                 json with_null = upload;
                                 with_null["headers"] = nullptr;
                                 return with_null;
                             }()}) {
        auto done = s3.call("s3_upload", args);
        ASSERT_TRUE(done.ok) << done.value.dump();
        // Comparing the whole object also proves that etag is the only field.
        EXPECT_EQ(done.value, (json{{"etag", "\"1\""}}));
    }
    // The same token, used as a destination, names that same file.
    auto fetched =
        s3.call("s3_download", json{{"transferId", "d1"}, {"token", token}, {"url", store.url("/b/k")}});
    ASSERT_TRUE(fetched.ok) << fetched.value.dump();
    // The 5 bytes of "fresh" replace the 7 of "payload", so leftovers of the longer old content
    // would show in the comparison below.
    EXPECT_EQ(fetched.value["bytes"], 5);
    EXPECT_EQ(fetched.value["path"], (dir / "f.bin").string());
    EXPECT_EQ(read_all(dir / "f.bin"), "fresh");

    EXPECT_TRUE(s3.call("s3_forget", json{{"token", token}}).ok);
    // Forgetting a token that was never issued succeeds too, so the page need not track which
    // tokens are still alive.
    EXPECT_TRUE(s3.call("s3_forget", json{{"token", "never-issued"}}).ok);
    // These are the arguments that worked before and the file is still there; only the forgotten
    // token makes the difference.
    auto after = s3.call("s3_upload", upload);
    EXPECT_FALSE(after.ok);
    EXPECT_EQ(after.value, kUnknownFile);
    // Every transfer's flag is gone once it ended, whatever the outcome.
    std::lock_guard lock(s3.s3->transfers_mutex);
    // The uploads that succeeded and the one refused for its token must all have left the table
    // empty.
    EXPECT_TRUE(s3.s3->transfers.empty());
}

TEST(S3Cancel, StopsAHeldDownloadAndRemovesItsTemporaryFile) {
    TlsStore store;
    TempDir dir;
    // Only the cancel can end this download: the stall limit is far beyond the test's wait.
    auto options = store.options();
    options.timeouts.stall = std::chrono::hours(1);
    S3Commands s3(options);
    write_file(dir / "dest", "earlier");
    ScriptedAnswer held{.status = 200, .body = std::string(100000, 'x')};
    // The hold stops the store at the body, which keeps the download running for as long as the
    // test needs.
    held.hold_body = std::make_shared<Hold>();
    store.peer.on("GET", "/held", held);
    s3.dialogs->answer_save(std::optional<std::filesystem::path>(dir / "dest"));
    const std::string token = s3.call("s3_pick_save", json{{"fileName", "dest"}}).value["token"];
    // Cancelling an unknown id succeeds and leaves no mark: the download started next under the
    // same id still runs.
    EXPECT_TRUE(s3.call("s3_cancel", json{{"transferId", "d1"}}).ok);  // nothing runs under that id yet
    // Started without waiting, because a blocking call could not return before the cancel that
    // ends it.
    auto running =
        s3.start("s3_download", json{{"transferId", "d1"}, {"token", token}, {"url", store.url("/held")}});
    // The cancel must wait until the store has reached the hold. Sent earlier, it could find no
    // transfer under d1 and do nothing, like the one above, and the download would stay held.
    ASSERT_TRUE(held.hold_body->wait_reached());
    EXPECT_TRUE(s3.call("s3_cancel", json{{"transferId", "d1"}}).ok);
    auto answered = running.wait();
    EXPECT_FALSE(answered.ok);
    EXPECT_EQ(answered.value, kTransferCancelled);
    // The earlier content must survive, and the listing below must show no other file: a cancelled
    // download may neither touch its destination nor leave a partial file.
    EXPECT_EQ(read_all(dir / "dest"), "earlier");
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"dest"});
    EXPECT_TRUE(s3.events().empty());  // no body byte was read
}

// The whole range has gone out and the store sits on its answer: only the cancel ends the upload,
// and it is told as cancelled, not as the failed exchange the abort leaves behind.
TEST(S3Cancel, StopsAnUploadWaitingForItsAnswer) {
    TlsStore store;
    TempDir dir;
    auto options = store.options();
    options.timeouts.stall = std::chrono::hours(1);
    S3Commands s3(options);
    write_file(dir / "f.bin", "0123456789");
    ScriptedAnswer held{.status = 200, .headers = {{"ETag", "\"late\""}}};
    // Here the answer's head is held, so the upload has sent its body and has nothing left to do
    // but wait.
    held.hold_head = std::make_shared<Hold>();
    store.peer.on("PUT", "/b/held", held);
    s3.dialogs->answer_open({dir / "f.bin"});
    const std::string token = s3.call("s3_pick_upload", json::object()).value[0]["token"];
    auto running = s3.start("s3_upload", json{{"transferId", "u1"},
                                              {"token", token},
                                              {"url", store.url("/b/held")},
                                              {"offset", 0},
                                              {"length", 10}});
    ASSERT_TRUE(held.hold_head->wait_reached());
    // Confirms that all 10 bytes had arrived before the cancel, so this is not a transfer stopped
    // halfway.
    EXPECT_EQ(store.peer.requests()[0].body, "0123456789");
    EXPECT_TRUE(s3.call("s3_cancel", json{{"transferId", "u1"}}).ok);
    auto answered = running.wait();
    EXPECT_FALSE(answered.ok);
    EXPECT_EQ(answered.value, kTransferCancelled);
    // Released only after the outcome was read, so the late 200 cannot be what ended the upload.
    held.hold_head->release();
    EXPECT_EQ(read_all(dir / "f.bin"), "0123456789");
    std::lock_guard lock(s3.s3->transfers_mutex);
    // A cancelled upload must clear its entry as well, or its id would stay taken in the table.
    EXPECT_TRUE(s3.s3->transfers.empty());
}

// A presigned URL is a credential: whatever becomes of the transfer, its signature is not logged.
TEST(S3Log, SignedUrlsNeverReachTheLog) {
    TlsStore store;
    TempDir dir;
    S3Commands s3(store.options());
    write_file(dir / "f.bin", "0123456789");
    store.peer.on("PUT", "/b/ok", ScriptedAnswer{.status = 200});
    store.peer.on("GET", "/b/ok", ScriptedAnswer{.status = 200, .body = "x"});
    // Any path without its own answer is refused with 403, which covers the denied URL for both
    // PUT and GET.
    store.peer.set_fallback(
        ScriptedAnswer{.status = 403, .body = "<Error><Code>AccessDenied</Code></Error>"});
    s3.dialogs->answer_open({dir / "f.bin"});
    const std::string token = s3.call("s3_pick_upload", json::object()).value[0]["token"];
    s3.dialogs->answer_save(std::optional<std::filesystem::path>(dir / "back"));
    const std::string dest = s3.call("s3_pick_save", json{{"fileName", "back"}}).value["token"];
    const std::string query = "?X-Amz-Credential=AKIDLOGCHECK&X-Amz-Signature=5ec7e75160a7";
    // Captured at Debug so that detailed lines are searched too, and begun after the picks so that
    // the lines come from the transfers.
    nalvo::testing::LogCapture capture(core::log::Level::Debug);
    // Four ways for a URL to end up in a message: accepted, refused by the store, plain http, and
    // a numeric loopback address in place of the host name.
    for (const std::string& url :
         {store.url("/b/ok" + query), store.url("/b/denied" + query),
          "http://" + store.host() + "/b/ok" + query,
          "https://127.0.0.1:" + std::to_string(store.peer.port()) + "/b/ok" + query}) {
        (void)s3.call(
            "s3_upload",
            json{{"transferId", "u"}, {"token", token}, {"url", url}, {"offset", 0}, {"length", 10}});
        (void)s3.call("s3_download", json{{"transferId", "d"}, {"token", dest}, {"url", url}});
    }
    const auto lines = capture.lines();
    // Without this check an empty capture would let the loop below pass without testing anything.
    EXPECT_FALSE(lines.empty()) << "the refused transfers are logged";
    for (const auto& line : lines) {
        // The secret parts are searched for on their own, so a URL that was cut short or rewritten
        // is caught as well.
        EXPECT_EQ(line.message.find("5ec7e75160a7"), std::string::npos) << line.message;
        EXPECT_EQ(line.message.find("AKIDLOGCHECK"), std::string::npos) << line.message;
    }
}

TEST(S3Progress, EventsCarryTheTransferIdAndTheCount) {
    TlsStore store;
    TempDir dir;
    S3Commands s3(store.options());
    write_file(dir / "f.bin", "0123456789");
    store.peer.set_fallback(ScriptedAnswer{.status = 200});
    s3.dialogs->answer_open({dir / "f.bin"});
    const std::string token = s3.call("s3_pick_upload", json::object()).value[0]["token"];
    // Offset 2 and length 8 send the last 8 of the 10 bytes, so a count of the range differs from
    // a position in the file.
    auto done = s3.call("s3_upload", json{{"transferId", "up-7"},
                                          {"token", token},
                                          {"url", store.url("/b/k")},
                                          {"offset", 2},
                                          {"length", 8}});
    ASSERT_TRUE(done.ok) << done.value.dump();
    const auto events = s3.events();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events[0].event, kS3ProgressEvent);
    // The count is 8, the bytes sent from the range, and not 10, the place reached in the file. A
    // range this small is already complete in the first event.
    EXPECT_EQ(events[0].payload, (json{{"id", "up-7"}, {"bytes", 8}}));
}

}  // namespace
}  // namespace nalvo::shell::commands
