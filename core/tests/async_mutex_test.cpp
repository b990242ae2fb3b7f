// The asynchronous mutex: waiting tasks park without a thread and get the mutex in arrival order.
#include "core/async_mutex.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/runtime.hpp"

namespace {

namespace asio = boost::asio;
using nalvo::core::AsyncMutex;

// Checks that an asynchronous mutex serves coroutines and blocked threads from a single queue, in
// order of arrival and one holder at a time. Each queueing test takes the mutex first, so that
// whatever comes next has to wait, and polls the number of waiters until each newcomer is queued
// before it starts another. Releasing that first guard then sets the whole chain going, and the
// recorded order is compared once all the waiters are done.
TEST(AsyncMutex, WaitersGetItInTurnAndHoldersNeverOverlap) {
    nalvo::core::Runtime rt(2);
    AsyncMutex mutex;
    auto first = mutex.try_lock();
    ASSERT_TRUE(first.owns());
    EXPECT_FALSE(mutex.try_lock().owns()) << "taken";

    std::mutex order_mutex;
    std::vector<int> order;
    std::atomic<int> inside{0};
    std::atomic<bool> overlapped{false};
    std::vector<std::future<void>> tasks;
    for (int i = 0; i < 3; ++i) {
        tasks.push_back(asio::co_spawn(
            rt.executor(),
            [&, i]() -> asio::awaitable<void> {
                auto guard = co_await mutex.lock();
                // fetch_add returns the count before the addition, so anything but 0 means another
                // task was inside at that moment.
                if (inside.fetch_add(1) != 0) overlapped = true;
                {
                    std::lock_guard l(order_mutex);
                    order.push_back(i);
                }
                inside.fetch_sub(1);
            },
            asio::use_future));
        // Each waiter is queued before the next one starts.
        for (int spins = 0; spins < 5000 && mutex.waiting() != std::size_t(i + 1); ++spins)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        EXPECT_EQ(mutex.waiting(), std::size_t(i + 1));
    }
    // The first guard is still held, so a wait of zero seconds must find every task unfinished.
    for (auto& t : tasks) EXPECT_EQ(t.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
    first.release();  // released on a thread that is not the runtime's
    // Once every task is done nothing writes `order` any more, so it can be read below without its
    // lock. The guards are locals of the coroutines and are gone by then too.
    for (auto& t : tasks) t.get();
    EXPECT_FALSE(overlapped.load());
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
    EXPECT_FALSE(mutex.locked());
    EXPECT_TRUE(mutex.try_lock().owns()) << "free again";
}

// A thread that waits with lock_blocking takes its turn in the same queue as the tasks.
TEST(AsyncMutex, ABlockedThreadWaitsInTurnWithTheTasks) {
    nalvo::core::Runtime rt(2);
    AsyncMutex mutex;
    auto first = mutex.try_lock();
    std::mutex order_mutex;
    std::vector<std::string> order;
    auto note = [&](std::string who) {
        std::lock_guard l(order_mutex);
        order.push_back(std::move(who));
    };
    std::thread blocked([&] {
        auto guard = mutex.lock_blocking();
        note("thread");
    });
    // Starting the task before the thread is queued would leave their order to chance. The loop
    // gives up after 5000 sleeps of 1 ms, and the assertion below then reports it.
    for (int spins = 0; spins < 5000 && mutex.waiting() != 1; ++spins)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(mutex.waiting(), 1u);
    auto task = asio::co_spawn(
        rt.executor(),
        [&]() -> asio::awaitable<void> {
            auto guard = co_await mutex.lock();
            note("task");
        },
        asio::use_future);
    for (int spins = 0; spins < 5000 && mutex.waiting() != 2; ++spins)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(mutex.waiting(), 2u);
    first.release();
    blocked.join();
    task.get();
    EXPECT_EQ(order, (std::vector<std::string>{"thread", "task"}));
    EXPECT_FALSE(mutex.locked());
    // Free: taken at once.
    EXPECT_TRUE(mutex.lock_blocking().owns());
}

TEST(AsyncMutex, MovedGuardReleasesOnce) {
    AsyncMutex mutex;
    {
        auto a = mutex.try_lock();
        AsyncMutex::Guard b = std::move(a);
        EXPECT_FALSE(a.owns());
        EXPECT_TRUE(b.owns());
        EXPECT_TRUE(mutex.locked());
    }
    // Both guards have been destroyed here, `b` first: it frees the mutex, and `a` has nothing
    // left to release.
    EXPECT_FALSE(mutex.locked());
}

}  // namespace
