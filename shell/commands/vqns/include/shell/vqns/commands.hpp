// The service session's commands: sign-in and its steps, renewal, the gated request, restore and
// sign-out, and the reader of the service addresses a page hands in.
#pragma once

#include <memory>
#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "shell/command_registry.hpp"
#include "shell/vqns/config.hpp"
#include "shell/vqns/service_session.hpp"

namespace nalvo::shell::vqns {

// The record as a page passes it, in the argument wording: it is called "struct VqnsConfig" and
// its array form has 9 elements.
[[nodiscard]] core::Result<VqnsConfig> read_vqns_config(const nlohmann::json& value);

// What the commands that reach the service are handed: the one service session (required).
struct VqnsDeps {
    std::shared_ptr<ServiceSession> session;
};

void install(CommandRegistry& registry, const VqnsDeps& deps);

}  // namespace nalvo::shell::vqns
