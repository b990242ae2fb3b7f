// The agent's tools: the risk of one call, the interface every tool implements, the registry an
// agent holds them in (ordered by the bytes of their names) and the declarations the model sees.
#pragma once

#include <array>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "vqn-llm/messages.hpp"

namespace vqn::agent {

using json = nlohmann::json;
using nalvo::core::Error;
using nalvo::core::Result;

// The risk class of one call; ordered by value.
enum class Risk : std::uint8_t { Safe = 0, Medium = 1, High = 2 };

// "safe", "medium", "high".
std::string_view risk_name(Risk risk);
// The lower-case name back; any other text gives nothing.
std::optional<Risk> parse_risk(std::string_view name);

// One tool. Objects are immutable once built, shared by every registry copy and running call, and
// used from several threads at once. `risk` must accept any JSON value, null included; `call`
// never throws: a failure is an Error, shown to the model in full (its message and causes).
class Tool {
public:
    virtual ~Tool() = default;

    virtual std::string_view name() const = 0;
    virtual std::string_view description() const = 0;
    // A JSON Schema object {"type": "object", "properties": {...}, ...}, built afresh each time.
    virtual json parameters() const = 0;
    virtual Risk risk(const json& arguments) const = 0;
    virtual boost::asio::awaitable<Result<json>> call(json arguments) const = 0;
};

using ToolHandle = std::shared_ptr<const Tool>;

// An agent's own tools, keyed by name in plain byte order. Copies share the tool objects.
class ToolRegistry {
public:
    // Keyed by what the tool's `name` gives; an entry of the same name is replaced. A tool without a
    // name or description is a programming error and stops the process.
    void register_tool(ToolHandle tool);
    // Removing a name that is not there changes nothing.
    void unregister_tool(std::string_view name);
    [[nodiscard]] ToolHandle lookup(std::string_view name) const;

    [[nodiscard]] std::size_t size() const { return tools_.size(); }
    [[nodiscard]] bool empty() const { return tools_.empty(); }
    // Names in key order.
    [[nodiscard]] std::vector<std::string> names() const;

    const std::map<std::string, ToolHandle, std::less<>>& entries() const { return tools_; }

private:
    std::map<std::string, ToolHandle, std::less<>> tools_;
};

// The declarations offered to the model, in registry order. In plan mode only the tools whose
// risk for the argument null is safe are kept.
[[nodiscard]] std::vector<llm::ToolSpec> tool_specs(const ToolRegistry& registry, bool plan_mode);

// The tools an approved deploy plan may pre-approve, in this order.
inline constexpr std::array<std::string_view, 9> WRITE_TOOLS = {
    "project_create",
    "project_switch",
    "network_create",
    "subnet_create",
    "router_create",
    "security_group_create",
    "security_group_rule_create",
    "server_create",
    "addon_deploy",
};

// Exact text equality with one of WRITE_TOOLS.
[[nodiscard]] bool is_write_tool(std::string_view name);

}  // namespace vqn::agent
