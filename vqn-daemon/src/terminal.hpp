// The session's text terminal: one line of one of its six commands, the server commands run as
// tool calls through the terminal's agent.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <string>

#include "link.hpp"

namespace vqn::daemon {

// The task of a term message; `plan_mode` as it was when it was started.
[[nodiscard]] boost::asio::awaitable<void> run_terminal_line(std::string line,
                                                             std::shared_ptr<SessionLink> link,
                                                             std::uint64_t generation, bool plan_mode);

}  // namespace vqn::daemon
