// The providers against a scripted model API on loopback: what goes on the wire, every error
// text of the shared sending, the not-configured provider, and a swap during a stalled call.
#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/post.hpp>

#include "core/testing/temp_dir.hpp"
#include "model_peer.hpp"
#include "vqn-llm/providers.hpp"

namespace vqn::llm {
namespace {

using testing::ModelPeer;
using testing::run;
using testing::start;

// Drives chat() of real providers against scripted peers and checks the reply or the exact error,
// then what went over the wire. A peer is scripted first, a provider is built for its URL, and
// run() blocks until the call ends. Calls that must overlap with something else are started
// without waiting, and a Hold keeps the peer's answer back until the test has done its part. The
// error tests fix three things together: the text, the code, and the HTTP status of the answer
// that caused it.
const std::vector<ChatMessage> kHello{UserMessage{"hi"}};
// With an empty list the request has no "tools" member at all, as the exact bodies compared below
// show.
const std::vector<ToolSpec> kNoTools;

// The variable is unset while the provider is built, so a missing key stays missing even where the
// machine running the tests has one in its environment.
ProviderHandle openai(const ModelPeer& peer, std::optional<std::string> key = std::nullopt) {
    nalvo::testing::ScopedEnv clear("OPENAI_API_KEY", nullptr);
    return *build_provider("openai", "gpt-x", peer.openai_base(), std::move(key), testing::test_http());
}

TEST(OpenAiExchange, SendsTheBodyAndReadsTheReply) {
    ModelPeer peer;
    // A tool-call reply has null content, which must read as an empty text and not as an error.
    // The arguments are a string that holds JSON, not an object.
    peer.openai_message(
        {{"content", nullptr},
         {"tool_calls",
          json::array({{{"id", "c1"}, {"function", {{"name", "servers_list"}, {"arguments", "{}"}}}}})}});
    auto reply = run(openai(peer, "sk-1")->chat("sys", kHello, kNoTools));
    ASSERT_TRUE(reply) << reply.error().message;
    EXPECT_EQ(reply->text, "");
    ASSERT_EQ(reply->tool_calls.size(), 1u);
    EXPECT_EQ(reply->tool_calls[0].name, "servers_list");

    const auto req = peer.last();
    EXPECT_EQ(req.method, "POST");
    EXPECT_EQ(req.target, "/v1/chat/completions");
    EXPECT_EQ(req.header("authorization"), "Bearer sk-1");
    EXPECT_EQ(req.header("content-type"), "application/json");
    // The whole body is compared as text, which works because the members are written in sorted
    // order: "content" before "role", "messages" before "model".
    EXPECT_EQ(
        req.body,
        R"({"messages":[{"content":"sys","role":"system"},{"content":"hi","role":"user"}],"model":"gpt-x"})");
}

TEST(OpenAiExchange, NoKeyMeansNoAuthorizationHeader) {
    ModelPeer peer;
    peer.openai_message({{"content", "ok"}});
    auto reply = run(openai(peer)->chat("", kHello, kNoTools));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->text, "ok");
    EXPECT_EQ(peer.last().header_count("authorization"), 0u);
}

TEST(AnthropicExchange, SendsItsHeadersAndReadsBlocks) {
    ModelPeer peer;
    // Two text blocks are joined with nothing between them, so "a" and "b" give "ab".
    peer.anthropic_content(
        json::array({{{"type", "text"}, {"text", "a"}}, {{"type", "text"}, {"text", "b"}}}));
    auto provider = *build_provider("anthropic", "claude-x", peer.root() + "/", "ak-1", testing::test_http());
    auto reply = run(provider->chat("sys", kHello, kNoTools));
    ASSERT_TRUE(reply) << reply.error().message;
    EXPECT_EQ(reply->text, "ab");
    const auto req = peer.last();
    EXPECT_EQ(req.target, "/v1/messages");
    EXPECT_EQ(req.header("x-api-key"), "ak-1");
    EXPECT_EQ(req.header("anthropic-version"), "2023-06-01");
    EXPECT_EQ(req.header_count("authorization"), 0u);
    // The system prompt is a member of its own here, not a first message as in the OpenAI body,
    // and max_tokens is sent although the caller gave none.
    EXPECT_EQ(
        req.body,
        R"({"max_tokens":4096,"messages":[{"content":"hi","role":"user"}],"model":"claude-x","system":"sys"})");
}

TEST(SendLlmRequest, ErrorTexts) {
    struct Case {
        const char* why;
        nalvo::testing::ScriptedAnswer answer;
        std::string prefix;  // the error starts with this
        // False where the text goes on with the JSON library's or the transport's own wording.
        bool exact;
        nalvo::core::Code code;
        std::optional<int> status;  // of the answer that caused it
    };
    const Case cases[] = {
        {"429 with a body: the whole body", ModelPeer::error_429(),
         R"(LLM 429 Too Many Requests: {"error":{"message":"slow down"}})", true, nalvo::core::Code::Upstream,
         429},
        // A gateway's own codes are not in the registry: no phrase from another table.
        {"499 from a gateway", nalvo::testing::ScriptedAnswer::json(499, "closed"),
         "LLM 499 <unknown status code>: closed", true, nalvo::core::Code::Upstream, 499},
        {"HTML with 200", ModelPeer::html_200(), "phản hồi LLM không phải JSON: [json.exception.parse_error",
         false, nalvo::core::Code::Upstream, std::nullopt},
        {"a dropped connection before any answer", ModelPeer::dropped(), "POST {url}: network: ", false,
         nalvo::core::Code::Unavailable, std::nullopt},
        {"no message in the first choice", nalvo::testing::ScriptedAnswer::json(200, R"({"choices":[]})"),
         "thiếu choices[0].message", true, nalvo::core::Code::Upstream, std::nullopt},
    };
    for (const auto& c : cases) {
        ModelPeer peer;  // a fresh peer per case: its queue keeps the last answer
        peer.openai_answer(c.answer);
        auto provider = openai(peer, "sk-secret");
        auto r = run(provider->chat("", kHello, kNoTools));
        ASSERT_FALSE(r) << c.why;
        std::string prefix = c.prefix;
        // The peer's URL is not known when the table is written, so "{url}", five characters long,
        // is replaced once the peer of this case exists.
        if (auto at = prefix.find("{url}"); at != std::string::npos)
            prefix.replace(at, 5, peer.openai_base() + "/chat/completions");
        if (c.exact)
            EXPECT_EQ(r.error().message, prefix) << c.why;
        else
            EXPECT_TRUE(r.error().message.starts_with(prefix)) << c.why << ": " << r.error().message;
        // The key went out with the request, and an error text may end up on a page or in a log,
        // so it must not contain the key.
        EXPECT_EQ(r.error().message.find("sk-secret"), std::string::npos) << c.why;
        EXPECT_EQ(r.error().code, c.code) << c.why;
        // The status is set only when the answer itself was a refusal: 429 and 499 carry theirs,
        // while an unreadable or incomplete 200 and a dropped connection leave it empty.
        EXPECT_EQ(r.error().http_status, c.status) << c.why;
    }
}

TEST(SendLlmRequest, FailureWhileReadingTheBodyIsTheTransportErrorAlone) {
    ModelPeer peer;
    nalvo::testing::ScriptedAnswer a;
    // A head promising more body than is sent, then the connection closes.
    a.raw = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 100\r\n\r\n{\"choi";
    peer.openai_answer(a);
    auto r = run(openai(peer)->chat("", kHello, kNoTools));
    ASSERT_FALSE(r);
    // The head had already arrived, so there is no "POST url" in front, unlike the dropped
    // connection in the table above.
    EXPECT_TRUE(r.error().message.starts_with("network: ")) << r.error().message;
}

TEST(SendLlmRequest, AnAnswerCutShortKeepsItsStatus) {
    const struct {
        const char* head;
        std::string message;  // the whole text, or for a read failure its start
        nalvo::core::Code code;
        std::optional<int> status;
    } cases[] = {
        {"HTTP/1.1 429 Too Many Requests", "LLM 429 Too Many Requests: ", nalvo::core::Code::Upstream, 429},
        {"HTTP/1.1 401 Unauthorized", "LLM 401 Unauthorized: ", nalvo::core::Code::Unauthorized, 401},
        // A success that cannot be read is the read failure, as before.
        {"HTTP/1.1 200 OK", "network: ", nalvo::core::Code::Unavailable, std::nullopt},
    };
    for (const auto& c : cases) {
        ModelPeer peer;
        nalvo::testing::ScriptedAnswer a;
        // The head promises 100 bytes and 5 arrive. For 429 and 401 the status decides and the
        // fragment is left out of the text; for 200 the body was needed, so the read failure is
        // the result.
        a.raw = std::string(c.head) + "\r\nContent-Length: 100\r\n\r\n{\"err";
        peer.openai_answer(a);
        auto r = run(openai(peer)->chat("", kHello, kNoTools));
        ASSERT_FALSE(r) << c.head;
        // An expected status also means that the whole text is known; without one only its start
        // is.
        if (c.status)
            EXPECT_EQ(r.error().message, c.message) << c.head;
        else
            EXPECT_TRUE(r.error().message.starts_with(c.message)) << c.head << ": " << r.error().message;
        EXPECT_EQ(r.error().code, c.code) << c.head;
        EXPECT_EQ(r.error().http_status, c.status) << c.head;
    }
}

TEST(SendLlmRequest, KeyWithLineBreakFailsBeforeAnythingIsSent) {
    ModelPeer peer;
    // A good answer is ready, so a request that did get out would succeed and fail the test.
    peer.openai_message({{"content", "never"}});
    // A line break would end the header and start another one, and other control characters are
    // refused as well. Both providers are tried because they put the key in different headers.
    for (const char* key : {"sk-1\r\nX-Evil: 1", "sk\n", "sk\x01"}) {
        auto r = run(openai(peer, key)->chat("", kHello, kNoTools));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message,
                  "POST " + peer.openai_base() + "/chat/completions: network: invalid request header");
        auto anthropic = *build_provider("anthropic", "m", peer.root(), key, testing::test_http());
        auto a = run(anthropic->chat("", kHello, kNoTools));
        ASSERT_FALSE(a);
        EXPECT_EQ(a.error().message, "POST " + peer.root() + "/v1/messages: network: invalid request header");
    }
    EXPECT_EQ(peer.requests().size(), 0u);
}

TEST(SendLlmRequest, HostileAnswersBecomeErrorsOrValues) {
    ModelPeer peer;
    ModelPeer deep_peer;
    auto provider = openai(peer);
    // Invalid UTF-8 inside a string is replaced, not refused.
    nalvo::testing::ScriptedAnswer bad_utf8 =
        nalvo::testing::ScriptedAnswer::json(200,
                                             "{\"choices\":[{\"message\":{\"content\":\"a\xff"
                                             "b\"}}]}");
    peer.openai_answer(bad_utf8);
    // The byte 0xff cannot occur in UTF-8. It becomes U+FFFD, the bytes EF BF BD, and the letters
    // around it stay.
    auto r = run(provider->chat("", kHello, kNoTools));
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->text,
              "a\xEF\xBF\xBD"
              "b");
    // Deep nesting is a parse error, not a crash.
    deep_peer.openai_answer(nalvo::testing::ScriptedAnswer::json(200, std::string(200000, '[')));
    // The answer is 200000 opening brackets, deep enough that a parser using stack for each level
    // could run out of it.
    auto deep = run(openai(deep_peer)->chat("", kHello, kNoTools));
    ASSERT_FALSE(deep);
    EXPECT_TRUE(deep.error().message.starts_with("phản hồi LLM không phải JSON: ")) << deep.error().message;
}

TEST(UnconfiguredProvider, FailsAtOnce) {
    UnconfiguredProvider p;
    auto r = run(p.chat("", kHello, kNoTools));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message,
              "chưa cấu hình LLM: mở Cấu hình LLM trên thanh tiêu đề để chọn model từ Relaygate");
}

TEST(SwitchableProvider, SwapDuringAStalledCall) {
    ModelPeer old_peer;
    ModelPeer new_peer;
    auto hold = std::make_shared<nalvo::testing::Hold>();
    old_peer.openai_answer(ModelPeer::stalled(
        hold, nalvo::testing::ScriptedAnswer::json(200, R"({"choices":[{"message":{"content":"old"}}]})")));
    new_peer.openai_message({{"content", "new"}});

    auto slot = std::make_shared<SwitchableProvider>(std::make_shared<const UnconfiguredProvider>());
    auto first = run(slot->chat("", kHello, kNoTools));
    ASSERT_FALSE(first) << "unconfigured first";

    slot->replace(openai(old_peer));
    // Started without waiting: run() would block here for good, since the peer answers only after
    // the release further down.
    auto stalled = start(slot->chat("", kHello, kNoTools));
    // Without this wait the swap could come before the call has reached the old provider, and the
    // test would prove nothing.
    ASSERT_TRUE(hold->wait_reached());

    slot->replace(openai(new_peer));
    auto next = run(slot->chat("", kHello, kNoTools));
    ASSERT_TRUE(next) << next.error().message;
    EXPECT_EQ(next->text, "new") << "the next call goes to the new provider";

    // The same settings again: a fresh provider, no call fails because of the swap.
    slot->replace(openai(new_peer));
    hold->release();
    // The slot has let go of the old provider by now, so the running call must keep it alive until
    // its reply has been read.
    auto done = stalled.get();
    ASSERT_TRUE(done) << done.error().message;
    EXPECT_EQ(done->text, "old") << "the running call completes against the old provider";
    // One request in all: the call was not sent again after a swap, and the second chat did not
    // come here.
    EXPECT_EQ(old_peer.requests().size(), 1u);
}

TEST(SwitchableProvider, CancellingTheTaskAbandonsTheRequest) {
    namespace asio = boost::asio;
    ModelPeer peer;
    auto hold = std::make_shared<nalvo::testing::Hold>();
    // Were this "{}" ever read, the call would fail for its missing message, so the text checked
    // at the end tells an abandoned request from an answered one.
    peer.openai_answer(ModelPeer::stalled(hold, nalvo::testing::ScriptedAnswer::json(200, "{}")));
    auto slot = std::make_shared<SwitchableProvider>(openai(peer));
    auto ex = nalvo::testing::test_runtime().executor();
    asio::cancellation_signal signal;
    // Spawned directly instead of through start(), which has no place for a cancellation slot.
    auto call = asio::co_spawn(ex, slot->chat("", kHello, kNoTools),
                               asio::bind_cancellation_slot(signal.slot(), asio::use_future));
    ASSERT_TRUE(hold->wait_reached());
    // Emitted on the executor the call runs on, because a cancellation signal is not thread-safe
    // and the test's own thread must not touch it while the call is running.
    asio::post(ex, [&signal] { signal.emit(asio::cancellation_type::terminal); });
    // The peer still holds its answer: only the abandoned request can end the call.
    auto r = call.get();
    hold->release();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "POST " + peer.openai_base() + "/chat/completions: network: aborted");
}

}  // namespace
}  // namespace vqn::llm
