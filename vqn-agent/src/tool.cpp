// Risk names, the tool registry and the declarations offered to the model.
#include "vqn-agent/tool.hpp"

#include <algorithm>

#include "core/fatal.hpp"

namespace vqn::agent {
namespace {

constexpr std::array<std::string_view, 3> kRiskNames = {"safe", "medium", "high"};

}  // namespace

std::string_view risk_name(Risk risk) {
    return kRiskNames[static_cast<std::size_t>(risk)];
}

std::optional<Risk> parse_risk(std::string_view name) {
    for (std::size_t i = 0; i < kRiskNames.size(); ++i) {
        if (kRiskNames[i] == name) return static_cast<Risk>(i);
    }
    return std::nullopt;
}

void ToolRegistry::register_tool(ToolHandle tool) {
    // Tools are the program's own objects: one without a name or description is a bug, found at start.
    if (!tool || tool->name().empty() || tool->description().empty())
        nalvo::core::fatal("tool registered without a name or description");
    std::string key(tool->name());
    tools_.insert_or_assign(std::move(key), std::move(tool));
}

void ToolRegistry::unregister_tool(std::string_view name) {
    if (auto it = tools_.find(name); it != tools_.end()) tools_.erase(it);
}

ToolHandle ToolRegistry::lookup(std::string_view name) const {
    auto it = tools_.find(name);
    return it == tools_.end() ? nullptr : it->second;
}

std::vector<std::string> ToolRegistry::names() const {
    std::vector<std::string> out;
    out.reserve(tools_.size());
    for (const auto& [name, tool] : tools_) out.push_back(name);
    return out;
}

std::vector<llm::ToolSpec> tool_specs(const ToolRegistry& registry, bool plan_mode) {
    std::vector<llm::ToolSpec> out;
    const json null_arguments;
    for (const auto& [name, tool] : registry.entries()) {
        // The filter judges the call without arguments, so a tool whose risk depends on them is
        // offered in plan mode only when even that call would be safe.
        if (plan_mode && tool->risk(null_arguments) != Risk::Safe) continue;
        out.push_back(
            llm::ToolSpec{std::string(tool->name()), std::string(tool->description()), tool->parameters()});
    }
    return out;
}

bool is_write_tool(std::string_view name) {
    return std::find(WRITE_TOOLS.begin(), WRITE_TOOLS.end(), name) != WRITE_TOOLS.end();
}

}  // namespace vqn::agent
