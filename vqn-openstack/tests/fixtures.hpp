// Small builders shared by the client tests: Keystone token answers, catalogs pointing at a peer,
// and clients made from a sign-in without going over the network.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/testing/run_task.hpp"
#include "core/testing/scripted_peer.hpp"
#include "vqn-openstack/client.hpp"

namespace vqn::openstack::testing {

using json = nlohmann::json;

// A catalog entry as Keystone writes it: one service with public, internal and admin endpoints.
inline json catalog_service(const std::string& type, const std::string& url,
                            const std::string& region = "RegionOne") {
    json eps = json::array();
    for (const char* itf : {"internal", "public", "admin"}) {
        eps.push_back({{"id", std::string("ep-") + itf},
                       {"interface", itf},
                       {"region", region},
                       {"region_id", region},
                       {"url", url}});
    }
    return {{"endpoints", eps}, {"id", "svc-" + type}, {"name", type}, {"type", type}};
}

// A scoped token answer body for `project`, its catalog naming `base` for the given types.
inline std::string token_body(const std::string& project, const std::string& project_id,
                              const std::string& base,
                              std::vector<std::string> types = {"identity", "compute", "network"}) {
    json catalog = json::array();
    for (const auto& t : types)
        catalog.push_back(catalog_service(t, t == "identity" ? base + "/v3" : base + "/" + t));
    json token = {
        {"methods", {"password"}},
        {"user", {{"id", "u-1"}, {"name", "alice"}, {"domain", {{"id", "default"}}}}},
        {"project",
         {{"id", project_id}, {"name", project}, {"domain", {{"id", "default"}, {"name", "Default"}}}}},
        {"roles", {{{"id", "r-1"}, {"name", "member"}}}},
        {"catalog", catalog},
        {"expires_at", "2099-01-01T00:00:00Z"}};
    return json{{"token", token}}.dump();
}

inline nalvo::testing::ScriptedAnswer token_answer(const std::string& token, std::string body) {
    return nalvo::testing::ScriptedAnswer::json(201, std::move(body), {{"X-Subject-Token", token}});
}

inline OsCredentials credentials_for(const std::string& base, const std::string& project = "demo") {
    OsCredentials c;
    c.auth_url = base + "/v3";
    c.username = "alice";
    c.password = "pw";
    c.project_name = project;
    c.user_domain_name = "Default";
    c.project_domain_name = "Default";
    return c;
}

// A client as a sign-in would have built it, with the given catalog and token.
inline std::shared_ptr<OpenStackClient> client_with(OsCredentials creds, std::vector<Service> catalog,
                                                    std::string token = "tok-1", std::string project = "demo",
                                                    std::string project_id = "p-1") {
    KeystoneAuth auth;
    auth.token = std::move(token);
    auth.catalog = std::move(catalog);
    auth.names.project_name = std::move(project);
    auth.names.user_name = "alice";
    auth.ids.project_id = std::move(project_id);
    auth.ids.project_domain_id = "default";
    return OpenStackClient::from_auth(new_http_client(), std::move(creds), std::move(auth),
                                      nalvo::testing::test_runtime());
}

inline Service public_service(const std::string& type, const std::string& url,
                              std::optional<std::string> region = std::nullopt) {
    return Service{type, {Endpoint{"public", url, std::move(region)}}};
}

}  // namespace vqn::openstack::testing
