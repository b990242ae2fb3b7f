// What the tests against the real services share: the endpoints and credentials the services
// fixture wrote, a test base that reads them and signs in, and unique names for what tests make.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <random>
#include <string>

#include "core/testing/openstack_env.hpp"
#include "core/testing/run_task.hpp"
#include "task_runner.hpp"
#include "vqn-openstack/client.hpp"

namespace vqn::openstack {

// KEY=VALUE lines of the file the up-script wrote.
inline std::map<std::string, std::string> services_env() {
    return nalvo::testing::read_openstack_env(NALVO_BINARY_DIR);
}

inline std::string unique_name(const std::string& prefix) {
    std::random_device rd;
    return prefix + "-" + std::to_string(rd() % 1000000);
}

class RealServices : public ::testing::Test {
protected:
    void SetUp() override {
        env_ = services_env();
        ASSERT_TRUE(env_.contains("OS_AUTH_URL")) << "the services fixture did not run (no openstack.env)";
    }

    OsCredentials alice() const {
        OsCredentials c;
        c.auth_url = env_.at("OS_AUTH_URL");
        c.username = env_.at("OS_USERNAME");
        c.password = env_.at("OS_PASSWORD");
        c.project_name = env_.at("OS_PROJECT_NAME");
        c.user_domain_name = "Default";
        c.project_domain_name = "Default";
        c.region_name = env_.at("OS_REGION_NAME");
        return c;
    }

    OsCredentials admin() const {
        OsCredentials c = alice();
        c.username = env_.at("OS_ADMIN_USERNAME");
        c.password = env_.at("OS_ADMIN_PASSWORD");
        c.project_name = env_.at("OS_ADMIN_PROJECT");
        return c;
    }

    std::shared_ptr<OpenStackClient> connect(OsCredentials c,
                                             std::shared_ptr<nalvo::core::Timing> timing = nullptr) {
        auto client =
            testing::run(OpenStackClient::connect(std::move(c), nalvo::testing::test_runtime(), timing));
        EXPECT_TRUE(client) << client.error().full();
        return client ? *client : nullptr;
    }

    std::map<std::string, std::string> env_;
};

}  // namespace vqn::openstack
