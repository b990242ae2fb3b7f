// Default-handler launches through GIO.
#include "platform/desktop.hpp"

#include <gio/gio.h>

namespace nalvo::platform {

core::Result<void> launch_default_for_uri(const std::string& uri) {
    GError* error = nullptr;
    if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error)) {
        std::string message = error ? error->message : "cannot open";
        if (error) g_error_free(error);
        return core::fail(message);
    }
    return {};
}

}  // namespace nalvo::platform
