// The vocabulary of a model conversation (entries, tool calls, tool declarations, the reply) and
// `LlmProvider`, the one interface every model backend implements.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <variant>
#include <vector>

#include "core/error.hpp"

namespace vqn::llm {

using json = nlohmann::json;
using nalvo::core::Error;
using nalvo::core::Result;

// One tool call requested by the model.
struct ToolCall {
    std::string id;    // chosen by the model, echoed in the matching ToolResult
    std::string name;  // as declared in a ToolSpec
    json arguments;    // normally an object

    friend bool operator==(const ToolCall&, const ToolCall&) = default;
};

// One tool offered to the model.
struct ToolSpec {
    std::string name;
    std::string description;
    json parameters;  // JSON Schema of the arguments
};

struct UserMessage {
    std::string text;
};

struct AssistantMessage {
    std::string text;  // may be empty
    std::vector<ToolCall> tool_calls;
};

struct ToolResultMessage {
    std::string tool_call_id;
    json content;  // the tool's result, or an object with an "error" member
    bool is_error = false;
};

// One conversation entry; the alternatives keep this order.
using ChatMessage = std::variant<UserMessage, AssistantMessage, ToolResultMessage>;

struct LlmReply {
    std::string text;                  // empty when the model only called tools
    std::vector<ToolCall> tool_calls;  // empty when the turn is finished

    friend bool operator==(const LlmReply&, const LlmReply&) = default;
};

// A model backend. Providers are immutable once built and serve any number of calls at once. The
// caller keeps `messages` and `tools` alive and unchanged until the call has finished.
class LlmProvider {
public:
    virtual ~LlmProvider() = default;

    // One complete, non-streaming exchange: the whole conversation goes out, the whole answer is
    // read before the call completes. Never throws; a failure is an Error.
    [[nodiscard]] virtual boost::asio::awaitable<Result<LlmReply>> chat(
        const std::string& system, const std::vector<ChatMessage>& messages,
        const std::vector<ToolSpec>& tools) const = 0;
};

using ProviderHandle = std::shared_ptr<const LlmProvider>;

}  // namespace vqn::llm
