// The compliance engine in the agents' terms: its two queries as tools, the audit log's own chain
// check for the engine's evidence, and the compliance facts of the agents' system prompt.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "vqn-agent/prompt.hpp"
#include "vqn-agent/tool.hpp"
#include "vqn-compliance/audit_facts.hpp"
#include "vqn-compliance/settings.hpp"

namespace vqn::daemon {

// compliance_check and tcvn_lookup over the engine's state: risk safe for any arguments; a call
// answers what the engine answers at the level stored when it runs, and never fails.
[[nodiscard]] agent::ToolHandle compliance_check_tool(
    std::shared_ptr<const compliance::ComplianceState> state);
[[nodiscard]] agent::ToolHandle tcvn_lookup_tool(std::shared_ptr<const compliance::ComplianceState> state);

// The agent's own verifier of its audit log, reported in the engine's record.
[[nodiscard]] compliance::ChainCheck audit_chain_check(std::string_view log_text,
                                                       std::optional<std::string_view> anchor_text);

// The compliance facts the system prompt quotes at `level`. They depend on the level alone, so the
// facts of levels 1 to 5 are made once, together, and every turn after shares them.
[[nodiscard]] std::shared_ptr<const agent::PromptFacts> compliance_prompt_facts(std::uint8_t level);

}  // namespace vqn::daemon
