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
    // Takes the mutex when it is free; an empty guard otherwise.
    Guard try_lock();
    bool locked() const;
    // Tasks parked on the mutex right now.
    std::size_t waiting() const;

private:
    friend class Guard;
    void unlock();
    // Either takes the mutex at once (true) or queues `wake`, run when the mutex passes to it.
    bool acquire_or_queue(std::function<void()> wake);

    mutable std::mutex mutex_;
    bool locked_ = false;
    std::deque<std::function<void()>> waiters_;
};

inline boost::asio::awaitable<AsyncMutex::Guard> AsyncMutex::lock() {
    namespace asio = boost::asio;
    // A free mutex is taken at once, without suspending the task.
    if (Guard free = try_lock(); free.owns()) co_return free;
    auto ex = co_await asio::this_coro::executor;
    co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
        [this, ex](auto handler) {
            // The queue holds copyable jobs while the awaitable's handler is move-only.
            auto done = std::make_shared<decltype(handler)>(std::move(handler));
            auto wake = [ex, done] { asio::post(ex, [done]() mutable { std::move (*done)(); }); };
            if (acquire_or_queue(wake)) wake();
        },
        asio::use_awaitable);
    co_return Guard(this);
}

}  // namespace nalvo::core
