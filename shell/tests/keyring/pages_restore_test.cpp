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
#include "shell/vqns/service_session.hpp"
#include "vqns/session.hpp"
#include "vqns/session_state.hpp"

namespace {

using nalvo::platform::Window;
using nalvo::testing::ScriptedAnswer;
using nlohmann::json;
namespace vqns = nalvo::shell::vqns;

// Signs in through one PageShell, destroys it, then opens a second one over the same folders and
// expects the home page to show the same user without another login request. What the two runs
// share is the keyring entry, the app data folder and the web view's data folder. The keyring is a
// function-local static, started by the first call and kept until the process ends, so both runs
// reach the same one.
nalvo::testing::PrivateKeyring& keyring() {
    static nalvo::testing::PrivateKeyring k;
    return k;
}

// One run of the program: a session on the Secret Service and the folder, as start-up builds it.
std::shared_ptr<vqns::ServiceSession> session_of_a_run(const nalvo::core::Clock& clock,
                                                       const std::filesystem::path& app_data_dir) {
    // Built on an empty owner, the pointer refers to the caller's clock without owning it, so
    // releasing it deletes nothing. The clock must outlive the session, which is why the test
    // declares it before both runs.
    std::shared_ptr<const nalvo::core::Clock> borrowed(std::shared_ptr<void>(), &clock);
    return std::make_shared<vqns::ServiceSession>(vqns::ServiceSessionDeps{
        std::move(borrowed), nalvo::platform::make_secret_service_store(), app_data_dir, {}});
}

TEST(PagesWithTheKeyring, TheNextStartRestoresTheKeptSessionFromTheHomePage) {
    // A keyring that is not running skips the test and gives the reason, while a missing display,
    // checked next, fails it.
    if (!keyring().running()) GTEST_SKIP() << keyring().failure();
    ASSERT_TRUE(nalvo::platform::WindowHost::init_toolkit().has_value())
        << "this test needs a display (run under xvfb-run)";
    nalvo::testing::ScopedEnv language("LANGUAGE", "en");
    nalvo::testing::TempDir dir;
    nalvo::testing::ManualClock clock;

    // Taken from the clock the sessions are given, so the expiry is an hour ahead by their
    // reckoning, whatever the real time is.
    const std::uint64_t exp = clock.now() + 3600;
    nalvo::testing::ScriptedPeer service;
    // The name, organisation and expiry travel inside the token and the refresh token beside it.
    // The second run is checked against these same values.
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
        // The braces bound the first run: the shell goes first, then this session, and only then
        // is the second run built on the same folders.
        auto session = session_of_a_run(clock, dir.path() / "app");
        page_test::PageShell first(runtime, dir.path() / "webview", session);
        Window& w = first.open("login.html");
        ASSERT_TRUE(first.wait_for(w, "document.documentElement.dataset.step", R"("sign-in")"));
        first.submit(w, "#sign-in",
                     {{"service", service.base_url()},
                      {"email", "kim@example.org"},
                      {"password", "pw"},
                      {"remember", true}});
        // Path and state are read in one expression, so the wait ends only when the home page has
        // replaced the login page and itself reports the sign-in.
        ASSERT_TRUE(first.wait_for(w, "location.pathname + ' ' + document.documentElement.dataset.state",
                                   R"("/index.html signed-in")"))
            << first.text_of(w, "#status");
        EXPECT_EQ(first.call(w, "return document.getElementById('not-kept').hidden;"), "true");
        ASSERT_TRUE(vqns::session_marker_exists(session->state_for_test()));
    }

    // The next start: a new session, with nothing in memory from the first.
    auto session = session_of_a_run(clock, dir.path() / "app");
    page_test::PageShell second(runtime, dir.path() / "webview", session);
    Window& w = second.open("index.html");
    ASSERT_TRUE(second.wait_for(w, "document.documentElement.dataset.state", R"("signed-in")"))
        << second.text_of(w, "#status");
    EXPECT_EQ(second.text_of(w, "#who"), R"("kim@example.org")");
    EXPECT_EQ(second.text_of(w, "#org"), R"("Acme")");
    // Dataset values are strings, so the number is turned into text and then quoted as JSON: an
    // exp of 4600 is expected as "4600" with its quotes.
    EXPECT_TRUE(second.wait_for(w, "document.getElementById('expiry').dataset.exp",
                                json(std::to_string(exp)).dump()));
    // Restored from the keyring: the service saw only the first sign-in.
    EXPECT_EQ(service.request_count(), 1u);
    {
        // The inner braces end the guard before forget_stored_session is given the same state.
        auto guard = vqns::lock_session(session->state_for_test());
        ASSERT_TRUE(guard.slot().has_value());
        EXPECT_EQ(guard.slot()->session.refresh, "r7");
    }
    // The keyring outlives this test, so an entry left here would still be there for a later test
    // in the same process.
    vqns::forget_stored_session(session->state_for_test());
}

}  // namespace
