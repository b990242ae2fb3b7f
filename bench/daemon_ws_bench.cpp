// The daemon's websocket sessions against a bare Beast websocket server on as many io threads, both
// driven by the same test client in the same run: a small message's round trip (p50, p99), 64
// messages in flight (messages/s), and a chat turn whose model calls a safe tool 40 times against
// the bare server sending the very frames of such a turn (events/s).
#include <algorithm>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench_daemon.hpp"
#include "core/json.hpp"
#include "core/runtime.hpp"
#include "core/testing/temp_dir.hpp"
#include "core/testing/ws_client.hpp"
#include "core/timing.hpp"
#include "vqn-agent/tool.hpp"
#include "vqn-daemon/daemon.hpp"
#include "vqn-daemon/parts.hpp"
#include "vqn-llm/messages.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kIoThreads = 2;
constexpr int kRoundTrips = 2000;
constexpr int kInFlight = 64;
constexpr int kStreamed = 20000;
constexpr int kToolCalls = 40;
constexpr int kTurns = 20;
const std::string kProbe = R"({"on":false,"type":"team_mode"})";

// ---- the bare server ------------------------------------------------------------------------------

// Echoes every text frame, or, when `burst` is set, answers every frame with those frames instead.
class BareServer {
public:
    explicit BareServer(std::vector<std::string> burst = {})
        : burst_(std::move(burst)), acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
        asio::co_spawn(io_, accept(), asio::detached);
        for (std::size_t i = 0; i < kIoThreads; ++i) threads_.emplace_back([this] { io_.run(); });
    }
    ~BareServer() {
        io_.stop();
        for (auto& t : threads_) t.join();
    }
    std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

private:
    asio::awaitable<void> accept() {
        for (;;) {
            auto socket = co_await acceptor_.async_accept(asio::make_strand(io_), asio::use_awaitable);
            asio::co_spawn(socket.get_executor(), serve(std::move(socket)), asio::detached);
        }
    }
    asio::awaitable<void> serve(tcp::socket socket) {
        websocket::stream<tcp::socket> ws(std::move(socket));
        co_await ws.async_accept(asio::use_awaitable);
        ws.text(true);
        beast::flat_buffer buffer;
        for (;;) {
            co_await ws.async_read(buffer, asio::use_awaitable);
            if (burst_.empty()) {
                co_await ws.async_write(buffer.data(), asio::use_awaitable);
            } else {
                for (const auto& frame : burst_)
                    co_await ws.async_write(asio::buffer(frame), asio::use_awaitable);
            }
            buffer.consume(buffer.size());
        }
    }

    std::vector<std::string> burst_;
    asio::io_context io_;
    tcp::acceptor acceptor_;
    std::vector<std::thread> threads_;
};

// ---- the daemon -----------------------------------------------------------------------------------

// Calls the probe tool `kToolCalls` times, then answers with a text; again for every turn.
class ToolLoopModel final : public vqn::llm::LlmProvider {
public:
    asio::awaitable<nalvo::core::Result<vqn::llm::LlmReply>> chat(
        const std::string&, const std::vector<vqn::llm::ChatMessage>&,
        const std::vector<vqn::llm::ToolSpec>&) const override {
        const int n = calls_.fetch_add(1);
        if (n % (kToolCalls + 1) == kToolCalls) co_return vqn::llm::LlmReply{"xong", {}};
        co_return vqn::llm::LlmReply{{},
                                     {vqn::llm::ToolCall{"c" + std::to_string(n), "probe", json::object()}}};
    }

private:
    mutable std::atomic<int> calls_{0};
};

class ProbeTool final : public vqn::agent::Tool {
public:
    std::string_view name() const override { return "probe"; }
    std::string_view description() const override { return "reads nothing"; }
    json parameters() const override { return {{"type", "object"}, {"properties", json::object()}}; }
    vqn::agent::Risk risk(const json&) const override { return vqn::agent::Risk::Safe; }
    asio::awaitable<nalvo::core::Result<json>> call(json) const override { co_return json{{"ok", true}}; }
};

// ---- the client's measures ------------------------------------------------------------------------

bool connect(nalvo::testing::WsClient& client, std::uint16_t port, const std::string& target) {
    return client.connect(port, target);
}

struct Latency {
    double p50_us = 0, p99_us = 0;
};

Latency round_trips(nalvo::testing::WsClient& client) {
    std::vector<double> us;
    us.reserve(kRoundTrips);
    for (int i = 0; i < kRoundTrips; ++i) {
        const auto start = Clock::now();
        if (!client.send_text(kProbe) || !client.next()) break;
        us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    if (us.empty()) return {};
    std::sort(us.begin(), us.end());
    return {us[us.size() / 2], us[std::min(us.size() - 1, us.size() * 99 / 100)]};
}

double messages_per_second(nalvo::testing::WsClient& client) {
    const auto start = Clock::now();
    int sent = 0, received = 0;
    for (; sent < kInFlight; ++sent) client.send_text(kProbe);
    while (received < kStreamed) {
        if (!client.next()) break;
        ++received;
        if (sent < kStreamed) {
            client.send_text(kProbe);
            ++sent;
        }
    }
    return received / std::chrono::duration<double>(Clock::now() - start).count();
}

// Frames until the one of type "done" (included) for the daemon, or `count` frames for the bare server.
std::vector<std::string> read_turn(nalvo::testing::WsClient& client, std::size_t count) {
    std::vector<std::string> frames;
    while (auto frame = client.next()) {
        frames.push_back(frame->payload);
        if (count ? frames.size() == count
                  : nalvo::core::parse_untrusted(frame->payload).value_or(json())["type"] == "done")
            break;
    }
    return frames;
}

void print(const char* what, double ours, double bare, const char* unit) {
    std::printf("%-34s daemon %12.1f %-6s bare %12.1f %-6s ratio %.2fx\n", what, ours, unit, bare, unit,
                bare > 0 ? ours / bare : 0.0);
}

}  // namespace

int main() {
    nalvo::core::Runtime runtime(kIoThreads);
    nalvo::testing::TempDir dir;
    auto daemon = bench::start_bench_daemon(runtime, dir);
    if (!daemon) {
        std::fprintf(stderr, "%s\n", daemon.error().full().c_str());
        return 1;
    }
    daemon->parts_for_test().models->provider()->replace(std::make_shared<ToolLoopModel>());
    daemon->parts_for_test().agents->add_tool_for_test(std::make_shared<const ProbeTool>());
    const std::string target = "/api/ws?key=" + daemon->key();

    nalvo::testing::WsClient ours;
    if (!connect(ours, daemon->port(), target) || !ours.next()) {  // the hello
        std::fprintf(stderr, "no session\n");
        return 1;
    }
    BareServer echo;
    nalvo::testing::WsClient bare;
    if (!connect(bare, echo.port(), "/")) {
        std::fprintf(stderr, "no echo server\n");
        return 1;
    }

    const Latency ours_rt = round_trips(ours), bare_rt = round_trips(bare);
    print("round trip p50", ours_rt.p50_us, bare_rt.p50_us, "us");
    print("round trip p99", ours_rt.p99_us, bare_rt.p99_us, "us");
    print("64 in flight", messages_per_second(ours), messages_per_second(bare), "msg/s");

    // One turn first, to learn its frames; then the timed turns.
    const std::string chat = R"({"text":"xem","type":"chat"})";
    ours.send_text(chat);
    const std::vector<std::string> turn = read_turn(ours, 0);
    std::size_t events = 0;
    auto t0 = Clock::now();
    for (int i = 0; i < kTurns; ++i) {
        ours.send_text(chat);
        events += read_turn(ours, 0).size();
    }
    const double ours_eps = events / std::chrono::duration<double>(Clock::now() - t0).count();

    BareServer burst(turn);
    nalvo::testing::WsClient burst_client;
    if (!connect(burst_client, burst.port(), "/")) return 1;
    events = 0;
    t0 = Clock::now();
    for (int i = 0; i < kTurns; ++i) {
        burst_client.send_text(chat);
        events += read_turn(burst_client, turn.size()).size();
    }
    const double bare_eps = events / std::chrono::duration<double>(Clock::now() - t0).count();
    std::printf("(a turn of %zu frames, %d tool calls)\n", turn.size(), kToolCalls);
    print("chat turn events", ours_eps, bare_eps, "ev/s");
    ours.close();
    daemon->stop();
}
