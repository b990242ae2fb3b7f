// Routing of one IPC call after its permission verdict.
#include "shell/ipc_entry.hpp"

#include "platform/plugin_host.hpp"

namespace nalvo::shell {

IpcEntry::IpcEntry(IpcAuthority authority, Dispatcher& dispatcher, PluginContext plugins)
    : authority_(std::move(authority)), dispatcher_(dispatcher), plugins_(std::move(plugins)) {}

void IpcEntry::handle(platform::IpcRequest request, platform::IpcReply reply) {
    const IpcVerdict verdict = authorize_ipc_command(request, authority_);
    // Arguments too deep to read are refused once the call may be answered at all, whichever
    // command it names (the dispatcher refuses them for its own commands).
    auto refuse_too_deep = [&] {
        if (!request.arguments_too_deep) return false;
        reply.err(std::string(kArgumentsTooDeep));
        return true;
    };
    switch (verdict.decision) {
        case IpcDecision::Drop:
            return;
        case IpcDecision::Refuse:
            reply.err(verdict.refusal);
            return;
        case IpcDecision::ToPlugin:
            if (refuse_too_deep()) return;
            handle_plugin_command(plugins_, request, std::move(reply));
            return;
        case IpcDecision::ToChannelFetch:
            if (refuse_too_deep()) return;
            if (plugins_.host)
                plugins_.host->fetch_channel_data(std::move(request), std::move(reply));
            else
                reply.err(std::string(kPluginCommandUnavailable));
            return;
        case IpcDecision::ToDispatcher:
            if (find_command(request.command) < 0) {
                reply.err(command_not_found_text(request.command));
                return;
            }
            dispatcher_.invoke_handler(std::move(request), std::move(reply));
            return;
    }
}

}  // namespace nalvo::shell
