// The service-mode ports read through the shell's gate (10 routers, 50 networks, 200 ports: 53
// requests) against the same 53 bare gate calls with the same answers, in one run. The counters
// give both times per read and their ratio: what the client's routing, joins and conversions add.
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "core/testing/jwt.hpp"
#include "core/testing/manual_timing.hpp"
#include "core/testing/run_task.hpp"
#include "core/testing/scripted_peer.hpp"
#include "platform/credential_store.hpp"
#include "shell/commands/agentd_transport.hpp"
#include "shell/vqns/service_session.hpp"
#include "vqn-openstack/vqns.hpp"
#include "vqn-openstack/vqns_reads.hpp"

namespace {

namespace vqns = nalvo::shell::vqns;
namespace os = vqn::openstack;
using nalvo::testing::ScriptedAnswer;
using nlohmann::json;

// Prefix of each resource path. The project and region in it must match the context the backend is
// built with below, or the client would ask for paths the peer has no answer for.
constexpr const char* kScope = "/api/v1/projects/p1/regions/r1";
// The request count follows from these sizes: one routers list, one networks list, a subnets list
// for each of the 50 networks and one ports list, 53 in all. The number of ports changes only the
// size of the last answer.
constexpr int kRouters = 10;
constexpr int kNetworks = 50;
constexpr int kPorts = 200;

// Wraps a list in the "items" envelope that each scripted listing uses.
std::string items(json list) {
    return json{{"items", std::move(list)}}.dump();
}

// Scripts the peer and gives the paths the ports read asks for, in its order.
std::vector<std::string> script(nalvo::testing::ScriptedPeer& peer) {
    std::vector<std::string> paths;
    // Records the full path for the bare calls but registers the answer without the query:
    // "networks?scope=all" is kept whole in the paths and answered under "networks". Without a
    // '?', find gives npos and substr keeps the whole name.
    auto on = [&](const std::string& resource, std::string body) {
        paths.push_back(std::string(kScope) + "/" + resource);
        peer.on("GET", std::string(kScope) + "/" + resource.substr(0, resource.find('?')),
                ScriptedAnswer::json(200, std::move(body)));
    };
    json routers = json::array();
    for (int r = 0; r < kRouters; ++r) {
        // Each router has two interfaces on different subnets, one with a port id and one without:
        // router 3 has p3 on s3, and s13 with no port id. The highest subnet used is s19, so all
        // of them exist among the 50 below.
        routers.push_back({{"id", "r" + std::to_string(r)},
                           {"name", "router-" + std::to_string(r)},
                           {"interfaces",
                            {{{"portId", "p" + std::to_string(r)}, {"subnetId", "s" + std::to_string(r)}},
                             {{"subnetId", "s" + std::to_string(r + kRouters)}}}},
                           {"externalGateway", {{"networkId", "ext"}, {"externalIps", {"203.0.113.1"}}}}});
    }
    on("routers", items(routers));
    json networks = json::array();
    for (int n = 0; n < kNetworks; ++n)
        networks.push_back({{"id", "n" + std::to_string(n)}, {"name", "net"}, {"owned", true}});
    on("networks?scope=all", items(networks));
    for (int n = 0; n < kNetworks; ++n) {
        on("networks/n" + std::to_string(n) + "/subnets", items({{{"id", "s" + std::to_string(n)},
                                                                  {"networkId", "n" + std::to_string(n)},
                                                                  {"cidr", "10.0.0.0/24"}}}));
    }
    json ports = json::array();
    for (int p = 0; p < kPorts; ++p) {
        // The modulo spreads the ports evenly, four to a network, and keeps network and subnet in
        // agreement: port 137 sits on n37 with an address in s37.
        ports.push_back(
            {{"id", "p" + std::to_string(p)},
             {"networkId", "n" + std::to_string(p % kNetworks)},
             {"deviceId", "s" + std::to_string(p)},
             {"deviceOwner", "compute:nova"},
             {"fixedIps", {{{"subnetId", "s" + std::to_string(p % kNetworks)}, {"ipAddress", "10.0.0.5"}}}},
             {"securityGroupIds", {"g1"}}});
    }
    on("ports", items(ports));
    return paths;
}

// Times the translated read and then the bare calls in each iteration, over the same session and
// peer, so both carry the same gate and loopback costs and the difference is the client's own
// work.
void BM_PortsReadAgainstBareGateCalls(benchmark::State& state) {
    nalvo::testing::ScriptedPeer peer;
    const std::vector<std::string> paths = script(peer);
    vqns::ServiceSession session(
        vqns::ServiceSessionDeps{nalvo::core::system_clock(),
                                 std::make_shared<nalvo::platform::MemoryCredentialStore>(),
                                 std::nullopt,
                                 {}});
    const json tokens = {{"accessToken", nalvo::testing::make_jwt({{"aud", "nalvo"}, {"sub", "u"}})}};
    // The sign-in is answered by the same peer and done once before the loop, so it is in neither
    // measured span.
    peer.on("POST", "/api/v1/auth/login", ScriptedAnswer::json(200, tokens.dump()));
    vqns::VqnsConfig config;
    config.iam = config.cloud = peer.base_url();
    config.login_path = "/api/v1/auth/login";
    config.refresh_path = "/api/v1/auth/refresh";
    if (auto in = session.login(config, "a@example.com", "pw", false); !in || in->status != 200) {
        state.SkipWithError("sign-in failed");
        return;
    }

    nalvo::core::Runtime& runtime = nalvo::testing::test_runtime();
    auto backend = std::make_shared<os::VqnsBackend>(
        std::make_shared<nalvo::shell::ShellTransport>(session, runtime), os::VqnsContext{"p1", "", "r1", ""},
        std::make_shared<nalvo::testing::ManualTiming>());
    using Clock = std::chrono::steady_clock;
    // Running sums over the iterations; they are divided by the iteration count only at the end,
    // which makes the counters means and not medians.
    Clock::duration translated{}, bare{};
    for (auto _ : state) {
        const auto t0 = Clock::now();
        auto answer =
            nalvo::testing::run_task(os::vqns_translate_get(*backend, "network", "/v2.0/ports"), runtime);
        const auto t1 = Clock::now();
        // The answer must hold the 200 listed ports and one more for each router interface, 200 +
        // 2 * 10 = 220. A read that lost a listing or a join would otherwise pass as a fast one.
        if (!answer || (*answer)["ports"].size() != kPorts + 2 * kRouters)
            state.SkipWithError("ports read failed");
        bool ok = true;
        // The bare calls go out one after another, each waiting for its answer. A failed one
        // clears ok but the rest are still sent, and the error is raised only after the clock has
        // stopped.
        for (const auto& path : paths) {
            auto r = session.call(vqns::GateRequest{"GET", path, std::nullopt, std::nullopt, std::nullopt});
            ok = ok && r && r->status == 200;
            benchmark::DoNotOptimize(r);
        }
        const auto t2 = Clock::now();
        if (!ok) state.SkipWithError("a bare call failed");
        translated += t1 - t0;
        bare += t2 - t1;
        // Drops the requests the peer recorded, after t2, so the record does not grow from
        // iteration to iteration and the clearing is not timed.
        peer.clear_requests();
    }
    const double n = static_cast<double>(state.iterations());
    const double translated_ms = std::chrono::duration<double, std::milli>(translated).count() / n;
    const double bare_ms = std::chrono::duration<double, std::milli>(bare).count() / n;
    state.counters["translated_ms"] = translated_ms;
    state.counters["bare_ms"] = bare_ms;
    // Above 1 is the client's overhead: 12 ms against 10 ms gives 1.2. A zero bare time reports 0
    // instead of dividing by it.
    state.counters["ratio"] = bare_ms > 0 ? translated_ms / bare_ms : 0;
}
// Wall time, because much of a read is spent waiting on the peer, which CPU time would leave out.
// The framework's own figure covers both halves of an iteration; the counters separate them.
BENCHMARK(BM_PortsReadAgainstBareGateCalls)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
