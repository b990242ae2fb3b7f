// The pending sign-in slot, the step routines and the sign-in, second-factor and cancel bodies.
#include "vqns/sign_in.hpp"

#include <algorithm>

#include "core/json.hpp"
#include "core/text.hpp"
#include "core/unicode.hpp"
#include "vqns/session.hpp"
#include "vqns/session_state.hpp"

namespace nalvo::shell::vqns {

namespace {

using nlohmann::json;

// The top level wins over the nested "data" object, and only that one level is searched: for
// {"mfaToken":"a","data":{"mfaToken":"b"}} the result is "a". A top-level member that is null
// still counts as found and hides the nested one. The pointer leads into the answer itself, so it
// must not outlive it.
const json* json_get_field(const json& answer, std::string_view key) {
    if (!answer.is_object()) return nullptr;
    const std::string k(key);
    if (auto it = answer.find(k); it != answer.end()) return &*it;
    if (auto data = answer.find("data"); data != answer.end() && data->is_object()) {
        if (auto it = data->find(k); it != data->end()) return &*it;
    }
    return nullptr;
}

// Only the JSON literal true counts; a missing member, the text "true" or the number 1 all read as
// false.
bool json_get_flag(const json& answer, std::string_view key) {
    const json* v = json_get_field(answer, key);
    return v && v->is_boolean() && v->get<bool>();
}

// A missing member and one of another type both read as empty text, which the callers treat as
// having no token.
std::string json_get_str_field(const json& answer, std::string_view key) {
    const json* v = json_get_field(answer, key);
    if (v && v->is_string()) return v->get<std::string>();
    return {};
}

// Overwrites whatever the slot holds, since the step just named by the service is the latest.
// restore_pending_sign_in, by contrast, gives way to an occupied slot.
void install_pending(SessionState& state, PendingSignIn pending) {
    auto guard = lock_sign_in(state);
    guard.slot() = std::move(pending);
}

bool contains(std::string_view text, std::string_view part) {
    return text.find(part) != std::string_view::npos;
}

// The length is counted in bytes, 4 and 40 both allowed, so "ab12-cd34" passes while "abc" or a
// code with an inner space does not.
bool recovery_code_form(std::string_view code) {
    if (code.size() < 4 || code.size() > 40) return false;
    for (char c : code) {
        if (!core::text::is_ascii_alnum(c) && c != '-') return false;
    }
    return true;
}

}  // namespace

bool is_six_ascii_digits(std::string_view code) {
    return code.size() == 6 && std::ranges::all_of(code, core::text::is_ascii_digit);
}

// The guard owns the lock until it is destroyed. The mutex is not recursive, so code holding a
// guard must not call the helpers that install, take or restore a pending sign-in, as they lock it
// again.
SignInGuard lock_sign_in(SessionState& state) {
    return SignInGuard(std::unique_lock(state.sign_in_mutex), &state.pending);
}

bool is_mfa_pending(const PendingStep& step) {
    return std::holds_alternative<MfaStep>(step);
}
bool is_change_pending(const PendingStep& step) {
    return std::holds_alternative<ChangeStep>(step);
}
bool is_enroll_pending(const PendingStep& step) {
    return std::holds_alternative<EnrollStep>(step);
}
bool is_recovery_pending(const PendingStep& step) {
    return std::holds_alternative<RecoveryStep>(step);
}

// A recovery step carries no token of its own and gives empty text.
std::string pending_token(const PendingStep& step) {
    if (auto* s = std::get_if<MfaStep>(&step)) return s->mfa_token;
    if (auto* s = std::get_if<ChangeStep>(&step)) return s->change_token;
    if (auto* s = std::get_if<EnrollStep>(&step)) return s->enroll_token;
    return {};
}

std::optional<PendingSignIn> take_pending_sign_in(SessionState& state, StepPredicate predicate) {
    std::optional<PendingSignIn> taken;
    {
        auto guard = lock_sign_in(state);
        // Swapping the sign-in out under the lock makes the caller its sole owner, so two
        // verifications running at once cannot both send the same token. Whoever takes it has to
        // put it back if the step may be tried again.
        taken.swap(guard.slot());
    }
    if (!taken) return std::nullopt;
    if (!predicate(taken->step)) return std::nullopt;
    // The expiry second itself is already too late: with exp 1000 the token is refused at 1000 and
    // accepted at 999. A token whose expiry cannot be read is let through, leaving the decision to
    // the service.
    if (auto exp = token_exp(pending_token(taken->step)); exp && *exp <= unix_now_secs(state))
        return std::nullopt;
    return taken;
}

void restore_pending_sign_in(SessionState& state, PendingSignIn pending) {
    auto guard = lock_sign_in(state);
    // A sign-in installed meanwhile is newer than this one and stays.
    if (!guard.slot()) guard.slot() = std::move(pending);
}

core::Result<VqnsResponse> send_pending_step(SessionState& state, PendingSignIn pending,
                                             std::string_view path, const json& body,
                                             const StepAccepted& accepted) {
    std::string url = pending.endpoints.iam + std::string(path);
    auto res = send_session_http(state, "POST", url, std::nullopt, core::dump(body), std::nullopt);
    if (!res) {
        restore_pending_sign_in(state, std::move(pending));
        return std::unexpected(res.error());
    }
    if (res->status < 200 || res->status > 299)
        return map_step_failure(state, std::move(pending), std::move(*res));
    // The sign-in is out of the slot at this point, so a further step exists only if the callback
    // installs one.
    StepExchange step{std::move(pending), std::move(*res)};
    return accepted(step);
}

core::Result<VqnsResponse> send_finishing_step(SessionState& state, PendingSignIn pending,
                                               std::string_view path, const json& body) {
    // Capturing the state by reference is sound because the callback runs, if at all, before
    // send_pending_step returns.
    return send_pending_step(state, std::move(pending), path, body, [&state](StepExchange& step) {
        return finish_answered_step(state, std::move(step.pending.endpoints), step.pending.remember,
                                    std::move(step.response));
    });
}

// Decides whether a refused step can be tried again. The details come from the "error" member when
// there is one, otherwise from the body itself; a body that is not a JSON object yields no texts,
// so the sign-in is kept for another try.
VqnsResponse map_step_failure(SessionState& state, PendingSignIn pending, VqnsResponse response) {
    json body = parse_json_body(response.body);
    const json* error = &body;
    if (body.is_object()) {
        if (auto it = body.find("error"); it != body.end()) error = &*it;
    }
    std::string code;
    std::string own_message;
    if (error->is_object()) {
        if (auto it = error->find("code"); it != error->end() && it->is_string())
            code = core::text::ascii_lower(it->get<std::string>());
        if (auto it = error->find("message"); it != error->end() && it->is_string())
            own_message = it->get<std::string>();
    }
    std::string top_message;
    if (body.is_object()) {
        if (auto it = body.find("message"); it != body.end() && it->is_string())
            top_message = it->get<std::string>();
    }
    // Full Unicode lowering is needed here because one of the phrases searched for is Vietnamese;
    // the code above gets by with ASCII lowering.
    const std::string message = core::unicode::to_lower(own_message + " " + top_message);
    // A code such as "MFA_TOKEN_INVALID" is lowered and matches on "mfa_token", which ends the
    // sign-in. A code "INVALID_CODE" with the message "Wrong code" matches nothing, so the user
    // may type another code.
    const bool run_out = contains(code, "expired") || contains(code, "mfa_token") ||
                         contains(message, "login step") || contains(message, "sign in again") ||
                         contains(message, "expired") ||
                         contains(message, "h\xE1\xBA\xBFt h\xE1\xBA\xA1n");  // "hết hạn"
    // The sign-in is not restored and goes away with this call. The service's status and request
    // id are kept, but its body is replaced by the expired step.
    if (run_out) return sign_in_answer(response.status, std::string(kExpiredStepBody), response.request_id);
    restore_pending_sign_in(state, std::move(pending));
    return response;
}

// Made locally without asking the service, hence the fixed 401 and no request id.
VqnsResponse expired_answer() {
    return sign_in_answer(401, std::string(kExpiredStepBody), std::nullopt);
}

VqnsResponse sign_in_answer(std::uint16_t status, std::string body, std::optional<std::string> request_id) {
    return VqnsResponse{status, std::move(body), std::move(request_id), std::nullopt};
}

// Drops a member with its whole subtree when its name contains one of the words in any ASCII case,
// so "refreshToken" and "passwordChangedAt" both go. Only names are tested; texts and numbers are
// copied as they are.
json sanitize_user_json(const json& value) {
    if (value.is_array()) {
        json out = json::array();
        for (const auto& e : value) out.push_back(sanitize_user_json(e));
        return out;
    }
    if (value.is_object()) {
        json out = json::object();
        for (auto it = value.begin(); it != value.end(); ++it) {
            std::string lower = core::text::ascii_lower(it.key());
            if (contains(lower, "token") || contains(lower, "password") || contains(lower, "secret"))
                continue;
            out[it.key()] = sanitize_user_json(it.value());
        }
        return out;
    }
    return value;
}

json parse_json_or_null(std::string_view body) {
    return parse_json_body(body);
}

namespace {

json signed_in_object(std::string_view access_token, const json* answer) {
    json claims = decode_token_claims(access_token);
    json picked = json::object();
    for (auto name : SIGN_IN_CLAIMS) {
        if (auto it = claims.find(std::string(name)); it != claims.end()) picked[std::string(name)] = *it;
    }
    json user = nullptr;
    if (answer && answer->is_object()) {
        // A "user" at the top level wins even when it is null; "data" is consulted only when that
        // member is absent. With neither, the user stays null.
        if (auto it = answer->find("user"); it != answer->end()) {
            user = *it;
        } else if (auto data = answer->find("data"); data != answer->end() && data->is_object()) {
            if (auto u = data->find("user"); u != data->end()) user = *u;
        }
    }
    json out = json::object();
    out["claims"] = std::move(picked);
    out["signedIn"] = true;
    out["user"] = sanitize_user_json(user);
    return out;
}

}  // namespace

std::string signed_in_result(std::string_view access_token, const json* answer) {
    return core::dump(signed_in_object(access_token, answer));
}

// The outcome is chosen in order: an access token for the right audience installs a session, one
// for another audience signs out, and without an access token the flags name the next step. The
// given status is passed on in each case.
VqnsResponse finish_sign_in_step(SessionState& state, ServiceEndpoints endpoints, const json& answer,
                                 bool remember, std::uint16_t status, std::optional<std::string> request_id) {
    Tokens tokens = extract_tokens(answer);
    if (!tokens.access.empty() && audience_ok(tokens.access)) {
        // Has to be built before the session below, which moves the access token out.
        json signed_in = signed_in_object(tokens.access, &answer);
        ActiveSession fresh;
        fresh.session = Session{endpoints.iam,         endpoints.cloud,          endpoints.audit,
                                endpoints.migration,   endpoints.business,       endpoints.refresh_path,
                                endpoints.logout_path, std::move(tokens.access), std::move(tokens.refresh)};
        // A fresh id keeps a late clear_session_if for an earlier session from emptying the slot
        // of this one.
        fresh.id = next_session_id(state);
        fresh.remember = remember;
        {
            // The kept copy and the slot change together: a clear of the old session cannot slip in
            // between and forget the copy just written.
            auto persist = lock_persist(state);
            // Forgetting comes first so that no earlier session's copy stays behind when this one
            // is not to be remembered or cannot be stored.
            forget_stored_session(state);
            persist_session(state, fresh);
            // The user asked to stay signed in and the store refused (a keyring prompt cancelled, no
            // Secret Service): the page must say so, or the next start would silently sign out.
            if (remember && !fresh.remember) signed_in[std::string(kNotKeptMember)] = false;
            // Taken only after the store work is done, and after the persist lock, as the lock
            // order demands.
            auto guard = lock_session(state);
            guard.slot() = std::move(fresh);
        }
        return sign_in_answer(status, core::dump(signed_in), std::move(request_id));
    }
    // The token is meant for another audience. Any session already in the slot is dropped as well,
    // along with its kept copy.
    if (!tokens.access.empty()) {
        {
            auto persist = lock_persist(state);
            {
                // The inner scope releases the session lock before the credential store is
                // touched, while the persist lock still covers both changes.
                auto guard = lock_session(state);
                guard.slot().reset();
            }
            forget_stored_session(state);
        }
        // Sent after both locks are released, so a slow service holds up nobody waiting for them.
        // It ends the session just refused, using the new tokens.
        post_logout(state, endpoints.iam, endpoints.logout_path, tokens.access, tokens.refresh);
        return sign_in_answer(status, std::string(kForbiddenStepBody), std::move(request_id));
    }
    // The request id is moved out by the first call, so each path may call this only once, as its
    // return value.
    auto answer_with = [&](std::string_view body) {
        return sign_in_answer(status, std::string(body), std::move(request_id));
    };
    // The order of these checks is the priority: an answer that sets both passwordChangeRequired
    // and mfaRequired leads to the password change.
    if (json_get_flag(answer, "passwordChangeRequired")) {
        std::string token = json_get_str_field(answer, "changeToken");
        // Without its token the next step could not be sent, so nothing is installed and the
        // answer names no step.
        if (token.empty()) return answer_with(kNoStepBody);
        install_pending(state, PendingSignIn{std::move(endpoints), ChangeStep{std::move(token)}, remember});
        return answer_with(kChangeStepBody);
    }
    if (json_get_flag(answer, "mfaEnrollmentRequired")) {
        std::string token = json_get_str_field(answer, "mfaEnrollToken");
        if (token.empty()) return answer_with(kNoStepBody);
        install_pending(
            state, PendingSignIn{std::move(endpoints), EnrollStep{std::move(token), std::nullopt}, remember});
        return answer_with(kEnrollStepBody);
    }
    if (json_get_flag(answer, "mfaRequired")) {
        std::string token = json_get_str_field(answer, "mfaToken");
        if (token.empty()) return answer_with(kNoStepBody);
        json methods = json::array();
        if (const json* offered = json_get_field(answer, "mfaMethods"); offered && offered->is_array()) {
            for (const auto& m : *offered) {
                // Keeps just the two kinds that vqns_mfa_verify_body can send: ["sms","totp"]
                // becomes ["totp"].
                if (m.is_string() && (m == "totp" || m == "recovery_code")) methods.push_back(m);
            }
        }
        // An offer that is missing or has nothing usable, such as ["sms"], falls back to "totp",
        // so the page has a method to show.
        if (methods.empty()) methods.push_back("totp");
        install_pending(state, PendingSignIn{std::move(endpoints), MfaStep{std::move(token)}, remember});
        json out = json::object();
        out["methods"] = std::move(methods);
        out["signedIn"] = false;
        out["step"] = "mfa";
        return answer_with(core::dump(out));
    }
    return answer_with(kNoStepBody);
}

VqnsResponse finish_answered_step(SessionState& state, ServiceEndpoints endpoints, bool remember,
                                  VqnsResponse answer) {
    // Only the request id is moved out of the answer; the body and status are read in the same
    // call, whose arguments have no fixed order of evaluation.
    return finish_sign_in_step(state, std::move(endpoints), parse_json_or_null(answer.body), remember,
                               answer.status, std::move(answer.request_id));
}

core::Result<VqnsResponse> vqns_login_body(SessionState& state, const VqnsConfig& config,
                                           const std::string& email, const std::string& password,
                                           bool remember) {
    auto endpoints = validate_service_config(config);
    if (!endpoints) return std::unexpected(endpoints.error());
    {
        auto guard = lock_sign_in(state);
        // A new login abandons any earlier pending sign-in, even if the login then fails. A
        // refused configuration returns above and leaves it alone. The scope frees the lock before
        // the request goes out.
        guard.slot().reset();
    }
    json body = json::object();
    body["email"] = email;
    body["password"] = password;
    auto res = send_session_http(state, "POST", endpoints->iam + endpoints->login_path, std::nullopt,
                                 core::dump(body), std::nullopt);
    if (!res) return std::unexpected(res.error());
    // Returned as it came: no pending sign-in exists yet that map_step_failure could restore.
    if (res->status < 200 || res->status > 299) return *res;
    return finish_answered_step(state, std::move(*endpoints), remember, std::move(*res));
}

core::Result<VqnsResponse> vqns_mfa_verify_body(SessionState& state, const std::string& code, bool recovery) {
    std::string_view stripped = core::unicode::trim(code);
    bool ok = recovery ? recovery_code_form(stripped) : is_six_ascii_digits(stripped);
    // Checked before the pending sign-in is taken, so a mistyped code leaves it in the slot. "
    // 123456 " is trimmed and accepted, "12345" is refused.
    if (!ok) return core::fail(core::Code::InvalidInput, std::string(kInvalidCode));
    auto pending = take_pending_sign_in(state, &is_mfa_pending);
    if (!pending) return expired_answer();
    json body = json::object();
    body["mfaToken"] = std::get<MfaStep>(pending->step).mfa_token;
    body[recovery ? "recoveryCode" : "code"] = std::string(stripped);
    // Copied because the next line moves the sign-in away, and a view into its endpoints might
    // then no longer be valid.
    std::string path = pending->endpoints.mfa_path;
    return send_finishing_step(state, std::move(*pending), path, body);
}

// Empties the slot whichever step it holds and does nothing when it is already empty; the service
// is not told.
void vqns_mfa_cancel_body(SessionState& state) {
    auto guard = lock_sign_in(state);
    guard.slot().reset();
}

}  // namespace nalvo::shell::vqns
