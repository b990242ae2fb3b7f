// What the real-services fixture wrote for the openstack-labelled tests: the endpoints and
// credentials of the services it started, as KEY=VALUE lines of its openstack.env file.
#pragma once

#include <filesystem>
#include <map>
#include <string>

namespace nalvo::testing {

// The file named by NALVO_OPENSTACK_ENV, else the one the fixture writes under `binary_dir`.
std::filesystem::path openstack_env_file(const std::filesystem::path& binary_dir);
// Its KEY=VALUE lines (a line without "=" is skipped); empty when there is no such file.
std::map<std::string, std::string> read_openstack_env(const std::filesystem::path& binary_dir);

}  // namespace nalvo::testing
