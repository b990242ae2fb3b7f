// Updater settings from the build: this library is compiled with NALVO_UPDATER_PUBKEY and
// NALVO_UPDATER_ENDPOINTS as the configure step was given them.
#include "shell/updater_config.hpp"

#include <boost/url/parse.hpp>

#include "core/text.hpp"

namespace nalvo::shell {

std::optional<UpdaterSettings> updater_config_from(std::string_view key, std::string_view endpoints) {
    UpdaterSettings settings;
    settings.pubkey = std::string(core::text::trim_ascii(key));
    if (settings.pubkey.empty()) return std::nullopt;
    size_t start = 0;
    while (start <= endpoints.size()) {
        size_t end = endpoints.find(',', start);
        if (end == std::string_view::npos) end = endpoints.size();
        const std::string_view piece = core::text::trim_ascii(endpoints.substr(start, end - start));
        start = end + 1;
        if (piece.empty()) continue;
        auto url = boost::urls::parse_absolute_uri(piece);
        if (!url) return std::nullopt;
        // The scheme compares without regard to case, as URL syntax says: "HTTPS://" is https.
        if (url->scheme_id() != boost::urls::scheme::https || !url->has_authority() || url->host().empty())
            return std::nullopt;
        settings.endpoints.emplace_back(piece);
    }
    if (settings.endpoints.empty()) return std::nullopt;
    return settings;
}

std::optional<UpdaterSettings> updater_config() {
    return updater_config_from(built_updater_pubkey(), NALVO_UPDATER_ENDPOINTS);
}

std::string_view built_updater_pubkey() {
    return NALVO_UPDATER_PUBKEY;
}

}  // namespace nalvo::shell
