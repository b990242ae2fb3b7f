// agent_call GET /api/health through the dispatcher in process, against the same GET with the key
// header on a fresh HTTP client on the calling thread, both on one daemon in one run; ends with
// their ratio in paired rounds (goal: at most 1.3x).
#include <benchmark/benchmark.h>

#include <future>
#include <string>

#include "command_deps.hpp"
#include "core/http.hpp"
#include "core/runtime.hpp"
#include "core/testing/jwt.hpp"
#include "core/testing/scripted_peer.hpp"
#include "core/testing/temp_dir.hpp"
#include "paired_rounds.hpp"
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
        const auto started =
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

    // One call answered, its value as the reply carries it (null when the call failed).
    nlohmann::ordered_json invoke(const std::string& command, json args) {
        std::promise<nlohmann::ordered_json> answered;
        auto future = answered.get_future();
        nalvo::platform::IpcRequest r;
        r.command = command;
        r.payload = std::move(args);
        r.caller.window_label = "main";
        r.caller.webview_label = "main";
        r.caller.url = "nalvo://app/index.html";
        auto reply = nalvo::platform::IpcReply([&answered](bool ok, nlohmann::ordered_json value) {
            answered.set_value(ok ? std::move(value) : nlohmann::ordered_json());
        });
        dispatcher->invoke_handler(std::move(r), std::move(reply));
        return future.get();
    }
};

Bench& bench() {
    static Bench* b = new Bench();
    return *b;
}

// One agent_call answered through the dispatcher; its status, 0 when it failed.
int call_through_dispatcher(Bench& b, const json& args) {
    const auto answer = b.invoke("agent_call", args);
    return answer.is_object() ? answer.value("status", 0) : 0;
}

// The floor: the same GET with the key header on a fresh client, on the calling thread.
int call_on_fresh_client(const Bench& b) {
    nalvo::core::http::Request r;
    r.url = b.url + "/api/health";
    r.headers = {{"Accept", "application/json"}, {"X-VQN-Key", b.key}};
    const nalvo::core::http::Client client;
    auto answer = client.send(r);
    return answer ? answer->status : 0;
}

// The floor run on the blocking pool, the calling thread waiting for it.
int call_on_the_pool(Bench& b) {
    std::promise<int> status;
    auto answered = status.get_future();
    b.runtime.blocking_pool().post([&] { status.set_value(call_on_fresh_client(b)); });
    return answered.get();
}

void BM_AgentCallThroughDispatcher(benchmark::State& state) {
    Bench& b = bench();
    if (b.url.empty()) state.SkipWithError("the daemon did not start");
    const json args = {{"method", "GET"}, {"path", "/api/health"}};
    for (auto _ : state) {
        if (call_through_dispatcher(b, args) != 200) state.SkipWithError("no 200 answer");
    }
}
BENCHMARK(BM_AgentCallThroughDispatcher)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_HealthOnAFreshClient(benchmark::State& state) {
    Bench& b = bench();
    if (b.url.empty()) state.SkipWithError("the daemon did not start");
    for (auto _ : state) {
        if (call_on_fresh_client(b) != 200) state.SkipWithError("no 200 answer");
    }
}
BENCHMARK(BM_HealthOnAFreshClient)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    Bench& b = bench();
    if (!b.url.empty()) {
        const json args = {{"method", "GET"}, {"path", "/api/health"}};
        const auto rounds = nalvo::bench::time_paired([&] { call_through_dispatcher(b, args); },
                                                      [&] { call_on_fresh_client(b); }, 15, 200);
        nalvo::bench::print_paired("agent_call GET /api/health vs the same request on a fresh client", rounds,
                                   "us", 1000, "<= 1.3x");
        // What any task pays that the floor does not: the same request run on the blocking pool while
        // the calling thread waits, against it on the calling thread. Idle processors wake slowly, so
        // this part is larger on a quiet machine than on a busy one.
        const auto handed_over = nalvo::bench::time_paired([&] { call_on_the_pool(b); },
                                                           [&] { call_on_fresh_client(b); }, 15, 200);
        nalvo::bench::print_paired("the same request handed to the blocking pool vs on the calling thread",
                                   handed_over, "us", 1000, "(the hand-over alone; no goal)");
    }
    delete &bench();
    return 0;
}
