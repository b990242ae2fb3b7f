// Password change, forgot and reset; authenticator enrolment and recovery codes.
#include <gtest/gtest.h>

#include "vqns_fixture.hpp"

namespace {

using namespace vqns_test;

// What a step command answers when it finds no usable step pending: status 401, the expired body
// and no request id. Tests compare the whole value, so a leftover request id would fail them too.
const vqns::VqnsResponse kExpired{401, R"({"signedIn":false,"step":"expired"})", std::nullopt, std::nullopt};

// Counts copies, not bytes or characters: 127 copies of a two-byte letter make 254 bytes. With n
// at zero or below the result is empty.
std::string repeat(std::string_view s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
}

class Password : public VqnsTest {};

// One input of the reset table. A null body normally marks a refusal, but the loop picks out two
// rows by their text in `why` and treats them as accepted, so rewording those labels changes what
// is expected of them.
struct ResetCase {
    const char* why;
    std::string email;
    std::string code;
    std::string password;
    const char* sent;  // nullptr: "invalid input"
};

// Runs each row through the reset command against the same scripted 429. Refused input must give
// the local error and reach the peer zero times; accepted input must arrive in exactly the
// expected form.
TEST_F(Password, ResetInputTable) {
    // One character that takes two bytes, so the rows can tell a limit on bytes from a limit on
    // characters.
    const std::string two_byte = "\xC3\xA9";  // é
    // The rows sit on both sides of each limit. The e-mail passes at 254 bytes and fails at 255,
    // though that is just 128 characters. The password passes at 256 characters, here 512 bytes,
    // and fails at 257. The code must be six ASCII digits once trimmed, while the password is not
    // trimmed at all.
    const std::vector<ResetCase> cases = {
        {"trimmed e-mail and code", " a@b\t", " 123456 ", "pw",
         R"({"code":"123456","email":"a@b","newPassword":"pw"})"},
        {"254 bytes of two-byte letters", repeat(two_byte, 127), "123456", "p",
         nullptr},  // replaced below with the expected body
        {"255 bytes", repeat(two_byte, 127) + "x", "123456", "p", nullptr},
        {"blank e-mail", "   ", "123456", "p", nullptr},
        {"five digits", "a@b", "12345", "p", nullptr},
        {"seven digits", "a@b", "1234567", "p", nullptr},
        {"a letter", "a@b", "12a456", "p", nullptr},
        {"Arabic-Indic digits", "a@b", repeat("\xD9\xA1", 6), "p", nullptr},
        {"empty password", "a@b", "123456", "", nullptr},
        {"257 characters", "a@b", "123456", repeat(two_byte, 257), nullptr},
        {"256 characters of 512 bytes", "a@b", "123456", repeat(two_byte, 256), nullptr},
        {"spaces only", "a@b", "123456", "   ", R"({"code":"123456","email":"a@b","newPassword":"   "})"},
    };
    // Scripted once for the whole table: the accepted rows depend on the peer repeating its last
    // answer.
    peer.on("POST", "/api/v1/auth/password/reset", ScriptedAnswer::json(429, R"({"error":"slow down"})"));
    for (auto c : cases) {
        std::string expected_body;
        bool accepted = c.sent != nullptr;
        // The two long rows build their body from the row's own values. This has to come before
        // the look at `sent`, which is null for them and would otherwise count as a refusal.
        if (std::string_view(c.why) == "254 bytes of two-byte letters") {
            accepted = true;
            expected_body = json({{"code", "123456"}, {"email", c.email}, {"newPassword", "p"}}).dump();
        } else if (std::string_view(c.why) == "256 characters of 512 bytes") {
            accepted = true;
            expected_body = json({{"code", "123456"}, {"email", "a@b"}, {"newPassword", c.password}}).dump();
        } else if (c.sent) {
            expected_body = c.sent;
        }
        // Request counts and `at(0)` below must refer to this row alone.
        peer.clear_requests();
        auto r = vqns::vqns_password_reset_body(st(), config(), c.email, c.code, c.password);
        if (!accepted) {
            ASSERT_FALSE(r) << c.why;
            EXPECT_EQ(r.error().message, "invalid input") << c.why;
            EXPECT_EQ(peer.request_count(), 0u) << c.why;
            continue;
        }
        ASSERT_TRUE(r) << c.why;
        EXPECT_EQ(r->status, 429) << c.why;  // an answer, whatever its status
        EXPECT_EQ(peer.requests().at(0).body, expected_body) << c.why;
        EXPECT_EQ(peer.requests().at(0).target, "/api/v1/auth/password/reset") << c.why;
    }
    // The code "1" and the empty password would be refused as well, so getting the URL error shows
    // that the server URL is checked before the input.
    auto bad = config();
    bad.iam = "https://x?y";
    EXPECT_EQ(vqns::vqns_password_reset_body(st(), bad, "a@b", "1", "").error().message,
              "invalid server URL");
}

TEST_F(Password, ForgotTrimsAndChecksTheAddress) {
    peer.on("POST", "/api/v1/auth/password/forgot", ScriptedAnswer::json(404, "{}"));
    // A pending step of another flow is put in place so that the check further down can show it
    // survives.
    install(vqns::MfaStep{"m"});
    // The address begins with a three-byte non-ASCII sequence and ends in a line feed. Both are
    // gone from the body that was sent, so trimming covers more than ASCII blanks.
    auto r = vqns::vqns_password_forgot_body(st(), config(), "\xE2\x80\x83u@example\n");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 404);
    EXPECT_EQ(peer.requests().at(0).body, R"({"email":"u@example"})");
    EXPECT_TRUE(pending_is(&vqns::is_mfa_pending));  // stateless: the pending step is untouched
    EXPECT_EQ(vqns::vqns_password_forgot_body(st(), config(), " ").error().message, "invalid email");
    // One byte more than the longest e-mail the reset table accepts.
    EXPECT_EQ(vqns::vqns_password_forgot_body(st(), config(), std::string(255, 'a')).error().message,
              "invalid email");
    auto c = config();
    // Without a connection the command returns an error, whereas the 404 above came back as an
    // ordinary answer with its status.
    c.iam = closed_base_url();
    EXPECT_EQ(vqns::vqns_password_forgot_body(st(), c, "a@b").error().message, "network: Connection Failed");
}

// Follows one change step through everything that must leave it pending (refused input, a failed
// connection, a 422) and then through the 200 that replaces it with the second-factor step.
TEST_F(Password, ChangeStepFlow) {
    // The `true` is the remember choice, which the last check of this test reads back from the
    // slot.
    install(vqns::ChangeStep{"ctok"}, true);
    // A refused password leaves the step in place.
    EXPECT_EQ(vqns::vqns_password_change_body(st(), repeat("x", 300)).error().message, "invalid password");
    EXPECT_EQ(vqns::vqns_password_change_body(st(), "").error().message, "invalid password");
    EXPECT_TRUE(pending_is(&vqns::is_change_pending));

    // The network is down: the step goes back for the retry.
    {
        auto c = config();
        c.iam = closed_base_url();
        // The command takes no configuration and uses the endpoints stored with the pending
        // sign-in, so the closed address has to be written into the slot. The guard is a temporary
        // and gives up the lock at the end of the statement, before the command runs.
        vqns::lock_sign_in(st()).slot()->endpoints = vqns::validate_service_config(c).value();
        auto r = vqns::vqns_password_change_body(st(), "new pw");
        ASSERT_FALSE(r);
        EXPECT_TRUE(r.error().message.starts_with("network: "));
        EXPECT_TRUE(pending_is(&vqns::is_change_pending));
        // Back to the scripted peer, or the calls below would fail to connect as well.
        vqns::lock_sign_in(st()).slot()->endpoints = endpoints();
    }

    // The service refuses the password without running the step out.
    peer.on("POST", "/api/v1/auth/password/change-required",
            ScriptedAnswer::json(422, R"({"error":{"code":"WEAK_PASSWORD"}})"));
    // Queued behind the 422: the first call that reaches the peer gets the refusal, the second
    // gets this answer.
    peer.on("POST", "/api/v1/auth/password/change-required",
            ScriptedAnswer::json(200, json({{"mfaRequired", true}, {"mfaToken", "after-change"}}).dump()));
    auto weak = vqns::vqns_password_change_body(st(), "weak");
    ASSERT_TRUE(weak);
    EXPECT_EQ(weak->status, 422);
    EXPECT_TRUE(pending_is(&vqns::is_change_pending));

    auto ok = vqns::vqns_password_change_body(st(), " strong pw ");
    ASSERT_TRUE(ok);
    // The service named no methods, so the answer falls back to "totp". The token for the next
    // step is not shown to the caller.
    EXPECT_EQ(ok->body, R"({"methods":["totp"],"signedIn":false,"step":"mfa"})");
    EXPECT_EQ(peer.requests().back().body, R"({"changeToken":"ctok","newPassword":" strong pw "})");
    // The next step of the same sign-in keeps its remember choice.
    EXPECT_TRUE(vqns::lock_sign_in(st()).slot()->remember);
}

// A 401 ends the step, unlike the 422 in the flow above. The service's own message is replaced by
// the expired body, but its request id is passed on.
TEST_F(Password, ChangeRunOutByTheService) {
    install(vqns::ChangeStep{"ctok"});
    peer.on("POST", "/api/v1/auth/password/change-required",
            ScriptedAnswer::json(401, R"({"message":"Please sign in again"})", {{"X-Request-Id", "x1"}}));
    auto r = vqns::vqns_password_change_body(st(), "pw");
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, (vqns::VqnsResponse{401, R"({"signedIn":false,"step":"expired"})", "x1", std::nullopt}));
    EXPECT_TRUE(pending_empty());
    // With the step gone the same call gives the plain expired answer, this time without "x1".
    EXPECT_EQ(vqns::vqns_password_change_body(st(), "pw").value(), kExpired);
}

class Enroll : public VqnsTest {};

TEST_F(Enroll, StartAsksOnceThenAnswersFromTheFirstAnswer) {
    // The empty second field means that no start answer has been stored yet.
    install(vqns::EnrollStep{"etok", std::nullopt});
    peer.on("POST", "/api/v1/auth/mfa/enroll:start",
            ScriptedAnswer::json(201, R"({"secret":" S3CRET ","otpauth_url":"otpauth://totp/x"})",
                                 {{"X-Request-Id", "e1"}}));
    auto first = vqns::vqns_mfa_enroll_start_body(st());
    ASSERT_TRUE(first);
    // The answer is rebuilt, not passed through: `otpauth_url` becomes `otpauthUrl`, while the
    // blanks around the secret stay as they were.
    EXPECT_EQ(*first, (vqns::VqnsResponse{201, R"({"otpauthUrl":"otpauth://totp/x","secret":" S3CRET "})",
                                          "e1", std::nullopt}));
    EXPECT_EQ(peer.requests().at(0).body, R"({"mfaEnrollToken":"etok"})");
    auto second = vqns::vqns_mfa_enroll_start_body(st());
    ASSERT_TRUE(second);
    // The repeat comes from the stored text. It has status 200 instead of the service's 201 and no
    // request id, because no request was made for it.
    EXPECT_EQ(*second, (vqns::VqnsResponse{200, first->body, std::nullopt, std::nullopt}));
    EXPECT_EQ(peer.request_count(), 1u);
}

TEST_F(Enroll, StartWithoutAUsableSecret) {
    // A secret nested under "data", a blank one and a body that is not JSON are all treated as no
    // secret.
    for (const char* answer : {R"({"data":{"secret":"S"}})", R"({"secret":"   "})", "not json"}) {
        fresh_session();
        peer.clear_requests();
        peer.replace("POST", "/api/v1/auth/mfa/enroll:start", ScriptedAnswer::json(200, answer));
        install(vqns::EnrollStep{"etok", std::nullopt});
        auto r = vqns::vqns_mfa_enroll_start_body(st());
        ASSERT_TRUE(r) << answer;
        EXPECT_EQ(r->body, R"({"signedIn":false})") << answer;
        auto again = vqns::vqns_mfa_enroll_start_body(st());  // no start answer stored: asks again
        ASSERT_TRUE(again);
        EXPECT_EQ(peer.request_count(), 2u) << answer;
    }
    fresh_session();
    peer.replace("POST", "/api/v1/auth/mfa/enroll:start", ScriptedAnswer::json(200, R"({"secret":"S"})"));
    install(vqns::EnrollStep{"etok", std::nullopt});
    // A missing URL is no obstacle: the secret alone is enough and the URL is given as an empty
    // string.
    EXPECT_EQ(vqns::vqns_mfa_enroll_start_body(st())->body, R"({"otpauthUrl":"","secret":"S"})");
}

TEST_F(Enroll, CompleteThenAcknowledgeSignsIn) {
    const std::string access = token({{"sub", "enrolled"}});
    // The start answer is filled in beforehand, so no start request is needed. The `true` asks for
    // the session to be remembered, which shows at the end as a kept copy.
    install(vqns::EnrollStep{"etok", R"({"otpauthUrl":"","secret":"S"})"}, true);
    EXPECT_EQ(vqns::vqns_mfa_enroll_complete_body(st(), "12345").error().message, "invalid code");
    EXPECT_TRUE(pending_is(&vqns::is_enroll_pending));

    // A success without tokens does not use up the step, so the next attempt can still complete
    // it.
    peer.on("POST", "/api/v1/auth/mfa/enroll:complete", ScriptedAnswer::json(200, R"({"ok":true})"));
    // The tokens sit under "data" but the recovery codes at the top level, and both places are
    // read. The number 2 among the codes is dropped, leaving "c1" and "c2".
    peer.on("POST", "/api/v1/auth/mfa/enroll:complete",
            ScriptedAnswer::json(200,
                                 json({{"data", {{"accessToken", access}, {"user", {{"id", 1}}}}},
                                       {"recoveryCodes", {"c1", 2, "c2"}}})
                                     .dump(),
                                 {{"X-Request-Id", "done"}}));
    auto without_tokens = vqns::vqns_mfa_enroll_complete_body(st(), "111111");
    ASSERT_TRUE(without_tokens);
    EXPECT_EQ(without_tokens->body, R"({"signedIn":false})");
    EXPECT_TRUE(pending_is(&vqns::is_enroll_pending));

    auto done = vqns::vqns_mfa_enroll_complete_body(st(), " 222222 ");
    ASSERT_TRUE(done);
    EXPECT_EQ(*done,
              (vqns::VqnsResponse{200, R"({"recoveryCodes":["c1","c2"],"signedIn":false,"step":"recovery"})",
                                  "done", std::nullopt}));
    EXPECT_EQ(peer.requests().back().body, R"({"code":"222222","mfaEnrollToken":"etok"})");
    EXPECT_TRUE(pending_is(&vqns::is_recovery_pending));
    EXPECT_FALSE(session());  // no session before the acknowledgement

    clock.advance(1'000'000);  // the recovery step never expires
    auto ack = vqns::vqns_recovery_ack_body(st());
    ASSERT_TRUE(ack);
    // Claims and user come from the completion answer held in the recovery step. Nothing is asked
    // of the service here, hence no request id.
    EXPECT_EQ(*ack,
              (vqns::VqnsResponse{200, R"({"claims":{"sub":"enrolled"},"signedIn":true,"user":{"id":1}})",
                                  std::nullopt, std::nullopt}));
    ASSERT_TRUE(session());
    EXPECT_TRUE(kept());
    // Acknowledging uses up the step, so a second acknowledgement finds nothing.
    EXPECT_EQ(vqns::vqns_recovery_ack_body(st()).value(), kExpired);
}

// Missing recovery codes give an empty list and still lead to the recovery step. The wrong
// audience shows only at the acknowledgement, which then answers "forbidden" and leaves one logout
// request at the peer.
TEST_F(Enroll, CompleteWithoutRecoveryCodesAndForeignAudience) {
    peer.on("POST", kLogoutPath, ScriptedAnswer::json(200, "{}"));
    install(vqns::EnrollStep{"etok", std::nullopt});
    peer.on("POST", "/api/v1/auth/mfa/enroll:complete",
            ScriptedAnswer::json(
                200, json({{"accessToken", token({{"aud", "other"}})}, {"refreshToken", "r"}}).dump()));
    auto done = vqns::vqns_mfa_enroll_complete_body(st(), "222222");
    ASSERT_TRUE(done);
    EXPECT_EQ(done->body, R"({"recoveryCodes":[],"signedIn":false,"step":"recovery"})");
    auto ack = vqns::vqns_recovery_ack_body(st());
    ASSERT_TRUE(ack);
    EXPECT_EQ(ack->body, R"({"signedIn":false,"step":"forbidden"})");
    EXPECT_EQ(ack->status, 200);
    EXPECT_EQ(requests_to(kLogoutPath), 1u);
}

// A command that meets a step of another kind drops it and answers as expired, so the right
// command cannot pick it up afterwards either.
TEST_F(Enroll, StepsOfAnotherKindAreDiscarded) {
    install(vqns::EnrollStep{"etok", std::nullopt});
    EXPECT_EQ(vqns::vqns_recovery_ack_body(st()).value(), kExpired);
    EXPECT_TRUE(pending_empty());

    install(vqns::RecoveryStep{json({{"accessToken", token()}})});
    EXPECT_EQ(vqns::vqns_mfa_enroll_start_body(st()).value(), kExpired);
    EXPECT_TRUE(pending_empty());

    // Here the kind is right but the step token's expiry lies 5 before the current clock. The
    // request count below covers all three cases: none of them contacts the service.
    install(vqns::EnrollStep{step_token(clock.now() - 5), std::nullopt});
    EXPECT_EQ(vqns::vqns_mfa_enroll_complete_body(st(), "123456").value(), kExpired);
    EXPECT_EQ(peer.request_count(), 0u);
}

TEST_F(Enroll, RefusedCompletionKeepsTheStartAnswer) {
    install(vqns::EnrollStep{"etok", R"({"otpauthUrl":"u","secret":"S"})"});
    peer.on("POST", "/api/v1/auth/mfa/enroll:complete",
            ScriptedAnswer::json(400, R"({"error":{"code":"INVALID_CODE"}})"));
    auto r = vqns::vqns_mfa_enroll_complete_body(st(), "123456");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400);
    // Reads the stored step under its lock. `std::get` throws if the step has changed kind, so
    // this also checks that enrolment is still pending.
    auto g = vqns::lock_sign_in(st());
    ASSERT_TRUE(g.slot());
    EXPECT_EQ(std::get<vqns::EnrollStep>(g.slot()->step).start_answer, R"({"otpauthUrl":"u","secret":"S"})");
}

}  // namespace
