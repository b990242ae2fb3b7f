// Task runtime and the growing blocking pool.
#include "core/runtime.hpp"

#include <pthread.h>

#include <algorithm>
#include <exception>
#include <stdexcept>
#include <system_error>

#include "core/log.hpp"

namespace nalvo::core {

namespace {
constexpr std::string_view kRuntimeLogTarget = "nalvo_core::runtime";
}  // namespace

BlockingPool::BlockingPool() : BlockingPool(Options{}) {}

BlockingPool::BlockingPool(Options options) : options_(std::move(options)) {}

BlockingPool::~BlockingPool() {
    std::unique_lock lock(mutex_);
    stopping_ = true;
    wake_.notify_all();
    gone_.wait(lock, [this] { return live_ == 0; });
}

void BlockingPool::post(std::function<void()> job) {
    std::unique_lock lock(mutex_);
    queue_.push_back(std::move(job));
    if (idle_ >= queue_.size() || live_ >= options_.max_threads) {
        lock.unlock();
        wake_.notify_one();
        return;
    }
    ++live_;
    try {
        start_worker();
    } catch (...) {
        // No thread: the count goes back, or the destructor would wait for a worker that never was.
        --live_;
        if (live_ == 0) {
            // Nobody would ever run the job (the lock is still held, so it is the last one queued).
            queue_.pop_back();
            gone_.notify_all();
            throw;
        }
        // A live worker drains the queue before it leaves, so the job waits for it.
        lock.unlock();
        wake_.notify_one();
    }
}

void BlockingPool::start_worker() {
    // Workers are detached: one that leaves after idling frees its stack at once, and the pool's
    // destructor waits for the count of live workers instead of joining handles.
    if (options_.start_thread_for_test) {
        options_.start_thread_for_test([this] { worker(); });
        return;
    }
    std::thread([this] { worker(); }).detach();
}

std::size_t BlockingPool::thread_count() const {
    std::lock_guard lock(mutex_);
    return live_;
}

void BlockingPool::worker() {
    std::unique_lock lock(mutex_);
    for (;;) {
        if (queue_.empty()) {
            if (stopping_) break;
            ++idle_;
            const bool woke =
                wake_.wait_for(lock, options_.idle_exit, [this] { return stopping_ || !queue_.empty(); });
            --idle_;
            if (!woke) break;
            continue;
        }
        auto job = std::move(queue_.front());
        queue_.pop_front();
        lock.unlock();
        try {
            job();
        } catch (...) {
            // A job's own failure is its business; the pool thread stays alive.
        }
        lock.lock();
    }
    if (--live_ == 0) gone_.notify_all();
}

Runtime::Runtime(std::size_t threads, BlockingPool::Options blocking)
    : work_(io_.get_executor()), blocking_(std::move(blocking)) {
    threads_.reserve(threads);
    for (std::size_t i = 0; i < threads; ++i) {
        threads_.emplace_back([this] {
            pthread_setname_np(pthread_self(), "nalvo-rt");
            io_.run();
        });
    }
}

Runtime::~Runtime() {
    work_.reset();
    io_.stop();
    for (auto& t : threads_) {
        if (t.joinable()) t.join();
    }
}

void Runtime::spawn(asio::awaitable<void> task) {
    asio::co_spawn(io_, std::move(task), [](std::exception_ptr failure) {
        if (failure)
            log::error(kRuntimeLogTarget, "task ended by an exception: {}", detail::describe(failure));
    });
}

std::string detail::describe(std::exception_ptr failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "an exception of unknown type";
    }
}

Runtime& Runtime::global() {
    // Never destroyed: runtime threads may still be running tasks while the process exits.
    static Runtime* runtime = new Runtime();
    return *runtime;
}

}  // namespace nalvo::core
