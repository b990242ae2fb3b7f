// One cloud tool as data: its name, description, schema, risk and the function that runs a call on
// the shared client. The tools differ only in these, so one class serves them all.
#pragma once

#include <memory>
#include <string_view>

#include "vqn-agent/cloud_tools.hpp"

namespace vqn::agent::detail {

using CallFn = boost::asio::awaitable<Result<json>> (*)(OpenStackClient& client, json arguments);
using SchemaFn = json (*)();
using RiskFn = Risk (*)(const json& arguments);

struct CloudToolEntry {
    std::string_view name;
    std::string_view description;
    SchemaFn schema;
    RiskFn risk;
    CallFn call;
};

[[nodiscard]] ToolHandle make_cloud_tool(const CloudToolEntry& entry, ClientHandle client);

// {"type": "object", "properties": {}}: a tool that reads no arguments.
[[nodiscard]] json no_arguments_schema();
// {"type": "string"}
[[nodiscard]] json string_schema();

inline Risk safe_risk(const json&) {
    return Risk::Safe;
}
inline Risk medium_risk(const json&) {
    return Risk::Medium;
}
inline Risk high_risk(const json&) {
    return Risk::High;
}

// The whole text of a failure as the model sees it.
[[nodiscard]] std::unexpected<Error> invalid(std::string message);

}  // namespace vqn::agent::detail
