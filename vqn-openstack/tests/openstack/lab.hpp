// What tests against the real services build on: the run's one external network and a bootable
// image. Test programs run at once, so the external network is made under a lock they share.
#pragma once

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <string>

#include "core/json.hpp"
#include "services.hpp"
#include "vqn-openstack/writes.hpp"

namespace vqn::openstack::testing {

// Holds an exclusive lock on a file of the build tree for as long as it lives.
class RunLock {
public:
    explicit RunLock(const std::string& name)
        : fd_(::open((std::string(NALVO_BINARY_DIR) + "/" + name).c_str(), O_CREAT | O_RDWR | O_CLOEXEC,
                     0600)) {
        EXPECT_GE(fd_, 0) << name;
        if (fd_ >= 0) {
            EXPECT_EQ(::flock(fd_, LOCK_EX), 0);
        }
    }
    ~RunLock() {
        if (fd_ >= 0) ::close(fd_);
    }
    RunLock(const RunLock&) = delete;
    RunLock& operator=(const RunLock&) = delete;

private:
    int fd_;
};

// The external network of the run with its subnet, made by the admin the first time it is asked
// for (a flat network holds its physical network alone, so a second one would be refused).
inline std::string external_network(OpenStackClient& admin) {
    RunLock lock("openstack-external-network.lock");
    auto listed = run(admin.service_get("network", "/v2.0/networks?router:external=true"));
    EXPECT_TRUE(listed) << listed.error().full();
    const json answer = listed.value_or(json());  // held: the span below points into it
    for (const auto& n : json_array_field(answer, "networks")) {
        const std::string* id = nalvo::core::json_text(nalvo::core::json_get(n, "id"));
        if (id && nalvo::core::json_true(nalvo::core::json_get(n, "router:external"))) return *id;
    }
    auto net = run(service_post(admin, "network", "/v2.0/networks",
                                json{{"network",
                                      {{"name", "public"},
                                       {"router:external", true},
                                       {"provider:network_type", "flat"},
                                       {"provider:physical_network", "public"}}}}));
    if (!net) {
        ADD_FAILURE() << net.error().full();
        return {};
    }
    const std::string* made_id =
        nalvo::core::json_text(nalvo::core::json_get(nalvo::core::json_get(*net, "network"), "id"));
    const std::string id = made_id ? *made_id : "";
    auto subnet = run(service_post(admin, "network", "/v2.0/subnets",
                                   json{{"subnet",
                                         {{"network_id", id},
                                          {"cidr", "203.0.113.0/24"},
                                          {"ip_version", 4},
                                          {"enable_dhcp", false},
                                          {"name", "public-v4"}}}}));
    EXPECT_TRUE(subnet) << subnet.error().full();
    return id;
}

// A small raw image the client's project can boot from.
inline std::string make_image(OpenStackClient& client) {
    const std::string glance = client.endpoint_url("image").value_or("");
    auto made = run(
        client.send_with_reauth("POST", glance + "/v2/images",
                                json{{"name", "img"}, {"disk_format", "raw"}, {"container_format", "bare"}}));
    if (!made) {
        ADD_FAILURE() << made.error().full();
        return {};
    }
    const json image = response_json(*made).value_or(json());
    const std::string* image_id = nalvo::core::json_text(nalvo::core::json_get(image, "id"));
    const std::string id = image_id ? *image_id : "";
    http::Request upload;
    upload.method = "PUT";
    upload.url = glance + "/v2/images/" + id + "/file";
    upload.headers = {{"X-Auth-Token", client.token()}, {"Content-Type", "application/octet-stream"}};
    upload.body = std::string(4096, 'x');
    auto uploaded = client.web_client().send(upload);
    EXPECT_TRUE(uploaded && uploaded->status == 204);
    return id;
}

}  // namespace vqn::openstack::testing
