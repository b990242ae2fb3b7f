// The wait clocks: the real pause gives way to a cancellation of its task with a value, never an
// exception; the manual one records each pause and moves its clock by it.
#include "core/timing.hpp"

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_future.hpp>

#include "core/testing/manual_timing.hpp"
#include "core/testing/run_task.hpp"

namespace nalvo::core {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;

asio::awaitable<std::pair<Result<void>, Result<void>>> two_pauses(SteadyTiming& timing) {
    // Asio would otherwise throw at the second co_await of a cancelled task, before our code runs.
    co_await asio::this_coro::throw_if_cancelled(false);
    auto first = co_await timing.sleep(1h);
    auto second = co_await timing.sleep(1h);
    co_return std::pair{std::move(first), std::move(second)};
}

TEST(SteadyTiming, APauseEndsOrGivesWayToACancellation) {
    SteadyTiming timing;
    Runtime& runtime = testing::test_runtime();
    const auto before = timing.now();
    EXPECT_TRUE(testing::run_task(timing.sleep(0ns), runtime));
    EXPECT_GE(timing.now(), before);

    // An hour's pause cancelled once it has begun, then one that the cancelled task asks for.
    asio::io_context io;
    asio::cancellation_signal signal;
    auto done =
        asio::co_spawn(io, two_pauses(timing), asio::bind_cancellation_slot(signal.slot(), asio::use_future));
    io.poll();  // the task is now in its first pause
    signal.emit(asio::cancellation_type::terminal);
    io.run();
    auto [first, second] = done.get();
    ASSERT_FALSE(first);
    EXPECT_EQ(first.error().message, "aborted");
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().message, "aborted");
}

TEST(ManualTiming, RecordsPausesAndMovesItsClockByThem) {
    testing::ManualTiming timing;
    const auto start = timing.now();
    EXPECT_TRUE(testing::run_task(timing.sleep(1500ms), testing::test_runtime()));
    timing.advance(2s);
    EXPECT_TRUE(testing::run_task(timing.sleep(10s), testing::test_runtime()));
    EXPECT_EQ(timing.now() - start, 13500ms);
    EXPECT_EQ(timing.pauses(), (std::vector<std::chrono::nanoseconds>{1500ms, 10s}));
}

}  // namespace
}  // namespace nalvo::core
