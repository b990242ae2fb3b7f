// Round trip of an at-once command from page script to answer, through the real bridge and web
// view, timed on the native side (the page's clock moves in whole milliseconds here): the arrival
// of each message, and the moment its reply has been handed back to the web view. Over 1,000
// calls in a row it gives the round trip (one arrival to the next: answer, the page's promise,
// the next call) and the native part of it (arrival to reply), median and p99 in microseconds.
// Run under a display: xvfb-run -a -s "-screen 0 1920x1080x24" build/bench/ipc_bench
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <vector>

#include "platform/state_registry.hpp"
#include "shell/run.hpp"
#include "shell/shell_app.hpp"

const nalvo::shell::AssetTables& nalvo_embedded_assets();

namespace {

using Clock = std::chrono::steady_clock;
using nalvo::platform::IpcReply;

constexpr int kCalls = 1000;

struct Times {
    std::vector<Clock::time_point> arrived;
    std::vector<Clock::time_point> answered;
};

double micros(Clock::duration d) {
    return std::chrono::duration<double, std::micro>(d).count();
}

void report(benchmark::State& state, const char* name, std::vector<double> samples) {
    if (samples.empty()) return;
    std::sort(samples.begin(), samples.end());
    state.counters[std::string(name) + "_median_us"] = samples[samples.size() / 2];
    state.counters[std::string(name) + "_p99_us"] =
        samples[std::min(samples.size() - 1, samples.size() * 99 / 100)];
}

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
    options.session = std::make_shared<nalvo::shell::vqns::ServiceSession>(
        nalvo::shell::vqns::ServiceSessionDeps{nalvo::core::system_clock(),
                                               std::make_shared<nalvo::platform::MemoryCredentialStore>(),
                                               std::nullopt,
                                               {}});
    nalvo::shell::ShellApp shell(std::move(options));

    Times times;
    times.arrived.reserve(2 * kCalls);
    times.answered.reserve(2 * kCalls);
    shell.host().set_ipc_handler([&](nalvo::platform::IpcRequest request, IpcReply reply) {
        times.arrived.push_back(Clock::now());
        // The host posts the reply to the main loop; a call posted after it runs once the web view
        // has the answer.
        IpcReply timed([&times, reply](bool ok, IpcReply::Value value) {
            if (ok)
                reply.ok(std::move(value));
            else
                reply.err(std::move(value));
            nalvo::platform::WindowHost::post([&times] { times.answered.push_back(Clock::now()); });
        });
        shell.entry().handle(std::move(request), std::move(timed));
    });

    auto& window = shell.host().create_window({"main", "index.html", "Nalvo"});
    if (!shell.host().pump_until([&] { return window.loads_finished() > 0; }, std::chrono::seconds(30))) {
        state.SkipWithError("the page did not load");
        return;
    }
    auto run_in_page = [&](int calls) {
        std::optional<nalvo::core::Result<std::string>> result;
        window.call_async("for (let i = 0; i < " + std::to_string(calls) +
                              "; i++) await window.__NALVO__.invoke(\"get_app_info\"); return true;",
                          [&](nalvo::core::Result<std::string> r) { result = std::move(r); });
        shell.host().pump_until([&] { return result.has_value(); }, std::chrono::seconds(120));
        return result && *result;
    };
    for (auto _ : state) {
        if (!run_in_page(50)) {  // warm-up, and whatever the page itself asked at load
            state.SkipWithError("the page loop failed");
            return;
        }
        times.arrived.clear();
        times.answered.clear();
        if (!run_in_page(kCalls + 1)) {
            state.SkipWithError("the page loop failed");
            return;
        }
    }
    std::vector<double> round_trip, native;
    for (std::size_t i = 0; i + 1 < times.arrived.size(); ++i)
        round_trip.push_back(micros(times.arrived[i + 1] - times.arrived[i]));
    for (std::size_t i = 0; i < std::min(times.arrived.size(), times.answered.size()); ++i)
        native.push_back(micros(times.answered[i] - times.arrived[i]));
    report(state, "round_trip", std::move(round_trip));
    report(state, "native", std::move(native));
}
BENCHMARK(BM_PageToAnswerRoundTrip)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
