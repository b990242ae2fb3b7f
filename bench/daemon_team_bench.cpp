// A team run over the daemon's websocket against its floor measured in the same run: the four-job
// formation in parallel (three waves) against one role turn alone times three, and in sequence
// against four such turns. Every role's model answers each call after the same fixed timer.
#include <boost/asio.hpp>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "bench_daemon.hpp"
#include "core/json.hpp"
#include "core/runtime.hpp"
#include "core/testing/temp_dir.hpp"
#include "core/testing/ws_client.hpp"
#include "core/timing.hpp"
#include "vqn-daemon/daemon.hpp"
#include "vqn-daemon/parts.hpp"
#include "vqn-llm/messages.hpp"

namespace {

namespace asio = boost::asio;
using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr auto kModelTime = std::chrono::milliseconds(50);
constexpr int kRounds = 5;

// The lead proposes the formation on the first call of a turn and sums up on the second; every role
// answers with a text. Each answer comes after the same timer.
class TimedModel final : public vqn::llm::LlmProvider {
public:
    explicit TimedModel(json formation) : formation_(std::move(formation)) {}

    asio::awaitable<nalvo::core::Result<vqn::llm::LlmReply>> chat(
        const std::string& system, const std::vector<vqn::llm::ChatMessage>& messages,
        const std::vector<vqn::llm::ToolSpec>& tools) const override {
        asio::steady_timer timer(co_await asio::this_coro::executor, kModelTime);
        co_await timer.async_wait(asio::use_awaitable);
        const bool lead = tools.size() == 1 && tools.front().name == "propose_team";
        (void)system;
        if (lead && std::holds_alternative<vqn::llm::UserMessage>(messages.back()))
            co_return vqn::llm::LlmReply{
                {}, {vqn::llm::ToolCall{"p", "propose_team", {{"formation", formation_}}}}};
        co_return vqn::llm::LlmReply{"xong", {}};
    }

private:
    json formation_;
};

json job(const char* agent, json after) {
    return json{{"agent", agent}, {"task", "việc"}, {"after", std::move(after)}};
}

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

bool until_type(nalvo::testing::WsClient& client, const std::string& type, json* last = nullptr) {
    auto events = client.until_type(type, std::chrono::seconds(60));
    if (!events || events->empty()) return false;
    if (last) *last = events->back();
    return true;
}

void send(nalvo::testing::WsClient& client, const json& message) {
    client.send_text(nalvo::core::dump(message));
}

// One role turn alone, from the task's message to its "done".
double role_turn(nalvo::testing::WsClient& client) {
    const auto start = Clock::now();
    send(client, {{"type", "agent_task"}, {"agent", "monitor"}, {"text", "xem"}});
    if (!until_type(client, "done")) return 0;
    return seconds_since(start);
}

// The team run after the user's approval, from the decision until the fourth job is done (the
// lead's summary after it is not part of the waves).
double team_run(nalvo::testing::WsClient& client, const char* mode) {
    send(client, {{"type", "chat"}, {"text", "triển khai"}});
    json proposal;
    if (!until_type(client, "team_proposal", &proposal)) return 0;
    const auto start = Clock::now();
    send(client,
         {{"type", "team_decision"}, {"id", proposal["id"]}, {"decision", "approve"}, {"mode", mode}});
    double took = 0;
    for (int finished = 0; finished < 4;) {
        json event;
        if (!until_type(client, "agent_state", &event)) return 0;
        if (event.value("state", "") == "done" || event.value("state", "") == "error") ++finished;
        took = seconds_since(start);
    }
    if (!until_type(client, "done")) return 0;
    return took;
}

}  // namespace

int main() {
    nalvo::core::Runtime runtime(4);
    nalvo::testing::TempDir dir;
    auto daemon = bench::start_bench_daemon(runtime, dir);
    if (!daemon) {
        std::fprintf(stderr, "%s\n", daemon.error().full().c_str());
        return 1;
    }
    // Designer, then deployer, then monitor and auditor together: three waves in parallel.
    const json formation = json::array(
        {job("designer", json::array()), job("deployer", {1}), job("monitor", {2}), job("auditor", {2})});
    daemon->parts_for_test().models->provider()->replace(std::make_shared<TimedModel>(formation));

    nalvo::testing::WsClient client;
    if (!client.connect(daemon->port(), "/api/ws?key=" + daemon->key()) || !client.next()) {
        std::fprintf(stderr, "no session\n");
        return 1;
    }
    double turn = 0, parallel = 0, sequential = 0;
    for (int i = 0; i < kRounds; ++i) turn += role_turn(client);
    send(client, {{"type", "team_mode"}, {"on", true}});
    until_type(client, "team_mode");
    for (int i = 0; i < kRounds; ++i) parallel += team_run(client, "parallel");
    for (int i = 0; i < kRounds; ++i) sequential += team_run(client, "sequential");
    turn /= kRounds;
    parallel /= kRounds;
    sequential /= kRounds;
    std::printf("one role turn alone            %8.1f ms\n", turn * 1e3);
    std::printf("parallel (3 waves) %8.1f ms   floor %8.1f ms   ratio %.2fx\n", parallel * 1e3,
                3 * turn * 1e3, turn > 0 ? parallel / (3 * turn) : 0.0);
    std::printf("sequential (4)     %8.1f ms   floor %8.1f ms   ratio %.2fx\n", sequential * 1e3,
                4 * turn * 1e3, turn > 0 ? sequential / (4 * turn) : 0.0);
    client.close();
    daemon->stop();
}
