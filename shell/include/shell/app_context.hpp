// The application configuration fixed at build time, turned once at start-up into one immutable
// context: identity, the "main" window, the pages' security policy, plugin settings, the
// default window icon and the embedded assets.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "platform/window_host.hpp"
#include "shell/asset_tables.hpp"

namespace nalvo::shell {

inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self'; script-src 'self' 'unsafe-inline'; style-src 'self' 'unsafe-inline'; "
    "font-src 'self' data:; img-src 'self' asset: https: data:; connect-src 'self' https: ipc: "
    "ws://127.0.0.1:* ws://localhost:* ws://[::1]:*; worker-src 'self' blob:;";
inline constexpr std::string_view kNeverExtend = "style-src";
inline constexpr std::string_view kIconLoadFailed =
    "failed to load the default window icon from the application icon resource: ";

struct AppContext {
    std::string product_name;
    std::string version;
    std::string identifier;
    platform::WindowOptions main_window;
    std::string csp;
    std::vector<std::string> never_extend;
    nlohmann::ordered_json plugins;
    const AssetTables* assets = nullptr;
    std::optional<platform::RgbaImage> default_icon;
};

// Decodes the embedded PNG icon into RGBA pixels.
[[nodiscard]] core::Result<platform::RgbaImage> load_default_window_icon(const AssetTables& assets);

// Builds the context. Runs once, on the context thread; its only input is the icon, whose failure
// is logged and leaves the context without a default icon.
AppContext generated_context(const AssetTables& assets);

}  // namespace nalvo::shell
