// What a failed command leaves in the log, checked the same way for the dispatcher and the
// plugin channel: one warning under the command target, the expected text, nothing it was handed.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "core/log.hpp"
#include "core/testing/log_capture.hpp"
#include "shell/dispatcher.hpp"

namespace nalvo::testing {

// An empty `expected` means the call logged nothing. "secret" stands in every test argument
// that must never reach the log.
inline void expect_failure_line(const std::vector<CapturedLine>& lines, std::string_view expected,
                                std::string_view why) {
    if (expected.empty()) {
        EXPECT_TRUE(lines.empty()) << why;
        return;
    }
    ASSERT_EQ(lines.size(), 1u) << why;
    EXPECT_EQ(lines[0].target, shell::kCommandLogTarget) << why;
    EXPECT_EQ(lines[0].level, core::log::Level::Warn) << why;
    EXPECT_EQ(lines[0].message, expected) << why;
    EXPECT_EQ(lines[0].message.find("secret"), std::string::npos) << why;
}

}  // namespace nalvo::testing
