// The asynchronous mutex's hand-over: the holder passes the mutex straight to the first waiter.
#include "core/async_mutex.hpp"

namespace nalvo::core {

bool AsyncMutex::acquire_or_queue(std::function<void()> wake) {
    std::lock_guard lock(mutex_);
    if (!locked_) {
        locked_ = true;
        return true;
    }
    waiters_.push_back(std::move(wake));
    return false;
}

AsyncMutex::Guard AsyncMutex::try_lock() {
    std::lock_guard lock(mutex_);
    if (locked_) return Guard();
    locked_ = true;
    return Guard(this);
}

bool AsyncMutex::locked() const {
    std::lock_guard lock(mutex_);
    return locked_;
}

std::size_t AsyncMutex::waiting() const {
    std::lock_guard lock(mutex_);
    return waiters_.size();
}

void AsyncMutex::unlock() {
    std::function<void()> next;
    {
        std::lock_guard lock(mutex_);
        if (waiters_.empty()) {
            locked_ = false;
            return;
        }
        // The mutex stays taken: it now belongs to the first waiter.
        next = std::move(waiters_.front());
        waiters_.pop_front();
    }
    next();
}

}  // namespace nalvo::core
