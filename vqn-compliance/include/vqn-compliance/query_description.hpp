// How one of the engine's queries presents itself to a language model that may call it.
#pragma once

#include <nlohmann/json.hpp>
#include <string_view>

namespace vqn::compliance {

// The query's name, what the model is told it is for, and the JSON schema of its arguments.
struct QueryDescription {
    std::string_view name;
    std::string_view description;
    nlohmann::json parameters;
};

}  // namespace vqn::compliance
