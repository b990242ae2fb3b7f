// Swipe navigation tuner.
#include "core/log.hpp"
#include "shell/tuning.hpp"

namespace nalvo::shell {

void install_swipe_navigation(platform::WebViewSettings* settings) {
    // Any failed step ends the tuner; the remaining calls are not made.
    if (settings == nullptr || !settings->set_swipe_navigation(true)) {
        core::log::warn(kSwipeTarget, "{}", kSwipeNotAvailable);
        return;
    }
    auto on = settings->swipe_navigation();
    if (!on) {
        core::log::warn(kSwipeTarget, "{}", kSwipeNotAvailable);
    } else if (*on) {
        core::log::info(kSwipeTarget, "{}", kSwipeOn);
    } else {
        core::log::warn(kSwipeTarget, "{}", kSwipeOff);
    }
}

}  // namespace nalvo::shell
