// Time for waits that poll or back off: a monotonic clock and an asynchronous pause, handed in so
// that a test can run a five-minute wait at once and see every pause it took.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <string_view>

#include "core/error.hpp"

namespace nalvo::core {

// What a pause ends with when the task that waited was cancelled before the pause was over.
inline constexpr std::string_view kPauseAborted = "aborted";

class Timing {
public:
    using Clock = std::chrono::steady_clock;

    virtual ~Timing() = default;

    // Monotonic: never goes back, whatever happens to the wall clock.
    [[nodiscard]] virtual Clock::time_point now() = 0;
    // Suspends the awaiting task for `pause` without holding a thread. A cancellation of the task
    // ends the pause early with kPauseAborted.
    [[nodiscard]] virtual boost::asio::awaitable<Result<void>> sleep(std::chrono::nanoseconds pause) = 0;
};

// The real clock and an Asio timer on the awaiting task's executor.
class SteadyTiming final : public Timing {
public:
    Clock::time_point now() override;
    [[nodiscard]] boost::asio::awaitable<Result<void>> sleep(std::chrono::nanoseconds pause) override;
};

}  // namespace nalvo::core
