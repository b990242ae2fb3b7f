// The granted plugin commands a page can observe here: window queries and the maximize family,
// app identity, events, pure path operations and opening a link with the desktop's handler.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "platform/ipc.hpp"
#include "platform/plugin_host.hpp"

namespace nalvo::shell {

// The one answer of granted commands that mean nothing on this desktop (menus, trays, images,
// resources, developer tools, app listeners, mobile-only queries).
inline constexpr std::string_view kPluginCommandUnavailable = "command not available on this platform";
inline constexpr std::string_view kWindowNotFound = "window not found";
inline constexpr std::string_view kInvalidEventName =
    "invalid event name: only letters, digits, \"-\", \"/\", \":\" and \"_\" are allowed";
inline constexpr std::string_view kUrlNotAllowed =
    "URL not allowed: only http, https, mailto and tel links open";
inline constexpr std::string_view kOpenWithNotAllowed = "opening with a chosen program is not allowed";
inline constexpr std::string_view kNoFileName = "path has no file name";
inline constexpr std::string_view kNoParent = "path has no parent";
inline constexpr std::string_view kNoExtension = "path has no extension";
inline constexpr std::string_view kUnknownBaseDirectory = "unknown base directory";

struct PluginContext {
    platform::PluginHost* host = nullptr;  // required for window and event commands
    // Hands an accepted link to the desktop; defaults to platform::launch_default_for_uri.
    std::function<core::Result<void>(const std::string&)> launch_uri;
    // The folder relative paths resolve against; defaults to the process's working folder.
    std::function<std::string()> current_dir;
};

// True for http://, https://, mailto: and tel: addresses (scheme in any letter case) that hold no
// white space or control character.
bool is_openable_link(std::string_view url);

// Answers a plugin command that passed the permission check, exactly once, on the calling thread.
void handle_plugin_command(const PluginContext& context, const platform::IpcRequest& request,
                           platform::IpcReply reply);

// Pure path operations on '/'-separated paths, lexically (no file-system access).
std::string normalize_path(std::string_view path);
std::string join_paths(const std::vector<std::string>& parts);
std::string resolve_paths(const std::vector<std::string>& parts, std::string_view cwd);

}  // namespace nalvo::shell
