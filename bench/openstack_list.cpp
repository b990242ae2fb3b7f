// A whole process that does what a user would ask the OpenStack command-line client for: sign in
// with a password and list the project's networks and servers. Benchmark use only; it takes the
// usual OS_* variables because that is how the command-line client it is compared with is fed.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "task_runner.hpp"
#include "vqn-openstack/client.hpp"
#include "vqn-openstack/records.hpp"

namespace {
std::optional<std::string> env(const char* name) {
    const char* v = std::getenv(name);
    return v ? std::optional<std::string>(v) : std::nullopt;
}
}  // namespace

int main() {
    using namespace vqn::openstack;
    OsCredentials c;
    c.auth_url = env("OS_AUTH_URL").value_or("");
    c.username = env("OS_USERNAME").value_or("");
    c.password = env("OS_PASSWORD").value_or("");
    c.project_name = env("OS_PROJECT_NAME");
    c.user_domain_name = env("OS_USER_DOMAIN_NAME");
    c.project_domain_name = env("OS_PROJECT_DOMAIN_NAME");
    c.region_name = env("OS_REGION_NAME");
    nalvo::core::Runtime runtime;
    auto client = nalvo::testing::run_task(OpenStackClient::connect(c, runtime), runtime);
    if (!client) {
        std::fprintf(stderr, "%s\n", client.error().full().c_str());
        return 1;
    }
    auto networks = testing::run((*client)->service_get("network", "/v2.0/networks"));
    if (!networks) {
        std::fprintf(stderr, "%s\n", networks.error().full().c_str());
        return 1;
    }
    auto servers = testing::run(list_servers(**client));
    if (!servers) {
        std::fprintf(stderr, "%s\n", servers.error().full().c_str());
        return 1;
    }
    std::printf("%zu networks, %zu servers\n", json_array_field(*networks, "networks").size(),
                servers->size());
    return 0;
}
