// A client with a service-mode backend: no OpenStack endpoint is contacted, the scope comes from
// the pages' context, and the Keystone-only operations are refused with their texts.
#include <gtest/gtest.h>

#include "task_runner.hpp"
#include "vqn-openstack/client.hpp"
#include "vqn-openstack/identity.hpp"
#include "vqn-openstack/records.hpp"
#include "vqns_peer.hpp"

namespace vqn::openstack {
namespace {

using testing::run;
using testing::ServicePeer;

TEST(ServiceMode, EndpointsAndCatalogAreThoseOfTheService) {
    ServicePeer service;
    auto client = OpenStackClient::service_mode(service.backend, nalvo::testing::test_runtime());
    EXPECT_TRUE(client->is_service_mode());
    for (const char* t : {"compute", "network", "image", "volumev3", "block-storage"}) {
        EXPECT_EQ(client->endpoint_url(t), std::string("vqns://") + t);
    }
    // "Compute" is refused although "compute" is served, so the lookup respects letter case.
    for (const char* t : {"identity", "object-store", "Compute"}) {
        EXPECT_EQ(client->endpoint_url(t).error().message,
                  std::string("chế độ VQNS không có dịch vụ '") + t + "'");
    }
    // This gives the same text as asking for the "identity" endpoint; the path plays no part in
    // it.
    EXPECT_EQ(client->identity_url("/projects").error().message, "chế độ VQNS không có dịch vụ 'identity'");
    // The catalog does not list the five types accepted above. It holds a single entry for the
    // service as a whole, with no region.
    auto cat = client->catalog_services();
    ASSERT_EQ(cat.size(), 1u);
    EXPECT_EQ(cat[0], (Service{"vqns", {Endpoint{"public", "Nalvo Service", std::nullopt}}}));
    EXPECT_EQ(client->credentials(), OsCredentials{});
    EXPECT_EQ(client->base_project_name(), "");
}

// The context fields used here are project id, project name and region id, in that order. The
// scope key joins the two ids with a slash.
TEST(ServiceMode, ScopeFollowsTheContext) {
    ServicePeer service({"pid-1", "Project One", "rg-1", "Region"});
    auto client = OpenStackClient::service_mode(service.backend, nalvo::testing::test_runtime());
    EXPECT_EQ(client->current_project_id(), "pid-1");
    EXPECT_EQ(client->current_project_name(), "Project One");
    EXPECT_EQ(client->scope_key(), "pid-1/rg-1");
    // The client was made before this change and is not told of it, so the checks below pass only
    // if it reads the scope from the backend at each call.
    set_vqns_context(*service.backend, {"pid-2", "", "", ""});
    // With no project name the id stands in for it. The empty region still leaves its slash in the
    // scope key, giving "pid-2/".
    EXPECT_EQ(client->current_project_name(), "pid-2");
    EXPECT_EQ(client->scope_key(), "pid-2/");
}

// Reads are answered by the service-mode translation: a path it does not know is refused without
// a request, and the typed server list is read from the converted server records.
TEST(ServiceMode, ReadsAreTranslatedToTheService) {
    ServicePeer service;
    auto client = OpenStackClient::service_mode(service.backend, nalvo::testing::test_runtime());
    // The refusal names the path without its query, so "?a=1" is absent from the expected text.
    auto refused = run(client->service_get("object-store", "/v1/x?a=1"));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "chế độ VQNS chưa hỗ trợ GET object-store /v1/x");
    EXPECT_EQ(service.peer.request_count(), 0u);

    // This scripts the path of project p1 and region r1, which matches only because the peer was
    // made with its default context.
    service.list("servers", json::array({{{"id", "s1"}, {"name", "vm"}, {"status", "ACTIVE"}}}));
    auto servers = run(list_servers(*client));
    ASSERT_TRUE(servers) << servers.error().message;
    ASSERT_EQ(servers->size(), 1u);
    EXPECT_EQ((*servers)[0].name, "vm");
    // The raw read uses the same scripted answer as the typed one, but returns it in Nova's shape:
    // the service's "items" arrive under "servers".
    auto nova = run(client->service_get("compute", "/servers/detail"));
    ASSERT_TRUE(nova);
    EXPECT_EQ((*nova)["servers"][0]["id"], "s1");

    // A record the typed reader cannot take fails the list with the service-mode text.
    service.peer.replace(
        "GET", std::string(testing::kScope) + "/servers",
        testing::ScriptedAnswer::json(200, R"({"items":[{"id":"s1","name":5,"status":"ACTIVE"}]})"));
    auto bad = run(list_servers(*client));
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message, "danh sách máy ảo không hợp lệ");
}

TEST(ServiceMode, KeystoneOperationsAreRefused) {
    ServicePeer service({"pid-1", "", "rg", ""});
    auto client = OpenStackClient::service_mode(service.backend, nalvo::testing::test_runtime());
    EXPECT_EQ(run(identity_request(*client, "GET", "/projects")).error().message,
              "chế độ VQNS không gọi Keystone");
    // pid-1 is already the current project, and even that switch is refused.
    EXPECT_EQ(run(client_switch_project(*client, "pid-1")).error().message,
              "trong app Nalvo, đổi project ở thanh trên (Khu vực › Project); agent không tự chuyển project");
    // The context has no project name, so the list falls back to the id, as does the "name" in the
    // row below.
    EXPECT_EQ(run(list_project_names(*client)), std::vector<std::string>{"pid-1"});
    auto rows = run(managed_project_rows(*client));
    ASSERT_EQ(rows.size(), 1u);
    // The exact text can be compared because the JSON library keeps object keys sorted.
    EXPECT_EQ(
        rows[0].to_json().dump(),
        R"({"active":true,"base":true,"description":"","enabled":true,"id":"pid-1","nalvo":false,"name":"pid-1"})");
    // The count covers the whole test: the two refusals and the two project listings are all
    // answered from the context.
    EXPECT_EQ(service.peer.request_count(), 0u);
}

}  // namespace
}  // namespace vqn::openstack
