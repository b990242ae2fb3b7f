// A task group cancels every task it started, refuses new ones once cancelled, and its joins (the
// awaitable one and the blocking one) wait until every task has ended.
#include "core/task_group.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <future>
#include <latch>
#include <stdexcept>
#include <thread>

#include "core/testing/log_capture.hpp"

namespace {

using namespace std::chrono_literals;
using nalvo::core::Runtime;
using nalvo::core::TaskGroup;
namespace asio = boost::asio;

// Polls about once a millisecond and gives up after roughly 10 seconds, so a condition that never
// comes true fails a test instead of hanging it. The condition is tested before the deadline, so
// it is evaluated at least once.
bool eventually(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// Waits on a timer that never fires on its own: only a cancellation ends the wait. Counts the
// tasks that got as far as waiting and those that ended by the cancellation.
asio::awaitable<void> wait_for_cancel(std::atomic<int>& waiting, std::atomic<int>& cancelled) {
    asio::steady_timer timer(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
    // Counted just before the wait begins, so a cancel can slip in between. The co_await below
    // then throws operation_aborted itself, still inside the try, and the task is counted as
    // cancelled all the same.
    ++waiting;
    try {
        co_await timer.async_wait(asio::use_awaitable);
    } catch (const boost::system::system_error& e) {
        // Any other error is swallowed uncounted, so the total stands for aborted waits alone.
        if (e.code() == asio::error::operation_aborted) ++cancelled;
    }
}

template <class T>
bool ready(std::future<T>& f) {
    // A zero timeout only polls: it neither blocks nor takes the value, so the same future can be
    // waited on afterwards.
    return f.wait_for(0s) == std::future_status::ready;
}

TEST(TaskGroup, CancelReachesEveryWaitingTaskAndJoinSeesThemEnd) {
    Runtime runtime(2);
    TaskGroup group(runtime);
    std::atomic<int> waiting{0}, cancelled{0};
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(group.spawn(wait_for_cancel(waiting, cancelled)));
    ASSERT_TRUE(eventually([&] { return waiting.load() == 3; }));
    EXPECT_EQ(group.running(), 3u);

    auto joined = asio::co_spawn(runtime.executor(), group.join(), asio::use_future);
    EXPECT_FALSE(ready(joined)) << "nothing ends the tasks before the cancel";
    group.cancel();
    // The join completes only after the tasks have ended, which is why both counts below can be
    // read without polling.
    ASSERT_EQ(joined.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(cancelled.load(), 3);
    EXPECT_EQ(group.running(), 0u);
}

TEST(TaskGroup, JoinWaitsForBlockingWorkThatACancelDoesNotCut) {
    Runtime runtime(2);
    TaskGroup group(runtime);
    // A count of one holds back all three jobs, and a single count_down lets them all go.
    std::latch release(1);
    std::atomic<int> started{0}, finished{0}, seen_cancel{0};
    // Named, so the captures outlive the coroutines (a coroutine lambda reads them through itself).
    auto task = [&]() -> asio::awaitable<void> {
        // This await stands outside the try: if the cancel made it throw, seen_cancel would stay
        // below 3 and the last check would fail.
        co_await nalvo::core::blocking(runtime, [&] {
            ++started;
            release.wait();
            ++finished;
        });
        try {
            co_await asio::post(asio::use_awaitable);  // the next wait sees the cancellation
        } catch (const boost::system::system_error&) {
            ++seen_cancel;
        }
    };
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(group.spawn(task()));
    // No job can finish before the latch opens, so reaching 3 means all three are blocked at the
    // same time when the cancel comes.
    ASSERT_TRUE(eventually([&] { return started.load() == 3; }));
    group.cancel();
    auto joined = asio::co_spawn(runtime.executor(), group.join(), asio::use_future);
    EXPECT_FALSE(ready(joined)) << "the jobs are still blocked";
    release.count_down();
    ASSERT_EQ(joined.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(finished.load(), 3) << "blocking work runs to its end";
    EXPECT_EQ(seen_cancel.load(), 3);
}

TEST(TaskGroup, NothingStartsOnceCancelled) {
    Runtime runtime(2);
    TaskGroup group(runtime);
    group.cancel();
    EXPECT_TRUE(group.cancelled());
    std::atomic<bool> ran{false};
    auto task = [&]() -> asio::awaitable<void> {
        ran = true;
        co_return;
    };
    // Calling task() only creates a suspended coroutine. A refused one is never resumed, so its
    // body does not set the flag.
    EXPECT_FALSE(group.spawn(task()));
    group.join_blocking();
    EXPECT_FALSE(ran.load());
    // An empty group joins at once.
    auto joined = asio::co_spawn(runtime.executor(), group.join(), asio::use_future);
    EXPECT_EQ(joined.wait_for(30s), std::future_status::ready);
}

TEST(TaskGroup, AnEscapedExceptionIsLoggedAndTheGroupGoesOn) {
    // Declared before the runtime and the group, so it is destroyed after them and is still there
    // for whatever their tasks log.
    nalvo::testing::LogCapture log(nalvo::core::log::Level::Error);
    Runtime runtime(2);
    TaskGroup group(runtime);
    // This lambda can be a temporary because it captures nothing the coroutine would read later.
    group.spawn([]() -> asio::awaitable<void> {
        throw std::runtime_error("session broke");
        // Never reached, but it makes the lambda a coroutine; without it the exception would leave
        // the call itself, before spawn is entered.
        co_return;
    }());
    std::atomic<bool> other_ran{false};
    auto other = [&]() -> asio::awaitable<void> {
        other_ran = true;
        co_return;
    };
    group.spawn(other());
    group.join_blocking();
    EXPECT_TRUE(other_ran.load());
    auto lines = log.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].target, "nalvo_core::task_group");
    EXPECT_EQ(lines[0].message, "task ended by an exception: session broke");
}

TEST(TaskGroup, TheDestructorCancelsAndWaits) {
    Runtime runtime(2);
    // The counters live outside the block because the task writes to them while the group is being
    // destroyed, and the test reads them afterwards.
    std::atomic<int> waiting{0}, cancelled{0};
    {
        TaskGroup group(runtime);
        group.spawn(wait_for_cancel(waiting, cancelled));
        ASSERT_TRUE(eventually([&] { return waiting.load() == 1; }));
    }
    EXPECT_EQ(cancelled.load(), 1) << "the task had ended when the group was gone";
}

TEST(TaskGroup, ACancelFromInsideATaskReachesItsSiblings) {
    Runtime runtime(2);
    TaskGroup group(runtime);
    std::atomic<int> waiting{0}, cancelled{0};
    group.spawn(wait_for_cancel(waiting, cancelled));
    ASSERT_TRUE(eventually([&] { return waiting.load() == 1; }));
    auto canceller = [&]() -> asio::awaitable<void> {
        // The caller is itself a running task of the group, so a cancel that waited for the tasks
        // to end would wait for itself.
        group.cancel();
        co_return;
    };
    group.spawn(canceller());
    // Waits for both the canceller and its sibling, so the count is final when it is read.
    group.join_blocking();
    EXPECT_EQ(cancelled.load(), 1);
}

}  // namespace
