// What a session costs the daemon's memory, read from the heap this test program holds: a member of
// a message that no kind reads costs nothing and the message a small multiple of its size; eight at
// once leave nothing held; a page that stops reading while a turn streams large events holds that
// turn back at a bounded cost while another session answers, and loses nothing once it reads again.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "heap_meter.hpp"
#include "ws_fixture.hpp"

namespace vqn::daemon::testing {
namespace {

constexpr std::size_t kMiB = 1u << 20;
// The longest message a session reads.
constexpr std::size_t kMessageLimit = 2 * kMiB;

// Waits until `count` has stood still for a second (in real time: what fills up is the sockets'
// buffers); false when it never did within the limit.
bool stands_still(const std::function<int()>& count) {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    int last = count();
    auto since = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() < give_up) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        const int now = count();
        if (now != last) {
            last = now;
            since = std::chrono::steady_clock::now();
        } else if (last > 0 && std::chrono::steady_clock::now() - since > std::chrono::seconds(1)) {
            return true;
        }
    }
    return false;
}

// A legal message of nearly 2 MiB whose member no kind reads holds about a million numbers.
std::string hostile_message() {
    std::string m = R"({"type":"team_mode","on":false,"ignored":[0)";
    while (m.size() + 4 <= kMessageLimit) m += ",0";
    return m + "]}";
}

const json kTeamModeOff{{"on", false}, {"type", "team_mode"}};

// The growth of what is held, in either direction.
std::ptrdiff_t grown_since(std::size_t before) {
    return static_cast<std::ptrdiff_t>(heap_held_bytes()) - static_cast<std::ptrdiff_t>(before);
}

TEST(WsMemory, AMemberNoKindReadsIsNeverBuiltAndTheMessageCostsASmallMultipleOfItsSize) {
    WsDaemon d;
    auto c = d.connect();
    const std::string message = hostile_message();
    EXPECT_TRUE(settle(*c).empty());  // the session's first write is behind it
    const std::size_t before = heap_held_bytes();
    reset_heap_peak();
    ASSERT_TRUE(c->send_text(message));
    EXPECT_EQ(c->next_json(), kTeamModeOff);
    const std::size_t cost = heap_peak_bytes() - before;
    EXPECT_LE(cost, 4 * message.size()) << cost << " bytes for a message of " << message.size();
    EXPECT_LE(grown_since(before), std::ptrdiff_t{64 * 1024});
}

TEST(WsMemory, EightAtOnceLeaveNothingHeld) {
    constexpr std::size_t kSessions = 8;
    WsDaemon d;
    std::vector<std::unique_ptr<WsClient>> clients;
    for (std::size_t i = 0; i < kSessions; ++i) {
        clients.push_back(d.connect());
        EXPECT_TRUE(settle(*clients.back()).empty());
    }
    const std::string message = hostile_message();
    const std::size_t before = heap_held_bytes();
    reset_heap_peak();
    std::vector<std::thread> senders;
    for (auto& c : clients) senders.emplace_back([&c, &message] { EXPECT_TRUE(c->send_text(message)); });
    for (auto& t : senders) t.join();
    for (auto& c : clients) EXPECT_EQ(c->next_json(), kTeamModeOff);
    const std::size_t cost = heap_peak_bytes() - before;
    EXPECT_LE(cost, kSessions * 4 * message.size()) << cost;
    EXPECT_LE(grown_since(before), std::ptrdiff_t{kSessions * 64 * 1024});
}

// One turn of 600 tool calls, each answering with 64 KiB: 75 MiB in the conversation and on the way
// out were nothing holding the turn back.
TEST(WsBackPressure, APageThatStopsReadingHoldsItsTurnAtABoundedCostWhileAnotherSessionAnswers) {
    constexpr int kCalls = 600;
    WsDaemon d;
    std::atomic<int> ran{0};
    d.script_large_answers(kCalls, ran);

    auto slow = d.connect();
    slow->stop_reading();
    const std::size_t before = heap_held_bytes();
    reset_heap_peak();
    send(*slow, chat("gọi nhiều lần"));
    // The turn runs until every queue between it and the page is full, then waits for room.
    ASSERT_TRUE(stands_still([&] { return ran.load(); }));
    const int held_at = ran.load();
    const std::size_t grew = heap_peak_bytes() - before;
    EXPECT_LT(held_at, kCalls / 4);
    EXPECT_LT(grew, 24 * kMiB) << held_at << " calls ran";

    // Another session answers a whole turn and a terminal line meanwhile.
    auto other = d.connect();
    send(*other, chat("chào"));
    EXPECT_EQ(types(until(*other, "done")), (std::vector<std::string>{"text", "done"}));
    send(*other, json{{"type", "term"}, {"line", "help"}});
    EXPECT_EQ(types(until(*other, "done")), (std::vector<std::string>{"term_out", "done"}));
    EXPECT_LT(ran.load(), kCalls / 4);

    // Once the page reads again every event of the turn arrives, in order, and the turn ends.
    slow->resume_reading();
    const auto events = until(*slow, "done");
    ASSERT_EQ(events.size(), std::size_t{2 * kCalls + 2});
    for (int i = 0; i < kCalls; ++i) {
        const std::string id = "p" + std::to_string(i);
        EXPECT_EQ(events[2 * i]["type"], "tool_start") << i;
        EXPECT_EQ(events[2 * i]["id"], id);
        EXPECT_EQ(events[2 * i + 1]["type"], "tool_result") << i;
        EXPECT_EQ(events[2 * i + 1]["id"], id);
    }
    EXPECT_EQ(types({events.end() - 2, events.end()}), (std::vector<std::string>{"text", "done"}));
    EXPECT_EQ(ran.load(), kCalls);
}

}  // namespace
}  // namespace vqn::daemon::testing
