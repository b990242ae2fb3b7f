// The bounded queue: a full queue holds its producer (no thread) until the consumer takes, items
// keep their order, and closing or finishing ends every wait as it says.
#include "core/bounded_queue.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <thread>
#include <vector>

#include "core/testing/run_task.hpp"

namespace {

namespace asio = boost::asio;
using nalvo::core::BoundedQueue;
using nalvo::testing::run_task;
using nalvo::testing::start_task;
using nalvo::testing::test_runtime;

// Runs coroutines on a test runtime against a bounded queue while the test thread takes items,
// closes the queue or finishes it. The polling helper gives a background task up to 4000 sleeps of
// 1 ms to reach a state and returns whether it did. The producer helper publishes the last number
// the queue accepted, which shows the test how far it got before it had to wait.
bool eventually(const std::function<bool()>& done) {
    for (int i = 0; i < 4000 && !done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return done();
}

asio::awaitable<void> push_all(BoundedQueue<int>& queue, int count, std::atomic<int>& pushed) {
    for (int i = 1; i <= count; ++i) {
        auto pushing = queue.push(i);
        // A refused push ends the producer without touching `pushed`, which keeps the last
        // accepted number.
        if (!co_await std::move(pushing)) co_return;
        pushed.store(i);
    }
}

TEST(BoundedQueue, AFullQueueHoldsItsProducerUntilTheConsumerTakesAndKeepsTheOrder) {
    BoundedQueue<int> queue(2);
    std::atomic<int> pushed{0};
    auto producer = start_task(push_all(queue, 5, pushed), test_runtime());
    // With room for two, 1 and 2 go in and the push of 3 waits.
    ASSERT_TRUE(eventually([&] { return pushed.load() == 2; }));
    std::vector<int> taken;
    while (taken.size() < 5) {
        EXPECT_LE(queue.size(), 2u);
        if (auto item = queue.try_pop()) {
            taken.push_back(*item);
            // Each item taken lets the waiting producer in once more, never further.
            const int expected = std::min<int>(5, static_cast<int>(taken.size()) + 2);
            // Taking the first item allows min(5, 1 + 2) = 3 pushes, the second 4, and from the
            // third on all 5.
            ASSERT_TRUE(eventually([&] { return pushed.load() == expected; })) << taken.size();
        }
    }
    producer.get();
    EXPECT_EQ(taken, (std::vector<int>{1, 2, 3, 4, 5}));
}

TEST(BoundedQueue, ClosedItRefusesEveryPushWaitingOrLaterAndDropsWhatItHeld) {
    BoundedQueue<int> queue(1);
    ASSERT_TRUE(queue.push_now(1));
    std::atomic<int> pushed{0};
    auto producer = start_task(push_all(queue, 2, pushed), test_runtime());  // waits: 1 fills it
    ASSERT_TRUE(eventually([&] { return queue.size() == 1; }));
    queue.close();
    producer.get();
    // The producer's first push is refused whether it was already waiting at the close or came
    // after it, so nothing was ever stored.
    EXPECT_EQ(pushed.load(), 0);
    EXPECT_FALSE(queue.push_now(3));
    EXPECT_EQ(queue.size(), 0u);
    EXPECT_EQ(run_task(queue.pop(), test_runtime()), std::nullopt);
}

TEST(BoundedQueue, FinishedTheConsumerStillTakesWhatIsQueuedThenSeesTheEnd) {
    BoundedQueue<int> queue;
    auto waiting = start_task(queue.pop(), test_runtime());  // the consumer waits before anything came
    ASSERT_TRUE(queue.push_now(1));
    // The item reaches the consumer that was already waiting for it.
    EXPECT_EQ(waiting.get(), std::optional<int>(1));
    ASSERT_TRUE(queue.push_now(2));
    // Unlike close, this keeps the queued 2 for the consumer and refuses only new items.
    queue.finish();
    EXPECT_FALSE(queue.push_now(3));
    EXPECT_EQ(run_task(queue.pop(), test_runtime()), std::optional<int>(2));
    EXPECT_EQ(run_task(queue.pop(), test_runtime()), std::nullopt);
}

}  // namespace
