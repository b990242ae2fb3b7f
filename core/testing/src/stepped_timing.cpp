// The stepped wait clock: each pause parks its handler until the clock reaches its end or its
// task's cancellation slot fires, whichever comes first.
#include "core/testing/stepped_timing.hpp"

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <mutex>
#include <optional>
#include <vector>

namespace nalvo::testing {

namespace asio = boost::asio;

// A named type held in a named local: g++ 12 mishandles lambdas made inside co_await expressions.
struct SleepInitiation {
    SteppedTiming* timing;
    std::shared_ptr<SteppedTiming::Sleeper> sleeper;
    asio::any_io_executor fallback;

    template <class Handler>
    void operator()(Handler handler) {
        // The slot and executor are read before the handler is moved away below.
        auto slot = asio::get_associated_cancellation_slot(handler);
        auto ex = asio::get_associated_executor(handler, fallback);
        // complete is copied into both wake and the slot, while a handler may be movable only.
        // Sharing it gives all copies the same one.
        auto held = std::make_shared<std::optional<Handler>>(std::move(handler));
        // Clock and cancellation can both call complete. The first call decides the result and the
        // other does nothing.
        auto once = std::make_shared<std::once_flag>();
        auto complete = [ex, held, once](bool reached) {
            std::call_once(*once, [&] {
                // Posting resumes the task on its own executor, not inside advance() on the
                // caller's thread.
                asio::post(ex, [held, reached] {
                    // The handler is taken out and its storage emptied before the call, since
                    // sleeper->wake may still hold a reference to that storage.
                    auto h = std::move(**held);
                    held->reset();
                    std::move(h)(reached);
                });
            });
        };
        // Set before the sleeper is listed, because advance() on another thread may call it right
        // after that.
        sleeper->wake = complete;
        if (slot.is_connected()) {
            slot.assign([t = timing, s = sleeper, complete](asio::cancellation_type) {
                // Leaving the list first keeps sleeping() from counting a cancelled pause. If
                // advance() has already taken the sleeper, this removes nothing.
                t->remove(s);
                complete(false);
            });
        }
        bool reached = false;
        {
            std::lock_guard lock(timing->mutex_);
            // The clock may have moved since sleep() worked out the end. With a 5 s pause and a 5
            // s advance in between, parking now would wait for a further advance. A zero pause
            // also passes straight through.
            if (timing->now_ >= sleeper->until) {
                reached = true;
            } else {
                timing->sleepers_.push_back(sleeper);
            }
        }
        timing->changed_.notify_all();
        if (reached) complete(true);
    }
};

SteppedTiming::Clock::time_point SteppedTiming::now() {
    std::lock_guard lock(mutex_);
    return now_;
}

boost::asio::awaitable<core::Result<void>> SteppedTiming::sleep(std::chrono::nanoseconds pause) {
    asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
    // The slot reports only later cancellations, so one that has already happened is checked here.
    if (state.cancelled() != asio::cancellation_type::none)
        co_return core::fail(std::string(core::kPauseAborted));
    auto sleeper = std::make_shared<Sleeper>();
    {
        std::lock_guard lock(mutex_);
        sleeper->until = now_ + pause;
    }
    // The executor is fetched on its own: g++ 12 mishandles a co_await inside an aggregate's
    // initialiser.
    asio::any_io_executor executor = co_await asio::this_coro::executor;
    SleepInitiation initiation{this, sleeper, executor};
    bool reached = co_await asio::async_initiate<decltype(asio::use_awaitable), void(bool)>(
        std::move(initiation), asio::use_awaitable);
    // Only the cancellation path completes with false.
    if (!reached) co_return core::fail(std::string(core::kPauseAborted));
    co_return core::Result<void>{};
}

void SteppedTiming::remove(const std::shared_ptr<Sleeper>& sleeper) {
    {
        std::lock_guard lock(mutex_);
        sleepers_.remove(sleeper);
    }
    changed_.notify_all();
}

void SteppedTiming::advance(std::chrono::nanoseconds by) {
    // Due sleepers are collected under the lock and woken after it is released, so completion code
    // never runs with mutex_ held.
    std::vector<std::shared_ptr<Sleeper>> due;
    {
        std::lock_guard lock(mutex_);
        // The clock jumps in one step: after an advance of 10 s, sleepers due at 3 s and 8 s both
        // wake and read 10 s.
        now_ += by;
        for (auto it = sleepers_.begin(); it != sleepers_.end();) {
            // A sleeper whose end equals the new time is due.
            if ((*it)->until <= now_) {
                due.push_back(*it);
                it = sleepers_.erase(it);
            } else {
                ++it;
            }
        }
    }
    changed_.notify_all();
    for (auto& s : due) s->wake(true);
}

std::size_t SteppedTiming::sleeping() const {
    std::lock_guard lock(mutex_);
    return sleepers_.size();
}

// Lets a test wait until the code has parked at least n pauses before it advances the clock.
// Returns false when the limit passes first.
bool SteppedTiming::wait_sleeping(std::size_t n, std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return sleepers_.size() >= n; });
}

}  // namespace nalvo::testing
