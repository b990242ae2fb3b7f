// The service-mode send step on its own: the query reader, what a reply's status and body mean,
// and what a request carries (path, scope, key, body) as a plain HTTP peer sees it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>

#include "task_runner.hpp"
#include "vqns_peer.hpp"

namespace vqn::openstack {
namespace {

using testing::kScope;
using testing::run;
using testing::ScriptedAnswer;
using testing::ServicePeer;

TEST(QueryReader, SplitsAtAmpersandsReadsPlusAsSpaceThenDecodesFully) {
    const struct {
        const char* query;
        QueryMap pairs;
    } cases[] = {
        {"name=web%20tier&a&b=1+2&name=db", {{"name", "db"}, {"b", "1 2"}}},  // later wins; "a" has no "="
        {"x=%2F", {{"x", "/"}}},  // decoded fully, so an encoded separator is seen as one
        {"q=a+b%20c", {{"q", "a b c"}}},
        {"name=", {{"name", ""}}},
        {"name=a%26b", {{"name", "a&b"}}},
        {"name=a%2Bb", {{"name", "a+b"}}},  // "+" is read before decoding, so an encoded one stays
        {"name=a+b", {{"name", "a b"}}},
        {"k=a=b", {{"k", "a=b"}}},  // split at the first "=" only
        {"%41=1", {{"%41", "1"}}},  // keys stay as they stand
        {"=v&&", {{"", "v"}}},
        {"v=100%", {{"v", "100%"}}},  // a lone "%" stays
        {"", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_query_pairs(c.query), c.pairs) << c.query;
}

TEST(ReplyReading, TwoHundredsAreAnswersEverythingElseTheServiceError) {
    const struct {
        std::uint16_t status;
        std::string body;
        std::optional<std::string> request_id;
        Result<json> result;
    } cases[] = {
        {200, R"({"a":1})", std::nullopt, json{{"a", 1}}},
        {299, "[]", std::nullopt, json::array()},
        {204, "", std::nullopt, json()},
        {200, " \n\t", std::nullopt, json()},
        {200, "{x", std::nullopt, json()},                // not JSON counts as null
        {200, "{\"a\":\"\xff\"}", std::nullopt, json()},  // nor is invalid UTF-8
        // 199 cannot travel as a final HTTP answer, so it is only reachable here.
        {199, "{}", std::nullopt, nalvo::core::fail("VQNS trả 199 ERROR: (không có thông điệp)")},
        {300, "{}", std::nullopt, nalvo::core::fail("VQNS trả 300 ERROR: (không có thông điệp)")},
        {404, R"({"error":{"code":"NOT_FOUND","message":"no such network","request_id":"r-1"}})", "x-9",
         nalvo::core::fail("VQNS trả 404 NOT_FOUND: no such network (request_id r-1)")},
        {502, "", std::nullopt, nalvo::core::fail("VQNS trả 502 ERROR: (không có thông điệp)")},
        {502, "<html>bad gateway</html>", "x-9",
         nalvo::core::fail("VQNS trả 502 ERROR: (không có thông điệp) (request_id x-9)")},
        {409, R"({"error":{"code":"","message":"","request_id":""}})", "x-9",
         nalvo::core::fail("VQNS trả 409 ERROR: (không có thông điệp) (request_id x-9)")},
        {409, R"({"error":{"code":7,"message":["m"],"request_id":1}})", "",
         nalvo::core::fail("VQNS trả 409 ERROR: (không có thông điệp)")},
        {500, R"({"error":"boom"})", std::nullopt,
         nalvo::core::fail("VQNS trả 500 ERROR: (không có thông điệp)")},
        {500, R"(["error"])", std::nullopt, nalvo::core::fail("VQNS trả 500 ERROR: (không có thông điệp)")},
    };
    for (const auto& c : cases) {
        auto got = vqns_reply_json(TransportReply{c.status, c.body, c.request_id});
        EXPECT_EQ(got.has_value(), c.result.has_value()) << c.status << " " << c.body;
        if (got && c.result) {
            EXPECT_EQ(*got, *c.result) << c.body;
        } else if (!got && !c.result) {
            EXPECT_EQ(got.error().message, c.result.error().message) << c.body;
            EXPECT_EQ(got.error().http_status, static_cast<int>(c.status)) << c.body;  // decided on by number
        }
    }
}

TEST(Send, ScopeKeysAndBodiesAsTheServiceSeesThem) {
    ServicePeer service({"a b", "", "proj-1.x_y~z", ""});
    service.peer.set_fallback(ScriptedAnswer::json(200, "{}"));
    VqnsBackend& b = *service.backend;
    auto call = [&](std::string method, std::optional<json> body = std::nullopt) {
        return run(vqns_call(b, std::move(method), "networks?scope=all", std::move(body)));
    };

    ASSERT_TRUE(call("GET"));
    const auto before = std::chrono::system_clock::now().time_since_epoch();
    ASSERT_TRUE(call("POST", json{{"name", "web"}, {"cidr", "10.0.0.0/24"}}));
    ASSERT_TRUE(call("get"));  // not exactly "GET": it gets a key
    const auto after = std::chrono::system_clock::now().time_since_epoch();

    auto seen = service.peer.requests();
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0].target, "/api/v1/projects/a%20b/regions/proj-1.x_y~z/networks?scope=all");
    EXPECT_EQ(seen[0].header_count("Idempotency-Key"), 0u);
    EXPECT_EQ(seen[1].body, R"({"cidr":"10.0.0.0/24","name":"web"})");
    EXPECT_EQ(seen[1].method, "POST");
    EXPECT_EQ(seen[2].method, "get");
    // The first two keys of a backend end in 1 and 2; their clock part lies between two readings.
    const std::string pid = std::to_string(::getpid());
    for (std::size_t i : {1u, 2u}) {
        const std::string key = seen[i].header("Idempotency-Key").value_or("");
        const std::string head = "vqn-agent-" + pid + "-";
        ASSERT_TRUE(key.starts_with(head)) << key;
        const std::string rest = key.substr(head.size());
        const auto dash = rest.find('-');
        ASSERT_NE(dash, std::string::npos) << key;
        const long long nanos = std::stoll(rest.substr(0, dash));
        EXPECT_GE(nanos, std::chrono::duration_cast<std::chrono::nanoseconds>(before).count());
        EXPECT_LE(nanos, std::chrono::duration_cast<std::chrono::nanoseconds>(after).count());
        EXPECT_EQ(rest.substr(dash + 1), std::to_string(i)) << key;
    }

    // Without a region nothing is sent.
    service.peer.clear_requests();
    set_vqns_context(b, {"p1", "", "", ""});
    auto none = call("GET");
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().message, "chưa chọn khu vực và project (chọn ở thanh trên của app)");
    EXPECT_EQ(vqns_scope_path(b).error().message, none.error().message);
    EXPECT_EQ(service.peer.request_count(), 0u);
}

TEST(List, ItemsOnlyWhenTheyAreAnArray) {
    const struct {
        const char* body;
        std::vector<json> items;
    } cases[] = {
        {R"({"items":[1,2]})", {1, 2}},
        {R"({"items":null})", {}},
        {R"({"total":0})", {}},
        {R"({"items":{"a":1}})", {}},
        {"null", {}},
        {"", {}},
        {"[1,2]", {}},  // a bare array is no list answer
    };
    for (const auto& c : cases) {
        ServicePeer service;
        service.peer.on("GET", std::string(kScope) + "/routers", ScriptedAnswer::json(200, c.body));
        auto got = run(vqns_list(*service.backend, "routers"));
        ASSERT_TRUE(got) << c.body;
        EXPECT_EQ(*got, c.items) << c.body;
    }
}

}  // namespace
}  // namespace vqn::openstack
