// The JSON compliance report of a small project against a scripted OpenStack whose every answer
// comes after 50 ms, next to the bare reads it needs (its ten listings, none of which waits for
// another, sent together on a bare HTTP client), in paired rounds of one run. It prints both times
// and their ratio with the spread of the rounds: what the gathering's order and the evaluation add
// to the waits themselves (goal: at most 1.3 times the bare reads).
#include <benchmark/benchmark.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "core/testing/run_task.hpp"
#include "core/testing/scripted_peer.hpp"
#include "paired_rounds.hpp"
#include "vqn-compliance/report.hpp"
#include "vqn-openstack/client.hpp"

namespace {

namespace os = vqn::openstack;
namespace http = nalvo::core::http;
using nalvo::testing::ScriptedAnswer;
using nlohmann::json;

constexpr std::chrono::milliseconds kAnswerDelay{50};

// Builds an answer that sleeps before it replies. The body is turned to text once, here, so a
// request costs the delay and a copy and not a new serialization. The lambda holds its own copy of
// the text because it runs long after this call has returned.
ScriptedAnswer late(json body) {
    ScriptedAnswer answer;
    const std::string text = body.dump();
    answer.respond = [text](const nalvo::testing::RecordedRequest&) {
        std::this_thread::sleep_for(kAnswerDelay);
        return ScriptedAnswer::json(200, text);
    };
    return answer;
}

// Registers the ten listings: security groups, servers, networks and ports hold ten entries each,
// the other six are empty. The first path segment is the service type, which the catalog in the
// benchmark maps to the same prefix.
void script(nalvo::testing::ScriptedPeer& peer) {
    json groups = json::array(), servers = json::array(), networks = json::array(), ports = json::array();
    for (int i = 0; i < 10; ++i) {
        const std::string n = std::to_string(i);
        // Each group has one rule opening TCP port 22 to every IPv4 address, so the evaluation has
        // rules to work through and not just empty lists.
        groups.push_back({{"id", "sg-" + n},
                          {"name", "g" + n},
                          {"project_id", "p-1"},
                          {"security_group_rules",
                           {{{"direction", "ingress"},
                             {"protocol", "tcp"},
                             {"port_range_min", 22},
                             {"port_range_max", 22},
                             {"remote_ip_prefix", "0.0.0.0/0"}}}}});
        servers.push_back(
            {{"id", "s-" + n}, {"name", "vm" + n}, {"status", "ACTIVE"}, {"addresses", json::object()}});
        networks.push_back({{"id", "n-" + n}, {"name", "net" + n}, {"project_id", "p-1"}});
        // Port i points at network i, so the references between the two listings resolve.
        ports.push_back(
            {{"id", "pt-" + n}, {"network_id", "n-" + n}, {"project_id", "p-1"}, {"status", "DOWN"}});
    }
    peer.on("GET", "/network/v2.0/security-groups", late({{"security_groups", groups}}));
    peer.on("GET", "/compute/servers/detail", late({{"servers", servers}}));
    peer.on("GET", "/network/v2.0/floatingips", late({{"floatingips", json::array()}}));
    peer.on("GET", "/network/v2.0/networks", late({{"networks", networks}}));
    peer.on("GET", "/network/v2.0/subnets", late({{"subnets", json::array()}}));
    peer.on("GET", "/network/v2.0/routers", late({{"routers", json::array()}}));
    peer.on("GET", "/network/v2.0/ports", late({{"ports", ports}}));
    peer.on("GET", "/image/v2/images", late({{"images", json::array()}}));
    peer.on("GET", "/volume/volumes/detail", late({{"volumes", json::array()}}));
    peer.on("GET", "/volume/backups/detail", late({{"backups", json::array()}}));
}

// The bare GETs sent together; true when all answered 200.
bool bare_reads(const http::Client& client, const std::vector<std::string>& urls,
                nalvo::core::Runtime& runtime) {
    // All requests are started before any is waited for. Taking each answer inside the first loop
    // would add the delays up, ten times 50 ms or at least 500 ms, and the floor would be far too
    // high.
    std::vector<std::future<http::HttpResult<http::Response>>> sent;
    for (const auto& url : urls) {
        http::Request r;
        r.method = "GET";
        r.url = url;
        sent.push_back(nalvo::testing::start_task(client.send_async(std::move(r), runtime), runtime));
    }
    bool ok = true;
    // Every future is waited for, even after a failure, so the time runs to the slowest answer and
    // no request still uses the client when this returns.
    for (auto& f : sent) {
        auto answer = f.get();
        ok = ok && answer && answer->status == 200;
    }
    return ok;
}

// Each iteration is one round: a whole report and one batch of bare reads, timed as a pair. A
// round counts only if both succeeded.
void BM_ReportAgainstBareReads(benchmark::State& state) {
    nalvo::testing::ScriptedPeer peer;
    script(peer);
    nalvo::core::Runtime& runtime = nalvo::testing::test_runtime();
    const std::string base = peer.base_url();
    // The token and catalog are filled in by hand, so no Keystone sign-in takes place. Each
    // service type gets an endpoint at the peer's address plus its name, and the project id is the
    // one the scripted resources carry.
    os::KeystoneAuth auth;
    auth.token = "tok";
    for (const char* type : {"compute", "network", "image", "volume"})
        auth.catalog.push_back(os::Service{type, {os::Endpoint{"public", base + "/" + type, std::nullopt}}});
    auth.ids.project_id = "p-1";
    auto client =
        os::OpenStackClient::from_auth(os::new_http_client(), os::OsCredentials{}, std::move(auth), runtime);
    vqn::compliance::ComplianceState compliance(runtime);
    compliance.evidence.cloud = client;
    compliance.evidence.cloud_label = "bench";
    // An aliasing pointer with no owner: it points at the local state but never deletes it. The
    // state must therefore outlive every use of the pointer, which holds as long as each report is
    // waited for within this function.
    auto shared = std::shared_ptr<vqn::compliance::ComplianceState>(std::shared_ptr<void>(), &compliance);

    // The report reads the servers and the networks twice (for their facts and for the topology);
    // the bare reads read each listing once.
    std::vector<std::string> reads;
    for (const char* path :
         {"/network/v2.0/security-groups", "/compute/servers/detail", "/network/v2.0/floatingips",
          "/network/v2.0/networks", "/image/v2/images", "/network/v2.0/subnets", "/network/v2.0/routers",
          "/network/v2.0/ports", "/volume/volumes/detail", "/volume/backups/detail"})
        reads.push_back(base + path);
    // Made once before the loop, so setting up the client is not charged to the bare side.
    const http::Client bare_client;

    std::vector<double> ratios, report_ms, bare_ms;
    std::size_t round = 0;
    for (auto _ : state) {
        bool report_ok = true, bare_ok = true;
        auto report = [&] {
            auto answer = nalvo::testing::run_task(
                vqn::compliance::compliance_report(shared, nalvo::core::route::Request{.method = "GET"}),
                runtime);
            // Status 200 alone is not enough: the body must also carry an empty gaps object, or a
            // report that missed some evidence could count as a quick one. The match is on the
            // exact text, so it depends on JSON written without spaces.
            report_ok = answer.status == 200 && answer.body.find("\"gaps\":{}") != std::string::npos;
            return answer;
        };
        // The assignment also serves as the return value, so the timed callable hands back a
        // result as the report's does.
        auto bare = [&] { return bare_ok = bare_reads(bare_client, reads, runtime); };
        const auto [report_us, bare_us] = nalvo::bench::time_pair(round++, report, bare);
        if (!report_ok) state.SkipWithError("the report had gaps");
        if (!bare_ok) state.SkipWithError("a bare exchange failed");
        // SkipWithError does not leave a range-for loop by itself, so the break is needed; it also
        // keeps the failed round out of the samples.
        if (!report_ok || !bare_ok) break;
        // The times come in microseconds and are kept in milliseconds. The ratio takes them
        // unconverted, as the unit cancels: 60000 over 50000 is 1.2, within the goal of 1.3.
        report_ms.push_back(report_us / 1000);
        bare_ms.push_back(bare_us / 1000);
        ratios.push_back(report_us / bare_us);
        peer.clear_requests();
    }
    // The medians of the two times are taken separately, while the ratio is formed within each
    // round, so the reported ratio need not equal report_ms divided by bare_ms.
    state.counters["report_ms"] = nalvo::bench::median(report_ms);
    state.counters["bare_ms"] = nalvo::bench::median(bare_ms);
    nalvo::bench::report_ratio(state, "compliance report / bare reads", ratios, 1.3);
}
// The fixed count gives 15 paired rounds, whatever time one takes. Wall time is needed because the
// 50 ms delays use almost no CPU.
BENCHMARK(BM_ReportAgainstBareReads)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(15);

}  // namespace
