// A wait clock the test drives: every pause is recorded and moves the clock by exactly its length
// at once, so a wait of minutes runs in no time and its schedule can be read back.
#pragma once

#include <chrono>
#include <mutex>
#include <vector>

#include "core/timing.hpp"

namespace nalvo::testing {

class ManualTiming final : public core::Timing {
public:
    Clock::time_point now() override;
    [[nodiscard]] boost::asio::awaitable<core::Result<void>> sleep(std::chrono::nanoseconds pause) override;

    // Moves the clock without a pause (time spent elsewhere, such as on a slow answer).
    void advance(std::chrono::nanoseconds by);
    // Every pause asked for so far, in order.
    std::vector<std::chrono::nanoseconds> pauses() const;

private:
    mutable std::mutex mutex_;
    Clock::time_point now_{};
    std::vector<std::chrono::nanoseconds> pauses_;
};

}  // namespace nalvo::testing
