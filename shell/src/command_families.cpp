// Every command family's declarations in one registry: the one place that knows all families.
#include "shell/command_families.hpp"

namespace nalvo::shell {

// Builds a fresh registry and lets each command family add its own entries, handing each just the
// part of the dependencies it takes. The vqns, k8s and vpn families share one VqnsDeps, so all
// three work on the same session that the agent family also receives.
CommandRegistry all_commands(const CommandDeps& deps) {
    CommandRegistry registry;
    const vqns::VqnsDeps service{deps.session};
    commands::app::install(registry, commands::AppDeps{deps.web_views});
    commands::s3::install(registry, deps.s3);
    commands::console::install(registry, deps.console);
    commands::agent::install(registry,
                             commands::agent::AgentDeps{deps.session, deps.app_data_dir, deps.agent});
    vqns::install(registry, service);
    commands::evidence::install(registry, commands::EvidenceDeps{deps.app_data_dir});
    commands::k8s::install(registry, service);
    commands::vpn::install(registry, service);
    commands::pty::install(registry, deps.pty);
    commands::update::install(registry, deps.update);
    return registry;
}

}  // namespace nalvo::shell
