// The websocket session over a real loopback socket: hello first, the busy gate, every message
// refused with the reader's fault and its position, cancel and clear, frames the session ignores,
// faults that end one session only, a stopping daemon closing its sessions, a turn outliving a
// server that ended by itself, and the keep-alive pings and idle drop on the real clock.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <thread>

#include "vqn-agent/audit.hpp"
#include "ws_fixture.hpp"

namespace vqn::daemon::testing {
namespace {

using nalvo::core::Trigger;

TEST(WsSession, HelloComesFirstWithTheRolesAndTools) {
    WsDaemon d;
    WsClient c;
    ASSERT_TRUE(c.connect(d.td.d().port(), "/api/ws?key=" + d.td.d().key()));
    auto hello = c.next_json();
    ASSERT_TRUE(hello);
    EXPECT_EQ((*hello)["type"], "hello");
    EXPECT_EQ((*hello)["team_mode"], false);
    EXPECT_EQ((*hello)["plan_mode"], false);
    EXPECT_EQ((*hello)["cloud"], "Nalvo");
    EXPECT_EQ((*hello)["agents"], json::parse(R"([{"id":"designer","label":"Thiết kế"},
        {"id":"deployer","label":"Triển khai"},{"id":"monitor","label":"Giám sát"},
        {"id":"auditor","label":"Kiểm toán"}])"));
    EXPECT_EQ((*hello)["tools"], json(d.parts().agents->tools().names()));
}

// Each frame is refused with the fault the reader met and where it met it, and changes nothing.
TEST(WsSession, InvalidMessagesNameTheFaultAndItsPosition) {
    struct Case {
        std::string frame;
        std::string message;
    };
    const std::vector<Case> cases = {
        // No tag at all.
        {"{}", "tin nhắn không hợp lệ: missing field `type` at line 1 column 2"},
        // A boolean field given as a string.
        {R"({"type":"plan_mode","on":"yes"})",
         "tin nhắn không hợp lệ: invalid type: string \"yes\", expected a boolean at line 1 column 30"},
        // A tag no kind has: the nine kinds are listed.
        {R"({"type":"dance"})",
         "tin nhắn không hợp lệ: unknown variant `dance`, expected one of `chat`, `term`, `approval`, "
         "`plan_mode`, `clear`, `team_mode`, `agent_task`, `cancel`, `team_decision` at line 1 column 15"},
        // A member given twice.
        {R"({"type":"chat","text":"a","text":"b"})",
         "tin nhắn không hợp lệ: duplicate field `text` at line 1 column 36"},
        // A required field missing, on the second line.
        {"{\"type\":\n\"term\"}", "tin nhắn không hợp lệ: missing field `line` at line 2 column 7"},
        // A checklist of null is not an absent one.
        {R"({"type":"approval","id":"ap-1","allow":true,"checklist":null})",
         "tin nhắn không hợp lệ: invalid type: null, expected a sequence at line 1 column 60"},
        // A whole object is not a string.
        {R"({"type":"chat","text":{}})",
         "tin nhắn không hợp lệ: invalid type: map, expected a string at line 1 column 24"},
        // Not an object.
        {"[1]",
         "tin nhắn không hợp lệ: invalid type: sequence, expected internally tagged enum ClientMsg at line 1 "
         "column 3"},
    };
    WsDaemon d;
    auto c = d.connect();
    for (const auto& k : cases) {
        ASSERT_TRUE(c->send_text(k.frame));
        auto e = c->next_json();
        ASSERT_TRUE(e) << k.frame;
        EXPECT_EQ(*e, error_like(k.message)) << k.frame;
    }
    // Text after the object, and malformed JSON: the parser's own fault with its place.
    for (std::string frame : {R"({"type":"clear"} x)", R"({"type":)"}) {
        ASSERT_TRUE(c->send_text(frame));
        auto e = c->next_json();
        ASSERT_TRUE(e);
        const std::string message = (*e)["message"];
        EXPECT_EQ(message.rfind("tin nhắn không hợp lệ: parse error at line 1, column ", 0), 0u) << message;
    }
    EXPECT_TRUE(settle(*c).empty());
}

// What the session answers by itself is written as its event's compact dump: members in byte order,
// every escape as the dump writes it, byte for byte.
TEST(WsSession, TheSessionsOwnAnswersAreTheirEventsDumpedByteForByte) {
    struct Case {
        std::string frame;
        std::vector<std::string> answers;
    };
    const std::string idle = R"(","result":null,"state":"idle","task":null,"type":"agent_state"})";
    const std::vector<Case> cases = {
        {R"({"type":"team_mode","on":true})", {R"({"on":true,"type":"team_mode"})"}},
        {R"({"on":false,"type":"team_mode"})", {R"({"on":false,"type":"team_mode"})"}},
        // A name with a quote, a backslash, a line feed, a control character and a non-ASCII letter.
        {R"({"type":"da\"n\\ce\n\u0001é"})",
         {R"({"message":"tin nhắn không hợp lệ: unknown variant `da\"n\\ce\n\u0001é`, expected one of )"
          R"(`chat`, `term`, `approval`, `plan_mode`, `clear`, `team_mode`, `agent_task`, `cancel`, )"
          R"(`team_decision` at line 1 column 29","type":"error"})"}},
        {R"({"type":"agent_task","agent":"x\ty","text":"t"})",
         {R"({"message":"agent không hợp lệ: x\ty","type":"error"})"}},
        {R"({"type":"cancel"})",
         {R"({"agent":"designer)" + idle, R"({"agent":"deployer)" + idle, R"({"agent":"monitor)" + idle,
          R"({"agent":"auditor)" + idle, R"({"type":"cancelled"})"}},
    };
    WsDaemon d;
    auto c = d.connect();
    for (const auto& k : cases) {
        ASSERT_TRUE(c->send_text(k.frame));
        for (const auto& answer : k.answers) {
            auto frame = c->next();
            ASSERT_TRUE(frame) << k.frame;
            EXPECT_TRUE(frame->text);
            EXPECT_EQ(frame->payload, answer) << k.frame;
        }
    }
    EXPECT_TRUE(settle(*c).empty());
}

TEST(WsSession, TwoChatsInOneWriteRunOneTurn) {
    WsDaemon d;
    auto held = Trigger();
    Scripted first = say("một");
    first.hold = held;
    d.model->script({first});
    auto c = d.connect();
    ASSERT_TRUE(c->send_texts_in_one_write({nalvo::core::dump(chat("a")), nalvo::core::dump(chat("b"))}));
    auto refused = c->next_json();
    ASSERT_TRUE(refused);
    EXPECT_EQ(*refused, error_like("Agent đang xử lý lượt trước"));
    held.fire();
    auto events = until(*c, "done");
    EXPECT_EQ(types(events), (std::vector<std::string>{"text", "done"}));
    ASSERT_EQ(d.model->calls(), 1u);
    const auto seen = d.model->seen().front();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(std::get<llm::UserMessage>(seen[0]).text, "a");
}

TEST(WsSession, AgentTaskWithAnUnknownRoleIsRefusedIdleOrBusy) {
    WsDaemon d;
    auto held = Trigger();
    Scripted first = say("x");
    first.hold = held;
    d.model->script({first});
    auto c = d.connect();
    send(*c, json{{"type", "agent_task"}, {"agent", "Designer"}, {"text", "t"}});
    EXPECT_EQ(c->next_json(), error_like("agent không hợp lệ: Designer"));
    send(*c, chat("bận"));
    send(*c, json{{"type", "agent_task"}, {"agent", "Designer"}, {"text", "t"}});
    EXPECT_EQ(c->next_json(), error_like("agent không hợp lệ: Designer"));
    // Still busy with the turn: the gate refuses a chat.
    send(*c, chat("nữa"));
    EXPECT_EQ(c->next_json(), error_like("Agent đang xử lý lượt trước"));
    held.fire();
    until(*c, "done");
}

TEST(WsSession, IgnoredInputSendsNothing) {
    WsDaemon d;
    auto c = d.connect();
    // A binary frame, an approval nobody waits for, and a chat with a member its kind does not know
    // (accepted: it runs a turn).
    ASSERT_TRUE(c->send_binary("{\"type\":\"cancel\"}"));
    send(*c, json{{"type", "approval"}, {"id", "ap-9"}, {"allow", true}});
    EXPECT_TRUE(settle(*c).empty());
    send(*c, json{{"type", "chat"}, {"text", "hi"}, {"member", "of no kind"}});
    EXPECT_EQ(types(until(*c, "done")), (std::vector<std::string>{"text", "done"}));
}

TEST(WsSession, CancelWhileIdleStillAnswersInFull) {
    WsDaemon d;
    auto c = d.connect();
    send(*c, json{{"type", "cancel"}});
    auto events = until(*c, "cancelled");
    ASSERT_EQ(events.size(), 5u);
    const std::vector<std::string> roles = {"designer", "deployer", "monitor", "auditor"};
    for (std::size_t i = 0; i < roles.size(); ++i) {
        EXPECT_EQ(events[i], json({{"agent", roles[i]},
                                   {"result", nullptr},
                                   {"state", "idle"},
                                   {"task", nullptr},
                                   {"type", "agent_state"}}));
    }
}

TEST(WsSession, ClearIsRefusedWhileBusyAndEmptiesTheConversationWhenIdle) {
    WsDaemon d;
    auto held = Trigger();
    Scripted first = say("một");
    first.hold = held;
    d.model->script({first, say("hai")});
    auto c = d.connect();
    send(*c, chat("a"));
    send(*c, json{{"type", "clear"}});
    EXPECT_EQ(c->next_json(), error_like("đang xử lý, chưa xoá được hội thoại"));
    held.fire();
    until(*c, "done");
    send(*c, json{{"type", "clear"}});
    EXPECT_TRUE(settle(*c).empty());
    send(*c, chat("b"));
    until(*c, "done");
    const auto seen = d.model->seen();
    ASSERT_EQ(seen.size(), 2u);
    ASSERT_EQ(seen[1].size(), 1u);  // the new turn starts from an empty conversation
    EXPECT_EQ(std::get<llm::UserMessage>(seen[1][0]).text, "b");
}

TEST(WsSession, PlanModeSwitchedMidTurnAppliesToTheNextTurn) {
    WsDaemon d;
    d.add_tool(stand_in("net_write", agent::Risk::Medium));
    auto held = Trigger();
    Scripted first = call_tool("c1", "net_write");
    first.hold = held;
    d.model->script({first, say("xong"), call_tool("c2", "net_write"), say("xong")});
    auto c = d.connect();
    send(*c, chat("a"));
    send(*c, json{{"type", "plan_mode"}, {"on", true}});
    EXPECT_TRUE(settle(*c).empty());
    held.fire();
    // The running turn kept plan mode off: its medium call is asked about, not refused.
    auto asked = until(*c, "approval_request");
    send(*c, json{{"type", "approval"}, {"id", asked.back()["id"]}, {"allow", true}});
    auto rest = until(*c, "done");
    EXPECT_EQ(types(rest), (std::vector<std::string>{"tool_start", "tool_result", "text", "done"}));
    // The next turn runs in plan mode.
    send(*c, chat("b"));
    auto second = until(*c, "done");
    ASSERT_FALSE(second.empty());
    EXPECT_EQ(second.front()["type"], "blocked");
    EXPECT_EQ(second.front()["reason"], agent::kPlanModeRefusal);
}

TEST(WsSession, ClosingTheSocketMidTurnStopsTheTurn) {
    WsDaemon d;
    d.add_tool(stand_in("server_delete", agent::Risk::High));
    d.model->script({call_tool("c1", "server_delete", {{"id", "s1"}}), say("xong")});
    auto c = d.connect();
    send(*c, chat("xoá"));
    until(*c, "approval_request");
    c->drop();
    // The approval's wait and the connection's watchdog end; only the sampler still sleeps.
    ASSERT_TRUE(wait_until([&] { return d.timing->sleeping() == 1; }));
    // The turn was stopped, not denied and run on: once the daemon's tasks have all ended the
    // model has still seen one call.
    d.td.d().stop();
    EXPECT_EQ(d.model->calls(), 1u);
}

// Invalid UTF-8 and an over-long message end that session alone; another one goes on.
TEST(WsSession, FramesTheWebsocketLayerRefusesEndThatSessionOnly) {
    WsDaemon d;
    auto other = d.connect();
    for (int fault = 0; fault < 2; ++fault) {
        auto c = d.connect();
        if (fault == 0) {
            ASSERT_TRUE(c->send_raw_frame(0x1, std::string("{\"type\":\"chat\",\"text\":\"\xff\"}")));
        } else {
            // The server may close while the frame is still being written.
            (void)c->send_text(std::string((2u << 20) + 1, ' '));  // past the 2 MiB a session reads
        }
        EXPECT_TRUE(c->wait_closed());
    }
    send(*other, json{{"type", "cancel"}});
    EXPECT_EQ(until(*other, "cancelled").size(), 5u);
}

TEST(WsSession, StoppingTheDaemonClosesItsSessionsAsGoingAway) {
    WsDaemon d;
    d.add_tool(stand_in("server_delete", agent::Risk::High));
    d.model->script({call_tool("c1", "server_delete", {{"id", "s1"}}), say("xong")});
    auto idle = d.connect();
    auto working = d.connect();
    send(*working, chat("xoá"));
    until(*working, "approval_request");
    d.td.d().stop();
    for (auto* c : {idle.get(), working.get()}) {
        EXPECT_TRUE(c->wait_closed());
        EXPECT_EQ(c->close_code(), std::optional<std::uint16_t>(1001));
    }
    EXPECT_EQ(d.model->calls(), 1u);
}

// The shell replaces a daemon whose server ended by itself with a new one over the same folder,
// while a session of the old one may still be mid-turn: both write the one audit log, and its
// chain holds across them.
TEST(WsSession, ATurnOutlivesItsEndedServerAndTheNextDaemonContinuesTheAuditChain) {
    WsDaemon d;
    d.add_tool(stand_in("probe_read", agent::Risk::Safe));
    Trigger release;
    Scripted held = call_tool("c1", "probe_read");
    held.hold = release;
    d.model->script({held, say("cũ xong")});
    auto old_session = d.connect();
    send(*old_session, chat("đọc"));
    ASSERT_TRUE(wait_until([&] { return d.model->calls() == 1; }));

    ASSERT_TRUE(end_listener(d.td.d()));
    DaemonHandle old = std::move(*d.td.handle);
    d.td.handle.reset();
    ASSERT_TRUE(d.td.start(d.inputs));
    EXPECT_NE(d.td.d().key(), old.key());
    auto model = std::make_shared<ScriptModel>();
    d.parts().models->provider()->replace(model);
    d.add_tool(stand_in("probe_read", agent::Risk::Safe));
    model->script({call_tool("n1", "probe_read"), say("mới xong")});
    auto new_session = d.connect();
    send(*new_session, chat("đọc"));
    EXPECT_EQ(types(until(*new_session, "done")),
              (std::vector<std::string>{"tool_start", "tool_result", "text", "done"}));

    // The old turn goes on to its end on the server that is gone.
    release.fire();
    EXPECT_EQ(types(until(*old_session, "done")),
              (std::vector<std::string>{"tool_start", "tool_result", "text", "done"}));
    old.stop();
    d.td.d().stop();

    const auto folder = data_folder(d.td.dir);
    const std::string log = nalvo::core::read_file(folder / kAuditFile).value_or("");
    const std::string anchors = nalvo::core::read_file(folder / kAnchorFile).value_or("");
    const auto check = agent::verify_audit_chain(log, anchors);
    EXPECT_EQ(check.broken_line, std::nullopt) << log;
    EXPECT_EQ(check.verified, 2u) << log;
    EXPECT_EQ(check.anchors_checked, std::optional<std::uint64_t>(2));
    EXPECT_EQ(check.anchor_mismatch_seq, std::nullopt);
}

// A websocket connection that Beast upgraded, its hello read, and then never read from or
// written to again: a peer that is gone without closing.
boost::asio::ip::tcp::socket silent_session(boost::asio::io_context& io, const DaemonHandle& d) {
    namespace websocket = boost::beast::websocket;
    boost::asio::ip::tcp::socket socket(io);
    socket.connect({boost::asio::ip::make_address("127.0.0.1"), d.port()});
    websocket::stream<boost::asio::ip::tcp::socket&> ws(socket);
    ws.handshake("127.0.0.1:" + std::to_string(d.port()), "/api/ws?key=" + d.key());
    boost::beast::flat_buffer hello;
    ws.read(hello);
    return socket;
}

// What arrives on `socket` until the server ends the connection (or 20 s pass: then `ended` is
// false).
std::string read_to_end(boost::asio::ip::tcp::socket& socket, bool& ended) {
    const timeval bound{20, 0};
    ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
    std::string bytes;
    char chunk[512];
    for (;;) {
        const ssize_t n = ::recv(socket.native_handle(), chunk, sizeof chunk, 0);
        if (n > 0) {
            bytes.append(chunk, static_cast<std::size_t>(n));
            continue;
        }
        ended = n == 0 || errno == ECONNRESET;
        return bytes;
    }
}

// On the real clock, with the websocket layer's idle limit short: a quiet peer that answers the
// keep-alive pings stays connected across many limits; one that answers nothing is pinged once,
// then dropped.
TEST(WsSession, AQuietPeerIsPingedAndKeptWhileItAnswersAndDroppedWhenItDoesNot) {
    ServeOptions serve;
    serve.ws_idle_timeout_for_test = std::chrono::milliseconds(200);
    WsDaemon d(3, std::string(kConfiguredProvider), serve);
    auto live = d.connect();
    boost::asio::io_context io;
    auto dead = silent_session(io, d.td.d());

    bool ended = false;
    const std::string seen = read_to_end(dead, ended);
    EXPECT_TRUE(ended);
    ASSERT_GE(seen.size(), 2u);
    EXPECT_EQ(static_cast<unsigned char>(seen[0]), 0x89u);  // a ping with FIN, nothing else first

    // Five pings span two and a half limits of silence on the page's side.
    EXPECT_TRUE(live->wait_pings(5));
    send(*live, json{{"type", "team_mode"}, {"on", false}});
    EXPECT_EQ(until(*live, "team_mode").size(), 1u);
}

// Whether one of the process's descriptors is the daemon's end of the connection from `client`.
bool daemon_holds(const DaemonHandle& d, const boost::asio::ip::tcp::socket& client) {
    const std::uint16_t client_port = client.local_endpoint().port();
    const auto port_of = [](const sockaddr_storage& addr) {
        return ntohs(reinterpret_cast<const sockaddr_in*>(&addr)->sin_port);
    };
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        const int fd = std::stoi(entry.path().filename().string());
        sockaddr_storage local{};
        sockaddr_storage peer{};
        socklen_t local_len = sizeof local;
        socklen_t peer_len = sizeof peer;
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_len) != 0 ||
            local.ss_family != AF_INET)
            continue;
        if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_len) != 0) continue;
        if (port_of(local) == d.port() && port_of(peer) == client_port) return true;
    }
    return false;
}

// A page that neither reads nor answers a ping is dropped at the idle limit even while a write to it
// waits for room (the ping waits behind that write), and the turn writing to it stops there.
TEST(WsSession, APeerThatNeitherReadsNorAnswersIsDroppedWhileAWriteToItWaits) {
    constexpr int kCalls = 2000;
    ServeOptions serve;
    serve.ws_idle_timeout_for_test = std::chrono::milliseconds(200);
    WsDaemon d(3, std::string(kConfiguredProvider), serve);
    std::atomic<int> ran{0};
    d.script_large_answers(kCalls, ran);

    boost::asio::io_context io;
    auto dead = silent_session(io, d.td.d());
    const std::string frame = nalvo::testing::masked_client_frame(0x1, chat("gọi nhiều lần").dump());
    ASSERT_EQ(::send(dead.native_handle(), frame.data(), frame.size(), 0),
              static_cast<ssize_t>(frame.size()));
    // The daemon lets go of its end while the page has read nothing since its hello.
    ASSERT_TRUE(wait_until([&] { return !daemon_holds(d.td.d(), dead); }));
    const int held_at = ran.load();
    EXPECT_GT(held_at, 0);
    EXPECT_LT(held_at, kCalls / 4);

    // What was on its way is still there to read, then the end; the turn ran no further.
    bool ended = false;
    (void)read_to_end(dead, ended);
    EXPECT_TRUE(ended);
    d.td.d().stop();
    EXPECT_EQ(ran.load(), held_at);
}

}  // namespace
}  // namespace vqn::daemon::testing
