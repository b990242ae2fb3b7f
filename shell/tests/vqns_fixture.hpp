// A service session of the test's own: an application data directory of its own, an in-memory
// credential store, a manual clock and a scripted service peer.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "core/testing/jwt.hpp"
#include "core/testing/scripted_peer.hpp"
#include "core/testing/temp_dir.hpp"
#include "platform/credential_store.hpp"
#include "shell/vqns/config.hpp"
#include "shell/vqns/service_session.hpp"
#include "vqns/renewal.hpp"
#include "vqns/restore.hpp"
#include "vqns/session.hpp"
#include "vqns/session_state.hpp"
#include "vqns/sign_in.hpp"

namespace vqns_test {

namespace vqns = nalvo::shell::vqns;
using nalvo::testing::ScriptedAnswer;
using nlohmann::json;

inline constexpr const char* kLoginPath = "/api/v1/auth/login";
inline constexpr const char* kLogoutPath = "/api/v1/auth/logout";
inline constexpr const char* kRefreshPath = "/api/v1/auth/refresh";
inline constexpr const char* kMfaPath = "/api/v1/auth/mfa/verify";

// A session on the clock, the store and the folder given; the clock must outlive it.
inline std::unique_ptr<vqns::ServiceSession> make_test_session(
    const nalvo::core::Clock& clock, std::shared_ptr<nalvo::platform::CredentialStore> store,
    std::optional<std::filesystem::path> app_data_dir) {
    // The clock is borrowed: an aliasing pointer that owns nothing.
    std::shared_ptr<const nalvo::core::Clock> borrowed(std::shared_ptr<void>(), &clock);
    return std::make_unique<vqns::ServiceSession>(
        vqns::ServiceSessionDeps{std::move(borrowed), std::move(store), std::move(app_data_dir), {}});
}

class VqnsTest : public ::testing::Test {
protected:
    void SetUp() override {
        store = std::make_shared<nalvo::platform::MemoryCredentialStore>();
        service = make_test_session(clock, store, dir.path() / "app");
    }
    // A fresh session (empty slots) over another store and, when given, another folder.
    void use_store(std::shared_ptr<nalvo::platform::CredentialStore> other) {
        service = make_test_session(clock, std::move(other), dir.path() / "app");
    }
    void use_store(std::shared_ptr<nalvo::platform::CredentialStore> other,
                   std::optional<std::filesystem::path> app_data_dir) {
        service = make_test_session(clock, std::move(other), std::move(app_data_dir));
    }
    // A new session on the same store and folder: empty slots, automatic renewal off.
    void fresh_session() { use_store(store); }
    vqns::SessionState& st() const { return service->state_for_test(); }

    vqns::VqnsConfig config(bool with_logout = true) const {
        vqns::VqnsConfig c;
        c.iam = peer.base_url();
        c.cloud = peer.base_url() + "/cloud";
        c.login_path = kLoginPath;
        c.refresh_path = kRefreshPath;
        if (with_logout) c.logout_path = kLogoutPath;
        return c;
    }
    vqns::ServiceEndpoints endpoints(bool with_logout = true) const {
        return vqns::validate_service_config(config(with_logout)).value();
    }

    // An access token for our audience, unless the claims say otherwise.
    static std::string token(json claims = json::object()) {
        if (!claims.contains("aud")) claims["aud"] = "nalvo";
        return nalvo::testing::make_jwt(claims);
    }
    static std::string step_token(std::optional<std::uint64_t> exp = std::nullopt) {
        json c = {{"typ", "step"}};
        if (exp) c["exp"] = *exp;
        return nalvo::testing::make_jwt(c);
    }

    std::optional<vqns::ActiveSession> session() const {
        return vqns::clone_session_opt(vqns::lock_session(st()).slot());
    }
    bool pending_is(vqns::StepPredicate p) const {
        auto g = vqns::lock_sign_in(st());
        return g.slot() && p(g.slot()->step);
    }
    bool pending_empty() const { return !vqns::lock_sign_in(st()).slot().has_value(); }
    void install(vqns::PendingStep step, bool remember = false) const {
        vqns::lock_sign_in(st()).slot() = vqns::PendingSignIn{endpoints(), std::move(step), remember};
    }
    // A signed-in session straight into the slot, kept in the store when `remember` is set.
    vqns::Session base_session(std::string access, std::string refresh = "r1") const {
        return vqns::Session{
            peer.base_url(),   peer.base_url() + "/cloud", "", "", "", kRefreshPath, kLogoutPath,
            std::move(access), std::move(refresh)};
    }
    std::uint64_t put_session(vqns::Session s, bool remember = false) const {
        vqns::ActiveSession a{std::move(s), vqns::next_session_id(st()), remember};
        if (remember) vqns::persist_session(st(), a);
        const std::uint64_t id = a.id;
        vqns::lock_session(st()).slot() = std::move(a);
        return id;
    }
    std::uint64_t sign_in_as(std::string access, std::string refresh = "r1", bool remember = false) const {
        return put_session(base_session(std::move(access), std::move(refresh)), remember);
    }
    std::optional<vqns::Session> kept_session() const {
        auto text = store->get({std::string(vqns::kSessionService), std::string(vqns::kSessionAccount)});
        if (!text) return std::nullopt;
        return vqns::read_kept_session(*text);
    }
    bool kept() const {
        return store->get({std::string(vqns::kSessionService), std::string(vqns::kSessionAccount)})
            .has_value();
    }
    std::size_t requests_to(const std::string& path) const {
        std::size_t n = 0;
        for (const auto& r : peer.requests()) n += r.path() == path ? 1 : 0;
        return n;
    }
    std::vector<nalvo::testing::RecordedRequest> requests_for(const std::string& path) const {
        std::vector<nalvo::testing::RecordedRequest> out;
        for (auto& r : peer.requests()) {
            if (r.path() == path) out.push_back(r);
        }
        return out;
    }

    nalvo::testing::TempDir dir;
    nalvo::testing::ManualClock clock;
    nalvo::testing::ScriptedPeer peer;
    std::shared_ptr<nalvo::platform::MemoryCredentialStore> store;
    std::unique_ptr<vqns::ServiceSession> service;
};

// A port where nothing listens, for "no answer" cases.
inline std::string closed_base_url() {
    std::uint16_t port = 0;
    {
        nalvo::testing::ScriptedPeer gone;
        port = gone.port();
    }
    return "http://127.0.0.1:" + std::to_string(port);
}

}  // namespace vqns_test
