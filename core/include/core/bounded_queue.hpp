// A first-in first-out queue from any number of producers to one consumer that holds at most its
// bound: a producer that finds it full waits for room without holding a thread, so a consumer that
// stops taking costs bounded memory and holds back its own producers alone.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <deque>
#include <limits>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "core/cancellable.hpp"

namespace nalvo::core {

template <class T>
class BoundedQueue {
public:
    static constexpr std::size_t kUnbounded = std::numeric_limits<std::size_t>::max();

    // A bound of 0 is taken as 1: a queue always has room for one item.
    explicit BoundedQueue(std::size_t bound = kUnbounded) : bound_(bound == 0 ? 1 : bound) {}
    BoundedQueue(const BoundedQueue&) = delete;
    BoundedQueue& operator=(const BoundedQueue&) = delete;

    // Queues `item` once there is room: false when the queue was closed or finished first, and the
    // item is dropped. A cancellation of the waiting task throws system_error(operation_aborted)
    // with the item unqueued.
    asio::awaitable<bool> push(T item) {
        for (;;) {
            std::optional<Trigger> room;
            switch (offer(item, &room)) {
                case Offer::Queued:
                    co_return true;
                case Offer::Refused:
                    co_return false;
                case Offer::Full:
                    break;
            }
            co_await room->wait();
        }
    }

    // Queues `item` at once, past the bound if need be: for a producer that cannot wait. False when
    // the queue was closed or finished, and the item is dropped.
    bool push_now(T item) { return offer(item, nullptr) == Offer::Queued; }

    // The next item; nothing once the queue is closed, or finished and empty. A cancellation of the
    // waiting task throws system_error(operation_aborted).
    asio::awaitable<std::optional<T>> pop() {
        for (;;) {
            std::optional<Trigger> ready;
            std::optional<T> item = take(&ready);
            if (item || !ready) co_return item;
            co_await ready->wait();
        }
    }

    // The next item when one is queued.
    std::optional<T> try_pop() { return take(nullptr); }

    // The consumer is gone: what is queued is dropped, and every waiting or later push is refused.
    void close() { end(true); }
    // The producers are done: the consumer still takes what is queued, then sees the end; every
    // waiting or later push is refused.
    void finish() { end(false); }

    [[nodiscard]] std::size_t size() const {
        std::lock_guard lock(mutex_);
        return items_.size();
    }

    // Nothing queued and still taking pushes: an item pushed now is the next the consumer takes.
    [[nodiscard]] bool open_and_empty() const {
        std::lock_guard lock(mutex_);
        return !closed_ && !finished_ && items_.empty();
    }

private:
    enum class Offer { Queued, Full, Refused };
    // Queues the item when there is room (or, without `room`, in any case); else makes `room` and
    // leaves it for the next take to fire. The consumer's trigger is fired outside the lock. The
    // triggers are made only for a wait, so an item that passes straight through costs none.
    Offer offer(T& item, std::optional<Trigger>* room) {
        std::optional<Trigger> wake;
        {
            std::lock_guard lock(mutex_);
            if (closed_ || finished_) return Offer::Refused;
            if (room && items_.size() >= bound_) {
                producers_.push_back(room->emplace());
                return Offer::Full;
            }
            items_.push_back(std::move(item));
            wake = std::exchange(consumer_, std::nullopt);
        }
        if (wake) wake->fire();
        return Offer::Queued;
    }

    // The front item, waking every producer waiting for room (those that find the queue full again
    // wait again); or, with `ready` and nothing queued before the end, `ready` made and left for a
    // push.
    std::optional<T> take(std::optional<Trigger>* ready) {
        std::vector<Trigger> room;
        std::optional<T> taken;
        {
            std::lock_guard lock(mutex_);
            if (closed_) return taken;
            if (!items_.empty()) {
                taken = std::move(items_.front());
                items_.pop_front();
                room.swap(producers_);
            } else if (ready && !finished_) {
                consumer_ = ready->emplace();
            }
        }
        for (auto& r : room) r.fire();
        return taken;
    }

    void end(bool drop) {
        std::vector<Trigger> woken;
        std::optional<Trigger> consumer;
        std::deque<T> dropped;
        {
            std::lock_guard lock(mutex_);
            if (drop) {
                closed_ = true;
                dropped.swap(items_);
            } else {
                finished_ = true;
            }
            woken.swap(producers_);
            consumer = std::exchange(consumer_, std::nullopt);
        }
        for (auto& w : woken) w.fire();
        if (consumer) consumer->fire();
    }

    const std::size_t bound_;
    mutable std::mutex mutex_;
    std::deque<T> items_;
    std::vector<Trigger> producers_;
    std::optional<Trigger> consumer_;
    bool closed_ = false;
    bool finished_ = false;
};

}  // namespace nalvo::core
