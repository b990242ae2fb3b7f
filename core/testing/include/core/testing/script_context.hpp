// What the window tests of late answers share. WebKit lets go of the script context it hands a page's
// message about ten seconds after that context was last used, on real time: only a real wait past
// that, with the page and the host silent, makes an answer late.
#pragma once

#include <chrono>

namespace nalvo::testing {

inline constexpr std::chrono::seconds kPastScriptContextRelease{11};

// Script for a page: a large value read out of it, an object of many members, so that a script
// context of the host's has a heap in real use, as it has beside a page that shows real data. The
// late-answer tests read it just before a call and again just before its late answer.
inline constexpr const char* kLargePageValue =
    "return Object.fromEntries(Array.from({length: 30000}, function (_, i) { return ['key' + i, i]; }));";

}  // namespace nalvo::testing
