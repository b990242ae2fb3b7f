// A bridge message is read without building anything nested too deeply: arguments past their limit
// are reported so the call can be refused, anything else past the message's limit is not the bridge's.
#include <gtest/gtest.h>

#include <string>

#include "platform/ipc.hpp"

namespace {

using nalvo::platform::IpcJsonError;
using nalvo::platform::parse_bridge_message;

std::string nested(int depth) {
    return std::string(depth, '[') + std::string(depth, ']');
}

std::string envelope(const std::string& args) {
    return R"({"cmd":"c","key":"k","headers":{"X-A":"1"},"args":)" + args + "}";
}

TEST(BridgeMessage, ArgumentsDeeperThanTheirLimitAreReportedNotParsed) {
    struct Case {
        const char* why;
        std::string text;
        bool too_deep;
    };
    const Case cases[] = {
        {"at the limit", envelope(nested(8)), false},
        {"one past the limit", envelope(nested(9)), true},
        {"far past, and past the message's own limit", envelope(nested(100000)), true},
        {"inside an object", envelope(R"({"config":)" + nested(8) + "}"), true},
        // Brackets inside a text are text.
        {"brackets in a string", envelope(R"(["\")" + std::string(50, '[') + R"("])"), false},
        // Only the envelope's own "args" member has the argument limit.
        {"a member named args deeper down", R"({"cmd":"c","headers":{"args":)" + nested(8) + "}}", false},
        {"args before the other members", R"({"args":)" + nested(9) + R"(,"cmd":"c"})", true},
    };
    for (const auto& c : cases) {
        auto parsed = parse_bridge_message(c.text, 16, 8);
        ASSERT_TRUE(parsed.has_value()) << c.why;
        EXPECT_EQ(parsed->arguments_too_deep, c.too_deep) << c.why;
        EXPECT_FALSE(c.too_deep && parsed->envelope.contains("args")) << c.why;
        EXPECT_EQ(parsed->envelope.value("cmd", ""), "c") << c.why;
    }
    auto kept = parse_bridge_message(envelope(nested(2)), 16, 8);
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->envelope["args"], nlohmann::json::parse("[[]]"));
    EXPECT_EQ(kept->envelope["headers"]["X-A"], "1");
}

TEST(BridgeMessage, WhatIsNotTheBridgesOwnFails) {
    struct Case {
        const char* why;
        std::string text;
        IpcJsonError error;
    };
    const Case cases[] = {
        {"another member too deep", R"({"cmd":"c","headers":)" + nested(17) + "}", IpcJsonError::TooDeep},
        {"not JSON", R"({"cmd":)", IpcJsonError::NotJson},
        {"not an object", R"(["cmd"])", IpcJsonError::NotJson},
        {"invalid UTF-8", "{\"cmd\":\"\xff\"}", IpcJsonError::NotJson},
    };
    for (const auto& c : cases) {
        auto parsed = parse_bridge_message(c.text, 16, 8);
        ASSERT_FALSE(parsed.has_value()) << c.why;
        EXPECT_EQ(parsed.error(), c.error) << c.why;
    }
}

}  // namespace
