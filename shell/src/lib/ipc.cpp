// Routes IPC requests to the permission check and the command dispatcher.
#include "shell/ipc.hpp"

#include <cstdio>

namespace nalvo::shell {

platform::IpcHandler make_ipc_handler(platform::WindowHost& host,
                                      std::shared_ptr<platform::StateRegistry> states) {
    return [&host, states](platform::IpcRequest request, platform::IpcReply reply) {
        if (request.invoke_key != host.invoke_key()) {
            std::fprintf(stderr, "IPC request dropped: the invoke key does not match\n");
            return;
        }
        reply.err("Command " + request.command + " not found");
    };
}

}  // namespace nalvo::shell
