// The slot of the running local agent daemon behind its asynchronous lock, and the stop that
// sign-out starts without waiting for it. The service session owns one.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <future>
#include <memory>

#include "core/async_mutex.hpp"
#include "core/runtime.hpp"

namespace nalvo::shell {

// What the slot holds of a running daemon: stopping cancels its server task, and dropping the
// record releases the rest of it.
class RunningDaemon {
public:
    virtual ~RunningDaemon() = default;
    virtual void cancel_server() = 0;
};

class DaemonSlot;

// Holds the slot's asynchronous lock while it lives.
class DaemonSlotGuard {
public:
    DaemonSlotGuard() = default;  // holds nothing (the runtime needs an empty value for its results)
    std::unique_ptr<RunningDaemon>& slot() { return *slot_; }

private:
    friend class DaemonSlot;
    DaemonSlotGuard(core::AsyncMutex::Guard lock, std::unique_ptr<RunningDaemon>* slot)
        : lock_(std::move(lock)), slot_(slot) {}
    core::AsyncMutex::Guard lock_;
    std::unique_ptr<RunningDaemon>* slot_ = nullptr;
};

class DaemonSlot {
public:
    // Waits (asynchronously) for the slot's lock.
    boost::asio::awaitable<DaemonSlotGuard> lock();

    // Takes the daemon out of the slot when there is one, cancels its server task and drops it, all
    // under the slot's lock; with no daemon it only takes and releases the lock. Reports nothing.
    boost::asio::awaitable<void> stop();

    // Starts the stop as a task of its own and gives back its handle; dropping the handle waits
    // for nothing.
    std::future<void> spawn_stop(core::Runtime& runtime);

private:
    core::AsyncMutex mutex_;
    std::unique_ptr<RunningDaemon> daemon_;
};

}  // namespace nalvo::shell
