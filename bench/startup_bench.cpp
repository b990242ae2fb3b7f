// From a fresh window host (web context, web process) to the home page's load-finished event.
// Run under a display: xvfb-run -a build/bench/startup_bench
#include <benchmark/benchmark.h>

#include <chrono>

#include "platform/identity.hpp"
#include "platform/window_host.hpp"
#include "shell/app_context.hpp"
#include "shell/assets.hpp"

const nalvo::shell::AssetTables& nalvo_embedded_assets();

namespace {

void BM_FirstPageLoad(benchmark::State& state) {
    if (!nalvo::platform::WindowHost::init_toolkit()) {
        state.SkipWithError("no display");
        return;
    }
    for (auto _ : state) {
        nalvo::platform::WindowHost::Options options;
        options.scheme_handler = [](const std::string& uri) {
            static const nalvo::shell::AssetRequestConfig config{
                nalvo::platform::kAppOrigin, nalvo::shell::kContentSecurityPolicy, {"style-src"}};
            auto a = nalvo::shell::answer_asset_request(nalvo_embedded_assets(), config, uri,
                                                        nalvo::platform::kAppOrigin);
            return nalvo::platform::SchemeAnswer{a.status, a.content_type, a.body, a.headers};
        };
        nalvo::platform::WindowHost host(std::move(options));
        auto& window = host.create_window({"main", "index.html", "Nalvo"});
        if (!host.pump_until([&] { return window.loads_finished() > 0; }, std::chrono::seconds(30)))
            state.SkipWithError("the page did not load");
    }
}
BENCHMARK(BM_FirstPageLoad)->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace
