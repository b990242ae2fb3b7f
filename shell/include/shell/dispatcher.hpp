// The application's fifty IPC commands: one table that says, per command, whether it runs at once
// or as a task, which states it uses and which arguments it takes; the dispatcher enforces all of
// it in one place and answers every call exactly once.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <string_view>

#include "core/runtime.hpp"
#include "platform/ipc.hpp"
#include "platform/state_registry.hpp"
#include "shell/command_args.hpp"
#include "shell/states.hpp"

namespace nalvo::platform {
class PluginHost;
}

namespace nalvo::shell {

namespace detail {
struct DispatcherTables;
}

// The answer of a body for commands whose later work is not built yet.
inline constexpr std::string_view kCommandNotAvailable = "command not available yet";
// A body that failed by throwing; its own text is used when it has one.
inline constexpr std::string_view kCommandFailed = "command failed";

// Where a failed call is logged: one warning line with the command and its error text.
inline constexpr std::string_view kCommandLogTarget = "nalvo_lib::commands";

// The type names the managed states are registered under.
inline constexpr std::string_view kUpdateStateName = "UpdateState";
inline constexpr std::string_view kPtyStateName = "PtyState";
inline constexpr std::string_view kS3StateName = "S3State";

enum class Runs : std::uint8_t { AtOnce, Task };

// Managed states a command is handed, looked up before its arguments are decoded.
enum StateNeed : std::uint8_t {
    kNoState = 0,
    kNeedsS3 = 1,
    kNeedsUpdate = 2,
    kNeedsPty = 4,
};

struct CommandSpec {
    std::string_view name;
    Runs runs;
    std::uint8_t states;            // StateNeed bits
    std::span<const ArgSpec> args;  // decoded in this order
};

// The fifty commands in the order names are compared.
std::span<const CommandSpec> command_table();

// What every command may reach besides its arguments. Set up once before the first call.
struct CommandContext {
    std::shared_ptr<platform::StateRegistry> states;
    core::Runtime* runtime = nullptr;  // tasks run here; required (the dispatcher refuses a context without)
    platform::PluginHost* host = nullptr;  // the window host, when there is one
    bool updater_enabled = false;          // the updater settings are complete
};

// One decoded call as a body sees it.
struct CommandCall {
    std::string_view name;  // the table's name
    Args args;
    platform::IpcPayload payload;                // as the page sent it (raw-body commands read it)
    std::map<std::string, std::string> headers;  // names in lower case
    platform::IpcCaller caller;
    CommandContext context;
    std::shared_ptr<S3State> s3;
    std::shared_ptr<UpdateState> update;
    std::shared_ptr<PtyState> pty;

    // The raw body, or nullptr when the page sent a JSON value.
    const std::string* raw_body() const;
};

// Success with a JSON value, or failure with a JSON value (a string for every command but the
// updater's install, whose failure is an object). Records keep their declared member order.
using CommandAnswer = std::expected<nlohmann::ordered_json, nlohmann::ordered_json>;

inline CommandAnswer answer_error(std::string_view text) {
    return std::unexpected(nlohmann::ordered_json(std::string(text)));
}

using AtOnceBody = std::function<CommandAnswer(CommandCall&)>;
// Task bodies await blocking work through core::blocking(*call.context.runtime, ...).
using TaskBody = std::function<boost::asio::awaitable<CommandAnswer>(CommandCall&)>;

// Plugging in a body, for example from a command family's own file:
//
//   dispatcher.install("save_download", AtOnceBody([](CommandCall& call) -> CommandAnswer {
//       auto path = save_download(call.args.text("fileName"), call.args.text("text"));
//       if (!path) return answer_error(path.error().message);
//       return path->string();
//   }));
//   dispatcher.install("vqns_renew", TaskBody([](CommandCall& call) -> asio::awaitable<CommandAnswer> {
//       co_return co_await core::blocking(*call.context.runtime, [] { return renew_blocking(); });
//   }));
//
// The arguments are already decoded as the table says; the body never sees a malformed call.
class Dispatcher {
public:
    // Every command starts with its built body (`s3_forget`, `s3_cancel`, `update_status`) or one
    // that answers kCommandNotAvailable.
    explicit Dispatcher(CommandContext context);
    ~Dispatcher();
    Dispatcher(const Dispatcher&) = delete;
    Dispatcher& operator=(const Dispatcher&) = delete;

    // Replace a command's body. Refused (false) for an unknown name or a body of the wrong kind for
    // the command. Install bodies before the first call; tasks already running keep their body.
    [[nodiscard]] bool set_body(std::string_view name, AtOnceBody body);
    [[nodiscard]] bool set_body(std::string_view name, TaskBody body);
    // set_body for the bodies the application itself installs: a refusal there is a fault of the
    // build, and ends the process with the command's name instead of leaving it unanswered.
    void install(std::string_view name, AtOnceBody body);
    void install(std::string_view name, TaskBody body);

    // True when `request.command` is one of the fifty: the call is then answered, at once or by its
    // task. False otherwise, and the call is left unanswered for the caller to refuse.
    bool invoke_handler(platform::IpcRequest request, platform::IpcReply reply);

    const CommandContext& context() const;

private:
    std::shared_ptr<detail::DispatcherTables> impl_;
};

// The position of `name` in the command table, or -1. Compares lengths, then bytes; allocates nothing.
int find_command(std::string_view name) noexcept;

// The built bodies.
CommandAnswer s3_forget(CommandCall& call);
CommandAnswer s3_cancel(CommandCall& call);
CommandAnswer update_status(CommandCall& call);

}  // namespace nalvo::shell
