// The blocking pool grows with blocked work up to its cap, lets idle workers go, drains its queue
// when it ends and survives a thread it cannot make; blocking() carries values and exceptions back
// to the awaiting task; an exception escaping a task is logged.
#include "core/runtime.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <future>
#include <latch>
#include <memory>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "core/testing/log_capture.hpp"

namespace {

using namespace std::chrono_literals;
using nalvo::core::BlockingPool;
using nalvo::core::Runtime;
namespace asio = boost::asio;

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

// Thread starts that succeed `allowed` times and then fail as a process out of threads does.
std::function<void(std::function<void()>)> threads_fail_after(int allowed) {
    auto left = std::make_shared<std::atomic<int>>(allowed);
    return [left](std::function<void()> body) {
        if (left->fetch_sub(1) <= 0) throw std::system_error(EAGAIN, std::generic_category(), "thread");
        std::thread(std::move(body)).detach();
    };
}

TEST(BlockingPool, AThreadThatCannotBeMadeIsNotCounted) {
    std::atomic<int> done{0};
    {
        BlockingPool pool(
            {.max_threads = 4, .idle_exit = 10s, .start_thread_for_test = threads_fail_after(0)});
        // With no worker at all nobody would run the job: it is refused, not left queued.
        EXPECT_THROW(pool.post([&] { ++done; }), std::system_error);
        EXPECT_EQ(pool.thread_count(), 0u);
    }  // a counted thread that never was would keep this destructor waiting
    EXPECT_EQ(done.load(), 0);
}

TEST(BlockingPool, AJobWhoseThreadCannotBeMadeWaitsForALiveWorker) {
    std::atomic<int> done{0};
    {
        BlockingPool pool(
            {.max_threads = 4, .idle_exit = 10s, .start_thread_for_test = threads_fail_after(1)});
        std::latch release(1);
        std::atomic<bool> first_started{false};
        pool.post([&] {
            first_started = true;
            release.wait();
            ++done;
        });
        ASSERT_TRUE(eventually([&] { return first_started.load(); }));
        pool.post([&] { ++done; });  // wants a second thread, gets none: queued for the first
        EXPECT_EQ(pool.thread_count(), 1u);
        release.count_down();
        EXPECT_TRUE(eventually([&] { return done.load() == 2; }));
    }
    EXPECT_EQ(done.load(), 2);
}

TEST(Runtime, StopsAfterItsPoolCouldNotMakeAThread) {
    std::promise<std::string> seen;
    {
        Runtime runtime(2, {.start_thread_for_test = threads_fail_after(0)});
        auto task = [&]() -> asio::awaitable<void> {
            try {
                co_await nalvo::core::blocking(runtime, [] {});
                seen.set_value("ran");
            } catch (const std::system_error& e) {
                seen.set_value(e.code() == std::errc::resource_unavailable_try_again ? "refused" : e.what());
            }
        };
        asio::co_spawn(runtime.executor(), task(), asio::detached);
        auto future = seen.get_future();
        ASSERT_EQ(future.wait_for(30s), std::future_status::ready);
        EXPECT_EQ(future.get(), "refused") << "the awaiting task hears of it instead of waiting forever";
    }  // and the runtime ends
}

TEST(Blocking, CarriesValuesAndExceptionsBack) {
    Runtime runtime(2);
    auto task = [&]() -> asio::awaitable<std::pair<int, std::string>> {
        const auto on_runtime = std::this_thread::get_id();
        int value = co_await nalvo::core::blocking(
            runtime, [&] { return std::this_thread::get_id() != on_runtime ? 42 : 0; });
        std::string failure;
        try {
            co_await nalvo::core::blocking(runtime,
                                           []() -> int { throw std::runtime_error("blocked work failed"); });
        } catch (const std::runtime_error& e) {
            failure = e.what();
        }
        co_await nalvo::core::blocking(runtime, [] {});
        co_return std::pair{value, failure};
    };
    auto future = asio::co_spawn(runtime.executor(), task(), asio::use_future);
    ASSERT_EQ(future.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(future.get(), (std::pair<int, std::string>{42, "blocked work failed"}));
}

// Counts its own constructions and destructions, so an object destroyed twice shows.
struct Counted {
    static inline std::atomic<int> made{0};
    static inline std::atomic<int> gone{0};
    Counted() { ++made; }
    Counted(const Counted&) { ++made; }
    ~Counted() { ++gone; }
};

TEST(Blocking, ALambdaPassedDirectlyReachesThePoolAndBackIntact) {
    Counted::made = 0;
    Counted::gone = 0;
    Runtime runtime(2);
    auto task = [&]() -> asio::awaitable<std::pair<int, int>> {
        auto owned = std::make_unique<Counted>();
        Counted* const original = owned.get();
        // The form callers write: a lambda made in the co_await expression, capturing by
        // reference, moving a move-only object out to the pool and back.
        auto back = co_await nalvo::core::blocking(runtime, [&] { return std::move(owned); });
        const int alive_after_await = Counted::made - Counted::gone;
        const int same_object = back.get() == original ? 1 : 0;
        co_return std::pair{alive_after_await, same_object};
    };
    auto future = asio::co_spawn(runtime.executor(), task(), asio::use_future);
    ASSERT_EQ(future.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(future.get(), (std::pair<int, int>{1, 1}));
    EXPECT_EQ(Counted::made.load(), 1);
    EXPECT_EQ(Counted::gone.load(), 1);
}

TEST(Runtime, AnExceptionEscapingASpawnedTaskIsLoggedAsAnError) {
    nalvo::testing::LogCapture log(nalvo::core::log::Level::Error);
    {
        Runtime runtime(2);
        runtime.spawn([]() -> asio::awaitable<void> {
            throw std::runtime_error("task body broke");
            co_return;
        }());
        EXPECT_TRUE(eventually([&] { return !log.lines().empty(); }));
    }
    auto lines = log.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].target, "nalvo_core::runtime");
    EXPECT_EQ(lines[0].level, nalvo::core::log::Level::Error);
    EXPECT_EQ(lines[0].message, "task ended by an exception: task body broke");
}

}  // namespace
