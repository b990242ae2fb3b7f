// What the window tests of late answers share. WebKit lets go of the script context it hands a page's
// message about ten seconds after that context was last used, on real time: only a real wait past
// that, with the page and the host silent, makes an answer late.
#pragma once

#include <chrono>

namespace nalvo::testing {

inline constexpr std::chrono::seconds kPastScriptContextRelease{11};

// Script for a page: a large value read out of it just before a message, so that the script context
// the message arrives in has a heap in real use, as it has beside a page that shows real data.
inline constexpr const char* kLargePageValue =
    "return Array.from({length: 30000}, function (_, i) { return {k: 'v' + i, n: i}; });";

}  // namespace nalvo::testing
