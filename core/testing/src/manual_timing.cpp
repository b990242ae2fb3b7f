// The test-driven wait clock.
#include "core/testing/manual_timing.hpp"

namespace nalvo::testing {

// Keeps a clock that moves only through sleep() and advance(), so waiting code finishes without
// real delay. mutex_ guards both the time and the recorded pauses.
core::Timing::Clock::time_point ManualTiming::now() {
    std::lock_guard lock(mutex_);
    return now_;
}

boost::asio::awaitable<core::Result<void>> ManualTiming::sleep(std::chrono::nanoseconds pause) {
    {
        std::lock_guard lock(mutex_);
        pauses_.push_back(pause);
        // A 5 s pause moves now_ on by 5 s and completes at once.
        now_ += pause;
    }
    co_return core::Result<void>{};
}

void ManualTiming::advance(std::chrono::nanoseconds by) {
    std::lock_guard lock(mutex_);
    now_ += by;
}

std::vector<std::chrono::nanoseconds> ManualTiming::pauses() const {
    std::lock_guard lock(mutex_);
    return pauses_;
}

}  // namespace nalvo::testing
