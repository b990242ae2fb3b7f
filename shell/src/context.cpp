// The build-time application configuration.
#include <charconv>
#include <cstdio>
#include <cstdlib>

#include "core/fatal.hpp"
#include "core/log.hpp"
#include "platform/identity.hpp"
#include "platform/image.hpp"
#include "shell/app_context.hpp"
#include "shell/assets.hpp"
#include "shell/updater_config.hpp"

namespace nalvo::shell {
namespace {

// Assembles the application's configuration from built-in constants: identity, main window,
// content policy, updater settings and default icon. The icon comes from the asset tables, and if
// it cannot be loaded, a warning is logged and the context is returned without it.
constexpr std::string_view kTarget = "nalvo_lib";
constexpr std::string_view kIconKey = "/icon.png";

}  // namespace

// Fails in two ways, when the tables have no entry under the key and when the bytes do not decode,
// and both reach the caller as an error message.
core::Result<platform::RgbaImage> load_default_window_icon(const AssetTables& assets) {
    auto bytes = asset_bytes(assets, kIconKey);
    if (!bytes) return core::fail("the icon resource is missing");
    return platform::decode_icon_png(*bytes);
}

AppContext generated_context(const AssetTables& assets) {
    AppContext ctx;
    ctx.product_name = std::string(platform::kProductName);
    ctx.version = std::string(platform::kVersion);
    ctx.identifier = std::string(platform::kIdentifier);

    ctx.main_window.label = "main";
    ctx.main_window.url = "index.html";
    // Copied from the product name, which therefore has to be set before this line.
    ctx.main_window.title = ctx.product_name;
    ctx.main_window.width = 1600;
    ctx.main_window.height = 1000;
    ctx.main_window.min_width = 640;
    ctx.main_window.min_height = 560;
    ctx.main_window.center = true;
    ctx.main_window.maximized = true;
    // The window starts hidden, so nothing appears until other code shows it.
    ctx.main_window.visible = false;
    ctx.main_window.general_autofill_enabled = false;

    ctx.csp = std::string(kContentSecurityPolicy);
    ctx.never_extend = {std::string(kNeverExtend)};

    nlohmann::ordered_json updater;
    updater["endpoints"] = nlohmann::ordered_json::array();
    updater["pubkey"] = std::string(built_updater_pubkey());
    updater["requireSignedVersion"] = true;
    updater["windows"] = {{"installMode", "passive"}};
    ctx.plugins["updater"] = std::move(updater);

    if (auto icon = load_default_window_icon(assets)) {
        ctx.default_icon = std::move(*icon);
    } else {
        core::log::warn(kTarget, "{}{}", kIconLoadFailed, icon.error().message);
    }

    // Just the address is stored, so the tables must outlive the context and its copies.
    ctx.assets = &assets;
    return ctx;
}

}  // namespace nalvo::shell
