// Strictly read JSON turned into a generic value, with repeated members refused at every depth
// (the generic parser would keep one of them silently).
#pragma once

#include "core/strict_json.hpp"
#include "vqn-agent/tool.hpp"

namespace vqn::agent::detail {

// The strict tree as a generic value; an object that names a member twice is refused.
[[nodiscard]] Result<json> to_json(const nalvo::core::strict_json::Value& value);

}  // namespace vqn::agent::detail
