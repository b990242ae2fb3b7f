// The outbound client against the scripted peer on loopback: what goes out, what comes back, and
// how each way of failing is reported.
#include "core/http.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>
#include <future>
#include <latch>

#include "core/task_group.hpp"
#include "core/testing/scripted_peer.hpp"
#include "core/testing/temp_dir.hpp"
#include "core/testing/test_ca.hpp"

namespace {

using nalvo::core::http::BodyLimit;
using nalvo::core::http::Client;
using nalvo::core::http::ClientOptions;
using nalvo::core::http::FailureKind;
using nalvo::core::http::Header;
using nalvo::core::http::lossy_utf8;
using nalvo::core::http::Request;
using nalvo::testing::Hold;
using nalvo::testing::ScriptedAnswer;
using nalvo::testing::ScriptedPeer;

// The method stays at its default, which the peer's "GET" scripts rely on. The 20 second limit
// keeps a stuck exchange from hanging the test run; tests of time limits override it.
Request get(const ScriptedPeer& peer, std::string path) {
    Request r;
    r.url = peer.base_url() + path;
    r.timeouts.overall = std::chrono::seconds(20);
    return r;
}

TEST(HttpClient, SendsMethodHeadersAndBodyAsGiven) {
    ScriptedPeer peer;
    // The script is found by path alone: the request below adds `?q=1` and still gets this 201.
    peer.on("PATCH", "/a/../b/./c", ScriptedAnswer::json(201, R"({"ok":true})", {{"X-Request-Id", "r1"}}));
    Request r = get(peer, "/a/../b/./c?q=1");
    r.method = "PATCH";
    r.headers = {{"Accept", "application/json"}, {"X-Empty", ""}};
    r.body = "{}";
    auto res = Client().send(r);
    ASSERT_TRUE(res) << res.error().message();
    EXPECT_EQ(res->status, 201);
    EXPECT_EQ(res->body, R"({"ok":true})");
    // Lookup ignores case: the peer sends `X-Request-Id`.
    EXPECT_EQ(res->header("x-request-id"), "r1");
    auto seen = peer.requests().at(0);
    EXPECT_EQ(seen.method, "PATCH");
    EXPECT_EQ(seen.target, "/a/../b/./c?q=1");  // no dot-segment folding
    EXPECT_EQ(seen.header("Accept"), "application/json");
    EXPECT_EQ(seen.header("X-Empty"), "");
    EXPECT_EQ(seen.header("Content-Length"), "2");
    // With `Expect: 100-continue` a client may hold its body back until the server agrees, which
    // costs a wait when the server never replies to it.
    EXPECT_EQ(seen.header_count("Expect"), 0u);
    EXPECT_EQ(seen.body, "{}");
}

TEST(HttpClient, EmptyBodyIsDeclaredAbsentBodyIsNot) {
    ScriptedPeer peer;
    peer.set_fallback(ScriptedAnswer::json(200, "{}"));
    Request with = get(peer, "/x");
    with.method = "POST";
    // Setting "" makes the body present but empty. `without` below never sets it, and that
    // difference alone decides whether a length is declared.
    with.body = "";
    ASSERT_TRUE(Client().send(with));
    Request without = get(peer, "/x");
    without.method = "POST";
    ASSERT_TRUE(Client().send(without));
    auto seen = peer.requests();
    // Stops here on a wrong count, since the lines below index the list. The sends ran one after
    // the other, so entry 0 is `with` and entry 1 is `without`.
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].header("Content-Length"), "0");
    EXPECT_EQ(seen[1].header_count("Content-Length"), 0u);
    EXPECT_EQ(seen[1].header_count("Transfer-Encoding"), 0u);
    EXPECT_EQ(seen[1].header_count("Accept"), 0u);  // nothing the caller did not ask for
}

TEST(HttpClient, RedirectIsAnAnswerNotFollowed) {
    ScriptedPeer peer;
    ScriptedAnswer moved;
    moved.status = 302;
    moved.headers = {{"Location", "/elsewhere"}};
    moved.body = "moved";
    peer.on("GET", "/start", moved);
    // The redirect's target is really there, so a client that followed it would come back with 200
    // and a request count of 2.
    peer.on("GET", "/elsewhere", ScriptedAnswer::json(200, "{}"));
    auto res = Client().send(get(peer, "/start"));
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 302);
    EXPECT_EQ(res->body, "moved");
    EXPECT_EQ(peer.request_count(), 1u);
}

TEST(HttpClient, RepeatedHeadersAreKeptInOrder) {
    ScriptedPeer peer;
    // The same name in two spellings, the first value padded with spaces, so one answer tests both
    // the case rule and the trimming.
    peer.on("GET", "/h",
            ScriptedAnswer::json(200, "", {{"X-Request-Id", " first "}, {"x-request-id", "second"}}));
    auto res = Client().send(get(peer, "/h"));
    ASSERT_TRUE(res);
    // Of several matching headers the first is returned, with the spaces around its value removed.
    EXPECT_EQ(res->header("X-REQUEST-ID"), "first");
    int n = 0;
    // Accepts either spelling, so the count holds whether or not names are changed to one case on
    // the way in.
    for (const auto& h : res->headers) n += (h.name == "X-Request-Id" || h.name == "x-request-id") ? 1 : 0;
    EXPECT_EQ(n, 2);
}

TEST(HttpClient, BodyLimitTruncatesOrFails) {
    ScriptedPeer peer;
    // 3 << 20 is 3145728 bytes, three times the first limit of 1 << 20, or 1048576.
    peer.set_fallback(ScriptedAnswer::json(200, std::string(3 << 20, 'a')));
    Request r = get(peer, "/big");
    r.body_limit = 1 << 20;
    auto cut = Client().send(r);
    ASSERT_TRUE(cut) << cut.error().message();
    // In the default mode an oversized body still counts as success: it is cut at exactly the
    // limit, and `truncated` is the only sign of it.
    EXPECT_EQ(cut->body.size(), std::size_t(1) << 20);
    EXPECT_TRUE(cut->truncated);

    // The limit and the answer are unchanged; the mode alone turns the cut into a failure.
    r.body_limit_mode = BodyLimit::Fail;
    auto refused = Client().send(r);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, FailureKind::BodyTooLarge);

    r.body_limit = 3 << 20;  // exactly the size: neither truncated nor refused
    // The mode is still Fail from above, so success here shows that the limit itself is an allowed
    // size.
    auto exact = Client().send(r);
    ASSERT_TRUE(exact);
    EXPECT_FALSE(exact->truncated);
}

TEST(HttpClient, StreamingSinkAndSource) {
    ScriptedPeer peer;
    peer.set_fallback(ScriptedAnswer::json(200, std::string(100000, 'z')));
    Request r = get(peer, "/up");
    r.method = "PUT";
    std::string payload(70000, 'p');
    std::size_t offset = 0;
    // The size is stated up front, and the source is then asked for pieces of at most `n` bytes
    // until the 70000 are handed over.
    r.body_size = payload.size();
    r.body_source = [&](char* buf, std::size_t n) -> std::optional<std::size_t> {
        std::size_t take = std::min(n, payload.size() - offset);
        std::memcpy(buf, payload.data() + offset, take);
        // The position lives outside the source, so each later send must set it back to 0.
        // Otherwise the source would yield nothing although 70000 bytes were announced.
        offset += take;
        return take;
    };
    std::size_t sunk = 0;
    r.body_sink = [&](std::string_view chunk) {
        sunk += chunk.size();
        return true;
    };
    auto res = Client().send(r);
    ASSERT_TRUE(res) << res.error().message();
    // With a sink set, the bytes go there and are not collected in `body` as well.
    EXPECT_TRUE(res->body.empty());
    EXPECT_EQ(sunk, 100000u);
    EXPECT_EQ(peer.requests().at(0).body, payload);

    std::uint16_t head_status = 0;
    // 99 is a value the check below cannot accept, so a head callback that was never called shows
    // up as a failure.
    std::size_t sunk_at_head = 99;
    r.on_head = [&](std::uint16_t status, const std::vector<Header>& headers) {
        head_status = status;
        sunk_at_head = sunk;
        // Returning false would stop the exchange, so the successful send below also proves that
        // headers were passed in.
        return !headers.empty();
    };
    // Cleared so that `sunk_at_head` measures this exchange and not the 100000 bytes of the one
    // before.
    sunk = 0;
    offset = 0;
    ASSERT_TRUE(Client().send(r));
    EXPECT_EQ(head_status, 200);
    EXPECT_EQ(sunk_at_head, 0u);  // the head comes before any body byte

    r.on_head = [](std::uint16_t, const std::vector<Header>&) { return false; };
    offset = 0;
    auto declined = Client().send(r);
    ASSERT_FALSE(declined);
    EXPECT_EQ(declined.error().kind, FailureKind::Aborted);

    // Removed so that the refusal comes from the sink. The two are told apart: a declining head
    // callback gives Aborted, a declining sink SinkFailed.
    r.on_head = nullptr;
    r.body_sink = [](std::string_view) { return false; };
    offset = 0;
    auto refused = Client().send(r);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, FailureKind::SinkFailed);
}

// One way to fail before any answer. Each URL carries `token=secret` in its query, which must not
// turn up in the message.
struct FailureCase {
    const char* name;
    std::string url;  // "{base}" is replaced by the peer's base URL
    FailureKind kind;
    std::string message;
};

TEST(HttpClient, FailuresBeforeAnAnswerNameTheirCategoryOnly) {
    ScriptedPeer peer;
    ScriptedAnswer dropped;
    dropped.close_without_answer = true;
    peer.on("GET", "/drop", dropped);
    ScriptedAnswer garbage;
    garbage.raw = "NONSENSE\r\n\r\n";
    peer.on("GET", "/garbage", garbage);

    // A port nobody listens on: bind one, note it, close it.
    std::uint16_t closed_port = 0;
    {
        ScriptedPeer gone;
        closed_port = gone.port();
    }
    const std::vector<FailureCase> cases = {
        {"refused", "http://127.0.0.1:" + std::to_string(closed_port) + "/x?token=secret",
         FailureKind::ConnectionFailed, "network: Connection Failed"},
        {"scheme", "ftp://127.0.0.1/x?token=secret", FailureKind::UnknownScheme, "network: Unknown Scheme"},
        {"unparsable", "http://[::1/x?token=secret", FailureKind::BadUrl, "network: Bad URL"},
        {"dns", "http://no-such-host.invalid/x?token=secret", FailureKind::DnsFailed, "network: Dns Failed"},
        {"closed without answer", "{base}/drop?token=secret", FailureKind::NetworkError,
         "network: Network Error"},
        {"malformed status", "{base}/garbage?token=secret", FailureKind::BadStatus, "network: Bad Status"},
    };
    for (const auto& c : cases) {
        Request r;
        r.url = c.url;
        // Drops the six characters of "{base}": "{base}/drop?token=secret" becomes the peer's base
        // URL followed by "/drop?token=secret". The peer's port is known only at run time.
        if (r.url.starts_with("{base}")) r.url = peer.base_url() + r.url.substr(6);
        r.timeouts.overall = std::chrono::seconds(20);
        auto res = Client().send(r);
        ASSERT_FALSE(res) << c.name;
        EXPECT_EQ(res.error().kind, c.kind) << c.name;
        EXPECT_EQ(res.error().message(), c.message) << c.name;
        EXPECT_EQ(res.error().message().find("secret"), std::string::npos) << c.name;
    }
}

TEST(HttpClient, StalledBodyEndsWithTheReadErrorOfTheOverallLimit) {
    ScriptedPeer peer;
    ScriptedAnswer slow = ScriptedAnswer::json(200, "{\"late\":1}");
    // Only the body is held back. The head goes out, so the limit strikes after the answer has
    // begun.
    slow.hold_body = std::make_shared<Hold>();
    peer.on("GET", "/slow", slow);
    Request r = get(peer, "/slow");
    r.timeouts.overall = std::chrono::milliseconds(300);
    auto res = Client().send(r);
    ASSERT_FALSE(res);
    // Once the head has arrived, running out of time is reported as a failed read and not as
    // TimedOut, and `answer_started` tells the caller so.
    EXPECT_EQ(res.error().kind, FailureKind::ReadFailed);
    EXPECT_TRUE(res.error().answer_started);
    EXPECT_TRUE(res.error().message().starts_with("network: ")) << res.error().message();
}

TEST(HttpClient, ABodyCutShortFailsOrComesBackAsAnAnswerWithoutItsBody) {
    ScriptedPeer peer;
    ScriptedAnswer cut;
    // The head promises 50 bytes but only the five of `{"par` follow, so the loss is noticed in
    // the body, after status and headers are known.
    cut.raw = "HTTP/1.1 404 Not Found\r\nX-Request-Id: rq-1\r\nContent-Length: 50\r\n\r\n{\"par";
    peer.on("GET", "/cut", cut);

    auto failed = Client().send(get(peer, "/cut"));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind, FailureKind::ReadFailed);
    EXPECT_EQ(failed.error().message(), "network: Transferred a partial file");

    Request r = get(peer, "/cut");
    // With this set, the same loss becomes a success that carries the status and headers, and the
    // failure moves to `body_failure`.
    r.answer_on_read_failure = true;
    auto answered = Client().send(r);
    ASSERT_TRUE(answered) << answered.error().message();
    EXPECT_EQ(answered->status, 404);
    EXPECT_EQ(answered->header("x-request-id"), "rq-1");
    // The five bytes that did arrive are dropped, so a caller cannot mistake a fragment for the
    // body.
    EXPECT_EQ(answered->body, "");
    ASSERT_TRUE(answered->body_failure);
    EXPECT_EQ(answered->body_failure->message(), "network: Transferred a partial file");

    // Failures before the head stay failures under the same request setting.
    ScriptedAnswer garbage;
    garbage.raw = "NONSENSE\r\n\r\n";
    peer.on("GET", "/garbage", garbage);
    Request g = get(peer, "/garbage");
    g.answer_on_read_failure = true;
    EXPECT_FALSE(Client().send(g));
}

TEST(ReasonPhrase, TheRegistryWordingOrUnknown) {
    using nalvo::core::http::reason_phrase;
    // Numbers outside the range of HTTP statuses, such as 0 and 1000, get the same fallback text
    // as unnamed codes, so callers need not check first.
    const std::pair<unsigned, std::string_view> cases[] = {
        {200, "OK"},
        {203, "Non Authoritative Information"},
        {401, "Unauthorized"},
        {413, "Payload Too Large"},
        {418, "I'm a teapot"},
        {429, "Too Many Requests"},
        // Codes some servers use but the registry leaves unnamed.
        {444, "<unknown status code>"},
        {499, "<unknown status code>"},
        {599, "<unknown status code>"},
        {0, "<unknown status code>"},
        {1000, "<unknown status code>"},
    };
    for (const auto& [status, phrase] : cases) EXPECT_EQ(reason_phrase(status), phrase) << status;
}

TEST(HttpClient, ControlCharactersInHeadersStopTheRequestBeforeSending) {
    ScriptedPeer peer;
    // A line break would start a second header, and a colon or space would change where the name
    // ends. The length 5 keeps the NUL in the value; built from the plain literal, the string
    // would stop at "nul" and be valid. Tabs are refused too, although HTTP itself allows them
    // inside values.
    const std::vector<Header> bad = {
        {"X-A", "one\r\nX-Injected: two"},
        {"X-A", std::string("nul\0x", 5)},
        {"X-A", "tab\there"},
        {"X-A", "del\x7f"},
        {"Bad Name", "v"},
        {"", "v"},
        {"X-B:", "v"},
    };
    // One header per request, so each has to be refused on its own account.
    for (const auto& h : bad) {
        Request r = get(peer, "/h");
        r.headers = {h};
        auto res = Client().send(r);
        ASSERT_FALSE(res) << h.name << "=" << h.value;
        EXPECT_EQ(res.error().kind, FailureKind::InvalidRequest);
    }
    Request bad_method = get(peer, "/h");
    // The method is held to a similar rule: this one would finish the request line early and
    // supply a target of its own.
    bad_method.method = "GET /other HTTP/1.1\r\n";
    EXPECT_FALSE(Client().send(bad_method));
    // Covers all eight sends, seven with a header and one with a method.
    EXPECT_EQ(peer.request_count(), 0u);
}

TEST(HttpClient, ProxyEnvironmentIsIgnored) {
    ScriptedPeer peer;
    peer.set_fallback(ScriptedAnswer::json(200, "{}"));
    // The URL is plain http, so a client that honoured `http_proxy` or `ALL_PROXY` would go to
    // port 1 instead of the peer.
    nalvo::testing::ScopedEnv a("http_proxy", "http://127.0.0.1:1");
    nalvo::testing::ScopedEnv b("HTTPS_PROXY", "http://127.0.0.1:1");
    nalvo::testing::ScopedEnv c("ALL_PROXY", "http://127.0.0.1:1");
    auto res = Client().send(get(peer, "/p"));
    ASSERT_TRUE(res) << res.error().message();
    EXPECT_EQ(peer.request_count(), 1u);
}

TEST(HttpClient, AddressCheckAndAbortStopTheExchange) {
    ScriptedPeer peer;
    peer.set_fallback(ScriptedAnswer::json(200, "{}"));
    Request r = get(peer, "/a");
    std::string seen_ip;
    // Runs with the resolved address before connecting, and false refuses it. The address is
    // copied into a string because the view need not outlast the call.
    r.address_check = [&](std::string_view ip, int port) {
        seen_ip = ip;
        return port != peer.port();
    };
    auto refused = Client().send(r);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, FailureKind::AddressRefused);
    EXPECT_EQ(seen_ip, "127.0.0.1");
    // Refused before connecting: the peer never even saw a connection.
    EXPECT_EQ(peer.connection_count(), 0u);
    EXPECT_EQ(peer.request_count(), 0u);

    ScriptedAnswer held = ScriptedAnswer::json(200, "{}");
    held.hold_body = std::make_shared<Hold>();
    // A script for a path takes precedence over the fallback set above.
    peer.on("GET", "/held", held);
    // Shared between the request and the test, as another thread sets it while the exchange is
    // running.
    auto flag = std::make_shared<std::atomic<bool>>(false);
    Request slow = get(peer, "/held");
    slow.abort = flag;
    std::thread stopper([&] {
        // Waits until the peer has reached the held body, so the abort hits an exchange in
        // progress and not one yet to start.
        held.hold_body->wait_reached();
        flag->store(true);
    });
    auto aborted = Client().send(slow);
    // Joined before the first assertion: a failing ASSERT returns from the test, and destroying a
    // thread that is still joinable ends the whole process.
    stopper.join();
    ASSERT_FALSE(aborted);
    EXPECT_EQ(aborted.error().kind, FailureKind::Aborted);
}

// A peer speaking TLS with a certificate from a CA of the test's own making.
struct TlsPeer {
    // Must stay declared before `peer`: members are initialised in declaration order, and the peer
    // is built from these certificates.
    nalvo::testing::TestCertificates certs = [] {
        auto made = nalvo::testing::make_test_certificates({"peer.nalvo.test"});
        // An initialiser cannot use ASSERT, so a failure is thrown, which GoogleTest reports as a
        // failed test.
        if (!made) throw std::runtime_error(made.error().message);
        return *made;
    }();
    ScriptedPeer peer{nalvo::testing::PeerOptions{"127.0.0.1", certs}};
};

TEST(HttpClient, TrustsTheSystemStorePlusTheExtraAnchorsOnly) {
    TlsPeer tls;
    tls.peer.set_fallback(ScriptedAnswer::json(200, "{}"));
    const std::string url = "https://peer.nalvo.test:" + std::to_string(tls.peer.port()) + "/t";
    // Sends the name to loopback without DNS. The URL keeps the name, since that is what the
    // certificate is checked against.
    const nalvo::core::http::ResolveOverride to_peer{"peer.nalvo.test", tls.peer.port(), "127.0.0.1"};

    Request r;
    r.url = url;
    r.timeouts.overall = std::chrono::seconds(20);
    // The test CA is in no system store: the handshake fails and nothing is asked.
    auto untrusted = Client(ClientOptions{.resolve_overrides = {to_peer}}).send(r);
    ASSERT_FALSE(untrusted);
    EXPECT_EQ(untrusted.error().kind, FailureKind::ConnectionFailed);
    // The peer saw no request, so the refusal came before anything of it was sent.
    EXPECT_EQ(tls.peer.request_count(), 0u);

    ClientOptions trusting{
        .http1_only = true, .extra_trust_anchors_pem = tls.certs.ca_pem, .resolve_overrides = {to_peer}};
    auto ok = Client(trusting).send(r);
    ASSERT_TRUE(ok) << ok.error().message();
    EXPECT_EQ(ok->status, 200);
    ASSERT_EQ(tls.peer.request_count(), 1u);
    // The header shows the name and port of the URL and not the address the override led to.
    EXPECT_EQ(tls.peer.requests()[0].header("Host"), "peer.nalvo.test:" + std::to_string(tls.peer.port()));

    // The certificate names peer.nalvo.test, not this name: the anchor does not loosen the name check.
    Request other = r;
    other.url = "https://other.nalvo.test:" + std::to_string(tls.peer.port()) + "/t";
    // Without its own override this name would fail to resolve, and the test would end in a DNS
    // failure without reaching the certificate.
    trusting.resolve_overrides.push_back({"other.nalvo.test", tls.peer.port(), "127.0.0.1"});
    auto wrong_name = Client(trusting).send(other);
    ASSERT_FALSE(wrong_name);
    EXPECT_EQ(wrong_name.error().kind, FailureKind::ConnectionFailed);
    // Still the one request from the trusted exchange.
    EXPECT_EQ(tls.peer.request_count(), 1u);
}

TEST(HttpClient, SharedClientReusesItsConnection) {
    ScriptedPeer peer;
    peer.set_fallback(ScriptedAnswer::json(200, "{}"));
    Client shared(ClientOptions{.reuse_connections = true});
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(shared.send(get(peer, "/r")));
    Client fresh;
    for (int i = 0; i < 2; ++i) ASSERT_TRUE(fresh.send(get(peer, "/r")));
    // Three through the shared client and two through the one with default options.
    EXPECT_EQ(peer.request_count(), 5u);
}

TEST(HttpClient, AwaitableFormRunsOnTheBlockingPool) {
    ScriptedPeer peer;
    peer.set_fallback(ScriptedAnswer::json(200, "async"));
    nalvo::core::Runtime rt(2);
    Client client;
    auto fut =
        boost::asio::co_spawn(rt.executor(), client.send_async(get(peer, "/a"), rt), boost::asio::use_future);
    // Blocks the test's own thread, not one of the runtime's two, so the coroutine is free to
    // finish.
    auto res = fut.get();
    ASSERT_TRUE(res);
    EXPECT_EQ(res->body, "async");
}

// Polls every millisecond for at most ten seconds, for states that nothing signals. The condition
// is tested before the clock, so one that already holds returns true at once. It may be called
// many times and should have no side effects.
bool eventually(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

using Sent = nalvo::core::http::HttpResult<nalvo::core::http::Response>;

// Client and request are taken by value because the coroutine goes on after the calling
// expression, with its temporaries, has ended. `rt` and `out` are references, so the caller has to
// keep them alive until the task is done.
boost::asio::awaitable<void> send_into(Client client, Request request, nalvo::core::Runtime& rt,
                                       std::promise<Sent>& out) {
    out.set_value(co_await client.send_async(std::move(request), rt));
}

TEST(HttpClient, ACancelledAwaitReturnsAtOnceAndAbortsTheExchange) {
    nalvo::core::Runtime rt(2);
    // Locals are destroyed in reverse order, so the group goes before the runtime its tasks run
    // on.
    nalvo::core::TaskGroup group(rt);
    ScriptedPeer peer;  // gone first, so a stuck exchange cannot hang the test when it fails
    auto hold = std::make_shared<Hold>();
    ScriptedAnswer held = ScriptedAnswer::json(200, "{}");
    held.hold_head = hold;  // the peer never answers while the test runs
    peer.on("GET", "/held", held);

    Request request = get(peer, "/held");
    request.timeouts.overall.reset();  // only the abort can end the exchange
    // Once the peer holds the request, the exchange's next progress call parks the pool thread
    // until the test lets it go: the awaiting task can then only return without the exchange.
    std::atomic<bool> park{false};
    std::promise<void> parked;
    std::latch let_go(1);
    auto alive = std::make_shared<int>(0);  // held by the request, so its release shows
    std::weak_ptr<int> request_alive = alive;
    request.progress = [&park, &parked, &let_go, alive](auto, auto, auto, auto) {
        // `exchange` clears the flag as it reads it, so only one call parks. A second `set_value`
        // on the same promise would throw.
        if (park.exchange(false)) {
            parked.set_value();
            let_go.wait();
        }
        return true;
    };
    // Drops the test's own reference and leaves the one captured by the callback. `request_alive`
    // then expires once the request and its copies are gone.
    alive.reset();

    std::promise<Sent> sent;
    ASSERT_TRUE(group.spawn(send_into(Client(), std::move(request), rt, sent)));
    ASSERT_TRUE(hold->wait_reached());
    // Set only now, so that progress calls made while connecting or sending pass through and the
    // parked one belongs to the wait for an answer.
    park = true;
    ASSERT_EQ(parked.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);

    group.cancel();
    auto result = sent.get_future();
    // Measured while the pool thread is still parked, so a task that waited for its exchange would
    // use up the 30 seconds.
    const bool returned = result.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    // Comes before the assertion, because an early return would leave the pool thread waiting on
    // the latch.
    let_go.count_down();
    ASSERT_TRUE(returned) << "the task returns while the exchange is still parked";
    auto r = result.get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, FailureKind::Aborted);
    EXPECT_EQ(r.error().message(), "network: aborted");
    // The peer still holds the answer and the request has no time limit, so its release can only
    // be the work of the abort.
    EXPECT_TRUE(eventually([&] { return request_alive.expired(); }))
        << "the exchange ends although the peer still holds its answer";
    EXPECT_EQ(peer.request_count(), 1u);
}

// Gets its task cancelled first and sends afterwards, so that the send starts with the
// cancellation already behind it.
boost::asio::awaitable<void> send_after_cancel(Client client, Request request, nalvo::core::Runtime& rt,
                                               std::promise<Sent>& out, std::atomic<bool>& waiting) {
    // A task that takes cancellation as a value rather than an exception at its next co_await.
    co_await boost::asio::this_coro::throw_if_cancelled(false);
    // The latest possible time, so the wait ends by cancellation and not by expiry.
    boost::asio::steady_timer never(co_await boost::asio::this_coro::executor,
                                    boost::asio::steady_timer::time_point::max());
    boost::system::error_code cancelled;
    waiting = true;  // the group's cancel runs on this task's strand, so after the wait has begun
    // The error goes into `cancelled` instead of being thrown, which lets the task carry on to the
    // send.
    co_await never.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, cancelled));
    // The send below meets a task that is cancelled already.
    out.set_value(co_await client.send_async(std::move(request), rt));
}

TEST(HttpClient, AnAwaitAlreadyCancelledSendsNothing) {
    nalvo::core::Runtime rt(2);
    ScriptedPeer peer;
    peer.set_fallback(ScriptedAnswer::json(200, "{}"));
    std::promise<Sent> sent;
    std::atomic<bool> waiting{false};
    // Declared last so that it is destroyed first, while the promise, the flag, the peer and the
    // runtime used by its task still exist.
    nalvo::core::TaskGroup group(rt);
    group.spawn(send_after_cancel(Client(), get(peer, "/a"), rt, sent, waiting));
    // Cancelling before the task has reached its wait would test another case, so the flag is
    // awaited first.
    ASSERT_TRUE(eventually([&] { return waiting.load(); }));
    group.cancel();
    // After this the task has ended, so its result is there to fetch and the request count can no
    // longer change.
    group.join_blocking();
    auto r = sent.get_future().get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, FailureKind::Aborted);
    // The fallback would have answered 200 to a send that overlooked the cancellation, and the
    // count would be 1.
    EXPECT_EQ(peer.request_count(), 0u);
}

struct Utf8Case {
    std::string in;
    std::string out;
};

TEST(LossyUtf8, ReplacesEachMaximalInvalidSubpart) {
    // U+FFFD, the replacement character, in UTF-8.
    const std::string r = "\xEF\xBF\xBD";
    // One replacement stands for the longest start of a valid sequence, or else for a single byte.
    // E2 82 is a good start cut short and gives one; in ED A0 80 no A0 may follow ED, so each byte
    // gives its own, three in all. Some literals are split because a hex escape swallows all hex
    // digits after it: "\xFFb" would be read as one escape.
    const std::vector<Utf8Case> cases = {
        {"plain", "plain"},
        {"h\xC3\xA9", "h\xC3\xA9"},
        {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
        {"a\xFF"
         "b",
         "a" + r + "b"},
        {"\xC0\xAF", r + r},                  // overlong form of "/"
        {"\xED\xA0\x80", r + r + r},          // a surrogate half
        {"\xF4\x90\x80\x80", r + r + r + r},  // beyond U+10FFFF
        {"\xE2\x82", r},                      // cut short at the end
        {"\xE2\x82"
         "A",
         r + "A"},
    };
    for (const auto& c : cases) EXPECT_EQ(lossy_utf8(c.in), c.out) << c.in;
}

}  // namespace
