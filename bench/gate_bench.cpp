// The service gate: its own work per request (the checks, the renewal decision, the request
// built) without a socket, and a burst of calls through one session against the loopback peer.
#include <benchmark/benchmark.h>

#include <atomic>
#include <thread>
#include <vector>

#include "core/http.hpp"
#include "core/testing/jwt.hpp"
#include "core/testing/scripted_peer.hpp"
#include "core/testing/temp_dir.hpp"
#include "platform/credential_store.hpp"
#include "shell/vqns/service_session.hpp"
#include "vqns/gate.hpp"
#include "vqns/renewal.hpp"
#include "vqns/session.hpp"
#include "vqns/session_state.hpp"

namespace {

namespace vqns = nalvo::shell::vqns;
using nalvo::testing::ScriptedAnswer;
using nlohmann::json;

// A session of the benchmark's own, signed in against `base`.
std::unique_ptr<vqns::ServiceSession> signed_in_session(const std::string& base) {
    auto session = std::make_unique<vqns::ServiceSession>(
        vqns::ServiceSessionDeps{nalvo::core::system_clock(),
                                 std::make_shared<nalvo::platform::MemoryCredentialStore>(),
                                 std::nullopt,
                                 {}});
    vqns::SessionState& st = session->state_for_test();
    const std::string access = nalvo::testing::make_jwt(
        {{"aud", "nalvo"}, {"sub", "u"}, {"org_id", "o1"}, {"roles", {"org.admin"}}, {"exp", 4'000'000'000}});
    vqns::ActiveSession a;
    a.session = vqns::Session{base, base + "/cloud", "", "", "", "/refresh", "/logout", access, "refresh"};
    a.id = vqns::next_session_id(st);
    vqns::lock_session(st).slot() = std::move(a);
    return session;
}

// Everything the gate does before the send, and the request it would hand to the client.
void BM_GateOwnCost(benchmark::State& state) {
    auto session = signed_in_session("https://service.example");
    session->set_auto_renew(true);
    const std::string body = R"({"name":"web-1","flavor":"m1.small"})";
    for (auto _ : state) {
        auto plan = vqns::plan_gateway_call(session->state_for_test(), "post",
                                            "/api/v1/projects/p1/regions/r1/servers?wait=1",
                                            std::string_view("nalvo-42"), std::nullopt);
        if (!plan) state.SkipWithError("refused");
        nalvo::core::http::Request req;
        req.method = plan->method;
        req.url = plan->url;
        req.headers = {{"Accept", "application/json"},
                       {"Authorization", "Bearer " + plan->token},
                       {"Idempotency-Key", "nalvo-42"},
                       {"Content-Type", "application/json"}};
        bool ok = true;
        for (const auto& h : req.headers) ok = ok && nalvo::core::http::header_sendable(h);
        req.body = body;
        benchmark::DoNotOptimize(ok);
        benchmark::DoNotOptimize(req);
    }
}
BENCHMARK(BM_GateOwnCost);

// The identity target's user-list rule reads the token's claims on every call.
void BM_GateIdentityRule(benchmark::State& state) {
    auto session = signed_in_session("https://service.example");
    for (auto _ : state) {
        auto plan =
            vqns::plan_gateway_call(session->state_for_test(), "GET", "/api/v1/organizations/o1/users?page=2",
                                    std::nullopt, std::string_view("iam"));
        if (!plan) state.SkipWithError("refused");
        benchmark::DoNotOptimize(plan);
    }
}
BENCHMARK(BM_GateIdentityRule);

// 1,000 calls through one session from 8 callers at once, each a real exchange with the peer.
void BM_GateBurst(benchmark::State& state) {
    constexpr int kCalls = 1000;
    constexpr int kCallers = 8;
    nalvo::testing::ScriptedPeer peer;
    peer.set_fallback(ScriptedAnswer::json(200, R"({"items":[]})"));
    auto session = signed_in_session(peer.base_url());
    for (auto _ : state) {
        std::atomic<int> next{0};
        std::atomic<int> failures{0};
        std::vector<std::thread> callers;
        for (int c = 0; c < kCallers; ++c) {
            callers.emplace_back([&] {
                while (next.fetch_add(1) < kCalls) {
                    auto r = session->call({"GET", "/api/v1/projects/p1/regions/r1/networks", std::nullopt,
                                            std::nullopt, std::nullopt});
                    if (!r || r->status != 200) failures.fetch_add(1);
                }
            });
        }
        for (auto& t : callers) t.join();
        if (failures.load() != 0) state.SkipWithError("a call failed");
        peer.clear_requests();
    }
    state.SetItemsProcessed(state.iterations() * kCalls);
}
BENCHMARK(BM_GateBurst)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
