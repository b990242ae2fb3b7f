// The blocking pool grows with blocked work up to its cap, lets idle workers go, drains its queue
// when it ends, and run_blocking carries values and exceptions back to the awaiting task.
#include "core/runtime.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <latch>
#include <stdexcept>
#include <thread>

namespace {

using namespace std::chrono_literals;
using nalvo::core::BlockingPool;

bool eventually(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

TEST(BlockingPool, GrowsWhileJobsBlockUpToItsCap) {
    BlockingPool pool({/*max_threads=*/4, /*idle_exit=*/10s});
    std::latch release(1);
    std::atomic<int> started{0};
    for (int i = 0; i < 6; ++i)
        pool.post([&] {
            ++started;
            release.wait();
        });
    EXPECT_TRUE(eventually([&] { return started.load() == 4; }));
    EXPECT_EQ(pool.thread_count(), 4u);  // the other two wait in the queue, not on new threads
    release.count_down();
    EXPECT_TRUE(eventually([&] { return started.load() == 6; }));
}

TEST(BlockingPool, IdleWorkersLeaveAndNewWorkComesBack) {
    BlockingPool pool({/*max_threads=*/8, /*idle_exit=*/20ms});
    std::atomic<int> done{0};
    pool.post([&] { ++done; });
    EXPECT_TRUE(eventually([&] { return done.load() == 1 && pool.thread_count() == 0; }));
    pool.post([&] { ++done; });
    EXPECT_TRUE(eventually([&] { return done.load() == 2; }));
}

TEST(BlockingPool, AThrowingJobDoesNotStopThePoolAndTheEndDrainsTheQueue) {
    std::atomic<int> done{0};
    {
        BlockingPool pool({/*max_threads=*/1, /*idle_exit=*/10s});
        pool.post([] { throw std::runtime_error("job failed"); });
        for (int i = 0; i < 50; ++i) pool.post([&] { ++done; });
    }
    EXPECT_EQ(done.load(), 50);
}

TEST(Runtime, RunBlockingCarriesValuesAndExceptionsBack) {
    nalvo::core::Runtime runtime(2);
    std::promise<std::pair<int, std::string>> result;
    runtime.spawn([&]() -> boost::asio::awaitable<void> {
        const auto on_pool = std::this_thread::get_id();
        int value = co_await runtime.run_blocking(
            [on_pool] { return std::this_thread::get_id() != on_pool ? 42 : 0; });
        std::string failure;
        try {
            co_await runtime.run_blocking([]() -> int { throw std::runtime_error("blocked work failed"); });
        } catch (const std::runtime_error& e) {
            failure = e.what();
        }
        co_await runtime.run_blocking([] {});
        result.set_value({value, failure});
    }());
    auto future = result.get_future();
    ASSERT_EQ(future.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(future.get(), (std::pair<int, std::string>{42, "blocked work failed"}));
}

}  // namespace
