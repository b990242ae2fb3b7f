// Team runs: the lead's propose_team tool, the waves of role agents it runs once the user approves,
// the single-role task and the team-mode chat turn.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "link.hpp"
#include "vqn-agent/tool.hpp"
#include "vqn-llm/demo.hpp"

namespace vqn::daemon {

inline constexpr std::size_t kMaxTeamJobs = 4;
inline constexpr std::string_view kProposeTeamName = "propose_team";
inline constexpr std::string_view kActorLead = "agent:lead";
inline constexpr std::string_view kLeadTag = "lead";
inline constexpr std::uint32_t kDeployerIterations = 150;

inline constexpr std::string_view kMsgNoFormation = "cần formation: danh sách ít nhất một việc";
inline constexpr std::string_view kMsgSkipped = "Bỏ qua vì một bước phụ thuộc đã thất bại";
inline constexpr std::string_view kMsgNotRun = "chưa chạy";
inline constexpr std::string_view kMsgNoDecision =
    "không nhận được quyết định của người dùng (đã dừng hoặc ngắt kết nối)";

extern const std::string_view kLeadPrompt;

// Exact match of a role id, in role order.
[[nodiscard]] std::optional<llm::AgentRole> parse_agent_role(std::string_view text);

// The role's prompt, exactly as its agent is told.
[[nodiscard]] std::string_view team_role_prompt(llm::AgentRole role);
// The names a role's agent may hold, in name order.
[[nodiscard]] const std::vector<std::string_view>& team_role_tools(llm::AgentRole role);

// What the lead's propose_team tool and every job of one team run share.
struct TeamContext {
    std::shared_ptr<SessionLink> link;
    bool plan_mode = false;
};

struct TeamJob {
    llm::AgentRole agent = llm::AgentRole::Designer;
    std::string task;
    std::vector<std::size_t> after;  // 0-based indices of earlier jobs
};

struct JobResult {
    bool ok = false;
    std::string result;
};

// A finished earlier job, as a later one is handed it.
struct Prerequisite {
    llm::AgentRole role = llm::AgentRole::Designer;
    JobResult result;
};

// The formation the model proposed, checked in order; the first failing check's text.
[[nodiscard]] Result<std::vector<TeamJob>> parse_formation(const json& arguments);

// The lead's only tool.
[[nodiscard]] agent::ToolHandle propose_team_tool(std::shared_ptr<const TeamContext> context);

// One role agent for one task, with an empty conversation.
[[nodiscard]] boost::asio::awaitable<Result<std::string>> run_team_agent(
    std::shared_ptr<const TeamContext> context, llm::AgentRole role, std::string text,
    std::string shown_task);

// One job of an approved formation; skipped when a prerequisite failed.
[[nodiscard]] boost::asio::awaitable<JobResult> run_team_job(std::shared_ptr<const TeamContext> context,
                                                             TeamJob job,
                                                             std::vector<Prerequisite> prerequisites);

// The task of an agent_task message.
[[nodiscard]] boost::asio::awaitable<void> run_agent_task(llm::AgentRole role, std::string text,
                                                          std::shared_ptr<SessionLink> link,
                                                          std::uint64_t generation, bool plan_mode);

// A chat turn in team mode: the lead, on the session's conversation.
[[nodiscard]] boost::asio::awaitable<void> run_team_chat_turn(std::string text,
                                                              std::shared_ptr<SessionLink> link,
                                                              std::uint64_t generation, bool plan_mode);

}  // namespace vqn::daemon
