// The application commands. They keep no state between calls; the save commands create one new
// file per success and never replace an existing one.
#include "shell/commands/app.hpp"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <memory>

#include "core/text.hpp"
#include "core/unicode.hpp"
#include "platform/identity.hpp"
#include "shell/download_files.hpp"

namespace nalvo::shell::commands {
namespace {

inline constexpr std::string_view kOs = "linux";
#if defined(__x86_64__)
inline constexpr std::string_view kArch = "x86_64";
#elif defined(__aarch64__)
inline constexpr std::string_view kArch = "aarch64";
#else
#error "get_app_info needs the name of this target architecture"
#endif

void add_language(std::vector<std::string>& out, std::string_view piece) {
    if (!piece.empty() && core::unicode::is_valid_utf8(piece)) out.emplace_back(piece);
}

bool starts_with(std::string_view s, std::string_view prefix) {
    return s.substr(0, prefix.size()) == prefix;
}

}  // namespace

std::vector<std::string> preferred_ui_languages() {
    std::vector<std::string> out;
    if (const char* list = std::getenv("LANGUAGE")) {
        std::string_view rest(list);
        while (true) {
            const auto colon = rest.find(':');
            add_language(out, rest.substr(0, colon));
            if (colon == std::string_view::npos) break;
            rest.remove_prefix(colon + 1);
        }
    }
    for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"})
        if (const char* value = std::getenv(name)) add_language(out, value);
    return out;
}

std::string interface_language(const std::vector<std::string>& preferred) {
    // Full Unicode lower-casing could differ only on non-ASCII characters, and none of them
    // lower-cases to exactly "v", "i", "-" or "_", so ASCII lower-casing gives the same answer.
    const std::string first = preferred.empty() ? std::string() : core::text::ascii_lower(preferred.front());
    if (first == "vi" || starts_with(first, "vi-") || starts_with(first, "vi_")) return "vi";
    return "en";
}

core::Result<nlohmann::json> get_system_language() {
    return interface_language(preferred_ui_languages());
}

nlohmann::ordered_json AppInfo::to_json() const {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["name"] = name;
    out["version"] = version;
    out["os"] = os;
    out["arch"] = arch;
    return out;
}

AppInfo app_info() {
    return {std::string(platform::kProductName), std::string(platform::kVersion), std::string(kOs),
            std::string(kArch)};
}

core::Result<AppInfo> get_app_info() {
    return app_info();
}

core::Result<nlohmann::json> print_page(platform::WebViewOps& host, const platform::IpcCaller& caller) {
    const auto window = host.calling_window(caller);
    if (!window) return core::fail(core::Code::InvalidInput, std::string(kNotAWebviewWindow));
    if (auto handed_on = host.request_print(*window); !handed_on) return core::pass_error(handed_on);
    return nullptr;
}

core::Result<nlohmann::json> devtools_available() {
    return false;
}

core::Result<nlohmann::json> toggle_devtools(const platform::WebViewOps& host,
                                             const platform::IpcCaller& caller) {
    if (!host.calling_window(caller))
        return core::fail(core::Code::InvalidInput, std::string(kNotAWebviewWindow));
    return core::fail(core::Code::Unavailable, std::string(kNoDevtools));
}

core::Result<nlohmann::json> save_download(const std::string& file_name, const std::string& text) {
    auto path = write_new_download(file_name, text);
    if (!path) return core::pass_error(path);
    return path_text(*path);
}

core::Result<nlohmann::json> save_download_bytes(const platform::IpcPayload& args, const Headers& headers) {
    const auto* bytes = std::get_if<platform::RawBytes>(&args);
    if (bytes == nullptr) return core::fail(core::Code::InvalidInput, std::string(kExpectedRawBytes));
    // The name is taken as sent, never percent-decoded; anything outside plain ASCII means the
    // page did not give a usable name.
    std::string wanted(kDefaultDownloadName);
    if (auto value = find_header(headers, kFileNameHeader); value && is_plain_header_value(*value))
        wanted = *value;
    auto path = write_new_download(wanted, bytes->data);
    if (!path) return core::pass_error(path);
    return path_text(*path);
}

namespace {

// Where no window host is attached, no caller is a window's own web view.
class NoWindows final : public platform::WebViewOps {
public:
    std::optional<std::string> calling_window(const platform::IpcCaller&) const override {
        return std::nullopt;
    }
    core::Result<void> request_print(const std::string&) override {
        return core::fail(std::string(kNotAWebviewWindow));
    }
};

struct SaveDownloadArgs {
    std::string file_name;
    std::string text;
};

Headers headers_of(const CommandCall& call) {
    return Headers(call.headers.begin(), call.headers.end());
}

}  // namespace

namespace app {

void install(CommandRegistry& registry, const AppDeps& deps) {
    static constexpr std::array kSaveDownloadArgs{arg<&SaveDownloadArgs::file_name>("fileName"),
                                                  arg<&SaveDownloadArgs::text>("text")};
    std::shared_ptr<platform::WebViewOps> no_windows;
    platform::WebViewOps* web_views = deps.web_views;
    if (!web_views) {
        no_windows = std::make_shared<NoWindows>();
        web_views = no_windows.get();
    }

    registry.at_once("get_system_language", [](CommandCall&) { return answer_of(get_system_language()); });
    registry.at_once("get_app_info", [](CommandCall&) { return answer_of(get_app_info()); });
    registry.at_once("print_page", [web_views, no_windows](CommandCall& call) {
        return answer_of(print_page(*web_views, call.caller));
    });
    registry.at_once("devtools_available", [](CommandCall&) { return answer_of(devtools_available()); });
    registry.at_once("toggle_devtools", [web_views, no_windows](CommandCall& call) {
        return answer_of(toggle_devtools(*web_views, call.caller));
    });
    registry.at_once("save_download", kSaveDownloadArgs, [](CommandCall&, const SaveDownloadArgs& args) {
        return answer_of(save_download(args.file_name, args.text));
    });
    registry.at_once("save_download_bytes", [](CommandCall& call) {
        return answer_of(save_download_bytes(call.payload, headers_of(call)));
    });
}

}  // namespace app

}  // namespace nalvo::shell::commands
