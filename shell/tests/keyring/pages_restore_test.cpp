// A sign-in through the real page, kept in a real Secret Service, then restored by the home page of
// the next start from the configuration that page kept. Needs a display as well as the keyring.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include "core/testing/jwt.hpp"
#include "core/testing/private_keyring.hpp"
#include "core/testing/scripted_peer.hpp"
#include "core/testing/temp_dir.hpp"
#include "page_shell.hpp"
#include "platform/credential_store.hpp"
#include "shell/app_data_dir.hpp"
#include "shell/vqns/session.hpp"
#include "shell/vqns/sign_in.hpp"

namespace {

using nalvo::platform::Window;
using nalvo::testing::ScriptedAnswer;
using nlohmann::json;
namespace vqns = nalvo::shell::vqns;

nalvo::testing::PrivateKeyring& keyring() {
    static nalvo::testing::PrivateKeyring k;
    return k;
}

// What ends with the process: the session in memory and any step of a sign-in.
void end_of_process() {
    vqns::vqns_mfa_cancel_body();
    vqns::lock_session().slot().reset();
}

TEST(PagesWithTheKeyring, TheNextStartRestoresTheKeptSessionFromTheHomePage) {
    if (!keyring().running()) GTEST_SKIP() << keyring().failure();
    ASSERT_TRUE(nalvo::platform::WindowHost::init_toolkit().has_value())
        << "this test needs a display (run under xvfb-run)";
    nalvo::testing::ScopedEnv language("LANGUAGE", "en");
    nalvo::testing::TempDir dir;
    nalvo::testing::ManualClock clock;
    end_of_process();
    nalvo::shell::app_data_dir_slot().set(dir.path() / "app");
    vqns::set_session_credential_store(nalvo::platform::make_secret_service_store());
    vqns::set_unix_clock([&] { return clock.now(); });

    const std::uint64_t exp = clock.now() + 3600;
    nalvo::testing::ScriptedPeer service;
    service.on("POST", "/api/v1/auth/login",
               ScriptedAnswer::json(
                   200, json({{"accessToken", nalvo::testing::make_jwt({{"aud", "nalvo"},
                                                                        {"sub", "u7"},
                                                                        {"email", "kim@example.org"},
                                                                        {"org_name", "Acme"},
                                                                        {"exp", exp}})},
                              {"refreshToken", "r7"}})
                            .dump()));
    nalvo::core::Runtime runtime{2};

    {
        page_test::PageShell first(runtime, dir.path() / "webview");
        Window& w = first.open("login.html");
        ASSERT_TRUE(first.wait_for(w, "document.documentElement.dataset.step", R"("sign-in")"));
        first.submit(w, "#sign-in",
                     {{"service", service.base_url()},
                      {"email", "kim@example.org"},
                      {"password", "pw"},
                      {"remember", true}});
        ASSERT_TRUE(first.wait_for(w, "location.pathname + ' ' + document.documentElement.dataset.state",
                                   R"("/index.html signed-in")"))
            << first.text_of(w, "#status");
        EXPECT_EQ(first.call(w, "return document.getElementById('not-kept').hidden;"), "true");
    }
    ASSERT_TRUE(vqns::session_marker_exists());
    end_of_process();

    page_test::PageShell second(runtime, dir.path() / "webview");
    Window& w = second.open("index.html");
    ASSERT_TRUE(second.wait_for(w, "document.documentElement.dataset.state", R"("signed-in")"))
        << second.text_of(w, "#status");
    EXPECT_EQ(second.text_of(w, "#who"), R"("kim@example.org")");
    EXPECT_EQ(second.text_of(w, "#org"), R"("Acme")");
    EXPECT_TRUE(second.wait_for(w, "document.getElementById('expiry').dataset.exp",
                                json(std::to_string(exp)).dump()));
    // Restored from the keyring: the service saw only the first sign-in.
    EXPECT_EQ(service.request_count(), 1u);
    ASSERT_TRUE(vqns::lock_session().slot().has_value());
    EXPECT_EQ(vqns::lock_session().slot()->session.refresh, "r7");

    end_of_process();
    vqns::forget_stored_session();
    vqns::set_unix_clock({});
    vqns::set_session_credential_store(nullptr);
    nalvo::shell::app_data_dir_slot().set(std::nullopt);
}

}  // namespace
