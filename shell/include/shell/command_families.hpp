// The command families and what their bodies are handed: each family declares its own commands
// into the registry, and the composition root, the one place that knows every family, installs
// them all before the dispatcher starts.
#pragma once

#include <memory>

#include "platform/web_view_ops.hpp"
#include "shell/command_registry.hpp"
#include "shell/commands/agent.hpp"
#include "shell/commands/app.hpp"
#include "shell/commands/console.hpp"
#include "shell/commands/evidence.hpp"
#include "shell/commands/k8s.hpp"
#include "shell/commands/pty.hpp"
#include "shell/commands/s3.hpp"
#include "shell/commands/update.hpp"
#include "shell/commands/vpn.hpp"
#include "shell/vqns/commands.hpp"
#include "shell/vqns/service_session.hpp"

namespace nalvo::shell {

// What the families' bodies need from the composition root, set up once at start-up; each
// family is handed its own part.
struct CommandDeps {
    // The window side of printing and the developer tools; without one no caller is a window.
    platform::WebViewOps* web_views = nullptr;
    // The application data folder as start-up looked it up; the evidence store lives in it.
    commands::AppDataDir app_data_dir = core::fail(std::string(commands::kNoAppDataDir));
    // The one service session: sign-in, the gate and everything that calls the service through it.
    std::shared_ptr<vqns::ServiceSession> session;
    // How new terminals start.
    PtyOptions pty;
    // The file choosers, the transfer service and the progress events of the object-storage
    // transfers.
    commands::S3Deps s3;
    // The windows the console command opens and drives, and its watchdog's waits.
    commands::ConsoleDeps console;
    // The updater's settings, executable, restart and progress events.
    commands::update::UpdateDeps update;
    // How the local agent daemon is started and reached.
    commands::agent::AgentOptions agent;
};

// Every family's commands: the registry the dispatcher takes.
CommandRegistry all_commands(const CommandDeps& deps);

}  // namespace nalvo::shell
