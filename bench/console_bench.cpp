// open_console, from the call to the console page's finished load (through the loading page and
// the one navigation), against a plain window created straight on the console's address, both in
// one shell against one loopback peer; medians of 20 in microseconds and their ratio.
// Run under a display: xvfb-run -a -s "-screen 0 1920x1080x24" build/bench/console_bench
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "core/clock.hpp"
#include "core/runtime.hpp"
#include "core/testing/scripted_peer.hpp"
#include "platform/credential_store.hpp"
#include "platform/state_registry.hpp"
#include "shell/run.hpp"
#include "shell/shell_app.hpp"
#include "shell/vqns/service_session.hpp"

// Declared at global scope on purpose: inside the unnamed namespace below it would name a
// different, internal function and the program would not link.
const nalvo::shell::AssetTables& nalvo_embedded_assets();

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int kRuns = 20;
constexpr const char* kPage =
    "<!doctype html><html><body style=\"margin:0\"><canvas width=800 height=500></canvas></body></html>";

// Takes a copy, so sorting leaves the caller's samples in order. For an even count it gives the
// upper of the two middle values: with 20 samples, index 10, the eleventh smallest. The vector
// must not be empty.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Alternates a console window and a plain one, timing each from the request to the finished load,
// and closes each before the next opens. Any load that takes over 30 seconds ends the benchmark
// with an error.
void BM_ConsoleWindow(benchmark::State& state) {
    if (!nalvo::platform::WindowHost::init_toolkit()) {
        state.SkipWithError("no display");
        return;
    }
    nalvo::testing::ScriptedPeer peer;
    peer.on("GET", "/console", {200, {{"Content-Type", "text/html"}}, kPage});
    // Declared before the shell, which gets a raw pointer to it through the options; locals are
    // destroyed in reverse order, so the runtime outlives the shell.
    nalvo::core::Runtime runtime(2);
    auto states = std::make_shared<nalvo::platform::StateRegistry>();
    nalvo::shell::register_states(*states);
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
    auto& host = shell.host();
    auto& main = host.create_window({"main", "index.html", "Nalvo"});
    // Lets the main window finish its first load, so that start-up work does not fall into the
    // first console sample.
    host.pump_until([&] { return main.loads_finished() > 0; }, 30s);
    const std::string url = peer.base_url() + "/console";

    std::vector<double> console, plain;
    int n = 0;
    for (auto _ : state) {
        for (int i = 0; i < kRuns; ++i) {
            // Counts runs from 1 and never resets, so window labels stay unique. It must also keep
            // step with the labels the shell gives its consoles: the third command is expected to
            // open "console-3".
            ++n;
            auto start = Clock::now();
            nalvo::platform::IpcRequest request;
            request.command = "open_console";
            request.payload = nlohmann::json{{"url", url}, {"title", "vm"}};
            request.caller = {"main", "main", "nalvo://app/index.html"};
            // The command goes through the dispatcher as if the main window's page had sent it.
            // The reply is ignored; success is judged by the window that appears.
            shell.dispatcher().invoke_handler(std::move(request),
                                              nalvo::platform::IpcReply([](bool, auto) {}));
            const std::string label = "console-" + std::to_string(n);
            nalvo::platform::Window* w = nullptr;
            if (!host.pump_until(
                    [&] {
                        // Looked up anew on each poll, since the window may not exist yet. The
                        // first finished load is the loading page, so the address must match and
                        // two loads must have finished; the address alone could match while the
                        // console page is still loading.
                        w = host.window(label);
                        return w && w->url().starts_with(url) && w->loads_finished() >= 2;
                    },
                    30s)) {
                state.SkipWithError("the console page did not load");
                return;
            }
            console.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
            w->close();

            start = Clock::now();
            auto& p = host.create_window({"plain-" + std::to_string(n), url, "vm"});
            // One load is enough here, as this window starts directly on the address with no
            // loading page before it.
            if (!host.pump_until([&] { return p.loads_finished() >= 1; }, 30s)) {
                state.SkipWithError("the plain page did not load");
                return;
            }
            plain.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
            p.close();
            // The condition is never true, so this handles events for the full 20 ms, giving the
            // closed windows time to go away before the next run. It lies outside both timed
            // spans.
            host.pump_until([] { return false; }, 20ms);
        }
    }
    state.counters["console_median_us"] = median(console);
    state.counters["plain_median_us"] = median(plain);
    // A console median of 300000 against a plain one of 200000 gives 1.5, the cost of the command,
    // the loading page and the extra navigation.
    state.counters["ratio"] = median(console) / median(plain);
}
// One iteration already holds the 20 pairs, so the framework must not repeat it. Its own time
// covers the whole batch; the results are in the counters.
BENCHMARK(BM_ConsoleWindow)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
