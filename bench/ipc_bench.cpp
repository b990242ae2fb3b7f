// Round trip of an at-once command from page script to answer, through the real bridge and web
// view: median and p99 over 1,000 calls, measured in the page.
// Run under a display: xvfb-run -a -s "-screen 0 1920x1080x24" build/bench/ipc_bench
#include <benchmark/benchmark.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>

#include "platform/state_registry.hpp"
#include "shell/run.hpp"
#include "shell/shell_app.hpp"

const nalvo::shell::AssetTables& nalvo_embedded_assets();

namespace {

void BM_PageToAnswerRoundTrip(benchmark::State& state) {
    if (!nalvo::platform::WindowHost::init_toolkit()) {
        state.SkipWithError("no display");
        return;
    }
    auto states = std::make_shared<nalvo::platform::StateRegistry>();
    nalvo::shell::register_states(*states);
    nalvo::core::Runtime runtime;
    nalvo::shell::ShellOptions options;
    options.assets = &nalvo_embedded_assets();
    options.csp = std::string(nalvo::shell::kContentSecurityPolicy);
    options.never_extend = {"style-src"};
    options.states = states;
    options.runtime = &runtime;
    nalvo::shell::ShellApp shell(std::move(options));
    auto& window = shell.host().create_window({"main", "index.html", "Nalvo"});
    if (!shell.host().pump_until([&] { return window.loads_finished() > 0; }, std::chrono::seconds(30))) {
        state.SkipWithError("the page did not load");
        return;
    }
    const std::string body = R"(
        const times = [];
        for (let i = 0; i < 1000; i++) {
          const start = performance.now();
          await window.__NALVO__.invoke("get_app_info");
          times.push(performance.now() - start);
        }
        times.sort(function (a, b) { return a - b; });
        return {median: times[500], p99: times[990]};)";
    for (auto _ : state) {
        std::optional<nalvo::core::Result<std::string>> result;
        window.call_async(body, [&](nalvo::core::Result<std::string> r) { result = std::move(r); });
        shell.host().pump_until([&] { return result.has_value(); }, std::chrono::seconds(120));
        if (!result || !*result) {
            state.SkipWithError("the page loop failed");
            return;
        }
        const auto stats = nlohmann::json::parse(**result);
        state.counters["median_ms"] = stats["median"].get<double>();
        state.counters["p99_ms"] = stats["p99"].get<double>();
    }
}
BENCHMARK(BM_PageToAnswerRoundTrip)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
