// The send step against scripted peers: the status check and its texts, one re-authentication
// after a 401, what a failed one leaves behind, token header values, and a peer whose TLS
// certificate nobody vouches for.
#include "vqn-openstack/client.hpp"

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <cstdlib>
#include <future>
#include <thread>

#include "core/testing/run_task.hpp"
#include "core/testing/scripted_peer.hpp"
#include "core/testing/temp_dir.hpp"
#include "fixtures.hpp"
#include "task_runner.hpp"
#include "vqn-openstack/records.hpp"

namespace vqn::openstack {
namespace {

using nalvo::testing::ScriptedAnswer;
using nalvo::testing::ScriptedPeer;
using testing::client_with;
using testing::credentials_for;
using testing::public_service;
using testing::run;
using testing::token_answer;
using testing::token_body;

// Builds a response by hand, so that the status and body checks can be tested without a
// connection.
http::Response answer(unsigned status, std::string body) {
    http::Response r;
    r.status = static_cast<std::uint16_t>(status);
    r.body = std::move(body);
    return r;
}

// Statuses 200 to 299 pass the response through, and others become an error of the form label,
// number, reason, body. A number without a known reason still gets a text, and an empty body
// leaves the colon and space at the end.
TEST(CheckResponseStatus, NamesLabelStatusReasonAndBody) {
    struct Case {
        unsigned status;
        std::string body;
        std::string want;  // empty: passes
    } cases[] = {
        {200, "x", ""},
        {299, "x", ""},
        {300, "", "network trả 300 Multiple Choices: "},
        {404, R"({"e":1})", R"(network trả 404 Not Found: {"e":1})"},
        {413, "", "network trả 413 Payload Too Large: "},
        {416, "", "network trả 416 Range Not Satisfiable: "},
        {418, "", "network trả 418 I'm a teapot: "},
        {422, "", "network trả 422 Unprocessable Entity: "},
        {503, "down", "network trả 503 Service Unavailable: down"},
        {306, "", "network trả 306 <unknown status code>: "},
        {599, "", "network trả 599 <unknown status code>: "},
        // Each invalid sequence shows as U+FFFD.
        {500, "bad \xff\xc3 end", "network trả 500 Internal Server Error: bad \xef\xbf\xbd\xef\xbf\xbd end"},
    };
    for (const auto& c : cases) {
        auto r = check_response_status(answer(c.status, c.body), "network");
        // The branch follows the number, so "want" is read for failing statuses alone. At the
        // edges, 299 passes and 300 fails.
        if (c.status >= 200 && c.status <= 299) {
            ASSERT_TRUE(r) << c.status;
            EXPECT_EQ(r->body, c.body);
        } else {
            ASSERT_FALSE(r) << c.status;
            EXPECT_EQ(r.error().message, c.want);
            EXPECT_EQ(r.error().http_status, static_cast<int>(c.status));  // decided on by number, not text
        }
    }
}

TEST(ResponseJson, RefusesEmptyAndNonJsonBodies) {
    // The extra parentheses are needed because the preprocessor would otherwise split the macro's
    // arguments at the comma inside the braces.
    EXPECT_EQ(*response_json(answer(200, R"({"a":1})")), (json{{"a", 1}}));
    EXPECT_FALSE(response_json(answer(200, "")));
    EXPECT_FALSE(response_json(answer(200, "nope")));
    // The body is a quoted string holding the byte 0xFF. Its JSON syntax is fine, but the byte is
    // not valid UTF-8, so parsing fails.
    EXPECT_FALSE(response_json(answer(200, "\"\xff\"")));
}

// JSON objects keep their keys sorted at each level, so the body is the same whatever order the
// caller used. That is what lets this test compare it as exact text.
TEST(OsRequests, CarryTheTokenAndACompactSortedBody) {
    auto r = os_post_json_request("http://n/x", "tok", json{{"b", 1}, {"a", {{"d", 2}, {"c", 3}}}});
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.headers,
              (std::vector<http::Header>{{"X-Auth-Token", "tok"}, {"Content-Type", "application/json"}}));
    EXPECT_EQ(r.body, R"({"a":{"c":3,"d":2},"b":1})");
    auto g = os_get_request("http://n/x", "tok");
    EXPECT_EQ(g.method, "GET");
    // A GET has no body at all, which is different from an empty one. The PUT below sends an empty
    // object as the two characters "{}".
    EXPECT_FALSE(g.body);
    EXPECT_EQ(os_delete_request("http://n/x", "tok").method, "DELETE");
    EXPECT_EQ(os_put_json_request("http://n/x", "tok", json::object()).body, "{}");
}

// A peer that is both Keystone and a service: the client's catalog points at it.
struct Cloud {
    // The peer must be declared before the client, because the client's initializer reads the
    // peer's address and members are initialized in order of declaration.
    ScriptedPeer peer;
    // The network address ends in a slash that the endpoint look-up removes, so tests can compare
    // the result with the bare base_url().
    std::shared_ptr<OpenStackClient> client =
        client_with(credentials_for(peer.base_url()),
                    {public_service("identity", peer.base_url() + "/v3"),
                     public_service("network", peer.base_url() + "/")},
                    "tok-old");

    // Counts sign-in attempts by path, successful or not. Each comparison adds 0 or 1.
    std::size_t sign_ins() const {
        std::size_t n = 0;
        for (const auto& r : peer.requests()) n += r.path() == "/v3/auth/tokens";
        return n;
    }
};

// After the sign-in the token, names and ids come from the new answer, while the catalog stays the
// one the client was built with. The new catalog points at port 1, so following it would make the
// resend fail.
TEST(SendWithReauth, A401SignsInOnceAndKeepsTheCatalog) {
    Cloud cloud;
    // The new token's catalog sends the network elsewhere; the client must not follow it.
    cloud.peer.on("POST", "/v3/auth/tokens",
                  token_answer("tok-new", token_body("demo2", "p-2", "http://127.0.0.1:1", {"network"})));
    // Answers registered for the same route are given in order: the first GET meets the 401 and
    // the resend gets the list.
    cloud.peer.on("GET", "/v2.0/networks", ScriptedAnswer::json(401, "expired"));
    cloud.peer.on("GET", "/v2.0/networks", ScriptedAnswer::json(200, R"({"networks":[]})"));

    auto r = run(cloud.client->service_get("network", "/v2.0/networks"));
    ASSERT_TRUE(r) << r.error().full();
    EXPECT_EQ(*r, json::parse(R"({"networks":[]})"));
    EXPECT_EQ(cloud.sign_ins(), 1u);
    auto reqs = cloud.peer.requests();
    // The three requests are the GET with the old token, the sign-in, and the same GET with the
    // new token. Index 1 is the sign-in, so the checks below look at 0 and 2.
    ASSERT_EQ(reqs.size(), 3u);
    EXPECT_EQ(reqs[0].header("X-Auth-Token"), "tok-old");
    EXPECT_EQ(reqs[2].header("X-Auth-Token"), "tok-new");
    EXPECT_EQ(reqs[2].target, "/v2.0/networks");

    EXPECT_EQ(cloud.client->token(), "tok-new");
    EXPECT_EQ(cloud.client->token_names().project_name, "demo2");
    EXPECT_EQ(cloud.client->token_ids().project_id, "p-2");
    // Still the address given at construction, which shows that the new token's catalog was not
    // taken over.
    EXPECT_EQ(cloud.client->endpoint_url("network"), cloud.peer.base_url());
    EXPECT_EQ(cloud.client->catalog_services().size(), 2u);
}

// The resend's answer is final whatever its status. Without that rule, a service that refuses a
// fresh token would set off an endless run of sign-ins.
TEST(SendWithReauth, A401AfterTheSignInIsTheAnswerWithoutASecondSignIn) {
    Cloud cloud;
    cloud.peer.on("POST", "/v3/auth/tokens",
                  token_answer("tok-new", token_body("demo", "p-1", cloud.peer.base_url())));
    cloud.peer.on("GET", "/v2.0/networks", ScriptedAnswer::json(401, "first"));
    cloud.peer.on("GET", "/v2.0/networks", ScriptedAnswer::json(401, "second"));

    auto r = run(cloud.client->service_get("network", "/v2.0/networks"));
    ASSERT_FALSE(r);
    // The body text "second" proves that the error comes from the resend and not from the first
    // answer.
    EXPECT_EQ(r.error().message, "network trả 401 Unauthorized: second");
    EXPECT_EQ(cloud.sign_ins(), 1u);
    EXPECT_EQ(cloud.peer.request_count(), 3u);
    // The sign-in itself succeeded, so its token stays.
    EXPECT_EQ(cloud.client->token(), "tok-new");
}

TEST(SendWithReauth, AFailedSignInLeavesTokenAndRecordsAsTheyWere) {
    Cloud cloud;
    // Copies taken before the call, to compare with the client's records once the sign-in has
    // failed.
    const auto names = cloud.client->token_names();
    const auto ids = cloud.client->token_ids();
    cloud.peer.on("POST", "/v3/auth/tokens", ScriptedAnswer::json(401, "bad password"));
    cloud.peer.on("GET", "/v2.0/networks", ScriptedAnswer::json(401, "expired"));

    auto r = run(cloud.client->service_get("network", "/v2.0/networks"));
    ASSERT_FALSE(r);
    // The caller sees why the sign-in failed, under the label Keystone, and not the 401 of the
    // network service that led to it.
    EXPECT_EQ(r.error().message, "Keystone trả 401 Unauthorized: bad password");
    EXPECT_EQ(cloud.client->token(), "tok-old");
    EXPECT_EQ(cloud.client->token_names(), names);
    EXPECT_EQ(cloud.client->token_ids(), ids);
    // One GET and one sign-in. With no new token there is nothing to resend with, so a third
    // request would be wrong.
    EXPECT_EQ(cloud.peer.request_count(), 2u);

    // An answer the reader refuses also changes nothing.
    Cloud other;
    // This sign-in has a success status and a token header, but its body can't be read as a token
    // record. The new token must not be stored without its records, so "tok-old" stays.
    other.peer.on("POST", "/v3/auth/tokens", token_answer("tok-x", R"({"token":{"catalog":null}})"));
    other.peer.on("GET", "/v2.0/networks", ScriptedAnswer::json(401, "expired"));
    auto r2 = run(other.client->service_get("network", "/v2.0/networks"));
    ASSERT_FALSE(r2);
    EXPECT_EQ(r2.error().message, kMsgKeystoneInvalid);
    EXPECT_EQ(other.client->token(), "tok-old");
}

// Sixteen requests whose token has just expired. The sign-in is held until every one of them has
// had its 401, so none can come late and find the new token already in place.
struct ManyAtOnce {
    static constexpr std::size_t kCalls = 16;
    Cloud cloud;
    // Shared between this struct and the scripted answer, so the test can wait for the sign-in to
    // arrive and later let its answer go.
    std::shared_ptr<nalvo::testing::Hold> sign_in_held = std::make_shared<nalvo::testing::Hold>();

    // The sixteen 401s are queued before the 200, so each first attempt meets a 401. A single 200
    // is enough for all the resends, because a route's last answer goes on being given.
    explicit ManyAtOnce(ScriptedAnswer sign_in) {
        // The hold must be set before the answer is moved into the peer on the next line.
        sign_in.hold_head = sign_in_held;
        cloud.peer.on("POST", "/v3/auth/tokens", std::move(sign_in));
        for (std::size_t i = 0; i < kCalls; ++i)
            cloud.peer.on("GET", "/v2.0/networks", ScriptedAnswer::json(401, "expired"));
        cloud.peer.on("GET", "/v2.0/networks", ScriptedAnswer::json(200, R"({"networks":[]})"));
    }

    // Starts the calls, holds the sign-in until all have been sent, then collects the results. The
    // order of wait, release and get matters: a get() before the release would wait for a call
    // that can't finish.
    std::vector<Result<json>> run_all() {
        std::vector<std::future<Result<json>>> calls;
        for (std::size_t i = 0; i < kCalls; ++i) {
            // start_task hands back a future at once, while run would wait for each call and so
            // make them go one after another.
            calls.push_back(nalvo::testing::start_task(cloud.client->service_get("network", "/v2.0/networks"),
                                                       cloud.client->runtime()));
        }
        EXPECT_TRUE(sign_in_held->wait_reached());
        // Sixteen GETs and one sign-in make 17 requests. After this wait no call can still be on
        // its way with its first attempt.
        EXPECT_TRUE(cloud.peer.wait_for_requests(kCalls + 1));
        sign_in_held->release();
        std::vector<Result<json>> results;
        for (auto& c : calls) results.push_back(c.get());
        return results;
    }

    // Counts requests by the token they carried. Sixteen for the old and sixteen for the new token
    // mean that the calls were sent once with each.
    std::size_t sent_with(const std::string& token) const {
        std::size_t n = 0;
        for (const auto& r : cloud.peer.requests()) n += r.header("X-Auth-Token") == token;
        return n;
    }
};

// All callers wait for the same sign-in and then resend with its token. The catalog in its answer
// points at an unusable address, so the successes also show that the old catalog stayed in use.
TEST(SendWithReauth, RequestsMeetingA401TogetherShareOneSignIn) {
    ManyAtOnce many(token_answer("tok-new", token_body("demo", "p-1", "http://127.0.0.1:1")));
    for (const auto& r : many.run_all()) {
        ASSERT_TRUE(r) << r.error().full();
        EXPECT_EQ(*r, json::parse(R"({"networks":[]})"));
    }
    EXPECT_EQ(many.cloud.sign_ins(), 1u);
    EXPECT_EQ(many.sent_with("tok-old"), ManyAtOnce::kCalls);
    EXPECT_EQ(many.sent_with("tok-new"), ManyAtOnce::kCalls);
    // Token, generation and catalog are read from one snapshot, so the three values belong
    // together. The single sign-in has brought the generation to 1.
    const auto state = many.cloud.client->auth_state();
    EXPECT_EQ(state->token, "tok-new");
    EXPECT_EQ(state->generation, 1u);
    EXPECT_EQ(state->catalog.size(), 2u);  // kept, not the sign-in's
}

// The failure is shared like a success: each waiting caller gets the same error and none tries
// again. It isn't remembered for later, though, as the last part shows.
TEST(SendWithReauth, RequestsMeetingA401TogetherShareOneFailedSignIn) {
    ManyAtOnce many(ScriptedAnswer::json(401, "bad password"));
    // Taken before the calls start, so the comparison below covers the whole sign-in state and not
    // just the token.
    const auto before = many.cloud.client->auth_state();
    for (const auto& r : many.run_all()) {
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message, "Keystone trả 401 Unauthorized: bad password");
    }
    // One attempt for all of them: a wrong password must not count sixteen times against the user.
    EXPECT_EQ(many.cloud.sign_ins(), 1u);
    EXPECT_EQ(many.cloud.client->auth_state(), before);

    // A 401 met after that failure signs in again.
    many.cloud.peer.replace("POST", "/v3/auth/tokens",
                            token_answer("tok-new", token_body("demo", "p-1", "http://127.0.0.1:1")));
    // The sixteen calls used up the 401s and left the 200 next in line. Without this replace, the
    // later call would succeed at once and never sign in.
    many.cloud.peer.replace("GET", "/v2.0/networks", ScriptedAnswer::json(401, "expired"));
    many.cloud.peer.on("GET", "/v2.0/networks", ScriptedAnswer::json(200, R"({"networks":[]})"));
    auto later = run(many.cloud.client->service_get("network", "/v2.0/networks"));
    ASSERT_TRUE(later) << later.error().full();
    // The total includes the failed attempt from the first part, so 2 means exactly one more.
    EXPECT_EQ(many.cloud.sign_ins(), 2u);
    EXPECT_EQ(many.cloud.client->token(), "tok-new");
}

// Only a 401 leads to a sign-in. A 403 is reported as it stands, and a 200 can still fail when its
// body is empty or too long.
TEST(SendWithReauth, OtherStatusesAreAnswersWithoutSigningIn) {
    Cloud cloud;
    cloud.peer.on("GET", "/v2.0/networks", ScriptedAnswer::json(403, "forbidden"));
    auto r = run(cloud.client->service_get("network", "/v2.0/networks"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "network trả 403 Forbidden: forbidden");
    EXPECT_EQ(cloud.sign_ins(), 0u);

    // An empty body is no JSON document, so a success status alone isn't enough. The check
    // compares just the start of the message, since the parser's own text follows it.
    cloud.peer.on("GET", "/v2.0/ports", ScriptedAnswer::json(200, ""));
    auto empty = run(cloud.client->service_get("network", "/v2.0/ports"));
    ASSERT_FALSE(empty);
    EXPECT_TRUE(empty.error().message.starts_with("error decoding response body")) << empty.error().message;

    // One byte over the limit. The body is all spaces, yet the size error must come and not a
    // parse error, so the limit applies before parsing.
    cloud.peer.on("GET", "/v2.0/big", ScriptedAnswer::json(200, std::string(kMaxAnswerBytes + 1, ' ')));
    auto big = run(cloud.client->service_get("network", "/v2.0/big"));
    ASSERT_FALSE(big);
    EXPECT_EQ(big.error().message, "network: answer too large");
}

// The head arrives with its length, then the connection closes before the body is whole.
ScriptedAnswer cut_short(unsigned status, std::string_view reason, std::string_view extra_headers = "") {
    ScriptedAnswer a;
    a.raw = "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) + "\r\n" +
            std::string(extra_headers) + "Content-Type: application/json\r\nContent-Length: 100\r\n\r\n{\"ne";
    return a;
}

// The status is known before the body breaks off, so it decides which error is given. A refusal
// keeps its status text, and the transport error appears only where the body was needed.
TEST(ServiceGet, AnAnswerWhoseBodyIsCutShortIsStillAnAnswer) {
    struct Case {
        const char* why;
        unsigned status;
        const char* reason;
        std::string want;
    } cases[] = {
        // The status text with the empty text of a body that cannot be read.
        {"refusal", 404, "Not Found", "network trả 404 Not Found: "},
        {"server failure", 503, "Service Unavailable", "network trả 503 Service Unavailable: "},
        // A success whose body cannot be read fails in the reading, with the transport's text.
        {"success", 200, "OK", "network: Transferred a partial file"},
    };
    for (const auto& c : cases) {
        Cloud cloud;
        cloud.peer.on("GET", "/v2.0/networks", cut_short(c.status, c.reason));
        auto r = run(cloud.client->service_get("network", "/v2.0/networks"));
        ASSERT_FALSE(r) << c.why;
        EXPECT_EQ(r.error().message, c.want) << c.why;
        // None of these statuses is a 401, and a broken body must not be taken for an expired
        // token.
        EXPECT_EQ(cloud.sign_ins(), 0u) << c.why;
    }

    // A cut-short 401 still leads to the one sign-in and the resend.
    Cloud cloud;
    cloud.peer.on("POST", "/v3/auth/tokens",
                  token_answer("tok-new", token_body("demo", "p-1", cloud.peer.base_url())));
    // The lost body doesn't matter for a 401, because the status alone decides on signing in
    // again.
    cloud.peer.on("GET", "/v2.0/networks", cut_short(401, "Unauthorized"));
    cloud.peer.on("GET", "/v2.0/networks", ScriptedAnswer::json(200, R"({"networks":[]})"));
    auto r = run(cloud.client->service_get("network", "/v2.0/networks"));
    ASSERT_TRUE(r) << r.error().full();
    EXPECT_EQ(cloud.sign_ins(), 1u);
}

// CR, LF and NUL can't stand in a header value: a line break would end the header and start
// another one. The request is refused before it is sent, as the count of zero shows.
TEST(SendWithReauth, ATokenThatIsNoHeaderValueIsNeverSent) {
    ScriptedPeer peer;
    // The last token needs its length of 5 spelled out, because the constructor that takes only a
    // pointer would stop at the NUL and leave a harmless "tok".
    for (std::string bad : {std::string("tok\r\nX-Injected: 1"), std::string("tok\nx"), std::string("tok\rx"),
                            std::string("tok\0x", 5)}) {
        auto client =
            client_with(credentials_for(peer.base_url()), {public_service("network", peer.base_url())}, bad);
        auto r = run(client->service_get("network", "/v2.0/networks"));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message, "network: invalid request header");
    }
    EXPECT_EQ(peer.request_count(), 0u);
}

// The look-up comes before sending, so an unknown service type costs no request and leaves the
// sign-in alone.
TEST(ServiceGet, UnknownServiceFailsWithTheCatalogText) {
    Cloud cloud;
    auto r = run(cloud.client->service_get("image", "/v2/images"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "catalog không có endpoint public cho 'image'");
    EXPECT_EQ(cloud.peer.request_count(), 0u);
}

// The path /servers/detail is added to the compute address, and a version in that address is kept
// in front, here /v2.1. The later peers have none, so their route is shorter.
TEST(ListServers, ReadsNovasServerList) {
    ScriptedPeer peer;
    auto client =
        client_with(credentials_for(peer.base_url()), {public_service("compute", peer.base_url() + "/v2.1")});
    peer.on("GET", "/v2.1/servers/detail",
            ScriptedAnswer::json(200, R"({"servers":[{"id":"s1","name":"vm","status":"BUILD","addresses":)"
                                      R"({"net":[{"addr":"10.0.0.5","version":4},{"addr":"fd00::5"}]}}]})"));
    auto servers = run(list_servers(*client));
    ASSERT_TRUE(servers) << servers.error().full();
    ASSERT_EQ(servers->size(), 1u);
    EXPECT_EQ((*servers)[0].status, "BUILD");
    // Addresses are grouped under the network's name and stay in the order of the answer, IPv4 and
    // IPv6 alike.
    EXPECT_EQ((*servers)[0].addresses.at("net"), (std::vector<Address>{{"10.0.0.5"}, {"fd00::5"}}));

    // The first body lacks the "servers" list and the second has a null name. One unreadable
    // server fails the whole listing instead of being left out.
    for (const char* body : {R"({"other":[]})", R"({"servers":[{"id":"s1","name":null,"status":"x"}]})"}) {
        ScriptedPeer bad;
        auto c = client_with(credentials_for(bad.base_url()), {public_service("compute", bad.base_url())});
        bad.on("GET", "/servers/detail", ScriptedAnswer::json(200, body));
        auto r = run(list_servers(*c));
        ASSERT_FALSE(r) << body;
        EXPECT_EQ(r.error().message, kMsgBadServerList);
        // The fixed message stays on top, and the single cause beneath it says what could not be
        // read.
        EXPECT_EQ(r.error().causes.size(), 1u);
    }

    ScriptedPeer refused;
    auto c =
        client_with(credentials_for(refused.base_url()), {public_service("compute", refused.base_url())});
    refused.on("GET", "/servers/detail", ScriptedAnswer::json(500, "boom"));
    // A refused status is labelled Nova here, where service_get uses the service type. It stays a
    // status error and isn't turned into the bad-list message.
    EXPECT_EQ(run(list_servers(*c)).error().message, "Nova trả 500 Internal Server Error: boom");
}

// A TLS server on loopback with a certificate made for this test only: no trust store knows it.
class SelfSignedPeer {
public:
    // Makes the key and certificate, opens a listening port and starts a thread that serves one
    // connection. The directory must exist and be writable.
    explicit SelfSignedPeer(const std::filesystem::path& dir) : ctx_(boost::asio::ssl::context::tls_server) {
        const std::string cmd =
            "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1 "
            "-addext subjectAltName=IP:127.0.0.1 -keyout '" +
            (dir / "key.pem").string() + "' -out '" + (dir / "cert.pem").string() + "' >/dev/null 2>&1";
        ok_ = std::system(cmd.c_str()) == 0;
        // Without a certificate there is no port and no thread, so callers must check ok() before
        // they use port().
        if (!ok_) return;
        ctx_.use_certificate_chain_file((dir / "cert.pem").string());
        ctx_.use_private_key_file((dir / "key.pem").string(), boost::asio::ssl::context::pem);
        acceptor_.open(boost::asio::ip::tcp::v4());
        // Port 0 lets the system choose a free one, so parallel runs don't collide. The number can
        // be read only after the bind.
        acceptor_.bind({boost::asio::ip::make_address("127.0.0.1"), 0});
        // Listening begins before the thread starts, so a client that connects early waits in the
        // queue instead of being refused.
        acceptor_.listen();
        port_ = acceptor_.local_endpoint().port();
        thread_ = std::thread([this] {
            boost::asio::ssl::stream<boost::asio::ip::tcp::socket> stream(io_, ctx_);
            boost::system::error_code ec;
            acceptor_.accept(stream.lowest_layer(), ec);
            if (ec) return;
            // With an error_code argument a failed handshake is reported there. An exception
            // leaving this thread would end the whole process.
            stream.handshake(boost::asio::ssl::stream_base::server, ec);
            handshake_completed_ = !ec;
        });
    }
    ~SelfSignedPeer() {
        boost::system::error_code ec;
        acceptor_.close(ec);
        // Destroying a std::thread that is still joinable terminates the program, so it is joined
        // unless handshake_completed() has already done so.
        if (thread_.joinable()) thread_.join();
    }
    bool ok() const { return ok_; }
    std::uint16_t port() const { return port_; }
    // The join comes first because the thread writes the flag without a lock. It waits until the
    // one connection has been handled, so call this after the client has made its attempt.
    bool handshake_completed() {
        if (thread_.joinable()) thread_.join();
        return handshake_completed_;
    }

private:
    bool ok_ = false;
    // Declared before the acceptor, which is built from it and must be destroyed first.
    boost::asio::io_context io_;
    boost::asio::ssl::context ctx_;
    boost::asio::ip::tcp::acceptor acceptor_{io_};
    std::uint16_t port_ = 0;
    std::thread thread_;
    bool handshake_completed_ = false;
};

// The connection itself works, so the refusal comes from checking the certificate. The error names
// the address that was called and keeps the transport's reason as its cause.
TEST(KeystoneOverTls, ASelfSignedPeerIsRefused) {
    nalvo::testing::TempDir dir;
    SelfSignedPeer peer(dir.path());
    // A machine without a working openssl command fails here with a clear text, and not later with
    // a puzzling connection error.
    ASSERT_TRUE(peer.ok()) << "openssl could not make a certificate";
    const std::string base = "https://127.0.0.1:" + std::to_string(peer.port());
    auto auth =
        run(keystone_authenticate(new_http_client(), credentials_for(base), nalvo::testing::test_runtime()));
    ASSERT_FALSE(auth);
    EXPECT_EQ(auth.error().message, "không gọi được Keystone tại " + base + "/v3/auth/tokens");
    EXPECT_EQ(auth.error().causes, std::vector<std::string>{"network: Connection Failed"});
    // The client gives up on seeing the certificate, so the server's side of the handshake can't
    // complete. Neither a request nor the password gets through.
    EXPECT_FALSE(peer.handshake_completed());
}

}  // namespace
}  // namespace vqn::openstack
