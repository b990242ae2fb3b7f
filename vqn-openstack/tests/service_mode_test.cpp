// A client with a service-mode backend: no OpenStack endpoint is contacted, the scope comes from
// the pages' context, and the Keystone-only operations are refused with their texts.
#include <gtest/gtest.h>

#include <atomic>

#include "task_runner.hpp"
#include "vqn-openstack/client.hpp"
#include "vqn-openstack/identity.hpp"
#include "vqn-openstack/records.hpp"

namespace vqn::openstack {
namespace {

using testing::run;

// Stands where the daemon's service-mode translation goes: answers a fixed value and counts calls.
class FixedBackend : public VqnsBackend {
public:
    using VqnsBackend::VqnsBackend;
    json reply = json::object();
    std::atomic<int> calls{0};
    std::string last_service, last_path;

    boost::asio::awaitable<Result<json>> translate_get(std::string service, std::string path) override {
        ++calls;
        last_service = service;
        last_path = path;
        co_return reply;
    }
    boost::asio::awaitable<Result<json>> servers_detail() override {
        ++calls;
        co_return reply;
    }
};

std::shared_ptr<FixedBackend> backend(VqnsContext ctx = {"pid-1", "Project One", "rg-1", "Region"}) {
    return std::make_shared<FixedBackend>(std::move(ctx));
}

TEST(ServiceMode, EndpointsAndCatalogAreThoseOfTheService) {
    auto client = OpenStackClient::service_mode(backend(), nalvo::testing::test_runtime());
    EXPECT_TRUE(client->is_service_mode());
    for (const char* t : {"compute", "network", "image", "volumev3", "block-storage"}) {
        EXPECT_EQ(client->endpoint_url(t), std::string("vqns://") + t);
    }
    for (const char* t : {"identity", "object-store", "Compute"}) {
        EXPECT_EQ(client->endpoint_url(t).error().message,
                  std::string("chế độ VQNS không có dịch vụ '") + t + "'");
    }
    EXPECT_EQ(client->identity_url("/projects").error().message, "chế độ VQNS không có dịch vụ 'identity'");
    auto cat = client->catalog_services();
    ASSERT_EQ(cat.size(), 1u);
    EXPECT_EQ(cat[0], (Service{"vqns", {Endpoint{"public", "Nalvo Service", std::nullopt}}}));
    EXPECT_EQ(client->credentials(), OsCredentials{});
    EXPECT_EQ(client->base_project_name(), "");
}

TEST(ServiceMode, ScopeFollowsTheContext) {
    auto b = backend();
    auto client = OpenStackClient::service_mode(b, nalvo::testing::test_runtime());
    EXPECT_EQ(client->current_project_id(), "pid-1");
    EXPECT_EQ(client->current_project_name(), "Project One");
    EXPECT_EQ(client->scope_key(), "pid-1/rg-1");
    b->set_context({"pid-2", "", "", ""});
    EXPECT_EQ(client->current_project_name(), "pid-2");
    EXPECT_EQ(client->scope_key(), "pid-2/");
}

TEST(ServiceMode, ReadsGoToTheBackendOnly) {
    auto b = backend();
    b->reply = json{{"servers", json::array({{{"id", "s"}, {"name", "vm"}, {"status", "ACTIVE"}}})}};
    auto client = OpenStackClient::service_mode(b, nalvo::testing::test_runtime());
    auto r = run(client->service_get("object-store", "/v1/x"));
    ASSERT_TRUE(r);
    EXPECT_EQ(b->last_service, "object-store");
    EXPECT_EQ(b->last_path, "/v1/x");
    auto servers = run(list_servers(*client));
    ASSERT_TRUE(servers);
    EXPECT_EQ(servers->size(), 1u);

    b->reply = json::object();
    auto bad = run(list_servers(*client));
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message, "danh sách máy ảo không hợp lệ");
}

TEST(ServiceMode, KeystoneOperationsAreRefused) {
    auto b = backend({"pid-1", "", "rg", ""});
    auto client = OpenStackClient::service_mode(b, nalvo::testing::test_runtime());
    EXPECT_EQ(run(identity_request(*client, "GET", "/projects")).error().message,
              "chế độ VQNS không gọi Keystone");
    EXPECT_EQ(run(client_switch_project(*client, "pid-1")).error().message,
              "trong app Nalvo, đổi project ở thanh trên (Khu vực › Project); agent không tự chuyển project");
    EXPECT_EQ(run(list_project_names(*client)), std::vector<std::string>{"pid-1"});
    auto rows = run(managed_project_rows(*client));
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(
        rows[0].to_json().dump(),
        R"({"active":true,"base":true,"description":"","enabled":true,"id":"pid-1","nalvo":false,"name":"pid-1"})");
    EXPECT_EQ(b->calls, 0);
}

}  // namespace
}  // namespace vqn::openstack
