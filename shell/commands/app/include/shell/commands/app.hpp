// The small application commands: interface language, identity, printing, the developer-tools
// pair and saving a download the page produced into the Downloads folder.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "platform/ipc.hpp"
#include "platform/web_view_ops.hpp"
#include "shell/command_registry.hpp"
#include "shell/commands/headers.hpp"

namespace nalvo::shell::commands {

inline constexpr std::string_view kNotAWebviewWindow = "current webview is not a WebviewWindow";
inline constexpr std::string_view kNoDevtools = "devtools are not included in this build";
inline constexpr std::string_view kFileNameHeader = "x-file-name";
inline constexpr std::string_view kDefaultDownloadName = "download.bin";

// The user's preferred interface languages, most preferred first: the LANGUAGE colon list, then
// LC_ALL, LC_MESSAGES and LANG. Empty pieces and pieces that are not UTF-8 are skipped.
std::vector<std::string> preferred_ui_languages();
// "vi" when the first language, lower-cased, is "vi" or begins with "vi-" or "vi_"; else "en".
std::string interface_language(const std::vector<std::string>& preferred);

[[nodiscard]] core::Result<nlohmann::json> get_system_language();

struct AppInfo {
    std::string name;
    std::string version;
    std::string os;
    std::string arch;

    // Members in the declared order: name, version, os, arch.
    nlohmann::ordered_json to_json() const;
};
AppInfo app_info();
[[nodiscard]] core::Result<AppInfo> get_app_info();

[[nodiscard]] core::Result<nlohmann::json> print_page(platform::WebViewOps& host,
                                                      const platform::IpcCaller& caller);
[[nodiscard]] core::Result<nlohmann::json> devtools_available();
[[nodiscard]] core::Result<nlohmann::json> toggle_devtools(const platform::WebViewOps& host,
                                                           const platform::IpcCaller& caller);

// Both answer the saved file's full path as text.
[[nodiscard]] core::Result<nlohmann::json> save_download(const std::string& file_name,
                                                         const std::string& text);
[[nodiscard]] core::Result<nlohmann::json> save_download_bytes(const platform::IpcPayload& args,
                                                               const Headers& headers);

// What the application commands are handed: the window side of printing and the developer tools;
// without one no caller is a window.
struct AppDeps {
    platform::WebViewOps* web_views = nullptr;
};

namespace app {
void install(CommandRegistry& registry, const AppDeps& deps);
}

}  // namespace nalvo::shell::commands
