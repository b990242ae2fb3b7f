// Paired rounds for benchmarks that hold a figure against its floor on a machine others share: each
// round times the subject and its floor back to back, so both see the same load; the figure is the
// median of the rounds' ratios, shown with their spread and the goal it is held to.
#pragma once

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace nalvo::bench {

// The median of the values (the mean of the middle two for an even count); 0 for none.
inline double median(std::vector<double> values) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const std::size_t mid = values.size() / 2;
    return values.size() % 2 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

// The microseconds `run` takes; what it gives is kept from the optimiser.
template <class Run>
double time_us(Run&& run) {
    const auto start = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(run());
    return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
}

// The microseconds of `subject` and of `floor`, run back to back in an order that alternates with
// `round`: whichever goes second may find the caches and connections the first one warmed.
template <class Subject, class Floor>
std::pair<double, double> time_pair(std::size_t round, Subject&& subject, Floor&& floor) {
    if (round % 2 == 0) {
        const double s = time_us(subject);
        return {s, time_us(floor)};
    }
    const double f = time_us(floor);
    return {time_us(subject), f};
}

// Puts the rounds' ratios on the benchmark's line: "ratio" (their median), "ratio_min" and
// "ratio_max", and a label naming the figure, the goal it is held to (the ratio at most `goal`) and
// whether the median meets it; a figure without a goal of its own says so.
inline void report_ratio(benchmark::State& state, std::string_view figure, const std::vector<double>& ratios,
                         std::optional<double> goal) {
    if (ratios.empty()) return;
    const double mid = median(ratios);
    const auto [low, high] = std::minmax_element(ratios.begin(), ratios.end());
    state.counters["ratio"] = mid;
    state.counters["ratio_min"] = *low;
    state.counters["ratio_max"] = *high;
    const std::string held = goal ? fmt::format("goal <= {:.2f}x: {}", *goal, mid <= *goal ? "met" : "missed")
                                  : "no goal of its own";
    state.SetLabel(fmt::format("{} {:.2f}x (rounds {:.2f}-{:.2f}, n={}), {}", figure, mid, *low, *high,
                               ratios.size(), held));
}

}  // namespace nalvo::bench
