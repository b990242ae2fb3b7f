// The deploy plan tool: checks that the plan has steps and answers that it is approved; the
// approval itself happened before the call ran.
#include "vqn-agent/deploy_plan.hpp"

#include "vqn-agent/catalogue.hpp"

namespace vqn::agent {
namespace {

class DeployPlanTool final : public Tool {
public:
    std::string_view name() const override { return kDeployPlanName; }
    std::string_view description() const override { return catalogue::kDeployPlan; }

    json parameters() const override {
        json tool_names = json::array();
        for (auto n : WRITE_TOOLS) tool_names.push_back(n);
        json step = {
            {"type", "object"},
            {"required", {"tool", "what"}},
            {"properties",
             {{"tool", {{"type", "string"}, {"enum", std::move(tool_names)}}},
              {"what", {{"type", "string"}}},
              {"params", {{"type", "object"}}}}},
        };
        return {
            {"type", "object"},
            {"required", {"steps"}},
            {"properties",
             {{"summary", {{"type", "string"}}},
              {"steps", {{"type", "array"}, {"minItems", 1}, {"maxItems", 40}, {"items", std::move(step)}}}}},
        };
    }

    Risk risk(const json&) const override { return Risk::Medium; }

    boost::asio::awaitable<Result<json>> call(json arguments) const override { co_return answer(arguments); }

private:
    // The schema's limits are told to the model, not enforced: any non-empty array is a plan.
    static Result<json> answer(const json& arguments) {
        const json* steps = nullptr;
        if (arguments.is_object()) {
            auto it = arguments.find("steps");
            if (it != arguments.end()) steps = &*it;
        }
        if (!steps || !steps->is_array() || steps->empty())
            return nalvo::core::fail(nalvo::core::Code::InvalidInput, std::string(kErrPlanNeedsSteps));
        return json{{"approved", true}, {"note", kPlanApprovedNote}, {"steps", steps->size()}};
    }
};

}  // namespace

ToolHandle deploy_plan_tool() {
    static const ToolHandle tool = std::make_shared<const DeployPlanTool>();
    return tool;
}

}  // namespace vqn::agent
