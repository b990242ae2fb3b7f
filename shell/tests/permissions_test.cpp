// The permission decision on every IPC call: invoke key, origin, window, plugin vs application.
#include "shell/permissions.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "core/testing/log_capture.hpp"
#include "reply_recorder.hpp"

namespace {

using nalvo::shell::IpcAuthority;
using nalvo::shell::IpcDecision;

// Sends requests with a chosen command, page address, window label and invoke key to an
// IpcAuthority and checks its verdict. A table covers single decisions, the Reporting tests repeat
// calls on one authority to see what it writes and remembers, and the AclData tests look at the
// granted tables, an empty key and a hand-made remote grant. The callback given to an authority
// receives the wrong-key lines, while refusals go to the log, so the two are checked separately.
constexpr const char* kKey = "0123456789abcdef0123456789abcdef";
constexpr const char* kLocal = "nalvo://app/index.html";
// The query carries a token on purpose: the Reporting test compares whole log messages, so an
// address written there would make it fail.
constexpr const char* kRemote = "https://console.cloud.example/vnc.html?token=x";

struct AclCase {
    const char* label;
    const char* command;
    const char* url;
    const char* window;
    IpcDecision decision;
    // Last and true by default, so only the wrong-key rows have to spell it out.
    bool right_key = true;
};

// GoogleTest prints a parameter through this operator; without it a failure would show the
// struct's raw bytes instead of the row's label.
std::ostream& operator<<(std::ostream& os, const AclCase& c) {
    return os << c.label;
}

// Many rows differ from a neighbour in one input, so a failure points at the check concerned. For
// example, get_app_info from kLocal goes to the dispatcher for window "help", is refused for
// "console-7", and passes again for plain "console", because the dash is part of what marks a
// console window. When a rule changes, keep a row on each side of its boundary.
const AclCase kCases[] = {
    // Granted plugin commands pass for local pages of "main" only.
    {"main_maximize", "plugin:window|maximize", kLocal, "main", IpcDecision::ToPlugin},
    {"main_unmaximize", "plugin:window|unmaximize", kLocal, "main", IpcDecision::ToPlugin},
    {"main_toggle", "plugin:window|internal_toggle_maximize", kLocal, "main", IpcDecision::ToPlugin},
    {"main_title_query", "plugin:window|title", kLocal, "main", IpcDecision::ToPlugin},
    {"main_listen", "plugin:event|listen", kLocal, "main", IpcDecision::ToPlugin},
    {"main_path_join", "plugin:path|join", kLocal, "main", IpcDecision::ToPlugin},
    {"main_shell_open", "plugin:shell|open", kLocal, "main", IpcDecision::ToPlugin},
    {"main_app_version", "plugin:app|version", kLocal, "main", IpcDecision::ToPlugin},
    // Window changes other than the maximize family are not granted.
    {"main_minimize", "plugin:window|minimize", kLocal, "main", IpcDecision::Refuse},
    {"main_close", "plugin:window|close", kLocal, "main", IpcDecision::Refuse},
    {"main_set_title", "plugin:window|set_title", kLocal, "main", IpcDecision::Refuse},
    // Nothing of the dialog, log and updater plugins, nor the shell's execute.
    {"main_dialog_open", "plugin:dialog|open", kLocal, "main", IpcDecision::Refuse},
    {"main_log", "plugin:log|log", kLocal, "main", IpcDecision::Refuse},
    {"main_updater_check", "plugin:updater|check", kLocal, "main", IpcDecision::Refuse},
    {"main_shell_execute", "plugin:shell|execute", kLocal, "main", IpcDecision::Refuse},
    // Other windows get no plugin command, even from a local page.
    {"console_listen", "plugin:event|listen", kLocal, "console-1", IpcDecision::Refuse},
    {"label_case_matters", "plugin:event|listen", kLocal, "Main", IpcDecision::Refuse},
    {"label_prefix_is_not_main", "plugin:event|listen", kLocal, "main2", IpcDecision::Refuse},
    // Remote pages get nothing, "main" included.
    {"remote_main_listen", "plugin:event|listen", kRemote, "main", IpcDecision::Refuse},
    {"remote_console_app_command", "get_app_info", kRemote, "console-1", IpcDecision::Refuse},
    {"remote_main_app_command", "get_app_info", kRemote, "main", IpcDecision::Refuse},
    // Application commands pass from local pages of any window but a console's; unknown names are the
    // dispatcher's.
    {"local_main_app_command", "get_app_info", kLocal, "main", IpcDecision::ToDispatcher},
    {"local_other_window_app_command", "get_app_info", kLocal, "help", IpcDecision::ToDispatcher},
    // A console window reaches no command, whatever page it shows.
    {"local_console_app_command", "get_app_info", kLocal, "console-7", IpcDecision::Refuse},
    {"local_console_unknown_name", "no_such_command", kLocal, "console-7", IpcDecision::Refuse},
    {"console_label_prefix_only", "get_app_info", kLocal, "console", IpcDecision::ToDispatcher},
    {"local_unknown_name", "Get_system_language", kLocal, "main", IpcDecision::ToDispatcher},
    // Pages that only look like ours are remote.
    {"lookalike_host_suffix", "get_app_info", "nalvo://app.evil/index.html", "main", IpcDecision::Refuse},
    {"lookalike_port", "get_app_info", "nalvo://app:8080/index.html", "main", IpcDecision::Refuse},
    {"lookalike_userinfo", "get_app_info", "nalvo://evil@app/index.html", "main", IpcDecision::Refuse},
    {"lookalike_other_host", "get_app_info", "nalvo://apps/index.html", "main", IpcDecision::Refuse},
    {"lookalike_http_scheme", "get_app_info", "http://app/index.html", "main", IpcDecision::Refuse},
    {"no_authority", "get_app_info", "nalvo:app/index.html", "main", IpcDecision::Refuse},
    {"empty_url", "get_app_info", "", "main", IpcDecision::Refuse},
    {"origin_alone", "get_app_info", "nalvo://app", "main", IpcDecision::ToDispatcher},
    {"origin_in_capitals", "get_app_info", "NALVO://APP/index.html", "main", IpcDecision::ToDispatcher},
    // The channel-data fetch is exempt from the ACL, but not from the key.
    {"channel_fetch_main", "plugin:__channel|fetch", kLocal, "main", IpcDecision::ToChannelFetch},
    {"channel_fetch_console", "plugin:__channel|fetch", kLocal, "console-1", IpcDecision::ToChannelFetch},
    // A wrong key is dropped before anything else is looked at.
    {"wrong_key_app_command", "get_app_info", kLocal, "main", IpcDecision::Drop, false},
    {"wrong_key_plugin", "plugin:window|maximize", kLocal, "main", IpcDecision::Drop, false},
    {"wrong_key_remote", "get_app_info", kRemote, "console-1", IpcDecision::Drop, false},
    {"wrong_key_channel_fetch", "plugin:__channel|fetch", kLocal, "main", IpcDecision::Drop, false},
};

class AclTable : public ::testing::TestWithParam<AclCase> {};

// Besides the decision, a verdict carries a refusal text or a matching entry. Each is checked only
// for the decision it belongs to; the other decisions leave them unchecked.
TEST_P(AclTable, Decides) {
    const auto& c = GetParam();
    std::vector<std::string> lines;
    IpcAuthority authority(kKey, nalvo::shell::application_acl(),
                           [&](std::string_view line) { lines.emplace_back(line); });
    auto request = nalvo::testing::request_for(c.command, nlohmann::json::object(), c.url, c.window);
    // The wrong key has the right length and differs only in its last character, X in place of f,
    // so a check of the length or of a leading part alone would let it through and fail the row.
    request.invoke_key = c.right_key ? kKey : "0123456789abcdef0123456789abcdeX";
    const auto verdict = nalvo::shell::authorize_ipc_command(request, authority);
    EXPECT_EQ(verdict.decision, c.decision);
    if (c.decision == IpcDecision::Refuse) {
        // The refusal names the command exactly as sent: "plugin:window|close" gives "Command
        // plugin:window|close not allowed by ACL".
        EXPECT_EQ(verdict.refusal, std::string("Command ") + c.command + " not allowed by ACL");
    }
    if (c.decision == IpcDecision::ToPlugin) {
        EXPECT_NE(verdict.entry, nullptr);
    }
    // This holds for refused rows too: with the right key, a refusal must not reach the callback.
    if (c.right_key) {
        EXPECT_TRUE(lines.empty());
    } else {
        // One line, naming the command but neither the expected nor the sent key.
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0], std::string(nalvo::shell::kWrongInvokeKeyLine) + " (command " + c.command + ")");
        EXPECT_EQ(lines[0].find(kKey), std::string::npos);
        EXPECT_EQ(lines[0].find(request.invoke_key), std::string::npos);
    }
}

// The label becomes the last part of the test's name, as in Cases/AclTable.Decides/main_maximize.
// GoogleTest therefore needs each label to be unique and made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, AclTable, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.label); });

// Reporting is limited per command name and separately for drops and refusals: get_app_info is
// both dropped and refused here, and yields one line of each kind.
TEST(Reporting, RepeatedDropsAndRefusalsAreReportedOncePerCommandName) {
    std::vector<std::string> lines;
    IpcAuthority authority(kKey, nalvo::shell::application_acl(),
                           [&](std::string_view line) { lines.emplace_back(line); });
    // Set up before the first request, and at Info, below the Warn expected at the end, so that a
    // refusal written at Info would be caught by the level check.
    nalvo::testing::LogCapture capture(nalvo::core::log::Level::Info);
    // Page and window keep the helper's defaults, since the key alone decides a drop.
    auto wrong_key = [&](const std::string& command) {
        auto request = nalvo::testing::request_for(command);
        request.invoke_key = "0123456789abcdef0123456789abcdeX";
        return authority.authorize(request).decision;
    };
    // Sends the right key, so the request gets past the key check and is refused for where it
    // comes from.
    auto remote = [&](const std::string& command) {
        auto request = nalvo::testing::request_for(command, nlohmann::json::object(), kRemote, "console-1");
        request.invoke_key = kKey;
        return authority.authorize(request).decision;
    };
    // Repeats must still be decided in full each time; only their reporting is held back.
    // Alternating the two kinds also shows that neither resets what is remembered of the other.
    for (int i = 0; i < 600; ++i) {
        ASSERT_EQ(wrong_key("get_app_info"), IpcDecision::Drop);
        ASSERT_EQ(remote("get_app_info"), IpcDecision::Refuse);
    }
    ASSERT_EQ(wrong_key("print_page"), IpcDecision::Drop);
    // This command is granted to local pages of "main", but the grant does not help a remote page.
    // Being a new name, it gets its own log line.
    ASSERT_EQ(remote("plugin:window|maximize"), IpcDecision::Refuse);
    // A name with a line break stays on its line.
    ASSERT_EQ(remote("x\nforged line"), IpcDecision::Refuse);

    const std::string key_line(nalvo::shell::kWrongInvokeKeyLine);
    // The 601 drops leave two lines, in the order the names first appeared. The 602 refusals leave
    // three messages below, where the line break comes out as the four characters \x0a.
    EXPECT_EQ(lines, (std::vector<std::string>{key_line + " (command get_app_info)",
                                               key_line + " (command print_page)"}));
    // The page's address (with its token) is not written.
    EXPECT_EQ(capture.messages(nalvo::shell::kIpcLogTarget),
              (std::vector<std::string>{
                  "refused command get_app_info from window console-1: not allowed by ACL",
                  "refused command plugin:window|maximize from window console-1: not allowed by ACL",
                  "refused command x\\x0aforged line from window console-1: not allowed by ACL"}));
    for (const auto& l : capture.lines()) EXPECT_EQ(l.level, nalvo::core::log::Level::Warn);
}

// Callers choose the command names, so remembering every one would let the list grow without end.
// Past the limit a request is still dropped, but no longer reported.
TEST(Reporting, OnlyABoundedNumberOfNamesIsRemembered) {
    std::vector<std::string> lines;
    IpcAuthority authority(kKey, nalvo::shell::application_acl(),
                           [&](std::string_view line) { lines.emplace_back(line); });
    // Every name is new, so remembering repeats cannot explain the missing lines: the last 100
    // requests go unreported only because of the limit.
    for (std::size_t i = 0; i < nalvo::shell::kMaxReportedCommandNames + 100; ++i) {
        auto request = nalvo::testing::request_for("c" + std::to_string(i));
        request.invoke_key = "wrong";
        EXPECT_EQ(authority.authorize(request).decision, IpcDecision::Drop);
    }
    EXPECT_EQ(lines.size(), nalvo::shell::kMaxReportedCommandNames);
    // A long name is cut where it is reported.
    IpcAuthority fresh(kKey, nalvo::shell::application_acl(),
                       [&](std::string_view line) { lines.emplace_back(line); });
    // The first authority has used up its names and would stay silent, hence the fresh one. Both
    // append to the same vector, so the last line is the one for this name.
    auto request = nalvo::testing::request_for(std::string(5000, 'n'));
    request.invoke_key = "wrong";
    fresh.authorize(request);
    // The bound leaves room for the fixed text and a shortened name; with the name written whole,
    // the line would be longer than 5000 characters.
    EXPECT_LT(lines.back().size(), 300u);
}

// Guards the size and shape of the grants. Adding or removing one changes both counts below, and
// should be a deliberate step taken together with the rows in kCases.
TEST(AclData, GrantsNinetyFiveDistinctPluginCommandsToMainOnly) {
    const auto tables = nalvo::shell::application_acl();
    EXPECT_EQ(tables.allowed.size(), 95u);
    EXPECT_TRUE(tables.denied.empty());
    // The set removes duplicates, so a name listed twice would bring the count below 95. Its views
    // point into the list, and begin and end come from separate calls, so the function has to give
    // the same lasting list each time.
    std::set<std::string_view> names(nalvo::shell::granted_plugin_commands().begin(),
                                     nalvo::shell::granted_plugin_commands().end());
    EXPECT_EQ(names.size(), 95u);
    for (const auto& [name, entries] : tables.allowed) {
        // Stops the test if the count is wrong, because the lines below read entries[0].
        ASSERT_EQ(entries.size(), 1u) << name;
        EXPECT_TRUE(entries[0].local) << name;
        EXPECT_EQ(entries[0].window_patterns, std::vector<std::string>{"main"}) << name;
        EXPECT_TRUE(entries[0].webview_patterns.empty()) << name;
        // Application commands have no entry in this table; they reach the dispatcher without one,
        // as the kCases rows show.
        EXPECT_TRUE(name.starts_with("plugin:")) << name;
    }
}

TEST(AclData, AMissingOrEmptyKeyNeverMatchesAnEmptyConfiguredKey) {
    // A host that forgot to set the key must not open the door to every page.
    std::vector<std::string> lines;
    // Configured and sent key are both empty here, so a plain comparison would call them equal.
    // The drop shows that an empty key is turned away even when it matches.
    IpcAuthority authority("", nalvo::shell::application_acl(),
                           [&](std::string_view l) { lines.emplace_back(l); });
    auto request = nalvo::testing::request_for("get_app_info");
    request.invoke_key = "";
    EXPECT_EQ(authority.authorize(request).decision, IpcDecision::Drop);
}

// The application's own tables grant nothing to remote pages, so matching by address is tested on
// a table made here.
TEST(AclData, RemoteEntriesMatchTheirUrlPattern) {
    nalvo::shell::AclTables tables;
    nalvo::shell::AclEntry entry;
    entry.local = false;
    entry.url_pattern = "https://console.cloud.example/*";
    // A console window can be granted a plugin command by an entry that names it. In kCases such
    // windows are refused because the entries there name only "main".
    entry.window_patterns = {"console-*"};
    tables.allowed["plugin:event|listen"].push_back(entry);
    // The callback discards its lines, as each request below carries the right key.
    IpcAuthority authority(kKey, tables, [](std::string_view) {});
    auto request = nalvo::testing::request_for("plugin:event|listen", nlohmann::json::object(),
                                               "https://console.cloud.example/vnc.html", "console-3");
    request.invoke_key = kKey;
    EXPECT_EQ(authority.authorize(request).decision, IpcDecision::ToPlugin);
    // Only the address changes between the calls; key, command and window still fit the entry, so
    // the refusal comes from the pattern.
    request.caller.url = "https://other.example/vnc.html";
    EXPECT_EQ(authority.authorize(request).decision, IpcDecision::Refuse);
    request.caller.url = kLocal;  // a remote entry never serves a local page
    EXPECT_EQ(authority.authorize(request).decision, IpcDecision::Refuse);
}

}  // namespace
