// The wait cell behind triggers, one-shot replies and abandonable jobs: completions are posted to
// each waiter's executor, where its cancellation slot is also cleared, so a cancellation that is
// emitted on that executor never races the completion.
#include "core/cancellable.hpp"

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>

namespace nalvo::core::detail {

namespace {

// A named type held in a named local: g++ 12 mishandles lambda temporaries as co_await operands.
struct WaitInitiation {
    std::shared_ptr<WaitCell> cell;
    template <class Handler>
    void operator()(Handler handler) {
        auto executor = asio::get_associated_executor(handler);
        cell->start_wait(
            WaitCell::Waiter{0, asio::any_completion_handler<WaitCell::Signature>(std::move(handler)),
                             asio::any_io_executor(executor)});
    }
};

}  // namespace

void WaitCell::complete(Waiter waiter, boost::system::error_code ec) {
    auto executor = waiter.executor;
    asio::post(executor, [h = std::move(waiter.handler), ec]() mutable {
        asio::get_associated_cancellation_slot(h).clear();
        std::move(h)(ec);
    });
}

bool WaitCell::set() {
    std::list<Waiter> woken;
    {
        std::lock_guard lock(mutex_);
        if (set_) return false;
        set_ = true;
        woken.swap(waiters_);
    }
    for (auto& w : woken) complete(std::move(w), {});
    return true;
}

bool WaitCell::is_set() const {
    std::lock_guard lock(mutex_);
    return set_;
}

void WaitCell::start_wait(Waiter waiter) {
    std::unique_lock lock(mutex_);
    if (set_) {
        lock.unlock();
        complete(std::move(waiter), {});
        return;
    }
    waiter.id = ++next_id_;
    auto slot = asio::get_associated_cancellation_slot(waiter.handler);
    if (slot.is_connected()) {
        slot.assign([weak = weak_from_this(), id = waiter.id](asio::cancellation_type) {
            if (auto self = weak.lock()) self->cancel_wait(id);
        });
    }
    waiters_.push_back(std::move(waiter));
}

void WaitCell::cancel_wait(std::uint64_t id) {
    std::optional<Waiter> gone;
    {
        std::lock_guard lock(mutex_);
        for (auto it = waiters_.begin(); it != waiters_.end(); ++it) {
            if (it->id == id) {
                gone = std::move(*it);
                waiters_.erase(it);
                break;
            }
        }
    }
    if (gone) complete(std::move(*gone), asio::error::operation_aborted);
}

asio::awaitable<void> WaitCell::wait() {
    WaitInitiation initiation{shared_from_this()};
    co_await asio::async_initiate<decltype(asio::use_awaitable), Signature>(std::move(initiation),
                                                                            asio::use_awaitable);
}

}  // namespace nalvo::core::detail
