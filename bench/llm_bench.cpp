// Building and reading one model exchange per provider: a 40-message conversation with 21 tools
// turned into the request text, and a reply with text and two tool calls read back.
#include <benchmark/benchmark.h>

#include "vqn-llm/providers.hpp"

namespace {

using namespace vqn::llm;

// The names run from tool_0 to tool_20, the same range that i % 21 gives in conversation(), so
// each call there names a tool in this list.
std::vector<ToolSpec> tools() {
    std::vector<ToolSpec> out;
    for (int i = 0; i < 21; ++i) {
        out.push_back({"tool_" + std::to_string(i),
                       "Does thing number " + std::to_string(i) + " to the cloud project",
                       {{"type", "object"},
                        {"properties", {{"name", {{"type", "string"}}}, {"count", {{"type", "integer"}}}}},
                        {"required", {"name"}}}});
    }
    return out;
}

// A user entry, then rounds of an assistant entry with one tool call and its result.
std::vector<ChatMessage> conversation() {
    std::vector<ChatMessage> out{UserMessage{"Liệt kê máy ảo và kiểm tra cấu hình bảo mật của project"}};
    // The list starts at 1 entry and a full round adds 2, so after 19 rounds (i = 0 to 18) it
    // holds 39. The round with i = 19 adds only its assistant entry and stops at 40.
    for (int i = 0; out.size() < 40; ++i) {
        const std::string id = "call_" + std::to_string(i);
        out.push_back(AssistantMessage{
            "Đang kiểm tra bước " + std::to_string(i),
            {ToolCall{id, "tool_" + std::to_string(i % 21), {{"name", "web-" + std::to_string(i)}}}}});
        // Checked again within the round so the list ends at exactly 40; the last call, call_19,
        // therefore has no result entry.
        if (out.size() < 40)
            out.push_back(ToolResultMessage{
                id, json::array({{{"id", id}, {"name", "web"}, {"status", "ACTIVE"}}}), false});
    }
    return out;
}

// In this format a call's arguments are JSON text inside a string, hence the escaped quotes, so
// reading them takes a second parse after that of the reply.
const std::string kOpenAiReply =
    R"({"id":"x","choices":[{"index":0,"message":{"role":"assistant","content":"Đây là kết quả",)"
    R"("tool_calls":[{"id":"a","type":"function","function":{"name":"tool_1","arguments":"{\"name\":\"web\"}"}},)"
    R"({"id":"b","type":"function","function":{"name":"tool_2","arguments":"{\"count\":3}"}}]}}]})";

// Here a call's input is a plain nested object, and text and calls share one content array; the
// text, tool names and values match those of the other reply, so both benchmarks read equivalent
// content.
const std::string kAnthropicReply =
    R"({"id":"x","type":"message","content":[{"type":"text","text":"Đây là kết quả"},)"
    R"({"type":"tool_use","id":"a","name":"tool_1","input":{"name":"web"}},)"
    R"({"type":"tool_use","id":"b","name":"tool_2","input":{"count":3}}],"stop_reason":"tool_use"})";

void BM_OpenAiExchange(benchmark::State& state) {
    // Built before the loop, so the time covers only building and dumping the request, then
    // parsing and reading the reply.
    const auto messages = conversation();
    const auto specs = tools();
    for (auto _ : state) {
        std::string request = openai_request_body("gpt-x", "system prompt", messages, specs).dump();
        auto reply = parse_openai_reply(*parse_json_text(kOpenAiReply));
        // Marks the results as used, so the compiler can't drop the work that made them.
        benchmark::DoNotOptimize(request);
        benchmark::DoNotOptimize(reply);
    }
}
BENCHMARK(BM_OpenAiExchange);

void BM_AnthropicExchange(benchmark::State& state) {
    const auto messages = conversation();
    const auto specs = tools();
    for (auto _ : state) {
        std::string request =
            anthropic_request_body("claude-x", 4096, "system prompt", messages, specs).dump();
        auto reply = parse_anthropic_reply(*parse_json_text(kAnthropicReply));
        benchmark::DoNotOptimize(request);
        benchmark::DoNotOptimize(reply);
    }
}
BENCHMARK(BM_AnthropicExchange);

}  // namespace

BENCHMARK_MAIN();
