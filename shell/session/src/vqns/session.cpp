// The session slot, the kept copy and the token helpers.
#include "vqns/session.hpp"

#include "core/codec.hpp"
#include "core/files.hpp"
#include "core/json.hpp"
#include "core/text.hpp"
#include "core/unicode.hpp"
#include "vqns/session_state.hpp"

namespace nalvo::shell::vqns {

namespace {

using nlohmann::json;

// Deep enough for any real answer, shallow enough that recursive walks and dumps stay safe.
constexpr std::size_t kMaxJsonDepth = 256;

// A token segment in either alphabet (even mixed), padded or not: everything from the first "="
// on is ignored, and a last digit that completes no byte is dropped.
std::optional<std::string> decode_base64_any(std::string_view text) {
    // With no "=" find gives npos and substr keeps the whole text. The loop then maps the URL
    // alphabet onto the standard one: "-_8=" becomes "+/8".
    std::string standard(text.substr(0, text.find('=')));
    for (char& c : standard) {
        if (c == '-')
            c = '+';
        else if (c == '_')
            c = '/';
    }
    // Four digits carry three bytes, so a single digit left over holds six bits and completes
    // none. "QUJDR" loses its "R" and decodes to "ABC". The digit is checked before it is dropped,
    // so "QUJD!" is still refused.
    if (standard.size() % 4 == 1) {
        const char last = standard.back();
        if (!core::text::is_ascii_alnum(last) && last != '+' && last != '/') return std::nullopt;
        standard.pop_back();
    }
    return core::codec::base64_decode(standard, core::codec::Base64Alphabet::Standard,
                                      core::codec::Base64Padding::Unpadded);
}

}  // namespace

// fetch_add hands out the old value and advances the counter in one step, so two threads cannot
// get the same id. Later code compares ids to tell whether the slot still holds the session it
// started with.
std::uint64_t next_session_id(SessionState& state) {
    return state.session_ids.fetch_add(1);
}

// The guard carries the lock together with the slot, so a reference taken from slot() must not be
// used after the guard is gone. When the persist lock is needed too, take that one first.
SessionGuard lock_session(SessionState& state) {
    return SessionGuard(std::unique_lock(state.session_mutex), &state.session);
}

// This mutex is not recursive: a caller that holds it must not call clear_session_if, which takes
// it itself.
std::unique_lock<std::mutex> lock_persist(SessionState& state) {
    return std::unique_lock(state.persist_mutex);
}

std::optional<ActiveSession> clone_session_opt(const std::optional<ActiveSession>& slot) {
    if (!slot) return std::nullopt;
    return clone_session(*slot);
}

// The copy keeps the id, so work done on it after the session lock is released can still be
// matched against the slot.
ActiveSession clone_session(const ActiveSession& session) {
    return session;
}

// Unreadable text becomes JSON null instead of an error, so callers cannot tell it from a body
// that really is "null".
json parse_json_body(std::string_view body) {
    auto value = core::parse_untrusted(body, {.max_depth = kMaxJsonDepth});
    return value ? std::move(*value) : json(nullptr);
}

// Reads the segment after the first dot: "h.eyJleHAiOjl9.s" gives {"exp":9}. A missing dot, a bad
// digit, unreadable JSON or a value that is no object all give an empty object, so callers can
// look up claims without a check. The segment after the second dot is not looked at.
json decode_token_claims(std::string_view token) {
    auto first = token.find('.');
    if (first == std::string_view::npos) return json::object();
    std::string_view rest = token.substr(first + 1);
    std::string_view segment = rest.substr(0, rest.find('.'));
    auto bytes = decode_base64_any(segment);
    if (!bytes) return json::object();
    json claims = parse_json_body(*bytes);
    if (!claims.is_object()) return json::object();
    return claims;
}

// Nothing when the claim is missing or not an unsigned number; restore then does not renew first.
// With the clock at 1000 and its 30 second margin, a token with exp 1030 is renewed and one with
// 1031 is not.
std::optional<std::uint64_t> token_exp(std::string_view token) {
    return core::json_unsigned(core::json_get(decode_token_claims(token), "exp"));
}

// The claim may be one text or a list, and one exact match in the list is enough. A missing claim,
// an empty list or another type is a refusal; list members that are not texts are skipped.
bool audience_ok(std::string_view access_token) {
    json claims = decode_token_claims(access_token);
    auto it = claims.find("aud");
    if (it == claims.end()) return false;
    if (it->is_string()) return it->get_ref<const std::string&>() == kAudience;
    if (it->is_array()) {
        for (const auto& e : *it) {
            if (e.is_string() && e.get_ref<const std::string&>() == kAudience) return true;
        }
    }
    return false;
}

std::uint64_t unix_now_secs(const SessionState& state) {
    return state.clock->unix_secs();
}

// The order of the keys is their priority, and a blank text counts as absent: {"accessToken":"
// ","access_token":"t1"} gives "t1". Trimming is only for the test; the text is returned with its
// own spaces.
std::string first_text(const json& value, std::initializer_list<std::string_view> keys) {
    for (auto key : keys) {
        const std::string* text = core::json_text(core::json_get(value, key));
        if (text && !core::unicode::trim(*text).empty()) return *text;
    }
    return {};
}

// Looks in "token", then "data.token", then "data", then the answer itself. Both tokens come from
// the first place that has an access token, so a pair is not mixed: if "data.token" has only an
// access token, a refresh token at the top level is ignored and the refresh text is empty.
Tokens extract_tokens(const json& answer) {
    // These point into the answer, so they are valid only while it is.
    std::vector<const json*> candidates;
    if (answer.is_object()) {
        if (auto it = answer.find("token"); it != answer.end()) candidates.push_back(&*it);
        if (auto data = answer.find("data"); data != answer.end()) {
            if (data->is_object()) {
                if (auto it = data->find("token"); it != data->end()) candidates.push_back(&*it);
            }
            candidates.push_back(&*data);
        }
    }
    candidates.push_back(&answer);
    for (const json* c : candidates) {
        std::string access = first_text(*c, {"accessToken", "access_token"});
        if (!access.empty())
            return Tokens{std::move(access), first_text(*c, {"refreshToken", "refresh_token"})};
    }
    return {};
}

// The key names must match the fields in read_kept_session. If a required one differs, restore
// cannot read the copy and forgets it.
std::string session_json(const Session& s) {
    nlohmann::ordered_json j;
    j["iam"] = s.iam;
    j["cloud"] = s.cloud;
    j["audit"] = s.audit;
    j["migration"] = s.migration;
    j["business"] = s.business;
    j["refresh_path"] = s.refresh_path;
    j["logout_path"] = s.logout_path;
    j["access"] = s.access;
    j["refresh"] = s.refresh;
    return core::dump(j);
}

std::expected<CredentialEntry, platform::CredentialError> session_credential_entry(
    const SessionState& state) {
    const auto& store = state.store;
    if (!store)
        return std::unexpected(platform::CredentialError{platform::CredentialErrorKind::Unavailable,
                                                         "credential store: unavailable"});
    return CredentialEntry{store, {std::string(kSessionService), std::string(kSessionAccount)}};
}

std::string credential_error_text(const platform::CredentialError& error) {
    return error.text;
}

// A failed removal is not reported. forget_stored_session removes the marker regardless, and
// restore does not read the entry without a marker.
void delete_session_entry(const SessionState& state) {
    auto entry = session_credential_entry(state);
    if (!entry) return;
    (void)entry->remove();
}

std::optional<std::filesystem::path> session_marker_path(const SessionState& state) {
    const auto& dir = state.app_data_dir;
    if (!dir) return std::nullopt;
    return *dir / kSessionMarkerName;
}

bool session_marker_exists(const SessionState& state) {
    auto path = session_marker_path(state);
    if (!path) return false;
    std::error_code ec;
    // The link itself is examined, not its target, so a dangling link counts as a marker; remove
    // likewise acts on the link. The error code form keeps a file system error from throwing.
    return std::filesystem::exists(std::filesystem::symlink_status(*path, ec));
}

void remove_session_marker(const SessionState& state) {
    auto path = session_marker_path(state);
    if (!path) return;
    std::error_code ec;
    std::filesystem::remove(*path, ec);
}

// Writes the secret first and the marker last, because restore takes the marker as the sign that
// there is a secret to read. A failed step turns remember off, so later calls for this session
// return at once.
void persist_session(const SessionState& state, ActiveSession& session) {
    if (!session.remember) return;
    if (!session_marker_path(state)) return;
    const std::string secret = session_json(session.session);
    auto entry = session_credential_entry(state);
    if (!entry) {
        session.remember = false;
        return;
    }
    if (!entry->set(secret)) {
        session.remember = false;
        return;
    }
    auto marker = session_marker_path(state);
    // The result can be ignored because the write below decides whether the marker was made.
    if (marker) (void)core::create_private_dirs(marker->parent_path());
    // Only the marker's presence is tested, not its content. If it cannot be written, the secret
    // is taken back, since without a marker neither restore nor forget_stored_session would reach
    // it.
    if (!marker || !core::replace_file(*marker, "1", 0600)) {
        delete_session_entry(state);
        session.remember = false;
    }
}

// The entry goes before the marker. A stop in between leaves a marker without an entry, which the
// next restore clears up; the other order would leave a secret that this function skips, as it
// returns when there is no marker. It takes no lock itself and relies on the caller holding the
// persist lock.
void forget_stored_session(const SessionState& state) {
    if (!session_marker_exists(state)) return;
    delete_session_entry(state);
    remove_session_marker(state);
}

void clear_session_if(SessionState& state, std::uint64_t id) {
    auto persist = lock_persist(state);
    bool cleared = false;
    {
        auto guard = lock_session(state);
        // If session 4 is to be cleared but a sign-in has already put 5 in the slot, nothing is
        // emptied and the kept copy of 5 stays.
        if (guard.slot() && guard.slot()->id == id) {
            guard.slot().reset();
            cleared = true;
        }
    }
    // The keyring may be slow: its work runs after the session lock is released, still under the
    // persist lock so no newer sign-in's kept copy can be caught in between.
    if (cleared) forget_stored_session(state);
}

// A body that breaks off is an error here; exchange_session_http keeps the status in that case.
core::Result<VqnsResponse> send_session_http(const SessionState& state, std::string_view method,
                                             std::string_view url, std::optional<std::string_view> bearer,
                                             std::optional<std::string_view> body,
                                             std::optional<std::string_view> idempotency_key) {
    return send_service_http(method, url, bearer, body, idempotency_key, state.timeouts);
}

core::Result<ServiceAnswer> exchange_session_http(const SessionState& state, std::string_view method,
                                                  std::string_view url,
                                                  std::optional<std::string_view> bearer,
                                                  std::optional<std::string_view> body,
                                                  std::optional<std::string_view> idempotency_key) {
    return exchange_service_http(method, url, bearer, body, idempotency_key, state.timeouts);
}

// Best effort: the outcome is dropped, since the callers have already emptied the slot. They call
// it after releasing their locks, so a slow service does not hold up other session work.
void post_logout(const SessionState& state, std::string_view iam, std::string_view logout_path,
                 std::string_view access, std::string_view refresh) {
    if (logout_path.empty()) return;
    json body = json::object();
    body["refreshToken"] = std::string(refresh);
    // The two parts are joined as they stand, so the separating slash must come from one of them.
    std::string url = std::string(iam) + std::string(logout_path);
    (void)send_session_http(state, "POST", url, access, core::dump(body), std::nullopt);
}

}  // namespace nalvo::shell::vqns
