// The start-up tuning of the "main" web view: swipe navigation on, general autofill and password
// autosave off. Each tuner reads its settings back and logs one line saying what the view now does.
#pragma once

#include <string_view>

#include "platform/window_host.hpp"

namespace nalvo::shell {

inline constexpr std::string_view kSwipeTarget = "nalvo_lib::swipe";
inline constexpr std::string_view kTextAssistTarget = "nalvo_lib::text_assist";

inline constexpr std::string_view kSwipeOn = "swipe navigation: on";
inline constexpr std::string_view kSwipeOff = "swipe navigation: off";
inline constexpr std::string_view kSwipeNotAvailable = "swipe navigation: not available";
inline constexpr std::string_view kTypingAidsOff = "typing aids: off";
inline constexpr std::string_view kTypingAidsPartlyOn = "typing aids: partly on";
inline constexpr std::string_view kTypingAidsNotAvailable = "typing aids: not available";

// `settings` is null when the web view has no settings object; that counts as a failed step.
void install_swipe_navigation(platform::WebViewSettings* settings);
void install_typing_aids(platform::WebViewSettings* settings);

}  // namespace nalvo::shell
