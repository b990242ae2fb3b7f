// The loopback client of the agent's request commands: the address, method and path rules with
// their texts, and real exchanges with loopback peers (silent, gone, huge, redirecting).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "shell/commands/agent.hpp"
#include "vqns_fixture.hpp"

namespace {

namespace agent = nalvo::shell::commands::agent;
using nalvo::testing::Hold;
using nalvo::testing::ScriptedAnswer;
using nalvo::testing::ScriptedPeer;

std::string port_text(const ScriptedPeer& peer) {
    return std::to_string(peer.port());
}

TEST(AgentHttp, AddressMethodAndPathRulesInTheirOrder) {
    struct Case {
        const char* why;
        std::string base;
        std::string method;
        std::string path;
        std::string_view error;
    };
    // Nothing has to listen on port 9: each row is to be refused before a connection is tried. A
    // row that slipped through would end in another text and fail the comparison.
    const std::string ok_base = "http://127.0.0.1:9";
    // The port is read strictly: "+80" and "000080" would both come out as 80 in a lenient reader,
    // yet they are refused, as are 0 and 65536 outside the range. A row with two mistakes shows
    // which rule speaks first.
    const Case cases[] = {
        {"https", "https://127.0.0.1:9", "GET", "/api/x", agent::kNotHttp},
        {"no scheme", "127.0.0.1:9", "GET", "/api/x", agent::kNotHttp},
        {"another loopback address", "http://127.0.0.2:9", "GET", "/api/x", agent::kNotLoopback},
        {"a user part", "http://u@127.0.0.1:9", "GET", "/api/x", agent::kNotLoopback},
        {"a name that begins with localhost", "http://localhostx:9", "GET", "/api/x",
         agent::kInvalidAgentAddress},
        {"port 0", "http://127.0.0.1:0", "GET", "/api/x", agent::kInvalidAgentAddress},
        {"port 65536", "http://localhost:65536", "GET", "/api/x", agent::kInvalidAgentAddress},
        {"a signed port", "http://127.0.0.1:+80", "GET", "/api/x", agent::kInvalidAgentAddress},
        {"six digits", "http://127.0.0.1:000080", "GET", "/api/x", agent::kInvalidAgentAddress},
        {"a colon alone", "http://[::1]:", "GET", "/api/x", agent::kInvalidAgentAddress},
        {"a path in the base", "http://127.0.0.1:9/api", "GET", "/api/x", agent::kInvalidAgentAddress},
        // The address is judged before the method, the method before the path.
        {"bad address and method", "https://127.0.0.1:9", "get", "/x", agent::kNotHttp},
        {"lower-case method", ok_base, "get", "/api/x", agent::kInvalidMethod},
        {"HEAD", ok_base, "HEAD", "/api/x", agent::kInvalidMethod},
        {"bad method and path", ok_base, "OPTIONS", "/x", agent::kInvalidMethod},
        {"/api alone", ok_base, "GET", "/api", agent::kInvalidAgentPath},
        {"outside /api/", ok_base, "GET", "/x/", agent::kInvalidAgentPath},
        {"two dots", ok_base, "GET", "/api/../x", agent::kInvalidAgentPath},
        {"a space", ok_base, "GET", "/api/a b", agent::kInvalidAgentPath},
        {"a no-break space", ok_base, "GET",
         "/api/a\xC2\xA0"
         "b",
         agent::kInvalidAgentPath},
        {"a backslash", ok_base, "GET", "/api/a\\b", agent::kInvalidAgentPath},
        {"a fragment", ok_base, "GET", "/api/a#b", agent::kInvalidAgentPath},
        {"a tab", ok_base, "GET", "/api/a\tb", agent::kInvalidAgentPath},
        {"U+0085", ok_base, "GET",
         "/api/a\xC2\x85"
         "b",
         agent::kInvalidAgentPath},
        {"another URL", ok_base, "GET", "/api/x?u=http://evil", agent::kInvalidAgentPath},
    };
    for (const auto& c : cases) {
        auto r = agent::call_agent_http(c.base, c.method, c.path, std::nullopt, std::nullopt);
        // Has to stop the test on success, since a result that holds an answer has no error() to
        // read.
        ASSERT_FALSE(r) << c.why;
        EXPECT_EQ(r.error().message, c.error) << c.why;
    }
}

TEST(AgentHttp, BaseIsNormalisedAndTheRequestCarriesItsHeaders) {
    ScriptedPeer peer;
    peer.on("GET", "/api/audit", ScriptedAnswer::json(200, R"({"n":1})"));
    // The literal is split because a hex escape takes in every hex digit after it: written in one
    // piece, "\xffb" would swallow the "b".
    peer.on("POST", "/api/x",
            ScriptedAnswer::json(201,
                                 "a\xff"
                                 "b"));

    // Outer blanks, capitals and the closing slash are all to be cleaned away, so that this base
    // and the plain one below reach the peer with the same Host header.
    auto shouted = agent::call_agent_http(" HTTP://LOCALHOST:" + port_text(peer) + "/ ", "GET",
                                          "/api/audit?limit=2", std::nullopt, std::nullopt);
    ASSERT_TRUE(shouted) << shouted.error().message;
    auto plain = agent::call_agent_http("http://localhost:" + port_text(peer), "GET", "/api/audit?limit=2",
                                        std::nullopt, std::string("k1"));
    ASSERT_TRUE(plain) << plain.error().message;
    EXPECT_EQ(shouted->status, 200);
    EXPECT_EQ(shouted->body, R"({"n":1})");
    // Compared as text to pin the order, status before body. The body stays a string and is not
    // nested as JSON, hence the escaped quotes.
    EXPECT_EQ(shouted->to_json().dump(), R"({"status":200,"body":"{\"n\":1}"})");

    // More than one closing slash is dropped too; otherwise the target would begin with extra
    // slashes and miss the scripted path.
    auto posted = agent::call_agent_http("http://127.0.0.1:" + port_text(peer) + "//", "POST", "/api/x",
                                         std::string(R"({"a":1})"), std::string("k2"));
    ASSERT_TRUE(posted) << posted.error().message;
    EXPECT_EQ(posted->status, 201);
    // The single byte FF becomes U+FFFD, which is EF BF BD in UTF-8, so three bytes from the peer
    // turn into five here.
    EXPECT_EQ(posted->body,
              "a\xEF\xBF\xBD"
              "b")
        << "invalid UTF-8 replaced";

    const auto seen = peer.requests();
    // The checks below index up to seen[2], so a smaller count has to end the test here.
    ASSERT_EQ(seen.size(), 3u);
    for (const auto& r : seen) EXPECT_EQ(r.header("Accept"), "application/json") << r.target;
    EXPECT_EQ(seen[0].target, "/api/audit?limit=2");
    EXPECT_EQ(seen[0].header("Host"), seen[1].header("Host"));
    EXPECT_EQ(seen[0].header("Host"), "localhost:" + port_text(peer));
    // Without a key the header is left out altogether, not sent empty; the same goes for
    // Content-Type when there is no body.
    EXPECT_EQ(seen[0].header_count("X-VQN-Key"), 0u);
    EXPECT_EQ(seen[0].header_count("Content-Type"), 0u);
    EXPECT_EQ(seen[0].body, "");
    EXPECT_EQ(seen[1].header("X-VQN-Key"), "k1");
    EXPECT_EQ(seen[2].header("X-VQN-Key"), "k2");
    EXPECT_EQ(seen[2].header("Content-Type"), "application/json");
    EXPECT_EQ(seen[2].body, R"({"a":1})");
}

TEST(AgentHttp, EveryStatusIsAnAnswerAndRedirectsAreNotFollowed) {
    ScriptedPeer peer;
    peer.on("GET", "/api/locked", ScriptedAnswer::json(401, R"({"error":"sai khoá"})"));
    ScriptedAnswer moved;
    moved.status = 302;
    // Points back to the same peer, so a followed redirect would show up there as a third request.
    moved.headers = {{"Location", peer.base_url() + "/api/elsewhere"}};
    moved.body = "moved";
    peer.on("GET", "/api/moved", moved);
    const std::string base = peer.base_url();

    auto locked = agent::call_agent_http(base, "GET", "/api/locked", std::nullopt, std::nullopt);
    ASSERT_TRUE(locked) << locked.error().message;
    EXPECT_EQ(locked->status, 401);
    EXPECT_EQ(locked->body, R"({"error":"sai khoá"})");
    auto redirected = agent::call_agent_http(base, "GET", "/api/moved", std::nullopt, std::nullopt);
    ASSERT_TRUE(redirected) << redirected.error().message;
    EXPECT_EQ(redirected->status, 302);
    EXPECT_EQ(redirected->body, "moved");
    EXPECT_EQ(peer.request_count(), 2u) << "the redirect was not followed";
}

TEST(AgentHttp, LargeBodiesAreCutAtTheLimit) {
    ScriptedPeer peer;
    // 20u << 20 is 20 MiB, or 20,971,520 bytes, which has to stay above kAgentBodyLimit for the
    // test to mean anything.
    peer.on("GET", "/api/big", ScriptedAnswer::json(200, std::string(20u << 20, 'x')));
    auto r = agent::call_agent_http(peer.base_url(), "GET", "/api/big", std::nullopt, std::nullopt);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->status, 200);
    // A cut body is still a success and nothing in the checked result marks it, so a caller may
    // get JSON that ends in the middle.
    EXPECT_EQ(r->body.size(), agent::kAgentBodyLimit);
}

TEST(AgentHttp, SilentAndMissingPeersAreNetworkFailures) {
    ScriptedPeer silent;
    ScriptedAnswer never;
    // Keeps the peer from sending even the head of its answer: the connection stands, but the
    // client has nothing to read until its limit runs out.
    never.hold_head = std::make_shared<Hold>();
    silent.on("GET", "/api/slow", never);
    // A short read limit stands in for the two minutes.
    agent::AgentHttpTimeouts quick;
    quick.read = std::chrono::seconds(1);
    auto waited = agent::call_agent_http(silent.base_url(), "GET", "/api/slow", std::nullopt,
                                         std::string("secret-key"), quick);
    ASSERT_FALSE(waited);
    EXPECT_TRUE(waited.error().message.starts_with("network: ")) << waited.error().message;
    // Lets the held answer go before the peer is destroyed at the end of the test.
    never.hold_head->release();

    // An address where nothing listens, so this call fails at connecting, while the one above
    // failed at reading.
    const std::string gone = vqns_test::closed_base_url();
    auto refused = agent::call_agent_http(gone, "GET", "/api/x?key=secret-key", std::nullopt, std::nullopt);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().message.starts_with("network: ")) << refused.error().message;
    // The texts name the kind of failure, never the address or the query.
    for (const auto& e : {waited.error().message, refused.error().message}) {
        EXPECT_EQ(e.find("127.0.0.1"), std::string::npos) << e;
        // The first call had the key in a header and the second in the query, so both ways into
        // the text are covered.
        EXPECT_EQ(e.find("secret-key"), std::string::npos) << e;
    }
}

// A listener that never accepts: the kernel takes the connection, and what is sent piles up in its
// buffers until they are full.
class DeafListener {
public:
    // The zeroed address leaves the port at 0, which lets the kernel choose a free one;
    // getsockname then reads back which. The || chain stops at the first call that fails, so none
    // runs on a bad descriptor. ADD_FAILURE is used because the ASSERT macros return from the
    // function, which a constructor does not allow.
    DeafListener() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd_, 1) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
            ADD_FAILURE() << "no listener";
        port_ = ntohs(addr.sin_port);
    }
    ~DeafListener() {
        // The descriptor stays negative when socket() failed, and then there is nothing to close.
        if (fd_ >= 0) ::close(fd_);
    }
    std::uint16_t port() const { return port_; }

private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
};

TEST(AgentHttp, ABodyThatStopsMovingEndsTheExchange) {
    DeafListener deaf;
    // Only the write rule can end this one: the read limit is an hour off.
    agent::AgentHttpTimeouts quick;
    quick.read = std::chrono::hours(1);
    quick.write = std::chrono::seconds(1);
    // The handshake succeeds without an accept, so the client gets as far as sending. 48 MiB is
    // meant to be far more than the socket buffers on both sides hold, so the sending stalls and
    // the one-second write limit runs out.
    auto r = agent::call_agent_http("http://127.0.0.1:" + std::to_string(deaf.port()), "POST", "/api/x",
                                    std::string(48u << 20, 'x'), std::nullopt, quick);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "network: Timed Out");
}

}  // namespace
