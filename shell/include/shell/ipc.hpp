// The shell's answer to every IPC request from the pages.
#pragma once

#include <memory>

#include "platform/ipc.hpp"
#include "platform/state_registry.hpp"
#include "platform/window_host.hpp"

namespace nalvo::shell {

platform::IpcHandler make_ipc_handler(platform::WindowHost& host,
                                      std::shared_ptr<platform::StateRegistry> states);

}  // namespace nalvo::shell
