// Typing-aids tuner: general autofill and password autosave off.
#include "core/log.hpp"
#include "shell/tuning.hpp"

namespace nalvo::shell {

void install_typing_aids(platform::WebViewSettings* settings) {
    auto not_available = [] { core::log::warn(kTextAssistTarget, "{}", kTypingAidsNotAvailable); };
    // The steps stop at the first failure, so password autosave is not touched when the autofill
    // switch fails.
    if (settings == nullptr || !settings->set_general_autofill(false) ||
        !settings->set_password_autosave(false)) {
        not_available();
        return;
    }
    auto autofill = settings->general_autofill();
    if (!autofill) return not_available();
    auto autosave = settings->password_autosave();
    if (!autosave) return not_available();
    // The values read back decide the log line, not the requests made above. Autofill false with
    // autosave still true, for example, logs the partly-on warning.
    if (!*autofill && !*autosave) {
        core::log::info(kTextAssistTarget, "{}", kTypingAidsOff);
    } else {
        core::log::warn(kTextAssistTarget, "{}", kTypingAidsPartlyOn);
    }
}

}  // namespace nalvo::shell
