// The sign-in flow against the scripted service: step answers, failures and the lock rules.
#include <gtest/gtest.h>

#include <future>

#include "platform/testing/failing_credential_store.hpp"
#include "vqns_fixture.hpp"

namespace {

using namespace vqns_test;
using nalvo::testing::Hold;

// ---- finish_sign_in_step: which answer and which pending step each service answer gives ----

struct FinishCase {
    const char* why;
    // The service's answer already parsed; null stands for a body that was not JSON.
    json answer;
    std::string body;     // empty: the signed-in answer
    const char* pending;  // "", "mfa", "change", "enroll"
};

class FinishSignInStep : public VqnsTest {};

// Tokens are looked for first, then the password change flag, then the MFA flags. The first flag
// that is true ends the search: with a change flag but no change token the result is a plain "not
// signed in", even though a complete MFA step stands beside it. A flag counts only as a JSON true,
// and a top-level value hides the one in "data" even when it is false.
TEST_F(FinishSignInStep, DecisionTable) {
    const std::string access = token({{"sub", "u1"}});
    // Of the offered methods, "totp" and "recovery_code" pass, in the order given and with
    // repeats. If none is left, or the value is not an array, the list becomes ["totp"]: the row
    // with "TOTP" and "sms" filters down to nothing and gets that default.
    const std::vector<FinishCase> cases = {
        {"tokens win over flags",
         {{"accessToken", access}, {"mfaRequired", true}, {"mfaToken", "m"}},
         "",
         ""},
        {"change flag without token ends the search",
         {{"passwordChangeRequired", true}, {"mfaRequired", true}, {"mfaToken", "m"}},
         R"({"signedIn":false})",
         ""},
        {"change flag given as a string is no flag",
         {{"passwordChangeRequired", "true"}, {"mfaRequired", true}, {"mfaToken", "m"}},
         R"({"methods":["totp"],"signedIn":false,"step":"mfa"})",
         "mfa"},
        {"top-level false hides data's true",
         {{"mfaRequired", false}, {"data", {{"mfaRequired", true}, {"mfaToken", "m"}}}},
         R"({"signedIn":false})",
         ""},
        {"flags and tokens inside data",
         {{"data", {{"mfaRequired", true}, {"mfaToken", "m"}}}},
         R"({"methods":["totp"],"signedIn":false,"step":"mfa"})",
         "mfa"},
        {"change step",
         {{"passwordChangeRequired", true}, {"changeToken", "c"}},
         R"({"signedIn":false,"step":"change"})",
         "change"},
        {"enroll step",
         {{"mfaEnrollmentRequired", true}, {"mfaEnrollToken", "e"}},
         R"({"signedIn":false,"step":"enroll"})",
         "enroll"},
        {"enroll flag without token", {{"mfaEnrollmentRequired", true}}, R"({"signedIn":false})", ""},
        {"methods filtered, capitals are not totp",
         {{"mfaRequired", true}, {"mfaToken", "m"}, {"mfaMethods", {"TOTP", "sms"}}},
         R"({"methods":["totp"],"signedIn":false,"step":"mfa"})",
         "mfa"},
        {"methods kept in order with repeats",
         {{"mfaRequired", true},
          {"mfaToken", "m"},
          {"mfaMethods", {"recovery_code", "totp", 3, "recovery_code"}}},
         R"({"methods":["recovery_code","totp","recovery_code"],"signedIn":false,"step":"mfa"})",
         "mfa"},
        {"methods as a string",
         {{"mfaRequired", true}, {"mfaToken", "m"}, {"mfaMethods", "totp"}},
         R"({"methods":["totp"],"signedIn":false,"step":"mfa"})",
         "mfa"},
        {"no flag at all", {{"ok", true}}, R"({"signedIn":false})", ""},
        {"not JSON", nullptr, R"({"signedIn":false})", ""},
    };
    for (const auto& c : cases) {
        // Every row starts with empty slots, otherwise a session or step left by the row before
        // would satisfy the checks below.
        fresh_session();
        // The 201 and "rid" are passed in to show that status and request id are carried into the
        // result, while the date is left unset.
        auto r = vqns::finish_sign_in_step(st(), endpoints(), c.answer, false, 201, "rid");
        EXPECT_EQ(r.status, 201) << c.why;
        EXPECT_EQ(r.request_id, "rid") << c.why;
        EXPECT_EQ(r.date, std::nullopt) << c.why;
        if (c.body.empty()) {
            // Only the start is compared, since the signed-in text goes on with the user.
            EXPECT_TRUE(r.body.starts_with(R"({"claims":{"sub":"u1"},"signedIn":true)")) << c.why << r.body;
            EXPECT_TRUE(session()) << c.why;
        } else {
            EXPECT_EQ(r.body, c.body) << c.why;
            EXPECT_FALSE(session()) << c.why;
        }
        // An empty kind means that none of the three steps is pending, which is also what a
        // signed-in answer has to leave behind.
        std::string kind = "";
        if (pending_is(&vqns::is_mfa_pending)) kind = "mfa";
        if (pending_is(&vqns::is_change_pending)) kind = "change";
        if (pending_is(&vqns::is_enroll_pending)) kind = "enroll";
        EXPECT_EQ(kind, c.pending) << c.why;
    }
}

// The page gets chosen claims and a filtered user, and the tokens themselves stay in the session.
// A claim that is null is copied as null, while "iat" is left out.
TEST_F(FinishSignInStep, SignedInAnswerCopiesClaimsAndSanitizesTheUser) {
    const std::string access = token({{"sub", "u1"}, {"name", nullptr}, {"iat", 5}, {"email", "a@b"}});
    // Keys containing token, password or secret in any case are dropped, inside nested objects and
    // arrays as well. The match is on part of the key, so "passwordChangedAt" goes too, whatever
    // its value is.
    json answer = {{"accessToken", access},
                   {"refreshToken", "r1"},
                   {"user",
                    {{"id", 7},
                     {"accessToken", "x"},
                     {"Password", "x"},
                     {"clientSecret", "x"},
                     {"tokens", {1}},
                     {"passwordChangedAt", "x"},
                     {"profile", {{"email", "a@b"}, {"apiToken", "x"}}},
                     {"list", {{{"refresh_TOKEN", 1}, {"keep", 2}}}}}}};
    auto r = vqns::finish_sign_in_step(st(), endpoints(), answer, false, 200, std::nullopt);
    // Keys come out sorted, which is why "email" stands before "name" and "user" is last.
    EXPECT_EQ(r.body, R"({"claims":{"email":"a@b","name":null,"sub":"u1"},"signedIn":true,)"
                      R"("user":{"id":7,"list":[{"keep":2}],"profile":{"email":"a@b"}}})");
    auto s = session();
    ASSERT_TRUE(s);
    EXPECT_EQ(s->session.access, access);
    EXPECT_EQ(s->session.refresh, "r1");
    // The service address and logout path are stored with the session, so a later logout can work
    // from the session alone.
    EXPECT_EQ(s->session.iam, peer.base_url());
    EXPECT_EQ(s->session.logout_path, kLogoutPath);

    struct UserCase {
        json answer_user;  // placed under "data"
        const char* user;
    };
    // A user that is not an object has no keys to filter and is passed on as it is. As "user" is
    // the last key, the text must end with it, for example "user":42 and the closing brace.
    for (const auto& c :
         std::vector<UserCase>{{"plain text", R"("plain text")"}, {42, "42"}, {nullptr, "null"}}) {
        json a = {{"data", {{"accessToken", access}, {"user", c.answer_user}}}};
        auto rr = vqns::finish_sign_in_step(st(), endpoints(), a, false, 200, std::nullopt);
        EXPECT_TRUE(rr.body.ends_with(std::string(R"("user":)") + c.user + "}")) << rr.body;
    }
    EXPECT_EQ(vqns::signed_in_result(access, nullptr),
              R"({"claims":{"email":"a@b","name":null,"sub":"u1"},"signedIn":true,"user":null})");
}

// A new sign-in replaces the session and also drops the earlier kept copy. Without that, the copy
// of user "a" would outlive the sign-in of user "b", who did not ask to be remembered.
TEST_F(FinishSignInStep, RememberedSessionIsKeptAndReplacesTheEarlierCopy) {
    auto first =
        vqns::finish_sign_in_step(st(), endpoints(), {{"accessToken", token({{"sub", "a"}})}}, true, 200, {});
    // The id is read out now because the next sign-in replaces the session in the slot.
    auto id_a = session()->id;
    EXPECT_TRUE(kept());
    vqns::finish_sign_in_step(st(), endpoints(), {{"accessToken", token({{"sub", "b"}})}}, false, 200, {});
    EXPECT_GT(session()->id, id_a);
    EXPECT_FALSE(kept());  // the earlier sign-in's copy is forgotten whatever this one chose
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "app" / "session-kept"));
}

// The "kept" key appears in one situation, when keeping was asked for and failed; the other two
// answers have no such key.
TEST_F(FinishSignInStep, ASessionThatCouldNotBeKeptSaysSo) {
    const std::string access = token({{"sub", "k"}});
    const std::string plain = R"({"claims":{"sub":"k"},"signedIn":true,"user":null})";
    // Kept as asked, or not asked: the answer is the plain signed-in text.
    EXPECT_EQ(vqns::finish_sign_in_step(st(), endpoints(), {{"accessToken", access}}, true, 200, {}).body,
              plain);
    EXPECT_EQ(vqns::finish_sign_in_step(st(), endpoints(), {{"accessToken", access}}, false, 200, {}).body,
              plain);
    // Asked, but the store refused (a cancelled keyring prompt): the page learns it was not kept.
    use_store(std::make_shared<nalvo::testing::FailingCredentialStore>());
    auto r = vqns::finish_sign_in_step(st(), endpoints(), {{"accessToken", access}}, true, 200, {});
    EXPECT_EQ(r.body, R"({"claims":{"sub":"k"},"kept":false,"signedIn":true,"user":null})");
    // Failing to keep the session does not undo the sign-in: it lives on in memory with its
    // remember flag cleared, as persist_session leaves it.
    ASSERT_TRUE(session());
    EXPECT_FALSE(session()->remember);
}

// A valid answer for another audience is not treated as a failed login that leaves things as they
// were. The earlier session and its kept copy end, and the new token pair is posted to the logout
// path so that it does not stay live.
TEST_F(FinishSignInStep, WrongAudienceEndsTheOtherUsersSessionAndRevokes) {
    peer.on("POST", kLogoutPath, ScriptedAnswer::json(200, "{}"));
    vqns::finish_sign_in_step(st(), endpoints(), {{"accessToken", token({{"sub", "earlier"}})}}, true, 200,
                              {});
    ASSERT_TRUE(session());
    ASSERT_TRUE(kept());

    const std::string foreign = token({{"aud", "elsewhere"}, {"sub", "new"}});
    auto r = vqns::finish_sign_in_step(st(), endpoints(), {{"accessToken", foreign}, {"refreshToken", "fr"}},
                                       true, 200, "q");
    EXPECT_EQ(r.body, R"({"signedIn":false,"step":"forbidden"})");
    EXPECT_EQ(r.request_id, "q");
    EXPECT_FALSE(session());
    EXPECT_FALSE(kept());
    // Exactly one logout goes out, with the foreign token; the earlier user's token is not posted.
    ASSERT_EQ(requests_to(kLogoutPath), 1u);
    auto logout = peer.requests().back();
    EXPECT_EQ(logout.header("Authorization"), "Bearer " + foreign);
    EXPECT_EQ(logout.body, R"({"refreshToken":"fr"})");
}

// ---- map_step_failure ----

struct FailureMapCase {
    const char* why;
    std::string body;
    // True when the step is used up and must be dropped, false when the user may try the same step
    // again.
    bool run_out;
};

class StepFailure : public VqnsTest {};

// The error code and the message decide, compared without regard to case; the status is 400 in
// every row. INVALID_CODE means a mistyped code, so that step survives. An "error" that is a plain
// string is not searched, though a top-level message beside it is, and a body that is not JSON is
// not searched at all.
TEST_F(StepFailure, RunOutOrRefusedTable) {
    const std::vector<FailureMapCase> cases = {
        {"code with MFA_TOKEN in capitals", R"({"error":{"code":"INVALID_MFA_TOKEN"}})", true},
        {"code says expired", R"({"error":{"code":"step_expired"}})", true},
        {"sign in again, any case", R"({"message":"Please Sign In Again"})", true},
        {"login step in the error message", R"({"error":{"message":"Unknown LOGIN STEP"}})", true},
        {"Vietnamese with capital initials", R"({"message":"Mã Đã H\u1EBET H\u1EA0N"})", true},
        {"invalid code only", R"({"error":{"code":"INVALID_CODE","message":"The code is invalid"}})", false},
        {"error as a plain string is neither", R"({"error":"expired","message":"wrong code"})", false},
        {"top-level message still read beside a string error", R"({"error":"x","message":"token expired"})",
         true},
        {"not JSON", "<html>expired</html>", false},
        {"code not a string", R"({"error":{"code":7,"message":"nope"}})", false},
    };
    for (const auto& c : cases) {
        fresh_session();
        vqns::VqnsResponse refused{400, c.body, "rq", "Mon"};
        // The caller has already taken the step out of the slot and hands it over;
        // map_step_failure either puts it back or lets it go.
        vqns::PendingSignIn p{endpoints(), vqns::MfaStep{"m"}, false};
        auto r = vqns::map_step_failure(st(), std::move(p), refused);
        if (c.run_out) {
            // Status and request id are kept, but the body is replaced by the expired step and the
            // date is dropped.
            EXPECT_EQ(r,
                      (vqns::VqnsResponse{400, R"({"signedIn":false,"step":"expired"})", "rq", std::nullopt}))
                << c.why;
            EXPECT_TRUE(pending_empty()) << c.why;
        } else {
            // A refusal is handed on whole, including its date, and the step is pending again.
            EXPECT_EQ(r, refused) << c.why;
            EXPECT_TRUE(pending_is(&vqns::is_mfa_pending)) << c.why;
        }
    }
}

// Putting a step back works only into an empty slot. If a newer sign-in has filled it meanwhile,
// the older step is discarded.
TEST_F(StepFailure, RestoreKeepsANewerSignIn) {
    install(vqns::ChangeStep{"newer"});
    vqns::restore_pending_sign_in(st(), vqns::PendingSignIn{endpoints(), vqns::MfaStep{"older"}, false});
    EXPECT_TRUE(pending_is(&vqns::is_change_pending));
}

// ---- the commands ----

class SignIn : public VqnsTest {};

// Neither value is trimmed or checked: the spaces around the address and the empty password reach
// the service unchanged. The login carries no bearer token and no idempotency key.
TEST_F(SignIn, LoginSendsTheCredentialsAsGiven) {
    peer.on("POST", kLoginPath,
            ScriptedAnswer::json(200, json({{"mfaRequired", true}, {"mfaToken", step_token()}}).dump(),
                                 {{"X-Request-Id", "login-1"}}));
    auto r = vqns::vqns_login_body(st(), config(), " a@b ", "", false);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->request_id, "login-1");
    EXPECT_EQ(r->body, R"({"methods":["totp"],"signedIn":false,"step":"mfa"})");
    auto seen = peer.requests().at(0);
    EXPECT_EQ(seen.method, "POST");
    EXPECT_EQ(seen.target, kLoginPath);
    EXPECT_EQ(seen.body, R"({"email":" a@b ","password":""})");
    EXPECT_EQ(seen.header_count("Authorization"), 0u);
    EXPECT_EQ(seen.header_count("Idempotency-Key"), 0u);
    EXPECT_EQ(seen.header("Content-Type"), "application/json");
}

// Starting a login discards the pending step of an earlier attempt, but the session in use is
// replaced only by a sign-in that gets an answer about a user. A mistyped password therefore does
// not sign the current user out.
TEST_F(SignIn, RefusedLoginKeepsTheSessionButNotAnEarlierStep) {
    vqns::finish_sign_in_step(st(), endpoints(), {{"accessToken", token({{"sub", "kept"}})}}, false, 200, {});
    auto before = session()->id;
    install(vqns::MfaStep{"earlier"});
    peer.on("POST", kLoginPath,
            ScriptedAnswer::json(401, R"({"error":{"code":"BAD_CREDENTIALS"}})", {{"Date", "D"}}));
    auto r = vqns::vqns_login_body(st(), config(), "a@b", "wrong", true);
    ASSERT_TRUE(r);
    // The service's refusal is passed through, and as it sent no request id that field stays
    // empty.
    EXPECT_EQ(*r, (vqns::VqnsResponse{401, R"({"error":{"code":"BAD_CREDENTIALS"}})", std::nullopt, "D"}));
    EXPECT_EQ(session()->id, before);
    EXPECT_TRUE(pending_empty());
}

// The config is checked before the pending step is discarded. Moving that check later would lose
// the step to a login that was never sent.
TEST_F(SignIn, InvalidConfigSendsNothingAndTouchesNothing) {
    install(vqns::MfaStep{"m"});
    auto c = config();
    c.iam = "http://iam.example";  // plain http off this machine
    auto r = vqns::vqns_login_body(st(), c, "a@b", "pw", false);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "invalid server URL");
    c = config();
    // A query in a path is refused, with a different message from the one for a bad server
    // address.
    c.login_path = "/login?x";
    EXPECT_EQ(vqns::vqns_login_body(st(), c, "a@b", "pw", false).error().message, "invalid IAM path");
    EXPECT_EQ(peer.request_count(), 0u);
    EXPECT_TRUE(pending_is(&vqns::is_mfa_pending));
}

// The exact text is compared, so neither the address nor the password can slip into the message.
TEST_F(SignIn, LoginWithoutAnAnswerIsANetworkError) {
    auto c = config();
    c.iam = closed_base_url();
    auto r = vqns::vqns_login_body(st(), c, "a@b", "secret-pw", false);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "network: Connection Failed");
}

struct CodeCase {
    const char* why;
    std::string code;
    bool recovery;
    const char* sent;  // nullptr: "invalid code"
};

// An app code is trimmed and must then be six ASCII digits; full-width digits are refused although
// they are digits to a reader. A recovery code has 4 to 40 letters, digits or dashes, so 4 and 40
// pass while 3 and 41 do not.
TEST_F(SignIn, MfaCodeFormTable) {
    const std::vector<CodeCase> cases = {
        {"six digits with space and line feed", " 123456\n", false, "123456"},
        {"five digits", "12345", false, nullptr},
        {"seven digits", "1234567", false, nullptr},
        {"a letter", "12345a", false, nullptr},
        {"full-width digits", "\xEF\xBC\x91\xEF\xBC\x92\xEF\xBC\x93\xEF\xBC\x94\xEF\xBC\x95\xEF\xBC\x96",
         false, nullptr},
        {"recovery of five with a dash", "ab-12", true, "ab-12"},
        {"recovery of four", "abcd", true, "abcd"},
        {"recovery of forty", std::string(40, 'z'), true, nullptr},  // replaced below
        {"recovery of three", "abc", true, nullptr},
        {"recovery of forty-one", std::string(41, 'a'), true, nullptr},
        {"recovery with underscore", "ab_cd", true, nullptr},
        {"recovery with an inner space", "ab cd", true, nullptr},
    };
    // This refusal means a wrong code and not a used-up step, so the step must still be pending
    // after each row that is sent.
    peer.set_fallback(ScriptedAnswer::json(400, R"({"error":{"code":"INVALID_CODE"}})"));
    // Rows are copied because the forty-character row is changed in the loop. Its expected text is
    // a plain pointer, so it is set to a literal, which outlives the row.
    for (auto c : cases) {
        if (c.code == std::string(40, 'z')) c.sent = "zzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzz";
        fresh_session();
        // Clearing the log makes the first request found below the one from this row.
        peer.clear_requests();
        install(vqns::MfaStep{"mtok"});
        auto r = vqns::vqns_mfa_verify_body(st(), c.code, c.recovery);
        if (!c.sent) {
            // A malformed code is stopped before anything is sent and does not cost the user the
            // step.
            ASSERT_FALSE(r) << c.why;
            EXPECT_EQ(r.error().message, "invalid code") << c.why;
            EXPECT_EQ(peer.request_count(), 0u) << c.why;
            EXPECT_TRUE(pending_is(&vqns::is_mfa_pending)) << c.why;
            continue;
        }
        ASSERT_TRUE(r) << c.why;
        EXPECT_EQ(r->status, 400) << c.why;
        json sent = json::parse(peer.requests().at(0).body);
        // The code goes under "code" or "recoveryCode" depending on the kind. The whole object is
        // compared, so sending both keys would fail.
        EXPECT_EQ(sent, json({{"mfaToken", "mtok"}, {c.recovery ? "recoveryCode" : "code", c.sent}}))
            << c.why;
        EXPECT_EQ(peer.requests().at(0).target, kMfaPath) << c.why;
        EXPECT_TRUE(pending_is(&vqns::is_mfa_pending)) << c.why;  // refused, not run out: still pending
    }
}

// No step, a step of another kind and a step past its time all give the same 401, made locally
// without a request and so without request id or date.
TEST_F(SignIn, VerifyWithoutAUsableStepIsExpired) {
    const vqns::VqnsResponse expired{401, R"({"signedIn":false,"step":"expired"})", std::nullopt,
                                     std::nullopt};
    EXPECT_EQ(vqns::vqns_mfa_verify_body(st(), "123456", false).value(), expired);

    // Verifying takes the step out of the slot before looking at its kind, so the change step is
    // lost as well and the password change that follows finds nothing.
    install(vqns::ChangeStep{"c"});
    EXPECT_EQ(vqns::vqns_mfa_verify_body(st(), "123456", false).value(), expired);
    EXPECT_EQ(vqns::vqns_password_change_body(st(), "new-password").value(),
              expired);  // the change step is gone too

    // The expiry second itself is too late: with exp equal to now the step is refused, and with
    // now + 1 below it is still sent.
    install(vqns::MfaStep{step_token(clock.now())});  // expires this very second
    EXPECT_EQ(vqns::vqns_mfa_verify_body(st(), "123456", false).value(), expired);
    EXPECT_TRUE(pending_empty());
    EXPECT_EQ(peer.request_count(), 0u);

    // An unreadable success uses up the step, because the service may already have accepted the
    // code; the user is simply not signed in.
    peer.on("POST", kMfaPath, ScriptedAnswer::json(200, "not json"));
    install(vqns::MfaStep{step_token(clock.now() + 1)});
    auto used = vqns::vqns_mfa_verify_body(st(), "123456", false);
    ASSERT_TRUE(used);
    EXPECT_EQ(used->body, R"({"signedIn":false})");
    EXPECT_EQ(used->status, 200);
    EXPECT_TRUE(pending_empty());
}

TEST_F(SignIn, NetworkFailureKeepsTheStepForARetry) {
    auto c = config();
    c.iam = closed_base_url();
    auto unreachable = vqns::validate_service_config(c).value();
    // The slot is filled directly so that the step carries the unreachable address; a step goes to
    // the endpoints stored with it.
    vqns::lock_sign_in(st()).slot() = vqns::PendingSignIn{unreachable, vqns::MfaStep{"m"}, true};
    auto r = vqns::vqns_mfa_verify_body(st(), "123456", false);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message.starts_with("network: "));
    // The code typed by the user must not show up in the error text.
    EXPECT_EQ(r.error().message.find("123456"), std::string::npos);
    // No answer came, so the step is put back and the user can try again without a new login.
    EXPECT_TRUE(pending_is(&vqns::is_mfa_pending));
}

// The first call takes the step out of the slot before it sends, so a second call at the same time
// finds no step and cannot send another code for it.
TEST_F(SignIn, SecondStepCallWhileTheFirstRunsIsExpired) {
    ScriptedAnswer held = ScriptedAnswer::json(200, json({{"accessToken", token({{"sub", "u"}})}}).dump());
    held.hold_head = std::make_shared<Hold>();
    peer.on("POST", kMfaPath, held);
    install(vqns::MfaStep{"m"});
    auto first =
        std::async(std::launch::async, [this] { return vqns::vqns_mfa_verify_body(st(), "123456", false); });
    // Waiting until the peer holds the request ensures the first call already owns the step;
    // otherwise the second call might take it.
    ASSERT_TRUE(held.hold_head->wait_reached());
    auto second = vqns::vqns_mfa_verify_body(st(), "654321", false);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->status, 401);
    EXPECT_EQ(second->body, R"({"signedIn":false,"step":"expired"})");
    // The second call has returned while the first is still waiting, which shows that no sign-in
    // lock is held during the request.
    held.hold_head->release();
    auto done = first.get();
    ASSERT_TRUE(done);
    EXPECT_TRUE(done->body.starts_with(R"({"claims":{"sub":"u"},"signedIn":true)"));
    EXPECT_EQ(peer.request_count(), 1u);
}

// The refusal of the first call would normally put its step back. Here the slot has been filled in
// the meantime, and that newer step has to win.
TEST_F(SignIn, CancelDuringAStepLetsNoStaleStepBack) {
    ScriptedAnswer held = ScriptedAnswer::json(400, R"({"error":{"code":"INVALID_CODE"}})");
    held.hold_head = std::make_shared<Hold>();
    peer.on("POST", kMfaPath, held);
    install(vqns::MfaStep{"m"});
    auto first =
        std::async(std::launch::async, [this] { return vqns::vqns_mfa_verify_body(st(), "123456", false); });
    ASSERT_TRUE(held.hold_head->wait_reached());
    // Placing a step directly has the effect of a newer sign-in having reached its own second step
    // while the old answer is still on its way.
    install(vqns::ChangeStep{"newer sign-in"});
    held.hold_head->release();
    ASSERT_TRUE(first.get());
    EXPECT_TRUE(pending_is(&vqns::is_change_pending));  // the newer step stays
}

// The wish to be remembered is given at login alone; it travels with the pending step and takes
// effect when the code is accepted. The answers also put their tokens in different places, first
// under "data" and then under "token", and the audience is an array.
TEST_F(SignIn, LoginThroughMfaKeepsTheRememberedSession) {
    const std::string access =
        token({{"sub", "u9"}, {"email", "u9@example"}, {"aud", json::array({"x", "nalvo"})}});
    peer.on("POST", kLoginPath,
            ScriptedAnswer::json(200, json({{"data", {{"mfaRequired", true}, {"mfaToken", "mt"}}}}).dump()));
    peer.on("POST", kMfaPath,
            ScriptedAnswer::json(200,
                                 json({{"token", {{"accessToken", access}, {"refreshToken", "rt"}}},
                                       {"user", {{"email", "u9@example"}, {"sessionToken", "x"}}}})
                                     .dump(),
                                 {{"X-Request-Id", "mfa-1"}}));
    ASSERT_TRUE(vqns::vqns_login_body(st(), config(), "u9@example", "pw", true));
    // The code stays text all the way, so its leading zeros are kept.
    auto r = vqns::vqns_mfa_verify_body(st(), "000111", false);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->request_id, "mfa-1");
    EXPECT_EQ(
        r->body,
        R"({"claims":{"email":"u9@example","sub":"u9"},"signedIn":true,"user":{"email":"u9@example"}})");
    ASSERT_TRUE(session());
    EXPECT_TRUE(session()->remember);
    EXPECT_EQ(session()->session.refresh, "rt");
    auto stored = store->get({std::string(vqns::kSessionService), std::string(vqns::kSessionAccount)});
    ASSERT_TRUE(stored);
    EXPECT_EQ(json::parse(*stored)["access"], access);
    EXPECT_TRUE(std::filesystem::exists(dir.path() / "app" / "session-kept"));
    // The first 22 characters reach up to the opening quote of the body, which fixes status before
    // body in the serialized text.
    EXPECT_EQ(vqns::serialize_vqns_response(*r).substr(0, 22), R"({"status":200,"body":")");
}

// Cancelling a second step is purely local: the session already in use stays signed in and the
// service is not told.
TEST_F(SignIn, CancelEmptiesTheSlotOnly) {
    vqns::finish_sign_in_step(st(), endpoints(), {{"accessToken", token()}}, false, 200, {});
    install(vqns::EnrollStep{"e", std::nullopt});
    vqns::vqns_mfa_cancel_body(st());
    EXPECT_TRUE(pending_empty());
    EXPECT_TRUE(session());
    EXPECT_EQ(peer.request_count(), 0u);
}

}  // namespace
