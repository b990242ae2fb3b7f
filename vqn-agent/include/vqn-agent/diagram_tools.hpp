// The diagram tools: the real topology as a checked architecture model, and the design proposals
// the model draws on the pages' working diagram (checked and normalised here, kept nowhere).
#pragma once

#include <string_view>

#include "vqn-agent/cloud_tools.hpp"
#include "vqn-openstack/topology.hpp"

namespace vqn::agent {

inline constexpr std::string_view kTopologyDiagramName = "topology_diagram";
inline constexpr std::string_view kDiagramDesignName = "diagram_design";
// The title of the topology diagram when the call names none, and the page it is drawn for.
inline constexpr std::string_view kTopologyDefaultTitle = "OpenStack topology";
inline constexpr std::string_view kTopologyOutput = "topology.html";

// The first rule the model breaks, in a fixed order: version and type, title, output path, preset,
// at least one component, component ids (well formed, then unique), boundaries (kind, then what
// they wrap), connection ends. InvalidInput with the rule's text.
[[nodiscard]] Result<void> validate_architecture_ir(const openstack::ArchitectureIr& ir);

// Safe; reads the current project's topology on every call and answers its checked model. The
// cloud's failures pass unchanged.
[[nodiscard]] ToolHandle topology_diagram_tool(ClientHandle client);
// Safe; a pure check of one proposal: the first broken rule is the error and nothing is drawn.
[[nodiscard]] ToolHandle diagram_design_tool();

}  // namespace vqn::agent
