// The application's fifty IPC commands: the one list of their names in the order they are
// compared, the start-up check that the registry declares each of them exactly once, and the one
// place that runs a call at once or as a task and answers it exactly once.
#pragma once

#include <array>
#include <memory>
#include <span>
#include <string_view>

#include "core/error.hpp"
#include "platform/ipc.hpp"
#include "shell/command_registry.hpp"

namespace nalvo::shell {

namespace detail {
struct DispatcherTables;
}

// A body that failed by throwing; its own text is used when it has one.
inline constexpr std::string_view kCommandFailed = "command failed";

// Where a failed call is logged: one warning line with the command and its error text.
inline constexpr std::string_view kCommandLogTarget = "nalvo_lib::commands";

// The fifty command names in the order names are compared.
std::span<const std::string_view> command_names();

// The position of `name` in command_names(), or -1. Compares lengths, then bytes; allocates nothing.
int find_command(std::string_view name) noexcept;

// Whether the registry declares every one of the fifty names exactly once, each with a body or as
// not available yet, and nothing else. The failure names the first fault found.
[[nodiscard]] core::Result<void> check_registry(const CommandRegistry& registry);

class Dispatcher {
public:
    // Takes the finished registry; one that fails check_registry stops the program, as does a
    // context without a runtime.
    Dispatcher(CommandContext context, CommandRegistry registry);
    ~Dispatcher();
    Dispatcher(const Dispatcher&) = delete;
    Dispatcher& operator=(const Dispatcher&) = delete;

    // True when `request.command` is one of the fifty: the call is then answered, at once or by its
    // task. False otherwise, and the call is left unanswered for the caller to refuse.
    bool invoke_handler(platform::IpcRequest request, platform::IpcReply reply);

    const CommandContext& context() const;

private:
    std::shared_ptr<detail::DispatcherTables> impl_;
};

}  // namespace nalvo::shell
