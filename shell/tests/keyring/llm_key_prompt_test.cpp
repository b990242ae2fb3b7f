// A model key saved through the page, as a user saves it, into a Secret Service that has no keyring
// yet: the keyring asks for a new keyring's password and the answer comes long after the page's call.
// The page's promise settles with the saved settings each time and the process lives. Needs a display
// as well as the keyring.
#define GCR_API_SUBJECT_TO_CHANGE
#include <gcr/gcr-base.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "core/testing/jwt.hpp"
#include "core/testing/private_keyring.hpp"
#include "core/testing/script_context.hpp"
#include "core/testing/scripted_peer.hpp"
#include "core/testing/temp_dir.hpp"
#include "page_shell.hpp"
#include "platform/credential_store.hpp"
#include "shell/vqns/service_session.hpp"

namespace {

using namespace std::chrono_literals;
using nalvo::platform::Window;
using nalvo::testing::ScriptedAnswer;
using nlohmann::json;
namespace vqns = nalvo::shell::vqns;

// One keyring for the whole executable (libsecret keeps its bus connection for the process), with
// gcr's scripted prompter in place of the desktop's.
nalvo::testing::PrivateKeyring& prompting_keyring() {
    static nalvo::testing::PrivateKeyring k(nalvo::testing::KeyringOptions{[] {
        const gchar* name = gcr_mock_prompter_start();
        return std::string(name != nullptr ? name : "");
    }});
    return k;
}

// Removes the keyring that the saves go to, so that the next save has to make one again.
void delete_default_keyring() {
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    ASSERT_NE(bus, nullptr) << error->message;
    GVariant* alias = g_dbus_connection_call_sync(bus, "org.freedesktop.secrets", "/org/freedesktop/secrets",
                                                  "org.freedesktop.Secret.Service", "ReadAlias",
                                                  g_variant_new("(s)", "default"), G_VARIANT_TYPE("(o)"),
                                                  G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
    ASSERT_NE(alias, nullptr) << error->message;
    const gchar* path = nullptr;
    g_variant_get(alias, "(&o)", &path);
    GVariant* deleted = g_dbus_connection_call_sync(
        bus, "org.freedesktop.secrets", path, "org.freedesktop.Secret.Collection", "Delete", nullptr,
        G_VARIANT_TYPE("(o)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
    g_variant_unref(alias);
    ASSERT_NE(deleted, nullptr) << error->message;
    g_variant_unref(deleted);
    g_object_unref(bus);
}

TEST(PagesWithAPromptingKeyring, AModelKeySaveAnsweredLateSettlesThePagesPromiseEveryTime) {
    if (!prompting_keyring().running()) GTEST_SKIP() << prompting_keyring().failure();
    ASSERT_TRUE(nalvo::platform::WindowHost::init_toolkit().has_value())
        << "this test needs a display (run under xvfb-run)";
    nalvo::testing::ScopedEnv language("LANGUAGE", "en");
    nalvo::testing::ScopedEnv no_env_key("RELAYGATE_API_KEY", nullptr);
    nalvo::testing::TempDir dir;
    const std::string token = nalvo::testing::make_jwt(
        {{"aud", "nalvo"}, {"sub", "u1"}, {"email", "ops@example.org"}, {"exp", 4102444800}});
    nalvo::testing::ScriptedPeer service;
    service.on("POST", "/api/v1/auth/login",
               ScriptedAnswer::json(200, json({{"accessToken", token}, {"refreshToken", "r1"}}).dump()));
    service.set_fallback(ScriptedAnswer::json(200, R"({"items":[]})"));
    nalvo::core::Runtime runtime{2};
    auto session = std::make_shared<vqns::ServiceSession>(
        vqns::ServiceSessionDeps{nalvo::core::system_clock(),
                                 std::make_shared<nalvo::platform::MemoryCredentialStore>(),
                                 dir / "app",
                                 {}});
    page_test::PageShell pages(runtime, {}, session, {}, [&](nalvo::shell::ShellOptions& options) {
        options.app_data_dir = dir / "app";
        options.agent.llm_key_store = nalvo::platform::make_secret_service_store();
    });

    Window& w = pages.open("login.html");
    ASSERT_TRUE(pages.wait_for(w, "document.documentElement.dataset.step", R"("sign-in")"));
    pages.submit(w, "#sign-in",
                 {{"service", service.base_url()},
                  {"email", "ops@example.org"},
                  {"password", "pw"},
                  {"remember", false}});
    ASSERT_TRUE(pages.wait_for(w, "location.pathname + ' ' + document.documentElement.dataset.state",
                               R"("/index.html signed-in")"));
    const json context = {{"projectId", "p1"}, {"projectName", "P"}, {"regionId", "r1"}, {"regionName", "R"}};
    ASSERT_EQ(pages.call(w, "const a = await window.__NALVO__.invoke('agent_start', {context: " +
                                context.dump() + "}); return typeof a.url;"),
              R"("string")");

    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        if (round > 0) delete_default_keyring();
        // Each save finds no keyring and makes one: the keyring asks for its password.
        gcr_mock_prompter_set_delay_msec(
            static_cast<guint>(std::chrono::milliseconds(nalvo::testing::kPastScriptContextRelease).count()));
        gcr_mock_prompter_expect_password_ok("keyring password", nullptr);
        const json put = {{"method", "PUT"},
                          {"path", "/api/llm"},
                          {"body", json({{"provider", "relaygate"},
                                         {"base_url", "https://models.example.test/v1"},
                                         {"model", "m"},
                                         {"api_key", "sk-late-" + std::to_string(round)}})
                                       .dump()}};
        pages.call(w, nalvo::testing::kLargePageValue);
        pages.call(w, R"(window.saved = "pending";
            window.__NALVO__.invoke("agent_call", )" +
                          put.dump() + R"().then(
              function (r) { window.saved = r.status + " " + JSON.parse(r.body).has_key; },
              function (e) { window.saved = "failed: " + e; });
            return true;)");
        // Nothing is sent from the page while the prompt is open.
        ASSERT_TRUE(pages.pump([] { return gcr_mock_prompter_is_prompting(); }, 20s));
        ASSERT_TRUE(pages.pump([] { return !gcr_mock_prompter_is_prompting(); }, 30s));
        EXPECT_FALSE(gcr_mock_prompter_is_expecting());
        EXPECT_TRUE(pages.wait_for(w, "window.saved", R"("200 true")"))
            << pages.call(w, "return window.saved;");
    }
    session->stop_daemon(runtime).wait();
}

}  // namespace
