// Restore and sign-out. Restore reads and installs the kept copy under the persist lock, so a
// sign-in or sign-out either happens before it (and is what restore sees) or after it (and wins);
// after its renewal it acts only on the session it installed.
#include "shell/vqns/restore.hpp"

#include "core/strict_json.hpp"
#include "shell/agentd_slot.hpp"
#include "shell/vqns/renewal.hpp"
#include "shell/vqns/sign_in.hpp"

namespace nalvo::shell::vqns {

namespace {

namespace sj = core::strict_json;

std::optional<ActiveSession> take_session_if(std::uint64_t id) {
    std::optional<ActiveSession> taken;
    auto guard = lock_session();
    if (guard.slot() && guard.slot()->id == id) taken.swap(guard.slot());
    return taken;
}

std::optional<std::string> current_token_of(std::uint64_t id) {
    auto guard = lock_session();
    if (!guard.slot() || guard.slot()->id != id) return std::nullopt;
    return guard.slot()->session.access;
}

}  // namespace

std::optional<Session> read_kept_session(std::string_view text) {
    auto doc = sj::parse(text);
    if (!doc) return std::nullopt;
    auto fields = sj::record_fields(*doc, "struct Session with 9 elements",
                                    {{"iam"},
                                     {"cloud"},
                                     {"audit", false},
                                     {"migration", false},
                                     {"business", false},
                                     {"refresh_path"},
                                     {"logout_path"},
                                     {"access"},
                                     {"refresh"}});
    if (!fields) return std::nullopt;
    std::string values[9];
    for (std::size_t i = 0; i < 9; ++i) {
        const sj::Value* v = (*fields)[i];
        if (!v) continue;  // an optional service that is not kept reads as empty
        const std::string* s = v->as_string();
        if (!s) return std::nullopt;
        values[i] = *s;
    }
    return Session{values[0], values[1], values[2], values[3], values[4],
                   values[5], values[6], values[7], values[8]};
}

core::Result<std::optional<VqnsResponse>> vqns_restore_body(const VqnsConfig& config) {
    auto endpoints = validate_service_config(config);
    if (!endpoints) return std::unexpected(endpoints.error());

    std::uint64_t id = 0;
    std::string access;
    bool about_to_expire = false;
    {
        auto persist = lock_persist();
        if (!session_marker_exists()) return std::nullopt;
        auto entry = session_credential_entry();
        if (!entry) return std::nullopt;
        auto secret = entry->get();
        if (!secret) {
            // Only a definite "no entry" retires the marker: a locked or absent keyring may still
            // hold the session for a later start.
            if (secret.error().no_entry()) remove_session_marker();
            return std::nullopt;
        }
        auto kept = read_kept_session(*secret);
        if (!kept) {
            forget_stored_session();
            return std::nullopt;
        }
        const ServiceEndpoints& ep = *endpoints;
        if (kept->iam != ep.iam || kept->cloud != ep.cloud || kept->audit != ep.audit ||
            kept->migration != ep.migration || kept->business != ep.business || kept->access.empty()) {
            forget_stored_session();
            return std::nullopt;
        }
        ActiveSession restored;
        restored.session = std::move(*kept);
        restored.session.refresh_path = ep.refresh_path;
        restored.session.logout_path = ep.logout_path;
        restored.id = next_session_id();
        restored.remember = true;
        id = restored.id;
        access = restored.session.access;
        auto exp = token_exp(access);
        about_to_expire = exp && *exp <= unix_now_secs() + kRestoreRenewSecs;
        auto guard = lock_session();
        guard.slot() = std::move(restored);
    }

    if (about_to_expire) {
        auto outcome = refresh_session(access, true);
        if (!outcome) return std::unexpected(outcome.error());
        if (*outcome == RefreshOutcome::SignedOut) {
            // A newer session in the slot and its kept copy are left alone.
            clear_session_if(id);
            return std::nullopt;
        }
        if (*outcome != RefreshOutcome::Refreshed) {
            (void)take_session_if(id);  // the kept copy stays for a later attempt
            return std::nullopt;
        }
    }

    auto token = current_token_of(id);
    if (!token) return std::nullopt;  // signed out or replaced meanwhile
    if (audience_ok(*token))
        return VqnsResponse{200, signed_in_result(*token, nullptr), std::nullopt, std::nullopt};

    std::optional<ActiveSession> taken;
    {
        auto persist = lock_persist();
        taken = take_session_if(id);
        if (!taken) return std::nullopt;
        forget_stored_session();
    }
    const Session& s = taken->session;
    post_logout(s.iam, s.logout_path, s.access, s.refresh);
    return VqnsResponse{200, std::string(kForbiddenStepBody), std::nullopt, std::nullopt};
}

void vqns_logout_body() {
    {
        auto guard = lock_sign_in();
        guard.slot().reset();
    }
    std::optional<ActiveSession> taken;
    {
        // Under the persist lock a renewal that is rewriting the kept copy finishes first, so the
        // copy cannot come back after it was forgotten here.
        auto persist = lock_persist();
        {
            auto guard = lock_session();
            taken.swap(guard.slot());
        }
        forget_stored_session();
    }
    if (!taken) return;
    const Session& s = taken->session;
    post_logout(s.iam, s.logout_path, s.access, s.refresh);
}

boost::asio::awaitable<void> vqns_logout_task(core::Runtime& runtime) {
    (void)spawn_stop_agent_daemon(runtime);
    co_await runtime.run_blocking([] { vqns_logout_body(); });
}

}  // namespace nalvo::shell::vqns
