// The server's entry for the start and for assembled daemons: the parts to serve and the task
// group the start's sampler already runs in.
#pragma once

#include <memory>

#include "core/task_group.hpp"
#include "vqn-daemon/daemon.hpp"

namespace vqn::daemon {

[[nodiscard]] Result<DaemonHandle> serve_parts(std::shared_ptr<const DaemonParts> parts, ServeOptions options,
                                               std::unique_ptr<nalvo::core::TaskGroup> group);

}  // namespace vqn::daemon
