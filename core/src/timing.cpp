// The steady clock and a timer-based pause that gives way to a cancellation of its task.
#include "core/timing.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace nalvo::core {

Timing::Clock::time_point SteadyTiming::now() {
    return Clock::now();
}

boost::asio::awaitable<Result<void>> SteadyTiming::sleep(std::chrono::nanoseconds pause) {
    namespace asio = boost::asio;
    // A task already cancelled does not start a pause (awaiting the timer would throw).
    asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) co_return fail(std::string(kPauseAborted));
    asio::steady_timer timer(co_await asio::this_coro::executor);
    timer.expires_after(pause);
    // As a tuple, so a cancelled wait is a value here and not an exception out of the task.
    auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return fail(std::string(kPauseAborted));
    co_return Result<void>{};
}

}  // namespace nalvo::core
