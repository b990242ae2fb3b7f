// From a fresh window host (web context, web process) to the home page's load-finished event, timed
// on the native side; median and p99 over the runs in microseconds.
// Run under a display: xvfb-run -a build/bench/startup_bench
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "platform/identity.hpp"
#include "platform/window_host.hpp"
#include "shell/app_context.hpp"
#include "shell/assets.hpp"

// Every iteration builds its own WindowHost, answers the page's requests from the embedded asset
// tables through a scheme handler, and pumps the host until the window counts a finished load.
// Samples gather outside the loop and are sorted once at the end for the two counters.
const nalvo::shell::AssetTables& nalvo_embedded_assets();

namespace {

using Clock = std::chrono::steady_clock;

void BM_FirstPageLoad(benchmark::State& state) {
    if (!nalvo::platform::WindowHost::init_toolkit()) {
        state.SkipWithError("no display");
        return;
    }
    std::vector<double> loads;
    for (auto _ : state) {
        const auto start = Clock::now();
        nalvo::platform::WindowHost::Options options;
        options.scheme_handler = [](const std::string& uri) {
            // Built on the first request and kept for later hosts, so only the first run pays for
            // it.
            static const nalvo::shell::AssetRequestConfig config{
                nalvo::platform::kAppOrigin, nalvo::shell::kContentSecurityPolicy, {"style-src"}};
            auto a = nalvo::shell::answer_asset_request(nalvo_embedded_assets(), config, uri,
                                                        nalvo::platform::kAppOrigin);
            return nalvo::platform::SchemeAnswer{a.status, a.content_type, a.body, a.headers};
        };
        nalvo::platform::WindowHost host(std::move(options));
        auto& window = host.create_window({"main", "index.html", "Nalvo"});
        if (!host.pump_until([&] { return window.loads_finished() > 0; }, std::chrono::seconds(30))) {
            // Returning here also skips the counters, which index into loads and need at least one
            // sample.
            state.SkipWithError("the page did not load");
            return;
        }
        // Read before host is destroyed, so its teardown is left out of the sample.
        loads.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    std::sort(loads.begin(), loads.end());
    state.counters["load_median_us"] = loads[loads.size() / 2];
    // With 10 samples the index is 10 * 99 / 100 = 9, the slowest run.
    state.counters["load_p99_us"] = loads[std::min(loads.size() - 1, loads.size() * 99 / 100)];
}
BENCHMARK(BM_FirstPageLoad)->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace
