// Which page may call which IPC command: the granted plugin commands and the decision taken on
// every call before any command runs.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ipc.hpp"

namespace nalvo::shell {

inline constexpr std::string_view kPluginPrefix = "plugin:";
// The window host's own command that hands a page the data queued on a channel. It is not an ACL
// decision: every keyed call of it goes to the host.
inline constexpr std::string_view kChannelFetchCommand = "plugin:__channel|fetch";
inline constexpr std::string_view kMainWindowLabel = "main";
// Every virtual-machine console window's label begins so.
inline constexpr std::string_view kConsoleWindowLabelPrefix = "console-";

// "Command " + name + " not allowed by ACL"
std::string acl_refusal_text(std::string_view command);
// "Command " + name + " not found"
std::string command_not_found_text(std::string_view command);

// The line written to standard error for a call whose invoke key does not match, followed by
// " (command NAME)". It names neither key.
inline constexpr std::string_view kWrongInvokeKeyLine = "nalvo: dropped an IPC call with a wrong invoke key";

// Where refused calls are logged.
inline constexpr std::string_view kIpcLogTarget = "nalvo_lib::ipc";

// Refusals and drops are reported once per command name: a page that repeats a refused call must
// not flood the terminal and the log. Only this many names are remembered (names come from the
// page); calls under further names are refused without a line.
inline constexpr std::size_t kMaxReportedCommandNames = 256;
// Command names are cut to this many bytes where they are reported.
inline constexpr std::size_t kMaxReportedNameBytes = 128;

// The command names already reported, shared by the copies of one authority.
class ReportedNames {
public:
    // True the first time `name` is seen while there is room to remember it.
    bool first_report(std::string_view name);

private:
    std::mutex mutex_;
    std::set<std::string, std::less<>> names_;
};

// Where a granted command may be called from.
struct AclEntry {
    bool local = true;                         // local pages; otherwise remote pages matching url_pattern
    std::string url_pattern;                   // glob ("*" any run, "?" one character), remote only
    std::vector<std::string> window_patterns;  // glob patterns on the calling window's label
    std::vector<std::string> webview_patterns;
};

// The resolved permission data: read-only after start-up.
struct AclTables {
    std::map<std::string, std::vector<AclEntry>, std::less<>> allowed;
    std::map<std::string, std::vector<AclEntry>, std::less<>> denied;
    // Glob patterns on window labels: the pages of such a window count as remote whatever their
    // address.
    std::vector<std::string> remote_windows;
};

// The 95 granted plugin commands by their short names: "window|maximize", "shell|open", ...
std::span<const std::string_view> granted_plugin_commands();

// The application's tables: every granted command with one entry, local pages of window "main";
// console windows are remote, so that no page shown in one reaches a command.
AclTables application_acl();

enum class IpcDecision {
    Drop,            // no answer at all
    Refuse,          // answer `refusal` as the call's error
    ToPlugin,        // a granted plugin command
    ToChannelFetch,  // the host's channel-data fetch
    ToDispatcher,    // an application command from a local page
};

struct IpcVerdict {
    IpcDecision decision = IpcDecision::Drop;
    std::string refusal;
    const AclEntry* entry = nullptr;  // the matching allowed entry of a plugin command
};

class IpcAuthority {
public:
    // `stderr_line` receives the wrong-key line (once per command name); by default it goes to
    // standard error. An ACL refusal is logged as a warning, once per command name.
    IpcAuthority(std::string invoke_key, AclTables tables = application_acl(),
                 std::function<void(std::string_view)> stderr_line = {});

    const std::string& invoke_key() const { return invoke_key_; }
    const AclTables& tables() const { return tables_; }

    IpcVerdict authorize(const platform::IpcRequest& request) const;

private:
    std::string invoke_key_;
    AclTables tables_;
    std::function<void(std::string_view)> stderr_line_;
    std::shared_ptr<ReportedNames> dropped_ = std::make_shared<ReportedNames>();
    std::shared_ptr<ReportedNames> refused_ = std::make_shared<ReportedNames>();
};

// The decision for one call, in this order: invoke key, origin, kind, resolution, application
// commands from local pages, refusal (the channel-data fetch exempt).
IpcVerdict authorize_ipc_command(const platform::IpcRequest& request, const IpcAuthority& authority);

}  // namespace nalvo::shell
