// Restoring the kept session, signing out and the daemon stop, and the races in which a newer
// sign-in must survive older work that is still under way.
#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <thread>

#include "core/testing/run_task.hpp"
#include "platform/testing/failing_credential_store.hpp"
#include "shell/agentd_slot.hpp"
#include "vqns_fixture.hpp"

namespace {

using namespace vqns_test;
using nalvo::testing::Hold;

// Polls a condition that another thread makes true. It sleeps 1 ms between checks and gives up
// after 5000 rounds, so a failure takes at least five seconds while a success returns at once.
template <class F>
bool eventually(F&& condition) {
    for (int i = 0; i < 5000; ++i) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // One more check, because the condition may have become true during the last sleep.
    return condition();
}

// The same service and account names that the session code uses, so the tests can plant an entry
// for it and look at what it left behind.
const nalvo::platform::CredentialKey kKey{std::string(vqns::kSessionService),
                                          std::string(vqns::kSessionAccount)};

// Plants and inspects the two halves of a kept session separately: the entry in the credential
// store and the marker file on disk. Restore has to cope with one existing without the other, so
// the helpers don't tie them together.
class Restore : public VqnsTest {
protected:
    std::filesystem::path marker() const { return dir.path() / "app" / "session-kept"; }
    void keep(const std::string& text, bool with_marker = true) const {
        // ASSERT_TRUE returns from this helper only, which is why it must be void. The calling
        // test goes on after a failure here.
        ASSERT_TRUE(store->set(kKey, text));
        if (with_marker) write_marker();
    }
    void write_marker() const {
        // An ofstream doesn't create missing directories; without this line the write would fail
        // silently and no marker would appear.
        std::filesystem::create_directories(marker().parent_path());
        // The temporary stream is closed at the end of the statement, so the file is complete
        // before the code under test looks for it.
        std::ofstream(marker()) << "1";
    }
    bool has_marker() const { return std::filesystem::exists(marker()); }
    // Looks in the fixture's own store even when the code under test was given a failing one, so
    // it shows whether the planted entry is still there.
    bool has_entry() const { return store->get(kKey).has_value(); }
    std::string kept_text(const std::string& access, const std::string& refresh = "r1") const {
        return vqns::session_json(base_session(access, refresh));
    }
};

// Null is a successful call with an empty optional, and Error is a failed call. SignedIn and
// Forbidden are both answers with status 200 that differ only in the body.
enum class Answer { Null, SignedIn, Forbidden, Error };

// One row of the restore table. The defaults describe a plain successful restore without renewal,
// so a row names only what differs. Designated initialisers must follow the order of declaration,
// so a new field's position matters to the rows that use it.
struct RestoreCase {
    const char* why;
    std::optional<std::string> entry;  // the kept text; none: no entry
    bool marker = true;
    Answer answer = Answer::SignedIn;
    bool entry_after = true;
    bool marker_after = true;
    bool restored = true;                   // the slot holds the restored session afterwards
    std::optional<ScriptedAnswer> renewal;  // the token endpoint's answer
    // Expected number of requests to the refresh path. With a restored session, a nonzero value
    // also turns on the check that the renewed token reached both the slot and the store.
    std::size_t renewals = 0;
    std::string error;
    // Changes this row's own copy of the configuration before the call; an empty function means no
    // change.
    std::function<void(vqns::VqnsConfig&)> tweak = {};
    bool store_fails = false;
    std::size_t revocations = 0;
};

TEST_F(Restore, CaseTable) {
    // Read once, so that all expiry times below are relative to the same moment. The rows pin the
    // limit exactly: with exp at now+30 the token is renewed before use, with now+31 it is used as
    // it is.
    const auto now = clock.now();
    const std::string plain = token({{"sub", "u"}, {"exp", now + 3600}});
    const std::string soon = token({{"sub", "u"}, {"exp", now + 30}});
    const std::string later = token({{"sub", "u"}, {"exp", now + 31}});
    const std::string no_exp = token({{"sub", "u"}});
    const std::string foreign = token({{"aud", "else"}});
    // The extra claim sets this token's claims apart from those of the plain one, so the checks
    // below can tell a renewed session from one restored unchanged.
    const std::string renewed = token({{"sub", "u"}, {"n", 2}, {"exp", now + 3600}});
    const std::string good = kept_text(plain);
    const std::string iam = peer.base_url();
    const std::string cloud = peer.base_url() + "/cloud";
    auto object = [&](const std::string& members) { return "{" + members + "}"; };
    auto renewal_ok =
        ScriptedAnswer::json(200, json{{"accessToken", renewed}, {"refreshToken", "r2"}}.dump());

    // Inserting at size - 1 puts the text just before the closing brace, so the object stays
    // well-formed JSON but has "access" twice. Many parsers would quietly keep one of the two;
    // restore must reject the whole text.
    std::string dup = good;
    dup.insert(dup.size() - 1, R"(,"access":"x")");
    std::string extra = good;
    extra.insert(extra.size() - 1, R"(,"note":{"a":[1]})");
    // Carries a refresh path of "/old" and an empty logout path. Both differ from the
    // configuration, so the path checks in the loop show which side wins.
    const std::string no_services =
        object(R"("iam":")" + iam + R"(","cloud":")" + cloud +
               R"(","refresh_path":"/old","logout_path":"","access":")" + plain + R"(","refresh":"r1")");
    // The positional form of the same record: two base URLs, three empty services, two paths, then
    // the access and refresh tokens. The array of eight lacks only the last element.
    const std::string nine = json::array({iam, cloud, "", "", "", "/x", "/y", plain, "r1"}).dump();
    const std::string eight = json::array({iam, cloud, "", "", "", "/x", "/y", plain}).dump();
    std::string number = good;
    // The text "audit":"" is 10 characters long, so exactly the member and its empty string are
    // replaced by a number. If the text were not found, replace would throw, so this relies on the
    // base session having no audit service.
    number.replace(number.find(R"("audit":"")"), 10, R"("audit":0)");
    std::string upper_iam = good;
    upper_iam.replace(upper_iam.find("127.0.0.1"), 9, "127.0.0.1");
    // Only the scheme's letter case changes. The URL still means the same server, but the row
    // expects it to be refused, so the comparison is by exact text and not by URL equivalence.
    upper_iam.replace(upper_iam.find("http://"), 7, "HTTP://");
    std::string missing_access = object(R"("iam":")" + iam + R"(","cloud":")" + cloud +
                                        R"(","refresh_path":"/r","logout_path":"","refresh":"r1")");

    // The rows separate two kinds of failure. A text that can't be read or doesn't fit the
    // configuration, a 401 on renewal and a refused audience remove both entry and marker. A store
    // that doesn't respond or a 503 on renewal removes neither, so a later restore can try again.
    // An invalid configuration is reported before the kept session is touched.
    const std::vector<RestoreCase> cases = {
        {.why = "invalid configuration fails first",
         .entry = good,
         .answer = Answer::Error,
         .restored = false,
         .error = "invalid server URL",
         .tweak = [](vqns::VqnsConfig& c) { c.iam = "ftp://x"; }},
        {.why = "invalid configuration without a kept session",
         .entry = std::nullopt,
         .marker = false,
         .answer = Answer::Error,
         .entry_after = false,
         .marker_after = false,
         .restored = false,
         .error = "invalid IAM path",
         .tweak = [](vqns::VqnsConfig& c) { c.refresh_path = "x"; }},
        {.why = "no marker: an entry stays where it is",
         .entry = good,
         .marker = false,
         .answer = Answer::Null,
         .marker_after = false,
         .restored = false},
        {.why = "marker without entry",
         .entry = std::nullopt,
         .answer = Answer::Null,
         .entry_after = false,
         .marker_after = false,
         .restored = false},
        {.why = "keyring unavailable keeps the marker",
         .entry = good,
         .answer = Answer::Null,
         .restored = false,
         .store_fails = true},
        {.why = "not JSON",
         .entry = "{nope",
         .answer = Answer::Null,
         .entry_after = false,
         .marker_after = false,
         .restored = false},
        {.why = "member twice",
         .entry = dup,
         .answer = Answer::Null,
         .entry_after = false,
         .marker_after = false,
         .restored = false},
        {.why = "trailing text",
         .entry = good + " x",
         .answer = Answer::Null,
         .entry_after = false,
         .marker_after = false,
         .restored = false},
        {.why = "a member of another type",
         .entry = number,
         .answer = Answer::Null,
         .entry_after = false,
         .marker_after = false,
         .restored = false},
        {.why = "required member missing",
         .entry = missing_access,
         .answer = Answer::Null,
         .entry_after = false,
         .marker_after = false,
         .restored = false},
        {.why = "array of eight",
         .entry = eight,
         .answer = Answer::Null,
         .entry_after = false,
         .marker_after = false,
         .restored = false},
        {.why = "extra member", .entry = extra},
        {.why = "optional services missing, kept paths ignored", .entry = no_services},
        {.why = "array of nine", .entry = nine},
        {.why = "trailing white space", .entry = good + " \n"},
        {.why = "base URL differs in letter case",
         .entry = upper_iam,
         .answer = Answer::Null,
         .entry_after = false,
         .marker_after = false,
         .restored = false},
        {.why = "a service configured now but not then",
         .entry = good,
         .answer = Answer::Null,
         .entry_after = false,
         .marker_after = false,
         .restored = false,
         .tweak = [](vqns::VqnsConfig& c) { c.audit = "https://audit.example"; }},
        {.why = "empty access token",
         .entry = kept_text(""),
         .answer = Answer::Null,
         .entry_after = false,
         .marker_after = false,
         .restored = false},
        {.why = "empty refresh token, far from expiry", .entry = kept_text(plain, "")},
        {.why = "exp at now+30 is renewed first",
         .entry = kept_text(soon),
         .renewal = renewal_ok,
         .renewals = 1},
        {.why = "exp at now+31 is not", .entry = kept_text(later), .renewal = renewal_ok},
        {.why = "no exp is not", .entry = kept_text(no_exp), .renewal = renewal_ok},
        {.why = "renewal signed out",
         .entry = kept_text(soon),
         .answer = Answer::Null,
         .entry_after = false,
         .marker_after = false,
         .restored = false,
         .renewal = ScriptedAnswer::json(401, "{}"),
         .renewals = 1},
        {.why = "renewal unavailable keeps the kept copy",
         .entry = kept_text(soon),
         .answer = Answer::Null,
         .restored = false,
         .renewal = ScriptedAnswer::json(503, "{}"),
         .renewals = 1},
        {.why = "audience refused",
         .entry = kept_text(foreign),
         .answer = Answer::Forbidden,
         .entry_after = false,
         .marker_after = false,
         .restored = false,
         .revocations = 1},
        {.why = "audience refused without a logout path",
         .entry = kept_text(foreign),
         .answer = Answer::Forbidden,
         .entry_after = false,
         .marker_after = false,
         .restored = false,
         .tweak = [](vqns::VqnsConfig& c) { c.logout_path.clear(); }},
    };
    for (const auto& c : cases) {
        // Makes the request counts at the end of the loop belong to this row alone.
        peer.clear_requests();
        store = std::make_shared<nalvo::platform::MemoryCredentialStore>();
        use_store(store);
        // The directory is shared by all rows, so a marker left by an earlier one would turn "no
        // marker" into a different case. Removing a file that doesn't exist is no error here.
        std::filesystem::remove(marker());
        if (c.entry) {
            ASSERT_TRUE(store->set(kKey, *c.entry));
        }
        if (c.marker) write_marker();
        std::shared_ptr<nalvo::testing::FailingCredentialStore> failing;
        // The failing store goes in only after the entry was planted in the working one; planting
        // it through the failing store would fail.
        if (c.store_fails) {
            failing = std::make_shared<nalvo::testing::FailingCredentialStore>(
                nalvo::testing::CredentialFailures{.get = true, .set = true, .remove = true});
            use_store(failing);
        }
        // Rows that expect no renewal may still script a good answer. A renewal made by mistake
        // would then succeed, and the request count would expose it.
        if (c.renewal) peer.replace("POST", kRefreshPath, *c.renewal);
        vqns::VqnsConfig cfg = config();
        if (c.tweak) c.tweak(cfg);

        auto r = vqns::vqns_restore_body(st(), cfg);

        // An ASSERT in this switch ends the whole test, not just the row, because the lines after
        // it read a value or an error that would not exist.
        switch (c.answer) {
            case Answer::Error:
                ASSERT_FALSE(r) << c.why;
                EXPECT_EQ(r.error().message, c.error) << c.why;
                break;
            case Answer::Null:
                ASSERT_TRUE(r) << c.why << ": " << r.error().message;
                EXPECT_FALSE(*r) << c.why;
                break;
            case Answer::SignedIn:
            case Answer::Forbidden:
                ASSERT_TRUE(r && *r) << c.why;
                EXPECT_EQ((*r)->status, 200) << c.why;
                // The answer is made locally, so it has no request id or date, even when a renewal
                // took place on the way.
                EXPECT_EQ((*r)->request_id, std::nullopt) << c.why;
                EXPECT_EQ((*r)->date, std::nullopt) << c.why;
                if (c.answer == Answer::Forbidden) {
                    // A refused audience is reported in the body of a successful answer and not as
                    // an error.
                    EXPECT_EQ((*r)->body, R"({"signedIn":false,"step":"forbidden"})") << c.why;
                } else {
                    // Built from the token now in the slot, so after a renewal the answer must
                    // describe the new token and not the kept one.
                    EXPECT_EQ((*r)->body, vqns::signed_in_result(session()->session.access, nullptr))
                        << c.why;
                }
                break;
        }
        EXPECT_EQ(has_entry(), c.entry_after) << c.why;
        EXPECT_EQ(has_marker(), c.marker_after) << c.why;
        auto s = session();
        EXPECT_EQ(s.has_value(), c.restored) << c.why;
        if (s) {
            // A restored session still counts as one to keep; the row with a renewal relies on
            // this for its new tokens to be written back.
            EXPECT_TRUE(s->remember) << c.why;
            EXPECT_EQ(s->session.refresh_path, kRefreshPath) << c.why << ": the configuration's path wins";
            EXPECT_EQ(s->session.logout_path, kLogoutPath) << c.why;
            if (c.renewals) {
                EXPECT_EQ(s->session.access, renewed) << c.why;
                EXPECT_EQ(kept_session()->access, renewed) << c.why << ": renewal rewrote the kept copy";
            }
        }
        // Checked for rows that expect zero as well, which proves that restore contacted neither
        // endpoint without need.
        EXPECT_EQ(requests_to(kRefreshPath), c.renewals) << c.why;
        EXPECT_EQ(requests_to(kLogoutPath), c.revocations) << c.why;
    }
}

// Both restores read the same kept text, so the tokens can't tell the two sessions apart; only the
// id shows that the slot was filled anew.
TEST_F(Restore, TwiceGivesTheNextId) {
    keep(kept_text(token()));
    ASSERT_TRUE(vqns::vqns_restore_body(st(), config()).value());
    const auto first = session()->id;
    ASSERT_TRUE(vqns::vqns_restore_body(st(), config()).value());
    EXPECT_GT(session()->id, first);
    EXPECT_EQ(requests_to(kLogoutPath), 0u) << "the replaced session is not revoked";
}

// ---- a newer sign-in survives older work under way ----

class Races : public Restore {
protected:
    // A sign-in through the login command, kept in the store.
    std::string sign_in_now(const std::string& who) {
        // The name goes into the subject, the refresh token and the address. For "b" the refresh
        // token is "r-b", which expect_newer_intact rebuilds from the name.
        const std::string access = token({{"sub", who}});
        peer.replace(
            "POST", kLoginPath,
            ScriptedAnswer::json(200, json{{"accessToken", access}, {"refreshToken", "r-" + who}}.dump()));
        // EXPECT and not ASSERT, because ASSERT can't be used in a function that returns a value.
        EXPECT_TRUE(vqns::vqns_login_body(st(), config(), who + "@example", "pw", true));
        return access;
    }
    // Scripts a renewal whose answer the peer holds back before sending its head. The races share
    // one pattern: start the older work on a second thread, wait until its request has reached the
    // peer, sign in anew, then release the answer, so that it arrives when the slot has changed.
    // Call this before the work starts.
    std::shared_ptr<Hold> held_renewal(const std::string& answer_body, unsigned status = 200) {
        auto hold = std::make_shared<Hold>();
        ScriptedAnswer a = ScriptedAnswer::json(status, answer_body);
        a.hold_head = hold;
        peer.on("POST", kRefreshPath, a);
        return hold;
    }
    // Checks slot, store and marker together, since older work could spoil any one of them alone.
    // It also demands that no logout request was sent, so it doesn't suit a test in which older
    // tokens are revoked.
    void expect_newer_intact(const std::string& access, const std::string& who) {
        auto s = session();
        ASSERT_TRUE(s);
        EXPECT_EQ(s->session.access, access);
        EXPECT_EQ(s->session.refresh, "r-" + who);
        auto k = kept_session();
        ASSERT_TRUE(k) << "the newer kept copy is gone";
        EXPECT_EQ(k->access, access);
        EXPECT_TRUE(has_marker());
        EXPECT_EQ(requests_to(kLogoutPath), 0u) << "nothing revoked";
    }
};

TEST_F(Races, SignInDuringRenewal) {
    sign_in_as(token({{"sub", "old"}}), "r1", true);
    auto hold = held_renewal(json{{"accessToken", token({{"sub", "old"}, {"n", 2}})}}.dump());
    // The async policy forces a thread of its own. A deferred call would not start until get(),
    // and the wait below would never see the request.
    auto renewing = std::async(std::launch::async, [this] { return vqns::vqns_renew_body(st()); });
    ASSERT_TRUE(hold->wait_reached());
    // The login completes while the renewal is still waiting for its answer, so the renewal must
    // not hold a lock that the login needs during the exchange.
    const std::string b = sign_in_now("b");
    hold->release();
    auto r = renewing.get();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, vqns::signed_in_result(b, nullptr)) << "the session now in the slot";
    expect_newer_intact(b, "b");
}

TEST_F(Races, SignInDuringRestoreRenewal) {
    // Five seconds to expiry is inside the 30-second limit, so restore has to renew before it can
    // fill the slot, which opens the window for the new sign-in.
    keep(kept_text(token({{"sub", "kept"}, {"exp", clock.now() + 5}})));
    auto hold = held_renewal(json{{"accessToken", token({{"sub", "kept"}, {"n", 2}})}}.dump());
    auto restoring =
        std::async(std::launch::async, [this] { return vqns::vqns_restore_body(st(), config()); });
    ASSERT_TRUE(hold->wait_reached());
    const std::string b = sign_in_now("b");
    hold->release();
    auto r = restoring.get();
    ASSERT_TRUE(r);
    EXPECT_FALSE(*r) << "restore answers null and leaves the newer session alone";
    expect_newer_intact(b, "b");
}

// A 401 normally makes restore delete the entry and the marker. Here both belong to the newer
// sign-in by the time the 401 arrives, so deleting them would lose the wrong session.
TEST_F(Races, SignInDuringRestoreRenewalThatSignsOut) {
    keep(kept_text(token({{"sub", "kept"}, {"exp", clock.now() + 5}})));
    auto hold = held_renewal("{}", 401);
    auto restoring =
        std::async(std::launch::async, [this] { return vqns::vqns_restore_body(st(), config()); });
    ASSERT_TRUE(hold->wait_reached());
    const std::string b = sign_in_now("b");
    hold->release();
    auto r = restoring.get();
    ASSERT_TRUE(r);
    EXPECT_FALSE(*r);
    expect_newer_intact(b, "b");
}

TEST_F(Races, SignInDuringOrganisationSwitch) {
    sign_in_as(token({{"sub", "old"}}), "r1", true);
    const std::string switched = token({{"sub", "old"}, {"org_id", "o2"}});
    auto hold = held_renewal(json{{"accessToken", switched}, {"refreshToken", "r-sw"}}.dump());
    auto switching =
        std::async(std::launch::async, [this] { return vqns::vqns_switch_org_body(st(), "o2"); });
    ASSERT_TRUE(hold->wait_reached());
    const std::string b = sign_in_now("b");
    hold->release();
    // Unlike a renewal, the switch doesn't answer with the newer session: the organisation was
    // asked for on behalf of a session that is gone.
    EXPECT_EQ(switching.get().error().message, "no session");
    auto s = session();
    ASSERT_TRUE(s);
    EXPECT_EQ(s->session.access, b);
    EXPECT_EQ(kept_session()->access, b);
    // The switched tokens, which belong to nobody now, are revoked; the newer session's are not.
    auto revoked = requests_for(kLogoutPath);
    // expect_newer_intact can't be used here because it demands no revocation at all, while this
    // case needs exactly one.
    ASSERT_EQ(revoked.size(), 1u);
    EXPECT_EQ(revoked[0].header("authorization"), "Bearer " + switched);
    EXPECT_EQ(revoked[0].body, R"({"refreshToken":"r-sw"})");
}

// ---- sign-out ----

class Logout : public Restore {};

TEST_F(Logout, WithoutASessionStillForgetsTheKeptCopy) {
    keep(kept_text(token()));
    vqns::vqns_logout_body(st());
    EXPECT_FALSE(has_entry());
    EXPECT_FALSE(has_marker());
    // The kept tokens are deleted, not sent: only a session in the slot leads to a revocation.
    EXPECT_EQ(peer.request_count(), 0u) << "nothing to revoke";
}

TEST_F(Logout, ClearsEverythingAndRevokes) {
    const std::string access = token({{"sub", "u"}});
    sign_in_as(access, "r1", true);
    // A sign-in that is waiting for its second step must be dropped as well, or it could be
    // completed after the sign-out.
    install(vqns::MfaStep{"m"});
    ASSERT_TRUE(kept());
    vqns::vqns_logout_body(st());
    EXPECT_TRUE(pending_empty());
    EXPECT_FALSE(session());
    EXPECT_FALSE(has_entry());
    EXPECT_FALSE(has_marker());
    auto revoked = requests_for(kLogoutPath);
    ASSERT_EQ(revoked.size(), 1u);
    EXPECT_EQ(revoked[0].header("authorization"), "Bearer " + access);
    EXPECT_EQ(revoked[0].body, R"({"refreshToken":"r1"})");
}

TEST_F(Logout, WithoutALogoutPathSendsNothing) {
    vqns::Session s = base_session(token());
    // The path is cleared in the session itself, not in the configuration, because sign-out takes
    // no configuration and goes by what the session holds.
    s.logout_path.clear();
    put_session(s, true);
    vqns::vqns_logout_body(st());
    EXPECT_FALSE(session());
    EXPECT_FALSE(kept());
    EXPECT_EQ(peer.request_count(), 0u);
}

// Counts cancellations and destructions. The counters are shared because the slot owns the daemon
// and destroys it, after which the test can't ask the object itself; they are atomic because the
// stop runs on the runtime.
class FakeDaemon final : public nalvo::shell::RunningDaemon {
public:
    FakeDaemon(std::shared_ptr<std::atomic<int>> cancels, std::shared_ptr<std::atomic<int>> drops)
        : cancels_(std::move(cancels)), drops_(std::move(drops)) {}
    ~FakeDaemon() override { ++*drops_; }
    void cancel_server() override { ++*cancels_; }

private:
    std::shared_ptr<std::atomic<int>> cancels_, drops_;
};

// Blocks the calling thread until the slot's lock is taken. The guard holds the lock for as long
// as it lives, so calling this again while one is held would wait forever. Used as a temporary, it
// releases the lock at the end of the statement.
nalvo::shell::DaemonSlotGuard lock_daemon_slot(nalvo::shell::DaemonSlot& slot, nalvo::core::Runtime& rt) {
    return nalvo::testing::start_task(slot.lock(), rt).get();
}

TEST_F(Logout, DoesNotWaitForABlockedDaemonStop) {
    nalvo::core::Runtime rt(2);
    auto cancels = std::make_shared<std::atomic<int>>(0);
    auto drops = std::make_shared<std::atomic<int>>(0);
    sign_in_as(token(), "r1", true);
    {
        // The slot's lock is held elsewhere, so the stop cannot get on.
        auto held = lock_daemon_slot(st().daemon, rt);
        held.slot() = std::make_unique<FakeDaemon>(cancels, drops);
        // Returns although this thread still holds the slot's lock. If sign-out waited for the
        // stop, the two would block each other here.
        nalvo::testing::start_task(vqns::vqns_logout_task(st(), rt), rt).get();
        EXPECT_FALSE(session());
        EXPECT_FALSE(kept());
        EXPECT_TRUE(held.slot()) << "the stop is still waiting";
        EXPECT_EQ(cancels->load(), 0);
    }
    // Nothing returns a handle for this stop, so its end has to be polled for. Waiting for the
    // destruction first makes the next check exact: no cancellation can come after it.
    ASSERT_TRUE(eventually([&] { return drops->load() == 1; }));
    EXPECT_EQ(cancels->load(), 1);
    EXPECT_FALSE(lock_daemon_slot(st().daemon, rt).slot()) << "the stop took the daemon out";
}

TEST_F(Logout, StopWithAndWithoutADaemon) {
    nalvo::core::Runtime rt(2);
    st().daemon.spawn_stop(rt).get();  // nothing running: takes and releases the lock
    EXPECT_FALSE(lock_daemon_slot(st().daemon, rt).slot());

    auto cancels = std::make_shared<std::atomic<int>>(0);
    auto drops = std::make_shared<std::atomic<int>>(0);
    // The guard is a temporary and lets go of the lock at the end of this statement. Kept in a
    // variable, it would make the wait for the stop below hang.
    lock_daemon_slot(st().daemon, rt).slot() = std::make_unique<FakeDaemon>(cancels, drops);
    st().daemon.spawn_stop(rt).get();
    EXPECT_EQ(cancels->load(), 1);
    EXPECT_EQ(drops->load(), 1);
    EXPECT_FALSE(lock_daemon_slot(st().daemon, rt).slot());

    nalvo::testing::start_task(vqns::vqns_logout_task(st(), rt), rt).get();
    EXPECT_EQ(peer.request_count(), 0u) << "no daemon and no session: nothing happens";
}

}  // namespace
