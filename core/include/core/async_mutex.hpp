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
    // The initiation of lock(): a named type, held in a named local by lock(), because g++ 12
    // destroys a lambda temporary made inside a co_await expression (and the executor it holds)
    // twice.
    struct LockInitiation;
    void unlock();
    // Either takes the mutex at once (true) or queues `wake`, run when the mutex passes to it.
    bool acquire_or_queue(std::function<void()> wake);

    mutable std::mutex mutex_;
    bool locked_ = false;
    std::deque<std::function<void()>> waiters_;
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
