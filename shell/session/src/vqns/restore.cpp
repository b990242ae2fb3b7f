// Restore and sign-out. Restore reads and installs the kept copy under the persist lock, so a
// sign-in or sign-out either happens before it (and is what restore sees) or after it (and wins);
// after its renewal it acts only on the session it installed.
#include "vqns/restore.hpp"

#include "core/json_record.hpp"
#include "core/strict_json.hpp"
#include "vqns/renewal.hpp"
#include "vqns/session_state.hpp"
#include "vqns/sign_in.hpp"

namespace nalvo::shell::vqns {

namespace {

namespace sj = core::strict_json;

std::optional<ActiveSession> take_session_if(SessionState& state, std::uint64_t id) {
    std::optional<ActiveSession> taken;
    auto guard = lock_session(state);
    if (guard.slot() && guard.slot()->id == id) taken.swap(guard.slot());
    return taken;
}

std::optional<std::string> current_token_of(SessionState& state, std::uint64_t id) {
    auto guard = lock_session(state);
    if (!guard.slot() || guard.slot()->id != id) return std::nullopt;
    return guard.slot()->session.access;
}

}  // namespace

std::optional<Session> read_kept_session(std::string_view text) {
    namespace record = core::json_record;
    // An optional service that is not kept reads as empty; any member of another type refuses the copy.
    static constexpr std::array<record::Field<sj::Value, Session>, 9> kFields{
        record::field<&Session::iam, &sj::read_string>("iam"),
        record::field<&Session::cloud, &sj::read_string>("cloud"),
        record::optional_field<&Session::audit, &sj::read_string>("audit"),
        record::optional_field<&Session::migration, &sj::read_string>("migration"),
        record::optional_field<&Session::business, &sj::read_string>("business"),
        record::field<&Session::refresh_path, &sj::read_string>("refresh_path"),
        record::field<&Session::logout_path, &sj::read_string>("logout_path"),
        record::field<&Session::access, &sj::read_string>("access"),
        record::field<&Session::refresh, &sj::read_string>("refresh"),
    };
    auto doc = sj::parse(text);
    if (!doc) return std::nullopt;
    auto session = sj::read_record(*doc, "struct Session with 9 elements", kFields);
    if (!session) return std::nullopt;
    return std::move(*session);
}

core::Result<std::optional<VqnsResponse>> vqns_restore_body(SessionState& state, const VqnsConfig& config) {
    auto endpoints = validate_service_config(config);
    if (!endpoints) return std::unexpected(endpoints.error());

    std::uint64_t id = 0;
    std::string access;
    bool about_to_expire = false;
    {
        auto persist = lock_persist(state);
        if (!session_marker_exists(state)) return std::nullopt;
        auto entry = session_credential_entry(state);
        if (!entry) return std::nullopt;
        auto secret = entry->get();
        if (!secret) {
            // Only a definite "no entry" retires the marker: a locked or absent keyring may still
            // hold the session for a later start.
            if (secret.error().no_entry()) remove_session_marker(state);
            return std::nullopt;
        }
        auto kept = read_kept_session(*secret);
        if (!kept) {
            forget_stored_session(state);
            return std::nullopt;
        }
        const ServiceEndpoints& ep = *endpoints;
        if (kept->iam != ep.iam || kept->cloud != ep.cloud || kept->audit != ep.audit ||
            kept->migration != ep.migration || kept->business != ep.business || kept->access.empty()) {
            forget_stored_session(state);
            return std::nullopt;
        }
        ActiveSession restored;
        restored.session = std::move(*kept);
        restored.session.refresh_path = ep.refresh_path;
        restored.session.logout_path = ep.logout_path;
        restored.id = next_session_id(state);
        restored.remember = true;
        id = restored.id;
        access = restored.session.access;
        auto exp = token_exp(access);
        about_to_expire = exp && *exp <= unix_now_secs(state) + kRestoreRenewSecs;
        auto guard = lock_session(state);
        guard.slot() = std::move(restored);
    }

    if (about_to_expire) {
        auto outcome = refresh_session(state, access, true);
        if (!outcome) return std::unexpected(outcome.error());
        if (*outcome == RefreshOutcome::SignedOut) {
            // A newer session in the slot and its kept copy are left alone.
            clear_session_if(state, id);
            return std::nullopt;
        }
        if (*outcome != RefreshOutcome::Refreshed) {
            (void)take_session_if(state, id);  // the kept copy stays for a later attempt
            return std::nullopt;
        }
    }

    auto token = current_token_of(state, id);
    if (!token) return std::nullopt;  // signed out or replaced meanwhile
    if (audience_ok(*token))
        return VqnsResponse{200, signed_in_result(*token, nullptr), std::nullopt, std::nullopt};

    std::optional<ActiveSession> taken;
    {
        auto persist = lock_persist(state);
        taken = take_session_if(state, id);
        if (!taken) return std::nullopt;
        forget_stored_session(state);
    }
    const Session& s = taken->session;
    post_logout(state, s.iam, s.logout_path, s.access, s.refresh);
    return VqnsResponse{200, std::string(kForbiddenStepBody), std::nullopt, std::nullopt};
}

void vqns_logout_body(SessionState& state) {
    {
        auto guard = lock_sign_in(state);
        guard.slot().reset();
    }
    std::optional<ActiveSession> taken;
    {
        // Under the persist lock a renewal that is rewriting the kept copy finishes first, so the
        // copy cannot come back after it was forgotten here.
        auto persist = lock_persist(state);
        {
            auto guard = lock_session(state);
            taken.swap(guard.slot());
        }
        forget_stored_session(state);
    }
    if (!taken) return;
    const Session& s = taken->session;
    post_logout(state, s.iam, s.logout_path, s.access, s.refresh);
}

boost::asio::awaitable<void> vqns_logout_task(SessionState& state, core::Runtime& runtime) {
    (void)state.daemon.spawn_stop(runtime);
    co_await core::blocking(runtime, [&state] { vqns_logout_body(state); });
}

}  // namespace nalvo::shell::vqns
