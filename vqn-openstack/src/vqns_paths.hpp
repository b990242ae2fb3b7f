// The pieces of an OpenStack path as the service-mode translation reads them, and the one way an
// id enters a service path.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "vqn-openstack/vqns.hpp"

namespace vqn::openstack {

// Trimmed of "/" at both ends and split at every "/"; empty pieces are kept, so "a//b" has three.
// A query is not cut off: a caller that ignores it cuts it first.
[[nodiscard]] std::vector<std::string> split_path_segments(std::string_view path);

// The id checked as a resource id and encoded as one path segment.
[[nodiscard]] Result<std::string> path_id(std::string_view id);

}  // namespace vqn::openstack
