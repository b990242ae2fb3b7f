// Paired rounds for benchmarks that hold a figure against its floor on a machine others share: each
// round times the subject and its floor back to back, so both see the same load; the figure is the
// median of the rounds' ratios, shown with their spread and the goal it is held to.
#pragma once

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <algorithm>
#include <cstddef>
#include <string_view>
#include <vector>

namespace nalvo::bench {

// The median of the values (the mean of the middle two for an even count); 0 for none.
inline double median(std::vector<double> values) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const std::size_t mid = values.size() / 2;
    return values.size() % 2 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

// Puts the rounds' ratios on the benchmark's line: "ratio" (their median), "ratio_min" and
// "ratio_max", and a label naming the goal (the ratio at most `goal`) and whether the median meets it.
inline void report_ratio(benchmark::State& state, std::string_view figure, const std::vector<double>& ratios,
                         double goal) {
    if (ratios.empty()) return;
    const double mid = median(ratios);
    const auto [low, high] = std::minmax_element(ratios.begin(), ratios.end());
    state.counters["ratio"] = mid;
    state.counters["ratio_min"] = *low;
    state.counters["ratio_max"] = *high;
    state.SetLabel(fmt::format("{} {:.2f}x (rounds {:.2f}-{:.2f}, n={}), goal <= {:.2f}x: {}", figure, mid,
                               *low, *high, ratios.size(), goal, mid <= goal ? "met" : "missed"));
}

}  // namespace nalvo::bench
