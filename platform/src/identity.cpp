// Whether a URL belongs to the application's own origin.
#include "platform/identity.hpp"

#include "core/text.hpp"

namespace nalvo::platform {

static_assert(kAppOrigin.size() == kAppScheme.size() + 3 + kAppHost.size() &&
              kAppOrigin.starts_with(kAppScheme) && kAppOrigin.ends_with(kAppHost));

bool is_local_origin(std::string_view url) {
    // The authority ends at the first "/", "?" or "#"; anything else after the host ("@", ":", more
    // of a name) makes it another authority.
    if (!core::text::ascii_istarts_with(url, kAppOrigin)) return false;
    const std::string_view rest = url.substr(kAppOrigin.size());
    return rest.empty() || rest.front() == '/' || rest.front() == '?' || rest.front() == '#';
}

}  // namespace nalvo::platform
