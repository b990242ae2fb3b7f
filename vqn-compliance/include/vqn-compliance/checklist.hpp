// The compliance checklist shown with an approval request of a write tool: per tool a few clauses
// of the standard or the cloud-platform draft, resolved at the protection level, each with what
// the user confirms and the requirement's own text.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vqn-compliance/controls.hpp"

namespace vqn::compliance {

// One clause of a checklist at one level.
struct ChecklistEntry {
    std::string_view std_name;  // STANDARD_NAME or CLOUD_STANDARD_NAME
    std::string clause;
    std::string title;
    std::string topic;  // empty for a draft clause
    std::string_view check;
    // The requirement's text; none for a draft clause or a requirement without text.
    std::optional<std::string> text;

    friend bool operator==(const ChecklistEntry&, const ChecklistEntry&) = default;
};

// The reference an entry stands for (its first four fields).
[[nodiscard]] RefOut checklist_ref(const ChecklistEntry& entry);

// {"check", "clause", "std", "text" (null when none), "title", "topic"}.
[[nodiscard]] nlohmann::json checklist_entry_json(const ChecklistEntry& entry);

// The checklist of a call of `tool` at `level`: the tool's own items (the exact name picks them;
// any other name gets the one default item), those that do not resolve at the level left out.
// Never fails; pure.
[[nodiscard]] std::vector<ChecklistEntry> tool_checklist(std::uint8_t level, std::string_view tool);

}  // namespace vqn::compliance
