// update_install end to end against a release host behind TLS: a release signed right replaces
// the executable and restarts once; every bad signature, a refused or oversized download and a
// stalled one fail with their kind, one failure event and log line, and leave the folder as it was.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/testing/log_capture.hpp"
#include "update_fixture.hpp"

namespace nalvo::shell::commands::update {
namespace {

using nalvo::shell::testing::entries_of;
using nalvo::shell::testing::failure_json;
using nalvo::shell::testing::read_bytes;
using nalvo::shell::testing::release_key;
using nalvo::shell::testing::ReleaseHost;
using nalvo::shell::testing::ReleaseKey;
using nalvo::shell::testing::UpdateRig;
using nalvo::testing::Hold;
using nalvo::testing::LogCapture;
using nalvo::testing::ScriptedAnswer;
using nlohmann::json;

// The script itself takes 22 bytes and the padding 100000, so a release is 100022 bytes. A shell
// reads the run of # as a comment, and the cases below use the length: byte 5000 lies in the
// padding, and the download limit is set just under the total.
const std::string kNewBytes = "#!/bin/sh\necho 1.0.70\n" + std::string(100000, '#');

// Builds the payload a progress event is compared with. A failure arrives as ordered_json with
// kind before detail, so it is dumped and parsed again into plain json, which sorts them as
// detail, kind. A null failure stays null, so the member is present either way.
json progress(std::uint64_t downloaded, json total, bool done, const nlohmann::ordered_json& failure) {
    // The event's payload is a plain value: its members in byte order.
    return {{"downloaded", downloaded},
            {"total", total},
            {"done", done},
            {"failure", failure.is_null() ? json() : core::parse_untrusted(core::dump(failure)).value()}};
}

TEST(UpdateInstall, ReplacesTheExecutableWithTheVerifiedReleaseAndRestartsOnce) {
    ReleaseHost host;
    UpdateRig rig(host);
    host.publish("1.0.70", kNewBytes, release_key().signature(kNewBytes, "version:1.0.70"));
    ASSERT_TRUE(rig.call("update_check").value["available"]);
    // Opened before the install, because afterwards the same path leads to the new file. The
    // descriptor holds on to the old inode, which shows whether the file was swapped or
    // overwritten in place.
    const int before = ::open(rig.executable().c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(before, 0);
    // Capturing starts after the check, so the exact comparison of messages further down covers
    // the install alone.
    LogCapture log(core::log::Level::Info);

    auto answered = rig.call("update_install");
    ASSERT_TRUE(answered.ok) << answered.value.dump();
    EXPECT_EQ(read_bytes(rig.executable()), kNewBytes);
    struct stat st {};
    ASSERT_EQ(::stat(rig.executable().c_str(), &st), 0);
    // The mask drops the file type and keeps the permission, setuid, setgid and sticky bits. 0755
    // is the mode the rig gave the old executable, so the replacement must be runnable too.
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    // A descriptor opened before the install still reads the previous executable.
    char old[64] = {};
    const auto n = ::pread(before, old, sizeof old, 0);
    ::close(before);
    // The old script is 22 bytes and fits the buffer whole. A failed read gives -1, which becomes
    // an empty string and fails the comparison.
    EXPECT_EQ(std::string(old, n > 0 ? static_cast<std::size_t>(n) : 0), UpdateRig::kOldBytes);
    EXPECT_EQ(rig.restarts.load(), 1);
    // The previous executable is kept beside it as a link until the restart.
    const auto names = entries_of(rig.folder.path());
    // One entry is the new executable and the other the kept link, whose name is left open. A
    // temporary download left behind would make a third.
    ASSERT_EQ(names.size(), 2u);
    for (const auto& name : names) {
        if (name != "nalvo") {
            EXPECT_EQ(read_bytes(rig.folder / name), UpdateRig::kOldBytes) << name;
        }
    }

    // The clock never moved: the first chunk was reported at once, then the end of the download.
    const auto events = rig.events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].name, kProgressEvent);
    // The total is known from the first event on, here 100022. The downloaded count is only
    // required to be above zero, since the size of the first chunk depends on the transfer.
    EXPECT_EQ(events[0].payload["total"], kNewBytes.size());
    EXPECT_GT(events[0].payload["downloaded"].get<std::uint64_t>(), 0u);
    // The closing event carries no final count: downloaded is 0 and total is null, and done alone
    // marks the end.
    EXPECT_EQ(events[1].payload, progress(0, nullptr, true, nullptr));
    EXPECT_EQ(log.messages(kLogTarget), std::vector<std::string>{"update 1.0.70 installed, restarting"});
    // A restart that returned (only this stand-in does) leaves the install flag set, as a real one would.
    EXPECT_TRUE(rig.update->installing.load());
}

struct BadRelease {
    std::string what;
    // Sets up the host for release 1.0.70 at /nalvo-1.0.70.
    std::function<void(ReleaseHost&)> publish;
    // Handed to the rig when it is built, before publish runs.
    commands::update::UpdaterOptions options;
    InstallFailureKind kind;
    // The exact text expected; when empty, only the start of a network failure's text is compared.
    std::string detail;
};

// Changes the comment and leaves both signatures in the text as they were. The text must contain
// `from`: otherwise find gives npos and replace throws std::out_of_range.
std::string edit_trusted_comment(std::string text, const std::string& from, const std::string& to) {
    text.replace(text.find(from), from.size(), to);
    return text;
}

// The publish functions run later, once per host, so they copy good_sig. The key may be captured
// by reference because release_key() returns a static that outlives this call.
std::vector<BadRelease> bad_releases() {
    const ReleaseKey& key = release_key();
    const std::string good_sig = key.signature(kNewBytes, "version:1.0.70");
    std::vector<BadRelease> cases;
    auto add = [&](std::string what, std::function<void(ReleaseHost&)> publish, InstallFailureKind kind,
                   std::string detail, commands::update::UpdaterOptions options = {}) {
        cases.push_back({std::move(what), std::move(publish), options, kind, std::move(detail)});
    };
    using K = InstallFailureKind;
    add(
        "one byte of the release changed",
        [=](ReleaseHost& h) {
            std::string changed = kNewBytes;
            // Flips the lowest bit, turning a # (0x23) into a double quote (0x22). The length
            // stays the same, so size cannot give the change away.
            changed[5000] ^= 1;
            h.publish("1.0.70", changed, good_sig);
        },
        K::Signature, std::string(kBadSignature));
    // The signature over the file still matches and the version is still 1.0.70. Only minisign's
    // second signature, which covers the trusted comment, can catch the edit.
    add(
        "the trusted comment edited",
        [=, &key](ReleaseHost& h) {
            const auto text = key.signature_text(kNewBytes, "version:1.0.70 build:1");
            h.publish("1.0.70", kNewBytes,
                      nalvo::shell::testing::b64(edit_trusted_comment(text, "build:1", "build:2")));
        },
        K::Signature, std::string(kBadTrustedComment));
    add(
        "signed with another key",
        [=](ReleaseHost& h) {
            // Static, so minisign makes this second key pair once, when the case first publishes.
            // The rig keeps release_key() as its setting.
            static const ReleaseKey other;
            h.publish("1.0.70", kNewBytes, other.signature(kNewBytes, "version:1.0.70"));
        },
        K::Signature, std::string(kOtherKey));
    add(
        "the legacy signature",
        [=, &key](ReleaseHost& h) {
            h.publish("1.0.70", kNewBytes, key.signature(kNewBytes, "version:1.0.70", /*legacy=*/true));
        },
        K::Signature, std::string(kUnsupportedAlgorithm));
    add(
        "a signature that is not base64",
        [=](ReleaseHost& h) { h.publish("1.0.70", kNewBytes, "untrusted comment: not encoded"); },
        K::Signature, std::string(kSignatureNotBase64));
    add(
        "a signature that is not text",
        [=](ReleaseHost& h) {
            // The base64 decodes, but 0xff occurs nowhere in valid UTF-8, so the result is not
            // text.
            h.publish("1.0.70", kNewBytes, nalvo::shell::testing::b64("\xff\xfe\x00\x01"));
        },
        K::Signature, std::string(kSignatureNotText));
    // The signature is right for these bytes and this key; only the signed 1.0.71 disagrees with
    // the manifest's 1.0.70.
    add(
        "a signature of another version",
        [=, &key](ReleaseHost& h) {
            h.publish("1.0.70", kNewBytes, key.signature(kNewBytes, "version:1.0.71"));
        },
        K::Signature, std::string(kSignedVersionDiffers));
    add(
        "a signature that names no version",
        [=, &key](ReleaseHost& h) {
            h.publish("1.0.70", kNewBytes, key.signature(kNewBytes, "built by the release job"));
        },
        K::Signature, std::string(kSignedVersionMissing));
    add(
        "the release is not found",
        [=](ReleaseHost& h) {
            h.publish("1.0.70", kNewBytes, good_sig);
            // Must follow publish, which sets an answer for the same path. The manifest stays, so
            // the check still offers the release.
            h.peer.replace("GET", "/nalvo-1.0.70", ScriptedAnswer{.status = 404, .body = "gone"});
        },
        K::Network, "the download failed: status 404");
    commands::update::UpdaterOptions small_cap;
    // 100022 - 2 gives a limit of 100020 bytes.
    small_cap.download_limit = kNewBytes.size() - 2;
    add(
        "two bytes past the download limit",
        [=](ReleaseHost& h) { h.publish("1.0.70", kNewBytes, good_sig); }, K::Network,
        "the download failed: " + std::string(kReleaseTooLarge), small_cap);
    commands::update::UpdaterOptions impatient;
    // One second without progress ends the transfer, so the held body below, which nothing here
    // releases, fails the install quickly.
    impatient.low_speed_time = std::chrono::seconds(1);
    add(
        "a stalled download",
        [=](ReleaseHost& h) {
            h.publish("1.0.70", kNewBytes, good_sig);
            h.peer.replace(
                "GET", "/nalvo-1.0.70",
                ScriptedAnswer{.status = 200, .body = kNewBytes, .hold_body = std::make_shared<Hold>()});
        },
        K::Network, "", impatient);
    return cases;
}

// Each case gets its own host and rig, so files, events and the install flag from one cannot reach
// the next.
TEST(UpdateInstall, EveryBadReleaseFailsWithItsKindAndLeavesNothingBehind) {
    for (const auto& c : bad_releases()) {
        SCOPED_TRACE(c.what);
        ReleaseHost host;
        UpdateRig::Options options;
        options.updater = c.options;
        UpdateRig rig(host, options);
        c.publish(host);
        // The check succeeds even for a badly signed release: the signature is judged during the
        // install.
        ASSERT_TRUE(rig.call("update_check").value["available"]);
        LogCapture log(core::log::Level::Warn);

        auto answered = rig.call("update_install");
        ASSERT_FALSE(answered.ok);
        EXPECT_EQ(answered.value["kind"], install_failure_kind_json(c.kind));
        // The answer's kind and detail are kept to compare with the event, the log line and the
        // status, which must all tell the same failure.
        const std::string detail = answered.value["detail"];
        const std::string kind = answered.value["kind"];
        if (!c.detail.empty()) {
            EXPECT_EQ(detail, c.detail);
        } else {
            EXPECT_TRUE(detail.starts_with("the download failed: network: ")) << detail;
        }
        EXPECT_EQ(rig.restarts.load(), 0);
        EXPECT_EQ(read_bytes(rig.executable()), UpdateRig::kOldBytes);
        // Neither a partial download nor a link to the old executable may remain.
        EXPECT_EQ(entries_of(rig.folder.path()), std::set<std::string>{"nalvo"});
        EXPECT_FALSE(rig.update->installing.load());
        const auto events = rig.events();
        ASSERT_FALSE(events.empty());
        // Only the last event is compared, because a download that got some way may have reported
        // progress first.
        EXPECT_EQ(events.back().payload, progress(0, nullptr, false, failure_json(kind, detail)));
        EXPECT_EQ(
            log.messages(kLogTarget),
            std::vector<std::string>{"update install failed (" +
                                     std::string(install_failure_kind_log_name(c.kind)) + "): " + detail});
        // The failure is kept for the pages; a new check is needed, and it works.
        auto status = rig.call("update_status").value;
        EXPECT_EQ(status["installFailure"], failure_json(kind, detail));
        EXPECT_FALSE(status["installing"]);
        auto again = rig.call("update_check");
        ASSERT_TRUE(again.ok);
        // The host still serves the same bad release, so it is offered again, and the earlier
        // install failure does not show up as an error of the check.
        EXPECT_TRUE(again.value["available"]);
        EXPECT_EQ(again.value["error"], nullptr);
    }
}

}  // namespace
}  // namespace nalvo::shell::commands::update
