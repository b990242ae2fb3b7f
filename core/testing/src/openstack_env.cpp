// Reads the real-services fixture's openstack.env.
#include "core/testing/openstack_env.hpp"

#include <cstdlib>
#include <fstream>

namespace nalvo::testing {

std::filesystem::path openstack_env_file(const std::filesystem::path& binary_dir) {
    if (const char* given = std::getenv("NALVO_OPENSTACK_ENV")) return given;
    return binary_dir / "vqn-openstack" / "openstack-services" / "openstack.env";
}

std::map<std::string, std::string> read_openstack_env(const std::filesystem::path& binary_dir) {
    std::map<std::string, std::string> env;
    std::ifstream in(openstack_env_file(binary_dir));
    std::string line;
    while (std::getline(in, line)) {
        const auto eq = line.find('=');
        if (eq != std::string::npos) env[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return env;
}

}  // namespace nalvo::testing
