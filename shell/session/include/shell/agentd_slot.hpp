// The slot of the running local agent daemon behind its asynchronous lock, and the stop that
// sign-out starts without waiting for it. The service session owns one.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <condition_variable>
#include <cstddef>
#include <future>
#include <memory>
#include <mutex>

#include "core/async_mutex.hpp"
#include "core/runtime.hpp"

namespace nalvo::shell {

// What the slot holds of a running daemon: stopping ends its server, and dropping the record
// releases the rest of it.
class RunningDaemon {
public:
    virtual ~RunningDaemon() = default;
    // Closes the daemon's listener, connections and sessions and waits until its tasks have
    // ended. Blocking: it runs on the blocking pool, never on one of the runtime's threads.
    virtual void cancel_server() = 0;
};

class DaemonSlot;

// Holds the slot's asynchronous lock while it lives.
class DaemonSlotGuard {
public:
    DaemonSlotGuard() = default;  // holds nothing (the runtime needs an empty value for its results)
    std::unique_ptr<RunningDaemon>& slot() { return *slot_; }
    // Lets go of the lock before the guard goes.
    void release() { lock_.release(); }

private:
    friend class DaemonSlot;
    DaemonSlotGuard(core::AsyncMutex::Guard lock, std::unique_ptr<RunningDaemon>* slot)
        : lock_(std::move(lock)), slot_(slot) {}
    core::AsyncMutex::Guard lock_;
    std::unique_ptr<RunningDaemon>* slot_ = nullptr;
};

class DaemonSlot {
public:
    DaemonSlot() = default;
    // Waits for the stops still under way: their daemons may be using what owns the slot.
    ~DaemonSlot();
    DaemonSlot(const DaemonSlot&) = delete;
    DaemonSlot& operator=(const DaemonSlot&) = delete;

    // Waits (asynchronously) for the slot's lock.
    boost::asio::awaitable<DaemonSlotGuard> lock();
    // Waits for the slot's lock with the calling thread blocked: for work on the blocking pool.
    DaemonSlotGuard lock_blocking();

    // Takes the daemon out of the slot when there is one and lets go of the lock; then stops it on
    // the blocking pool and drops it. Completes once the daemon has ended. Reports nothing.
    boost::asio::awaitable<void> stop(core::Runtime& runtime);

    // Starts the stop as a task of its own and gives back its handle; dropping the handle waits
    // for nothing.
    std::future<void> spawn_stop(core::Runtime& runtime);

    // Stops a daemon taken out of the slot on the blocking pool and drops it there, without
    // waiting: its sessions may take a while to end, and nothing that comes next needs them gone.
    void stop_in_background(core::Runtime& runtime, std::unique_ptr<RunningDaemon> daemon);

    // Tasks waiting for the slot's lock right now.
    std::size_t waiting() const { return mutex_.waiting(); }

private:
    void stop_ended();

    core::AsyncMutex mutex_;
    std::unique_ptr<RunningDaemon> daemon_;
    std::mutex stops_mutex_;
    std::condition_variable stops_ended_;
    std::size_t stops_ = 0;  // background stops not yet ended
};

}  // namespace nalvo::shell
