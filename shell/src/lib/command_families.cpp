// Every command family's declarations in one registry: the one place that knows all families.
#include "shell/command_families.hpp"

namespace nalvo::shell {

CommandRegistry all_commands(const CommandDeps& deps) {
    CommandRegistry registry;
    commands::app::install(registry, deps);
    commands::s3::install(registry, deps);
    commands::console::install(registry, deps);
    commands::agent::install(registry, deps);
    vqns::install(registry, deps);
    commands::evidence::install(registry, deps);
    commands::k8s::install(registry, deps);
    commands::vpn::install(registry, deps);
    commands::pty::install(registry, deps);
    commands::update::install(registry, deps);
    return registry;
}

}  // namespace nalvo::shell
