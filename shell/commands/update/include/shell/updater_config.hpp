// The self-updater's settings, built into the program: a minisign public key and the update
// manifest endpoints. Absent settings mean the program runs without the updater.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nalvo::shell {

struct UpdaterSettings {
    std::string pubkey;
    std::vector<std::string> endpoints;
};

// The settings from `key` and the comma-separated `endpoints`: nothing when the trimmed key is
// empty, a piece is not a URL, the list ends up empty, or an endpoint is not https with a host.
std::optional<UpdaterSettings> updater_config_from(std::string_view key, std::string_view endpoints);

// The settings this executable was built with.
std::optional<UpdaterSettings> updater_config();

// The public key setting this executable was built with, as given (empty in a default build).
std::string_view built_updater_pubkey();

}  // namespace nalvo::shell
