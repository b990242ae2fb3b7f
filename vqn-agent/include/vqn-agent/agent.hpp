// One agent for one turn: it alternates model calls and tool calls, passes every tool call through
// plan mode, the policy, the quota pre-check and the user's approval, records each decision in the
// audit log and reports its progress as events. What it needs of the daemon comes in as interfaces.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vqn-agent/audit.hpp"
#include "vqn-agent/events.hpp"
#include "vqn-agent/quota.hpp"
#include "vqn-agent/tool.hpp"
#include "vqn-llm/messages.hpp"

namespace vqn::agent {

// Texts the agent itself produces.
inline constexpr std::string_view kErrUnknownToolPrefix = "không có tool '";
inline constexpr std::string_view kPlanModeRefusal =
    "plan mode chỉ cho phép đọc; hãy yêu cầu người dùng tắt plan mode";
inline constexpr std::string_view kUserRefusedBlocked = "người dùng từ chối";
inline constexpr std::string_view kUserRefusedError = "người dùng từ chối thao tác này";
inline constexpr std::string_view kErrIterationsPrefix = "vượt quá ";
inline constexpr std::string_view kErrIterationsSuffix = " vòng lặp";
// The result that closes a tool call a cancelled turn never answered.
inline constexpr std::string_view kCancelledResult = "đã huỷ";
// The result of a call whose turn was cancelled while its tool ran: what the tool sent may have
// reached the service and taken effect there. Its audit record says ok null.
inline constexpr std::string_view kCancelledAfterSend = "đã huỷ sau khi yêu cầu đã gửi đi: không rõ kết quả";

// The log target of the agent's warnings (an audit record that could not be written).
inline constexpr std::string_view kAgentLogTarget = "vqn_agent::agent";

inline constexpr std::uint32_t kDefaultMaxIterations = 50;

// What the agent asks the approver about one call.
struct ApprovalRequest {
    std::string tool;
    json params;
    json quota;  // the quota pre-check's information, or null
    Risk risk = Risk::Safe;
};

// The user's answer.
struct ApprovalOutcome {
    std::vector<ChecklistItem> checklist;  // the clauses the user ticked
    std::optional<std::string> reason;     // why, when refused
    bool approved = false;
};

// Asks the user about one call. Safe for concurrent use.
class Approver {
public:
    virtual ~Approver() = default;
    // Yes or no alone; by default `ask` with its outcome's `approved`.
    virtual boost::asio::awaitable<bool> approve(const ApprovalRequest& request) const;
    virtual boost::asio::awaitable<ApprovalOutcome> ask(const ApprovalRequest& request) const = 0;
};

// May refuse a call, with the text the model is shown. Safe for concurrent use.
class PolicyHook {
public:
    virtual ~PolicyHook() = default;
    virtual std::optional<std::string> check(std::string_view tool, const json& arguments, Risk risk,
                                             std::uint64_t change_count) const = 0;
};

// Milliseconds since the Unix epoch, for audit records.
using MsClock = std::function<TsMs()>;

struct AgentConfig {
    std::string system_prompt;
    std::optional<std::string> actor;   // copied into every audit record
    std::optional<std::string> source;  // copied into every audit record
    std::uint32_t max_iterations = kDefaultMaxIterations;
    std::shared_ptr<const PolicyHook> policy;  // consulted before every known tool call
    std::shared_ptr<const QuotaGuard> quota;   // consulted before every call that is not safe
    bool plan_mode = false;                    // only safe tools are offered and run
    bool auto_trust = false;                   // a medium tool approved once runs without asking again
    MsClock clock = system_now_ms;
};

// What one dispatched call gives the model: the tool's value, or an error object with the flag set.
struct DispatchResult {
    json value;
    bool is_error = false;
};

// One agent for one turn, owned by the task that runs it. Its trusted and plan-approved sets and
// its change count start empty.
class Agent {
public:
    Agent(AgentConfig config, llm::ProviderHandle provider, ToolRegistry tools,
          std::shared_ptr<const Approver> approver, std::shared_ptr<AuditSink> audit, EventSender events);
    ~Agent();
    Agent(Agent&&) noexcept;
    Agent& operator=(Agent&&) noexcept;

    const AgentConfig& config() const;
    // Calls that were let through one by one (or trusted) so far.
    std::uint64_t change_count() const;

    struct Impl;

private:
    friend boost::asio::awaitable<Result<std::string>> run_turn(Agent&, std::vector<llm::ChatMessage>&,
                                                                std::string);
    friend boost::asio::awaitable<DispatchResult> dispatch_tool_call(Agent&, const llm::ToolCall&);
    std::unique_ptr<Impl> impl_;
};

[[nodiscard]] Agent new_agent(AgentConfig config, llm::ProviderHandle provider, ToolRegistry tools,
                              std::shared_ptr<const Approver> approver, std::shared_ptr<AuditSink> audit,
                              EventSender events);

// Runs one turn on `conversation` (the caller's, extended in place): the user's text, then model
// replies and tool results until a reply asks for no tool, whose text is the answer. A model error
// ends the turn with it; so does running out of iterations ("vượt quá {n} vòng lặp"). A cancelled
// turn closes its unanswered tool calls before it ends. Never throws.
[[nodiscard]] boost::asio::awaitable<Result<std::string>> run_turn(
    Agent& agent, std::vector<llm::ChatMessage>& conversation, std::string user_text);

// One tool call through every gate of the agent (plan mode, the policy, the quota pre-check, the
// approval), recorded and reported as in a turn. For callers that run tools without a model. A
// call whose task is cancelled while its tool runs, and that has no value to show, answers
// {"error": kCancelledAfterSend} and is recorded with ok null: the outcome is not known.
[[nodiscard]] boost::asio::awaitable<DispatchResult> dispatch_tool_call(Agent& agent,
                                                                        const llm::ToolCall& call);

// Answers every tool call of the last assistant entry that has no result after it with
// {"error": "đã huỷ"} and the error flag set, so the conversation stays valid for the next turn.
// Gives the number of results added.
std::size_t close_unanswered_tool_calls(std::vector<llm::ChatMessage>& conversation);

}  // namespace vqn::agent
