// The IPC entry of the window host: every call a page makes passes the permission check and then
// goes to its plugin command, the channel-data fetch or the command dispatcher.
#pragma once

#include "platform/ipc.hpp"
#include "shell/dispatcher.hpp"
#include "shell/permissions.hpp"
#include "shell/plugin_commands.hpp"

namespace nalvo::shell {

class IpcEntry {
public:
    // `dispatcher` must outlive the entry.
    IpcEntry(IpcAuthority authority, Dispatcher& dispatcher, PluginContext plugins);

    // The host's handler for one call. A dropped call is never answered; every other call is
    // answered exactly once (refusal, plugin answer, command answer or "Command X not found").
    void handle(platform::IpcRequest request, platform::IpcReply reply);

    const IpcAuthority& authority() const { return authority_; }

private:
    IpcAuthority authority_;
    Dispatcher& dispatcher_;
    PluginContext plugins_;
};

}  // namespace nalvo::shell
