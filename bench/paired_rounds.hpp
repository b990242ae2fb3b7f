// A figure against its floor, measured in rounds that take turns within one run: each round times
// a batch of the subject and a batch of the floor (which goes first alternates), so load from
// elsewhere on the machine falls on both alike. The ratio is the median of the rounds' ratios,
// printed with the spread of the rounds and the goal it is read against.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace nalvo::bench {

struct PairedRounds {
    std::vector<double> subject;  // per round, one call's time (or whatever the caller measures)
    std::vector<double> floor;
    std::vector<double> ratios;  // subject / floor, per round
};

inline double median_of(std::vector<double> values) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const std::size_t mid = values.size() / 2;
    return values.size() % 2 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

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
                figure.c_str(), median_of(rounds.subject) / unit_scale, unit.c_str(),
                median_of(rounds.floor) / unit_scale, unit.c_str(), median_of(rounds.ratios), *low, *high,
                rounds.ratios.size(), goal.c_str());
    std::fflush(stdout);
}

}  // namespace nalvo::bench
