// What update_status and update_check answer as checks and installs come and go: the pending
// release, the kept failures, the one-install-at-a-time flag, and what a manifest becomes.
#include <gtest/gtest.h>

#include <thread>

#include "core/testing/log_capture.hpp"
#include "update_fixture.hpp"

namespace nalvo::shell::commands::update {
namespace {

using nalvo::shell::testing::failure_json;
using nalvo::shell::testing::release_key;
using nalvo::shell::testing::ReleaseHost;
using nalvo::shell::testing::UpdateRig;
using nalvo::testing::Hold;
using nalvo::testing::LogCapture;
using nalvo::testing::ScriptedAnswer;
using nlohmann::json;

// These bytes are what the tests publish as the new executable, and good_signature signs exactly
// them, so a served body that differs would no longer match its signature.
const std::string kBytes = "#!/bin/sh\necho new\n";

// The version goes into the signed comment. Passing another version than the manifest names gives
// a signature that fits the bytes but belongs to a different release, which is how the tests
// provoke a signature failure.
std::string good_signature(const std::string& version) {
    return release_key().signature(kBytes, "version:" + version);
}

TEST(UpdateStatus, BeforeAnyCheckAnswersAFreshStatus) {
    ReleaseHost host;
    for (bool enabled : {true, false}) {
        UpdateRig::Options options;
        options.enabled = enabled;
        UpdateRig rig(host, options);
        auto answered = rig.call("update_status");
        ASSERT_TRUE(answered.ok);
        // Every member, in the order the pages get them.
        const nlohmann::ordered_json expected = {{"enabled", enabled},       {"currentVersion", "1.0.68"},
                                                 {"channel", "stable"},      {"checkedAt", nullptr},
                                                 {"available", false},       {"version", nullptr},
                                                 {"notes", nullptr},         {"date", nullptr},
                                                 {"mandatory", false},       {"error", nullptr},
                                                 {"installBlock", nullptr},  {"installing", false},
                                                 {"installFailure", nullptr}};
        // Comparing the dumped texts checks the order of the members along with their values.
        EXPECT_EQ(answered.value.dump(), expected.dump());
    }
}

// A check leaves two things behind: its own result, which the next check replaces even when it
// fails, and the pending release, which a failed check does not touch. So "available" can be true
// while "version" is null.
TEST(UpdateCheck, AFailedCheckKeepsThePendingReleaseButNotItsVersion) {
    ReleaseHost host;
    UpdateRig rig(host);
    host.publish("1.0.70", kBytes, good_signature("1.0.70"), "/a", "/latest.json",
                 {{"notes", "Better\tthings"}});
    auto good = rig.call("update_check");
    ASSERT_TRUE(good.ok);
    EXPECT_EQ(good.value["checkedAt"], 1'800'000'000);
    EXPECT_EQ(good.value["available"], true);
    EXPECT_EQ(good.value["version"], "1.0.70");
    // The tab is dropped, not turned into a space.
    EXPECT_EQ(good.value["notes"], "Betterthings");
    EXPECT_EQ(good.value["date"], "2026-12-01T10:00:00Z");
    EXPECT_EQ(good.value["mandatory"], false);
    EXPECT_EQ(good.value["error"], nullptr);
    // update_status answers the kept check.
    EXPECT_EQ(rig.call("update_status").value, good.value);

    host.peer.replace("GET", "/latest.json", ScriptedAnswer{.status = 500, .body = "down"});
    rig.clock->advance(60);
    // Capturing starts after the good check, so the list below holds only what the failed one
    // logged.
    LogCapture log(core::log::Level::Warn);
    auto failed = rig.call("update_check");
    // The command itself succeeds; the failure travels in the "error" member of its answer.
    ASSERT_TRUE(failed.ok);
    // A failed check moves the time as well: 1'800'000'000 plus the 60 seconds the clock was
    // advanced.
    EXPECT_EQ(failed.value["checkedAt"], 1'800'000'060);
    EXPECT_EQ(failed.value["available"], true);
    EXPECT_EQ(failed.value["version"], nullptr);
    // The message names the endpoint by its host only, without port or path.
    EXPECT_EQ(failed.value["error"], "update endpoint 127.0.0.1: status 500");
    EXPECT_EQ(log.messages(kLogTarget),
              std::vector<std::string>{"update check failed: update endpoint 127.0.0.1: status 500"});
    EXPECT_EQ(rig.call("update_status").value, failed.value);
}

// A signature failure belongs to one release. It has to outlive further checks that offer the same
// version, or the page would lose the reason, and it has to go once another version is offered.
TEST(UpdateCheck, ASignatureFailureStaysWhileItsReleaseIsOffered) {
    ReleaseHost host;
    UpdateRig rig(host);
    host.publish("1.0.70", kBytes, good_signature("1.0.71"), "/a");
    // The check passes although the signature names 1.0.71: the mismatch only comes out at the
    // install.
    ASSERT_TRUE(rig.call("update_check").ok);
    auto failed = rig.call("update_install");
    ASSERT_FALSE(failed.ok);
    const nlohmann::ordered_json kept = failure_json("signature", kSignedVersionDiffers);
    EXPECT_EQ(failed.value, kept);

    // 1.0.70 offered again: the failure stays.
    auto same = rig.call("update_check");
    EXPECT_EQ(same.value["version"], "1.0.70");
    EXPECT_EQ(same.value["installFailure"], kept);
    // A newer release: it goes.
    host.publish("1.0.71", kBytes, good_signature("1.0.71"), "/b");
    auto newer = rig.call("update_check");
    EXPECT_EQ(newer.value["version"], "1.0.71");
    EXPECT_EQ(newer.value["installFailure"], nullptr);
    // Asking again shows that the failure was removed from the kept state and not merely left out
    // of one answer.
    EXPECT_EQ(rig.call("update_status").value["installFailure"], nullptr);
}

// Unlike a signature failure, a network failure may be gone on the next try, so even a check that
// offers the same 1.0.70 clears it.
TEST(UpdateCheck, OtherFailuresGoWithTheNextCheck) {
    ReleaseHost host;
    UpdateRig rig(host);
    host.publish("1.0.70", kBytes, good_signature("1.0.70"), "/a");
    // publish set up a good download at /a; replacing only that answer leaves the manifest valid.
    host.peer.replace("GET", "/a", ScriptedAnswer{.status = 404});
    ASSERT_TRUE(rig.call("update_check").ok);
    EXPECT_EQ(rig.call("update_install").value["kind"], "network");
    EXPECT_EQ(rig.call("update_check").value["installFailure"], nullptr);
}

// A check clears an older failure when it ends, but here the failure is newer than the start of
// the check. Clearing it would hide an install that failed a moment ago.
TEST(UpdateCheck, AFailureOfAnInstallThatStartedDuringTheCheckSurvivesIt) {
    ReleaseHost host;
    UpdateRig rig(host);
    host.publish("1.0.70", kBytes, good_signature("1.0.70"), "/a");
    ASSERT_TRUE(rig.call("update_check").ok);
    host.peer.replace("GET", "/a", ScriptedAnswer{.status = 404});

    // The next check waits at the manifest while an install starts and fails.
    auto held = std::make_shared<Hold>();
    auto manifest = ScriptedAnswer::json(
        200, core::dump(ReleaseHost::manifest_for("1.0.70", host.url("/a"), good_signature("1.0.70"))));
    // With its head held, the answer does not arrive until release(), which keeps the check in the
    // middle of its work for as long as the test needs.
    manifest.hold_head = held;
    host.peer.replace("GET", "/latest.json", manifest);
    auto check = rig.start("update_check");
    // Without this wait the install could run before the check has begun, and the test would then
    // cover the ordinary order.
    ASSERT_TRUE(held->wait_reached());
    // The install uses the release found by the first check, which stays pending while the second
    // check is still waiting.
    auto install = rig.call("update_install");
    ASSERT_FALSE(install.ok);
    EXPECT_EQ(install.value["kind"], "network");
    held->release();
    auto checked = check.wait();
    ASSERT_TRUE(checked.ok);
    // The check succeeds and still carries the install's failure, member for member.
    EXPECT_EQ(checked.value["installFailure"], install.value);
}

// The first install is stopped at its download, and while it stands there every other command is
// tried against it.
TEST(UpdateInstall, OneAtATimeAndNoCheckMeanwhile) {
    ReleaseHost host;
    UpdateRig rig(host);
    host.publish("1.0.70", kBytes, good_signature("1.0.70"), "/a");
    ASSERT_TRUE(rig.call("update_check").ok);
    auto held = std::make_shared<Hold>();
    host.peer.replace("GET", "/a", ScriptedAnswer{.status = 200, .body = kBytes, .hold_head = held});
    auto first = rig.start("update_install");
    // Once the download request has reached the host, the first install is certain to be under
    // way, so the second call cannot overtake it.
    ASSERT_TRUE(held->wait_reached());

    auto second = rig.call("update_install");
    EXPECT_FALSE(second.ok);
    // A refused install answers a failure object, while the refused check below answers a plain
    // text.
    EXPECT_EQ(second.value, failure_json("other", kAlreadyInstalling));
    auto check = rig.call("update_check");
    EXPECT_FALSE(check.ok);
    EXPECT_EQ(check.value, kBeingInstalled);
    // The status stays readable during an install and is where the pages can see that one is
    // running.
    EXPECT_TRUE(rig.call("update_status").value["installing"]);

    held->release();
    EXPECT_TRUE(first.wait().ok);
    // A single restart shows that the refused second install left no work behind to run later.
    EXPECT_EQ(rig.restarts.load(), 1);
}

// Each block builds its own rig and so starts without a pending release, but all share one host.
// The block that expects no requests at all must therefore stay before the one that really
// downloads.
TEST(UpdateInstall, NeedsACheckThatFoundARelease) {
    ReleaseHost host;
    {
        UpdateRig rig(host);
        auto answered = rig.call("update_install");
        EXPECT_FALSE(answered.ok);
        EXPECT_EQ(answered.value, failure_json("other", kNothingToInstall));
        EXPECT_TRUE(rig.events().empty());
        // A refusal must not leave the flag set, or every later install would be turned away as
        // already running.
        EXPECT_FALSE(rig.update->installing.load());
    }
    {
        UpdateRig::Options off;
        off.enabled = false;
        UpdateRig rig(host, off);
        auto checked = rig.call("update_check");
        // A check with updates turned off is no error: it answers a status without a check time
        // and sends no request.
        ASSERT_TRUE(checked.ok);
        EXPECT_EQ(checked.value["enabled"], false);
        EXPECT_EQ(checked.value["checkedAt"], nullptr);
        EXPECT_EQ(host.peer.request_count(), 0u);
        EXPECT_EQ(rig.call("update_install").value, failure_json("other", kNothingToInstall));
    }
    {
        // A release taken by a failed install is gone: the next install needs a new check.
        UpdateRig rig(host);
        // The signature for 1.0.71 on release 1.0.70 makes the install fail after it has taken the
        // pending release.
        host.publish("1.0.70", kBytes, good_signature("1.0.71"), "/a");
        ASSERT_TRUE(rig.call("update_check").ok);
        EXPECT_EQ(rig.call("update_install").value["kind"], "signature");
        EXPECT_EQ(rig.call("update_install").value, failure_json("other", kNothingToInstall));
    }
}

// By the time the restart is tried, the new file already stands in place of the old one, so a
// failed restart has to undo the exchange.
TEST(UpdateInstall, ARestartThatFailsPutsThePreviousExecutableBack) {
    ReleaseHost host;
    UpdateRig::Options options;
    options.restart = [](const std::filesystem::path&) {
        UpdateError e = UpdateError::of(ErrorKind::Io, "cannot start the new executable: Exec format error");
        e.io_errno = ENOEXEC;
        return UpdateResult<void>(std::unexpected(e));
    };
    UpdateRig rig(host, options);
    host.publish("1.0.70", kBytes, good_signature("1.0.70"), "/a");
    ASSERT_TRUE(rig.call("update_check").ok);
    auto answered = rig.call("update_install");
    // An Io error with ENOEXEC reaches the pages as kind "other", with its message unchanged.
    EXPECT_EQ(answered.value, failure_json("other", "cannot start the new executable: Exec format error"));
    EXPECT_EQ(nalvo::shell::testing::read_bytes(rig.executable()), UpdateRig::kOldBytes);
    // With "nalvo" as the only entry, neither the new file nor the kept copy of the old one
    // remains in the folder.
    EXPECT_EQ(nalvo::shell::testing::entries_of(rig.folder.path()), std::set<std::string>{"nalvo"});
}

TEST(UpdateInstall, APreviousExecutableThatCannotBePutBackRefusesEveryLaterInstall) {
    ReleaseHost host;
    UpdateRig::Options options;
    // The restart function writes into link through a reference, so link has to be declared before
    // the rig that calls it.
    std::filesystem::path link;
    // The restart fails, and the kept executable is gone before it can be put back.
    options.restart = [&link](const std::filesystem::path& exe) {
        // At this moment the folder holds the new executable and the kept one, so the entry that
        // is not exe is the kept one. It is removed after the loop because changing a folder while
        // iterating over it leaves the iteration unspecified.
        for (const auto& e : std::filesystem::directory_iterator(exe.parent_path()))
            if (e.path() != exe) link = e.path();
        std::filesystem::remove(link);
        return UpdateResult<void>(std::unexpected(UpdateError::of(ErrorKind::Other, "exec failed")));
    };
    UpdateRig rig(host, options);
    host.publish("1.0.70", kBytes, good_signature("1.0.70"), "/a");
    ASSERT_TRUE(rig.call("update_check").ok);
    LogCapture log(core::log::Level::Warn);
    auto answered = rig.call("update_install");
    // If no second entry had been found, link would be empty and the expected failure below would
    // mean nothing.
    ASSERT_FALSE(link.empty());
    // The detail is the path where the previous executable was kept, not the reason for the failed
    // restart; that reason goes to the log.
    const nlohmann::ordered_json not_restored = failure_json("not_restored", link.string());
    EXPECT_EQ(answered.value, not_restored);
    EXPECT_EQ(log.messages(kLogTarget),
              std::vector<std::string>{"update install failed (NotRestored): exec failed"});

    // This check makes the release pending again. Without it the install below would be refused
    // for lack of a release, not because of the earlier failure.
    ASSERT_TRUE(rig.call("update_check").ok);
    const auto events_before = rig.events().size();
    EXPECT_EQ(rig.call("update_install").value, not_restored);
    EXPECT_EQ(rig.events().size(), events_before);  // a refusal sends no event
    // The failure also survives the successful check in between, which would have cleared a
    // network failure.
    EXPECT_EQ(rig.call("update_status").value["installFailure"], not_restored);
    // The later install was refused before it got as far as a second restart.
    EXPECT_EQ(rig.restarts.load(), 1);
}

// One run goes through a refused download and a failed check, the two places where a URL could
// slip into a message. Afterwards the log and the answers are searched for both queries and for
// the key setting.
TEST(UpdateCheck, NoQueryOrKeyReachesTheLogOrThePages) {
    ReleaseHost host;
    UpdateRig::Options options;
    options.endpoints = {host.url("/latest.json?token=manifest-secret")};
    UpdateRig rig(host, options);
    const std::string signature = good_signature("1.0.70");
    host.publish("1.0.70", kBytes, signature, "/a");
    // The release URL carries a query of its own, and its download is refused.
    host.peer.replace(
        "GET", "/latest.json",
        ScriptedAnswer::json(200, core::dump(ReleaseHost::manifest_for(
                                      "1.0.70", host.url("/a?sig=artifact-secret"), signature))));
    // The answer is registered without the query: the host serves /a for a request that carries
    // one.
    host.peer.replace("GET", "/a", ScriptedAnswer{.status = 403});
    // Debug level takes in the quieter lines too, which are the likeliest to spell out a URL.
    LogCapture log(core::log::Level::Debug);
    ASSERT_TRUE(rig.call("update_check").ok);
    auto install = rig.call("update_install");
    host.peer.replace("GET", "/latest.json", ScriptedAnswer{.status = 500});
    auto failed = rig.call("update_check");
    const std::string pages = core::dump(install.value) + core::dump(failed.value);
    std::string logged;
    for (const auto& line : log.lines()) logged += line.message + "\n";
    for (const std::string& secret :
         std::vector<std::string>{"manifest-secret", "artifact-secret", release_key().setting()}) {
        EXPECT_EQ(logged.find(secret), std::string::npos) << secret << " in " << logged;
        EXPECT_EQ(pages.find(secret), std::string::npos) << secret << " in " << pages;
    }
    EXPECT_EQ(install.value["detail"], "the download failed: status 403");
}

// The settings fail at different depths: the first is no base64, the second decodes to text
// without a key line, and the third has a key line of four characters, far too short for a key.
TEST(UpdateCheck, AKeySettingThatIsNoMinisignKeyFailsTheCheck) {
    ReleaseHost host;
    host.publish("1.0.70", kBytes, good_signature("1.0.70"), "/a");
    for (const std::string& key : {std::string("not base64!"), nalvo::shell::testing::b64("just text"),
                                   nalvo::shell::testing::b64("untrusted comment: k\nRWQ=\n")}) {
        UpdateRig::Options options;
        options.key_setting = key;
        UpdateRig rig(host, options);
        auto answered = rig.call("update_check");
        ASSERT_TRUE(answered.ok);
        EXPECT_EQ(answered.value["error"], kBadPublicKey) << key;
        EXPECT_EQ(answered.value["available"], false);
    }
    // The count covers all three rigs: the key is looked at before anything is fetched, so a bad
    // one costs no request.
    EXPECT_EQ(host.peer.request_count(), 0u);
}

TEST(UpdateShowApp, ShowsTheExecutablesFolder) {
    ReleaseHost host;
    UpdateRig rig(host);
    auto shown = rig.call("update_show_app");
    ASSERT_TRUE(shown.ok);
    EXPECT_EQ(shown.value, nullptr);
    // The folder is shown, not the executable in it.
    EXPECT_EQ(rig.shown(), std::vector<std::filesystem::path>{rig.folder.path()});
    rig.show_failure = "no file manager\nanswered" + std::string(300, '.');
    auto failed = rig.call("update_show_app");
    EXPECT_FALSE(failed.ok);
    // The line feed becomes a space, and the whole text is cut at 240 characters: "no file manager
    // answered" takes 24, which leaves 216 of the 300 dots.
    EXPECT_EQ(failed.value, "no file manager answered" + std::string(240 - 24, '.'));
}

// ---- what a manifest becomes ----------------------------------------------------------------

struct ManifestCase {
    std::string what;
    std::function<void(ReleaseHost&)> serve;  // serves /latest.json (and /second.json)
    // Receives the answer of the check made after serve, while the release found by the check
    // before it may still be pending.
    std::function<void(const json& info)> expect;
    // True asks for exactly one warning, equal to the "error" text; false asks for none.
    bool warns = false;
    bool second_endpoint = false;  // a second endpoint to fall back on
};

// Starts from a valid manifest for 1.0.70 and changes single members: null removes one, any other
// value replaces it whole. A "platforms" value therefore drops the original entry instead of
// joining it.
json manifest_with(json extra) {
    json m = ReleaseHost::manifest_for("1.0.70", "https://releases.test/a", "sig");
    for (auto& [k, v] : extra.items()) {
        if (v.is_null())
            m.erase(k);
        else
            m[k] = v;
    }
    return m;
}

// The manifest is captured by value because the returned function runs long after this call has
// ended.
std::function<void(ReleaseHost&)> serving(json manifest) {
    return [manifest](ReleaseHost& h) {
        h.peer.replace("GET", "/latest.json", ScriptedAnswer::json(200, core::dump(manifest)));
    };
}

std::function<void(const json&)> error_is(std::string error) {
    return [error](const json& info) {
        EXPECT_EQ(info["error"], error);
        EXPECT_EQ(info["version"], nullptr);
        EXPECT_EQ(info["available"], true);  // the release found before is still pending
    };
}

// Every case makes two checks. The first finds 1.0.69 and leaves it pending, the second reads the
// manifest under test. That tells a manifest without a newer release, which empties the slot, from
// one that cannot be read, which leaves 1.0.69 there.
TEST(UpdateCheck, ReadsTheManifestIntoTheStatus) {
    const std::string printable(5000, 'n');
    const std::string prefix = "update endpoint 127.0.0.1: ";
    // The running version is 1.0.68, so 1.0.9 is a lower version although it would sort higher as
    // text. Dates are cut at 40 characters, and a date or minimum version of the wrong type is
    // ignored without an error.
    const ManifestCase cases[] = {
        {"long notes", serving(manifest_with({{"notes", printable}})),
         [&](const json& i) { EXPECT_EQ(i["notes"], printable.substr(0, 4000)); }},
        {"notes of controls and spaces", serving(manifest_with({{"notes", " \t\x01\x7f "}})),
         [](const json& i) { EXPECT_EQ(i["notes"], nullptr); }},
        {"notes with tab, DEL, U+0085 and LF", serving(manifest_with({{"notes", "\t\x7f\xc2\x85\nx"}})),
         [](const json& i) { EXPECT_EQ(i["notes"], "x"); }},
        {"notes with a line feed inside", serving(manifest_with({{"notes", "a\t\x7f\xc2\x85\nb"}})),
         [](const json& i) { EXPECT_EQ(i["notes"], "a\nb"); }},
        {"a 41-character date", serving(manifest_with({{"pub_date", std::string(41, 'd')}})),
         [](const json& i) { EXPECT_EQ(i["date"], std::string(40, 'd')); }},
        {"a numeric date", serving(manifest_with({{"pub_date", 20261201}})),
         [](const json& i) { EXPECT_EQ(i["date"], nullptr); }},
        {"a minimum version above ours", serving(manifest_with({{"minimumVersion", "v1.2.0"}})),
         [](const json& i) { EXPECT_EQ(i["mandatory"], true); }},
        {"a numeric minimum version", serving(manifest_with({{"minimumVersion", 5}})),
         [](const json& i) { EXPECT_EQ(i["mandatory"], false); }},
        {"a minimum version that is no version", serving(manifest_with({{"minimumVersion", "x"}})),
         [](const json& i) { EXPECT_EQ(i["mandatory"], false); }},
        {"our own version", serving(manifest_with({{"version", "1.0.68"}})),
         [](const json& i) {
             // Being up to date is no failure: the slot is emptied, and no error is set.
             EXPECT_EQ(i["available"], false);
             EXPECT_EQ(i["version"], nullptr);
             EXPECT_EQ(i["error"], nullptr);
         }},
        {"a lower version", serving(manifest_with({{"version", "1.0.9"}})),
         [](const json& i) { EXPECT_EQ(i["available"], false); }},
        {"not JSON",
         [](ReleaseHost& h) { h.peer.replace("GET", "/latest.json", ScriptedAnswer{.body = "<html>"}); },
         error_is(prefix + std::string(kManifestNotJson)), true},
        {"no version", serving(manifest_with({{"version", nullptr}})),
         error_is(prefix + std::string(kManifestNoVersion)), true},
        {"no entry for this platform",
         serving(manifest_with({{"platforms", {{"darwin-aarch64", json::object()}}}})),
         error_is(prefix + std::string(kManifestNoPlatform)), true},
        {"an http release URL",
         serving(manifest_with(
             {{"platforms",
               {{std::string(kPlatformKey), {{"url", "http://releases.test/a"}, {"signature", "s"}}}}}})),
         error_is(prefix + std::string(kReleaseUrlNotHttps)), true},
        {"a 2 MiB manifest",
         [](ReleaseHost& h) {
             // 2u << 20 is 2097152, so the notes alone fill 2 MiB and the members around them push
             // the manifest past it.
             h.peer.replace("GET", "/latest.json",
                            ScriptedAnswer::json(
                                200, core::dump(manifest_with({{"notes", std::string(2u << 20, 'n')}}))));
         },
         error_is(prefix + std::string(kManifestTooLarge)), true},
        {"the first endpoint fails, the second answers",
         [](ReleaseHost& h) {
             h.peer.replace("GET", "/latest.json", ScriptedAnswer{.status = 500});
             h.peer.replace("GET", "/second.json", ScriptedAnswer::json(200, core::dump(manifest_with({}))));
         },
         [](const json& i) {
             EXPECT_EQ(i["version"], "1.0.70");
             // A failed endpoint leaves neither an error nor a warning once a later one answers.
             EXPECT_EQ(i["error"], nullptr);
         },
         false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Host and rig are new for each case, so no pending release or kept failure carries over
        // from the one before.
        ReleaseHost host;
        UpdateRig::Options options;
        options.endpoints = {host.url("/latest.json")};
        if (c.second_endpoint) options.endpoints.push_back(host.url("/second.json"));
        UpdateRig rig(host, options);
        // A release pending from before: a check that finds none empties the slot.
        host.publish("1.0.69", kBytes, good_signature("1.0.69"), "/old");
        ASSERT_TRUE(rig.call("update_check").value["available"]);
        c.serve(host);
        // Started only now, so that nothing from the preparing check is counted.
        LogCapture log(core::log::Level::Warn);
        auto answered = rig.call("update_check");
        ASSERT_TRUE(answered.ok);
        c.expect(answered.value);
        const auto warnings = log.messages(kLogTarget);
        if (c.warns) {
            ASSERT_EQ(warnings.size(), 1u);
            // The log and the pages get the same text, which must also stay on one line.
            EXPECT_EQ(warnings[0], "update check failed: " + answered.value["error"].get<std::string>());
            EXPECT_EQ(answered.value["error"].get<std::string>().find('\n'), std::string::npos);
        } else {
            EXPECT_TRUE(warnings.empty());
            // "available" has to agree with the slot itself: a status that offered a release the
            // slot no longer holds would lead to an install that is refused.
            EXPECT_EQ(rig.update->pending_update != nullptr, answered.value["available"].get<bool>());
        }
    }
}

}  // namespace
}  // namespace nalvo::shell::commands::update
