// Request bodies of both wire formats (goldens of one conversation with text, two tool calls and
// their results) and the reading of their answers.
#include <gtest/gtest.h>

#include "vqn-llm/providers.hpp"

namespace vqn::llm {
namespace {

// Both golden tests serialise this one list, so any change here changes both expected texts. The
// two calls differ in their arguments (an empty object and {"a":1}), and the two results differ in
// content type and error flag, which shows how each format carries those differences. The results
// stand next to each other so that grouping them, where a format does that, becomes visible.
std::vector<ChatMessage> conversation() {
    return {
        UserMessage{"list servers"},
        AssistantMessage{
            "checking",
            {ToolCall{"c1", "servers_list", json::object()}, ToolCall{"c2", "resources_list", {{"a", 1}}}}},
        ToolResultMessage{"c1", json::array({{{"name", "web"}}}), false},
        ToolResultMessage{"c2", "ok", true},
    };
}

std::vector<ToolSpec> tools() {
    return {ToolSpec{"servers_list", "List servers", {{"type", "object"}, {"properties", json::object()}}}};
}

TEST(OpenAiWire, GoldenConversation) {
    const json body = openai_request_body("gpt-x", "sys", conversation(), tools());
    // The comparison is on the exact text, with object keys in sorted order and no spaces.
    // Arguments and results travel as text holding JSON, so {"a":1} appears as "{\"a\":1}" and the
    // string result ok, serialised a second time, as "\"ok\"". The error flag of c2 leaves no
    // trace in this format.
    EXPECT_EQ(
        body.dump(),
        R"({"messages":[{"content":"sys","role":"system"},{"content":"list servers","role":"user"},)"
        R"({"content":"checking","role":"assistant","tool_calls":[)"
        R"({"function":{"arguments":"{}","name":"servers_list"},"id":"c1","type":"function"},)"
        R"({"function":{"arguments":"{\"a\":1}","name":"resources_list"},"id":"c2","type":"function"}]},)"
        R"({"content":"[{\"name\":\"web\"}]","role":"tool","tool_call_id":"c1"},)"
        R"({"content":"\"ok\"","role":"tool","tool_call_id":"c2"}],"model":"gpt-x",)"
        R"("tools":[{"function":{"description":"List servers","name":"servers_list",)"
        R"("parameters":{"properties":{},"type":"object"}},"type":"function"}]})");
}

TEST(OpenAiWire, EdgesOfTheBody) {
    // Prompt, assistant text, calls and tools are all empty here, which separates members that are
    // sent empty from members that are left out.
    const json body = openai_request_body("m", "", {AssistantMessage{"", {}}}, {});
    EXPECT_FALSE(body.contains("tools")) << "no tools, no member";
    EXPECT_EQ(body["messages"][0], json({{"role", "system"}, {"content", ""}})) << "system always first";
    EXPECT_EQ(body["messages"][1], json({{"role", "assistant"}, {"content", ""}})) << "no tool_calls member";
    // A result before any call is still sent; nothing is merged.
    const json orphan = openai_request_body(
        "m", "s", {ToolResultMessage{"x", 1, false}, ToolResultMessage{"y", 2, false}}, {});
    // Three is the system message plus one message for each result.
    EXPECT_EQ(orphan["messages"].size(), 3u);
}

TEST(AnthropicWire, GoldenConversation) {
    const json body = anthropic_request_body("claude-x", 4096, "sys", conversation(), tools());
    // The prompt is a top-level member here, so the messages start with the user's. Four entries
    // become three messages, because the two adjacent results share one user message as blocks. A
    // call's input stays a JSON object, while a result's content is serialised to text.
    EXPECT_EQ(
        body.dump(),
        R"({"max_tokens":4096,"messages":[{"content":"list servers","role":"user"},)"
        R"({"content":[{"text":"checking","type":"text"},)"
        R"({"id":"c1","input":{},"name":"servers_list","type":"tool_use"},)"
        R"({"id":"c2","input":{"a":1},"name":"resources_list","type":"tool_use"}],"role":"assistant"},)"
        R"({"content":[{"content":"[{\"name\":\"web\"}]","is_error":false,"tool_use_id":"c1","type":"tool_result"},)"
        R"({"content":"\"ok\"","is_error":true,"tool_use_id":"c2","type":"tool_result"}],"role":"user"}],)"
        R"("model":"claude-x","system":"sys",)"
        R"("tools":[{"description":"List servers","input_schema":{"properties":{},"type":"object"},"name":"servers_list"}]})");
}

TEST(AnthropicWire, GroupingOfToolResults) {
    // A result after a User entry starts a new user message (the user's content is a string).
    const json after_user =
        anthropic_request_body("m", 1, "", {UserMessage{""}, ToolResultMessage{"a", 1, false}}, {});
    // Stops the test before the indexing below, which needs the element to exist: reading past the
    // end of a const json array is undefined.
    ASSERT_EQ(after_user["messages"].size(), 2u);
    EXPECT_EQ(after_user["messages"][0]["content"], "");
    EXPECT_FALSE(after_user.contains("tools"));
    EXPECT_EQ(after_user["system"], "");
    // An assistant entry with neither text nor calls has an empty block list.
    const json empty = anthropic_request_body("m", 1, "", {AssistantMessage{}}, {});
    // An empty array is not equal to null or to an empty string, so the member has to be present
    // as a list.
    EXPECT_EQ(empty["messages"][0]["content"], json::array());
    // Results split by an assistant entry stay apart.
    const json split = anthropic_request_body(
        "m", 1, "",
        {ToolResultMessage{"a", 1, false}, AssistantMessage{"x", {}}, ToolResultMessage{"b", 2, false}}, {});
    // The order is user, assistant, user. Merging both results into one message would move b ahead
    // of the assistant entry that precedes it.
    EXPECT_EQ(split["messages"].size(), 3u);
}

// One row of a reply table. A null `text` selects the error path, where only `error` is compared;
// otherwise `text` and `calls` are compared and `error` is ignored.
struct ReplyCase {
    const char* why;
    const char* answer;
    const char* text;   // expected text, or nullptr when an error is expected
    const char* calls;  // expected tool calls as JSON [[id, name, arguments], ...]
    const char* error = "";
};

// Takes the parser as a function pointer so both formats share the same checks. A failed ASSERT
// returns from this function only, so the caller's loop goes on to the next row.
void check(const ReplyCase& c, Result<LlmReply> (*parse)(const json&)) {
    // The answer of every row must be valid JSON, even in error rows, since a malformed one would
    // throw here before the parser under test runs.
    auto r = parse(json::parse(c.answer));
    // Returning inside this branch keeps the empty `calls` of an error row away from json::parse,
    // which throws on empty text.
    if (!c.text) {
        ASSERT_FALSE(r) << c.why;
        EXPECT_EQ(r.error().message, c.error) << c.why;
        return;
    }
    ASSERT_TRUE(r) << c.why << ": " << r.error().message;
    EXPECT_EQ(r->text, c.text) << c.why;
    json got = json::array();
    // The three values form a JSON array because the first is a string, not a key-value pair.
    // Comparing whole arrays also checks the order of the calls.
    for (const auto& tc : r->tool_calls) got.push_back({tc.id, tc.name, tc.arguments});
    EXPECT_EQ(got, json::parse(c.calls)) << c.why;
}

TEST(OpenAiReply, Table) {
    // Arguments are text to be parsed a second time: "{\"a\":1}" gives {"a":1} and "[1]" gives
    // [1], while empty, blank, malformed or non-text arguments give {} and the call is kept. An id
    // or name that is absent or not a string becomes "". Only an answer without a usable
    // choices[0].message is an error.
    const ReplyCase cases[] = {
        {"content null next to a tool call",
         R"({"choices":[{"message":{"content":null,"tool_calls":[{"id":"1","function":{"name":"f","arguments":"{\"a\":1}"}}]}}]})",
         "", R"([["1","f",{"a":1}]])"},
        {"arguments empty text",
         R"({"choices":[{"message":{"tool_calls":[{"id":"1","function":{"name":"f","arguments":""}}]}}]})",
         "", R"([["1","f",{}]])"},
        {"arguments blanks",
         R"({"choices":[{"message":{"tool_calls":[{"function":{"name":"f","arguments":" \n "}}]}}]})", "",
         R"([["","f",{}]])"},
        {"arguments not JSON",
         R"({"choices":[{"message":{"tool_calls":[{"id":"1","function":{"name":"f","arguments":"{oops"}}]}}]})",
         "", R"([["1","f",{}]])"},
        {"arguments an object instead of text",
         R"({"choices":[{"message":{"tool_calls":[{"id":"1","function":{"name":"f","arguments":{"a":1}}}]}}]})",
         "", R"([["1","f",{}]])"},
        {"arguments any JSON type",
         R"({"choices":[{"message":{"tool_calls":[{"id":7,"function":{"name":3,"arguments":"[1]"}}]}}]})", "",
         R"([["","",[1]]])"},
        {"calls keep the model's order",
         R"({"choices":[{"message":{"content":"t","tool_calls":[{"id":"b","function":{"name":"y","arguments":"1"}},{"id":"a","function":{"name":"x","arguments":"2"}}]}}]})",
         "t", R"([["b","y",1],["a","x",2]])"},
        {"neither text nor calls", R"({"choices":[{"message":{}}]})", "", "[]"},
        {"tool_calls not an array", R"({"choices":[{"message":{"content":"hi","tool_calls":{}}}]})", "hi",
         "[]"},
        {"empty choices", R"({"choices":[]})", nullptr, "", "thiếu choices[0].message"},
        {"no message", R"({"choices":[{}]})", nullptr, "", "thiếu choices[0].message"},
        {"null message", R"({"choices":[{"message":null}]})", nullptr, "", "thiếu choices[0].message"},
        {"choices not an array", R"({"choices":{}})", nullptr, "", "thiếu choices[0].message"},
        {"answer not an object", R"([1])", nullptr, "", "thiếu choices[0].message"},
    };
    for (const auto& c : cases) check(c, parse_openai_reply);
}

TEST(AnthropicReply, Table) {
    // Input is taken as it stands, so an absent one gives null, not {}. In the mixed row, "x" is
    // dropped because its block has no type and 7 because it is not a string, leaving "z"; the id
    // 2 and the absent name both become "".
    const ReplyCase cases[] = {
        {"several text blocks are joined with nothing",
         R"({"content":[{"type":"text","text":"a"},{"type":"text","text":"b"}]})", "ab", "[]"},
        {"tool_use without input", R"({"content":[{"type":"tool_use","id":"t","name":"n"}]})", "",
         R"([["t","n",null]])"},
        {"text and calls in order, other blocks ignored",
         R"({"content":[{"type":"thinking"},{"text":"x"},{"type":"text","text":7},{"type":"tool_use","id":"1","name":"a","input":{"k":"v"}},{"type":"text","text":"z"},{"type":"tool_use","id":2,"input":[]}]})",
         "z", R"([["1","a",{"k":"v"}],["","",[]]])"},
        {"empty content", R"({"content":[]})", "", "[]"},
        {"an error object with status 200", R"({"type":"error","error":{"message":"overloaded"}})", nullptr,
         "", "thiếu content"},
        {"content not an array", R"({"content":"hi"})", nullptr, "", "thiếu content"},
        {"answer not an object", R"("hi")", nullptr, "", "thiếu content"},
    };
    for (const auto& c : cases) check(c, parse_anthropic_reply);
}

TEST(StatusText, ReasonPhrases) {
    EXPECT_EQ(status_text(429), "429 Too Many Requests");
    EXPECT_EQ(status_text(401), "401 Unauthorized");
    // An unlisted code keeps its number in front of a fixed phrase, so the text still identifies
    // the status.
    EXPECT_EQ(status_text(460), "460 <unknown status code>");
    // Codes that other tables name but the registry does not.
    EXPECT_EQ(status_text(444), "444 <unknown status code>");
    EXPECT_EQ(status_text(499), "499 <unknown status code>");
    EXPECT_EQ(status_text(599), "599 <unknown status code>");
}

TEST(ParseJsonText, RefusesDeepNestingAndKeepsTheParserText) {
    // The refusal comes back as a failed result, not as an exception, which would fail the test.
    EXPECT_FALSE(parse_json_text(std::string(100000, '[')));
    EXPECT_TRUE(parse_json_text(R"({"a":"[[[["})")) << "brackets inside strings do not count";
    auto bad = parse_json_text("<html>");
    ASSERT_FALSE(bad);
    // Only a fragment is searched for, so the text around the JSON library's own "parse error"
    // wording may change without breaking this.
    EXPECT_NE(bad.error().message.find("parse error"), std::string::npos);
}

}  // namespace
}  // namespace vqn::llm
