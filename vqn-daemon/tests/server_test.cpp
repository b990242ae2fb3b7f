// The server's waits and its end: a header trickled past the read limit is dropped, a handler
// slower than that limit is not cut, a stop closes every connection, a listener that fails ends
// the server with a warning, and a state assembled without a cloud client still serves.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <future>
#include <set>
#include <thread>

#include "core/testing/child_process.hpp"
#include "core/testing/log_capture.hpp"
#include "daemon_fixture.hpp"

namespace vqn::daemon::testing {
namespace {

using nalvo::testing::Hold;
using nalvo::testing::SteppedTiming;

TEST(DaemonServer, TrickledHeaderIsDroppedAtTheReadLimit) {
    auto timing = std::make_shared<SteppedTiming>();
    TestDaemon td;
    StartInputs in;
    in.timing = timing;
    ASSERT_TRUE(td.start(in));
    ASSERT_TRUE(timing->wait_sleeping(1));  // the sampler, after its first collection

    HttpProbe slow(td.d().port());
    ASSERT_TRUE(slow.send_raw("GET /api/health HTTP/1.1\r\nHo"));
    ASSERT_TRUE(timing->wait_sleeping(2));  // and the connection's watchdog
    timing->advance(std::chrono::seconds(29));
    ASSERT_TRUE(slow.send_raw("st: 127.0.0.1"));
    timing->advance(std::chrono::seconds(1));
    EXPECT_TRUE(slow.closed_by_server());
    // Others are served as before.
    EXPECT_EQ(call(td.d(), "GET", "/api/health").status, 200u);
}

TEST(DaemonServer, HandlerSlowerThanTheLimitsIsNotCut) {
    auto timing = std::make_shared<SteppedTiming>();
    TestDaemon td;
    StartInputs in;
    in.timing = timing;
    ASSERT_TRUE(td.start(in));
    ASSERT_TRUE(timing->wait_sleeping(1));

    auto hold = std::make_shared<Hold>();
    ScriptedAnswer held = ScriptedAnswer::json(200, R"({"items":[]})");
    held.hold_head = hold;
    td.service.replace("GET", std::string(kScope) + "/servers", held);

    HttpProbe probe(td.d().port());
    auto answer = std::async(std::launch::async, [&] {
        return probe.request("POST", "/api/metrics/sample", {{"x-vqn-key", td.d().key()}});
    });
    ASSERT_TRUE(hold->wait_reached());
    ASSERT_TRUE(timing->wait_sleeping(2));
    timing->advance(std::chrono::minutes(2));  // far past the read and write limits
    hold->release();
    auto a = answer.get();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, 200u);
    // The start's and the forced one, and the sampler's when its wake-up came first.
    EXPECT_GE(body_json(*a)["samples"].size(), 2u) << a->body;
}

TEST(DaemonServer, StopClosesTheListenerAndEveryConnection) {
    TestDaemon td;
    ASSERT_TRUE(td.start());
    HttpProbe idle(td.d().port());
    ASSERT_TRUE(idle.request("GET", "/api/health", {{"x-vqn-key", td.d().key()}}));
    HttpProbe half(td.d().port());
    ASSERT_TRUE(half.send_raw("GET /api/health HTTP/1.1\r\n"));
    const auto port = td.d().port();
    td.d().stop();
    EXPECT_TRUE(idle.closed_by_server());
    EXPECT_TRUE(half.closed_by_server());
    HttpProbe after(port);
    EXPECT_FALSE(after.connected() && after.request("GET", "/api/health"));
    EXPECT_TRUE(td.d().alive()->load());  // stopped, not ended by itself
}

TEST(DaemonServer, ListenerFailureEndsTheServerWithAWarningAndClearsAlive) {
    nalvo::testing::LogCapture log(nalvo::core::log::Level::Warn);
    TestDaemon td;
    ASSERT_TRUE(td.start());
    int fd = listener_fd(td.d().port());
    ASSERT_GE(fd, 0);
    ::shutdown(fd, SHUT_RDWR);  // the next accept fails
    // The accept loop sees the failure on its own threads; wait for it, with a bound so a server
    // that never notices fails the test instead of hanging it.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (td.d().alive()->load() && std::chrono::steady_clock::now() < give_up) std::this_thread::yield();
    // Waited for by the handle's stop, which joins the accept loop.
    td.d().stop();
    EXPECT_FALSE(td.d().alive()->load());
    auto lines = log.messages(kLogTarget);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].starts_with("agent daemon stopped: ")) << lines[0];
}

TEST(DaemonServer, RunningOutOfDescriptorsOnAcceptBacksOffInsteadOfEnding) {
    auto timing = std::make_shared<SteppedTiming>();
    TestDaemon td;
    StartInputs in;
    in.timing = timing;
    ASSERT_TRUE(td.start(in));
    ASSERT_TRUE(timing->wait_sleeping(1));

    // The client's socket exists before the limit drops, so only the server's accept lacks one.
    int client = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(client, 0);
    timeval read_limit{30, 0};
    ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &read_limit, sizeof read_limit);
    int lowest_free = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(lowest_free, 0);
    ::close(lowest_free);
    rlimit old{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
    rlimit tight = old;
    tight.rlim_cur = static_cast<rlim_t>(lowest_free);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(td.d().port());
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const int connected = ::connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    const bool backed_off = connected == 0 && timing->wait_sleeping(2);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &old), 0);
    ASSERT_TRUE(backed_off);
    EXPECT_TRUE(td.d().alive()->load());

    timing->advance(ServerTimeouts{}.accept_backoff);
    const std::string request =
        "GET /api/health HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(td.d().port()) +
        "\r\nx-vqn-key: " + td.d().key() + "\r\nConnection: close\r\n\r\n";
    ASSERT_EQ(::write(client, request.data(), request.size()), static_cast<ssize_t>(request.size()));
    std::string answer;
    char chunk[4096];
    for (ssize_t n; (n = ::read(client, chunk, sizeof chunk)) > 0;)
        answer.append(chunk, static_cast<std::size_t>(n));
    ::close(client);
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 200")) << answer;
}

// The inodes of the sockets among the descriptors of process `pid`.
std::set<std::string> socket_links(pid_t pid) {
    std::set<std::string> out;
    std::error_code ec;
    for (const auto& entry :
         std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
        auto target = std::filesystem::read_symlink(entry.path(), ec);
        if (!ec && target.string().starts_with("socket:")) out.insert(target.string());
    }
    return out;
}

// This process's sockets whose own address has `port`: the daemon's listener and its side of
// every connection it accepted.
std::set<std::string> daemon_sockets(std::uint16_t port) {
    std::set<std::string> out;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        const int fd = std::stoi(entry.path().filename().string());
        sockaddr_storage addr{};
        socklen_t len = sizeof addr;
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0 || addr.ss_family != AF_INET)
            continue;
        if (ntohs(reinterpret_cast<sockaddr_in*>(&addr)->sin_port) != port) continue;
        std::error_code ec;
        auto target = std::filesystem::read_symlink(entry.path(), ec);
        if (!ec) out.insert(target.string());
    }
    return out;
}

TEST(DaemonServer, AChildStartedWhileServingHoldsNoSocketOfTheDaemonAndTheStoppedPortRefuses) {
    TestDaemon td;
    ASSERT_TRUE(td.start());
    HttpProbe held(td.d().port());
    ASSERT_TRUE(held.request("GET", "/api/health", {{"x-vqn-key", td.d().key()}}));  // kept alive
    const auto ours = daemon_sockets(td.d().port());
    ASSERT_EQ(ours.size(), 2u);  // the listener and the accepted connection

    nalvo::testing::ChildProcess child("/bin/sleep", {"60"}, {}, td.dir.path());
    // Once the child runs its program, what it holds is what it inherited across exec.
    ASSERT_TRUE(wait_until([&] {
        std::error_code ec;
        auto exe = std::filesystem::read_symlink("/proc/" + std::to_string(child.pid()) + "/exe", ec);
        return !ec && exe.filename() == "sleep";
    }));
    for (const auto& socket : socket_links(child.pid())) EXPECT_FALSE(ours.contains(socket)) << socket;

    const auto port = td.d().port();
    td.d().stop();
    const int probe = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(probe, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const int connected = ::connect(probe, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    const int error = errno;
    ::close(probe);
    EXPECT_EQ(connected, -1);
    EXPECT_EQ(error, ECONNREFUSED);
}

TEST(DaemonServer, ServesAnAssembledStateWithoutCloudClient) {
    TempDir dir;
    DaemonAssembly state;
    state.runtime = &nalvo::testing::test_runtime();
    state.timing = std::make_shared<SteppedTiming>();
    state.metrics =
        std::make_shared<MetricsStore>(kMetricsInterval, state.timing, [] { return std::int64_t{5}; });
    auto llm_start = llm::start_llm_state({"none", {}, {}, nullptr}, dir / "llm.json", nullptr,
                                          llm::HttpContext(nalvo::testing::test_runtime()));
    state.llm = llm_start.state;
    state.access_key = std::string(64, 'a');
    auto served = serve_assembled_daemon_for_test(state);
    ASSERT_TRUE(served) << served.error().full();
    EXPECT_EQ(call(*served, "GET", "/api/health").status, 200u);
    auto sampled = call(*served, "POST", "/api/metrics/sample");
    EXPECT_EQ(sampled.status, 200u);
    EXPECT_EQ(body_json(sampled),
              (json{{"error", nullptr}, {"interval_s", 30}, {"now_ms", 5}, {"samples", json::array()}}));
}

}  // namespace
}  // namespace vqn::daemon::testing
