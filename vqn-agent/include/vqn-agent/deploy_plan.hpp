// The deploy plan tool: the model presents a whole deployment once, the user approves the call,
// and the write tools its steps name run without a further question for the rest of the turn.
#pragma once

#include <string_view>

#include "vqn-agent/tool.hpp"

namespace vqn::agent {

inline constexpr std::string_view kDeployPlanName = "deploy_plan";
inline constexpr std::string_view kErrPlanNeedsSteps = "kế hoạch cần ít nhất một bước";
inline constexpr std::string_view kPlanApprovedNote =
    "kế hoạch đã được duyệt: thực hiện lần lượt các bước, rủi ro cao vẫn hỏi riêng";

// Medium risk whatever the arguments; the call checks only that "steps" is a non-empty array and
// answers {"approved": true, "note": ..., "steps": its length}.
[[nodiscard]] ToolHandle deploy_plan_tool();

}  // namespace vqn::agent
