// The command names and the one place that runs a declared command: name lookup, the start-up
// check of the registry, at-once versus task, and the boundary that answers every call exactly once.
#include "shell/dispatcher.hpp"

#include <fmt/format.h>

#include <array>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <vector>

#include "command_log.hpp"
#include "core/fatal.hpp"
#include "core/json.hpp"
#include "platform/plugin_host.hpp"

namespace nalvo::shell {

namespace {

constexpr std::array<std::string_view, 50> kNames{{
    "get_system_language",
    "s3_pick_upload",
    "s3_pick_save",
    "s3_forget",
    "s3_upload",
    "s3_download",
    "s3_cancel",
    "get_app_info",
    "print_page",
    "open_console",
    "devtools_available",
    "toggle_devtools",
    "save_download",
    "save_download_bytes",
    "agent_request",
    "agent_start",
    "agent_context",
    "agent_call",
    "vqns_login",
    "vqns_request",
    "vqns_restore",
    "vqns_logout",
    "vqns_set_auto_renew",
    "vqns_renew",
    "vqns_switch_org",
    "vqns_session_exp",
    "vqns_mfa_verify",
    "vqns_mfa_cancel",
    "vqns_password_change",
    "vqns_mfa_enroll_start",
    "vqns_mfa_enroll_complete",
    "vqns_recovery_ack",
    "vqns_password_forgot",
    "vqns_password_reset",
    "evidence_save",
    "evidence_open",
    "evidence_delete",
    "dossier_export",
    "k8s_kubeconfig",
    "vpn_peer_config",
    "pty_open",
    "pty_write",
    "pty_ack",
    "pty_resize",
    "pty_detach",
    "pty_close",
    "update_status",
    "update_check",
    "update_install",
    "update_show_app",
}};

constexpr std::size_t kCommandCount = kNames.size();

// The one command whose failure is a record rather than a text.
constexpr std::string_view kObjectErrorCommand = "update_install";

void deliver(const platform::IpcReply& reply, std::string_view command, CommandAnswer answer) {
    if (!answer) log_command_failure(command, answer.error());
    if (answer) {
        reply.ok(std::move(*answer));
    } else if (answer.error().is_string() || command == kObjectErrorCommand) {
        reply.err(std::move(answer.error()));
    } else {
        // Every other command fails with text only; a body that returned a value is answered with
        // that value written as text.
        reply.err(core::dump(answer.error()));
    }
}

void deliver_failure(const platform::IpcReply& reply, std::string_view command, std::exception_ptr failure) {
    std::string text(kCommandFailed);
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& e) {
        if (*e.what()) text = e.what();
    } catch (...) {
    }
    log_command_failure(command, std::string_view(text));
    reply.err(std::move(text));
}

// The call as its body sees it; the body itself looks up its state and decodes its arguments.
CommandCall make_call(std::string_view name, const CommandContext& context, platform::IpcRequest&& request) {
    return CommandCall{
        name,    std::move(request.payload), std::move(request.headers), std::move(request.caller),
        context, request.arguments_too_deep};
}

}  // namespace

namespace detail {

struct DispatcherTables {
    CommandContext context;
    // By position in kNames.
    std::array<CommandEntry, kCommandCount> entries;
};

}  // namespace detail

std::span<const std::string_view> command_names() {
    return kNames;
}

int find_command(std::string_view name) noexcept {
    for (std::size_t i = 0; i < kNames.size(); ++i) {
        const auto candidate = kNames[i];
        if (candidate.size() == name.size() &&
            std::char_traits<char>::compare(candidate.data(), name.data(), name.size()) == 0)
            return static_cast<int>(i);
    }
    return -1;
}

core::Result<void> check_registry(const CommandRegistry& registry) {
    std::array<bool, kCommandCount> declared{};
    for (const auto& entry : registry.entries()) {
        const int i = find_command(entry.name);
        if (i < 0)
            return core::fail(fmt::format("command {} is not one of the application's commands", entry.name));
        if (declared[static_cast<std::size_t>(i)])
            return core::fail(fmt::format("command {} is declared twice", entry.name));
        const bool has_body =
            entry.runs == Runs::AtOnce ? static_cast<bool>(entry.at_once) : (entry.task || entry.blocking);
        if (!has_body) return core::fail(fmt::format("command {} has no body", entry.name));
        declared[static_cast<std::size_t>(i)] = true;
    }
    for (std::size_t i = 0; i < kCommandCount; ++i)
        if (!declared[i])
            return core::fail(
                fmt::format("command {} has no body and is not declared as not available yet", kNames[i]));
    return {};
}

const std::string* CommandCall::raw_body() const {
    const auto* raw = std::get_if<platform::RawBytes>(&payload);
    return raw ? &raw->data : nullptr;
}

ChannelOpener CommandCall::channel_opener() const {
    if (!context.host) return {};
    return
        [host = context.host, caller = caller](std::uint32_t id) { return host->open_channel(caller, id); };
}

void CommandRegistry::forget_for_test(std::string_view name) {
    std::erase_if(entries_, [&](const CommandEntry& e) { return e.name == name; });
}

void CommandRegistry::declare_unavailable(std::string_view name, Runs runs, std::string_view state,
                                          AtOnceBody check) {
    CommandEntry entry{name, runs, state, false, {}, {}, {}};
    if (runs == Runs::AtOnce) {
        entry.at_once = std::move(check);
    } else {
        entry.task = [check = std::move(check)](CommandCall& call) -> boost::asio::awaitable<CommandAnswer> {
            co_return check(call);
        };
    }
    add(std::move(entry));
}

Dispatcher::Dispatcher(CommandContext context, CommandRegistry registry)
    : impl_(std::make_shared<detail::DispatcherTables>()) {
    // Bodies reach the blocking pool through the context, so it always names a runtime.
    if (!context.runtime) core::fatal("dispatcher: the command context names no runtime");
    if (auto checked = check_registry(registry); !checked)
        core::fatal(fmt::format("dispatcher: {}", checked.error().message));
    impl_->context = std::move(context);
    for (auto& entry : std::move(registry).take_entries()) {
        const auto i = static_cast<std::size_t>(find_command(entry.name));
        entry.name = kNames[i];
        impl_->entries[i] = std::move(entry);
    }
}

Dispatcher::~Dispatcher() = default;

const CommandContext& Dispatcher::context() const {
    return impl_->context;
}

namespace {

// Runs a body that answers when it returns: an at-once body on the calling thread, a blocking
// task's on the pool.
void run_to_answer(const detail::DispatcherTables& impl, std::size_t index, const AtOnceBody& body,
                   platform::IpcRequest&& request, const platform::IpcReply& reply) {
    const std::string_view name = kNames[index];
    try {
        auto call = make_call(name, impl.context, std::move(request));
        deliver(reply, name, body(call));
    } catch (...) {
        deliver_failure(reply, name, std::current_exception());
    }
}

// The task keeps the dispatcher's tables alive and copies its body, so replacing a body or
// destroying the dispatcher never pulls the ground from under a running command.
boost::asio::awaitable<void> run_task(std::shared_ptr<const detail::DispatcherTables> impl, std::size_t index,
                                      platform::IpcRequest request, platform::IpcReply reply) {
    const std::string_view name = kNames[index];
    std::exception_ptr failure;
    try {
        TaskBody body = impl->entries[index].task;
        CommandCall call = make_call(name, impl->context, std::move(request));
        CommandAnswer answer = co_await body(call);
        deliver(reply, name, std::move(answer));
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) deliver_failure(reply, name, failure);
}

}  // namespace

bool Dispatcher::invoke_handler(platform::IpcRequest request, platform::IpcReply reply) {
    const int index = find_command(request.command);
    if (index < 0) return false;
    const auto i = static_cast<std::size_t>(index);
    const CommandEntry& entry = impl_->entries[i];
    if (entry.runs == Runs::AtOnce) {
        run_to_answer(*impl_, i, entry.at_once, std::move(request), reply);
        return true;
    }
    core::Runtime& runtime = *impl_->context.runtime;
    try {
        if (entry.blocking) {
            // The job keeps the tables alive and runs its own copy of the body, as a task does.
            runtime.blocking_pool().post(
                [impl = impl_, i, body = entry.blocking, request = std::move(request), reply]() mutable {
                    run_to_answer(*impl, i, body, std::move(request), reply);
                });
        } else {
            runtime.spawn(run_task(impl_, i, std::move(request), reply));
        }
    } catch (...) {
        deliver_failure(reply, kNames[i], std::current_exception());
    }
    return true;
}

}  // namespace nalvo::shell
