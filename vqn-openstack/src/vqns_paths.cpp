// The service-mode translation's path splitter and the path form of an id.
#include "vqns_paths.hpp"

#include "vqn-openstack/client.hpp"

namespace vqn::openstack {

std::vector<std::string> split_path_segments(std::string_view path) {
    while (!path.empty() && path.front() == '/') path.remove_prefix(1);
    while (!path.empty() && path.back() == '/') path.remove_suffix(1);
    std::vector<std::string> out;
    std::size_t start = 0;
    // The body runs at least once, so "" and "/" both give one empty segment, never an empty list.
    while (true) {
        const std::size_t end = path.find('/', start);
        out.emplace_back(
            path.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    return out;
}

// A failed check returns its error before any path is built from the id, and it is the value
// returned by the check that gets encoded, not the raw argument.
Result<std::string> path_id(std::string_view id) {
    auto valid = validate_resource_id(id);
    if (!valid) return std::unexpected(std::move(valid.error()));
    return encode_path_segment(*valid);
}

}  // namespace vqn::openstack
