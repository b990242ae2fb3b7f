// Audit evidence over a log of 100,000 records (about 40 MB, written by the agent's audit log with
// its anchors) against the agent's chain verifier alone over the same text, in the same run: the
// time ratio (goal at most 1.5) and the peak of heap memory during the collection against the
// file's size (goal at most 2.5).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <new>

#include "core/files.hpp"
#include "core/runtime.hpp"
#include "core/testing/run_task.hpp"
#include "core/testing/temp_dir.hpp"
#include "vqn-agent/audit.hpp"
#include "vqn-compliance/audit_facts.hpp"
#include "vqn-daemon/compliance_tools.hpp"

// Heap accounting for the peak: every allocation of the process goes through these.
namespace {
std::atomic<std::size_t> g_live{0};
std::atomic<std::size_t> g_peak{0};

void* counted_alloc(std::size_t n) {
    void* p = std::malloc(n + sizeof(std::max_align_t));
    if (!p) throw std::bad_alloc();
    *static_cast<std::size_t*>(p) = n;
    const std::size_t live = g_live.fetch_add(n) + n;
    std::size_t peak = g_peak.load();
    while (live > peak && !g_peak.compare_exchange_weak(peak, live)) {
    }
    return static_cast<char*>(p) + sizeof(std::max_align_t);
}

void counted_free(void* p) noexcept {
    if (!p) return;
    char* base = static_cast<char*>(p) - sizeof(std::max_align_t);
    g_live.fetch_sub(*reinterpret_cast<std::size_t*>(base));
    std::free(base);
}
}  // namespace

void* operator new(std::size_t n) {
    return counted_alloc(n);
}
void* operator new[](std::size_t n) {
    return counted_alloc(n);
}
void operator delete(void* p) noexcept {
    counted_free(p);
}
void operator delete[](void* p) noexcept {
    counted_free(p);
}
void operator delete(void* p, std::size_t) noexcept {
    counted_free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
    counted_free(p);
}

namespace {

namespace fs = std::filesystem;
using namespace vqn;
using Clock = std::chrono::steady_clock;
using nlohmann::json;

constexpr int kRecords = 100'000;

struct Fixture {
    nalvo::testing::TempDir dir;
    fs::path log = dir / "audit.jsonl";
    fs::path anchors = dir / "audit-anchors.jsonl";
    std::uint64_t bytes = 0;

    Fixture() {
        auto audit = agent::AuditLog::open(log, anchors);
        if (!audit) std::abort();
        for (int i = 0; i < kRecords; ++i) {
            json params{{"name", "web-" + std::to_string(i)},
                        {"network_id", "6f1c2a3e-0b7d-4c55-9a41-2f8e4d3c1b0a"},
                        {"flavor", "m1.small"},
                        {"user_script", std::string(60, 'x')}};
            auto record = agent::audit_record_with_origin(
                agent::new_audit_record("server_create", std::move(params), agent::Risk::Medium,
                                        agent::Decision::Approved, true, 1'700'000'000'000 + i),
                "agent", "127.0.0.1");
            if (!(*audit)->append(std::move(record))) std::abort();
        }
        bytes = fs::file_size(log);
    }
};

Fixture& fixture() {
    static Fixture f;  // removed with its folder when the program ends
    return f;
}

void CollectAuditFactsVersusVerifierAlone(benchmark::State& state) {
    Fixture& f = fixture();
    nalvo::core::Runtime& runtime = nalvo::testing::test_runtime();
    const std::string log_text = nalvo::core::read_file(f.log).value();
    const std::string anchor_text = nalvo::core::read_file(f.anchors).value();
    // The fastest of each, so that other load on the machine counts against neither.
    double collect_seconds = 1e9;
    double verify_seconds = 1e9;
    std::size_t peak = 0;
    for (auto _ : state) {
        const std::size_t base = g_live.load();
        g_peak.store(base);
        auto t0 = Clock::now();
        const compliance::AuditFacts facts = nalvo::testing::run_task(
            compliance::collect_audit_facts(runtime, f.log, f.anchors, daemon::audit_chain_check), runtime);
        auto t1 = Clock::now();
        peak = std::max(peak, g_peak.load() - base);
        if (facts.records != kRecords || !facts.chain || facts.chain->broken_line ||
            facts.chain->anchor_mismatch_seq) {
            state.SkipWithError("the fixture did not verify");
            return;
        }
        const agent::ChainCheck alone = agent::verify_audit_chain(log_text, anchor_text);
        auto t2 = Clock::now();
        benchmark::DoNotOptimize(alone);
        collect_seconds = std::min(collect_seconds, std::chrono::duration<double>(t1 - t0).count());
        verify_seconds = std::min(verify_seconds, std::chrono::duration<double>(t2 - t1).count());
    }
    state.counters["file_MB"] = static_cast<double>(f.bytes) / 1e6;
    state.counters["collect_s"] = collect_seconds;
    state.counters["verify_s"] = verify_seconds;
    state.counters["time_ratio"] = collect_seconds / verify_seconds;
    state.counters["peak_ratio"] = static_cast<double>(peak) / static_cast<double>(f.bytes);
}
BENCHMARK(CollectAuditFactsVersusVerifierAlone)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
