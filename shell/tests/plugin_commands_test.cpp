// The granted plugin commands: paths, link opening, windows, events and the fixed answer of those
// that mean nothing here; and the IPC entry that routes every call after its permission verdict.
#include "shell/plugin_commands.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "command_deps.hpp"
#include "command_failure_line.hpp"
#include "core/testing/log_capture.hpp"
#include "core/testing/run_task.hpp"
#include "core/testing/temp_dir.hpp"
#include "reply_recorder.hpp"
#include "scripted_host.hpp"
#include "shell/command_families.hpp"
#include "shell/commands/s3.hpp"
#include "shell/dispatcher.hpp"
#include "shell/ipc_entry.hpp"
#include "shell/run.hpp"

namespace {

using nalvo::shell::PluginContext;
using nlohmann::json;

// Runs one plugin command as the page in `window` would send it, and returns what the recorder
// holds when the handler comes back. Nothing here waits, so a command that answered later would
// show a count of 0. The page address is fixed; `window` is the label that window commands fall
// back to when their arguments name none.
nalvo::testing::Answered plugin_call(const PluginContext& context, const std::string& command, json args,
                                     std::string window = "main") {
    nalvo::testing::ReplyRecorder recorder;
    nalvo::shell::handle_plugin_command(
        context, nalvo::testing::request_for(command, std::move(args), "nalvo://app/index.html", window),
        recorder.reply());
    return recorder.now();
}

// One row of the path table. `args` is JSON text, parsed for each row. A success answer is JSON
// text too, so a string keeps its inner quotes, while an error answer is the bare message. A
// success string written without those quotes would make the parse throw.
struct PathCase {
    const char* command;
    const char* args;
    const char* answer;  // JSON of the success value, or the error text when `ok` is false
    bool ok = true;
};

// The paths need not exist, since the answers come from the text alone. The two ways of combining
// pieces differ: join treats an absolute piece as one more component, so "a", "b/../c", "" and
// "/d" give a/c/d, while resolve starts again at it, so "a", "/b" and "c/./d" give /b/c/d.
TEST(PathCommands, AnswerLexically) {
    // Trailing separators do not count, so a//b// has the parent a. The dot that begins a name
    // starts no extension, and a final dot leaves none. Going up stops at the root, so
    // /a/./b/../../.. gives /, but a leading .. of a relative path stays. Directory 99 decodes and
    // is then unknown, while 70000 is above 65535 and fails while the arguments are decoded.
    const PathCase cases[] = {
        {"basename", R"({"path": "/a/b.txt"})", R"("b.txt")"},
        {"basename", R"({"path": "/a/b.txt", "ext": ".txt"})", R"("b")"},
        {"basename", R"({"path": "/a/b.txt", "ext": "txt"})", R"("b")"},
        {"basename", R"({"path": "/a/.txt", "ext": ".txt"})", R"(".txt")"},  // nothing would be left
        {"basename", R"({"path": "/a/b/"})", R"("b")"},
        {"basename", R"({"path": "/"})", "path has no file name", false},
        {"basename", R"({"path": "a/.."})", "path has no file name", false},
        {"basename", R"({"path": 5})",
         "invalid args `path` for command `basename`: invalid type: got integer 5, expected a string", false},
        {"dirname", R"({"path": "/a/b"})", R"("/a")"},
        {"dirname", R"({"path": "/a"})", R"("/")"},
        {"dirname", R"({"path": "a//b//"})", R"("a")"},
        {"dirname", R"({"path": "a"})", "path has no parent", false},
        {"dirname", R"({"path": "/"})", "path has no parent", false},
        {"extname", R"({"path": "/a/b.tar.gz"})", R"("gz")"},
        {"extname", R"({"path": "/a/.bashrc"})", "path has no extension", false},
        {"extname", R"({"path": "/a/b."})", "path has no extension", false},
        {"extname", R"({"path": "/a.d/b"})", "path has no extension", false},
        {"is_absolute", R"({"path": "/x"})", "true"},
        {"is_absolute", R"({"path": "x/y"})", "false"},
        {"join", R"({"paths": ["a", "b/../c", "", "/d"]})", R"("a/c/d")"},
        {"join", R"({"paths": []})", R"(".")"},
        {"join", R"({"paths": ["a", 1]})",
         "invalid args `paths` for command `join`: element 1: invalid type: got integer 1, expected a string",
         false},
        {"normalize", R"({"path": "/a/./b/../../.."})", R"("/")"},
        {"normalize", R"({"path": "../a/./b//"})", R"("../a/b")"},
        {"normalize", R"({"path": ""})", R"(".")"},
        {"resolve", R"({"paths": ["a", "/b", "c/./d"]})", R"("/b/c/d")"},
        {"resolve", R"({"paths": ["a", ".."]})", R"("/work")"},
        {"resolve", R"({"paths": []})", R"("/work")"},
        {"resolve_directory", R"({"directory": 99})", "unknown base directory", false},
        {"resolve_directory", R"({"directory": 70000})",
         "invalid args `directory` for command `resolve_directory`: invalid value: got integer 70000, "
         "expected an "
         "unsigned 16-bit integer",
         false},
    };
    PluginContext context;
    // resolve starts from this directory, so a fixed value keeps the rows independent of where the
    // test runs. The pieces "a" and ".." become /work/a/.. and then /work; an empty list leaves
    // /work itself.
    context.current_dir = [] { return std::string("/work"); };
    for (const auto& c : cases) {
        const auto answered =
            plugin_call(context, std::string("plugin:path|") + c.command, json::parse(c.args));
        // Checked apart from the value, because a command that answered twice could still leave
        // the right value behind.
        EXPECT_EQ(answered.count, 1);
        EXPECT_EQ(answered.ok, c.ok) << c.command << " " << c.args;
        // The two branches read `answer` differently: a success is parsed as JSON, an error is
        // wrapped as a JSON string. Parsing an error text such as "path has no parent" would
        // throw.
        if (c.ok) {
            EXPECT_EQ(answered.value, json::parse(c.answer)) << c.command << " " << c.args;
        } else {
            EXPECT_EQ(answered.value, json(c.answer)) << c.command << " " << c.args;
        }
    }
}

// Directory 21 has to follow HOME, which points at a temporary folder here. The rest of the path
// is joined and then tidied lexically: x/../y becomes y although no x exists, so the answer is the
// folder plus /y.
TEST(PathCommands, ResolveDirectoryJoinsTheKnownFolder) {
    nalvo::testing::TempDir home;
    // Declared after `home`, so it is destroyed first and HOME stops being overridden before the
    // temporary directory object goes away.
    nalvo::testing::ScopedEnv env("HOME", home.path().c_str());
    const auto answered =
        plugin_call({}, "plugin:path|resolve_directory", json{{"directory", 21}, {"path", "x/../y"}});
    ASSERT_TRUE(answered.ok) << answered.value.dump();
    EXPECT_EQ(answered.value, json(home.path().string() + "/y"));
}

// Each row sends one link to the real command with a recording launcher behind it. A refused link
// must give the right error and also leave the launcher uncalled, because an error sent after the
// launch would come too late.
TEST(ShellOpen, OnlyWebMailAndPhoneLinksReachTheDesktop) {
    std::vector<std::string> launched;
    PluginContext context;
    // The link is recorded before the failure is returned, so a launch that fails still leaves an
    // entry. That is why the "no handler" row is left out of the check for an empty list further
    // down.
    context.launch_uri = [&](const std::string& uri) -> nalvo::core::Result<void> {
        launched.push_back(uri);
        if (uri == "https://down.example/") return nalvo::core::fail("no handler");
        return {};
    };
    struct Case {
        json args;
        const char* error;  // nullptr: launched as given
    };
    const Case cases[] = {
        {json{{"path", "https://docs.example/guide?x=1"}}, nullptr},
        {json{{"path", "HTTP://docs.example/"}}, nullptr},
        {json{{"path", "mailto:support@example.com"}}, nullptr},
        {json{{"path", "tel:+84123456"}}, nullptr},
        {json{{"path", "https://docs.example/"}, {"with", nullptr}}, nullptr},
        // Files, scripts, programs and other schemes never reach the desktop's handler.
        {json{{"path", "file:///etc/passwd"}},
         "URL not allowed: only http, https, mailto and tel links open"},
        {json{{"path", "javascript:alert(1)"}},
         "URL not allowed: only http, https, mailto and tel links open"},
        {json{{"path", "/usr/bin/xterm"}}, "URL not allowed: only http, https, mailto and tel links open"},
        {json{{"path", "smb://share/x"}}, "URL not allowed: only http, https, mailto and tel links open"},
        {json{{"path", "https://"}}, "URL not allowed: only http, https, mailto and tel links open"},
        // White space and control characters could smuggle a second argument or header.
        {json{{"path", "https://a.example/ x"}},
         "URL not allowed: only http, https, mailto and tel links open"},
        {json{{"path", "https://a.example/\n"}},
         "URL not allowed: only http, https, mailto and tel links open"},
        {json{{"path", "https://docs.example/"}, {"with", "firefox"}},
         "opening with a chosen program is not allowed"},
        {json{{"path", "https://down.example/"}}, "no handler"},
    };
    for (const auto& c : cases) {
        // The launcher adds to one list shared by the rows, so without this a refused row would
        // see the link of the row before it.
        launched.clear();
        const auto answered = plugin_call(context, "plugin:shell|open", c.args);
        if (!c.error) {
            EXPECT_TRUE(answered.ok) << c.args.dump();
            EXPECT_EQ(answered.value, json(nullptr));
            // Compares with the argument itself, so a command that rewrote the link, for example
            // by lowering the case of its scheme, would fail here.
            EXPECT_EQ(launched, std::vector<std::string>{c.args["path"].get<std::string>()});
        } else {
            EXPECT_FALSE(answered.ok) << c.args.dump();
            EXPECT_EQ(answered.value, json(c.error)) << c.args.dump();
            // `error` is a plain character pointer. Making a string of it compares the text;
            // comparing the pointers would compare addresses.
            if (std::string(c.error) != "no handler") {
                EXPECT_TRUE(launched.empty()) << c.args.dump();
            }
        }
    }
}

// Builds the host that the window, event and routing tests share in shape but not in state: it is
// returned by value, so what one test records is not seen by another. The tests put its address
// into their context, so the local host has to outlive the calls.
nalvo::testing::ScriptedHost two_windows() {
    nalvo::testing::ScriptedHost host;
    nalvo::platform::WindowInfo main;
    main.title = "Nalvo";
    main.inner_size = {1280, 800};
    main.maximized = true;
    main.theme = "dark";
    // The map key is the label that commands use to find a window; the title is only data. "main"
    // is also the default caller of plugin_call, so a query without a label reads these values.
    host.windows["main"] = main;
    nalvo::platform::WindowInfo console;
    console.title = "VM console";
    console.inner_position = {10, 20};
    host.windows["console-1"] = console;
    nalvo::platform::MonitorInfo monitor;
    monitor.name = "HDMI-1";
    monitor.size = {1920, 1080};
    monitor.scale_factor = 2;
    host.monitor_list.push_back(monitor);
    return host;
}

// Without a `label` argument the calling window is meant, which is "main" here; with one, the
// named window is. The same title query therefore gives three answers: the caller's title, the
// title of console-1, and an error for a label that the host does not have.
TEST(WindowCommands, QueryTheCallingWindowOrTheNamedOne) {
    auto host = two_windows();
    PluginContext context;
    context.host = &host;
    EXPECT_EQ(plugin_call(context, "plugin:window|title", json::object()).value, json("Nalvo"));
    EXPECT_EQ(plugin_call(context, "plugin:window|title", json{{"label", "console-1"}}).value,
              json("VM console"));
    EXPECT_EQ(plugin_call(context, "plugin:window|title", json{{"label", "gone"}}).value,
              json("window not found"));
    EXPECT_EQ(plugin_call(context, "plugin:window|is_maximized", json::object()).value, json(true));
    EXPECT_EQ(plugin_call(context, "plugin:window|theme", json::object()).value, json("dark"));
    EXPECT_EQ(plugin_call(context, "plugin:window|inner_size", json::object()).value,
              json::parse(R"({"width":1280,"height":800})"));
    EXPECT_EQ(plugin_call(context, "plugin:window|inner_position", json{{"label", "console-1"}}).value,
              json::parse(R"({"x":10,"y":20})"));
    // The labels are expected in sorted order, with console-1 before main. The webview check below
    // relies on the same order when it takes element 1 for main.
    EXPECT_EQ(plugin_call(context, "plugin:window|get_all_windows", json::object()).value,
              json::parse(R"(["console-1","main"])"));
    EXPECT_EQ(plugin_call(context, "plugin:window|primary_monitor", json::object()).value["name"],
              json("HDMI-1"));
    // Gives x but not y, so the call has to fail on the missing key instead of looking up a
    // monitor with a default coordinate.
    EXPECT_EQ(
        plugin_call(context, "plugin:window|monitor_from_point", json{{"x", 1.5}}).value,
        json("invalid args `y` for command `monitor_from_point`: command monitor_from_point missing required "
             "key y"));
    EXPECT_EQ(plugin_call(context, "plugin:webview|get_all_webviews", json::object()).value[1],
              json::parse(R"({"label":"main","windowLabel":"main"})"));
}

// The last call names a window that does not exist. It has to fail and must not reach the host, so
// four calls leave three records, in call order and each with the label that was resolved.
TEST(WindowCommands, MaximizeFamilyActsOnTheWindow) {
    auto host = two_windows();
    PluginContext context;
    context.host = &host;
    EXPECT_TRUE(plugin_call(context, "plugin:window|maximize", json::object()).ok);
    EXPECT_TRUE(plugin_call(context, "plugin:window|unmaximize", json::object()).ok);
    EXPECT_TRUE(plugin_call(context, "plugin:window|internal_toggle_maximize", json{{"label", "main"}}).ok);
    EXPECT_FALSE(plugin_call(context, "plugin:window|maximize", json{{"label", "nope"}}).ok);
    using nalvo::platform::MaximizeAction;
    const std::vector<std::pair<std::string, MaximizeAction>> expected{{"main", MaximizeAction::Maximize},
                                                                       {"main", MaximizeAction::Unmaximize},
                                                                       {"main", MaximizeAction::Toggle}};
    EXPECT_EQ(host.maximized, expected);
}

// The answer to listen is the id that unlisten later sends back as `eventId`; the first one is 1.
// The bad event name and the emit_to without a target are refused before the host, so they add
// nothing to its log.
TEST(EventCommands, CheckNamesAndHandOverToTheHost) {
    auto host = two_windows();
    PluginContext context;
    context.host = &host;
    EXPECT_EQ(
        plugin_call(context, "plugin:event|listen",
                    json{{"event", "vqn-update-progress"}, {"target", {{"kind", "Any"}}}, {"handler", 7}})
            .value,
        json(1));
    // The inner braces {1, 2} become a JSON array, because their first element is no string. The
    // log therefore shows [1,2]. The target in the call before is a list of key and value pairs
    // and becomes an object.
    EXPECT_EQ(
        plugin_call(context, "plugin:event|emit", json{{"event", "app:ready"}, {"payload", {1, 2}}}).value,
        json(nullptr));
    EXPECT_EQ(
        plugin_call(context, "plugin:event|unlisten", json{{"event", "vqn-update-progress"}, {"eventId", 1}})
            .value,
        json(nullptr));
    EXPECT_EQ(plugin_call(context, "plugin:event|listen", json{{"event", "bad name!"}, {"handler", 1}}).value,
              json(nalvo::shell::kInvalidEventName));
    EXPECT_EQ(
        plugin_call(context, "plugin:event|emit_to", json{{"event", "x"}}).value,
        json("invalid args `target` for command `emit_to`: command emit_to missing required key target"));
    // Compares the whole log, so it fixes the order of the calls and also proves that the two
    // refused ones left no entry.
    EXPECT_EQ(host.log, (std::vector<std::string>{R"(listen main vqn-update-progress {"kind":"Any"} 7)",
                                                  "emit app:ready [1,2]", "unlisten vqn-update-progress 1"}));
}

// An empty context is enough, since these answers need no window host. The values are compared as
// exact text, so a change of the product version has to be made here too.
TEST(AppCommands, AnswerTheProductIdentity) {
    EXPECT_EQ(plugin_call({}, "plugin:app|name", json::object()).value, json("Nalvo"));
    EXPECT_EQ(plugin_call({}, "plugin:app|version", json::object()).value, json("1.0.68"));
    EXPECT_EQ(plugin_call({}, "plugin:app|identifier", json::object()).value, json("cloud.nalvo.nalvo"));
}

TEST(GrantedCommands, EveryOneIsAnsweredOnceAndThoseWithoutMeaningSaySo) {
    auto host = two_windows();
    PluginContext context;
    context.host = &host;
    context.launch_uri = [](const std::string&) -> nalvo::core::Result<void> { return {}; };
    // Walks the real list of granted commands, so a command added there is covered without a new
    // row. The contents of the answers do not matter in this loop; it checks that arguments of the
    // wrong shape, such as an array, a string or null, still give one answer and not silence or
    // two.
    for (auto name : nalvo::shell::granted_plugin_commands()) {
        for (const json& args : {json::object(), json::array(), json("x"), json(nullptr)}) {
            const auto answered = plugin_call(context, "plugin:" + std::string(name), args);
            EXPECT_EQ(answered.count, 1) << name;
        }
    }
    // The context has a window host at this point, so the answer comes from the commands
    // themselves and not from a missing host. The calls after the loop cover that other cause with
    // an empty context.
    for (const char* name : {"menu|new", "tray|new", "image|new", "resources|close", "app|bundle_type",
                             "app|register_listener", "app|remove_listener", "window|activity_name",
                             "window|scene_identifier", "webview|internal_toggle_devtools"}) {
        EXPECT_EQ(plugin_call(context, "plugin:" + std::string(name), json::object()).value,
                  json("command not available on this platform"))
            << name;
    }
    // Without a window host, window and event commands cannot mean anything either.
    EXPECT_EQ(plugin_call({}, "plugin:window|title", json::object()).value,
              json("command not available on this platform"));
}

// In each row the word "secret" stands somewhere in the arguments and is absent from the expected
// line, so a log line that copied the path, the link or an unused argument would not match. The
// success row shows that a good call logs nothing at all.
TEST(PluginFailures, AreLoggedOnceWithTheCommandAndNeverItsArguments) {
    PluginContext context;
    context.launch_uri = [](const std::string&) -> nalvo::core::Result<void> {
        return nalvo::core::fail("no handler");
    };
    struct Case {
        const char* why;
        const char* command;
        json args;
        std::string line;  // empty: nothing logged
    };
    const Case cases[] = {
        {"success", "plugin:path|basename", json{{"path", "/secret/b.txt"}}, ""},
        {"a refusal", "plugin:path|dirname", json{{"path", "secret-name"}},
         "command plugin:path|dirname failed: path has no parent"},
        {"an argument error", "plugin:path|basename", json{{"path", 5}, {"ext", "secret"}},
         "command plugin:path|basename failed: invalid args `path` for command `basename`: invalid type: got "
         "integer 5, expected a string"},
        {"the desktop refused", "plugin:shell|open", json{{"path", "https://secret.example/?token=secret"}},
         "command plugin:shell|open failed: no handler"},
        {"meaningless here", "plugin:menu|new", json{{"items", {"secret"}}},
         "command plugin:menu|new failed: command not available on this platform"},
    };
    for (const auto& c : cases) {
        // A new capture for each row, so the lines of an earlier row cannot count for a later one.
        nalvo::testing::LogCapture capture(nalvo::core::log::Level::Info);
        (void)plugin_call(context, c.command, c.args);
        nalvo::testing::expect_failure_line(capture.lines(), c.line, c.why);
    }
}

// The entry as the window host uses it: verdict, then plugin, channel fetch or dispatcher.
TEST(IpcEntryRouting, AnswersEveryCallOnceOrDropsIt) {
    auto host = two_windows();
    auto states = std::make_shared<nalvo::platform::StateRegistry>();
    // s3_forget is the command that the rows send through the dispatcher, with this state
    // registered for it.
    states->manage(std::make_shared<nalvo::shell::S3State>(), "S3State");
    nalvo::shell::CommandContext command_context;
    command_context.states = states;
    command_context.runtime = &nalvo::testing::test_runtime();
    command_context.host = &host;
    nalvo::shell::Dispatcher dispatcher(command_context, nalvo::shell::testing::CommandsForTest().registry());
    PluginContext plugins;
    plugins.host = &host;
    // The authority's callback writes into this list by reference, so it is declared before the
    // entry and outlives it.
    std::vector<std::string> stderr_lines;
    nalvo::shell::IpcEntry entry(
        nalvo::shell::IpcAuthority("k3y", nalvo::shell::application_acl(),
                                   [&](std::string_view l) { stderr_lines.emplace_back(l); }),
        dispatcher, plugins);

    // `answers` is the exact number of replies. With 0 the call is dropped without a word to the
    // page, and `value` is not looked at.
    struct Case {
        const char* command;
        const char* url;
        const char* window;
        const char* key;
        int answers;
        json value;
    };
    // The verdict comes before the look-up. The unknown command is "not found" for the main window
    // but "not allowed" for the console window, so a console page cannot learn from the answer
    // which commands exist. A wrong or empty key comes before both and gets no answer at all.
    const Case cases[] = {
        {"plugin:window|title", "nalvo://app/index.html", "main", "k3y", 1, json("Nalvo")},
        {"plugin:window|minimize", "nalvo://app/index.html", "main", "k3y", 1,
         json("Command plugin:window|minimize not allowed by ACL")},
        {"no_such_command", "nalvo://app/index.html", "main", "k3y", 1,
         json("Command no_such_command not found")},
        {"s3_forget", "nalvo://app/index.html", "main", "k3y", 1, json(nullptr)},
        // A console window reaches no command, even on one of our pages.
        {"s3_forget", "nalvo://app/index.html", "console-1", "k3y", 1,
         json("Command s3_forget not allowed by ACL")},
        {"s3_forget", "https://vm.example/console", "console-1", "k3y", 1,
         json("Command s3_forget not allowed by ACL")},
        {"no_such_command", "https://vm.example/console", "console-1", "k3y", 1,
         json("Command no_such_command not allowed by ACL")},
        {"plugin:__channel|fetch", "nalvo://app/index.html", "main", "k3y", 1, json("fetched")},
        {"s3_forget", "nalvo://app/index.html", "main", "wrong", 0, json()},
        {"s3_forget", "https://vm.example/console", "console-1", "", 0, json()},
    };
    for (const auto& c : cases) {
        nalvo::testing::ReplyRecorder recorder;
        auto request = nalvo::testing::request_for(c.command, json{{"token", "t"}}, c.url, c.window);
        // The key is set per row after the request is built, so a row can differ from a good call
        // in nothing but its key.
        request.invoke_key = c.key;
        entry.handle(std::move(request), recorder.reply());
        const auto answered = recorder.now();
        EXPECT_EQ(answered.count, c.answers) << c.command << " " << c.url;
        if (c.answers) {
            EXPECT_EQ(answered.value, c.value) << c.command << " " << c.url;
        }
    }
    // Both drops were of s3_forget: the line is written once per command name.
    EXPECT_EQ(stderr_lines, std::vector<std::string>{std::string(nalvo::shell::kWrongInvokeKeyLine) +
                                                     " (command s3_forget)"});
}

}  // namespace

namespace {

// The values that the test command receives. The table below ties each argument name to one of
// these members, so onData fills on_data and onExit fills on_exit.
struct OpenArgs {
    std::string id;
    std::uint16_t cols = 0;
    std::uint16_t rows = 0;
    nalvo::shell::ChannelArg on_data;
    nalvo::shell::ChannelArg on_exit;
};

// Channel arguments become send handles of the window host, opened while the task decodes.
TEST(ChannelArguments, BecomeTheHostsSendHandles) {
    auto host = two_windows();
    auto states = std::make_shared<nalvo::platform::StateRegistry>();
    nalvo::shell::register_states(*states);
    nalvo::shell::CommandContext context;
    context.states = states;
    context.runtime = &nalvo::testing::test_runtime();
    context.host = &host;
    auto registry = nalvo::shell::testing::CommandsForTest().registry();
    registry.forget_for_test("pty_open");
    static constexpr std::array kOpenArgs{
        nalvo::shell::arg<&OpenArgs::id>("id"), nalvo::shell::arg<&OpenArgs::cols>("cols"),
        nalvo::shell::arg<&OpenArgs::rows>("rows"), nalvo::shell::arg<&OpenArgs::on_data>("onData"),
        nalvo::shell::arg<&OpenArgs::on_exit>("onExit")};
    registry.task("pty_open", kOpenArgs,
                  [](nalvo::shell::CommandCall&,
                     const OpenArgs& a) -> boost::asio::awaitable<nalvo::shell::CommandAnswer> {
                      // Both messages are sent before the answer is returned, so they are already
                      // recorded when the test has waited for the answer.
                      a.on_data.sender->send_bytes("$ ");
                      a.on_exit.sender->send_json(0);
                      co_return json{a.on_data.id, a.on_exit.id, a.cols, a.rows};
                  });
    nalvo::shell::Dispatcher dispatcher(context, std::move(registry));
    nalvo::testing::ReplyRecorder recorder;
    // The numbers sit at the edges of their types: 65535 is the largest 16-bit size, and
    // 4294967295 the largest 32-bit channel id. A signed or narrower type on the way would change
    // them, and the answer repeats them in the order data id, exit id, cols, rows.
    ASSERT_TRUE(dispatcher.invoke_handler(
        nalvo::testing::request_for("pty_open", json{{"id", "t1"},
                                                     {"cols", 65535},
                                                     {"rows", 0},
                                                     {"onData", "__nalvo_channel__:7"},
                                                     {"onExit", "__nalvo_channel__:4294967295"}}),
        recorder.reply()));
    // The command runs as a task on the runtime, so the test has to wait here; reading the
    // recorder at once could find it still empty.
    const auto answered = recorder.wait();
    ASSERT_TRUE(answered.ok) << answered.value.dump();
    EXPECT_EQ(answered.value, json::parse("[7, 4294967295, 65535, 0]"));
    // Has to stop the test on failure: the index operator below would otherwise add an empty entry
    // for a missing channel and then follow its null pointer.
    ASSERT_EQ(host.channels.count(7), 1u);
    EXPECT_EQ(host.channels[7]->bytes, std::vector<std::string>{"$ "});
    EXPECT_EQ(host.channels[4294967295u]->json, std::vector<json>{json(0)});
}

}  // namespace
