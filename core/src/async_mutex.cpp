// The asynchronous mutex's hand-over: the holder passes the mutex straight to the first waiter.
#include "core/async_mutex.hpp"

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/error.hpp>
#include <future>

namespace nalvo::core {

bool AsyncMutex::acquire_or_queue(std::function<void()> wake, std::uint64_t* id) {
    std::lock_guard lock(mutex_);
    if (!locked_) {
        locked_ = true;
        return true;
    }
    const std::uint64_t mine = ++next_waiter_;
    if (id) *id = mine;
    waiters_.push_back(Waiter{mine, std::move(wake)});
    return false;
}

bool AsyncMutex::remove_waiter(std::uint64_t id) {
    std::lock_guard lock(mutex_);
    for (auto it = waiters_.begin(); it != waiters_.end(); ++it) {
        if (it->id == id) {
            waiters_.erase(it);
            return true;
        }
    }
    return false;
}

namespace {

// A named type held in a named local (see BlockingInitiation for why).
struct CancellableLockInitiation {
    AsyncMutex* mutex;
    boost::asio::any_io_executor ex;
    bool (*queue)(AsyncMutex*, std::function<void()>, std::uint64_t*);
    bool (*remove)(AsyncMutex*, std::uint64_t);

    template <class Handler>
    void operator()(Handler handler) {
        namespace asio = boost::asio;
        auto slot = asio::get_associated_cancellation_slot(handler);
        auto done = std::make_shared<Handler>(std::move(handler));
        // Completion runs on the waiter's executor, where its cancellation is emitted too, and
        // clears the slot there first.
        auto finish = [ex = ex, done](boost::system::error_code ec) {
            asio::post(ex, [done, ec] {
                asio::get_associated_cancellation_slot(*done).clear();
                std::move (*done)(ec);
            });
        };
        std::uint64_t id = 0;
        if (queue(
                mutex, [finish] { finish({}); }, &id)) {
            finish({});
            return;
        }
        if (slot.is_connected()) {
            slot.assign([m = mutex, id, finish, remove = remove](asio::cancellation_type) {
                if (remove(m, id)) finish(asio::error::operation_aborted);
            });
        }
    }
};

}  // namespace

boost::asio::awaitable<AsyncMutex::Guard> AsyncMutex::lock_cancellable() {
    namespace asio = boost::asio;
    auto ex = co_await asio::this_coro::executor;
    CancellableLockInitiation initiation{
        this, ex,
        [](AsyncMutex* m, std::function<void()> wake, std::uint64_t* id) {
            return m->acquire_or_queue(std::move(wake), id);
        },
        [](AsyncMutex* m, std::uint64_t id) { return m->remove_waiter(id); }};
    co_await asio::async_initiate<decltype(asio::use_awaitable), void(boost::system::error_code)>(
        std::move(initiation), asio::use_awaitable);
    co_return Guard(this);
}

AsyncMutex::Guard AsyncMutex::try_lock() {
    std::lock_guard lock(mutex_);
    if (locked_) return Guard();
    locked_ = true;
    return Guard(this);
}

AsyncMutex::Guard AsyncMutex::lock_blocking() {
    if (Guard free = try_lock(); free.owns()) return free;
    // The holder hands the mutex over by calling the waiter's wake, from its own thread.
    auto handed = std::make_shared<std::promise<void>>();
    auto future = handed->get_future();
    if (!acquire_or_queue([handed] { handed->set_value(); })) future.wait();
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
        next = std::move(waiters_.front().wake);
        waiters_.pop_front();
    }
    next();
}

}  // namespace nalvo::core
