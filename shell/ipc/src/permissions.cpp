// The permission check of every IPC call.
#include "shell/permissions.hpp"

#include <fmt/format.h>

#include <array>
#include <cstdio>

#include "core/codec.hpp"
#include "core/log.hpp"
#include "platform/identity.hpp"

namespace nalvo::shell {

namespace {

// The core default sets, maximize and unmaximize of the window namespace, and the shell's open.
constexpr std::array<std::string_view, 95> kGranted{
    // app
    "app|bundle_type", "app|identifier", "app|name", "app|register_listener", "app|remove_listener",
    "app|supports_multiple_windows", "app|version", "app|framework_version",
    // event
    "event|emit", "event|emit_to", "event|listen", "event|unlisten",
    // image
    "image|from_bytes", "image|from_path", "image|new", "image|rgba", "image|size",
    // menu
    "menu|append", "menu|create_default", "menu|get", "menu|insert", "menu|is_checked", "menu|is_enabled",
    "menu|items", "menu|new", "menu|popup", "menu|prepend", "menu|remove", "menu|remove_at",
    "menu|set_accelerator", "menu|set_as_app_menu", "menu|set_as_help_menu_for_nsapp",
    "menu|set_as_window_menu", "menu|set_as_windows_menu_for_nsapp", "menu|set_checked", "menu|set_enabled",
    "menu|set_icon", "menu|set_text", "menu|text",
    // path
    "path|basename", "path|dirname", "path|extname", "path|is_absolute", "path|join", "path|normalize",
    "path|resolve", "path|resolve_directory",
    // resources
    "resources|close",
    // shell
    "shell|open",
    // tray
    "tray|get_by_id", "tray|new", "tray|remove_by_id", "tray|set_icon", "tray|set_icon_as_template",
    "tray|set_icon_with_as_template", "tray|set_menu", "tray|set_show_menu_on_left_click",
    "tray|set_temp_dir_path", "tray|set_title", "tray|set_tooltip", "tray|set_visible",
    // webview
    "webview|get_all_webviews", "webview|internal_toggle_devtools", "webview|webview_position",
    "webview|webview_size",
    // window
    "window|activity_name", "window|available_monitors", "window|current_monitor", "window|cursor_position",
    "window|get_all_windows", "window|inner_position", "window|inner_size", "window|internal_toggle_maximize",
    "window|is_always_on_top", "window|is_closable", "window|is_decorated", "window|is_enabled",
    "window|is_focused", "window|is_fullscreen", "window|is_maximizable", "window|is_maximized",
    "window|is_minimizable", "window|is_minimized", "window|is_resizable", "window|is_visible",
    "window|maximize", "window|monitor_from_point", "window|outer_position", "window|outer_size",
    "window|primary_monitor", "window|scale_factor", "window|scene_identifier", "window|theme",
    "window|title", "window|unmaximize"};

// "*" matches any run of characters, "?" one character; everything else matches itself.
bool glob_match(std::string_view pattern, std::string_view text) {
    // Matching keeps a single point of return instead of recursing: star is the index of the last
    // asterisk passed and mark the text position where its run ends for now.
    std::size_t p = 0, t = 0, star = std::string_view::npos, mark = 0;
    while (t < text.size()) {
        if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == text[t])) {
            ++p;
            ++t;
        } else if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            mark = t;
        } else if (star != std::string_view::npos) {
            // A mismatch behind an asterisk lets that asterisk take one more character and tries
            // the rest of the pattern again. With "a*c" and "abcc" the c first matches at index 2,
            // the pattern ends while text remains, so mark moves to 3 and the last c completes the
            // match.
            p = star + 1;
            t = ++mark;
        } else {
            // With no asterisk to fall back on, a mismatch is final. This is also where a pattern
            // that ends before the text arrives: "main" does not match "main2".
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    // The text is used up at this point, so the pattern must be as well: "ab*" matches "ab"
    // because its trailing asterisk was skipped, "abc" does not.
    return p == pattern.size();
}

// An empty list matches nothing, so an entry that lists neither windows nor web views applies to
// no caller.
bool any_match(const std::vector<std::string>& patterns, std::string_view text) {
    for (const auto& pattern : patterns)
        if (glob_match(pattern, text)) return true;
    return false;
}

// Returns the first entry of the command whose context and labels both fit, as a pointer into the
// table, so it is good only while the table stays unchanged. Null means that no entry applies: not
// allowed when asked of the allowed table, not denied when asked of the denied one.
const AclEntry* resolve(const std::map<std::string, std::vector<AclEntry>, std::less<>>& table,
                        const platform::IpcRequest& request, bool local) {
    auto it = table.find(request.command);
    if (it == table.end()) return nullptr;
    // Local and remote entries never stand in for each other: a remote entry is skipped for a
    // local page even if its URL pattern would match.
    for (const auto& entry : it->second) {
        const bool context =
            entry.local ? local : (!local && glob_match(entry.url_pattern, request.caller.url));
        if (!context) continue;
        // One fitting label is enough, the window's or the web view's.
        if (any_match(entry.window_patterns, request.caller.window_label) ||
            any_match(entry.webview_patterns, request.caller.webview_label))
            return &entry;
    }
    return nullptr;
}

// An empty presented key fails before the comparison, so an authority whose own key were empty
// would still let no call through.
bool same_key(std::string_view a, std::string_view b) {
    // The key is the pages' only credential: compare without leaking where it differs.
    return !a.empty() && core::codec::constant_time_equal(a, b);
}

}  // namespace

bool ReportedNames::first_report(std::string_view name) {
    // The lookup and the insertion happen under one lock, so two threads reporting the same name
    // cannot both get true. Once the set is full, new names go unreported; this bounds both the
    // memory and the log lines a page can cause.
    std::lock_guard lock(mutex_);
    if (names_.contains(name) || names_.size() >= kMaxReportedCommandNames) return false;
    names_.emplace(name);
    return true;
}

std::string acl_refusal_text(std::string_view command) {
    return fmt::format("Command {} not allowed by ACL", command);
}

std::string command_not_found_text(std::string_view command) {
    return fmt::format("Command {} not found", command);
}

std::span<const std::string_view> granted_plugin_commands() {
    return kGranted;
}

// Stores each granted name under the full command a page sends, prefix included, because resolve
// looks up request.command unchanged.
AclTables application_acl() {
    AclTables tables;
    for (auto name : kGranted) {
        AclEntry entry;
        // A local entry is matched by origin alone and its url_pattern is not read; the label
        // pattern then narrows it to the main window.
        entry.local = true;
        entry.window_patterns = {std::string(kMainWindowLabel)};
        tables.allowed[std::string(kPluginPrefix) + std::string(name)].push_back(std::move(entry));
    }
    // A console page could send its window to one of our pages; the window stays a console's.
    tables.remote_windows = {std::string(kConsoleWindowLabelPrefix) + "*"};
    return tables;
}

IpcAuthority::IpcAuthority(std::string invoke_key, AclTables tables,
                           std::function<void(std::string_view)> stderr_line)
    : invoke_key_(std::move(invoke_key)), tables_(std::move(tables)), stderr_line_(std::move(stderr_line)) {
    // Without a callback, dropped calls are still reported on stderr. The precision argument is
    // needed because a string view need not end in a null byte.
    if (!stderr_line_) {
        stderr_line_ = [](std::string_view line) {
            std::fprintf(stderr, "%.*s\n", int(line.size()), line.data());
        };
    }
}

// The order of the steps matters. The key is checked before anything else, so a caller without it
// gets no answer to learn from, and the origin is settled before the tables are read because
// resolve depends on it.
IpcVerdict IpcAuthority::authorize(const platform::IpcRequest& request) const {
    IpcVerdict verdict;
    // 1. Invoke key: a mismatch is dropped without an answer.
    if (!same_key(request.invoke_key, invoke_key_)) {
        // The shortened one-line form serves both as the key of the reported set and as the
        // printed text. Dropped and refused calls use separate sets, so a flood of one kind does
        // not silence the other.
        const std::string name = core::log::one_line(request.command, kMaxReportedNameBytes);
        if (dropped_->first_report(name))
            stderr_line_(fmt::format("{} (command {})", kWrongInvokeKeyLine, name));
        verdict.decision = IpcDecision::Drop;
        return verdict;
    }
    // 2. Origin.
    const bool local = platform::is_local_origin(request.caller.url) &&
                       !any_match(tables_.remote_windows, request.caller.window_label);
    // 3. Kind.
    const bool plugin = std::string_view(request.command).starts_with(kPluginPrefix);
    // 4. Resolution.
    const AclEntry* allowed = resolve(tables_.allowed, request, local);
    // A denial outweighs an allowance; the denied table is read only when there is an allowance to
    // cancel.
    if (allowed && resolve(tables_.denied, request, local)) allowed = nullptr;
    // 5. Application commands from local pages need no entry.
    if (!plugin && local) {
        // The name has not been checked against the known commands here; IpcEntry does that and
        // answers an unknown one with the not-found text.
        verdict.decision = IpcDecision::ToDispatcher;
        return verdict;
    }
    // 6. Everything else needs an allowed entry, save the channel-data fetch.
    if (request.command == kChannelFetchCommand) {
        verdict.decision = IpcDecision::ToChannelFetch;
        return verdict;
    }
    if (!allowed) {
        verdict.decision = IpcDecision::Refuse;
        verdict.refusal = acl_refusal_text(request.command);
        // The page's address is left out: a remote page's query string may hold a token.
        const std::string name = core::log::one_line(request.command, kMaxReportedNameBytes);
        if (refused_->first_report(name))
            core::log::warn(kIpcLogTarget, "refused command {} from window {}: not allowed by ACL", name,
                            core::log::one_line(request.caller.window_label, kMaxReportedNameBytes));
        return verdict;
    }
    // 7. Hand-over.
    verdict.decision = plugin ? IpcDecision::ToPlugin : IpcDecision::ToDispatcher;
    // The entry points into this authority's own tables, so the verdict must not be used after the
    // authority is gone.
    verdict.entry = allowed;
    return verdict;
}

IpcVerdict authorize_ipc_command(const platform::IpcRequest& request, const IpcAuthority& authority) {
    return authority.authorize(request);
}

}  // namespace nalvo::shell
