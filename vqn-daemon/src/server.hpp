// The server's entry for the start, which hands over the task group its sampler already runs in.
#pragma once

#include <memory>

#include "core/task_group.hpp"
#include "vqn-daemon/daemon.hpp"

namespace vqn::daemon {

[[nodiscard]] Result<DaemonHandle> serve_state(std::shared_ptr<DaemonState> state, ServeOptions options,
                                               std::unique_ptr<nalvo::core::TaskGroup> group);

}  // namespace vqn::daemon
