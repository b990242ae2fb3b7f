// The running-daemon slot and its stop task.
#include "shell/agentd_slot.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <exception>
#include <thread>

namespace nalvo::shell {

namespace {

// The stop reports nothing; a failing stop still drops the record.
void stop_and_drop(std::unique_ptr<RunningDaemon>& daemon) noexcept {
    try {
        daemon->cancel_server();
    } catch (...) {
    }
    daemon.reset();
}

}  // namespace

DaemonSlot::~DaemonSlot() {
    std::unique_lock lock(stops_mutex_);
    stops_ended_.wait(lock, [this] { return stops_ == 0; });
}

boost::asio::awaitable<DaemonSlotGuard> DaemonSlot::lock() {
    auto lock = co_await mutex_.lock();
    co_return DaemonSlotGuard(std::move(lock), &daemon_);
}

DaemonSlotGuard DaemonSlot::lock_blocking() {
    return DaemonSlotGuard(mutex_.lock_blocking(), &daemon_);
}

boost::asio::awaitable<void> DaemonSlot::stop(core::Runtime& runtime) {
    std::unique_ptr<RunningDaemon> daemon;
    {
        auto guard = co_await lock();
        daemon = std::move(guard.slot());
    }
    if (!daemon) co_return;
    // The lock is free again before the wait: a new start need not wait for the old sessions.
    bool ran = false;
    try {
        co_await core::blocking(runtime, [&daemon] { stop_and_drop(daemon); });
        ran = true;
    } catch (...) {
    }
    // The pool could not run the stop: it runs on a thread of its own instead.
    if (!ran) stop_in_background(runtime, std::move(daemon));
}

std::future<void> DaemonSlot::spawn_stop(core::Runtime& runtime) {
    return boost::asio::co_spawn(runtime.executor(), stop(runtime), boost::asio::use_future);
}

void DaemonSlot::stop_ended() {
    std::lock_guard lock(stops_mutex_);
    --stops_;
    stops_ended_.notify_all();
}

void DaemonSlot::stop_in_background(core::Runtime& runtime, std::unique_ptr<RunningDaemon> daemon) {
    if (!daemon) return;
    {
        std::lock_guard lock(stops_mutex_);
        ++stops_;
    }
    // The pool takes copyable jobs; the record travels behind a shared pointer.
    auto shared = std::make_shared<std::unique_ptr<RunningDaemon>>(std::move(daemon));
    auto job = [this, shared] {
        stop_and_drop(*shared);
        stop_ended();
    };
    try {
        runtime.blocking_pool().post(job);
        return;
    } catch (...) {
    }
    try {
        std::thread(job).detach();
    } catch (...) {
        // No thread at all: the stop runs here rather than never.
        job();
    }
}

}  // namespace nalvo::shell
