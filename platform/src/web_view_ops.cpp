// The print request over the real windows: answered at once, the modal dialog run from the loop.
#include "platform/web_view_ops.hpp"

#include "platform/window_host.hpp"

namespace nalvo::platform {

std::optional<std::string> WindowWebViewOps::calling_window(const IpcCaller& caller) const {
    if (host_.window(caller.window_label) == nullptr) return std::nullopt;
    return caller.window_label;
}

core::Result<void> WindowWebViewOps::request_print(const std::string& window_label) {
    // The answer goes out first; the modal print dialog runs from the loop afterwards.
    WindowHost::post([alive = alive_, host = &host_, window_label] {
        if (!*alive) return;
        if (auto* w = host->window(window_label)) w->run_print_dialog();
    });
    return {};
}

}  // namespace nalvo::platform
