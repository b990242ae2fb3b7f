// Start-up and the run loop: the shared states, the context thread, the log writer,
// the "main" window and its setup step, and what happens at exit.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/state_registry.hpp"
#include "platform/window_host.hpp"
#include "shell/app_context.hpp"
#include "shell/asset_tables.hpp"
#include "shell/updater_config.hpp"

namespace nalvo::shell {

inline constexpr std::string_view kThreadFailed = "unable to create thread with 8MiB stack";
inline constexpr std::string_view kBuildFailed = "error while building Nalvo";
inline constexpr std::size_t kContextStackSize = 8 * 1024 * 1024;

// Registers UpdateState, PtyState and S3State, in that order, each in its initial form.
void register_states(platform::StateRegistry& registry);

enum class RunEvent { Ready, ExitRequested, Exit, Other };

// Acts on the exit event only: every open terminal is closed.
void on_run_event(platform::StateRegistry& registry, RunEvent event) noexcept;

// Closes every open terminal: at exit, before a restart, and when the main window, whose pages
// alone reach the terminals, closes.
void close_terminals(platform::StateRegistry& registry) noexcept;

// Runs `fn` on a fresh thread with a stack of `stack_size` bytes and waits for it; false when the
// thread cannot be created.
bool run_on_thread_with_stack(std::size_t stack_size, const std::function<void()>& fn);

// Builds the context on a fresh thread with an 8 MiB stack and waits for it; nothing when the
// thread cannot be created.
std::optional<AppContext> build_context_on_thread(const AssetTables& assets,
                                                  std::size_t stack_size = kContextStackSize);

// The window labelled "main", or nothing.
platform::Window* main_webview_window(platform::WindowHost& host);

// The setup step: tunes the "main" web view, then maximizes and shows the window. Never fails.
void setup_app(platform::WindowHost& host);

// Builds and runs the whole shell; the process ends inside (exit code of the event loop).
[[noreturn]] void run(const AssetTables& assets);

}  // namespace nalvo::shell
