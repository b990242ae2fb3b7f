// The local agent's commands: the daemon's address book, start, context and calls, declared with
// their arguments.
#pragma once

#include "shell/command_registry.hpp"

namespace nalvo::shell::commands::agent {

void install(CommandRegistry& registry);

}  // namespace nalvo::shell::commands::agent
