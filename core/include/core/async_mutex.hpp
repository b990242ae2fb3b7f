// An asynchronous mutex for coroutine tasks on the runtime: a task that finds it taken is parked
// (no thread blocks) and resumed on its own executor when the holder lets go. Waiters are served in
// the order they came. The guard may be released from any thread.
#pragma once

#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>

namespace nalvo::core {

class AsyncMutex {
public:
    // Holds the mutex while it lives; moving hands the hold on.
    class Guard {
    public:
        Guard() = default;
        explicit Guard(AsyncMutex* owner) : owner_(owner) {}
        Guard(Guard&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)) {}
        Guard& operator=(Guard&& other) noexcept {
            if (this != &other) {
                release();
                owner_ = std::exchange(other.owner_, nullptr);
            }
            return *this;
        }
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;
        ~Guard() { release(); }

        bool owns() const { return owner_ != nullptr; }
        void release() {
            if (owner_) std::exchange(owner_, nullptr)->unlock();
        }

    private:
        AsyncMutex* owner_ = nullptr;
    };

    AsyncMutex() = default;
    AsyncMutex(const AsyncMutex&) = delete;
    AsyncMutex& operator=(const AsyncMutex&) = delete;

    boost::asio::awaitable<Guard> lock();
    // The same, but a cancellation of the awaiting task while it is parked leaves the queue at once
    // with system_error(operation_aborted), so a stopped task never waits for the holder.
    boost::asio::awaitable<Guard> lock_cancellable();
    // Takes the mutex when it is free; an empty guard otherwise.
    Guard try_lock();
    // Waits for the mutex with the calling thread blocked, in the same queue as the tasks: for work
    // on the blocking pool, never on one of the runtime's threads (it would hold that thread).
    Guard lock_blocking();
    bool locked() const;
    // Tasks parked on the mutex right now.
    std::size_t waiting() const;

private:
    friend class Guard;
    // The initiation of lock(): a named type, held in a named local by lock(), because g++ 12
    // destroys a lambda temporary made inside a co_await expression (and the executor it holds)
    // twice.
    struct LockInitiation;
    void unlock();
    // Either takes the mutex at once (true) or queues `wake`, run when the mutex passes to it.
    // With `id`, the queued waiter gets that number (for remove_waiter).
    bool acquire_or_queue(std::function<void()> wake, std::uint64_t* id = nullptr);
    // Takes a parked waiter out of the queue; false when the mutex was already passed to it.
    bool remove_waiter(std::uint64_t id);

    struct Waiter {
        std::uint64_t id = 0;
        std::function<void()> wake;
    };

    mutable std::mutex mutex_;
    bool locked_ = false;
    std::uint64_t next_waiter_ = 0;
    std::deque<Waiter> waiters_;
};

struct AsyncMutex::LockInitiation {
    AsyncMutex* mutex;
    boost::asio::any_io_executor ex;

    template <class Handler>
    void operator()(Handler handler) {
        namespace asio = boost::asio;
        // The queue holds copyable jobs while the awaitable's handler is move-only.
        auto done = std::make_shared<Handler>(std::move(handler));
        auto wake = [ex = ex, done] { asio::post(ex, [done]() mutable { std::move (*done)(); }); };
        if (mutex->acquire_or_queue(wake)) wake();
    }
};

inline boost::asio::awaitable<AsyncMutex::Guard> AsyncMutex::lock() {
    namespace asio = boost::asio;
    auto ex = co_await asio::this_coro::executor;
    LockInitiation initiation{this, ex};
    co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(std::move(initiation),
                                                                         asio::use_awaitable);
    co_return Guard(this);
}

}  // namespace nalvo::core
