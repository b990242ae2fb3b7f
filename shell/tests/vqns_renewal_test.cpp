// Token renewal, the renewal commands and the organisation switch against the scripted service.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "vqns/gate.hpp"
#include "vqns_fixture.hpp"

namespace {

using namespace vqns_test;
using nalvo::testing::Hold;
using vqns::RefreshOutcome;

// With an empty `refresh` the key is left out entirely, which is how a test scripts a service that
// does not replace the refresh token.
std::string token_answer(const std::string& access, const std::string& refresh = "") {
    json a = {{"accessToken", access}};
    if (!refresh.empty()) a["refreshToken"] = refresh;
    return a.dump();
}

// Polls a condition the other threads make true; the limit only guards against a hang.
template <class F>
bool eventually(F&& condition) {
    // At least five seconds of one-millisecond sleeps, then a last look in case the condition came
    // true during the final sleep.
    for (int i = 0; i < 5000; ++i) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return condition();
}

class Renewal : public VqnsTest {};

// ---- refresh_session: what each token-endpoint answer gives ----

struct StatusCase {
    const char* why;
    ScriptedAnswer answer;
    RefreshOutcome outcome;
    bool renewed;  // the slot holds the new tokens afterwards
};

// Each row starts signed in with the old access token and "r1". Only an answer with a usable token
// of the right audience changes the slot. A SignedOut outcome merely reports: ending the session
// is left to the caller, as the renew command does further down.
TEST_F(Renewal, StatusTable) {
    const std::string fresh = token({{"sub", "new"}});
    const std::string foreign = token({{"aud", "other"}});
    const std::vector<StatusCase> cases = {
        {"tokens", ScriptedAnswer::json(200, token_answer(fresh, "r2")), RefreshOutcome::Refreshed, true},
        {"201 counts as success", ScriptedAnswer::json(201, token_answer(fresh, "r2")),
         RefreshOutcome::Refreshed, true},
        {"400", ScriptedAnswer::json(400, "{}"), RefreshOutcome::SignedOut, false},
        {"401", ScriptedAnswer::json(401, "{}"), RefreshOutcome::SignedOut, false},
        {"403", ScriptedAnswer::json(403, "{}"), RefreshOutcome::SignedOut, false},
        {"429", ScriptedAnswer::json(429, "{}"), RefreshOutcome::Unavailable, false},
        {"500", ScriptedAnswer::json(500, "{}"), RefreshOutcome::Unavailable, false},
        {"503", ScriptedAnswer::json(503, "{}"), RefreshOutcome::Unavailable, false},
        {"body not JSON", ScriptedAnswer::json(200, "<html>"), RefreshOutcome::Unavailable, false},
        {"no access token anywhere", ScriptedAnswer::json(200, R"({"data":{"refreshToken":"r2"}})"),
         RefreshOutcome::Unavailable, false},
        {"another audience", ScriptedAnswer::json(200, token_answer(foreign, "r2")),
         RefreshOutcome::SignedOut, false},
        {"no answer at all", ScriptedAnswer{.close_without_answer = true}, RefreshOutcome::Unavailable,
         false},
    };
    const std::string old = token({{"sub", "old"}});
    for (const auto& c : cases) {
        // Rows must not inherit tokens, requests or scripted answers from the row before, since
        // the checks count exactly one token request.
        fresh_session();
        peer.clear_requests();
        peer.replace("POST", kRefreshPath, c.answer);
        sign_in_as(old);
        // The second argument is the access token the caller holds, here the current one. The
        // `true` forces the renewal although automatic renewal is off.
        auto r = vqns::refresh_session(st(), old, true);
        ASSERT_TRUE(r) << c.why;
        EXPECT_EQ(*r, c.outcome) << c.why;
        auto s = session();
        ASSERT_TRUE(s) << c.why << ": the outcome itself clears nothing";
        EXPECT_EQ(s->session.access, c.renewed ? fresh : old) << c.why;
        EXPECT_EQ(s->session.refresh, c.renewed ? "r2" : "r1") << c.why;
        auto sent = requests_for(kRefreshPath);
        ASSERT_EQ(sent.size(), 1u) << c.why;
        EXPECT_EQ(sent[0].body, R"({"grantType":"refresh_token","refreshToken":"r1"})") << c.why;
        // The refresh token in the body is the whole credential: the old access token is not sent
        // along.
        EXPECT_FALSE(sent[0].header("authorization")) << c.why;
        EXPECT_FALSE(sent[0].header("idempotency-key")) << c.why;
        // Tokens of another audience are revoked, with the new token as bearer.
        auto revoked = requests_for(kLogoutPath);
        // The slot keeps the old tokens in this row, so the rejected pair has to be used directly:
        // the foreign access token as bearer and its "r2" in the body.
        if (std::string(c.why) == "another audience") {
            ASSERT_EQ(revoked.size(), 1u);
            EXPECT_EQ(revoked[0].header("authorization"), "Bearer " + foreign);
            EXPECT_EQ(revoked[0].body, R"({"refreshToken":"r2"})");
        } else {
            EXPECT_TRUE(revoked.empty()) << c.why;
        }
    }
}

TEST_F(Renewal, RulesBeforeAnyRequest) {
    const std::string current = token();
    // No refresh token in this answer, which the last check of the test depends on.
    peer.on("POST", kRefreshPath, ScriptedAnswer::json(200, token_answer(token({{"n", 2}}))));

    EXPECT_EQ(vqns::refresh_session(st(), current, true).error().message, "no session");

    sign_in_as(current);
    EXPECT_EQ(vqns::refresh_session_if_allowed(st(), current), RefreshOutcome::NotAllowed)
        << "automatic renewal is off";
    // A token that differs from the one in the slot means the session already has another, so the
    // caller can simply use that. The outcome is Refreshed without any request.
    EXPECT_EQ(vqns::refresh_session_if_allowed(st(), "stale"), RefreshOutcome::Refreshed)
        << "a stale token is answered before the switch is looked at";
    EXPECT_EQ(peer.request_count(), 0u);

    fresh_session();
    sign_in_as(current, "");
    EXPECT_EQ(vqns::refresh_session(st(), current, true), RefreshOutcome::SignedOut) << "empty refresh token";
    fresh_session();
    // The expiry bound is inclusive: a refresh token whose exp equals the clock is already expired
    // and is not sent. One more, as in the case below, and it is still used.
    sign_in_as(current, step_token(clock.now()));
    EXPECT_EQ(vqns::refresh_session(st(), current, true), RefreshOutcome::SignedOut) << "exp equal to now";
    EXPECT_EQ(peer.request_count(), 0u);

    fresh_session();
    sign_in_as(current, step_token(clock.now() + 1));
    EXPECT_EQ(vqns::refresh_session(st(), current, true), RefreshOutcome::Refreshed) << "exp a second away";
    fresh_session();
    sign_in_as(current, "opaque-refresh");
    // Needed because this call goes through the variant that respects the switch and would
    // otherwise answer NotAllowed.
    vqns::set_auto_renew(st(), true);
    EXPECT_EQ(vqns::refresh_session_if_allowed(st(), current), RefreshOutcome::Refreshed)
        << "no readable exp";
    // One request from the token with a second left and one from the opaque token. All earlier
    // cases were settled locally.
    EXPECT_EQ(requests_to(kRefreshPath), 2u);
    EXPECT_EQ(session()->session.refresh, "opaque-refresh") << "an answer without a refresh token keeps it";
}

TEST_F(Renewal, RenewedTokensRewriteTheKeptCopy) {
    const std::string fresh = token({{"n", 2}});
    peer.on("POST", kRefreshPath, ScriptedAnswer::json(200, token_answer(fresh, "r2")));
    // The `true` stores a kept copy at sign-in. Without it there would be nothing to rewrite.
    sign_in_as(token({{"n", 1}}), "r1", true);
    ASSERT_TRUE(kept());
    ASSERT_TRUE(vqns::vqns_renew_body(st()));
    auto k = kept_session();
    ASSERT_TRUE(k);
    EXPECT_EQ(k->access, fresh);
    EXPECT_EQ(k->refresh, "r2");
}

// ---- the commands ----

TEST_F(Renewal, RenewCommand) {
    EXPECT_EQ(vqns::vqns_renew_body(st()).error().message, "no session");

    const std::string fresh = token({{"sub", "u"}, {"exp", clock.now() + 900}});
    // Because no new refresh token is given, "r1" stays in the session and the later renewals in
    // this test still have something to send.
    peer.on("POST", kRefreshPath, ScriptedAnswer::json(200, token_answer(fresh)));
    sign_in_as(token(), "r1", true);
    auto r = vqns::vqns_renew_body(st());  // automatic renewal is off: the command forces it
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    // A renewal answer carries no user, so the expected text is built with a null one.
    EXPECT_EQ(r->body, vqns::signed_in_result(fresh, nullptr));
    EXPECT_EQ(r->request_id, std::nullopt);
    EXPECT_EQ(r->date, std::nullopt);
    EXPECT_EQ(vqns::vqns_session_exp_body(st()), clock.now() + 900);

    // `replace` discards the scripted 200. A 503 counts as temporary: the command reports an error
    // but the session stays, so the next call can try again.
    peer.replace("POST", kRefreshPath, ScriptedAnswer::json(503, "{}"));
    EXPECT_EQ(vqns::vqns_renew_body(st()).error().message, "session refresh unavailable");
    EXPECT_TRUE(session());

    // A 401 is final. Here the command itself ends the session, which `refresh_session` alone does
    // not do in the status table.
    peer.replace("POST", kRefreshPath, ScriptedAnswer::json(401, "{}"));
    EXPECT_EQ(vqns::vqns_renew_body(st()).error().message, "no session");
    EXPECT_FALSE(session());
    EXPECT_FALSE(kept()) << "the kept copy goes with the session";
}

TEST_F(Renewal, SessionExpiry) {
    EXPECT_EQ(vqns::vqns_session_exp_body(st()), std::nullopt) << "no session";
    sign_in_as(token());
    EXPECT_EQ(vqns::vqns_session_exp_body(st()), std::nullopt) << "no exp";
    fresh_session();
    sign_in_as(token({{"exp", 1234}}));
    // The value is the exp claim of the access token in the slot, reported unchanged.
    EXPECT_EQ(vqns::vqns_session_exp_body(st()), 1234u);
    vqns::vqns_set_auto_renew_body(st(), true);
    EXPECT_TRUE(vqns::auto_renew(st()));
    EXPECT_EQ(peer.request_count(), 0u) << "turning renewal on renews nothing";
}

// A store that stops in `set` until the test lets it go.
class StallingStore final : public nalvo::platform::CredentialStore {
public:
    nalvo::platform::CredentialResult<std::string> get(const nalvo::platform::CredentialKey& k) override {
        return inner.get(k);
    }
    nalvo::platform::CredentialResult<void> set(const nalvo::platform::CredentialKey& k, std::string_view s,
                                                const nalvo::platform::CredentialAttributes& a) override {
        // Announces that the write has begun, then blocks until the test releases it. The flag is
        // off at first so that the write made by signing in goes through. Otherwise the test's own
        // thread would wait here with nobody left to release it.
        if (stall.load()) hold.reach_and_wait();
        return inner.set(k, s, a);
    }
    nalvo::platform::CredentialResult<void> remove(const nalvo::platform::CredentialKey& k) override {
        return inner.remove(k);
    }
    nalvo::platform::CredentialResult<nalvo::platform::CredentialAttributes> attributes(
        const nalvo::platform::CredentialKey& k) override {
        return inner.attributes(k);
    }
    // Reachable from outside so that a test can see what was really stored.
    nalvo::platform::MemoryCredentialStore inner;
    // Atomic because the test thread sets it while a renewing thread reads it.
    std::atomic<bool> stall{false};
    Hold hold;
};

TEST_F(Renewal, SessionExpiryNeverWaitsForTheKeyring) {
    auto stalling = std::make_shared<StallingStore>();
    // Has to come before signing in, so that the kept copy is written to this store.
    use_store(stalling);
    // The two expiries differ so that the answer tells which token is in the slot. Reading 5555
    // during the stall shows that the slot is updated before the keyring write ends.
    const std::string fresh = token({{"exp", 5555}});
    peer.on("POST", kRefreshPath, ScriptedAnswer::json(200, token_answer(fresh)));
    sign_in_as(token({{"exp", 1111}}), "r1", true);
    stalling->stall = true;
    auto renewing = std::async(std::launch::async, [this] { return vqns::vqns_renew_body(st()); });
    ASSERT_TRUE(stalling->hold.wait_reached());
    // The renewal is inside the keyring now; the expiry answers from the slot at once.
    EXPECT_EQ(vqns::vqns_session_exp_body(st()), 5555u);
    // Must come before `get`, which would otherwise wait forever for a renewal that is still
    // blocked in the store.
    stalling->hold.release();
    EXPECT_TRUE(renewing.get());
}

// Sign-out arrives while the renewal is blocked writing the kept copy. If it did not wait, it
// would remove the old copy first and the delayed write would then put a copy back for a session
// that has ended.
TEST_F(Renewal, SignOutDuringTheKeptCopyRewriteLeavesNoCopy) {
    auto stalling = std::make_shared<StallingStore>();
    use_store(stalling);
    peer.on("POST", kRefreshPath, ScriptedAnswer::json(200, token_answer(token({{"n", 2}}))));
    sign_in_as(token({{"n", 1}}), "r1", true);
    stalling->stall = true;
    auto renewing = std::async(std::launch::async, [this] { return vqns::vqns_renew_body(st()); });
    ASSERT_TRUE(stalling->hold.wait_reached());
    // Sign-out waits for the rewrite to finish instead of forgetting a copy that then comes back.
    auto signing_out = std::async(std::launch::async, [this] { vqns::vqns_logout_body(st()); });
    // The timeout is the wanted result: sign-out is still waiting after 50 ms because the write
    // has not been released.
    EXPECT_EQ(signing_out.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
    stalling->hold.release();
    signing_out.get();
    (void)renewing.get();
    // Slot, stored copy and marker must all be gone, whichever of the two threads finished last.
    // The result of the renewal does not matter here.
    EXPECT_FALSE(session());
    EXPECT_FALSE(
        stalling->inner.get({std::string(vqns::kSessionService), std::string(vqns::kSessionAccount)}));
    EXPECT_FALSE(vqns::session_marker_exists(st()));
}

// ---- one token request however many callers see the same 401 ----

class SingleRefresh : public VqnsTest, public ::testing::WithParamInterface<int> {};

TEST_P(SingleRefresh, ConcurrentUnauthorizedAnswers) {
    const int callers = GetParam();
    const std::string old_token = token({{"n", 1}});
    const std::string new_token = token({{"n", 2}});
    // One 401 for each caller's first attempt. The 200 queued behind them is repeated for all the
    // resends. The peer sees the path with "/cloud" in front, which the gateway call adds.
    for (int i = 0; i < callers; ++i) peer.on("GET", "/cloud/api/v1/x", ScriptedAnswer::json(401, "{}"));
    peer.on("GET", "/cloud/api/v1/x", ScriptedAnswer::json(200, R"({"ok":true})"));
    auto hold = std::make_shared<Hold>();
    ScriptedAnswer renewed = ScriptedAnswer::json(200, token_answer(new_token));
    // Keeps the token answer back, so the first renewal stays in progress while the other callers
    // receive their 401.
    renewed.hold_head = hold;
    peer.on("POST", kRefreshPath, renewed);
    sign_in_as(old_token);
    // A fresh session has automatic renewal off, and these calls are meant to renew without an
    // explicit command.
    vqns::set_auto_renew(st(), true);

    std::vector<std::future<nalvo::core::Result<vqns::VqnsResponse>>> calls;
    for (int i = 0; i < callers; ++i) {
        calls.push_back(std::async(std::launch::async, [this] {
            return vqns::service_gateway_call(st(), "GET", "/api/v1/x", std::nullopt, std::nullopt,
                                              std::nullopt);
        }));
    }
    // The first renews and its token answer is held until every other caller waits for the lock.
    ASSERT_TRUE(hold->wait_reached());
    // With 8 callers one is renewing and 7 must be waiting. Releasing the answer earlier could let
    // a late caller start with the new token, and the old token would then be counted fewer than 8
    // times.
    ASSERT_TRUE(eventually([&] { return vqns::refresh_lock_waiters(st()) == std::size_t(callers - 1); }));
    hold->release();
    for (auto& c : calls) {
        auto r = c.get();
        ASSERT_TRUE(r) << r.error().message;
        EXPECT_EQ(r->status, 200);
    }
    // The callers that waited find a newer token in the slot than the one they were refused with,
    // so they resend without renewing. For 8 callers that makes 8 requests with the old token, 8
    // with the new one and a single token request.
    EXPECT_EQ(requests_to(kRefreshPath), 1u);
    std::size_t with_old = 0, with_new = 0;
    for (const auto& r : requests_for("/cloud/api/v1/x")) {
        with_old += r.header("authorization") == "Bearer " + old_token ? 1 : 0;
        with_new += r.header("authorization") == "Bearer " + new_token ? 1 : 0;
    }
    EXPECT_EQ(with_old, std::size_t(callers));
    EXPECT_EQ(with_new, std::size_t(callers)) << "each caller resends once with the new token";
}

// Two is the smallest number that leaves a caller waiting; eight puts seven in the queue.
INSTANTIATE_TEST_SUITE_P(Callers, SingleRefresh, ::testing::Values(2, 8));

// ---- organisation switch ----

class SwitchOrg : public VqnsTest {};

TEST_F(SwitchOrg, InvalidIdsSendNothing) {
    sign_in_as(token());
    // Empty, 256 bytes, an inner blank, a non-ASCII letter, a slash and a leading blank. The last
    // shows that ids are refused rather than trimmed, unlike codes and e-mail addresses.
    for (const std::string& id : {std::string(), std::string(256, 'a'), std::string("a b"),
                                  std::string("\xC3\xA9"), std::string("o/1"), std::string(" o1")}) {
        EXPECT_EQ(vqns::vqns_switch_org_body(st(), id).error().message, "organization not valid") << id;
    }
    EXPECT_EQ(peer.request_count(), 0u);
    peer.on("POST", kRefreshPath, ScriptedAnswer::json(200, token_answer(token({{"org_id", "x"}}))));
    EXPECT_TRUE(vqns::vqns_switch_org_body(st(), std::string(254, 'a') + "-")) << "255 allowed bytes";
}

// One row of the switch table. Either `error` is set, and then `status` and `body` are not looked
// at, or it is empty and both must match.
struct SwitchCase {
    const char* why;
    std::optional<ScriptedAnswer> answer;  // none: the session's refresh token stops it first
    std::string refresh;                   // the session's refresh token
    std::string error;                     // empty: an answer
    std::uint16_t status;                  // of the answer
    const char* body;                      // of the answer; "signed-in" for the signed-in text
    bool session_kept;                     // still signed in afterwards
    bool switched;                         // the slot holds the new tokens
    bool revoked;
};

// The switch uses the same token endpoint as a renewal but treats its answers differently. A 403
// signs out on renewal, while here it goes to the page and the session stays, as with 429 and 500.
// A 401 or tokens of another audience end the session.
TEST_F(SwitchOrg, Table) {
    const std::string fresh = token({{"org_id", "o2"}});
    const std::string foreign = token({{"aud", "else"}});
    // Takes the answer by value, so adding the header changes a copy.
    auto with_id = [](ScriptedAnswer a) {
        a.headers.push_back({"X-Request-Id", "rq-1"});
        return a;
    };
    const std::vector<SwitchCase> cases = {
        {"switched", with_id(ScriptedAnswer::json(200, token_answer(fresh, "r2"))), "r1", "", 200,
         "signed-in", true, true, false},
        {"empty refresh token", std::nullopt, "", "no session", 0, "", false, false, false},
        {"expired refresh token", std::nullopt, step_token(clock.now()), "no session", 0, "", false, false,
         false},
        {"no answer", ScriptedAnswer{.close_without_answer = true}, "r1", "session refresh unavailable", 0,
         "", true, false, false},
        {"401 signs out", ScriptedAnswer::json(401, "{}"), "r1", "no session", 0, "", false, false, false},
        {"403 goes to the page", with_id(ScriptedAnswer::json(403, R"({"error":"x"})")), "r1", "", 403,
         R"({"error":"x"})", true, false, false},
        {"429 goes to the page", ScriptedAnswer::json(429, "slow"), "r1", "", 429, "slow", true, false,
         false},
        {"500 goes to the page", ScriptedAnswer::json(500, ""), "r1", "", 500, "", true, false, false},
        {"2xx without token", ScriptedAnswer::json(200, "{}"), "r1", "session refresh unavailable", 0, "",
         true, false, false},
        {"another audience", with_id(ScriptedAnswer::json(200, token_answer(foreign))), "r1", "", 200,
         R"({"signedIn":false,"step":"forbidden"})", false, false, true},
    };
    for (const auto& c : cases) {
        fresh_session();
        peer.clear_requests();
        // Rows without an answer script nothing, because they must stop at the session's own
        // refresh token. The zero request count at the end of the loop confirms it.
        if (c.answer) peer.replace("POST", kRefreshPath, *c.answer);
        const std::string old = token({{"org_id", "o1"}});
        // Always signs in with a kept copy, so that the check on `kept` can show the copy staying
        // or going together with the session.
        sign_in_as(old, c.refresh, true);
        auto r = vqns::vqns_switch_org_body(st(), "o2");
        if (!c.error.empty()) {
            ASSERT_FALSE(r) << c.why;
            EXPECT_EQ(r.error().message, c.error) << c.why;
        } else {
            ASSERT_TRUE(r) << c.why << ": " << r.error().message;
            EXPECT_EQ(r->status, c.status) << c.why;
            // The expected text depends on the new token, so the row holds a marker instead and
            // the text is built here.
            if (std::string(c.body) == "signed-in")
                EXPECT_EQ(r->body, vqns::signed_in_result(fresh, nullptr)) << c.why;
            else
                EXPECT_EQ(r->body, c.body) << c.why;
            EXPECT_EQ(r->date, std::nullopt) << c.why;
        }
        auto s = session();
        EXPECT_EQ(s.has_value(), c.session_kept) << c.why;
        EXPECT_EQ(kept(), c.session_kept) << c.why << ": the kept copy follows the session";
        if (s) {
            EXPECT_EQ(s->session.access, c.switched ? fresh : old) << c.why;
        }
        // A completed switch must reach the slot and the kept copy alike, or a later start from
        // the copy would bring back the old organisation. The service's request id is passed on,
        // whereas the renew command drops it.
        if (c.switched) {
            EXPECT_EQ(r->request_id, "rq-1");
            EXPECT_EQ(kept_session()->access, fresh);
            EXPECT_EQ(kept_session()->refresh, "r2");
        }
        if (c.answer) {
            // The switch is an ordinary refresh request with the organisation id added, and it
            // spends the refresh token the session had before the switch.
            auto sent = requests_for(kRefreshPath);
            ASSERT_EQ(sent.size(), 1u) << c.why;
            EXPECT_EQ(sent[0].body,
                      R"({"grantType":"refresh_token","organizationId":"o2","refreshToken":"r1"})");
        } else {
            EXPECT_EQ(peer.request_count(), 0u) << c.why;
        }
        // Just the row with another audience revokes anything. Its new tokens are rejected, so
        // they are signed out at the service instead of being left valid.
        EXPECT_EQ(requests_to(kLogoutPath), c.revoked ? 1u : 0u) << c.why;
    }
}

}  // namespace
