// The topology snapshot and its diagram (200 servers, 500 ports, against a scripted Nova and
// Neutron: five requests sent together) against the same five bare token-bearing exchanges with
// the same answers, also sent together, in paired rounds of one run. It prints both times and
// their ratio with the spread of the rounds: what the filtering, the typed reading and the diagram
// add to the exchanges themselves. It has no goal of its own; its reads are part of the compliance
// report's (compliance_report_bench).
#include <benchmark/benchmark.h>

#include <future>
#include <string>
#include <vector>

#include "core/testing/run_task.hpp"
#include "core/testing/scripted_peer.hpp"
#include "paired_rounds.hpp"
#include "vqn-openstack/client.hpp"
#include "vqn-openstack/topology.hpp"

namespace {

namespace os = vqn::openstack;
using nalvo::testing::ScriptedAnswer;
using nlohmann::json;

// Generates a consistent set of cloud records, scripts them as JSON answers on a local peer, then
// times two ways of reading them in each round. One side goes through fetch_topology and
// build_topology_ir, the other sends the plain requests with the same client and runtime. The URLs
// returned by the scripting step are the ones the bare side requests, so both depend on the peer
// being scripted before the client is built. Each side reports failure through a flag that is
// checked after the pair has been timed.
constexpr int kServers = 200;
constexpr int kPorts = 500;
constexpr int kNetworks = 20;
constexpr int kRouters = 5;

// Scripts the peer as Nova ("/compute") and Neutron ("/network") and gives the five paths read.
std::vector<std::string> script(nalvo::testing::ScriptedPeer& peer) {
    // Gives for example "srv-3-0000". Ports and subnets name their server, router or network
    // through this same function, so the references match the ids of the records.
    auto id = [](const char* prefix, int i) {
        return std::string(prefix) + "-" + std::to_string(i) + "-0000";
    };
    json servers = json::array();
    for (int s = 0; s < kServers; ++s) {
        servers.push_back(
            {{"id", id("srv", s)},
             {"name", "server-" + std::to_string(s)},
             {"status", "ACTIVE"},
             {"addresses", {{"net-" + std::to_string(s % kNetworks), {{{"addr", "10.0.0.5"}}}}}}});
    }
    json networks = json::array(), subnets = json::array(), routers = json::array(), ports = json::array();
    for (int n = 0; n < kNetworks; ++n) {
        networks.push_back(
            {{"id", id("net", n)}, {"name", "net-" + std::to_string(n)}, {"project_id", "p-1"}});
        subnets.push_back({{"id", id("sub", n)},
                           {"name", "sub"},
                           {"network_id", id("net", n)},
                           {"cidr", "10.0." + std::to_string(n) + ".0/24"}});
    }
    for (int r = 0; r < kRouters; ++r)
        routers.push_back({{"id", id("rtr", r)}, {"name", "router"}, {"project_id", "p-1"}});
    for (int p = 0; p < kPorts; ++p) {
        // The first 10 ports belong to routers, two for each: router 0 gets ports 0 and 5, on
        // net-0 and net-5. The other 490 go to servers.
        const bool router_port = p < 2 * kRouters;
        ports.push_back({{"id", id("port", p)},
                         {"network_id", id("net", p % kNetworks)},
                         {"device_id", router_port ? id("rtr", p % kRouters) : id("srv", p % kServers)},
                         {"device_owner", router_port ? "network:router_interface" : "compute:nova"},
                         {"status", "ACTIVE"},
                         {"project_id", "p-1"}});
    }
    const std::pair<std::string, json> answers[] = {
        {"/compute/servers/detail", json{{"servers", servers}}},
        {"/network/v2.0/networks", json{{"networks", networks}}},
        {"/network/v2.0/subnets", json{{"subnets", subnets}}},
        {"/network/v2.0/routers", json{{"routers", routers}}},
        {"/network/v2.0/ports", json{{"ports", ports}}},
    };
    std::vector<std::string> paths;
    for (const auto& [path, body] : answers) {
        peer.on("GET", path, ScriptedAnswer::json(200, body.dump()));
        paths.push_back(peer.base_url() + path);
    }
    return paths;
}

void BM_TopologyAgainstBareExchanges(benchmark::State& state) {
    nalvo::testing::ScriptedPeer peer;
    const std::vector<std::string> urls = script(peer);
    nalvo::core::Runtime& runtime = nalvo::testing::test_runtime();
    os::KeystoneAuth auth;
    auth.token = "tok";
    // The catalog prefixes must equal those used in script, since the peer answers only there. The
    // token is supplied ready because no identity endpoint is scripted.
    auth.catalog = {
        os::Service{"compute", {os::Endpoint{"public", peer.base_url() + "/compute", std::nullopt}}},
        os::Service{"network", {os::Endpoint{"public", peer.base_url() + "/network", std::nullopt}}}};
    auth.ids.project_id = "p-1";
    auto client =
        os::OpenStackClient::from_auth(os::new_http_client(), os::OsCredentials{}, std::move(auth), runtime);

    std::vector<double> ratios, topology_ms, bare_ms;
    std::size_t round = 0;
    for (auto _ : state) {
        bool topology_ok = true, bare_ok = true;
        auto topology = [&] {
            auto snapshot = nalvo::testing::run_task(os::fetch_topology(*client), runtime);
            // A snapshot with fewer ports than were scripted counts as a failure, so a partial
            // read never enters the figures.
            topology_ok = snapshot && snapshot->ports.size() == kPorts;
            return topology_ok ? os::build_topology_ir(*snapshot, "t", "topology.html")
                               : os::ArchitectureIr{};
        };
        auto bare = [&] {
            std::vector<std::future<os::Result<nalvo::core::http::Response>>> sent;
            // All the tasks are started before the first get, which keeps the requests in flight
            // together instead of one after another.
            for (const auto& url : urls)
                sent.push_back(nalvo::testing::start_task(client->send_with_reauth("GET", url), runtime));
            for (auto& f : sent) {
                // Taken before bare_ok is tested, so every future is waited for even when an
                // earlier exchange failed.
                auto r = f.get();
                bare_ok = bare_ok && r && r->status == 200;
            }
            return bare_ok;
        };
        const auto [topology_us, bare_us] = nalvo::bench::time_pair(round++, topology, bare);
        if (!topology_ok) state.SkipWithError("topology read failed");
        if (!bare_ok) state.SkipWithError("a bare exchange failed");
        // Leaves before the times are stored, so a failed round adds no sample.
        if (!topology_ok || !bare_ok) break;
        topology_ms.push_back(topology_us / 1000);
        bare_ms.push_back(bare_us / 1000);
        // Divides the times of one round, so a slowdown that touches both sides of that round
        // largely cancels out.
        ratios.push_back(topology_us / bare_us);
        peer.clear_requests();
    }
    state.counters["topology_ms"] = nalvo::bench::median(topology_ms);
    state.counters["bare_ms"] = nalvo::bench::median(bare_ms);
    nalvo::bench::report_ratio(state, "topology and diagram / bare exchanges", ratios, std::nullopt);
}
// Wall time is used because the calling thread mostly waits for the runtime and the peer. The
// fixed count gives 30 paired rounds.
BENCHMARK(BM_TopologyAgainstBareExchanges)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(30);

}  // namespace
