// A wait clock whose pauses end only when the test moves the clock past them (or their task is
// cancelled), so a test decides exactly when a time-out or a periodic wake-up happens.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>

#include "core/timing.hpp"

namespace nalvo::testing {

class SteppedTiming final : public core::Timing {
public:
    Clock::time_point now() override;
    boost::asio::awaitable<core::Result<void>> sleep(std::chrono::nanoseconds pause) override;

    // Moves the clock and ends every pause whose end it reached.
    void advance(std::chrono::nanoseconds by);
    // Pauses under way.
    std::size_t sleeping() const;
    // Waits (briefly, in real time) until at least `n` pauses are under way; false on time-out.
    bool wait_sleeping(std::size_t n, std::chrono::milliseconds limit = std::chrono::milliseconds(5000));

    struct Sleeper {
        Clock::time_point until;
        std::function<void(bool reached)> wake;  // called once, under no lock
    };

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    Clock::time_point now_{};
    std::list<std::shared_ptr<Sleeper>> sleepers_;

    friend struct SleepInitiation;
    void remove(const std::shared_ptr<Sleeper>& sleeper);
};

}  // namespace nalvo::testing
