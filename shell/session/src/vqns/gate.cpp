// The gate's checks in their fixed order, the renewal around the send, and the pages' own path
// check. Paths are also judged after percent-decoding, whoever calls and whatever the method, so an
// encoded dot segment or separator cannot reach a path the plain rules would refuse.
#include "vqns/gate.hpp"

#include <array>
#include <nlohmann/json.hpp>
#include <vector>

#include "core/codec.hpp"
#include "core/http.hpp"
#include "core/text.hpp"
#include "core/unicode.hpp"
#include "shell/vqns/config.hpp"
#include "vqns/renewal.hpp"
#include "vqns/session.hpp"

namespace nalvo::shell::vqns {

namespace {

using nlohmann::json;

// Decides whether a request may use the signed-in session, then sends it. `plan_gateway_call`
// judges path, method, key, session and target in turn and returns a plan holding the URL, a token
// and the renewal choices; `service_gateway_call` carries it out, renewing before the send or
// after a 401. The plan works on a copy of the session, so later steps look the token up again by
// session id instead of relying on what is in the slot. `vqns_request_path_check` is separate and
// needs no session.
constexpr std::string_view kApiPrefix = "/api/v1/";
constexpr std::string_view kMigrationPrefix = "/api/v1/cloud-migration";
constexpr std::string_view kMePath = "/api/v1/me";
constexpr std::string_view kOrganizationsPrefix = "/api/v1/organizations/";
constexpr std::string_view kUsersSuffix = "/users";
constexpr std::array<std::string_view, 5> kMethods = {"GET", "POST", "PUT", "PATCH", "DELETE"};
// For the rules that compare the path as written, where an escaped dot or separator would make the
// compared text differ from its decoded meaning. The list below leaves out "%2e" because decoded
// dots are judged as whole segments: "a%2eb" is harmless there, "%2e%2e" is not.
constexpr std::array<std::string_view, 4> kRefusedEncodings = {"%2e", "%2f", "%5c", "%00"};
constexpr std::array<std::string_view, 3> kEscapedSeparators = {"%2f", "%5c", "%00"};
constexpr std::array<std::string_view, 2> kRoleClaims = {"roles", "org_roles"};
constexpr std::array<std::string_view, 2> kUserListRoles = {"org.owner", "org.admin"};
constexpr std::array<std::string_view, 3> kOpenBusinessPaths = {
    "/api/v1/catalog/products", "/api/v1/price-lists/current", "/api/v1/pricing/estimate"};
constexpr std::string_view kVpnGateways = "vpn-gateways";
constexpr std::string_view kPeers = "peers";
// The pages' check stops after this many rounds; the gate's own check refuses a path that would
// still change after them.
constexpr int kDecodeRounds = 4;

[[nodiscard]] core::Result<void> path_refused() {
    return core::fail(core::Code::Forbidden, std::string(kPathNotAllowed));
}

bool contains_escaped_separator(std::string_view text) {
    const std::string lower = core::text::ascii_lower(text);
    for (auto enc : kEscapedSeparators) {
        if (lower.find(enc) != std::string::npos) return true;
    }
    return false;
}

// One round; `separator` is set when a "/", "\" or NUL came out of an escape. Every "%" followed by
// two hexadecimal digits is an escape the round decodes, so finding one of those three escapes in
// the text is the same as seeing its byte come out.
std::string decode_round(std::string_view text, bool* separator) {
    // Looks at the text before decoding, since afterwards a decoded "/" cannot be told from one
    // that was always there. The flag is only ever set, so a hit in an early round survives the
    // later ones.
    if (separator && contains_escaped_separator(text)) *separator = true;
    return core::http::lossy_utf8(core::codec::percent_decode(text));
}

std::string_view query_less(std::string_view path) {
    return path.substr(0, path.find('?'));
}

// Segments at "/", each cut at its first ";" and trimmed; empty ones are dropped.
std::vector<std::string_view> path_segments(std::string_view text) {
    // The views point into `text`, which the caller must keep alive. "/a//b;x/ .. " gives "a", "b"
    // and "..": the parameter and the spaces are gone before anyone looks for dot segments.
    std::vector<std::string_view> out;
    std::size_t start = 0;
    // `<=` admits the empty piece after a final "/"; `end + 1` then passes the size and ends the
    // loop.
    while (start <= text.size()) {
        std::size_t end = text.find('/', start);
        if (end == std::string_view::npos) end = text.size();
        std::string_view seg = text.substr(start, end - start);
        seg = core::unicode::trim(seg.substr(0, seg.find(';')));
        if (!seg.empty()) out.push_back(seg);
        start = end + 1;
    }
    return out;
}

bool has_dot_segment(const std::vector<std::string_view>& segments) {
    for (auto seg : segments) {
        if (seg == "." || seg == "..") return true;
    }
    return false;
}

bool has_control_character(std::string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x20 || c == 0x7F) return true;
        // U+0080 to U+009F in UTF-8.
        if (c == 0xC2 && i + 1 < text.size()) {
            // The second byte decides: C2 85 is a control character, while C2 A9 is an ordinary
            // sign and passes.
            auto n = static_cast<unsigned char>(text[i + 1]);
            if (n >= 0x80 && n <= 0x9F) return true;
        }
    }
    return false;
}

// The decoded form of the query-less path must hold no dot segment, no encoded separator or NUL
// and no control character, and must settle within the rounds.
bool decoded_path_refused(std::string_view path) {
    std::string text(path);
    bool separator = false;
    // Allows four rounds that change the text and a fifth that must not. "%252e%252e" becomes
    // "%2e%2e", then "..", then stays, and is refused below as a dot segment.
    for (int round = 0; round <= kDecodeRounds; ++round) {
        std::string next = decode_round(text, &separator);
        if (next == text) break;
        if (round == kDecodeRounds) return true;
        text = std::move(next);
    }
    // Judged on the settled text, so a control character hidden under several layers of escapes is
    // found too.
    if (separator || has_control_character(text)) return true;
    return has_dot_segment(path_segments(text));
}

bool contains_refused_encoding(std::string_view path) {
    const std::string lower = core::text::ascii_lower(path);
    for (auto enc : kRefusedEncodings) {
        if (lower.find(enc) != std::string::npos) return true;
    }
    return false;
}

// An absent claim, one that is not a string and claims that are not an object all read as empty,
// which the callers treat as having no organisation.
std::string claim_text(const json& claims, std::string_view name) {
    auto it = claims.find(std::string(name));
    if (it == claims.end() || !it->is_string()) return {};
    return it->get<std::string>();
}

// One wanted role in either claim is enough. Names must match exactly, case included; entries of
// another type are skipped.
bool may_list_users(const json& claims) {
    for (auto claim : kRoleClaims) {
        auto it = claims.find(std::string(claim));
        if (it == claims.end() || !it->is_array()) continue;
        for (const auto& role : *it) {
            if (!role.is_string()) continue;
            for (auto wanted : kUserListRoles) {
                if (role.get_ref<const std::string&>() == wanted) return true;
            }
        }
    }
    return false;
}

bool is_me_path(std::string_view qless) {
    // The added "/" keeps "/api/v1/members" out, which also starts with "/api/v1/me".
    return qless == kMePath || qless.starts_with(std::string(kMePath) + "/");
}

// Lets through the user's own "me" paths with any method the gate knows, and a GET of the user
// list of the organisation named in the token. With org_id "acme" that is exactly
// "/api/v1/organizations/acme/users"; "/users/7" below it is refused.
[[nodiscard]] core::Result<void> identity_rule(std::string_view method, std::string_view qless,
                                               const json& claims) {
    if (is_me_path(qless)) return {};
    if (method != "GET" || contains_refused_encoding(qless) || !may_list_users(claims)) return path_refused();
    const std::string org = claim_text(claims, "org_id");
    // An empty id would otherwise make "/api/v1/organizations//users" a match.
    if (org.empty()) return path_refused();
    if (qless != std::string(kOrganizationsPrefix) + org + std::string(kUsersSuffix)) return path_refused();
    return {};
}

// The open paths match whole and need no organisation; everything else must lie below the
// organisation named in the token.
[[nodiscard]] core::Result<void> business_rule(std::string_view qless, const json& claims) {
    if (contains_refused_encoding(qless)) return path_refused();
    for (auto open : kOpenBusinessPaths) {
        if (qless == open) return {};
    }
    const std::string org = claim_text(claims, "org_id");
    if (org.empty() || !qless.starts_with(kOrganizationsPrefix)) return path_refused();
    std::string_view rest = qless.substr(kOrganizationsPrefix.size());
    auto slash = rest.find('/');
    // Compares the complete segment, so a token for "acme" does not open "acme2". A path ending at
    // the id has no slash and is refused.
    if (slash == std::string_view::npos || rest.substr(0, slash) != org) return path_refused();
    // "/api/v1/organizations/acme/" names nothing below the organisation.
    if (rest.substr(slash + 1).empty()) return path_refused();
    return {};
}

// The access token of the session with this id; nothing when the slot holds no such session.
std::optional<std::string> current_token_of(SessionState& state, std::uint64_t id) {
    auto guard = lock_session(state);
    if (!guard.slot() || guard.slot()->id != id) return std::nullopt;
    return guard.slot()->session.access;
}

}  // namespace

std::string percent_decode_round(std::string_view text) {
    return decode_round(text, nullptr);
}

core::Result<void> vqns_request_path_check(std::string_view method, std::string_view path) {
    const std::string upper = core::text::ascii_upper(method);
    if (upper == "GET" || upper == "DELETE") return {};
    std::string text(query_less(path));
    // Leaves early once a round changes nothing. Running out of rounds is no refusal here; the
    // text is judged as far as it was decoded.
    for (int round = 0; round < kDecodeRounds; ++round) {
        std::string next = percent_decode_round(text);
        if (next == text) break;
        text = std::move(next);
    }
    // Lower case lets "VPN-Gateways" match as well. The segments are views into this string, so it
    // needs a name and has to stay unchanged while they are used.
    const std::string lower = core::text::ascii_lower(text);
    const auto segments = path_segments(lower);
    if (has_dot_segment(segments)) return path_refused();
    // "peers" must come last and "vpn-gateways" may stand anywhere before it:
    // "/x/vpn-gateways/7/peers" is refused, "/x/vpn-gateways/7/peers/3" is not. This holds for
    // every method that was not let through at the top.
    if (!segments.empty() && segments.back() == kPeers) {
        for (auto seg : segments) {
            if (seg == kVpnGateways) return path_refused();
        }
    }
    return {};
}

core::Result<GatewayPlan> plan_gateway_call(SessionState& state, std::string_view method,
                                            std::string_view path,
                                            std::optional<std::string_view> idempotency_key,
                                            std::optional<std::string_view> target) {
    const std::string_view qless = query_less(path);
    // The decoded check gets the path without its query, because a query may rightly carry an
    // escaped "/". Decoding serves the judgement only; the URL is later built from the path as
    // given.
    if (!path.starts_with(kApiPrefix) || check_service_path(path) || decoded_path_refused(qless))
        return core::fail(core::Code::Forbidden, std::string(kPathNotAllowed));
    // Comparing the optional itself is simply false when no target was given, so there is no need
    // to test it first.
    if (target == "migration") {
        if (qless != kMigrationPrefix && !qless.starts_with(std::string(kMigrationPrefix) + "/"))
            return core::fail(core::Code::Forbidden, std::string(kPathNotAllowed));
    }
    GatewayPlan plan;
    // Upper-cased before the comparison, so "get" is accepted and sent as "GET".
    plan.method = core::text::ascii_upper(method);
    bool known = false;
    for (auto m : kMethods) known = known || plan.method == m;
    if (!known) return core::fail(core::Code::InvalidInput, std::string(kMethodNotAllowed));
    if (idempotency_key) {
        // A missing key is fine but an empty one is refused. The permitted bytes leave out spaces,
        // line breaks and everything outside ASCII.
        bool ok = !idempotency_key->empty() && idempotency_key->size() <= 255;
        for (unsigned char c : *idempotency_key) ok = ok && c >= 0x21 && c <= 0x7E;
        if (!ok) return core::fail(core::Code::InvalidInput, std::string(kInvalidIdempotencyKey));
    }
    // The temporary guard lives until the end of this statement, so the copy is made under the
    // session lock and the rest of the plan runs without it.
    std::optional<ActiveSession> copy = clone_session_opt(lock_session(state).slot());
    if (!copy) return core::fail(core::Code::Unauthorized, std::string(kNoSession));
    const Session& s = copy->session;
    const json claims = decode_token_claims(s.access);
    if (target == "iam") {
        if (auto ok = identity_rule(plan.method, qless, claims); !ok) return std::unexpected(ok.error());
    }
    if (target == "business") {
        if (auto ok = business_rule(qless, claims); !ok) return std::unexpected(ok.error());
    }
    const std::string* base = nullptr;
    // No target means "cloud". Audit and business fail when their URL is empty, while migration
    // falls back to the cloud URL. An unknown target is turned down last, after the session check.
    if (!target || *target == "cloud") {
        base = &s.cloud;
    } else if (*target == "audit") {
        if (s.audit.empty()) return core::fail(core::Code::Unavailable, std::string(kAuditNotConfigured));
        base = &s.audit;
    } else if (*target == "iam") {
        base = &s.iam;
    } else if (*target == "migration") {
        base = s.migration.empty() ? &s.cloud : &s.migration;
    } else if (*target == "business") {
        if (s.business.empty())
            return core::fail(core::Code::Unavailable, std::string(kBusinessNotConfigured));
        base = &s.business;
    } else {
        return core::fail(core::Code::InvalidInput, std::string(kTargetNotAllowed));
    }
    plan.url = *base + std::string(path);
    plan.token = s.access;
    plan.session_id = copy->id;
    if (auto_renew(state) && !s.refresh.empty()) {
        auto exp = token_exp(s.access);
        // With the clock at 1000, an expiry of 1060 renews first and 1061 does not; an expiry
        // already past renews too. A token without a readable expiry is sent as it is.
        plan.renew_first = exp && *exp <= unix_now_secs(state) + kProactiveRenewSecs;
    }
    // A 401 to a writing identity request goes back to the caller without renewal or resend.
    plan.renew_on_401 = !(target == "iam" && plan.method != "GET");
    return plan;
}

core::Result<VqnsResponse> service_gateway_call(SessionState& state, std::string_view method,
                                                std::string_view path, std::optional<std::string_view> body,
                                                std::optional<std::string_view> idempotency_key,
                                                std::optional<std::string_view> target) {
    auto plan = plan_gateway_call(state, method, path, idempotency_key, target);
    if (!plan) return std::unexpected(plan.error());
    std::string token = plan->token;
    if (plan->renew_first) {
        auto outcome = refresh_session_if_allowed(state, token);
        if (!outcome) return std::unexpected(outcome.error());
        // Only a lost sign-in or an error stops the call here. If renewal was unavailable or not
        // allowed, the token may still have some seconds left, so the request goes out with it.
        if (*outcome == RefreshOutcome::SignedOut) {
            clear_session_if(state, plan->session_id);
            return core::fail(core::Code::Unauthorized, std::string(kNoSession));
        }
        // Another session in the slot (or none) never lends its token to this call.
        auto current = current_token_of(state, plan->session_id);
        if (!current) return core::fail(core::Code::Unauthorized, std::string(kNoSession));
        // `token` has to stay the one really sent: the renewal after a 401 and the comparison
        // before the resend both depend on it.
        token = std::move(*current);
    }
    // An answer whose body was cut short is still an answer here: a 401 renews and resends like any
    // other, and only an answer that stays the result fails with its read failure.
    auto res = exchange_session_http(state, plan->method, plan->url, token, body, idempotency_key);
    if (!res) return std::unexpected(std::move(res.error()));
    if (res->response.status != 401 || !plan->renew_on_401) return response_or_read_failure(std::move(res));

    // Passing the token just refused lets the renewal notice that another call has already
    // replaced it, in which case it returns without a request of its own.
    auto outcome = refresh_session_if_allowed(state, token);
    if (!outcome) return std::unexpected(outcome.error());
    switch (*outcome) {
        case RefreshOutcome::SignedOut:
            clear_session_if(state, plan->session_id);
            return core::fail(core::Code::Unauthorized, std::string(kNoSession));
        case RefreshOutcome::Unavailable:
            return core::fail(core::Code::Unavailable, std::string(kRefreshUnavailable));
        case RefreshOutcome::NotAllowed:
            return response_or_read_failure(std::move(res));
        case RefreshOutcome::Refreshed:
            break;
    }
    auto current = current_token_of(state, plan->session_id);
    // A "refreshed" outcome can also mean that the slot now holds another session or none. Then,
    // or with an unchanged token, a resend could not help and the first 401 is the answer.
    if (!current || current->empty() || *current == token) return response_or_read_failure(std::move(res));
    // The one resend; whatever it answers is the result.
    return send_session_http(state, plan->method, plan->url, *current, body, idempotency_key);
}

}  // namespace nalvo::shell::vqns
