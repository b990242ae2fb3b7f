// A scripted OpenStack for the cloud tools: one peer standing for Keystone ("/v3"), Nova
// ("/compute"), Neutron ("/network") and Glance ("/image"), and a client signed in to project
// "demo" (p-1) whose waits run on a manual clock.
#pragma once

#include <string>
#include <vector>

#include "core/testing/manual_timing.hpp"
#include "core/testing/run_task.hpp"
#include "core/testing/scripted_peer.hpp"
#include "fixtures.hpp"
#include "vqn-agent/cloud_tools.hpp"

namespace vqn::agent::testing {

using nalvo::testing::ScriptedAnswer;
using json = nlohmann::json;

// Puts a signed-in OpenStack client in front of one scripted HTTP peer, so that cloud tools can be
// tested without a real service. The catalog sends each service to its own path on that peer, and
// the client starts with token "tok-1", so no sign-in request comes first. A test scripts its
// answers, runs a tool or coroutine to its end, and then looks at the result or the recorded
// requests.
template <class T>
T run(boost::asio::awaitable<T> task) {
    return nalvo::testing::run_task(std::move(task), nalvo::testing::test_runtime());
}

struct Cloud {
    // Declared before the client, so it exists when the constructor asks for its address and is
    // destroyed after this struct's hold on the client is released.
    nalvo::testing::ScriptedPeer peer;
    // Shared with the client, so a test can move the clock that the client waits on.
    std::shared_ptr<nalvo::testing::ManualTiming> timing = std::make_shared<nalvo::testing::ManualTiming>();
    std::shared_ptr<OpenStackClient> client;

    explicit Cloud(std::string project = "demo") {
        openstack::KeystoneAuth auth;
        auth.token = "tok-1";
        for (const char* type : {"compute", "network", "image"})
            auth.catalog.push_back(openstack::testing::public_service(type, peer.base_url() + "/" + type));
        // Added outside the loop because its path is /v3 and not its type name.
        auth.catalog.push_back(openstack::testing::public_service("identity", peer.base_url() + "/v3"));
        auth.names.project_name = std::move(project);
        auth.names.user_name = "alice";
        auth.ids.project_id = "p-1";
        auth.ids.user_id = "u-1";
        auth.ids.project_domain_id = "default";
        auth.ids.role_ids = {"r-1", "r-2"};
        client = OpenStackClient::from_auth(openstack::new_http_client(),
                                            openstack::testing::credentials_for(peer.base_url()),
                                            std::move(auth), nalvo::testing::test_runtime(), timing);
    }

    void on(const std::string& method, const std::string& path, unsigned status, std::string body) {
        peer.on(method, path, ScriptedAnswer::json(status, std::move(body)));
    }
    // Without this overload a string literal would convert equally well to std::string and to
    // json, and the call would be ambiguous. The text goes out as it is, not as a quoted JSON
    // string.
    void on(const std::string& method, const std::string& path, unsigned status, const char* body) {
        on(method, path, status, std::string(body));
    }
    void on(const std::string& method, const std::string& path, unsigned status, const json& body) {
        on(method, path, status, body.dump());
    }
    // A new sign-in answers with token "tok-2" for the same project.
    void sign_in_answers() {
        // The new token differs from "tok-1", so a request shows which sign-in it used.
        peer.on("POST", "/v3/auth/tokens",
                openstack::testing::token_answer(
                    "tok-2", openstack::testing::token_body("demo", "p-1", peer.base_url(),
                                                            {"identity", "compute", "network", "image"})));
    }
    std::vector<std::string> seen() const {
        std::vector<std::string> out;
        for (const auto& r : peer.requests()) out.push_back(r.method + " " + r.target);
        return out;
    }
    Result<json> call(const ToolHandle& tool, json arguments) {
        return run(tool->call(std::move(arguments)));
    }
};

// The tool of that name among the fifteen over `client`.
inline ToolHandle tool_named(const std::shared_ptr<OpenStackClient>& client, std::string_view name) {
    for (auto& t : cloud_tools(client)) {
        if (t->name() == name) return t;
    }
    // A misspelled name gives null, which the caller must check before using the handle.
    return nullptr;
}

}  // namespace vqn::agent::testing
