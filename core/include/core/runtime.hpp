// The task runtime: a multi-threaded Asio io_context for coroutine tasks, plus a separate blocking
// pool for work that waits (blocking HTTP, file work, dialogs). The pool grows on demand up to a
// high cap, because open dialogs, stalled transfers and terminal writes each hold a thread.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <vector>

namespace nalvo::core {

namespace asio = boost::asio;

class BlockingPool {
public:
    struct Options {
        std::size_t max_threads = 1024;
        std::chrono::milliseconds idle_exit{10000};
    };

    BlockingPool();
    explicit BlockingPool(Options options);
    ~BlockingPool();  // runs what is queued, then joins
    BlockingPool(const BlockingPool&) = delete;
    BlockingPool& operator=(const BlockingPool&) = delete;

    void post(std::function<void()> job);

    std::size_t thread_count() const;

private:
    void worker();

    Options options_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> queue_;
    std::condition_variable gone_;
    std::size_t idle_ = 0;
    std::size_t live_ = 0;
    bool stopping_ = false;
};

class Runtime {
public:
    explicit Runtime(std::size_t threads = std::max(2u, std::thread::hardware_concurrency()));
    ~Runtime();  // stops the io_context and joins its threads
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    asio::io_context& io() { return io_; }
    asio::any_io_executor executor() { return io_.get_executor(); }
    BlockingPool& blocking() { return blocking_; }

    // Starts a detached task. An exception escaping the task is caught here and dropped, so no
    // exception crosses the task boundary; bodies that must answer someone catch their own.
    void spawn(asio::awaitable<void> task);

    // Runs `fn` on the blocking pool and resumes the awaiting coroutine on its own executor with
    // the result. An exception from `fn` is rethrown in the awaiting coroutine.
    template <class F>
    asio::awaitable<std::invoke_result_t<F>> run_blocking(F fn);

    // The process-wide runtime, created on first use.
    static Runtime& global();

private:
    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> work_;
    BlockingPool blocking_;
    std::vector<std::thread> threads_;
};

namespace detail {

// Starts a blocking job on the pool and completes the awaiting handler on `ex`. A named type, held
// in a named variable by run_blocking: g++ 12 destroys a lambda temporary (and what it captured)
// twice when it is an operand of co_await, which freed the job under the pool's feet.
template <class F>
struct BlockingInitiation {
    BlockingPool* pool;
    asio::any_io_executor ex;
    std::shared_ptr<F> job;

    template <class Handler>
    void operator()(Handler handler) {
        using R = std::invoke_result_t<F>;
        // The pool takes copyable jobs while the awaitable's handler is move-only: it travels
        // behind a shared pointer and is moved out exactly once.
        auto done = std::make_shared<Handler>(std::move(handler));
        auto job_ = job;
        auto ex_ = ex;
        pool->post([ex_, job_, done]() mutable {
            std::exception_ptr failure;
            if constexpr (std::is_void_v<R>) {
                try {
                    (*job_)();
                } catch (...) {
                    failure = std::current_exception();
                }
                asio::post(ex_, [done, failure]() mutable { std::move (*done)(failure); });
            } else {
                auto value = std::make_shared<std::optional<R>>();
                try {
                    value->emplace((*job_)());
                } catch (...) {
                    failure = std::current_exception();
                }
                asio::post(
                    ex_, [done, failure, value]() mutable { std::move (*done)(failure, std::move(*value)); });
            }
        });
    }
};

}  // namespace detail

template <class F>
asio::awaitable<std::invoke_result_t<F>> Runtime::run_blocking(F fn) {
    using R = std::invoke_result_t<F>;
    auto ex = co_await asio::this_coro::executor;
    detail::BlockingInitiation<F> initiation{&blocking_, ex, std::make_shared<F>(std::move(fn))};
    if constexpr (std::is_void_v<R>) {
        co_await asio::async_initiate<decltype(asio::use_awaitable), void(std::exception_ptr)>(
            std::move(initiation), asio::use_awaitable);
    } else {
        auto result = co_await asio::async_initiate<decltype(asio::use_awaitable),
                                                    void(std::exception_ptr, std::optional<R>)>(
            std::move(initiation), asio::use_awaitable);
        co_return std::move(*result);
    }
}

}  // namespace nalvo::core
