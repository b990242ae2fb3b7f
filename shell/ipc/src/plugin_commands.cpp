// The plugin commands granted to the main window, answered over the window host's interface.
#include "shell/plugin_commands.hpp"

#include <fmt/format.h>

#include <array>
#include <cmath>
#include <expected>
#include <filesystem>

#include "command_log.hpp"
#include "core/json.hpp"
#include "core/text.hpp"
#include "platform/desktop.hpp"
#include "platform/identity.hpp"
#include "platform/known_folders.hpp"
#include "shell/command_args.hpp"
#include "shell/permissions.hpp"

namespace nalvo::shell {

using nlohmann::json;

namespace {

using Answer = std::expected<json, json>;

// Everything here is borrowed: the references and both views lead into the context and the request
// held by the caller of handle_plugin_command. A handler must not keep any of it after it returns.
struct PluginCall {
    const PluginContext& context;
    const platform::IpcRequest& request;
    std::string_view command;  // the short name after "plugin:", e.g. "window|title"
    std::string_view name;     // the command's own name, e.g. "title"
};

// Answers both a command that is not in the table and one that needs a window host when there is
// none.
Answer unavailable(const PluginCall&) {
    return std::unexpected(json(kPluginCommandUnavailable));
}

// The error side of an Answer is JSON, so a plain text becomes a JSON string, which
// log_command_failure writes without quotes.
Answer fail_text(std::string_view text) {
    return std::unexpected(json(std::string(text)));
}

template <class A, std::size_t N>
[[nodiscard]] core::Result<A> args_of(const PluginCall& call, const std::array<ArgField<A>, N>& fields) {
    return decode_typed_args(call.name, fields, call.request.payload);
}

// A member of the arguments object taken as it is (event payloads and targets), without copying:
// a page's value may be nested deeply, and copies recurse.
const json& raw_member(const PluginCall& call, std::string_view key) {
    // A payload of raw bytes has no members, so the lookup then runs on this null value. It is
    // static because a reference is returned, which must not lead to a local that is gone.
    static const json kNoArguments;
    const auto* value = std::get_if<json>(&call.request.payload);
    return core::json_get(value ? *value : kNoArguments, key);
}

// ---- app ----------------------------------------------------------------------------------------

Answer app_name(const PluginCall&) {
    return json(std::string(platform::kProductName));
}
Answer app_version(const PluginCall&) {
    return json(std::string(platform::kVersion));
}
Answer app_identifier(const PluginCall&) {
    return json(std::string(platform::kIdentifier));
}
Answer app_multiple_windows(const PluginCall&) {
    return json(true);
}

// ---- events -------------------------------------------------------------------------------------

bool valid_event_name(std::string_view name) {
    // Without this check an empty name would pass, since the loop would find nothing to object to.
    if (name.empty()) return false;
    for (char c : name) {
        // Only ASCII letters, digits and these four signs pass: "job:done/1" is valid, while "job
        // done" fails at the space and a name with an accented letter at its first non-ASCII byte.
        const bool ok = core::text::is_ascii_alnum(c) || c == '-' || c == '/' || c == ':' || c == '_';
        if (!ok) return false;
    }
    return true;
}

struct ListenArgs {
    std::string event;
    std::uint32_t handler = 0;
};
struct UnlistenArgs {
    std::string event;
    std::uint32_t event_id = 0;
};
struct EmitArgs {
    std::string event;
};
constexpr std::array kListenArgs{arg<&ListenArgs::event>("event"), arg<&ListenArgs::handler>("handler")};
constexpr std::array kUnlistenArgs{arg<&UnlistenArgs::event>("event"),
                                   arg<&UnlistenArgs::event_id>("eventId")};
constexpr std::array kEmitArgs{arg<&EmitArgs::event>("event")};

// Follows the pattern of the event commands: decode the typed arguments, check the name, and only
// then call the host, so a malformed call leaves the host's listeners untouched.
Answer event_listen(const PluginCall& call) {
    auto args = args_of(call, kListenArgs);
    if (!args) return fail_text(args.error().message);
    if (!valid_event_name(args->event)) return fail_text(kInvalidEventName);
    // The target goes to the host as the page sent it; a missing one is not refused here, unlike
    // in event_emit_to.
    auto id = call.context.host->listen(call.request.caller, args->event, raw_member(call, "target"),
                                        args->handler);
    if (!id) return fail_text(id.error().message);
    return json(*id);
}

Answer event_unlisten(const PluginCall& call) {
    auto args = args_of(call, kUnlistenArgs);
    if (!args) return fail_text(args.error().message);
    if (!valid_event_name(args->event)) return fail_text(kInvalidEventName);
    // The host gets the caller along with the id, not the id alone.
    auto r = call.context.host->unlisten(call.request.caller, args->event, args->event_id);
    if (!r) return fail_text(r.error().message);
    // A command without a result of its own succeeds with JSON null.
    return json(nullptr);
}

Answer event_emit(const PluginCall& call) {
    auto args = args_of(call, kEmitArgs);
    if (!args) return fail_text(args.error().message);
    if (!valid_event_name(args->event)) return fail_text(kInvalidEventName);
    auto r = call.context.host->emit(args->event, raw_member(call, "payload"));
    if (!r) return fail_text(r.error().message);
    return json(nullptr);
}

Answer event_emit_to(const PluginCall& call) {
    // The target is checked before the other arguments are decoded, so a call lacking both target
    // and event is told about the target. An explicit null counts as missing.
    const json& target = raw_member(call, "target");
    if (target.is_null())
        return fail_text(argument_error(call.name, "target", missing_key_reason(call.name, "target")));
    auto args = args_of(call, kEmitArgs);
    if (!args) return fail_text(args.error().message);
    if (!valid_event_name(args->event)) return fail_text(kInvalidEventName);
    auto r = call.context.host->emit_to(target, args->event, raw_member(call, "payload"));
    if (!r) return fail_text(r.error().message);
    return json(nullptr);
}

// ---- windows ------------------------------------------------------------------------------------

struct LabelArgs {
    std::optional<std::string> label;
};
constexpr std::array kLabelArg{arg<&LabelArgs::label>("label")};

json position_json(const platform::Position& p) {
    return json{{"x", p.x}, {"y", p.y}};
}
json size_json(const platform::Size& s) {
    return json{{"width", s.width}, {"height", s.height}};
}

// The nested objects are built by the same helpers as the window answers, so positions and sizes
// have one shape throughout. A monitor without a name gets a null name rather than no name member.
json monitor_json(const platform::MonitorInfo& m) {
    json out = json::object();
    out["name"] = m.name ? json(*m.name) : json();
    out["size"] = size_json(m.size);
    out["position"] = position_json(m.position);
    out["workArea"] =
        json{{"position", position_json(m.work_area_position)}, {"size", size_json(m.work_area_size)}};
    out["scaleFactor"] = m.scale_factor;
    return out;
}

// Having no monitor is a successful answer of null, not an error.
json optional_monitor(const std::optional<platform::MonitorInfo>& m) {
    return m ? monitor_json(*m) : json();
}

// The window a call acts on: the "label" argument, else the calling window.
[[nodiscard]] core::Result<std::string> target_label(const PluginCall& call) {
    auto args = args_of(call, kLabelArg);
    if (!args) return core::pass_error(args);
    // The label is returned unchecked, so each caller has to ask the host whether such a window
    // exists.
    if (args->label) return *args->label;
    return call.request.caller.window_label;
}

// Resolves the label, fetches the window's info and applies f to it, so f runs only for a window
// the host knows. A bad label argument and an unknown window end here with different texts.
template <class F>
Answer with_window(const PluginCall& call, F&& f) {
    auto label = target_label(call);
    if (!label) return fail_text(label.error().message);
    auto info = call.context.host->window_info(*label);
    if (!info) return fail_text(kWindowNotFound);
    return json(f(*info));
}

// Each use defines one handler; expr is evaluated with the window's info in scope as w and must
// yield JSON. A handler defined this way reads the host, so its row in kImplemented must have
// needs_host set.
#define NALVO_WINDOW_QUERY(fn, expr)                                                  \
    Answer fn(const PluginCall& call) {                                               \
        return with_window(call, [](const platform::WindowInfo& w) { return expr; }); \
    }

// The two web view queries at the end of this list report the window's inner position and size, so
// the web view counts as filling the inner area.
NALVO_WINDOW_QUERY(window_title, json(w.title))
NALVO_WINDOW_QUERY(window_inner_position, position_json(w.inner_position))
NALVO_WINDOW_QUERY(window_inner_size, size_json(w.inner_size))
NALVO_WINDOW_QUERY(window_outer_position, position_json(w.outer_position))
NALVO_WINDOW_QUERY(window_outer_size, size_json(w.outer_size))
NALVO_WINDOW_QUERY(window_scale_factor, json(w.scale_factor))
NALVO_WINDOW_QUERY(window_is_maximized, json(w.maximized))
NALVO_WINDOW_QUERY(window_is_minimized, json(w.minimized))
NALVO_WINDOW_QUERY(window_is_fullscreen, json(w.fullscreen))
NALVO_WINDOW_QUERY(window_is_focused, json(w.focused))
NALVO_WINDOW_QUERY(window_is_decorated, json(w.decorated))
NALVO_WINDOW_QUERY(window_is_resizable, json(w.resizable))
NALVO_WINDOW_QUERY(window_is_maximizable, json(w.maximizable))
NALVO_WINDOW_QUERY(window_is_minimizable, json(w.minimizable))
NALVO_WINDOW_QUERY(window_is_closable, json(w.closable))
NALVO_WINDOW_QUERY(window_is_visible, json(w.visible))
NALVO_WINDOW_QUERY(window_is_enabled, json(w.enabled))
NALVO_WINDOW_QUERY(window_is_always_on_top, json(w.always_on_top))
NALVO_WINDOW_QUERY(window_theme, w.theme ? json(*w.theme) : json())
NALVO_WINDOW_QUERY(webview_position, position_json(w.inner_position))
NALVO_WINDOW_QUERY(webview_size, size_json(w.inner_size))

#undef NALVO_WINDOW_QUERY

Answer window_all(const PluginCall& call) {
    // The host is used without a null check here, as in the other window handlers; the needs_host
    // flag of the table row is what guarantees it.
    json out = json::array();
    for (auto& label : call.context.host->window_labels()) out.push_back(label);
    return out;
}

Answer webview_all(const PluginCall& call) {
    // Every window holds exactly one web view, labelled like the window.
    json out = json::array();
    for (auto& label : call.context.host->window_labels())
        out.push_back(json{{"label", label}, {"windowLabel", label}});
    return out;
}

// Shared by the three maximize commands, which differ only in the action.
Answer window_maximize_as(const PluginCall& call, platform::MaximizeAction action) {
    auto label = target_label(call);
    if (!label) return fail_text(label.error().message);
    // Asking for the window first gives an unknown label the same "not found" text as the queries,
    // instead of whatever error the host's maximize would report.
    if (!call.context.host->window_info(*label)) return fail_text(kWindowNotFound);
    auto r = call.context.host->maximize(*label, action);
    if (!r) return fail_text(r.error().message);
    return json(nullptr);
}

Answer window_maximize(const PluginCall& call) {
    return window_maximize_as(call, platform::MaximizeAction::Maximize);
}
Answer window_unmaximize(const PluginCall& call) {
    return window_maximize_as(call, platform::MaximizeAction::Unmaximize);
}
Answer window_toggle_maximize(const PluginCall& call) {
    return window_maximize_as(call, platform::MaximizeAction::Toggle);
}

Answer window_available_monitors(const PluginCall& call) {
    json out = json::array();
    for (const auto& m : call.context.host->monitors()) out.push_back(monitor_json(m));
    return out;
}

Answer window_primary_monitor(const PluginCall& call) {
    return optional_monitor(call.context.host->primary_monitor());
}

Answer window_current_monitor(const PluginCall& call) {
    auto label = target_label(call);
    if (!label) return fail_text(label.error().message);
    // An unknown window is an error, whereas a known window for which the host names no monitor is
    // answered with null.
    if (!call.context.host->window_info(*label)) return fail_text(kWindowNotFound);
    return optional_monitor(call.context.host->current_monitor(*label));
}

// Takes any JSON number, whole or fractional, so 100 is read as 100.0. A missing key and an
// explicit null give the same missing-key error; any other type gives an error that describes the
// value found.
[[nodiscard]] core::Result<double> read_coordinate(const PluginCall& call, std::string_view key) {
    const json& value = raw_member(call, key);
    if (value.is_null())
        return core::fail(core::Code::InvalidInput,
                          argument_error(call.name, key, missing_key_reason(call.name, key)));
    if (!value.is_number())
        return core::fail(core::Code::InvalidInput,
                          argument_error(call.name, key,
                                         fmt::format("invalid type: got {}, expected a number",
                                                     describe_json_value(value))));
    return value.get<double>();
}

Answer window_monitor_from_point(const PluginCall& call) {
    // The coordinates are read in turn, so a call lacking both is told about x only.
    auto x = read_coordinate(call, "x");
    if (!x) return fail_text(x.error().message);
    auto y = read_coordinate(call, "y");
    if (!y) return fail_text(y.error().message);
    return optional_monitor(call.context.host->monitor_from_point(*x, *y));
}

Answer window_cursor_position(const PluginCall& call) {
    auto p = call.context.host->cursor_position();
    // Unlike a missing monitor, a position the host cannot give is an error, not null.
    if (!p) return fail_text(kPluginCommandUnavailable);
    return position_json(*p);
}

// ---- paths --------------------------------------------------------------------------------------

struct PathArgs {
    std::string path;
};
struct BasenameArgs {
    std::string path;
    std::optional<std::string> ext;
};
struct PathsArgs {
    std::vector<std::string> paths;
};
struct DirectoryArgs {
    std::uint16_t directory = 0;
    std::optional<std::string> path;
};
constexpr std::array kPathArg{arg<&PathArgs::path>("path")};
constexpr std::array kBasenameArgs{arg<&BasenameArgs::path>("path"), arg<&BasenameArgs::ext>("ext")};
constexpr std::array kPathsArg{arg<&PathsArgs::paths>("paths")};
constexpr std::array kDirectoryArgs{arg<&DirectoryArgs::directory>("directory"),
                                    arg<&DirectoryArgs::path>("path")};

// The last remaining character is kept even if it is a slash, so the root survives: "a//" becomes
// "a", but "//" becomes "/".
std::string_view strip_trailing_slashes(std::string_view p) {
    while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
    return p;
}

// The last segment of a path, or nothing for "/", "", "." and "..".
std::optional<std::string_view> file_name_of(std::string_view path) {
    auto p = strip_trailing_slashes(path);
    auto slash = p.rfind('/');
    // For "/a/b/" the stripped path is "/a/b" and the name "b". For "/" the part behind the slash
    // is empty, which the next check turns into no name. The result is a view into the given path.
    auto name = slash == std::string_view::npos ? p : p.substr(slash + 1);
    if (name.empty() || name == "." || name == "..") return std::nullopt;
    return name;
}

Answer path_basename(const PluginCall& call) {
    auto args = args_of(call, kBasenameArgs);
    if (!args) return fail_text(args.error().message);
    auto name = file_name_of(args->path);
    if (!name) return fail_text(kNoFileName);
    std::string out(*name);
    if (const auto* ext = args->ext ? &*args->ext : nullptr) {
        std::string_view e(*ext);
        // The extension may come with or without its dot: "txt" and ".txt" both make the suffix
        // ".txt".
        if (e.starts_with('.')) e.remove_prefix(1);
        const std::string suffix = "." + std::string(e);
        // The name must be longer than the suffix, so a file called ".txt" is not cut down to
        // nothing. "report.txt" with "txt" has 10 characters against 4 and becomes "report".
        if (!e.empty() && out.size() > suffix.size() && out.ends_with(suffix))
            out.resize(out.size() - suffix.size());
    }
    return json(out);
}

Answer path_dirname(const PluginCall& call) {
    auto args = args_of(call, kPathArg);
    if (!args) return fail_text(args.error().message);
    auto p = strip_trailing_slashes(args->path);
    auto slash = p.rfind('/');
    // The root, an empty path and a bare name such as "file" have no parent and are answered with
    // an error, not with ".".
    if (p.empty() || p == "/" || slash == std::string_view::npos) return fail_text(kNoParent);
    auto parent = p.substr(0, slash);
    while (parent.size() > 1 && parent.back() == '/') parent.remove_suffix(1);
    // An empty parent means that the only slash was the leading one, so "/a" yields "/". For
    // "a//b" the loop above has already cut "a/" down to "a".
    return json(std::string(parent.empty() ? "/" : parent));
}

Answer path_extname(const PluginCall& call) {
    auto args = args_of(call, kPathArg);
    if (!args) return fail_text(args.error().message);
    auto name = file_name_of(args->path);
    if (!name) return fail_text(kNoExtension);
    auto dot = name->rfind('.');
    // A leading dot marks a hidden file, not an extension, and a trailing dot has nothing behind
    // it, so ".profile" and "name." both fail. Only the last dot counts: "archive.tar.gz" gives
    // "gz".
    if (dot == std::string_view::npos || dot == 0 || dot + 1 == name->size()) return fail_text(kNoExtension);
    return json(std::string(name->substr(dot + 1)));
}

Answer path_is_absolute(const PluginCall& call) {
    auto args = args_of(call, kPathArg);
    if (!args) return fail_text(args.error().message);
    return json(args->path.starts_with('/'));
}

Answer path_normalize(const PluginCall& call) {
    auto args = args_of(call, kPathArg);
    if (!args) return fail_text(args.error().message);
    return json(normalize_path(args->path));
}

Answer path_join(const PluginCall& call) {
    auto args = args_of(call, kPathsArg);
    if (!args) return fail_text(args.error().message);
    return json(join_paths(args->paths));
}

// A callback in the context takes precedence over the process's working directory.
std::string current_dir_of(const PluginContext& context) {
    if (context.current_dir) return context.current_dir();
    std::error_code ec;
    // The overload with an error code does not throw for a working directory that cannot be read,
    // for example because it was deleted; resolving then starts at the root.
    auto cwd = std::filesystem::current_path(ec);
    return ec ? std::string("/") : cwd.string();
}

Answer path_resolve(const PluginCall& call) {
    auto args = args_of(call, kPathsArg);
    if (!args) return fail_text(args.error().message);
    return json(resolve_paths(args->paths, current_dir_of(call.context)));
}

// Base folders a page may resolve, by the directory code the page's path library sends.
[[nodiscard]] core::Result<std::filesystem::path> base_directory(std::uint16_t code) {
    // The code comes straight from the page, so any value not listed ends in the default branch as
    // an error.
    switch (code) {
        case 4:  // roaming data
            return platform::roaming_app_data_dir();
        case 5:  // local data
            return platform::local_app_data_dir();
        case 7:  // downloads
            return platform::downloads_dir();
        case 12: {  // temporary files
            std::error_code ec;
            // The error code keeps a missing temporary directory from throwing and turns it into a
            // normal error result.
            auto tmp = std::filesystem::temp_directory_path(ec);
            if (ec) return core::fail(core::Code::Storage, ec.message());
            return tmp;
        }
        case 14:  // the application data directory
            return platform::app_data_dir();
        case 15: {  // the application's local data
            auto local = platform::local_app_data_dir();
            // A failed lookup is passed on unchanged; dereferencing it to append the identifier
            // would be invalid.
            if (!local) return local;
            return *local / std::string(platform::kIdentifier);
        }
        case 17:  // the application's logs
            return platform::app_log_dir();
        case 21:  // home
            return platform::profile_dir();
        default:
            return core::fail(core::Code::InvalidInput, std::string(kUnknownBaseDirectory));
    }
}

Answer path_resolve_directory(const PluginCall& call) {
    auto args = args_of(call, kDirectoryArgs);
    if (!args) return fail_text(args.error().message);
    auto base = base_directory(args->directory);
    if (!base) return fail_text(base.error().message);
    // The base goes first and the page's path behind it: with a base of "/data" and a path of
    // "logs/../cache" the answer is "/data/cache". The "/" given as working directory matters only
    // if no part is absolute.
    std::vector<std::string> parts{base->string()};
    if (args->path) parts.push_back(*args->path);
    return json(resolve_paths(parts, "/"));
}

// ---- shell --------------------------------------------------------------------------------------

struct OpenArgs {
    // Despite its name this holds a link, which shell_open checks and launches as a URL.
    std::string path;
    std::optional<std::string> with;
};
constexpr std::array kOpenArgs{arg<&OpenArgs::path>("path"), arg<&OpenArgs::with>("with")};

Answer shell_open(const PluginCall& call) {
    auto args = args_of(call, kOpenArgs);
    if (!args) return fail_text(args.error().message);
    // A page may hand a link to the desktop, nothing else: no chosen program, no files, no scripts.
    if (args->with) return fail_text(kOpenWithNotAllowed);
    const auto& url = args->path;
    // The check stands before the choice of launcher, so one supplied through the context also
    // receives only links that passed it.
    if (!is_openable_link(url)) return fail_text(kUrlNotAllowed);
    auto r = call.context.launch_uri ? call.context.launch_uri(url) : platform::launch_default_for_uri(url);
    if (!r) return fail_text(r.error().message);
    return json(nullptr);
}

// ---- the table ----------------------------------------------------------------------------------

struct PluginEntry {
    // The short name without the "plugin:" prefix, compared exactly.
    std::string_view command;
    Answer (*run)(const PluginCall&);
    // Must be true for each handler that uses context.host, because handlers dereference it
    // unchecked; handle_plugin_command refuses the call beforehand if the host is missing.
    bool needs_host;
};

// Granted commands without a row here, such as "menu|new", are answered as unavailable. Keep the
// size equal to the number of rows: too many rows do not compile, but too few leave trailing
// entries with an empty name and a null function pointer, which an empty command would match.
constexpr std::array<PluginEntry, 49> kImplemented{{
    {"app|name", &app_name, false},
    {"app|version", &app_version, false},
    {"app|identifier", &app_identifier, false},
    {"app|framework_version", &app_version, false},
    {"app|supports_multiple_windows", &app_multiple_windows, false},
    {"event|listen", &event_listen, true},
    {"event|unlisten", &event_unlisten, true},
    {"event|emit", &event_emit, true},
    {"event|emit_to", &event_emit_to, true},
    {"path|basename", &path_basename, false},
    {"path|dirname", &path_dirname, false},
    {"path|extname", &path_extname, false},
    {"path|is_absolute", &path_is_absolute, false},
    {"path|join", &path_join, false},
    {"path|normalize", &path_normalize, false},
    {"path|resolve", &path_resolve, false},
    {"path|resolve_directory", &path_resolve_directory, false},
    {"shell|open", &shell_open, false},
    {"webview|get_all_webviews", &webview_all, true},
    {"webview|webview_position", &webview_position, true},
    {"webview|webview_size", &webview_size, true},
    {"window|available_monitors", &window_available_monitors, true},
    {"window|current_monitor", &window_current_monitor, true},
    {"window|cursor_position", &window_cursor_position, true},
    {"window|get_all_windows", &window_all, true},
    {"window|inner_position", &window_inner_position, true},
    {"window|inner_size", &window_inner_size, true},
    {"window|internal_toggle_maximize", &window_toggle_maximize, true},
    {"window|is_always_on_top", &window_is_always_on_top, true},
    {"window|is_closable", &window_is_closable, true},
    {"window|is_decorated", &window_is_decorated, true},
    {"window|is_enabled", &window_is_enabled, true},
    {"window|is_focused", &window_is_focused, true},
    {"window|is_fullscreen", &window_is_fullscreen, true},
    {"window|is_maximizable", &window_is_maximizable, true},
    {"window|is_maximized", &window_is_maximized, true},
    {"window|is_minimizable", &window_is_minimizable, true},
    {"window|is_minimized", &window_is_minimized, true},
    {"window|is_resizable", &window_is_resizable, true},
    {"window|is_visible", &window_is_visible, true},
    {"window|maximize", &window_maximize, true},
    {"window|monitor_from_point", &window_monitor_from_point, true},
    {"window|outer_position", &window_outer_position, true},
    {"window|outer_size", &window_outer_size, true},
    {"window|primary_monitor", &window_primary_monitor, true},
    {"window|scale_factor", &window_scale_factor, true},
    {"window|theme", &window_theme, true},
    {"window|title", &window_title, true},
    {"window|unmaximize", &window_unmaximize, true},
}};

// A linear search is enough for a table this small, and the rows need no particular order.
const PluginEntry* find_entry(std::string_view command) {
    for (const auto& e : kImplemented)
        if (e.command == command) return &e;
    return nullptr;
}

}  // namespace

bool is_openable_link(std::string_view url) {
    constexpr std::array<std::string_view, 4> kPrefixes{"http://", "https://", "mailto:", "tel:"};
    bool scheme_ok = false;
    for (auto prefix : kPrefixes) {
        if (url.size() > prefix.size() && core::text::ascii_istarts_with(url, prefix)) scheme_ok = true;
    }
    if (!scheme_ok) return false;
    // Spaces, control characters and DEL are refused anywhere in the link. The loop variable is
    // unsigned because, as a signed char, the bytes of non-ASCII characters would be negative and
    // fail the comparison with 0x20.
    for (unsigned char c : url)
        if (c <= 0x20 || c == 0x7f) return false;
    return true;
}

// Works on the text alone and never asks the file system, so the path need not exist and symbolic
// links are not followed.
std::string normalize_path(std::string_view path) {
    const bool absolute = path.starts_with('/');
    std::vector<std::string_view> parts;
    std::size_t i = 0;
    // The bound is inclusive so that an empty path or one ending in a slash gets a last round with
    // an empty segment, which is skipped. The loop ends because i always moves past the separator
    // found, or past the end.
    while (i <= path.size()) {
        auto next = path.find('/', i);
        if (next == std::string_view::npos) next = path.size();
        auto seg = path.substr(i, next - i);
        i = next + 1;
        if (seg.empty() || seg == ".") continue;
        if (seg == "..") {
            // A ".." removes the segment before it, unless that is itself a kept "..". With
            // nothing to remove, a relative path keeps it and an absolute one drops it, as nothing
            // lies above the root: "a/../../b" becomes "../b", "/../b" becomes "/b".
            if (!parts.empty() && parts.back() != "..")
                parts.pop_back();
            else if (!absolute)
                parts.push_back(seg);
            continue;
        }
        parts.push_back(seg);
    }
    // The root slash is written first and separators only between segments, so "/a" does not start
    // with two slashes and a path with no segments left stays "/".
    std::string out = absolute ? "/" : "";
    for (std::size_t k = 0; k < parts.size(); ++k) {
        if (k) out += '/';
        out += parts[k];
    }
    // A relative path that cancels itself out, such as "a/..", names the current directory and
    // must not come back empty.
    if (out.empty()) out = ".";
    return out;
}

// Unlike resolve_paths, an absolute part does not start the path anew: "a" and "/b" join to
// "a//b", which normalizes to "a/b".
std::string join_paths(const std::vector<std::string>& parts) {
    std::string joined;
    for (const auto& part : parts) {
        // Empty parts are skipped so that they add no separator. With no other parts the result is
        // ".".
        if (part.empty()) continue;
        if (!joined.empty()) joined += '/';
        joined += part;
    }
    return normalize_path(joined);
}

std::string resolve_paths(const std::vector<std::string>& parts, std::string_view cwd) {
    std::string resolved;
    bool absolute = false;
    // Goes from the last part to the first and stops at the first absolute one found, which makes
    // earlier parts irrelevant: "/a", "/b", "c" gives "/b/c".
    for (auto it = parts.rbegin(); it != parts.rend() && !absolute; ++it) {
        if (it->empty()) continue;
        resolved = resolved.empty() ? *it : *it + "/" + resolved;
        absolute = it->starts_with('/');
    }
    // Only a path that is still relative is put behind the working directory: "a", "..", "b" under
    // "/home" becomes "/home/a/../b" and then "/home/b". A working directory of "/" makes a double
    // slash here, which normalize_path removes.
    if (!absolute) resolved = resolved.empty() ? std::string(cwd) : std::string(cwd) + "/" + resolved;
    return normalize_path(resolved);
}

// Finds the handler, runs it on the calling thread and passes its result to the reply. IpcEntry
// has already checked the permission and refused arguments nested too deeply; neither is checked
// again here.
void handle_plugin_command(const PluginContext& context, const platform::IpcRequest& request,
                           platform::IpcReply reply) {
    // An exception from a handler, such as one thrown by the host or by JSON code, becomes an
    // error answer, so the page is not left waiting and the exception does not reach the caller.
    try {
        std::string_view command(request.command);
        if (!command.starts_with(kPluginPrefix)) {
            reply.err(command_not_found_text(command));
            return;
        }
        command.remove_prefix(kPluginPrefix.size());
        const auto bar = command.find('|');
        // For "window|title" the name is "title"; without a bar the whole command serves as the
        // name. Argument errors use this name.
        const std::string_view name = bar == std::string_view::npos ? command : command.substr(bar + 1);
        PluginCall call{context, request, command, name};
        const PluginEntry* entry = find_entry(command);
        Answer answer;
        if (!entry || (entry->needs_host && !context.host))
            answer = unavailable(call);
        else
            answer = entry->run(call);
        if (answer) {
            reply.ok(std::move(*answer));
            return;
        }
        // The failure is logged before the answer because the next statement moves the error away.
        log_command_failure(request.command, answer.error());
        reply.err(std::move(answer.error()));
    } catch (const std::exception& e) {
        log_command_failure(request.command, std::string_view(e.what()));
        reply.err(std::string(e.what()));
    } catch (...) {
        // A thrown object that is not a std::exception carries no readable text, so the fixed text
        // goes to both the log and the page.
        log_command_failure(request.command, kPluginCommandUnavailable);
        reply.err(std::string(kPluginCommandUnavailable));
    }
}

}  // namespace nalvo::shell
