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
#include <string>
#include <thread>
#include <type_traits>
#include <variant>
#include <vector>

namespace nalvo::core {

namespace asio = boost::asio;

class BlockingPool {
public:
    struct Options {
        std::size_t max_threads = 1024;
        std::chrono::milliseconds idle_exit{10000};
        // Starts a worker thread running `body`; throwing means no thread could be made. Empty:
        // a detached std::thread. Tests replace it to make thread creation fail.
        std::function<void(std::function<void()> body)> start_thread_for_test;
    };

    BlockingPool();
    explicit BlockingPool(Options options);
    ~BlockingPool();  // runs what is queued, then joins
    BlockingPool(const BlockingPool&) = delete;
    BlockingPool& operator=(const BlockingPool&) = delete;

    // Queues `job`. When it needs a new thread and none can be made, the job still runs on a live
    // worker if there is one; with no worker at all it is dropped and the system error is thrown.
    void post(std::function<void()> job);

    std::size_t thread_count() const;

private:
    void worker();
    void start_worker();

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
    explicit Runtime(std::size_t threads = std::max(2u, std::thread::hardware_concurrency()),
                     BlockingPool::Options blocking = {});
    ~Runtime();  // stops the io_context and joins its threads
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    asio::io_context& io() { return io_; }
    asio::any_io_executor executor() { return io_.get_executor(); }
    BlockingPool& blocking_pool() { return blocking_; }

    // Starts a detached task. An exception escaping the task is caught here and logged at error
    // level, so none crosses the task boundary; bodies that must answer someone catch their own.
    void spawn(asio::awaitable<void> task);

    // The process-wide runtime, created on first use. Only the composition root picks it; everything
    // else is handed the runtime it runs on.
    static Runtime& global();

private:
    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> work_;
    BlockingPool blocking_;
    std::vector<std::thread> threads_;
};

namespace detail {

template <class F>
using JobResult = std::invoke_result_t<F&>;

// A job's value as the completion carries it: void jobs give an empty marker.
template <class R>
using JobValue = std::conditional_t<std::is_void_v<R>, std::monostate, R>;

// What a job gave back: its value, or the exception it ended with.
template <class R>
struct JobOutcome {
    std::exception_ptr failure;
    std::optional<JobValue<R>> value;
};

template <class F>
JobOutcome<JobResult<F>> run_caught(F& job) noexcept {
    JobOutcome<JobResult<F>> out;
    try {
        if constexpr (std::is_void_v<JobResult<F>>) {
            job();
            out.value.emplace();
        } else {
            out.value.emplace(job());
        }
    } catch (...) {
        out.failure = std::current_exception();
    }
    return out;
}

// The text of an exception that ended a task, for the log.
std::string describe(std::exception_ptr failure);

// Runs the job on the pool and completes the awaiting handler on `ex`. The job stays in the
// awaiting coroutine's frame, which is suspended until the handler runs. A named type, held in a
// named local: g++ 12 destroys an aggregate or lambda temporary made inside a co_await expression
// (and what it holds) twice.
template <class F>
struct BlockingInitiation {
    BlockingPool* pool;
    asio::any_io_executor ex;
    F* job;

    template <class Handler>
    void operator()(Handler handler) {
        using Outcome = JobOutcome<JobResult<F>>;
        // The pool takes copyable jobs while the awaitable's handler is move-only: it travels
        // behind a shared pointer and is moved out exactly once.
        auto done = std::make_shared<Handler>(std::move(handler));
        auto complete = [ex = ex, done](Outcome outcome) {
            auto carried = std::make_shared<Outcome>(std::move(outcome));
            asio::post(ex,
                       [done, carried] { std::move (*done)(carried->failure, std::move(carried->value)); });
        };
        try {
            pool->post([job = job, complete] { complete(run_caught(*job)); });
        } catch (...) {
            complete(Outcome{std::current_exception(), std::nullopt});
        }
    }
};

}  // namespace detail

// Runs `job` on the runtime's blocking pool and resumes the awaiting coroutine on its own executor
// with what the job returns; an exception from the job (or a pool that cannot run it) is rethrown
// there. The job always runs to its end and the awaiting coroutine waits for it, cancelled or not,
// so the job captures the caller's locals by reference:
//
//     auto text = co_await core::blocking(runtime, [&] { return read_file(path); });
//
// Captures by value are refused at compile time: g++ 12 destroys the captures of a lambda made
// inside a co_await expression twice, whatever the callee does with it.
template <class F>
asio::awaitable<detail::JobResult<F>> blocking(Runtime& runtime, F job) {
    static_assert(std::is_invocable_v<F&>, "a blocking job takes no arguments");
    static_assert(std::is_trivially_destructible_v<F>,
                  "capture by reference: the awaiting coroutine outlives the job, and g++ 12 "
                  "destroys the by-value captures of a lambda inside a co_await expression twice");
    using R = detail::JobResult<F>;
    auto ex = co_await asio::this_coro::executor;
    detail::BlockingInitiation<F> initiation{&runtime.blocking_pool(), ex, &job};
    auto value = co_await asio::async_initiate<decltype(asio::use_awaitable),
                                               void(std::exception_ptr, std::optional<detail::JobValue<R>>)>(
        std::move(initiation), asio::use_awaitable);
    if constexpr (!std::is_void_v<R>) co_return std::move(*value);
}

}  // namespace nalvo::core
