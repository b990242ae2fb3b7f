// Standard search over the embedded entries (median and p99 per query over a set of real queries,
// one thread and eight), long free-text queries, and the first-use parse of the two embedded
// documents.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "vqn-compliance/index.hpp"
#include "vqn-compliance/kb.hpp"
#include "vqn-compliance/search.hpp"

namespace {
using namespace vqn::compliance;

constexpr std::array<std::string_view, 12> kQueries = {"sao lưu dữ liệu",
                                                       "kiem soat truy cap",
                                                       "SIEM",
                                                       "mã hóa dữ liệu",
                                                       "nhật ký an ninh mạng",
                                                       "xác thực đa yếu tố",
                                                       "phan vung mang DMZ",
                                                       "5.12.2.4",
                                                       "kiểm thử xâm nhập",
                                                       "quản lý rủi ro",
                                                       "của các",
                                                       "ung pho su co"};

void BM_StandardSearch(benchmark::State& state) {
    search_entries();  // the one-time build is measured separately
    std::vector<double> micros;
    micros.reserve(1 << 16);
    std::size_t i = static_cast<std::size_t>(state.thread_index());
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        auto hits = standard_search(kQueries[i++ % kQueries.size()], std::nullopt, 3u, 6);
        benchmark::DoNotOptimize(hits);
        micros.push_back(
            std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
    }
    std::sort(micros.begin(), micros.end());
    if (!micros.empty()) {
        state.counters["p50_us"] =
            benchmark::Counter(micros[micros.size() / 2], benchmark::Counter::kAvgThreads);
        state.counters["p99_us"] =
            benchmark::Counter(micros[micros.size() * 99 / 100], benchmark::Counter::kAvgThreads);
    }
}
BENCHMARK(BM_StandardSearch)->Threads(1)->Threads(8)->UseRealTime();

// A free-text query of the given size made of distinct words, as a model's tool call may send: the
// time per query stays flat past the search's query bound instead of growing with every byte.
void BM_LongQuery(benchmark::State& state) {
    search_entries();
    const auto size = static_cast<std::size_t>(state.range(0));
    std::string query;
    query.reserve(size + 16);
    for (std::size_t i = 0; query.size() < size; ++i) query += "từ" + std::to_string(i) + " ";
    query.resize(size);
    for (auto _ : state) {
        auto hits = standard_search(query, std::nullopt, 3u, 6);
        benchmark::DoNotOptimize(hits);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_LongQuery)
    ->Arg(1 << 10)
    ->Arg(4 << 10)
    ->Arg(512 << 10)
    ->Arg(4 << 20)
    ->Unit(benchmark::kMillisecond);

void BM_ParseKnowledgeBase(benchmark::State& state) {
    for (auto _ : state) {
        auto kb = parse_kb(embedded_kb_document());
        auto entries = build_search_entries(*kb);
        benchmark::DoNotOptimize(entries);
    }
}
BENCHMARK(BM_ParseKnowledgeBase)->Unit(benchmark::kMillisecond);

void BM_ParseIndex(benchmark::State& state) {
    for (auto _ : state) {
        auto index = parse_index(embedded_index_document());
        benchmark::DoNotOptimize(index);
    }
}
BENCHMARK(BM_ParseIndex)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
