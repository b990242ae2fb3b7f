// What the daemon's tests share: the service API as a scripted peer behind a test transport, a
// started daemon with its folder and credential store, and small request helpers.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/http.hpp"
#include "core/json.hpp"
#include "core/testing/http_probe.hpp"
#include "core/testing/run_task.hpp"
#include "core/testing/scripted_peer.hpp"
#include "core/testing/stepped_timing.hpp"
#include "core/testing/temp_dir.hpp"
#include "platform/credential_store.hpp"
#include "vqn-daemon/daemon.hpp"
#include "vqn-daemon/parts.hpp"

namespace vqn::daemon::testing {

using nalvo::core::http::Header;
using nalvo::testing::HttpProbe;
using nalvo::testing::ProbeAnswer;
using nalvo::testing::ScriptedAnswer;
using nalvo::testing::ScriptedPeer;
using nalvo::testing::TempDir;
using json = nlohmann::json;

inline constexpr const char* kIdentity = "https://cloud.example.test\nan@example.test";
inline constexpr const char* kScope = "/api/v1/projects/p1/regions/r1";

// The service API reached the way the shell's gate would: the path under the peer's address.
class PeerTransport final : public openstack::VqnsTransport {
public:
    explicit PeerTransport(std::string base_url) : base_url_(std::move(base_url)) {}

    boost::asio::awaitable<Result<openstack::TransportReply>> request(
        std::string method, std::string url, std::optional<std::string> body,
        std::optional<std::string> idempotency_key) override {
        nalvo::core::http::Request r;
        r.method = std::move(method);
        r.url = base_url_ + url;
        if (idempotency_key) r.headers.push_back({"Idempotency-Key", *idempotency_key});
        if (body) {
            r.headers.push_back({"Content-Type", "application/json"});
            r.body = std::move(body);
        }
        auto answer = co_await client_.send_async(std::move(r), nalvo::testing::test_runtime());
        if (!answer) co_return std::unexpected(answer.error().error());
        co_return openstack::TransportReply{answer->status, std::move(answer->body), std::nullopt};
    }

    openstack::Principal current_principal() override { return {}; }

private:
    std::string base_url_;
    nalvo::core::http::Client client_;
};

// An empty collection for every service path no test scripts, so collections succeed by default.
inline void answer_empty_lists(ScriptedPeer& peer) {
    peer.set_fallback(ScriptedAnswer::json(200, R"({"items":[]})"));
}

struct StartInputs {
    std::shared_ptr<nalvo::platform::CredentialStore> store =
        std::make_shared<nalvo::platform::MemoryCredentialStore>();
    std::shared_ptr<nalvo::core::Timing> timing = std::make_shared<nalvo::testing::SteppedTiming>();
    std::string identity = kIdentity;
    ServeOptions serve;
    openstack::VqnsContext context{"p1", "Project One", "r1", "Region One"};
    std::string provider{kConfiguredProvider};
};

inline DaemonStart start_for(const TempDir& dir, const ScriptedPeer& service, const StartInputs& in) {
    DaemonStart s;
    s.identity = in.identity;
    s.context = in.context;
    s.app_data_dir = dir.path();
    s.transport = std::make_shared<PeerTransport>(service.base_url());
    s.credential_store = in.store;
    s.runtime = &nalvo::testing::test_runtime();
    s.timing = in.timing;
    s.serve = in.serve;
    s.provider = in.provider;
    return s;
}

inline std::filesystem::path data_folder(const TempDir& dir, const std::string& identity = kIdentity) {
    return dir.path() / "agent" / identity_folder_name(identity);
}

// A daemon started over an empty folder of its own, the service API answering empty lists; stopped
// by its handle when the object goes, also when the test failed.
struct TestDaemon {
    TempDir dir;
    ScriptedPeer service;
    std::optional<DaemonHandle> handle;

    TestDaemon() { answer_empty_lists(service); }

    bool start(const StartInputs& in = {}) {
        auto started = start_agent_daemon(start_for(dir, service, in));
        if (!started) {
            ADD_FAILURE() << started.error().full();
            return false;
        }
        handle.emplace(std::move(*started));
        return true;
    }
    DaemonHandle& d() { return *handle; }
    const DaemonParts& parts() { return handle->parts_for_test(); }
};

// A daemon put together by hand in `dir`, without a cloud client, with its audit log and
// preferences file there; a test adds what it needs and serves it.
inline DaemonAssembly assembled_state(
    const TempDir& dir,
    std::shared_ptr<nalvo::core::Timing> timing = std::make_shared<nalvo::testing::SteppedTiming>()) {
    DaemonAssembly state;
    state.runtime = &nalvo::testing::test_runtime();
    state.timing = timing;
    state.metrics = std::make_shared<MetricsStore>(kMetricsInterval, timing, [] { return std::int64_t{5}; });
    auto llm_start = llm::start_llm_state({"none", {}, {}, nullptr}, dir / "llm.json", nullptr,
                                          llm::HttpContext(nalvo::testing::test_runtime()));
    state.llm = llm_start.state;
    state.access_key = std::string(64, 'k');
    state.audit_path = dir / kAuditFile;
    state.prefs_path = dir / kPrefsFile;
    auto log = agent::AuditLog::open(state.audit_path, dir / kAnchorFile);
    EXPECT_TRUE(log) << log.error().full();
    if (log) state.audit = std::move(*log);
    return state;
}

// One request on a connection of its own, with the key header unless `with_key` is false.
inline ProbeAnswer call(const DaemonHandle& d, std::string_view method, std::string_view target,
                        std::string body = {}, std::vector<Header> headers = {}, bool with_key = true) {
    HttpProbe probe(d.port());
    if (with_key) headers.push_back({"x-vqn-key", d.key()});
    if (!body.empty()) headers.push_back({"Content-Type", "application/json"});
    auto answer = probe.request(method, target, std::move(headers), std::move(body));
    EXPECT_TRUE(answer) << method << " " << target;
    return answer.value_or(ProbeAnswer{});
}

// Waits (briefly, in real time) until `done` holds; false on time-out.
inline bool wait_until(const std::function<bool()>& done) {
    for (int i = 0; i < 2000; ++i) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return done();
}

// The descriptor of the listening socket on `port`, found among the process's own.
inline int listener_fd(std::uint16_t port) {
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        int fd = std::stoi(entry.path().filename().string());
        sockaddr_storage addr{};
        socklen_t len = sizeof addr;
        int listening = 0;
        socklen_t optlen = sizeof listening;
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0 || addr.ss_family != AF_INET)
            continue;
        if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &optlen) != 0 || !listening) continue;
        if (ntohs(reinterpret_cast<sockaddr_in*>(&addr)->sin_port) == port) return fd;
    }
    return -1;
}

// Shuts the daemon's listener down so that its next accept fails, and waits (with a bound in real
// time) until the server has ended by itself.
inline bool end_listener(const DaemonHandle& d) {
    const int fd = listener_fd(d.port());
    if (fd < 0) return false;
    ::shutdown(fd, SHUT_RDWR);
    return wait_until([&] { return !d.alive()->load(); });
}

inline json body_json(const ProbeAnswer& a) {
    auto parsed = nalvo::core::parse_untrusted(a.body);
    EXPECT_TRUE(parsed) << a.body;
    return parsed.value_or(json());
}

}  // namespace vqn::daemon::testing
