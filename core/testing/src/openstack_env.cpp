// Reads the real-services fixture's openstack.env.
#include "core/testing/openstack_env.hpp"

#include <cstdlib>

#include "core/files.hpp"
#include "core/text.hpp"

namespace nalvo::testing {

// Reads NAME=value lines into a map, from the file an environment variable names or else from a
// fixed place under the given folder.
std::filesystem::path openstack_env_file(const std::filesystem::path& binary_dir) {
    if (const char* given = std::getenv("NALVO_OPENSTACK_ENV")) return given;
    return binary_dir / "vqn-openstack" / "openstack-services" / "openstack.env";
}

std::map<std::string, std::string> read_openstack_env(const std::filesystem::path& binary_dir) {
    std::map<std::string, std::string> env;
    const auto text = core::read_file(openstack_env_file(binary_dir));
    // An unreadable file gives an empty map, so callers cannot tell it from an empty one.
    if (!text) return env;
    std::size_t pos = 0;
    while (const auto line = core::text::next_line(*text, pos)) {
        const auto eq = line->find('=');
        // The first '=' splits the line: A=b=c stores "b=c" under A. Lines without one are
        // skipped, and a later duplicate wins.
        if (eq != std::string_view::npos)
            env[std::string(line->substr(0, eq))] = std::string(line->substr(eq + 1));
    }
    return env;
}

}  // namespace nalvo::testing
