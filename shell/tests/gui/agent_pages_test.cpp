// The home page reaches the local agent daemon as the pages do, in a real web view signed in to the
// scripted service: the start, the context, a call with the key, the policy that keeps the page's
// own requests off the daemon, and sign-out.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/testing/jwt.hpp"
#include "core/testing/scripted_peer.hpp"
#include "core/testing/temp_dir.hpp"
#include "page_shell.hpp"
#include "platform/credential_store.hpp"
#include "shell/commands/agent.hpp"
#include "shell/vqns/service_session.hpp"

namespace {

using namespace std::chrono_literals;
using nalvo::platform::Window;
using nalvo::testing::ScriptedAnswer;
using nlohmann::json;
namespace vqns = nalvo::shell::vqns;

constexpr std::uint64_t kExp = 4102444800;  // 2100-01-01

class AgentPages : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(nalvo::platform::WindowHost::init_toolkit().has_value())
            << "these tests need a display (run under xvfb-run)";
        access_token = nalvo::testing::make_jwt(
            {{"aud", "nalvo"}, {"sub", "u1"}, {"email", "ops@example.org"}, {"exp", kExp}});
        service.on(
            "POST", "/api/v1/auth/login",
            ScriptedAnswer::json(200, json({{"accessToken", access_token}, {"refreshToken", "r1"}}).dump()));
        service.set_fallback(ScriptedAnswer::json(200, R"({"items":[]})"));
        session = std::make_shared<vqns::ServiceSession>(
            vqns::ServiceSessionDeps{nalvo::core::system_clock(),
                                     std::make_shared<nalvo::platform::MemoryCredentialStore>(),
                                     dir.path() / "app",
                                     {}});
        const auto app_data_dir = dir.path() / "app";
        pages.emplace(runtime, std::filesystem::path{}, session, nalvo::shell::commands::ConsoleSleep{},
                      [&](nalvo::shell::ShellOptions& options) {
                          options.app_data_dir = app_data_dir;
                          options.agent.provider = "demo";
                          options.agent.llm_key_store =
                              std::make_shared<nalvo::platform::MemoryCredentialStore>();
                      });
    }
    void TearDown() override {
        if (session) session->stop_daemon(runtime).wait();
        pages.reset();
    }

    // Signs in through the sign-in page and lands on the signed-in home page.
    Window& signed_in_home() {
        Window& w = pages->open("login.html");
        EXPECT_TRUE(pages->wait_for(w, "document.documentElement.dataset.step", R"("sign-in")"));
        pages->submit(w, "#sign-in",
                      {{"service", service.base_url()},
                       {"email", "ops@example.org"},
                       {"password", "pw"},
                       {"remember", false}});
        EXPECT_TRUE(pages->wait_for(w, "location.pathname + ' ' + document.documentElement.dataset.state",
                                    R"("/index.html signed-in")"));
        return w;
    }

    // The settled value of an invocation in the page as JSON text: {"ok":…} or {"err":…}.
    std::string invoke(Window& w, const std::string& command, const json& args) {
        return pages->call(w, "try { return {ok: await window.__NALVO__.invoke(" + json(command).dump() +
                                  ", " + args.dump() + ")}; } catch (e) { return {err: e}; }");
    }

    // Opens the daemon's websocket from the page; window.__ws.state follows it: "connecting", then
    // "open" and "closed", or "refused" when it never opened.
    void open_socket(Window& w, const std::string& url) {
        EXPECT_EQ(pages->call(w, "const ws = new WebSocket(" + json(url).dump() + R"();
            window.__ws = {socket: ws, state: "connecting", events: []};
            ws.onopen = function () { window.__ws.state = "open"; };
            ws.onmessage = function (e) { window.__ws.events.push(JSON.parse(e.data)); };
            ws.onclose = function () {
                window.__ws.state = window.__ws.state === "open" ? "closed" : "refused";
            };
            return true;)"),
                  "true");
    }

    nalvo::testing::ScopedEnv language{"LANGUAGE", "en"};
    nalvo::testing::TempDir dir;
    nalvo::testing::ScriptedPeer service;
    std::string access_token;
    nalvo::core::Runtime runtime{2};
    std::shared_ptr<vqns::ServiceSession> session;
    std::optional<page_test::PageShell> pages;
};

TEST_F(AgentPages, TheHomePageStartsCallsAndLosesTheDaemonAtSignOut) {
    Window& w = signed_in_home();
    const json context = {
        {"projectId", "p1"}, {"projectName", "Project"}, {"regionId", "r1"}, {"regionName", "Region"}};
    const json started = json::parse(invoke(w, "agent_start", {{"context", context}}));
    ASSERT_TRUE(started.contains("ok")) << started.dump();
    const std::string url = started["ok"]["url"];
    const std::string key = started["ok"]["key"];
    EXPECT_TRUE(url.starts_with("http://127.0.0.1:")) << url;

    EXPECT_EQ(invoke(w, "agent_context", {{"context", context}}), R"({"ok":null})");
    const json health = json::parse(invoke(w, "agent_call", {{"method", "GET"}, {"path", "/api/health"}}));
    ASSERT_TRUE(health.contains("ok")) << health.dump();
    EXPECT_EQ(health["ok"]["status"], 200);
    const json body = json::parse(health["ok"]["body"].get<std::string>());
    EXPECT_EQ(body["llm"], "demo (không dùng LLM)");

    // The page's own policy keeps plain HTTP to the daemon out, the key notwithstanding.
    EXPECT_EQ(pages->call(w, "try { await fetch(" + json(url + "/api/health").dump() +
                                 ", {headers: {'X-VQN-Key': " + json(key).dump() +
                                 "}}); return 'fetched'; } catch (e) { return 'refused'; }"),
              R"("refused")");

    // The page opens the daemon's websocket itself; a remote page is refused it by its Origin.
    std::string socket_url = url + "/api/ws?key=" + key;
    socket_url.replace(0, 4, "ws");
    open_socket(w, socket_url);
    ASSERT_TRUE(pages->wait_for(w, "window.__ws.state", R"("open")"));

    // A chat on the page's socket: the demo model lists the servers, which the service serves under
    // the context's project and region to the session's token; "done" comes last.
    service.clear_requests();
    EXPECT_EQ(
        pages->call(w, R"(window.__ws.socket.send(JSON.stringify({type: "chat", text: "danh sách máy ảo"}));
            return true;)"),
        "true");
    ASSERT_TRUE(pages->wait_for(w, "window.__ws.events.some(e => e.type === 'done')", "true"));
    const json events = json::parse(pages->call(w, "return window.__ws.events;"));
    std::vector<std::string> kinds;
    std::string said;
    for (const auto& e : events) {
        const std::string type = e.value("type", "");
        if (type == "hello" || type == "tool_start" || type == "tool_result" || type == "text" ||
            type == "done")
            kinds.push_back(type);
        if (type == "text") said += e.value("text", "");
    }
    EXPECT_EQ(kinds, (std::vector<std::string>{"hello", "tool_start", "tool_result", "text", "done"}))
        << events.dump();
    EXPECT_EQ(events.back().value("type", ""), "done");
    EXPECT_NE(said.find("Chưa có máy ảo nào."), std::string::npos) << said;
    bool listed = false;
    for (const auto& r : service.requests()) {
        if (!r.path().starts_with("/api/v1/projects/p1/regions/r1/servers")) continue;
        listed = true;
        EXPECT_EQ(r.header("authorization").value_or(""), "Bearer " + access_token) << r.target;
    }
    EXPECT_TRUE(listed);
    ScriptedAnswer remote;
    remote.headers = {{"Content-Type", "text/html"}};
    remote.body = "<!doctype html><html><body>remote</body></html>";
    service.on("GET", "/remote.html", remote);
    Window& other = pages->open(service.base_url() + "/remote.html", "remote");
    open_socket(other, socket_url);
    EXPECT_TRUE(pages->wait_for(other, "window.__ws.state", R"("refused")"));

    // Sign-out stops the daemon: the page's socket closes and calls find no session.
    EXPECT_EQ(invoke(w, "vqns_logout", json::object()), R"({"ok":null})");
    EXPECT_TRUE(pages->wait_for(w, "window.__ws.state", R"("closed")"));
    EXPECT_EQ(invoke(w, "agent_call", {{"method", "GET"}, {"path", "/api/health"}}),
              R"({"err":"no session"})");
}

}  // namespace
