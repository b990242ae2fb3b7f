// Service-mode requests through the shell's gate: what reaches the service (scope, encoding,
// method, keys), what the cloud client makes of the answers, what the gate refuses before anything
// is sent, and many requests at once.
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <future>
#include <set>

#include "core/task_group.hpp"
#include "gate_service.hpp"

namespace service_mode_test {
namespace {

TEST(GateSend, ScopeIdsAreEncodedOrRefusedBeforeAnythingIsSent) {
    const struct {
        os::VqnsContext context;
        std::string sent;   // the path the peer saw, empty when nothing may reach it
        std::string error;  // the error when refused
    } cases[] = {
        {{"p1", "", "", ""}, "", "chưa chọn khu vực và project (chọn ở thanh trên của app)"},
        {{"", "", "r1", ""}, "", "chưa chọn khu vực và project (chọn ở thanh trên của app)"},
        {{"a b", "", "r1", ""}, "/api/v1/projects/a%20b/regions/r1/routers", ""},
        {{"proj-1.x_y~z", "", "r1", ""}, "/api/v1/projects/proj-1.x_y~z/regions/r1/routers", ""},
        // Dots and separators are left to the gate, whose refusal comes back unchanged.
        {{"..", "", "r1", ""}, "", "path not allowed"},
        {{"p1", "", ".", ""}, "", "path not allowed"},
        {{"a/b", "", "r1", ""}, "", "path not allowed"},
        {{"a\\b", "", "r1", ""}, "", "path not allowed"},
        {{std::string("a\x01", 2), "", "r1", ""}, "", "path not allowed"},
    };
    for (const auto& c : cases) {
        GateService service(c.context);
        service.peer.set_fallback(ScriptedAnswer::json(200, R"({"items":[]})"));
        auto got = run(os::vqns_list(*service.backend, "routers"));
        if (c.error.empty()) {
            ASSERT_TRUE(got) << c.sent << ": " << got.error().message;
            EXPECT_EQ(service.paths(), std::vector<std::string>{c.sent});
        } else {
            ASSERT_FALSE(got) << c.context.project_id;
            EXPECT_EQ(got.error().message, c.error) << c.context.project_id;
            EXPECT_EQ(service.peer.request_count(), 0u) << c.context.project_id;
        }
    }
}

TEST(GateSend, MethodsKeysAndBodies) {
    GateService service;
    service.peer.set_fallback(ScriptedAnswer::json(200, "{}"));
    os::VqnsBackend& b = *service.backend;
    const auto before = std::chrono::system_clock::now().time_since_epoch();
    ASSERT_TRUE(run(os::vqns_call(b, "POST", "networks", json{{"name", "web"}})));
    ASSERT_TRUE(run(os::vqns_call(b, "POST", "routers", json{{"name", "edge"}})));
    const auto after = std::chrono::system_clock::now().time_since_epoch();
    ASSERT_TRUE(run(os::vqns_call(b, "GET", "networks")));
    ASSERT_TRUE(run(os::vqns_call(b, "get", "networks")));  // not "GET" to the client; the gate sends GET

    const auto seen = service.peer.requests();
    ASSERT_EQ(seen.size(), 4u);
    EXPECT_EQ(seen[0].body, R"({"name":"web"})");
    EXPECT_EQ(seen[0].header("Content-Type"), "application/json");
    const std::string head = "vqn-agent-" + std::to_string(::getpid()) + "-";
    for (std::size_t i : {0u, 1u}) {
        const std::string key = seen[i].header("Idempotency-Key").value_or("");
        ASSERT_TRUE(key.starts_with(head)) << key;
        const std::string rest = key.substr(head.size());
        const long long nanos = std::stoll(rest.substr(0, rest.find('-')));
        EXPECT_GE(nanos, std::chrono::duration_cast<std::chrono::nanoseconds>(before).count()) << key;
        EXPECT_LE(nanos, std::chrono::duration_cast<std::chrono::nanoseconds>(after).count()) << key;
        EXPECT_EQ(rest.substr(rest.find('-') + 1), std::to_string(i + 1)) << key;
    }
    EXPECT_EQ(seen[2].method, "GET");
    EXPECT_EQ(seen[2].header_count("Idempotency-Key"), 0u);
    EXPECT_EQ(seen[3].method, "GET");
    EXPECT_TRUE(seen[3].header("Idempotency-Key").value_or("").ends_with("-3"));
}

TEST(GateSend, AnswersBecomeValuesOrTheServiceError) {
    const struct {
        ScriptedAnswer answer;
        os::Result<json> result;
    } cases[] = {
        {ScriptedAnswer::json(
             404, R"({"error":{"code":"NOT_FOUND","message":"no such network","request_id":"r-1"}})"),
         nalvo::core::fail("VQNS trả 404 NOT_FOUND: no such network (request_id r-1)")},
        {ScriptedAnswer::json(502, "", {{"x-request-id", "x-9"}}),
         nalvo::core::fail("VQNS trả 502 ERROR: (không có thông điệp) (request_id x-9)")},
        {ScriptedAnswer::json(200, ""), json()},
        {ScriptedAnswer::json(200, "{x"), json()},
        {ScriptedAnswer::json(200, std::string(600, '[') + std::string(600, ']')),
         json()},  // nested too deep
        {ScriptedAnswer::json(201, R"({"id":"n1"})"), json{{"id", "n1"}}},
    };
    for (const auto& c : cases) {
        GateService service;
        service.peer.on("GET", std::string(kScope) + "/networks/n1", c.answer);
        auto got = run(os::vqns_call(*service.backend, "GET", "networks/n1"));
        ASSERT_EQ(got.has_value(), c.result.has_value()) << c.answer.body;
        if (got) {
            EXPECT_EQ(*got, *c.result) << c.answer.body;
        } else {
            EXPECT_EQ(got.error().message, c.result.error().message);
            // Callers decide by the number (a router interface refused with 400 is skipped), so it
            // has to come through the gate beside the text.
            EXPECT_EQ(got.error().http_status, static_cast<int>(c.answer.status));
        }
    }

    const struct {
        const char* body;
        std::vector<json> items;
    } lists[] = {{R"({"items":null})", {}}, {"{}", {}}, {R"({"items":[1,2]})", {1, 2}}};
    for (const auto& c : lists) {
        GateService service;
        service.answer("routers", 200, c.body);
        auto got = run(os::vqns_list(*service.backend, "routers"));
        ASSERT_TRUE(got) << c.body;
        EXPECT_EQ(*got, c.items) << c.body;
    }
}

TEST(ShellTransport, EdgeCases) {
    GateService service;
    service.peer.on(
        "GET", "/api/v1/networks/x",
        ScriptedAnswer::json(404, R"({"error":{"code":"NOT_FOUND"}})", {{"x-request-id", "q-1"}}));
    nalvo::shell::ShellTransport& t = *service.transport;

    auto outside = run(t.request("GET", "/api/v2/networks", std::nullopt, std::nullopt));
    ASSERT_FALSE(outside);
    EXPECT_EQ(outside.error().message, "path not allowed");
    EXPECT_EQ(outside.error().http_status, std::nullopt) << "no answer caused the refusal";
    EXPECT_EQ(service.peer.request_count(), 0u);

    auto not_found = run(t.request("GET", "/api/v1/networks/x", std::nullopt, std::nullopt));
    ASSERT_TRUE(not_found) << not_found.error().message;
    EXPECT_EQ(*not_found, (os::TransportReply{404, R"({"error":{"code":"NOT_FOUND"}})", "q-1"}));

    service.session->logout();
    auto signed_out = run(t.request("GET", "/api/v1/networks/x", std::nullopt, std::nullopt));
    ASSERT_FALSE(signed_out);
    EXPECT_EQ(signed_out.error().message, "no session");
    EXPECT_EQ(signed_out.error().http_status, std::nullopt);
    EXPECT_EQ(t.current_principal(), os::Principal{});
    EXPECT_EQ(service.peer.request_count(), 1u);
}

TEST(ShellTransport, PrincipalFromTheTokenClaims) {
    const struct {
        json claims;
        os::Principal principal;
    } cases[] = {
        {{{"email", "a@example.com"},
          {"sub", "u-1"},
          {"roles", {"org.admin", 5}},
          {"org_roles", {"org.owner"}},
          {"amr", {"pwd", "otp"}}},
         {"a@example.com", "", {"org.admin", "org.owner"}, {"pwd", "otp"}}},
        // A roles claim that is a text adds nothing; org_roles still count.
        {{{"roles", "org.admin"}, {"org_roles", {"org.member", "org.member"}}, {"amr", "pwd"}},
         {"", "", {"org.member", "org.member"}, {}}},
        // Blank names are passed over; the one taken keeps its blanks.
        {{{"email", "  "}, {"preferred_username", ""}, {"name", " Ann "}, {"sub", "u-1"}},
         {" Ann ", "", {}, {}}},
        {{{"email", 5}, {"sub", "u-1"}}, {"u-1", "", {}, {}}},
    };
    nalvo::testing::ScriptedPeer peer;
    auto session = new_session();
    nalvo::shell::ShellTransport transport(*session, nalvo::testing::test_runtime());
    for (auto c : cases) {
        c.claims["aud"] = "nalvo";
        sign_in(*session, peer, c.claims);
        EXPECT_EQ(transport.current_principal(), c.principal) << c.claims.dump();
    }
}

// Sixty-four writes at once each carry a key of their own.
TEST(GateConcurrency, ConcurrentWritesCarryDistinctKeys) {
    GateService service;
    service.peer.set_fallback(ScriptedAnswer::json(202, "{}"));
    std::vector<std::future<os::Result<json>>> calls;
    for (int i = 0; i < 64; ++i)
        calls.push_back(
            nalvo::testing::start_task(os::vqns_call(*service.backend, "POST", "servers", json::object()),
                                       nalvo::testing::test_runtime()));
    for (auto& c : calls) ASSERT_TRUE(c.get());
    std::set<std::string> keys;
    for (const auto& r : service.peer.requests()) keys.insert(r.header("Idempotency-Key").value_or(""));
    EXPECT_EQ(keys.size(), 64u);
    EXPECT_EQ(keys.count(""), 0u);
}

// A request under way keeps the scope it was built with; the next one takes the new one.
TEST(GateConcurrency, ANewContextMovesOnlyTheNextRequest) {
    GateService service;
    auto hold = std::make_shared<nalvo::testing::Hold>();
    ScriptedAnswer held = ScriptedAnswer::json(200, R"({"items":[]})");
    held.hold_head = hold;
    service.peer.on("GET", std::string(kScope) + "/routers", held);
    service.peer.set_fallback(ScriptedAnswer::json(200, R"({"items":[]})"));

    auto first = nalvo::testing::start_task(os::vqns_list(*service.backend, "routers"),
                                            nalvo::testing::test_runtime());
    ASSERT_TRUE(hold->wait_reached());
    os::set_vqns_context(*service.backend, {"p2", "", "r2", ""});
    auto second = run(os::vqns_list(*service.backend, "routers"));
    hold->release();
    ASSERT_TRUE(first.get());
    ASSERT_TRUE(second);
    EXPECT_EQ(service.paths(), (std::vector<std::string>{"/api/v1/projects/p1/regions/r1/routers",
                                                         "/api/v1/projects/p2/regions/r2/routers"}));
}

// A daemon task that asks for a server, holding the client as daemon tasks do.
boost::asio::awaitable<void> create_server(std::shared_ptr<os::OpenStackClient> client,
                                           std::shared_ptr<std::atomic<bool>> answered) {
    std::string method = "POST";
    std::string resource = "servers";
    json body = {{"name", "vm"}};
    auto r = co_await os::vqns_call(*client->vqns(), std::move(method), std::move(resource), std::move(body));
    answered->store(r.has_value());
}

// A caller that gives up while the service holds its answer leaves at once, letting go of the
// client, but does not stop the request: it reaches the service whole and ends on its own, its
// answer dropped.
TEST(GateConcurrency, ACallerThatGivesUpLeavesTheRequestToFinish) {
    auto service = std::make_unique<GateService>();
    auto hold = std::make_shared<nalvo::testing::Hold>();
    ScriptedAnswer held = ScriptedAnswer::json(202, R"({"operationId":"op-1"})");
    held.hold_body = hold;
    service->peer.on("POST", std::string(kScope) + "/servers", held);

    std::weak_ptr<os::OpenStackClient> client_seen = service->client;
    auto answered = std::make_shared<std::atomic<bool>>(false);
    {
        nalvo::core::TaskGroup group(nalvo::testing::test_runtime());
        group.spawn(create_server(service->client, answered));
        ASSERT_TRUE(hold->wait_reached());
        group.cancel();
        service->client.reset();
        service->backend.reset();
        // The stopped task has ended while the service still holds the request.
        group.join_blocking();
        EXPECT_TRUE(client_seen.expired());
        EXPECT_FALSE(answered->load());
        hold->release();
    }
    ASSERT_EQ(service->peer.request_count(), 1u);
    EXPECT_EQ(service->peer.requests()[0].body, R"({"name":"vm"})");
    ASSERT_TRUE(service->peer.wait_for_requests(1));
}

}  // namespace
}  // namespace service_mode_test
