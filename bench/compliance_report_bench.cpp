// The JSON compliance report of a small project against a scripted OpenStack whose every answer
// comes after 50 ms, next to the same eight requests sent on a bare HTTP client in two concurrent
// rounds (six, then two), in one run. The counters give both times per report and their ratio:
// what the gathering's order and the evaluation add to the waits themselves. The topology's own
// reads follow one another, so they stand as one request of the first round here.
#include <benchmark/benchmark.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "core/testing/run_task.hpp"
#include "core/testing/scripted_peer.hpp"
#include "vqn-compliance/report.hpp"
#include "vqn-openstack/client.hpp"

namespace {

namespace os = vqn::openstack;
namespace http = nalvo::core::http;
using nalvo::testing::ScriptedAnswer;
using nlohmann::json;

constexpr std::chrono::milliseconds kAnswerDelay{50};

ScriptedAnswer late(json body) {
    ScriptedAnswer answer;
    const std::string text = body.dump();
    answer.respond = [text](const nalvo::testing::RecordedRequest&) {
        std::this_thread::sleep_for(kAnswerDelay);
        return ScriptedAnswer::json(200, text);
    };
    return answer;
}

void script(nalvo::testing::ScriptedPeer& peer) {
    json groups = json::array(), servers = json::array(), networks = json::array(), ports = json::array();
    for (int i = 0; i < 10; ++i) {
        const std::string n = std::to_string(i);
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

// One round of bare GETs sent together; true when all answered 200.
bool bare_round(const http::Client& client, const std::vector<std::string>& urls,
                nalvo::core::Runtime& runtime) {
    std::vector<std::future<http::HttpResult<http::Response>>> sent;
    for (const auto& url : urls) {
        http::Request r;
        r.method = "GET";
        r.url = url;
        sent.push_back(nalvo::testing::start_task(client.send_async(std::move(r), runtime), runtime));
    }
    bool ok = true;
    for (auto& f : sent) {
        auto answer = f.get();
        ok = ok && answer && answer->status == 200;
    }
    return ok;
}

void BM_ReportAgainstBareRounds(benchmark::State& state) {
    nalvo::testing::ScriptedPeer peer;
    script(peer);
    nalvo::core::Runtime& runtime = nalvo::testing::test_runtime();
    const std::string base = peer.base_url();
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
    auto shared = std::shared_ptr<vqn::compliance::ComplianceState>(std::shared_ptr<void>(), &compliance);

    const std::vector<std::string> first = {base + "/network/v2.0/security-groups",
                                            base + "/compute/servers/detail",
                                            base + "/network/v2.0/floatingips",
                                            base + "/network/v2.0/networks",
                                            base + "/image/v2/images",
                                            base + "/network/v2.0/ports"};
    const std::vector<std::string> second = {base + "/volume/volumes/detail",
                                             base + "/volume/backups/detail"};
    const http::Client bare_client;

    using Clock = std::chrono::steady_clock;
    Clock::duration report{}, bare{};
    for (auto _ : state) {
        const auto t0 = Clock::now();
        auto answer = nalvo::testing::run_task(
            vqn::compliance::compliance_report(shared, nalvo::core::route::Request{.method = "GET"}),
            runtime);
        if (answer.status != 200 || answer.body.find("\"gaps\":{}") == std::string::npos) {
            state.SkipWithError("the report had gaps");
            break;
        }
        benchmark::DoNotOptimize(answer);
        const auto t1 = Clock::now();
        const bool ok = bare_round(bare_client, first, runtime) && bare_round(bare_client, second, runtime);
        const auto t2 = Clock::now();
        if (!ok) state.SkipWithError("a bare exchange failed");
        report += t1 - t0;
        bare += t2 - t1;
        peer.clear_requests();
    }
    const double n = static_cast<double>(state.iterations());
    const double report_ms = std::chrono::duration<double, std::milli>(report).count() / n;
    const double bare_ms = std::chrono::duration<double, std::milli>(bare).count() / n;
    state.counters["report_ms"] = report_ms;
    state.counters["bare_ms"] = bare_ms;
    state.counters["ratio"] = bare_ms > 0 ? report_ms / bare_ms : 0;
}
BENCHMARK(BM_ReportAgainstBareRounds)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);

}  // namespace
