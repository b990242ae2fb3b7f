// The request table of the daemon's router: Host, prefix and path, access key in header and query,
// methods, the websocket admission and the body limit, each over loopback HTTP.
#include "vqn-daemon/router.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "daemon_fixture.hpp"

namespace vqn::daemon::testing {
namespace {

// The one body expected for each 401 below that checks its text, whether Host, key or Origin was
// at fault, so an answer does not tell the caller which check refused it. It is compared byte for
// byte.
const std::string kBadKeyBody = R"({"error":"thiếu hoặc sai khoá truy cập của daemon"})";

// Positions are part of what is pinned: a route inserted before index 6 or 20 shifts the later
// ones and fails here even if every path still works. The table's paths carry no prefix, while
// requests add "/api" to them.
TEST(RouteTable, ThirtyTwoRoutesInOrderUnderOnePrefix) {
    const auto& t = route_table();
    // An ASSERT, because the indexing and back() below would read past the end of a shorter table.
    ASSERT_EQ(t.size(), 32u);
    EXPECT_EQ(t.front().path, "/health");
    EXPECT_EQ(t[6].path, "/metrics/sample");
    EXPECT_EQ(t[20].method, "PUT");
    EXPECT_EQ(t[20].path, "/llm");
    EXPECT_EQ(t.back().path, "/ws");
    EXPECT_TRUE(t.back().websocket);
}

TEST(DaemonRouter, HostMustNameTheLoopbackWithTheDaemonsPort) {
    TestDaemon td;
    ASSERT_TRUE(td.start());
    const std::string port = std::to_string(td.d().port());
    // A neighbouring port that surely differs from the daemon's: 8080 gives 8081, while 65535
    // falls back to 1 because 65536 is no valid port.
    const std::string other = std::to_string(td.d().port() == 65535 ? 1 : td.d().port() + 1);
    struct Case {
        std::string host;  // empty: no Host header at all
        unsigned status;
    } cases[] = {
        {"127.0.0.1:" + port, 200},
        {"localhost:" + port, 200},
        {"[::1]:" + port, 200},
        {"127.0.0.1:" + other, 401},  // another port
        {"127.0.0.1", 401},           // no port
        {"evil.example:" + port, 401},
        {"", 401},  // none
    };
    for (const auto& c : cases) {
        // With a refused Host, "/nowhere" must give 401 and not 404, which shows that Host is
        // checked before the path is looked up. For an accepted Host only the routed path has its
        // status checked.
        for (const char* path : {"/api/health", "/nowhere"}) {  // any path, routed or not
            // Each case gets its own connection, so no case depends on whether the server keeps
            // one open after a refusal.
            HttpProbe probe(td.d().port());
            std::string raw = std::string("GET ") + path + " HTTP/1.1\r\n";
            if (!c.host.empty()) raw += "Host: " + c.host + "\r\n";
            // The key is right in every case, so a 401 can only come from the Host line.
            raw += "x-vqn-key: " + td.d().key() + "\r\n\r\n";
            ASSERT_TRUE(probe.send_raw(raw));
            auto a = probe.read_answer();
            ASSERT_TRUE(a) << c.host;
            if (c.status == 401) {
                EXPECT_EQ(a->status, 401u) << c.host << " " << path;
                EXPECT_EQ(a->body, kBadKeyBody);
            } else if (std::string_view(path) == "/api/health") {
                EXPECT_EQ(a->status, 200u) << c.host;
            }
        }
    }
    // Two Host headers are no answer to which host was meant.
    HttpProbe probe(td.d().port());
    // The first Host is the valid one, so a router that simply took the first would answer 200
    // here.
    ASSERT_TRUE(probe.send_raw("GET /api/health HTTP/1.1\r\nHost: 127.0.0.1:" + port +
                               "\r\nHost: evil:" + port + "\r\nx-vqn-key: " + td.d().key() + "\r\n\r\n"));
    // A default answer stands in when none arrives, so the comparison never dereferences an empty
    // optional.
    EXPECT_EQ(probe.read_answer().value_or(ProbeAnswer{}).status, 401u);
}

// No key is sent, yet the answer is 404 and not 401: the path is looked up before the key is
// checked. Matching is literal, so a missing prefix, a trailing slash, an encoded letter ("%68"
// for "h") and a prefix without its slash all miss the table.
TEST(DaemonRouter, PathsOutsideTheTableAre404WithoutAKey) {
    TestDaemon td;
    ASSERT_TRUE(td.start());
    for (const char* path :
         {"/health", "/api/health/", "/api", "/api/", "/api/%68ealth", "/apihealth", "/"}) {
        auto a = call(td.d(), "GET", path, {}, {}, /*with_key=*/false);
        EXPECT_EQ(a.status, 404u) << path;
        EXPECT_EQ(a.body, "") << path;
    }
}

TEST(DaemonRouter, AccessKeyFromHeaderOrFirstQueryPiece) {
    TestDaemon td;
    ASSERT_TRUE(td.start());
    const std::string k = td.d().key();
    std::string one_off = k;
    // The last character becomes 'a', or 'b' if it already was 'a', so the result always differs
    // from the key while keeping its length. A check of length alone or of a leading part would
    // let it through.
    one_off.back() = one_off.back() == 'a' ? 'b' : 'a';
    std::string encoded;  // the key with its first character percent-encoded
    // A key starting with '3' becomes "%33" and the rest. Decoding would restore the real key, so
    // the 401 expected for it proves that the query is compared undecoded. The cast to unsigned
    // char keeps a negative char from being formatted with a minus sign.
    encoded = "%" + fmt::format("{:02X}", static_cast<unsigned char>(k[0])) + k.substr(1);
    struct Case {
        const char* why;
        // nullopt sends no header at all. The case with the non-ASCII byte does send one and still
        // passes, because an unreadable header lets the query key decide.
        std::optional<std::string> header;  // x-vqn-key
        std::string query;
        unsigned status;
    } cases[] = {
        {"no key", std::nullopt, "", 401},
        {"wrong key", "nope", "", 401},
        {"right length, one character off", one_off, "", 401},
        {"right header wins over a wrong query", k, "key=bad", 200},
        {"header with a byte >= 0x80 counts as none", "\xc3\xa9" + k, "key=" + k, 200},
        {"query holding only the key", std::nullopt, "key=" + k, 200},
        {"another parameter first", std::nullopt, "a=1&key=" + k, 200},
        {"the first key piece decides", std::nullopt, "key=bad&key=" + k, 401},
        {"percent-encoded key compared as written", std::nullopt, "key=" + encoded, 401},
        {"empty key", std::nullopt, "key=", 401},
    };
    for (const auto& c : cases) {
        std::vector<Header> headers;
        if (c.header) headers.push_back({"x-vqn-key", *c.header});
        std::string target = "/api/health" + (c.query.empty() ? std::string() : "?" + c.query);
        auto a = call(td.d(), "GET", target, {}, std::move(headers), /*with_key=*/false);
        EXPECT_EQ(a.status, c.status) << c.why;
        if (c.status == 401) {
            EXPECT_EQ(a.body, kBadKeyBody) << c.why;
        }
        if (c.status == 200) {
            // The whole object is compared, so a member added to the health answer fails here too.
            EXPECT_EQ(body_json(a), (json{{"cloud", "Nalvo"}, {"llm", "chưa cấu hình"}, {"ok", true}}))
                << c.why;
            // Without this header a browser does not let a page of another origin read the answer.
            EXPECT_FALSE(a.header("Access-Control-Allow-Origin")) << c.why;
        }
    }
}

// Together with the 404 test this fixes the order of the checks: path, then key, then method. The
// same DELETE gives 401 without the key and 405 with it, so the allowed methods are told only to a
// caller holding the key.
TEST(DaemonRouter, KeyIsCheckedBeforeTheMethodAnd405NamesTheAllowedOnes) {
    TestDaemon td;
    ASSERT_TRUE(td.start());
    EXPECT_EQ(call(td.d(), "DELETE", "/api/health", {}, {}, false).status, 401u);
    auto a = call(td.d(), "DELETE", "/api/health");
    EXPECT_EQ(a.status, 405u);
    EXPECT_EQ(a.body, "");
    EXPECT_EQ(a.header("Allow").value_or(""), "GET");
    // Two table entries share the path "/llm", and their methods are joined into one header value.
    // The comparison is textual, so order and separator count.
    EXPECT_EQ(call(td.d(), "POST", "/api/llm").header("Allow").value_or(""), "GET, PUT");
}

TEST(DaemonRouter, EveryRouteReachesItsHandlerAndPathParametersAreOneSegment) {
    TestDaemon td;
    ASSERT_TRUE(td.start());
    // The last route that answered 501 now has its handler.
    auto a = call(td.d(), "GET", "/api/addons");
    EXPECT_EQ(a.status, 200u);
    EXPECT_EQ(body_json(a), (json{{"addons", json::array()}}));
    // A path parameter is one segment, decoded: the route is reached (and refuses service mode),
    // while a second segment does not match the pattern.
    auto one = call(td.d(), "GET", "/api/manage/projects/a%20b/resources");
    EXPECT_EQ(one.status, 422u);
    EXPECT_EQ(body_json(one), (json{{"error", "chế độ VQNS không quản lý project của OpenStack"}}));
    EXPECT_EQ(call(td.d(), "GET", "/api/manage/projects/a/b/resources").status, 404u);
    // An empty segment does not count as a parameter value, so the doubled slash matches no route.
    EXPECT_EQ(call(td.d(), "GET", "/api/manage/projects//resources").status, 404u);
}

// Host and the upgrade headers are always valid, leaving the key in the target and the Origin as
// the only things a test varies. Without an origin no such line is written, which differs from
// sending the text "null".
std::string upgrade_request(std::uint16_t port, const std::string& target,
                            std::optional<std::string> origin) {
    std::string raw = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                      "\r\nConnection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
                      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";
    if (origin) raw += "Origin: " + *origin + "\r\n";
    return raw + "\r\n";
}

TEST(DaemonRouter, WebsocketIsAdmittedWithTheKeyAndTheAppOriginOnly) {
    TestDaemon td;
    ASSERT_TRUE(td.start());
    // The key travels in the query because a browser's WebSocket interface cannot set a header
    // such as x-vqn-key.
    const std::string target = "/api/ws?key=" + td.d().key();
    struct Case {
        std::optional<std::string> origin;
        unsigned status;
    } cases[] = {
        {"nalvo://app", 101}, {std::nullopt, 101},       {"http://evil.example", 401},
        {"null", 401},        {"nalvo://app.evil", 401},
    };
    for (const auto& c : cases) {
        HttpProbe probe(td.d().port());
        ASSERT_TRUE(probe.send_raw(upgrade_request(td.d().port(), target, c.origin)));
        auto a = probe.read_answer();
        ASSERT_TRUE(a) << c.origin.value_or("(none)");
        EXPECT_EQ(a->status, c.status) << c.origin.value_or("(none)");
        if (c.status == 101) {
            // The protocol derives this value from the request's Sec-WebSocket-Key, so it must
            // change together with the one in upgrade_request.
            EXPECT_EQ(a->header("Sec-WebSocket-Accept").value_or(""), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
        }
    }
    // Without the key the upgrade is never looked at; without upgrade headers the websocket
    // layer refuses it.
    HttpProbe no_key(td.d().port());
    ASSERT_TRUE(no_key.send_raw(upgrade_request(td.d().port(), "/api/ws", "nalvo://app")));
    EXPECT_EQ(no_key.read_answer().value_or(ProbeAnswer{}).status, 401u);
    auto plain = call(td.d(), "GET", "/api/ws");
    // A 400 and not a 401: the key was accepted and the request got as far as the websocket layer.
    EXPECT_EQ(plain.status, 400u);
}

// A page of another origin can send a plain request without a preflight: with the key, it is
// refused as the upgrade is; a native caller sends no Origin.
TEST(DaemonRouter, APlainRequestFromAnotherOriginIsRefusedLikeTheUpgrade) {
    TestDaemon td;
    ASSERT_TRUE(td.start());
    struct Case {
        // A list, because one case sends two Origin headers; there the first is acceptable and the
        // request must still be refused.
        std::vector<Header> origins;
        unsigned status;
        const char* why;
    } cases[] = {
        {{}, 200, "a native caller sends none"},
        {{{"Origin", "nalvo://app"}}, 200, "the application's pages"},
        {{{"Origin", "https://evil.example"}}, 401, "another site"},
        {{{"Origin", "null"}}, 401, "an opaque origin"},
        {{{"Origin", "nalvo://app.evil"}}, 401, "only a prefix of ours"},
        {{{"Origin", "NALVO://APP"}}, 401, "compared exactly"},
        {{{"Origin", "nalvo://app"}, {"Origin", "https://evil.example"}}, 401, "two answers to one question"},
    };
    for (const auto& c : cases) {
        for (const char* method : {"GET", "POST"}) {
            // Each method needs a route that accepts it, or the 200 cases would end in 405.
            const char* target = std::string_view(method) == "GET" ? "/api/health" : "/api/metrics/sample";
            auto a = call(td.d(), method, target, {}, c.origins);
            EXPECT_EQ(a.status, c.status) << c.why << " " << method;
            if (c.status == 401) {
                EXPECT_EQ(a.body, kBadKeyBody) << c.why;
            }
        }
    }
    // Refused whatever the path: the request is not looked at further.
    EXPECT_EQ(call(td.d(), "GET", "/nowhere", {}, {{"Origin", "https://evil.example"}}).status, 401u);
}

TEST(DaemonRouter, BodyLimitIsTwoMebibytes) {
    TestDaemon td;
    ASSERT_TRUE(td.start());
    // At the limit the handler runs and reads the body (not JSON: its own 400).
    auto at = call(td.d(), "PUT", "/api/llm", std::string(kBodyLimit, 'x'));
    // The 400 comes from parsing the body, so a body of exactly kBodyLimit bytes passed the size
    // check; a limit that excluded its own value would give 413.
    EXPECT_EQ(at.status, 400u);
    EXPECT_TRUE(at.body.starts_with("Failed to parse the request body as JSON")) << at.body.substr(0, 80);
    // One byte more is refused before the handler.
    auto over = call(td.d(), "PUT", "/api/llm", std::string(kBodyLimit + 1, 'x'));
    EXPECT_EQ(over.status, 413u);
}

TEST(DaemonRouter, KeepAliveServesManyRequestsOnOneConnection) {
    TestDaemon td;
    ASSERT_TRUE(td.start());
    HttpProbe probe(td.d().port());
    for (int i = 0; i < 3; ++i) {
        auto a = probe.request("GET", "/api/health", {{"x-vqn-key", td.d().key()}});
        ASSERT_TRUE(a);
        EXPECT_EQ(a->status, 200u);
        EXPECT_TRUE(a->keep_alive);
    }
    // Two requests written at once are answered in order.
    std::string two = probe.format_request("GET", "/api/health", {{"x-vqn-key", td.d().key()}}, {}) +
                      probe.format_request("GET", "/nowhere", {}, {});
    // The expected statuses differ, 200 then 404, so swapped answers would be noticed. The second
    // request needs no key because its path is not in the table.
    ASSERT_TRUE(probe.send_raw(two));
    EXPECT_EQ(probe.read_answer().value_or(ProbeAnswer{}).status, 200u);
    EXPECT_EQ(probe.read_answer().value_or(ProbeAnswer{}).status, 404u);
}

TEST(DaemonRouter, GarbageGetsAnAnswerOrACloseAndTheDaemonServesOn) {
    TestDaemon td;
    ASSERT_TRUE(td.start());
    // The first entry passes its length, 7, because a plain C string would end at the leading zero
    // byte and send nothing.
    const std::string cases[] = {
        std::string("\x00\x01\x02\r\n\r\n", 7),
        "GET\r\n\r\n",
        "GET /api/health HTTP/9.9\r\n\r\n",
        "GET /api/health HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: -5\r\n\r\n",
        "GET /api/health HTTP/1.1\r\n" + std::string(20000, 'a') + ": b\r\n\r\n",  // header too large
        "PUT /api/llm HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
    };
    for (const auto& raw : cases) {
        HttpProbe probe(td.d().port());
        ASSERT_TRUE(probe.send_raw(raw));
        auto a = probe.read_answer();
        // How malformed input is turned away is left open: an error status or a closed connection
        // both pass, but a success status or a connection left open without an answer fails.
        if (a) {
            EXPECT_GE(a->status, 400u);
        } else {
            EXPECT_TRUE(probe.closed_by_server());
        }
    }
    // A new, valid request after all the bad ones shows that none of them stopped the daemon.
    EXPECT_EQ(call(td.d(), "GET", "/api/health").status, 200u);
}

// Unlike the access key, these values are decoded: "%31" is read as 1 and accepted. A repeated
// `since` is refused, while a repeated field the record does not know is ignored.
TEST(DaemonRouter, QueryRecordsRefuseBadAndRepeatedFields) {
    TestDaemon td;
    ASSERT_TRUE(td.start());
    struct Case {
        const char* query;
        unsigned status;
        const char* body_start;
    } cases[] = {
        {"since=-1", 400, "Failed to deserialize query string: "},
        {"since=x", 400, "Failed to deserialize query string: "},
        {"since=1&since=2", 400, "Failed to deserialize query string: duplicate field `since`"},
        {"since=", 400, "Failed to deserialize query string: "},
        {"since=0&other=1&other=2", 200, "{"},
        {"since=%31", 200, "{"},
    };
    for (const auto& c : cases) {
        auto a = call(td.d(), "GET", std::string("/api/metrics?") + c.query);
        EXPECT_EQ(a.status, c.status) << c.query;
        EXPECT_TRUE(a.body.starts_with(c.body_start)) << c.query << ": " << a.body;
    }
}

}  // namespace
}  // namespace vqn::daemon::testing
