// The daemon's road to the service API as it runs in the application: a service-mode cloud client
// whose transport is the shell's, so every request passes the real gate with a signed-in session
// whose cloud base URL is a scripted peer. Waits run on a manual clock.
#pragma once

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/testing/jwt.hpp"
#include "core/testing/manual_timing.hpp"
#include "core/testing/run_task.hpp"
#include "core/testing/scripted_peer.hpp"
#include "platform/credential_store.hpp"
#include "shell/commands/agentd_transport.hpp"
#include "shell/vqns/service_session.hpp"
#include "vqn-openstack/client.hpp"
#include "vqn-openstack/vqns.hpp"

namespace service_mode_test {

namespace vqns = nalvo::shell::vqns;
namespace os = vqn::openstack;
using nalvo::testing::ScriptedAnswer;
using nlohmann::json;

inline constexpr const char* kScope = "/api/v1/projects/p1/regions/r1";

inline constexpr const char* kLoginPath = "/api/v1/auth/login";

// A service session of the test's own (system clock, memory store, nothing kept between runs).
inline std::unique_ptr<vqns::ServiceSession> new_session() {
    return std::make_unique<vqns::ServiceSession>(
        vqns::ServiceSessionDeps{nalvo::core::system_clock(),
                                 std::make_shared<nalvo::platform::MemoryCredentialStore>(),
                                 std::nullopt,
                                 {}});
}

// Signs `session` in as the pages do, against `peer` as both identity and cloud service; the access
// token carries `claims`. The sign-in's own request is then forgotten by the peer.
inline void sign_in(vqns::ServiceSession& session, nalvo::testing::ScriptedPeer& peer,
                    json claims = {{"aud", "nalvo"}, {"sub", "u-1"}}) {
    const json tokens = {{"accessToken", nalvo::testing::make_jwt(claims)}, {"refreshToken", "r"}};
    peer.replace("POST", kLoginPath, ScriptedAnswer::json(200, tokens.dump()));
    vqns::VqnsConfig config;
    config.iam = peer.base_url();
    config.cloud = peer.base_url();
    config.login_path = kLoginPath;
    config.refresh_path = "/api/v1/auth/refresh";
    auto signed_in = session.login(config, "a@example.com", "pw", false);
    if (!signed_in || signed_in->status != 200) throw std::runtime_error("the test sign-in failed");
    peer.clear_requests();
}

template <class T>
T run(boost::asio::awaitable<T> task) {
    return nalvo::testing::run_task(std::move(task), nalvo::testing::test_runtime());
}

// The peer, a session signed in against it, and a service-mode client over the shell's transport
// scoped to project p1 in region r1.
struct GateService {
    nalvo::testing::ScriptedPeer peer;
    std::unique_ptr<vqns::ServiceSession> session = new_session();
    std::shared_ptr<nalvo::testing::ManualTiming> timing = std::make_shared<nalvo::testing::ManualTiming>();
    std::shared_ptr<nalvo::shell::ShellTransport> transport =
        std::make_shared<nalvo::shell::ShellTransport>(*session, nalvo::testing::test_runtime());
    std::shared_ptr<os::VqnsBackend> backend;
    std::shared_ptr<os::OpenStackClient> client;

    explicit GateService(os::VqnsContext context = {"p1", "Project One", "r1", "Region One"},
                         std::chrono::nanoseconds wait_limit = os::kOperationWaitLimit)
        : backend(std::make_shared<os::VqnsBackend>(transport, std::move(context), timing, wait_limit)),
          client(os::OpenStackClient::service_mode(backend, nalvo::testing::test_runtime())) {
        sign_in(*session, peer);
    }
    GateService(const GateService&) = delete;
    GateService& operator=(const GateService&) = delete;

    // Answers GET of a scoped resource (query ignored) with {"items": items}.
    void list(const std::string& resource, json items) {
        peer.on("GET", std::string(kScope) + "/" + resource,
                ScriptedAnswer::json(200, json{{"items", std::move(items)}}.dump()));
    }
    // Answers GET of a scoped resource with this status and body.
    void answer(const std::string& resource, unsigned status, std::string body) {
        peer.on("GET", std::string(kScope) + "/" + resource, ScriptedAnswer::json(status, std::move(body)));
    }

    os::Result<json> get(std::string service, std::string path) {
        return run(client->service_get(std::move(service), std::move(path)));
    }
    std::vector<std::string> paths() const {
        std::vector<std::string> out;
        for (const auto& r : peer.requests()) out.push_back(r.target);
        return out;
    }
};

}  // namespace service_mode_test
