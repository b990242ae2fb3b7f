// The toolkit objects behind a Window, for the platform code that works on them directly.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "platform/window_host.hpp"

namespace nalvo::platform {

struct Window::Native {
    GtkWidget* window = nullptr;
    WebKitWebView* web_view = nullptr;
};

}  // namespace nalvo::platform
