// What a page's message asks of the window host: a call with its command, key, arguments or raw
// bytes and headers, the asynchronous confirm, or nothing at all.
#include "platform/page_message.hpp"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>

namespace {

using nalvo::platform::ConfirmMessage;
using nalvo::platform::IgnoredMessage;
using nalvo::platform::IpcRequest;
using nalvo::platform::PageMessage;
using nalvo::platform::RawBytes;
using nlohmann::json;

// Small limits, so the depth cases stay short: 16 levels for the message, 8 for its arguments.
PageMessage read(const std::string& text) {
    // Arguments are counted from their own outermost bracket: nested(8) is read and nested(9) is
    // not, although either sits one level further down in the message.
    return nalvo::platform::read_page_message(text, 16, 8);
}

// `depth` arrays inside one another around a zero.
std::string nested(std::size_t depth) {
    // nested(2) is [[0]] and nested(0) is a bare 0. The round parentheses matter: braces would
    // choose the string constructor that takes a list of characters.
    return std::string(depth, '[') + "0" + std::string(depth, ']');
}

// Each text has to come back as IgnoredMessage, so a malformed message leads to neither a call nor
// a dialog. Text that does not parse, a wrong envelope, a missing command and undecodable bytes
// all end the same way, with no partial request.
TEST(PageMessage, IgnoredMessages) {
    struct Case {
        std::string text;
        const char* why;
    } cases[] = {
        {"{\"cmd\":", "not JSON"},
        {"", "empty"},
        {R"(["get_app_info"])", "an array is no envelope"},
        {R"("get_app_info")", "a string is no envelope"},
        {R"({"key":"k","args":{}})", "no command"},
        {R"({"cmd":7,"args":{}})", "a command that is not a string"},
        {R"({"cmd":null})", "a null command"},
        {R"({"cmd":"save_download_bytes","bytes":"AP8*"})", "bytes outside the base64 alphabet"},
        {R"({"cmd":"save_download_bytes","bytes":"AP 8"})", "a space is outside the alphabet too"},
        // A lenient decoder would pass on fewer or other bytes than were meant.
        {R"({"cmd":"save_download_bytes","bytes":"QUI"})", "unpadded"},
        {R"({"cmd":"save_download_bytes","bytes":"QQ="})", "cut short"},
        {R"({"cmd":"save_download_bytes","bytes":"QQ==QQ=="})", "padded in the middle"},
        {R"({"cmd":"save_download_bytes","bytes":"-_8="})", "the URL alphabet"},
        {R"({"dialog":"alert","message":"hi","key":"k"})", "only the confirm is a dialog of the bridge"},
        {R"({"dialog":true,"cmd":"get_app_info"})", "a dialog member makes it no call, whatever else it has"},
        {R"({"cmd":"c","headers":)" + nested(17) + "}",
         "a member other than the arguments nested too deeply"},
    };
    for (const auto& c : cases) EXPECT_TRUE(std::holds_alternative<IgnoredMessage>(read(c.text))) << c.why;
}

// Each text has to come back as an IpcRequest. A row fills exactly one of args and bytes, and the
// loop below relies on that to know which payload to expect. A new row that fills neither would
// have it read an empty optional.
TEST(PageMessage, Calls) {
    struct Case {
        std::string text;
        std::string command;
        std::string key;
        // An optional that holds JSON null is not an empty one: the row with "args":null expects a
        // null payload, while an empty optional means that the row expects bytes.
        std::optional<json> args;          // the JSON payload, when the call has one
        // An empty string here still means a raw payload, one of zero bytes.
        std::optional<std::string> bytes;  // the raw payload, when the call has one
        std::map<std::string, std::string> headers;
        // True only where the arguments were needed and could not be read. The row with bytes
        // beside nested(9) expects false, because its arguments are not used.
        bool too_deep;
        const char* why;
    } cases[] = {
        {R"({"cmd":"get_app_info","key":"k1","args":{"a":[1,2]}})",
         "get_app_info",
         "k1",
         json{{"a", {1, 2}}},
         std::nullopt,
         {},
         false,
         "a keyed call with arguments"},
        {R"({"cmd":"get_app_info"})",
         "get_app_info",
         "",
         json::object(),
         std::nullopt,
         {},
         false,
         "no key and no arguments: an empty key and an empty object"},
        {R"({"cmd":"c","key":5,"args":null})",
         "c",
         "",
         json(nullptr),
         std::nullopt,
         {},
         false,
         "a key that is not a string is none; null arguments stay null for the dispatcher to refuse"},
        {R"({"cmd":"c","args":[1]})",
         "c",
         "",
         json::array({1}),
         std::nullopt,
         {},
         false,
         "arguments of any type are passed on as they are"},
        {R"({"cmd":"save_download_bytes","key":"k","bytes":"AP8KQQ==","args":{"ignored":1}})",
         "save_download_bytes",
         "k",
         std::nullopt,
         std::string("\0\xff\nA", 4),
         {},
         false,
         "bytes win over arguments"},
        {R"({"cmd":"save_download_bytes","bytes":""})",
         "save_download_bytes",
         "",
         std::nullopt,
         std::string(),
         {},
         false,
         "no bytes at all"},
        {R"({"cmd":"c","bytes":12,"args":{"b":1}})",
         "c",
         "",
         json{{"b", 1}},
         std::nullopt,
         {},
         false,
         "bytes that are not a string leave the arguments in charge"},
        {R"({"cmd":"c","headers":{"X-File-Name":"a.txt","Accept":7,"x-other":"o"}})",
         "c",
         "",
         json::object(),
         std::nullopt,
         {{"x-file-name", "a.txt"}, {"x-other", "o"}},
         false,
         "header names in lower case; values that are not strings are left out"},
        {R"({"cmd":"c","headers":["X-File-Name","a.txt"]})",
         "c",
         "",
         json::object(),
         std::nullopt,
         {},
         false,
         "headers that are not an object are none"},
        {R"({"cmd":"x","args":)" + nested(8) + "}",
         "x",
         "",
         json::parse(nested(8)),
         std::nullopt,
         {},
         false,
         "arguments at their depth limit are read"},
        {R"({"cmd":"x","key":"k","args":)" + nested(9) + R"(,"headers":{"A":"1"}})",
         "x",
         "k",
         json::object(),
         std::nullopt,
         {{"a", "1"}},
         true,
         "arguments past it are not: the call is marked for the shell to refuse, the rest is read"},
        {R"({"cmd":"save_download_bytes","bytes":"QQ==","args":)" + nested(9) + "}",
         "save_download_bytes",
         "",
         std::nullopt,
         std::string("A"),
         {},
         false,
         "bytes win over arguments too deep to read"},
    };
    for (const auto& c : cases) {
        // The message needs a name of its own: get_if returns a pointer into it, which the checks
        // below go on using.
        PageMessage message = read(c.text);
        const auto* call = std::get_if<IpcRequest>(&message);
        // ASSERT, since the pointer is followed right after. A row that is no call ends the test
        // here, and the rows behind it are not checked.
        ASSERT_NE(call, nullptr) << c.why;
        EXPECT_EQ(call->command, c.command) << c.why;
        EXPECT_EQ(call->invoke_key, c.key) << c.why;
        EXPECT_EQ(call->headers, c.headers) << c.why;
        EXPECT_EQ(call->arguments_too_deep, c.too_deep) << c.why;
        // The reader is given only the text, so it leaves the window label and the URL empty; code
        // that judges the caller has to fill them in afterwards.
        EXPECT_TRUE(call->caller.window_label.empty() && call->caller.url.empty()) << c.why;
        // The row decides which alternative the payload must hold, so JSON arguments in place of
        // bytes fail even when the rest of the call is right.
        if (c.bytes) {
            const auto* raw = std::get_if<RawBytes>(&call->payload);
            ASSERT_NE(raw, nullptr) << c.why;
            // "AP8KQQ==" decodes to the four bytes 00 FF 0A 41. The expected string is built with
            // its length, because the leading zero byte would otherwise end it at once.
            EXPECT_EQ(raw->data, *c.bytes) << c.why;
        } else {
            const auto* args = std::get_if<json>(&call->payload);
            ASSERT_NE(args, nullptr) << c.why;
            // Compares JSON values and not text. A call without arguments gives {}, and so does
            // one whose arguments were too deep; there only the flag tells the two apart.
            EXPECT_EQ(*args, *c.args) << c.why;
        }
    }
}

// A dialog member of "confirm" settles the kind of message before anything else counts: a command
// beside it starts no call, and arguments at nested(9), which would mark a call as too deep, leave
// the confirm as it is.
TEST(PageMessage, Confirms) {
    struct Case {
        std::string text;
        std::string key;
        // A missing message and one that is not a string both give an empty text; the result is
        // still a confirm with its key, not an ignored message.
        std::string shown;
        const char* why;
    } cases[] = {
        {R"({"dialog":"confirm","key":"k","message":"Delete the server?"})", "k", "Delete the server?",
         "the bridge's confirm"},
        {R"({"dialog":"confirm","message":"m"})", "", "m", "no key: an empty one, which no host accepts"},
        {R"({"dialog":"confirm","key":"k","message":3})", "k", "",
         "a text that is not a string shows nothing"},
        {R"({"dialog":"confirm","key":"k","cmd":"get_app_info"})", "k", "", "a command beside it is no call"},
        {R"({"dialog":"confirm","key":"k","message":"m","args":)" + nested(9) + "}", "k", "m",
         "arguments too deep beside it change nothing"},
    };
    for (const auto& c : cases) {
        PageMessage message = read(c.text);
        const auto* confirm = std::get_if<ConfirmMessage>(&message);
        // Stops before the pointer is followed when the text was read as a call or ignored.
        ASSERT_NE(confirm, nullptr) << c.why;
        EXPECT_EQ(confirm->invoke_key, c.key) << c.why;
        EXPECT_EQ(confirm->text, c.shown) << c.why;
    }
}

}  // namespace
