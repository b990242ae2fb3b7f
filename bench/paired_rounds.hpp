// Paired rounds for benchmarks that hold a figure against its floor on a machine others share: each
// round times the subject and its floor back to back (which goes first alternates), so load from
// elsewhere falls on both alike; the figure is the median of the rounds' ratios, shown with their
// spread and the goal it is held to.
#pragma once

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <functional>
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

// ---- rounds a benchmark's own loop measures, reported on its line -------------------------------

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

// ---- batches of calls timed here, printed as a line of their own --------------------------------

struct PairedRounds {
    std::vector<double> subject;  // per round, one call's time (or whatever the caller measures)
    std::vector<double> floor;
    std::vector<double> ratios;  // subject / floor, per round
};

// Adds one round's pair of figures (already measured by the caller).
inline void add_round(PairedRounds& rounds, double subject, double floor) {
    rounds.subject.push_back(subject);
    rounds.floor.push_back(floor);
    rounds.ratios.push_back(floor > 0 ? subject / floor : 0);
}

// `rounds` rounds of `batch` calls of each, timed; the figures are nanoseconds per call.
inline PairedRounds time_paired(const std::function<void()>& subject, const std::function<void()>& floor,
                                int rounds, int batch) {
    using Clock = std::chrono::steady_clock;
    auto per_call = [batch](const std::function<void()>& fn) {
        const auto start = Clock::now();
        for (int i = 0; i < batch; ++i) fn();
        return std::chrono::duration<double, std::nano>(Clock::now() - start).count() / batch;
    };
    // One untimed batch of each first, so neither side pays for caches and allocations alone.
    per_call(subject);
    per_call(floor);
    PairedRounds out;
    for (int r = 0; r < rounds; ++r) {
        double s = 0;
        double f = 0;
        if (r % 2 == 0) {
            s = per_call(subject);
            f = per_call(floor);
        } else {
            f = per_call(floor);
            s = per_call(subject);
        }
        add_round(out, s, f);
    }
    return out;
}

// "<figure>: <subject> <unit> against <floor> <unit>, ratio 1.12x (rounds 1.05-1.20, n=9); goal <goal>"
inline void print_paired(const std::string& figure, const PairedRounds& rounds, const std::string& unit,
                         double unit_scale, const std::string& goal) {
    if (rounds.ratios.empty()) return;
    const auto [low, high] = std::minmax_element(rounds.ratios.begin(), rounds.ratios.end());
    std::printf("%s: %.2f %s against %.2f %s, ratio %.3fx (rounds %.3f-%.3f, n=%zu); goal %s\n",
                figure.c_str(), median(rounds.subject) / unit_scale, unit.c_str(),
                median(rounds.floor) / unit_scale, unit.c_str(), median(rounds.ratios), *low, *high,
                rounds.ratios.size(), goal.c_str());
    std::fflush(stdout);
}

}  // namespace nalvo::bench
