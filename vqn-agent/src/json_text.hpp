// The agent's JSON text in and out: compact text with invalid UTF-8 replaced, and strictly read
// text turned into a generic value with repeated members refused at every depth.
#pragma once

#include <string>
#include <string_view>

#include "core/strict_json.hpp"
#include "vqn-agent/tool.hpp"

namespace vqn::agent::detail {

// Compact JSON text; ill-formed UTF-8 in strings becomes U+FFFD instead of an exception.
std::string compact(const json& value);

// The strict tree as a generic value; an object that names a member twice is refused.
Result<json> to_json(const nalvo::core::strict_json::Value& value);

}  // namespace vqn::agent::detail
