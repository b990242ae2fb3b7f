// Standard search over the embedded entries: its median against a bare linear scan of the same
// entries for the same tokens in paired rounds (goal: at most 1.5 times the scan), its median and
// p99 per query over a set of real queries on one thread and eight, long free-text queries, and the
// first-use parse of the two embedded documents (the knowledge base's with its search index).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "paired_rounds.hpp"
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

// The least a search for entries holding every token must do: each entry the level keeps, its
// distinct tokens looked for in the title and the text in query order, until one is missing.
std::size_t linear_scan(const std::vector<SearchEntry>& entries, const std::vector<std::string>& tokens,
                        unsigned level) {
    std::size_t holding = 0;
    for (const SearchEntry& e : entries) {
        if (!entry_kind_level_matches(e, std::nullopt, level)) continue;
        holding += std::all_of(tokens.begin(), tokens.end(), [&](const std::string& t) {
            return e.folded_title.find(t) != std::string::npos || e.folded_text.find(t) != std::string::npos;
        });
    }
    return holding;
}

// Each round runs every query and its scan, 20 times over, and compares the two medians.
void BM_SearchAgainstLinearScan(benchmark::State& state) {
    const std::vector<SearchEntry>& entries = search_entries();
    search_index();  // the one-time builds are measured separately
    std::vector<std::vector<std::string>> tokens;
    for (std::string_view q : kQueries) {
        std::vector<std::string> distinct;
        for (std::string& t : drop_stop_words(query_tokens(q)))
            if (std::find(distinct.begin(), distinct.end(), t) == distinct.end())
                distinct.push_back(std::move(t));
        tokens.push_back(std::move(distinct));
    }
    std::vector<double> ratios, search_p50s, scan_p50s;
    for (auto _ : state) {
        std::vector<double> search_us, scan_us;
        for (std::size_t repeat = 0; repeat < 20; ++repeat) {
            for (std::size_t q = 0; q < kQueries.size(); ++q) {
                auto search = [&] { return standard_search(kQueries[q], std::nullopt, 3u, 6); };
                auto scan = [&] { return linear_scan(entries, tokens[q], 3u); };
                const auto [search_time, scan_time] = nalvo::bench::time_pair(repeat + q, search, scan);
                search_us.push_back(search_time);
                scan_us.push_back(scan_time);
            }
        }
        search_p50s.push_back(nalvo::bench::median(search_us));
        scan_p50s.push_back(nalvo::bench::median(scan_us));
        ratios.push_back(search_p50s.back() / scan_p50s.back());
    }
    state.counters["search_p50_us"] = nalvo::bench::median(search_p50s);
    state.counters["scan_p50_us"] = nalvo::bench::median(scan_p50s);
    nalvo::bench::report_ratio(state, "standard_search p50 / linear scan", ratios, 1.5);
}
BENCHMARK(BM_SearchAgainstLinearScan)->Iterations(15)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_StandardSearch(benchmark::State& state) {
    search_index();  // the one-time builds are measured separately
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
    search_index();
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
        const SearchIndex index(entries);
        benchmark::DoNotOptimize(index);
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
