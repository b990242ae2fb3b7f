// A clean service-mode state per test: empty session and pending slots, an application data
// directory of the test's own, an in-memory credential store, a manual clock and a scripted
// service peer.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "core/testing/jwt.hpp"
#include "core/testing/scripted_peer.hpp"
#include "core/testing/temp_dir.hpp"
#include "platform/credential_store.hpp"
#include "shell/app_data_dir.hpp"
#include "shell/vqns/config.hpp"
#include "shell/vqns/session.hpp"
#include "shell/vqns/sign_in.hpp"

namespace vqns_test {

namespace vqns = nalvo::shell::vqns;
using nalvo::testing::ScriptedAnswer;
using nlohmann::json;

inline constexpr const char* kLoginPath = "/api/v1/auth/login";
inline constexpr const char* kLogoutPath = "/api/v1/auth/logout";
inline constexpr const char* kRefreshPath = "/api/v1/auth/refresh";
inline constexpr const char* kMfaPath = "/api/v1/auth/mfa/verify";

class VqnsTest : public ::testing::Test {
protected:
    void SetUp() override {
        store = std::make_shared<nalvo::platform::MemoryCredentialStore>();
        vqns::set_session_credential_store(store);
        nalvo::shell::app_data_dir_slot().set(dir.path() / "app");
        vqns::set_unix_clock([this] { return clock.now(); });
        reset_slots();
    }
    void TearDown() override {
        reset_slots();
        vqns::set_unix_clock({});
        vqns::set_session_credential_store(nullptr);
        nalvo::shell::app_data_dir_slot().set(std::nullopt);
    }
    static void reset_slots() {
        vqns::vqns_mfa_cancel_body();
        vqns::lock_session().slot().reset();
    }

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

    static std::optional<vqns::ActiveSession> session() {
        return vqns::clone_session_opt(vqns::lock_session().slot());
    }
    static bool pending_is(vqns::StepPredicate p) {
        auto g = vqns::lock_sign_in();
        return g.slot() && p(g.slot()->step);
    }
    static bool pending_empty() { return !vqns::lock_sign_in().slot().has_value(); }
    void install(vqns::PendingStep step, bool remember = false) const {
        vqns::lock_sign_in().slot() = vqns::PendingSignIn{endpoints(), std::move(step), remember};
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

    nalvo::testing::TempDir dir;
    nalvo::testing::ManualClock clock;
    nalvo::testing::ScriptedPeer peer;
    std::shared_ptr<nalvo::platform::MemoryCredentialStore> store;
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
