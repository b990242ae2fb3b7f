// The quota pre-check of a 10-step deploy plan in service mode through the shell's gate (200
// servers, 100 networks with a subnet each) against the same reads made directly, in one run. The
// counters give both times per check and their ratio: what the estimation and the rows add.
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <string>
#include <variant>

#include "core/testing/jwt.hpp"
#include "core/testing/manual_timing.hpp"
#include "core/testing/run_task.hpp"
#include "core/testing/scripted_peer.hpp"
#include "platform/credential_store.hpp"
#include "shell/commands/agentd_transport.hpp"
#include "shell/vqns/service_session.hpp"
#include "vqn-agent/cloud_quota.hpp"
#include "vqn-openstack/client.hpp"
#include "vqn-openstack/records.hpp"
#include "vqn-openstack/vqns_reads.hpp"

namespace {

namespace vqns = nalvo::shell::vqns;
namespace os = vqn::openstack;
using nalvo::testing::ScriptedAnswer;
using nlohmann::json;

// Prefix of each scripted resource route. Its p1 and r1 have to match the project and region in
// the VqnsContext that the benchmark builds, since the peer has resource answers only under this
// path.
constexpr const char* kScope = "/api/v1/projects/p1/regions/r1";
constexpr int kServers = 200;
constexpr int kNetworks = 100;

// Scripts one GET answer under kScope, with the rows wrapped in an "items" object. The resource
// may hold further path segments, as in "networks/n7/subnets".
void list(nalvo::testing::ScriptedPeer& peer, const std::string& resource, json items) {
    peer.on("GET", std::string(kScope) + "/" + resource,
            ScriptedAnswer::json(200, json{{"items", std::move(items)}}.dump()));
}

// Fills the peer with one fixed cloud. The rows refer to each other by id, so the id prefixes (s,
// p, n, sn) have to stay consistent between the loops.
void script(nalvo::testing::ScriptedPeer& peer) {
    json servers = json::array(), ports = json::array(), networks = json::array();
    // One port per server, spread over the networks by remainder: servers 7 and 107 both land on
    // n7 and its subnet sn7, so with 200 servers and 100 networks each network carries two ports.
    for (int s = 0; s < kServers; ++s) {
        const std::string n = std::to_string(s);
        servers.push_back({{"id", "s" + n}, {"name", "vm-" + n}, {"status", "ACTIVE"}});
        ports.push_back(
            {{"id", "p" + n},
             {"networkId", "n" + std::to_string(s % kNetworks)},
             {"deviceId", "s" + n},
             {"fixedIps",
              {{{"subnetId", "sn" + std::to_string(s % kNetworks)}, {"ipAddress", "10.0.0.5"}}}}});
    }
    // The subnets have no common list here: each network answers for its own at a separate path,
    // so reading them all from this peer takes 100 requests.
    for (int i = 0; i < kNetworks; ++i) {
        const std::string n = std::to_string(i);
        networks.push_back({{"id", "n" + n}, {"name", "net-" + n}, {"owned", true}});
        list(peer, "networks/n" + n + "/subnets",
             {{{"id", "sn" + n}, {"name", "sub-" + n}, {"cidr", "10.0.0.0/24"}}});
    }
    list(peer, "servers", std::move(servers));
    list(peer, "ports", std::move(ports));
    list(peer, "networks", std::move(networks));
    list(peer, "floating-ips", json::array());
    list(peer, "security-groups", {{{"id", "g1"}, {"name", "default"}}});
    list(peer, "security-groups/g1/rules", json::array());
    list(peer, "routers", {{{"id", "r1"}, {"name", "edge"}}});
    list(peer, "flavors", {{{"id", "f1"}, {"name", "m1.tiny"}, {"vcpus", 1}, {"ramMiB", 512}}});
    // The used figures agree with the rows above: 200 servers at 1 vCPU and 512 MiB make 200
    // instances, 200 cores and 102400 MiB, beside 100 networks and 200 ports. The limits leave
    // room for 300 more instances and 100 more networks, so the plan has to fit; lowering them
    // below its needs makes the benchmark report an error.
    list(peer, "quota-usage",
         {{{"service", "compute"}, {"key", "instances"}, {"used", 200}, {"limit", 500}},
          {{"service", "compute"}, {"key", "cores"}, {"used", 200}, {"limit", 1000}},
          {{"service", "compute"}, {"key", "ram"}, {"used", 102400}, {"limit", 1 << 20}},
          {{"service", "network"}, {"key", "network"}, {"used", 100}, {"limit", 200}},
          {{"service", "network"}, {"key", "port"}, {"used", 200}, {"limit", -1}}});
}

// Ten steps: five servers, two networks, a subnet, a router and a security group. The names mix
// what the peer already lists with what it does not: "net-1" and the router "edge" are scripted,
// while "fresh" and "web" are new.
json plan() {
    json steps = json::array();
    for (int i = 0; i < 5; ++i)
        steps.push_back({{"tool", "server_create"}, {"params", {{"name", "new-" + std::to_string(i)}}}});
    steps.push_back({{"tool", "network_create"}, {"params", {{"name", "net-1"}}}});  // exists
    steps.push_back({{"tool", "network_create"}, {"params", {{"name", "fresh"}}}});
    steps.push_back({{"tool", "subnet_create"}, {"params", {{"name", "fresh-sub"}}}});
    steps.push_back({{"tool", "router_create"}, {"params", {{"name", "edge"}}}});
    steps.push_back({{"tool", "security_group_create"}, {"params", {{"name", "web"}}}});
    return {{"steps", std::move(steps)}};
}

// The reads the check makes, in its order, without anything made of them. Every argument of a
// co_await is a named local: g++ 12 mishandles temporaries that live across a suspension.
boost::asio::awaitable<bool> reads_alone(os::OpenStackClient& client) {
    // The client has to be in service mode, because the last read dereferences client.vqns().
    std::string compute = "compute";
    std::string flavors_path = "/flavors/detail";
    auto flavors = co_await client.service_get(std::move(compute), std::move(flavors_path));
    // A failed read only clears ok and the later ones still run; the caller then marks the
    // benchmark as failed.
    bool ok = flavors.has_value();
    auto servers = co_await os::list_servers(client);
    // The count is compared as well, so that a partial server list cannot pass as a cheaper read.
    ok = ok && servers && servers->size() == kServers;
    // The peer has no /v2.0 routes, so these OpenStack paths depend on the service backend turning
    // them into reads under kScope.
    for (const char* path : {"/v2.0/networks", "/v2.0/subnets", "/v2.0/routers", "/v2.0/security-groups"}) {
        std::string network = "network";
        std::string get_path = path;
        auto got = co_await client.service_get(std::move(network), std::move(get_path));
        ok = ok && got.has_value();
    }
    auto usage = co_await os::vqns_quota_usage(*client.vqns());
    ok = ok && usage.has_value();
    co_return ok;
}

// Times the guard's check and the bare reads one after the other in each iteration, on the same
// client, so a change in the machine's pace falls on both.
void BM_DeployPlanQuotaCheckAgainstItsReads(benchmark::State& state) {
    nalvo::testing::ScriptedPeer peer;
    script(peer);
    vqns::ServiceSession session(
        vqns::ServiceSessionDeps{nalvo::core::system_clock(),
                                 std::make_shared<nalvo::platform::MemoryCredentialStore>(),
                                 std::nullopt,
                                 {}});
    const json tokens = {{"accessToken", nalvo::testing::make_jwt({{"aud", "nalvo"}, {"sub", "u"}})}};
    peer.on("POST", "/api/v1/auth/login", ScriptedAnswer::json(200, tokens.dump()));
    vqns::VqnsConfig config;
    // Sign-in and cloud requests both go to the one peer, which therefore scripts the login route
    // beside the resources.
    config.iam = config.cloud = peer.base_url();
    config.login_path = "/api/v1/auth/login";
    config.refresh_path = "/api/v1/auth/refresh";
    // The transport below works through this session, so without a sign-in there is nothing worth
    // measuring and the function leaves before the loop.
    if (auto in = session.login(config, "a@example.com", "pw", false); !in || in->status != 200) {
        state.SkipWithError("sign-in failed");
        return;
    }
    nalvo::core::Runtime& runtime = nalvo::testing::test_runtime();
    auto backend = std::make_shared<os::VqnsBackend>(
        std::make_shared<nalvo::shell::ShellTransport>(session, runtime),
        os::VqnsContext{"p1", "Project", "r1", ""}, std::make_shared<nalvo::testing::ManualTiming>());
    auto client = os::OpenStackClient::service_mode(backend, runtime);
    auto guard = vqn::agent::cloud_quota_guard(client);
    const json arguments = plan();

    using Clock = std::chrono::steady_clock;
    // The braces matter: a plain duration would start with an indeterminate value, and both are
    // only added to.
    Clock::duration checked{}, reads{};
    for (auto _ : state) {
        const auto t0 = Clock::now();
        auto outcome = nalvo::testing::run_task(guard->check("deploy_plan", arguments), runtime);
        const auto t1 = Clock::now();
        // Any other outcome, such as a refusal or an error, may have ended before all the work was
        // done, and its time would not be comparable.
        if (!std::holds_alternative<vqn::agent::QuotaFits>(outcome))
            state.SkipWithError("the check did not fit");
        const bool ok = nalvo::testing::run_task(reads_alone(*client), runtime);
        const auto t2 = Clock::now();
        if (!ok) state.SkipWithError("a read failed");
        checked += t1 - t0;
        reads += t2 - t1;
        // Drops the requests the peer has recorded, which would otherwise pile up over the
        // iterations. It comes after t2, so neither sum includes it.
        peer.clear_requests();
    }
    // Means per iteration. A check of 30 ms against reads of 20 ms gives a ratio of 1.5; a read
    // time of zero gives 0 instead of a division by zero.
    const double n = static_cast<double>(state.iterations());
    const double checked_ms = std::chrono::duration<double, std::milli>(checked).count() / n;
    const double reads_ms = std::chrono::duration<double, std::milli>(reads).count() / n;
    state.counters["check_ms"] = checked_ms;
    state.counters["reads_ms"] = reads_ms;
    state.counters["ratio"] = reads_ms > 0 ? checked_ms / reads_ms : 0;
}
// Wall time, because the calling thread mostly waits for the runtime and the peer. The time the
// library itself prints covers the check, the reads and the clearing together, so the comparison
// is in the counters.
BENCHMARK(BM_DeployPlanQuotaCheckAgainstItsReads)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
