// The agent commands' declarations: the daemon's address book, start, context and calls. Their work
// is not available yet; their arguments are checked as declared.
#include "shell/commands/agent.hpp"

#include <array>
#include <optional>
#include <string>

#include "core/json_record.hpp"
#include "vqn-openstack/client.hpp"

namespace nalvo::shell::commands::agent {

namespace {

// The project and region a page hands the agent, in the record the daemon's cloud client keeps.
using AgentContext = vqn::openstack::VqnsContext;

core::Result<AgentContext> read_agent_context(const nlohmann::json& value) {
    namespace record = core::json_record;
    static constexpr std::array<record::Field<nlohmann::json, AgentContext>, 4> kFields{{
        record::field<&AgentContext::project_id, &read_text>("projectId"),
        record::field<&AgentContext::project_name, &read_text>("projectName"),
        record::field<&AgentContext::region_id, &read_text>("regionId"),
        record::field<&AgentContext::region_name, &read_text>("regionName"),
    }};
    return read_argument_record(value, "AgentContext", kFields);
}

struct RequestArgs {
    std::string base;
    std::string method;
    std::string path;
    std::optional<std::string> body;
};
struct ContextArgs {
    AgentContext context;
};
struct CallArgs {
    std::string method;
    std::string path;
    std::optional<std::string> body;
};

}  // namespace

void install(CommandRegistry& registry) {
    static constexpr std::array kRequestArgs{
        arg<&RequestArgs::base>("base"), arg<&RequestArgs::method>("method"), arg<&RequestArgs::path>("path"),
        arg<&RequestArgs::body>("body")};
    static constexpr std::array kContextArgs{arg<&ContextArgs::context, &read_agent_context>("context")};
    static constexpr std::array kCallArgs{arg<&CallArgs::method>("method"), arg<&CallArgs::path>("path"),
                                          arg<&CallArgs::body>("body")};
    registry.not_available_yet("agent_request", Runs::Task, kRequestArgs);
    registry.not_available_yet("agent_start", Runs::Task, kContextArgs);
    registry.not_available_yet("agent_context", Runs::Task, kContextArgs);
    registry.not_available_yet("agent_call", Runs::Task, kCallArgs);
}

}  // namespace nalvo::shell::commands::agent
