// Authenticator enrolment and the acknowledgement of recovery codes.
#include "core/json.hpp"
#include "core/unicode.hpp"
#include "vqns/session.hpp"
#include "vqns/sign_in.hpp"

namespace nalvo::shell::vqns {

namespace {

using nlohmann::json;

}  // namespace

// Carries a sign-in through authenticator enrolment in three calls: start obtains the secret,
// complete trades a six-digit code for tokens, and the acknowledgement finishes the sign-in with
// the answer held back until then. The calls share the pending sign-in in the session state. Each
// one takes it out, and it has to be put back or replaced for the flow to go on. A call that finds
// no pending step of its own kind returns the expired answer.
core::Result<VqnsResponse> vqns_mfa_enroll_start_body(SessionState& state) {
    auto pending = take_pending_sign_in(state, &is_enroll_pending);
    if (!pending) return expired_answer();
    auto& enroll = std::get<EnrollStep>(pending->step);
    // A repeated start is served from the stored text, so the page sees the same secret again. The
    // text is copied first because restoring moves the step that `enroll` refers to.
    if (enroll.start_answer) {
        std::string again = *enroll.start_answer;
        restore_pending_sign_in(state, std::move(*pending));
        return sign_in_answer(200, std::move(again), std::nullopt);
    }
    json body = json::object();
    body["mfaEnrollToken"] = enroll.enroll_token;
    return send_pending_step(
        state, std::move(*pending), kEnrollStartPath, body, [&state](StepExchange& step) {
            VqnsResponse& res = step.response;
            json answer = parse_json_or_null(res.body);
            std::string secret = first_text(answer, {"secret"});
            // Without a secret there is nothing to show: the step goes back unchanged, so start
            // can be called again, and the page gets the service's status with a fixed body.
            if (secret.empty()) {
                restore_pending_sign_in(state, std::move(step.pending));
                return sign_in_answer(res.status, std::string(kNoStepBody), std::move(res.request_id));
            }
            json text = json::object();
            text["otpauthUrl"] = first_text(answer, {"otpauthUrl", "otpauth_url"});
            text["secret"] = std::move(secret);
            std::string out = core::dump(text);
            // Has to happen before the restore, which moves the step away.
            std::get<EnrollStep>(step.pending.step).start_answer = out;
            restore_pending_sign_in(state, std::move(step.pending));
            return sign_in_answer(res.status, std::move(out), std::move(res.request_id));
        });
}

core::Result<VqnsResponse> vqns_mfa_enroll_complete_body(SessionState& state, const std::string& code) {
    std::string_view stripped = core::unicode::trim(code);
    // Checked before the take, so a mistyped code leaves the pending sign-in untouched.
    if (!is_six_ascii_digits(stripped))
        return core::fail(core::Code::InvalidInput, std::string(kInvalidCode));
    auto pending = take_pending_sign_in(state, &is_enroll_pending);
    if (!pending) return expired_answer();
    json body = json::object();
    body["code"] = std::string(stripped);
    body["mfaEnrollToken"] = pending_token(pending->step);
    return send_pending_step(
        state, std::move(*pending), kEnrollCompletePath, body, [&state](StepExchange& step) {
            VqnsResponse& res = step.response;
            json answer = parse_json_or_null(res.body);
            // No access token means the code did not complete enrolment; the restored step allows
            // another try.
            if (extract_tokens(answer).access.empty()) {
                restore_pending_sign_in(state, std::move(step.pending));
                return sign_in_answer(res.status, std::string(kNoStepBody), std::move(res.request_id));
            }
            json codes = json::array();
            if (answer.is_object()) {
                if (auto it = answer.find("recoveryCodes"); it != answer.end() && it->is_array()) {
                    for (const auto& c : *it) {
                        if (c.is_string()) codes.push_back(c);
                    }
                }
                // The codes go to the page only, not into the answer kept for the acknowledgement.
                answer.erase("recoveryCodes");
            }
            {
                // The recovery step takes the place of the enrolment step. The block ends the lock
                // before the reply is built.
                auto guard = lock_sign_in(state);
                guard.slot() = PendingSignIn{std::move(step.pending.endpoints),
                                             RecoveryStep{std::move(answer)}, step.pending.remember};
            }
            json out = json::object();
            out["recoveryCodes"] = std::move(codes);
            out["signedIn"] = false;
            out["step"] = "recovery";
            return sign_in_answer(res.status, core::dump(out), std::move(res.request_id));
        });
}

core::Result<VqnsResponse> vqns_recovery_ack_body(SessionState& state) {
    auto pending = take_pending_sign_in(state, &is_recovery_pending);
    if (!pending) return expired_answer();
    // Refers into `pending`, which must outlive the call below.
    const json& answer = std::get<RecoveryStep>(pending->step).answer;
    return finish_sign_in_step(state, pending->endpoints, answer, pending->remember, 200, std::nullopt);
}

}  // namespace nalvo::shell::vqns
