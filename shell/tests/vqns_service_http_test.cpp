// The service exchange against the scripted peer.
#include <gtest/gtest.h>

#include "core/testing/scripted_peer.hpp"
#include "shell/vqns/service_http.hpp"
#include "vqns_fixture.hpp"

namespace {

namespace vqns = nalvo::shell::vqns;
using nalvo::testing::Hold;
using nalvo::testing::ScriptedAnswer;
using nalvo::testing::ScriptedPeer;

TEST(SendServiceHttp, HeadersInOrderAndOnlyWhenDue) {
    ScriptedPeer peer;
    peer.set_fallback(ScriptedAnswer::json(200, "{}"));
    const auto url = peer.base_url() + "/api/x";
    ASSERT_TRUE(vqns::send_service_http("POST", url, "tok", "{\"a\":1}", "key-1"));
    // An empty token counts as no token, but an empty body is still a body: it gets a Content-Type
    // and a Content-Length of 0. The GET below passes no body at all and gets neither.
    ASSERT_TRUE(vqns::send_service_http("POST", url, "", "", std::nullopt));  // empty token, empty body
    ASSERT_TRUE(vqns::send_service_http("GET", url, std::nullopt, std::nullopt, std::nullopt));
    auto seen = peer.requests();
    ASSERT_EQ(seen.size(), 3u);

    std::vector<std::string> names;
    // The HTTP client adds headers of its own, so only the four of interest are picked out and
    // their relative order compared.
    for (const auto& h : seen[0].headers) {
        if (h.name == "Accept" || h.name == "Authorization" || h.name == "Idempotency-Key" ||
            h.name == "Content-Type")
            names.push_back(h.name);
    }
    EXPECT_EQ(names,
              (std::vector<std::string>{"Accept", "Authorization", "Idempotency-Key", "Content-Type"}));
    EXPECT_EQ(seen[0].header("Authorization"), "Bearer tok");
    EXPECT_EQ(seen[0].header("Accept"), "application/json");
    EXPECT_EQ(seen[0].body, "{\"a\":1}");

    EXPECT_EQ(seen[1].header_count("Authorization"), 0u);
    EXPECT_EQ(seen[1].header("Content-Type"), "application/json");
    EXPECT_EQ(seen[1].header("Content-Length"), "0");

    EXPECT_EQ(seen[2].header_count("Content-Type"), 0u);
    EXPECT_EQ(seen[2].header_count("Content-Length"), 0u);
    EXPECT_EQ(seen[2].header_count("Idempotency-Key"), 0u);
}

// A status outside 2xx is returned as a normal answer, with its body and headers, so the caller
// decides what it means. An error is left for exchanges that yield no answer.
TEST(SendServiceHttp, EveryStatusIsAnAnswer) {
    ScriptedPeer peer;
    ScriptedAnswer moved;
    moved.status = 302;
    moved.headers = {
        {"Location", "/other"}, {"X-Request-Id", "r-302"}, {"Date", "Mon, 01 Jan 2024 00:00:00 GMT"}};
    moved.body = "see other";
    peer.on("GET", "/moved", moved);
    peer.on("GET", "/err", ScriptedAnswer::json(503, R"({"error":"down"})"));
    auto r =
        vqns::send_service_http("GET", peer.base_url() + "/moved", std::nullopt, std::nullopt, std::nullopt);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 302);
    EXPECT_EQ(r->body, "see other");
    EXPECT_EQ(r->request_id, "r-302");
    EXPECT_EQ(r->date, "Mon, 01 Jan 2024 00:00:00 GMT");
    // One request shows that the redirect was not followed; following it would also have carried
    // the request on to another address.
    EXPECT_EQ(peer.request_count(), 1u);

    auto e =
        vqns::send_service_http("GET", peer.base_url() + "/err", std::nullopt, std::nullopt, std::nullopt);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->status, 503);
    EXPECT_EQ(e->request_id, std::nullopt);
    // The body travels as an escaped string and not as nested JSON, and missing values are written
    // as null instead of being left out.
    EXPECT_EQ(vqns::serialize_vqns_response(*e),
              R"({"status":503,"body":"{\"error\":\"down\"}","requestId":null,"date":null})");
}

struct HeaderCase {
    const char* why;
    std::vector<nalvo::core::http::Header> headers;
    std::optional<std::string> request_id;
};

TEST(SendServiceHttp, RequestIdIsTheFirstVisibleAsciiValue) {
    // Spaces and tabs around the value are cut, so "  abc\t" gives "abc", while a tab inside
    // stays. Names match in any letter case. A value with a byte outside ASCII counts as missing
    // and is not repaired.
    const std::vector<HeaderCase> cases = {
        {"missing", {}, std::nullopt},
        {"trimmed", {{"X-Request-Id", "  abc\t"}}, "abc"},
        {"repeated: first wins", {{"x-request-id", "one"}, {"X-REQUEST-ID", "two"}}, "one"},
        {"non-ASCII byte", {{"X-Request-Id", "caf\xC3\xA9"}}, std::nullopt},
        {"inner tab kept", {{"X-Request-Id", "a\tb"}}, "a\tb"},
    };
    for (const auto& c : cases) {
        ScriptedPeer peer;
        ScriptedAnswer a;
        a.headers = c.headers;
        peer.set_fallback(a);
        auto r =
            vqns::send_service_http("GET", peer.base_url() + "/", std::nullopt, std::nullopt, std::nullopt);
        ASSERT_TRUE(r) << c.why;
        EXPECT_EQ(r->request_id, c.request_id) << c.why;
    }
}

TEST(SendServiceHttp, BodyCapAndInvalidUtf8) {
    ScriptedPeer peer;
    // 40 << 20 is 41,943,040 bytes, which must stay above the limit for the cut to be tested.
    std::string big(40u << 20, 'x');
    // Marks the last byte that may be kept. Together, the size and the final 'y' prove that the
    // body was cut exactly at the limit and from its start.
    big[vqns::kServiceBodyLimit - 1] = 'y';
    peer.on("GET", "/big", ScriptedAnswer::json(200, big));
    peer.on("GET", "/bad", ScriptedAnswer::json(200, "ok\xFF\xC3(end"));
    auto r =
        vqns::send_service_http("GET", peer.base_url() + "/big", std::nullopt, std::nullopt, std::nullopt);
    // A body over the limit is shortened and still counts as an answer, not as a failure.
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->body.size(), vqns::kServiceBodyLimit);
    EXPECT_EQ(r->body.back(), 'y');
    auto b =
        vqns::send_service_http("GET", peer.base_url() + "/bad", std::nullopt, std::nullopt, std::nullopt);
    ASSERT_TRUE(b);
    // Each bad byte becomes one U+FFFD, three bytes in UTF-8. C3 opens a two-byte sequence that
    // "(" can't complete, so only C3 is replaced and "(" survives: 8 bytes in, 12 out.
    EXPECT_EQ(b->body, "ok\xEF\xBF\xBD\xEF\xBF\xBD(end");
}

TEST(SendServiceHttp, NoAnswerIsANetworkError) {
    ScriptedPeer peer;
    ScriptedAnswer stalled = ScriptedAnswer::json(200, "{}");
    // This hold is not released in the test, so only the time limit can end the request, after the
    // head has already arrived.
    stalled.hold_body = std::make_shared<Hold>();
    peer.on("GET", "/stall", stalled);
    ScriptedAnswer dropped;
    dropped.close_without_answer = true;
    peer.on("GET", "/drop", dropped);

    struct Case {
        const char* why;
        std::string url;
        std::string message;  // exact, or a prefix when it ends with ": "
    };
    // Each URL has a query with a password so that the loop can check that no error message
    // repeats it. The stalled body is matched by prefix only.
    std::vector<Case> cases = {
        {"refused", vqns_test::closed_base_url() + "/x?password=p", "network: Connection Failed"},
        {"unknown scheme", "gopher://127.0.0.1/x?password=p", "network: Unknown Scheme"},
        {"closed without answer", peer.base_url() + "/drop?password=p", "network: Network Error"},
        {"stalled body", peer.base_url() + "/stall?password=p", "network: "},
    };
    ScriptedAnswer silent = ScriptedAnswer::json(200, "{}");
    silent.hold_head = std::make_shared<Hold>();
    peer.on("GET", "/silent", silent);
    cases.push_back(
        {"no head within the limit", peer.base_url() + "/silent?password=p", "network: Network Error"});
    vqns::ServiceHttpTimeouts quick;
    // Bounds each request at 300 ms; the two held answers would otherwise last until the default
    // limit.
    quick.overall = std::chrono::milliseconds(300);
    for (const auto& c : cases) {
        auto r = vqns::send_service_http("GET", c.url, std::nullopt, std::nullopt, std::nullopt, quick);
        ASSERT_FALSE(r) << c.why;
        if (c.message.ends_with(": ")) {
            EXPECT_TRUE(r.error().message.starts_with(c.message)) << c.why << ": " << r.error().message;
        } else {
            EXPECT_EQ(r.error().message, c.message) << c.why;
        }
        EXPECT_EQ(r.error().message.find("password"), std::string::npos) << c.why;
    }
}

TEST(SendServiceHttp, HostileHeaderValuesAreNeverSent) {
    ScriptedPeer peer;
    peer.set_fallback(ScriptedAnswer::json(200, "{}"));
    // Written out as it stands, the line break would end the Authorization header and start a
    // second one chosen by the token's content.
    auto r = vqns::send_service_http("POST", peer.base_url() + "/x", "tok\r\nX-Evil: 1", "{}", std::nullopt);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "network: Network Error");
    // The length is given explicitly because the constructor for C strings would stop at the NUL
    // and pass just "k", a valid key.
    auto k =
        vqns::send_service_http("POST", peer.base_url() + "/x", std::nullopt, "{}", std::string("k\0y", 3));
    ASSERT_FALSE(k);
    // Both calls failed before anything reached the peer, so the values were refused and not sent
    // in a shortened or altered form.
    EXPECT_EQ(peer.request_count(), 0u);
}

}  // namespace
