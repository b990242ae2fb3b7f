// The assembled shell: the window host serving the embedded pages, the plugin host over its
// windows, the dispatcher with every built command body, and the IPC entry between them.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>

#include "platform/state_registry.hpp"
#include "platform/web_view_ops.hpp"
#include "platform/window_host.hpp"
#include "platform/window_ops.hpp"
#include "platform/window_plugin_host.hpp"
#include "shell/app_context.hpp"
#include "shell/command_families.hpp"
#include "shell/commands/console.hpp"
#include "shell/commands/s3.hpp"
#include "shell/commands/update.hpp"
#include "shell/dispatcher.hpp"
#include "shell/ipc_entry.hpp"

namespace nalvo::shell {

struct ShellOptions {
    const AssetTables* assets = nullptr;
    std::string csp;
    std::vector<std::string> never_extend;
    std::filesystem::path website_data_dir;  // empty: nothing kept between runs
    std::shared_ptr<platform::StateRegistry> states;
    bool updater_enabled = false;
    core::Runtime* runtime = nullptr;               // tasks and blocking work run here; required
    std::shared_ptr<vqns::ServiceSession> session;  // the one service session; required
    // The application data folder as start-up looked it up once (the evidence store lives in it).
    commands::AppDataDir app_data_dir = core::fail(std::string(commands::kNoAppDataDir));
    // How accepted links reach the desktop; the desktop's default handler when empty.
    std::function<core::Result<void>(const std::string&)> launch_uri;
    // Lets window tests reach a loopback object store under its real name.
    commands::TransferSeamForTest transfer_seam_for_test;
    // The console watchdog's waits; unset, its thread sleeps for real.
    commands::ConsoleSleep console_sleep;
    // The updater commands' settings, executable and restart; the emitter is the shell's own.
    commands::update::UpdateDeps update;
    // How new terminals start; the user's shell when left as it is.
    PtyOptions pty;
    // How the local agent daemon starts: the model it begins with ("none"; window tests choose
    // "demo") and where it keeps the model's key.
    commands::agent::AgentOptions agent;
};

class ShellApp {
public:
    explicit ShellApp(ShellOptions options);
    ~ShellApp();
    ShellApp(const ShellApp&) = delete;
    ShellApp& operator=(const ShellApp&) = delete;

    platform::WindowHost& host() { return host_; }
    platform::WindowPluginHost& plugin_host() { return plugin_host_; }
    Dispatcher& dispatcher() { return dispatcher_; }
    // The receiver of every bridge call; a benchmark wraps it to time calls on the native side.
    IpcEntry& entry() { return entry_; }

private:
    // What the command families are handed; built once the host and the plugin host exist.
    CommandDeps command_deps();

    ShellOptions options_;
    platform::WindowHost host_;
    platform::WindowPluginHost plugin_host_;
    platform::WindowWebViewOps web_view_ops_;
    // Shared with the console windows' watchdogs, which may outlive the shell.
    std::shared_ptr<platform::HostWindowOps> window_ops_;
    Dispatcher dispatcher_;
    IpcEntry entry_;
};

// Options from the application context, as start-up uses them.
// `app_data_dir` is the folder taken once at start, or why it could not be found.
ShellOptions shell_options(const AppContext& context, std::shared_ptr<platform::StateRegistry> states,
                           bool updater_enabled, const commands::AppDataDir& app_data_dir,
                           std::shared_ptr<vqns::ServiceSession> session);

}  // namespace nalvo::shell
