// The setup step, run once when the event loop is ready and the "main" window exists.
#include "shell/run.hpp"
#include "shell/tuning.hpp"

namespace nalvo::shell {

platform::Window* main_webview_window(platform::WindowHost& host) {
    return host.window("main");
}

void setup_app(platform::WindowHost& host) {
    // The tuners run on the main thread right here, so each has logged before the next starts.
    if (auto* w = main_webview_window(host)) install_swipe_navigation(w->settings());
    if (auto* w = main_webview_window(host)) install_typing_aids(w->settings());
    if (auto* w = main_webview_window(host)) {
        w->maximize();
        w->show();
    }
}

}  // namespace nalvo::shell
