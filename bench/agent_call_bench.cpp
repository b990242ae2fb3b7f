// agent_call GET /api/health through the dispatcher in process, against the same GET with the key
// header on a fresh HTTP client, both on one daemon in one run; prints both and their ratio.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <future>
#include <map>
#include <string>

#include "command_deps.hpp"
#include "core/http.hpp"
#include "core/runtime.hpp"
#include "core/testing/jwt.hpp"
#include "core/testing/scripted_peer.hpp"
#include "core/testing/temp_dir.hpp"
#include "platform/credential_store.hpp"
#include "platform/ipc.hpp"
#include "shell/command_families.hpp"
#include "shell/dispatcher.hpp"
#include "shell/vqns/service_session.hpp"
#include "vqns/session.hpp"
#include "vqns/session_state.hpp"

namespace {

namespace vqns = nalvo::shell::vqns;
using nalvo::testing::ScriptedAnswer;
using nlohmann::json;

// One daemon for the whole run: a signed-in session over the scripted service, the agent
// commands on a dispatcher, and the daemon's url and key.
struct Bench {
    nalvo::testing::TempDir dir;
    nalvo::testing::ScriptedPeer service;
    nalvo::core::Runtime runtime{4};
    std::shared_ptr<vqns::ServiceSession> session;
    std::unique_ptr<nalvo::shell::Dispatcher> dispatcher;
    std::string url, key;

    Bench() {
        service.set_fallback(ScriptedAnswer::json(200, R"({"items":[]})"));
        session = std::make_shared<vqns::ServiceSession>(
            vqns::ServiceSessionDeps{nalvo::core::system_clock(),
                                     std::make_shared<nalvo::platform::MemoryCredentialStore>(),
                                     std::nullopt,
                                     {}});
        vqns::SessionState& st = session->state_for_test();
        const std::string base = service.base_url();
        vqns::ActiveSession a;
        a.session = vqns::Session{base,      base + "/cloud",
                                  "",        "",
                                  "",        "/refresh",
                                  "/logout", nalvo::testing::make_jwt({{"aud", "nalvo"}, {"sub", "bench"}}),
                                  "refresh"};
        a.id = vqns::next_session_id(st);
        vqns::lock_session(st).slot() = std::move(a);

        // The other families as the shell's own tests install them: they are not timed.
        nalvo::shell::testing::CommandsForTest families(session);
        nalvo::shell::CommandDeps deps = families.deps();
        deps.app_data_dir = dir.path() / "app";
        deps.agent.llm_key_store = std::make_shared<nalvo::platform::MemoryCredentialStore>();
        nalvo::shell::CommandContext context;
        context.states = std::make_shared<nalvo::platform::StateRegistry>();
        context.runtime = &runtime;
        dispatcher = std::make_unique<nalvo::shell::Dispatcher>(context, nalvo::shell::all_commands(deps));
        json started =
            invoke("agent_start",
                   {{"context",
                     {{"projectId", "p1"}, {"projectName", "P"}, {"regionId", "r1"}, {"regionName", "R"}}}});
        url = started.value("url", "");
        key = started.value("key", "");
    }
    ~Bench() {
        session->stop_daemon(runtime).wait();
        dispatcher.reset();
    }

    // One call answered, its value (null when the call failed).
    json invoke(const std::string& command, json args) {
        std::promise<json> answered;
        auto future = answered.get_future();
        nalvo::platform::IpcRequest r;
        r.command = command;
        r.payload = std::move(args);
        r.caller.window_label = "main";
        r.caller.webview_label = "main";
        r.caller.url = "nalvo://app/index.html";
        auto reply = nalvo::platform::IpcReply([&answered](bool ok, nlohmann::ordered_json value) {
            answered.set_value(ok ? json::parse(value.dump()) : json());
        });
        dispatcher->invoke_handler(std::move(r), std::move(reply));
        return future.get();
    }
};

Bench& bench() {
    static Bench* b = new Bench();
    return *b;
}

void BM_AgentCallThroughDispatcher(benchmark::State& state) {
    Bench& b = bench();
    if (b.url.empty()) state.SkipWithError("the daemon did not start");
    const json args = {{"method", "GET"}, {"path", "/api/health"}};
    for (auto _ : state) {
        json answer = b.invoke("agent_call", args);
        if (answer.value("status", 0) != 200) state.SkipWithError("no 200 answer");
        benchmark::DoNotOptimize(answer);
    }
}
BENCHMARK(BM_AgentCallThroughDispatcher)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_HealthOnAFreshClient(benchmark::State& state) {
    Bench& b = bench();
    if (b.url.empty()) state.SkipWithError("the daemon did not start");
    for (auto _ : state) {
        nalvo::core::http::Request r;
        r.url = b.url + "/api/health";
        r.headers = {{"Accept", "application/json"}, {"X-VQN-Key", b.key}};
        const nalvo::core::http::Client client;
        auto answer = client.send(r);
        if (!answer || answer->status != 200) state.SkipWithError("no 200 answer");
        benchmark::DoNotOptimize(answer);
    }
}
BENCHMARK(BM_HealthOnAFreshClient)->UseRealTime()->Unit(benchmark::kMicrosecond);

// Keeps each benchmark's time per iteration for the ratio printed at the end.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const auto& run : runs) {
            if (run.run_type == Run::RT_Iteration && !run.error_occurred)
                per_iteration[run.benchmark_name()] = run.GetAdjustedRealTime();
        }
    }
    std::map<std::string, double> per_iteration;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const auto call = reporter.per_iteration.find("BM_AgentCallThroughDispatcher/real_time");
    const auto bare = reporter.per_iteration.find("BM_HealthOnAFreshClient/real_time");
    if (call != reporter.per_iteration.end() && bare != reporter.per_iteration.end() && bare->second > 0) {
        std::printf("agent_call %.1f us, fresh client %.1f us, ratio %.2f (goal <= 1.30)\n", call->second,
                    bare->second, call->second / bare->second);
    }
    delete &bench();
    benchmark::Shutdown();
    return 0;
}
