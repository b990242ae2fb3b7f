// Renewal and organisation switch. Both trade the refresh token at the token endpoint while
// holding the refresh lock, and store new tokens only in the session they were asked for.
#include "vqns/renewal.hpp"

#include <atomic>
#include <nlohmann/json.hpp>

#include "core/json.hpp"
#include "core/text.hpp"
#include "vqns/session.hpp"
#include "vqns/session_state.hpp"
#include "vqns/sign_in.hpp"

namespace nalvo::shell::vqns {

namespace {

using nlohmann::json;

// Trades the session's refresh token for new tokens, either to extend the session or to move it to
// another organisation. Both paths hold the refresh lock from reading the session to storing the
// result, so two threads never trade from the same copy at once. The network call works on a copy
// without the session lock, and `store_tokens_if` then checks by id that the session is still
// there. `refresh_session` only reports an outcome; clearing a lost session is left to its
// callers, whereas the switch clears it itself.
constexpr std::string_view kGrantRefresh = "refresh_token";

bool is_2xx(std::uint16_t status) {
    return status >= 200 && status <= 299;
}

// Expired from the very second of its expiry on. A token without a readable expiry counts as still
// usable, and the service decides.
bool refresh_token_expired(SessionState& state, const std::string& refresh) {
    auto exp = token_exp(refresh);
    return exp && *exp <= unix_now_secs(state);
}

std::optional<ActiveSession> copy_session(SessionState& state) {
    return clone_session_opt(lock_session(state).slot());
}

// Puts new tokens into the session with this id and rewrites its kept copy. False when the slot no
// longer holds that session: a newer sign-in or a sign-out won, and nothing is written.
// The persist lock covers the check and the store, so the kept copy of a newer sign-in can never be
// overwritten with these tokens, and no credential-store work runs under the session lock.
bool store_tokens_if(SessionState& state, std::uint64_t id, const std::string& access,
                     const std::string& refresh) {
    // Taken before the session lock. Code that needs both must keep this order, or two threads
    // could block each other.
    auto persist = lock_persist(state);
    ActiveSession copy;
    {
        auto guard = lock_session(state);
        auto& slot = guard.slot();
        if (!slot || slot->id != id) return false;
        // Both tokens change under one lock, so no reader sees a new access token beside an old
        // refresh token.
        slot->session.access = access;
        slot->session.refresh = refresh;
        copy = clone_session(*slot);
    }
    const bool remembered = copy.remember;
    persist_session(state, copy);
    // Saving can switch `remember` off in the copy, and the live session has to follow. The id is
    // checked again because the session lock was free in the meantime.
    if (remembered && !copy.remember) {
        auto guard = lock_session(state);
        if (guard.slot() && guard.slot()->id == id) guard.slot()->remember = false;
    }
    return true;
}

// Carries no access token: the refresh token in the body is the credential, so this works after
// the access token has expired.
[[nodiscard]] core::Result<VqnsResponse> send_token_request(SessionState& state, const Session& session,
                                                            const json& body) {
    return send_session_http(state, "POST", session.iam + session.refresh_path, std::nullopt,
                             core::dump(body), std::nullopt);
}

}  // namespace

void set_auto_renew(SessionState& state, bool enabled) {
    // Relaxed order is enough, as the flag stands alone and no other data is published through it.
    state.auto_renew.store(enabled, std::memory_order_relaxed);
}

bool auto_renew(SessionState& state) {
    return state.auto_renew.load(std::memory_order_relaxed);
}

std::unique_lock<std::mutex> lock_refresh(SessionState& state) {
    // Raised before blocking and lowered once the lock is held, so the count covers threads still
    // waiting and not the holder.
    state.refresh_waiters.fetch_add(1);
    std::unique_lock lock(state.refresh_mutex);
    state.refresh_waiters.fetch_sub(1);
    return lock;
}

std::size_t refresh_lock_waiters(SessionState& state) {
    return state.refresh_waiters.load();
}

core::Result<RefreshOutcome> refresh_session(SessionState& state, std::string_view used_access, bool force) {
    auto refresh_lock = lock_refresh(state);
    // Must follow the lock: a copy made while waiting could hold a refresh token that another
    // thread has since traded.
    std::optional<ActiveSession> copy = copy_session(state);
    if (!copy) return core::fail(core::Code::Unauthorized, std::string(kNoSession));
    const Session& s = copy->session;
    // Somebody renewed while we waited, or another session is in the slot: nothing to send.
    if (s.access != used_access) return RefreshOutcome::Refreshed;
    // `force` overrides the automatic-renewal switch and nothing else.
    if (!force && !auto_renew(state)) return RefreshOutcome::NotAllowed;
    if (s.refresh.empty() || refresh_token_expired(state, s.refresh)) return RefreshOutcome::SignedOut;

    json body = json::object();
    body["grantType"] = kGrantRefresh;
    body["refreshToken"] = s.refresh;
    auto res = send_token_request(state, s, body);
    if (!res) return RefreshOutcome::Unavailable;
    if (!is_2xx(res->status)) {
        // Being throttled or a server failure says nothing about the refresh token, so 429 or 503
        // keeps the session for a later try. Other failures, such as 400 or 401, count as signed
        // out.
        if (res->status == 429 || res->status >= 500) return RefreshOutcome::Unavailable;
        return RefreshOutcome::SignedOut;
    }
    Tokens tokens = extract_tokens(parse_json_body(res->body));
    if (tokens.access.empty()) return RefreshOutcome::Unavailable;
    // The service may answer without a new refresh token; the old one then stays in use.
    std::string refresh = tokens.refresh.empty() ? s.refresh : std::move(tokens.refresh);
    if (!audience_ok(tokens.access)) {
        // Tokens that fail the audience check are not stored but logged out at once, together with
        // the refresh token that belongs to them.
        post_logout(state, s.iam, s.logout_path, tokens.access, refresh);
        return RefreshOutcome::SignedOut;
    }
    // A session replaced meanwhile keeps its own tokens; ours are dropped without a request.
    (void)store_tokens_if(state, copy->id, tokens.access, refresh);
    // Returned even when nothing was stored, so a caller has to look in the slot for the token to
    // use.
    return RefreshOutcome::Refreshed;
}

core::Result<RefreshOutcome> refresh_session_if_allowed(SessionState& state, std::string_view used_access) {
    return refresh_session(state, used_access, false);
}

void vqns_set_auto_renew_body(SessionState& state, bool enabled) {
    set_auto_renew(state, enabled);
}

std::optional<std::uint64_t> vqns_session_exp_body(SessionState& state) {
    auto guard = lock_session(state);
    if (!guard.slot()) return std::nullopt;
    return token_exp(guard.slot()->session.access);
}

core::Result<VqnsResponse> vqns_renew_body(SessionState& state) {
    std::optional<ActiveSession> copy = copy_session(state);
    if (!copy) return core::fail(core::Code::Unauthorized, std::string(kNoSession));
    // Forced, so it works with automatic renewal off. The copied token tells the renewal which one
    // to replace; if another thread was quicker, its result is used.
    auto outcome = refresh_session(state, copy->session.access, true);
    if (!outcome) return std::unexpected(outcome.error());
    switch (*outcome) {
        case RefreshOutcome::Unavailable:
        case RefreshOutcome::NotAllowed:
            return core::fail(core::Code::Unavailable, std::string(kRefreshUnavailable));
        case RefreshOutcome::SignedOut:
            clear_session_if(state, copy->id);
            return core::fail(core::Code::Unauthorized, std::string(kNoSession));
        case RefreshOutcome::Refreshed:
            break;
    }
    std::string access;
    {
        auto guard = lock_session(state);
        // The outcome carries no token, so it is read back from the slot, which a sign-out may
        // have emptied by now.
        if (!guard.slot()) return core::fail(core::Code::Unauthorized, std::string(kNoSession));
        access = guard.slot()->session.access;
    }
    return VqnsResponse{200, signed_in_result(access, nullptr), std::nullopt, std::nullopt};
}

core::Result<VqnsResponse> vqns_switch_org_body(SessionState& state, const std::string& organization_id) {
    // One to 255 bytes of ASCII letters, digits, ".", "_" and "-": "acme-eu.1" passes, "acme/eu"
    // does not. Checked before the lock, so a bad id never waits for a renewal.
    if (organization_id.empty() || organization_id.size() > 255)
        return core::fail(core::Code::InvalidInput, std::string(kOrganizationNotValid));
    for (unsigned char c : organization_id) {
        bool ok = core::text::is_ascii_alnum(static_cast<char>(c)) || c == '.' || c == '_' || c == '-';
        if (!ok) return core::fail(core::Code::InvalidInput, std::string(kOrganizationNotValid));
    }
    auto refresh_lock = lock_refresh(state);
    std::optional<ActiveSession> copy = copy_session(state);
    if (!copy) return core::fail(core::Code::Unauthorized, std::string(kNoSession));
    const Session& s = copy->session;
    if (s.refresh.empty() || refresh_token_expired(state, s.refresh)) {
        clear_session_if(state, copy->id);
        return core::fail(core::Code::Unauthorized, std::string(kNoSession));
    }

    json body = json::object();
    body["grantType"] = kGrantRefresh;
    // The only field that sets this request apart from a plain renewal.
    body["organizationId"] = organization_id;
    body["refreshToken"] = s.refresh;
    auto res = send_token_request(state, s, body);
    if (!res) return core::fail(core::Code::Unavailable, std::string(kRefreshUnavailable));
    // Only a 401 ends the session here. Another refusal, such as 403 for an organisation the user
    // may not enter, goes to the page as received and the current session stays.
    if (res->status == 401) {
        clear_session_if(state, copy->id);
        return core::fail(core::Code::Unauthorized, std::string(kNoSession));
    }
    if (!is_2xx(res->status)) return std::move(*res);
    Tokens tokens = extract_tokens(parse_json_body(res->body));
    if (tokens.access.empty()) return core::fail(core::Code::Unavailable, std::string(kRefreshUnavailable));
    std::string refresh = tokens.refresh.empty() ? s.refresh : std::move(tokens.refresh);
    // Here the session is cleared as well, and the page gets the service's own status with a fixed
    // body.
    if (!audience_ok(tokens.access)) {
        post_logout(state, s.iam, s.logout_path, tokens.access, refresh);
        clear_session_if(state, copy->id);
        return VqnsResponse{res->status, std::string(kForbiddenStepBody), res->request_id, std::nullopt};
    }
    // `tokens.access` is only lent to the store, so it can still be used for the reply.
    if (store_tokens_if(state, copy->id, tokens.access, refresh)) {
        return VqnsResponse{200, signed_in_result(tokens.access, nullptr), res->request_id, std::nullopt};
    }
    // The session these tokens were for is gone: they are revoked rather than left alive.
    post_logout(state, s.iam, s.logout_path, tokens.access, refresh);
    return core::fail(core::Code::Unauthorized, std::string(kNoSession));
}

}  // namespace nalvo::shell::vqns
