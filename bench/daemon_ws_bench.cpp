// The daemon's websocket sessions against a bare Beast websocket echo server on as many io threads,
// driven in turns by one load client of its own: raw frames over 1 to 32 connections on client
// threads of their own, each connection keeping 64 messages in flight (so the bare figure grows with
// the connections until the bare server, not the client, is the limit), a message alone on one
// connection, and a chat turn of 40 safe tool calls against the same frames sent bare. Every figure
// is the median of paired rounds, printed with their spread and the goal it is read against.
#include <fmt/format.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <latch>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "bench_daemon.hpp"
#include "core/net.hpp"
#include "core/runtime.hpp"
#include "core/testing/temp_dir.hpp"
#include "core/testing/ws_client.hpp"
#include "paired_rounds.hpp"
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
using nalvo::bench::PairedRounds;

constexpr std::size_t kIoThreads = 2;
constexpr std::size_t kClientThreads = 4;
constexpr std::size_t kInFlight = 64;
constexpr std::size_t kMaxConnections = 32;
constexpr int kDefaultRounds = 9;
constexpr auto kWarmUp = std::chrono::milliseconds(30);
constexpr auto kWindow = std::chrono::milliseconds(250);
constexpr int kToolCalls = 40;
constexpr int kTurns = 10;
// A message the daemon answers with the very same text, so both servers send replies of one length.
const std::string kProbe = R"({"on":false,"type":"team_mode"})";
const std::string kChat = R"({"text":"xem","type":"chat"})";
const std::string kDone = R"({"type":"done"})";

std::uint32_t thread_id() {
    return static_cast<std::uint32_t>(::syscall(SYS_gettid));
}

// ---- the bare server ------------------------------------------------------------------------------

// Echoes every text frame, or, when `burst` is set, answers every frame with those frames instead.
class BareServer {
public:
    explicit BareServer(std::vector<std::string> burst = {})
        : burst_(std::move(burst)), acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
        asio::co_spawn(io_, accept(), asio::detached);
        std::latch started(kIoThreads);
        for (std::size_t i = 0; i < kIoThreads; ++i) {
            threads_.emplace_back([this, &started] {
                // Named, so a profile tells the bare server's threads from the client's.
                pthread_setname_np(pthread_self(), "bare-io");
                {
                    std::lock_guard lock(mutex_);
                    tids_.insert(thread_id());
                }
                started.count_down();
                io_.run();
            });
        }
        started.wait();
    }
    ~BareServer() {
        io_.stop();
        for (auto& t : threads_) t.join();
    }
    std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
    std::set<std::uint32_t> threads() const {
        std::lock_guard lock(mutex_);
        return tids_;
    }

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
    mutable std::mutex mutex_;
    std::set<std::uint32_t> tids_;
};

// ---- the daemon's model and tool for the chat turn ------------------------------------------------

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

// ---- frames on the wire ---------------------------------------------------------------------------

struct Frame {
    std::uint8_t opcode = 0;
    std::string_view payload;
};

// The server's frames (never masked) out of what the socket gave, in order; a frame cut at the end
// of a read waits for the next one.
class FrameReader {
public:
    FrameReader() : bytes_(1 << 16) {}

    asio::mutable_buffer space() {
        if (start_ > 0 && end_ == start_) start_ = end_ = 0;
        if (bytes_.size() - end_ < 4096) {
            std::memmove(bytes_.data(), bytes_.data() + start_, end_ - start_);
            end_ -= start_;
            start_ = 0;
            if (bytes_.size() - end_ < 4096) bytes_.resize(bytes_.size() * 2);
        }
        return asio::buffer(bytes_.data() + end_, bytes_.size() - end_);
    }
    void filled(std::size_t n) { end_ += n; }

    std::optional<Frame> next() {
        const std::size_t have = end_ - start_;
        if (have < 2) return std::nullopt;
        const auto* p = reinterpret_cast<const unsigned char*>(bytes_.data() + start_);
        std::size_t header = 2;
        std::uint64_t length = p[1] & 0x7f;
        if (length == 126) {
            header = 4;
            if (have < header) return std::nullopt;
            length = (std::uint64_t{p[2]} << 8) | p[3];
        } else if (length == 127) {
            header = 10;
            if (have < header) return std::nullopt;
            length = 0;
            for (int i = 2; i < 10; ++i) length = (length << 8) | p[i];
        }
        if (have < header + length) return std::nullopt;
        Frame f{static_cast<std::uint8_t>(p[0] & 0x0f),
                std::string_view(bytes_.data() + start_ + header, static_cast<std::size_t>(length))};
        start_ += header + static_cast<std::size_t>(length);
        return f;
    }

private:
    std::vector<char> bytes_;
    std::size_t start_ = 0;
    std::size_t end_ = 0;
};

// One websocket connection that the client speaks raw frames on once Beast has upgraded it (and,
// for the daemon, read its hello).
struct Connection {
    Connection(asio::io_context& io, std::uint16_t port, const std::string& target, bool greeted)
        : socket(io) {
        const tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), port);
        if (const auto failed = nalvo::core::net::open(socket, endpoint.protocol()))
            throw beast::system_error(failed);
        socket.connect(endpoint);
        socket.set_option(tcp::no_delay(true));
        websocket::stream<tcp::socket&> ws(socket);
        ws.handshake("127.0.0.1:" + std::to_string(port), target);
        if (greeted) {
            beast::flat_buffer hello;
            ws.read(hello);
        }
    }
    tcp::socket socket;
    FrameReader reader;
};

// ---- the load -------------------------------------------------------------------------------------

// What one connection measured in one round.
struct Measured {
    std::size_t replies = 0;            // within the window
    std::size_t all_replies = 0;        // warm-up and drain included
    std::vector<double> round_trip_us;  // of the messages sent and answered within the window
    bool failed = false;
};

struct Window {
    Clock::time_point start;     // after the warm-up
    Clock::time_point deadline;  // no message is sent after it
};

// Keeps `in_flight` probes under way on `c`, a new one for every reply, until the window's end;
// then reads the last replies so the next round starts on a quiet connection.
asio::awaitable<void> pump(Connection& c, std::size_t in_flight, const std::string& frames,
                           std::size_t frame_size, const std::string& reply, Window window, Measured& out) {
    constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
    std::deque<Clock::time_point> sent;
    auto [first_ec, w] =
        co_await asio::async_write(c.socket, asio::buffer(frames.data(), in_flight * frame_size), kTuple);
    if (first_ec) {
        out.failed = true;
        co_return;
    }
    const auto t0 = Clock::now();
    for (std::size_t i = 0; i < in_flight; ++i) sent.push_back(t0);
    bool sending = true;
    while (!sent.empty()) {
        auto [ec, n] = co_await c.socket.async_read_some(c.reader.space(), kTuple);
        if (ec) {
            out.failed = true;
            co_return;
        }
        c.reader.filled(n);
        const auto now = Clock::now();
        std::size_t answered = 0;
        while (auto f = c.reader.next()) {
            if (f->opcode != 0x1) continue;  // a control frame of the server's own
            if (f->payload != reply || sent.empty()) {
                out.failed = true;
                co_return;
            }
            if (sent.front() >= window.start && now <= window.deadline) {
                ++out.replies;
                out.round_trip_us.push_back(
                    std::chrono::duration<double, std::micro>(now - sent.front()).count());
            }
            sent.pop_front();
            ++out.all_replies;
            ++answered;
        }
        if (sending && now >= window.deadline) sending = false;
        if (!sending || answered == 0) continue;
        auto [write_ec, m] =
            co_await asio::async_write(c.socket, asio::buffer(frames.data(), answered * frame_size), kTuple);
        if (write_ec) {
            out.failed = true;
            co_return;
        }
        const auto at = Clock::now();
        for (std::size_t i = 0; i < answered; ++i) sent.push_back(at);
    }
}

// The client's threads, each with an io_context of its own that serves its share of connections.
class ClientThreads {
public:
    ClientThreads() {
        for (std::size_t i = 0; i < kClientThreads; ++i)
            contexts_.push_back(std::make_unique<asio::io_context>());
        std::latch started(kClientThreads);
        for (auto& io : contexts_) {
            guards_.emplace_back(io->get_executor());
            threads_.emplace_back([&io = *io, &started, this] {
                {
                    std::lock_guard lock(mutex_);
                    tids_.insert(thread_id());
                }
                started.count_down();
                io.run();
            });
        }
        started.wait();
    }
    ~ClientThreads() {
        guards_.clear();
        for (auto& io : contexts_) io->stop();
        for (auto& t : threads_) t.join();
    }
    asio::io_context& context(std::size_t i) { return *contexts_[i % contexts_.size()]; }
    std::set<std::uint32_t> threads() const {
        std::lock_guard lock(mutex_);
        return tids_;
    }

private:
    std::vector<std::unique_ptr<asio::io_context>> contexts_;
    std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards_;
    std::vector<std::thread> threads_;
    mutable std::mutex mutex_;
    std::set<std::uint32_t> tids_;
};

// Which of this process's threads are one server's.
using ServerThreads = std::function<bool(std::uint32_t tid)>;

// What the server's threads have done so far: their context switches and their time on a CPU.
struct ThreadWork {
    std::uint64_t switches = 0;
    std::uint64_t cpu_ns = 0;
};

ThreadWork thread_work(const ServerThreads& server) {
    ThreadWork total;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
        const auto tid = static_cast<std::uint32_t>(std::stoul(entry.path().filename().string()));
        if (!server(tid)) continue;
        std::ifstream status(entry.path() / "status");
        for (std::string line; std::getline(status, line);) {
            if (line.starts_with("voluntary_ctxt_switches:") ||
                line.starts_with("nonvoluntary_ctxt_switches:"))
                total.switches += std::stoull(line.substr(line.find(':') + 1));
        }
        std::ifstream schedstat(entry.path() / "schedstat");
        std::uint64_t on_cpu = 0;
        if (schedstat >> on_cpu) total.cpu_ns += on_cpu;
    }
    return total;
}

struct RoundFigures {
    double messages_per_second = 0;
    double p50_us = 0;
    double p99_us = 0;
    double switches_per_message = 0;
    double cpu_us_per_message = 0;
    double busy_cores = 0;
    bool failed = false;
};

// One round of `connections` x `in_flight` on one server's connections.
RoundFigures load_round(ClientThreads& client, std::vector<std::unique_ptr<Connection>>& server,
                        std::size_t connections, std::size_t in_flight, const ServerThreads& threads) {
    static const std::string frame = nalvo::testing::masked_client_frame(0x1, kProbe);
    static const std::string frames = [] {
        std::string all;
        for (std::size_t i = 0; i < kInFlight; ++i) all += frame;
        return all;
    }();
    static const std::string reply = kProbe;
    std::vector<Measured> measured(connections);
    Window window;
    window.start = Clock::now() + kWarmUp;
    window.deadline = window.start + kWindow;
    const ThreadWork before = thread_work(threads);
    const auto t0 = Clock::now();
    std::latch done(static_cast<std::ptrdiff_t>(connections));
    for (std::size_t i = 0; i < connections; ++i) {
        asio::co_spawn(client.context(i),
                       pump(*server[i], in_flight, frames, frame.size(), reply, window, measured[i]),
                       [&done](std::exception_ptr) { done.count_down(); });
    }
    done.wait();
    const ThreadWork after = thread_work(threads);
    const double elapsed_ns = std::chrono::duration<double, std::nano>(Clock::now() - t0).count();
    RoundFigures out;
    std::vector<double> all;
    std::size_t replies = 0;
    std::size_t all_replies = 0;
    for (auto& m : measured) {
        out.failed = out.failed || m.failed;
        replies += m.replies;
        all_replies += m.all_replies;
        all.insert(all.end(), m.round_trip_us.begin(), m.round_trip_us.end());
    }
    if (all.empty()) {
        out.failed = true;
        return out;
    }
    std::sort(all.begin(), all.end());
    out.messages_per_second = replies / std::chrono::duration<double>(kWindow).count();
    out.p50_us = all[all.size() / 2];
    out.p99_us = all[std::min(all.size() - 1, all.size() * 99 / 100)];
    // The whole round's, warm-up and drain included.
    out.switches_per_message = static_cast<double>(after.switches - before.switches) / all_replies;
    out.cpu_us_per_message = static_cast<double>(after.cpu_ns - before.cpu_ns) / 1000.0 / all_replies;
    out.busy_cores = static_cast<double>(after.cpu_ns - before.cpu_ns) / elapsed_ns;
    return out;
}

// ---- the chat turn --------------------------------------------------------------------------------

// Sends `message` on `c` and reads frames until one is `last` (for the daemon) or `count` have come.
std::size_t turn(Connection& c, const std::string& message, const std::string& last, std::size_t count,
                 std::vector<std::string>* kept = nullptr) {
    static std::unordered_map<std::string, std::string> framed;
    auto [it, fresh] = framed.try_emplace(message);
    if (fresh) it->second = nalvo::testing::masked_client_frame(0x1, message);
    asio::write(c.socket, asio::buffer(it->second));
    std::size_t frames = 0;
    for (;;) {
        while (auto f = c.reader.next()) {
            if (f->opcode != 0x1) continue;
            ++frames;
            if (kept) kept->emplace_back(f->payload);
            if (count ? frames == count : f->payload == last) return frames;
        }
        beast::error_code ec;
        const std::size_t n = c.socket.read_some(c.reader.space(), ec);
        if (ec) return frames;
        c.reader.filled(n);
    }
}

std::string whole(double value) {
    return fmt::format("{:.0f}", value);
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::max(2, std::atoi(argv[1])) : kDefaultRounds;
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

    BareServer echo;
    ClientThreads client;
    std::vector<std::unique_ptr<Connection>> ours, bare;
    try {
        for (std::size_t i = 0; i < kMaxConnections; ++i) {
            ours.push_back(std::make_unique<Connection>(client.context(i), daemon->port(), target, true));
            bare.push_back(std::make_unique<Connection>(client.context(i), echo.port(), "/", false));
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "no connection: %s\n", e.what());
        return 1;
    }

    // The bare server's threads are its own; the daemon's are every other one but the client's and
    // this one (its io threads, and its blocking pool's, which sleep).
    const std::set<std::uint32_t> echo_threads = echo.threads();
    std::set<std::uint32_t> not_daemon = client.threads();
    not_daemon.insert(echo_threads.begin(), echo_threads.end());
    not_daemon.insert(thread_id());
    const ServerThreads daemon_threads = [&](std::uint32_t tid) { return !not_daemon.contains(tid); };
    const ServerThreads bare_threads = [&](std::uint32_t tid) { return echo_threads.contains(tid); };

    std::printf(
        "daemon_ws_bench: the daemon's sessions against a bare Beast websocket echo server, %zu io "
        "threads each; a client of %zu threads, %d paired rounds of %lld ms per figure\n",
        kIoThreads, kClientThreads, rounds, static_cast<long long>(kWindow.count()));
    struct Load {
        std::size_t connections;
        std::size_t in_flight;
    };
    const std::vector<Load> loads = {{1, 1},         {1, kInFlight},  {2, kInFlight}, {4, kInFlight},
                                     {8, kInFlight}, {16, kInFlight}, {32, kInFlight}};
    // Messages per second by client connections, the daemon's and the bare server's.
    std::vector<std::tuple<std::size_t, double, double>> scale;
    bool failed = false;
    for (const Load& load : loads) {
        PairedRounds throughput, p50, p99, switches, cpu, busy;
        // One untimed round of each first.
        (void)load_round(client, ours, load.connections, load.in_flight, daemon_threads);
        (void)load_round(client, bare, load.connections, load.in_flight, bare_threads);
        for (int r = 0; r < rounds; ++r) {
            RoundFigures d, b;
            if (r % 2 == 0) {
                d = load_round(client, ours, load.connections, load.in_flight, daemon_threads);
                b = load_round(client, bare, load.connections, load.in_flight, bare_threads);
            } else {
                b = load_round(client, bare, load.connections, load.in_flight, bare_threads);
                d = load_round(client, ours, load.connections, load.in_flight, daemon_threads);
            }
            if (d.failed || b.failed) {
                std::fprintf(stderr, "a round failed (%s)\n", d.failed ? "daemon" : "bare");
                failed = true;
                break;
            }
            nalvo::bench::add_round(throughput, d.messages_per_second, b.messages_per_second);
            nalvo::bench::add_round(p50, d.p50_us, b.p50_us);
            nalvo::bench::add_round(p99, d.p99_us, b.p99_us);
            nalvo::bench::add_round(switches, d.switches_per_message, b.switches_per_message);
            nalvo::bench::add_round(cpu, d.cpu_us_per_message, b.cpu_us_per_message);
            nalvo::bench::add_round(busy, d.busy_cores, b.busy_cores);
        }
        if (failed) break;
        const std::string load_text = fmt::format("{} connection{} x {} in flight", load.connections,
                                                  load.connections == 1 ? "" : "s", load.in_flight);
        if (load.in_flight > 1) {
            nalvo::bench::print_paired("throughput, " + load_text, throughput, "msg/s", 1,
                                       "ratio >= 0.90 (websocket throughput, 64 in flight)");
            scale.emplace_back(load.connections, nalvo::bench::median(throughput.subject),
                               nalvo::bench::median(throughput.floor));
        }
        nalvo::bench::print_paired("round trip p50, " + load_text, p50, "us", 1,
                                   "ratio <= 1.20 (websocket round trip p50, at any load)");
        nalvo::bench::print_paired("round trip p99, " + load_text, p99, "us", 1, "no goal of its own");
        nalvo::bench::print_paired("server context switches per message, " + load_text, switches, "", 1,
                                   "no goal of its own (the path's thread crossings)");
        nalvo::bench::print_paired("server CPU per message, " + load_text, cpu, "us", 1,
                                   "no goal of its own");
        nalvo::bench::print_paired("server threads busy, " + load_text, busy, "cores", 1,
                                   "no goal of its own (2 is the io threads saturated)");
    }
    if (!scale.empty()) {
        // The client is not the limit once the bare figure stops growing with more connections.
        std::string bare_line, daemon_line;
        for (const auto& [connections, ours_rate, bare_rate] : scale) {
            bare_line +=
                fmt::format("{}{}: {}", bare_line.empty() ? "" : ", ", connections, whole(bare_rate));
            daemon_line +=
                fmt::format("{}{}: {}", daemon_line.empty() ? "" : ", ", connections, whole(ours_rate));
        }
        std::printf("msg/s by client connections (64 in flight each), bare server: %s\n", bare_line.c_str());
        std::printf("msg/s by client connections (64 in flight each), daemon:      %s\n",
                    daemon_line.c_str());
    }

    // One turn first, to learn its frames; then the timed turns, each side in turn.
    std::vector<std::string> frames;
    turn(*ours[0], kChat, kDone, 0, &frames);
    BareServer burst(frames);
    Connection burst_client(client.context(0), burst.port(), "/", false);
    PairedRounds events;
    auto turns = [&](Connection& c, const std::string& last, std::size_t count) {
        std::size_t n = 0;
        const auto t0 = Clock::now();
        for (int i = 0; i < kTurns; ++i) n += turn(c, kChat, last, count);
        return n / std::chrono::duration<double>(Clock::now() - t0).count();
    };
    for (int r = 0; r < rounds; ++r) {
        double d = 0, b = 0;
        if (r % 2 == 0) {
            d = turns(*ours[0], kDone, 0);
            b = turns(burst_client, "", frames.size());
        } else {
            b = turns(burst_client, "", frames.size());
            d = turns(*ours[0], kDone, 0);
        }
        nalvo::bench::add_round(events, d, b);
    }
    nalvo::bench::print_paired(
        fmt::format("chat turn of {} frames ({} tool calls), events", frames.size(), kToolCalls), events,
        "ev/s", 1, "no goal of its own (the same frames sent bare)");
    daemon->stop();
    return failed ? 1 : 0;
}
