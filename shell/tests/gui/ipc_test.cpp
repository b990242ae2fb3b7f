// The IPC bridge end to end in a real web view: the page's promise settles once with the answer or
// the refusal, keys and origins decide who may call, and events, channels, the link hand-off and
// the asynchronous confirm reach the page.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/files.hpp"
#include "core/runtime.hpp"
#include "core/testing/scripted_peer.hpp"
#include "core/testing/temp_dir.hpp"
#include "platform/state_registry.hpp"
#include "platform/testing/message_dialog.hpp"
#include "shell/commands/pty.hpp"
#include "shell/run.hpp"
#include "shell/shell_app.hpp"

const nalvo::shell::AssetTables& nalvo_embedded_assets();

namespace {

using namespace std::chrono_literals;
using nalvo::platform::Window;

class IpcTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(nalvo::platform::WindowHost::init_toolkit().has_value())
            << "these tests need a display (run under xvfb-run)";
        auto states = std::make_shared<nalvo::platform::StateRegistry>();
        nalvo::shell::register_states(*states);
        nalvo::shell::ShellOptions options;
        options.assets = &nalvo_embedded_assets();
        options.csp = std::string(nalvo::shell::kContentSecurityPolicy);
        options.never_extend = {"style-src"};
        options.states = states;
        options.runtime = &runtime_;
        // Nothing is kept between runs: no folder for the marker, an in-memory store.
        options.session = std::make_shared<nalvo::shell::vqns::ServiceSession>(
            nalvo::shell::vqns::ServiceSessionDeps{nalvo::core::system_clock(),
                                                   std::make_shared<nalvo::platform::MemoryCredentialStore>(),
                                                   std::nullopt,
                                                   {}});
        options.launch_uri = [this](const std::string& uri) -> nalvo::core::Result<void> {
            std::lock_guard lock(mutex_);
            launched_.push_back(uri);
            return {};
        };
        // Terminals run a known shell with a home of its own and a fixed environment: nothing of the
        // machine's or the developer's shell profile is read, however slow it is.
        options.pty.shell_command = [dir = home_.path()] {
            return nalvo::platform::ShellCommand{
                "/bin/sh",
                {},
                {"PATH=/usr/bin:/bin", "HOME=" + dir.string(), "PS1=$ ", "TERM=xterm-256color"},
                dir};
        };
        shell_.emplace(std::move(options));
    }

    Window& open(const std::string& label, const std::string& url) {
        Window& w = shell_->host().create_window({label, url, "Nalvo"});
        EXPECT_TRUE(pump([&] { return w.loads_finished() > 0; }, 30s)) << "page did not load: " << url;
        return w;
    }

    bool pump(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
        return shell_->host().pump_until(done, limit);
    }

    // Runs `body` as an async function in the page; its value as JSON text, or "<error: …>". The
    // page writes the text itself: the value handed to the native side does not keep member order.
    std::string call(Window& w, const std::string& body) {
        const std::string wrapped = "const value = await (async function () {\n" + body +
                                    "\n})(); return value === undefined ? 'null' : JSON.stringify(value);";
        // A call given up on may still be answered later: the answer goes where it outlives us.
        auto result = std::make_shared<std::optional<nalvo::core::Result<std::string>>>();
        w.call_async(wrapped, [result](nalvo::core::Result<std::string> r) { *result = std::move(r); });
        if (!pump([&] { return result->has_value(); }, 15s)) return "<timeout>";
        if (!**result) return "<error: " + (*result)->error().message + ">";
        auto text = nlohmann::json::parse(***result, nullptr, false);
        return text.is_string() ? text.get<std::string>() : "<error: not a text: " + ***result + ">";
    }

    // The settled value of invoke(command, args) as JSON text: {"ok":…} or {"err":…}.
    std::string invoke(Window& w, const std::string& command, const std::string& args = "{}") {
        return call(w, "try { return {ok: await window.__NALVO__.invoke(" + nlohmann::json(command).dump() +
                           ", " + args + ")}; } catch (e) { return {err: e}; }");
    }

    nalvo::core::Runtime runtime_{2};
    nalvo::testing::TempDir home_;
    std::optional<nalvo::shell::ShellApp> shell_;
    std::mutex mutex_;
    std::vector<std::string> launched_;
};

TEST_F(IpcTest, ALocalPageGetsAnswersRefusalsAndNotFound) {
    Window& w = open("main", "index.html");
    EXPECT_EQ(invoke(w, "get_app_info"),
              R"({"ok":{"name":"Nalvo","version":"1.0.68","os":"linux","arch":")" +
                  std::string(sizeof(void*) == 8 && __x86_64__ ? "x86_64" : "aarch64") + R"("}})");
    EXPECT_EQ(invoke(w, "plugin:window|minimize"),
              R"({"err":"Command plugin:window|minimize not allowed by ACL"})");
    EXPECT_EQ(invoke(w, "no_such_command"), R"({"err":"Command no_such_command not found"})");
    EXPECT_EQ(invoke(w, "plugin:app|name"), R"({"ok":"Nalvo"})");
    // A task command, decoded on the runtime: a 16-bit argument out of range is refused, not wrapped.
    EXPECT_EQ(
        invoke(w, "pty_resize", R"({"id":"t","cols":70000,"rows":24})"),
        R"({"err":"invalid args `cols` for command `pty_resize`: invalid value: got integer 70000, expected an unsigned 16-bit integer"})");
    // A task command answered by its body: without updater settings the check is a fresh status
    // that says so, and asks no one.
    EXPECT_EQ(
        invoke(w, "update_check"),
        R"({"ok":{"enabled":false,"currentVersion":"1.0.68","channel":"stable","checkedAt":null,"available":false,"version":null,"notes":null,"date":null,"mandatory":false,"error":null,"installBlock":null,"installing":false,"installFailure":null}})");
    // The page that showed the home page got the product name from the native side.
    EXPECT_EQ(call(w, "return document.documentElement.getAttribute('data-app-info');"), R"("shown")");
}

TEST_F(IpcTest, ACallWithAWrongKeyNeverSettles) {
    Window& w = open("main", "index.html");
    call(w, R"(window.__wrong = "pending";
        window.webkit.messageHandlers.nalvo.postMessage({cmd: "get_app_info", key: "not-the-key", args: {}})
          .then(function () { window.__wrong = "answered"; }, function () { window.__wrong = "rejected"; });
        return true;)");
    // A later keyed call is answered, so the host has long since seen the wrong one.
    EXPECT_EQ(invoke(w, "plugin:app|name"), R"({"ok":"Nalvo"})");
    pump([] { return false; }, 300ms);
    EXPECT_EQ(call(w, "return window.__wrong;"), R"("pending")");

    // A flood of such calls is not held without bound: only the latest stay pending.
    call(w, R"(window.__flood = new Array(600).fill("pending");
        for (let i = 0; i < 600; i++) {
          window.webkit.messageHandlers.nalvo.postMessage({cmd: "get_app_info", key: "x", args: {}})
            .then(function () { window.__flood[i] = "let go"; });
        }
        return true;)");
    EXPECT_EQ(invoke(w, "plugin:app|name"), R"({"ok":"Nalvo"})");
    EXPECT_TRUE(pump([&] { return call(w, "return window.__flood[0];") == R"("let go")"; }));
    EXPECT_EQ(call(w, "return window.__flood[599];"), R"("pending")");
}

TEST_F(IpcTest, ArgumentsNestedTooDeeplyAreRefusedWhateverTheCommand) {
    Window& w = open("main", "index.html");
    // An array `depth` levels deep (a bare [] is one level).
    auto nested = [](int depth) {
        return "(function () { let a = []; for (let i = 1; i < " + std::to_string(depth) +
               "; i++) a = [a]; return a; })()";
    };
    EXPECT_EQ(invoke(w, "plugin:app|name", nested(256)), R"({"ok":"Nalvo"})");
    for (int depth : {257, 1000, 3000, 5000}) {
        for (const char* command :
             {"get_app_info", "vqns_restore", "plugin:app|name", "plugin:__channel|fetch"})
            EXPECT_EQ(invoke(w, command, nested(depth)), R"({"err":"arguments nested too deeply"})")
                << command << " " << depth;
        EXPECT_EQ(invoke(w, "vqns_login", "{config: " + nested(depth - 1) + "}"),
                  R"({"err":"arguments nested too deeply"})")
            << depth;
    }
    // The name is checked first, and a refused caller learns nothing of its arguments.
    EXPECT_EQ(invoke(w, "no_such_command", nested(1000)), R"({"err":"Command no_such_command not found"})");
    EXPECT_EQ(invoke(w, "plugin:window|minimize", nested(1000)),
              R"({"err":"Command plugin:window|minimize not allowed by ACL"})");
}

TEST_F(IpcTest, ASetterOnTheObjectPrototypeNeverSeesTheInvokeKey) {
    Window& w = open("main", "index.html");
    EXPECT_EQ(call(w, R"(window.__seen = [];
        for (const name of ["cmd", "key", "headers", "args", "bytes", "dialog", "message"]) {
          Object.defineProperty(Object.prototype, name, {
            configurable: true,
            get: function () { return undefined; },
            set: function (value) { window.__seen.push(name + ":" + JSON.stringify(this)); }
          });
        }
        const answers = [await window.__NALVO__.invoke("plugin:app|name", {a: 1}),
                         await window.__NALVO__.invoke("plugin:app|name", new Uint8Array([1]))];
        return {answers: answers, seen: window.__seen};)"),
              R"({"answers":["Nalvo","Nalvo"],"seen":[]})");
}

TEST_F(IpcTest, ARemotePageHasNoBridgeAndCannotCallCommands) {
    nalvo::testing::ScriptedPeer peer;
    nalvo::testing::ScriptedAnswer page;
    page.headers = {{"Content-Type", "text/html"}};
    page.body = "<!doctype html><html><body>remote console</body></html>";
    peer.on("GET", "/console", page);
    Window& w = open("console-1", peer.base_url() + "/console");
    EXPECT_EQ(call(w, "return typeof window.__NALVO__;"), R"("undefined")");
    // A message without the key is dropped; one that somehow carries it gets the ACL refusal.
    call(w, R"(window.__unkeyed = "pending";
        window.webkit.messageHandlers.nalvo.postMessage({cmd: "get_app_info", args: {}})
          .then(function () { window.__unkeyed = "answered"; }, function () { window.__unkeyed = "rejected"; });
        return true;)");
    const std::string keyed = call(w,
                                   "const text = await window.webkit.messageHandlers.nalvo.postMessage({cmd: "
                                   "'get_app_info', key: " +
                                       nlohmann::json(shell_->host().invoke_key()).dump() +
                                       ", args: {}}); return JSON.parse(text);");
    EXPECT_EQ(keyed, R"({"ok":false,"error":"Command get_app_info not allowed by ACL"})");
    EXPECT_EQ(call(w, "return window.__unkeyed;"), R"("pending")");
}

TEST_F(IpcTest, AConsoleWindowReachesNoCommandWhateverPageItShows) {
    // As if a console page had sent its window to our home page: the page has the bridge, but the
    // window is a console's.
    Window& w = open("console-4", "index.html");
    EXPECT_EQ(invoke(w, "get_app_info"), R"({"err":"Command get_app_info not allowed by ACL"})");
    EXPECT_EQ(invoke(w, "vqns_request", R"({"method":"GET","path":"/api/v1/projects"})"),
              R"({"err":"Command vqns_request not allowed by ACL"})");
    EXPECT_EQ(invoke(w, "plugin:app|name"), R"({"err":"Command plugin:app|name not allowed by ACL"})");
}

TEST_F(IpcTest, AFrameInsideALocalPageHasNoBridge) {
    Window& w = open("main", "index.html");
    EXPECT_EQ(call(w, R"(const frame = document.createElement("iframe");
        frame.src = "/login.html";
        document.body.appendChild(frame);
        await new Promise(function (resolve) { frame.onload = resolve; });
        return [typeof frame.contentWindow.__NALVO__, typeof window.__NALVO__];)"),
              R"(["undefined","object"])");
}

TEST_F(IpcTest, EventsReachListeningPagesOnly) {
    Window& w = open("main", "index.html");
    Window& other = open("console-2", "console-loading.html");
    EXPECT_EQ(call(w, R"(window.__got = [];
        await window.__NALVO__.listen("demo-event", function (e) { window.__got.push(e.payload); });
        return true;)"),
              "true");
    // Only "main" may use the event plugin; the loading page of a console window is refused.
    EXPECT_EQ(
        invoke(other, "plugin:event|listen", R"({"event":"demo-event","handler":1,"target":{"kind":"Any"}})"),
        R"({"err":"Command plugin:event|listen not allowed by ACL"})");
    shell_->plugin_host().emit_native("demo-event", {{"n", 1}});
    EXPECT_TRUE(pump([&] { return call(w, "return window.__got.length;") == "1"; }));
    EXPECT_EQ(invoke(w, "plugin:event|emit", R"({"event":"demo-event","payload":{"n":2}})"),
              R"({"ok":null})");
    EXPECT_TRUE(pump([&] { return call(w, "return window.__got.length;") == "2"; }));
    EXPECT_EQ(call(w, "return window.__got;"), R"([{"n":1},{"n":2}])");
}

TEST_F(IpcTest, ChannelsStreamMessagesAndBytesInOrder) {
    Window& w = open("main", "index.html");
    const std::string id = call(w, R"(window.__msgs = [];
        window.__channel = new window.__NALVO__.Channel(function (m) {
          window.__msgs.push(m instanceof Uint8Array ? Array.from(m) : m);
        });
        return window.__channel.id;)");
    auto channel = shell_->plugin_host().open_channel({"main", "main", w.url()}, std::stoul(id));
    ASSERT_TRUE(channel);
    EXPECT_TRUE(channel->send_json({{"a", 1}}));
    EXPECT_TRUE(channel->send_bytes("hi"));
    EXPECT_TRUE(pump([&] { return call(w, "return window.__msgs.length;") == "2"; }));
    EXPECT_EQ(call(w, "return window.__msgs;"), R"([{"a":1},[104,105]])");
    // An id past 32 bits names no channel; it never wraps onto one that exists.
    EXPECT_EQ(invoke(w, "plugin:__channel|fetch", "{id: 4294967296 + " + id + "}"),
              R"({"err":"invalid channel id"})");
    // The channel's argument form, as commands receive it.
    EXPECT_EQ(call(w, "return JSON.stringify({onData: window.__channel});"),
              "\"{\\\"onData\\\":\\\"__nalvo_channel__:" + id + "\\\"}\"");
    // Once the page is gone the channel cannot reach it.
    w.load("index.html");
    EXPECT_TRUE(pump([&] { return w.loads_finished() > 1; }, 30s));
    EXPECT_FALSE(channel->send_json({{"a", 2}}));
}

TEST_F(IpcTest, NewWindowLinksGoToTheDesktopHandler) {
    Window& w = open("main", "index.html");
    call(
        w,
        R"JS(for (const href of ["https://example.org/doc", "mailto:ops@example.org", "javascript:void(0)"]) {
          const a = document.createElement("a");
          a.href = href; a.target = "_blank"; a.textContent = href;
          document.body.appendChild(a);
          a.click();
        }
        return true;)JS");
    EXPECT_TRUE(pump([&] {
        std::lock_guard lock(mutex_);
        return launched_.size() >= 2;
    }));
    pump([] { return false; }, 200ms);
    std::lock_guard lock(mutex_);
    EXPECT_EQ(launched_, (std::vector<std::string>{"https://example.org/doc", "mailto:ops@example.org"}));
}

TEST_F(IpcTest, ConfirmAnswersAPromiseFromANativeDialog) {
    Window& w = open("main", "index.html");
    for (const auto& [response, expected] :
         {std::pair{GTK_RESPONSE_OK, "true"}, std::pair{GTK_RESPONSE_CANCEL, "false"}}) {
        call(w, R"(window.__answer = "pending";
            const p = window.confirm("Delete the server?");
            window.__isPromise = p instanceof Promise;
            p.then(function (v) { window.__answer = v; });
            return true;)");
        GtkWidget* dialog = nullptr;
        ASSERT_TRUE(pump([&] { return (dialog = nalvo::testing::shown_message_dialog()) != nullptr; }));
        gtk_dialog_response(GTK_DIALOG(dialog), response);
        EXPECT_TRUE(pump([&] { return call(w, "return window.__answer;") == expected; }));
        EXPECT_EQ(call(w, "return window.__isPromise;"), "true");
    }
}

TEST_F(IpcTest, RawBytesReachTheCommandWithTheirHeaders) {
    nalvo::testing::TempDir home;
    std::filesystem::create_directories(home / "config");
    std::filesystem::create_directories(home / "Downloads");
    std::ofstream(home / "config" / "user-dirs.dirs") << "XDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\n";
    nalvo::testing::ScopedEnv env_home("HOME", home.path().c_str());
    nalvo::testing::ScopedEnv env_config("XDG_CONFIG_HOME", (home / "config").c_str());
    Window& w = open("main", "index.html");
    EXPECT_EQ(invoke(w, "save_download_bytes", "{}"), R"({"err":"expected raw file bytes"})");
    const std::string saved = call(w, R"(
        return await window.__NALVO__.invoke("save_download_bytes", new Uint8Array([0, 255, 10, 65]),
                                             {headers: {"X-File-Name": "report.bin"}});)");
    EXPECT_EQ(saved, nlohmann::json((home / "Downloads" / "report.bin").string()).dump());
    EXPECT_EQ(nalvo::core::read_file(home / "Downloads" / "report.bin").value_or(""),
              std::string("\0\xff\nA", 4));
}

TEST_F(IpcTest, BytesNotInTheStandardPaddedBase64FormAreNoMessage) {
    nalvo::testing::TempDir home;
    std::filesystem::create_directories(home / "config");
    std::filesystem::create_directories(home / "Downloads");
    std::ofstream(home / "config" / "user-dirs.dirs") << "XDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\n";
    nalvo::testing::ScopedEnv env_home("HOME", home.path().c_str());
    nalvo::testing::ScopedEnv env_config("XDG_CONFIG_HOME", (home / "config").c_str());
    Window& w = open("main", "index.html");
    // Unpadded, cut short, padded in the middle, the URL alphabet: a lenient decoder would pass on
    // fewer or other bytes than were meant, and the command would save them. Such a message is not
    // the bridge's: it reaches no command and gets no answer.
    call(w, "const key = " + nlohmann::json(shell_->host().invoke_key()).dump() + R"(;
        window.__bad = [];
        for (const bytes of ["QUI", "QQ=", "QQ==QQ==", "-_8="]) {
          window.webkit.messageHandlers.nalvo.postMessage(
              {cmd: "save_download_bytes", key: key, bytes: bytes, headers: {"X-File-Name": "bad.bin"}})
            .then(function (v) { window.__bad.push(typeof v); }, function () { window.__bad.push("rejected"); });
        }
        return true;)");
    EXPECT_EQ(invoke(w, "plugin:app|name"), R"({"ok":"Nalvo"})");
    EXPECT_TRUE(pump([&] { return call(w, "return window.__bad.length;") == "4"; }));
    EXPECT_EQ(call(w, "return window.__bad.filter(function (t) { return t === 'string'; }).length;"), "0");
    EXPECT_TRUE(std::filesystem::is_empty(home / "Downloads"));
}

TEST_F(IpcTest, SessionCommandsAnswerThroughTheBridgeWithoutASession) {
    Window& w = open("main", "index.html");
    EXPECT_EQ(invoke(w, "vqns_session_exp"), R"({"ok":null})");
    EXPECT_EQ(invoke(w, "vqns_set_auto_renew", R"({"enabled":true})"), R"({"ok":null})");
    EXPECT_EQ(invoke(w, "vqns_request", R"({"method":"GET","path":"/api/v1/projects"})"),
              R"({"err":"no session"})");
    EXPECT_EQ(invoke(w, "vqns_request", R"({"method":"GET","path":"/api/v1/%252e%252e/admin"})"),
              R"({"err":"path not allowed"})");
    EXPECT_EQ(invoke(w, "vqns_logout"), R"({"ok":null})");
    EXPECT_EQ(invoke(w, "vqns_set_auto_renew", R"({"enabled":false})"), R"({"ok":null})");
}

TEST_F(IpcTest, ATerminalStreamsThroughPageChannels) {
    Window& w = open("main", "index.html");
    EXPECT_EQ(call(w, R"(window.__out = "";
        window.__exit = "running";
        const decoder = new TextDecoder();
        const onData = new window.__NALVO__.Channel(function (bytes) { window.__out += decoder.decode(bytes, {stream: true}); });
        const onExit = new window.__NALVO__.Channel(function (code) { window.__exit = code; });
        return await window.__NALVO__.invoke("pty_open", {id: "t1", cols: 80, rows: 24, onData: onData, onExit: onExit});)"),
              "false");  // false: a new shell was started, not an existing one re-attached
    EXPECT_EQ(invoke(w, "pty_write", R"({"id":"t1","data":"echo nalvo-$((40+2))\n"})"), R"({"ok":null})");
    EXPECT_TRUE(pump([&] { return call(w, "return window.__out.includes('nalvo-42');") == "true"; }, 20s))
        << call(w, "return window.__out;");
    EXPECT_EQ(invoke(w, "pty_write", R"({"id":"t1","data":"exit 3\n"})"), R"({"ok":null})");
    EXPECT_TRUE(pump([&] { return call(w, "return window.__exit;") != R"("running")"; }, 20s));
    EXPECT_EQ(call(w, "return window.__exit;"), "3");
    EXPECT_EQ(invoke(w, "pty_close", R"({"id":"t1"})"), R"({"ok":null})");
}

// Whether process `pid` is gone or has ended and waits to be reaped.
bool process_ended(pid_t pid) {
    const auto stat = nalvo::core::read_file("/proc/" + std::to_string(pid) + "/stat");
    if (!stat) return true;
    const auto end_of_name = stat->rfind(')');
    return end_of_name != std::string::npos && stat->substr(end_of_name, 4) == ") Z ";
}

TEST_F(IpcTest, ClosingTheMainWindowEndsItsTerminalsThoughAConsoleStaysOpen) {
    Window& w = open("main", "index.html");
    open("console-1", "console-loading.html");
    EXPECT_EQ(call(w, R"(window.__out = "";
        const decoder = new TextDecoder();
        const onData = new window.__NALVO__.Channel(function (bytes) { window.__out += decoder.decode(bytes, {stream: true}); });
        const onExit = new window.__NALVO__.Channel(function () {});
        return await window.__NALVO__.invoke("pty_open", {id: "t1", cols: 80, rows: 24, onData: onData, onExit: onExit});)"),
              "false");
    EXPECT_EQ(invoke(w, "pty_write", R"({"id":"t1","data":"echo shell-pid=$$.\n"})"), R"({"ok":null})");
    std::string pid;
    ASSERT_TRUE(pump(
        [&] {
            pid = call(w, "const m = /shell-pid=(\\d+)\\./.exec(window.__out); return m ? m[1] : '';");
            return pid.size() > 2;
        },
        20s));
    const pid_t shell_pid = std::stoi(nlohmann::json::parse(pid).get<std::string>());
    EXPECT_FALSE(process_ended(shell_pid));

    w.close();
    ASSERT_TRUE(pump([&] { return shell_->host().window("main") == nullptr; }));
    EXPECT_NE(shell_->host().window("console-1"), nullptr);
    EXPECT_TRUE(pump([&] { return process_ended(shell_pid); }));
}

}  // namespace
