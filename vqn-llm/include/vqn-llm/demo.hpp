// The providers that answer without a model: the demo provider of an ordinary chat, and the two
// scripted providers of a team run (the lead and one role agent). Each looks at the conversation
// alone, completes at once and never fails. Also the team roles and the small text helpers they
// share with the daemon.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "vqn-llm/messages.hpp"

namespace vqn::llm {

// The four team roles, in this order.
enum class AgentRole { Designer = 0, Deployer = 1, Monitor = 2, Auditor = 3 };

inline constexpr std::array<AgentRole, 4> kAgentRoles = {AgentRole::Designer, AgentRole::Deployer,
                                                         AgentRole::Monitor, AgentRole::Auditor};

// "designer", "deployer", "monitor", "auditor".
[[nodiscard]] std::string_view team_agent_id(AgentRole role);
// "Thiết kế", "Triển khai", "Giám sát", "Kiểm toán".
[[nodiscard]] std::string_view team_agent_name(AgentRole role);

// The pieces of `text` between runs of Unicode white space, empty pieces dropped, in order.
[[nodiscard]] std::vector<std::string_view> split_words(std::string_view text);

inline constexpr std::string_view kDemoPrefix = "[demo] ";
inline constexpr std::string_view kDemoReady = "[demo] Sẵn sàng.";
inline constexpr std::string_view kDemoHelp =
    "[demo] Chế độ không có LLM, chỉ hiểu vài lệnh: \"danh sách máy ảo\", \"sơ đồ\", \"tuân thủ TCVN\", "
    "\"xoá <uuid>\". Đặt ANTHROPIC_API_KEY (hoặc VQN_PROVIDER=openai) để dùng Agent thật.";

// A reply with this text and no tool call.
[[nodiscard]] LlmReply demo_text_reply(std::string text);
// A reply without text and one call, id "demo-" + the tool name.
[[nodiscard]] LlmReply demo_tool_call_reply(std::string_view tool, json arguments);

// Whether lower-cased text speaks of compliance ("tuân thủ", "tcvn", "compliance", "14423").
[[nodiscard]] bool mentions_compliance(std::string_view lowered);

// The one-paragraph summary of a compliance_check result, with a line per failed or doubtful
// finding and the self-assessment disclaimer.
[[nodiscard]] std::string compliance_summary_text(const json& result);

// Answers an ordinary chat: a request becomes one tool call, its result a one-line summary.
class DemoProvider final : public LlmProvider {
public:
    [[nodiscard]] boost::asio::awaitable<Result<LlmReply>> chat(
        const std::string& system, const std::vector<ChatMessage>& messages,
        const std::vector<ToolSpec>& tools) const override;
};

// Answers the lead of a team run: proposes a formation by keywords, then summarises the decision
// or the role agents' results.
class DemoLeadProvider final : public LlmProvider {
public:
    [[nodiscard]] boost::asio::awaitable<Result<LlmReply>> chat(
        const std::string& system, const std::vector<ChatMessage>& messages,
        const std::vector<ToolSpec>& tools) const override;
};

// Answers one role agent: one tool call chosen by the role, then a summary of its result; a
// deployer asked to create goes from the inventory to a server creation first.
class DemoAgentProvider final : public LlmProvider {
public:
    explicit DemoAgentProvider(AgentRole role) : role_(role) {}
    AgentRole role() const { return role_; }

    [[nodiscard]] boost::asio::awaitable<Result<LlmReply>> chat(
        const std::string& system, const std::vector<ChatMessage>& messages,
        const std::vector<ToolSpec>& tools) const override;

private:
    AgentRole role_;
};

}  // namespace vqn::llm
