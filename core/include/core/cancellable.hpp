// Waits that a stopped task leaves at once: a trigger that fires once, a one-shot reply slot, and
// blocking work that the awaiting task may walk away from (the job runs on, its result dropped).
#pragma once

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>
#include <cstdint>
#include <exception>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

#include "core/runtime.hpp"

namespace nalvo::core {

namespace detail {

// Waiters parked until the cell is set. A waiter whose task is cancelled leaves with
// operation_aborted; its completion always runs on its own executor.
class WaitCell : public std::enable_shared_from_this<WaitCell> {
public:
    using Signature = void(boost::system::error_code);

    // Completes every waiter, now and later. False when it was already set.
    bool set();
    bool is_set() const;
    // Suspends until set; throws system_error(operation_aborted) when the awaiting task is
    // cancelled first.
    asio::awaitable<void> wait();

    struct Waiter {
        std::uint64_t id = 0;
        asio::any_completion_handler<Signature> handler;
        asio::any_io_executor executor;
    };
    void start_wait(Waiter waiter);

private:
    void cancel_wait(std::uint64_t id);
    static void complete(Waiter waiter, boost::system::error_code ec);

    mutable std::mutex mutex_;
    bool set_ = false;
    std::uint64_t next_id_ = 0;
    std::list<Waiter> waiters_;
};

}  // namespace detail

// Fires once, from any thread; every wait, earlier or later, then completes. Copies share it.
class Trigger {
public:
    Trigger() : cell_(std::make_shared<detail::WaitCell>()) {}
    // False when it had fired already.
    bool fire() const { return cell_->set(); }
    bool fired() const { return cell_->is_set(); }
    // Throws system_error(operation_aborted) when the awaiting task is cancelled first.
    asio::awaitable<void> wait() const { return cell_->wait(); }

private:
    std::shared_ptr<detail::WaitCell> cell_;
};

namespace detail {
template <class T>
struct OneShotState {
    std::mutex mutex;
    std::optional<T> value;
    std::shared_ptr<WaitCell> cell = std::make_shared<WaitCell>();
};
}  // namespace detail

template <class T>
class OneShotReceiver;

// The sending end of a one-shot reply. Sending or dropping it completes the receiver's wait;
// dropped unsent, the receiver sees no value.
template <class T>
class OneShotSender {
public:
    OneShotSender() = default;
    OneShotSender(OneShotSender&&) noexcept = default;
    OneShotSender& operator=(OneShotSender&& other) noexcept {
        if (this != &other) {
            close();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    OneShotSender(const OneShotSender&) = delete;
    OneShotSender& operator=(const OneShotSender&) = delete;
    ~OneShotSender() { close(); }

    // False when the receiver is already done (the reply is then dropped).
    bool send(T value) {
        if (!state_) return false;
        auto state = std::move(state_);
        {
            std::lock_guard lock(state->mutex);
            if (state->cell->is_set()) return false;
            state->value = std::move(value);
        }
        return state->cell->set();
    }

private:
    template <class U>
    friend std::pair<OneShotSender<U>, OneShotReceiver<U>> one_shot();
    void close() {
        if (auto state = std::move(state_)) state->cell->set();
    }
    std::shared_ptr<detail::OneShotState<T>> state_;
};

// The receiving end: one wait, ended by the reply, by the sender's drop or by cancellation.
template <class T>
class OneShotReceiver {
public:
    OneShotReceiver() = default;
    // The reply, or nothing when the sender went unsent. Throws system_error(operation_aborted)
    // when the awaiting task is cancelled first.
    asio::awaitable<std::optional<T>> receive() {
        if (!state_) co_return std::nullopt;
        co_await state_->cell->wait();
        std::lock_guard lock(state_->mutex);
        co_return std::move(state_->value);
    }
    // Ends the receiver's interest: a later send is refused.
    void close() {
        if (state_) state_->cell->set();
    }

private:
    template <class U>
    friend std::pair<OneShotSender<U>, OneShotReceiver<U>> one_shot();
    std::shared_ptr<detail::OneShotState<T>> state_;
};

template <class T>
std::pair<OneShotSender<T>, OneShotReceiver<T>> one_shot() {
    auto state = std::make_shared<detail::OneShotState<T>>();
    std::pair<OneShotSender<T>, OneShotReceiver<T>> out;
    out.first.state_ = state;
    out.second.state_ = std::move(state);
    return out;
}

namespace detail {

template <class F>
struct AbandonableJob {
    explicit AbandonableJob(F f) : job(std::move(f)) {}
    F job;
    std::exception_ptr failure;
    std::optional<JobValue<JobResult<F>>> value;
    std::shared_ptr<WaitCell> done = std::make_shared<WaitCell>();
};

}  // namespace detail

// Runs `job` (which owns everything it uses) on the runtime's blocking pool. The awaiting task
// resumes with its value, or its exception rethrown; a cancellation of the awaiting task resumes
// it at once with system_error(operation_aborted) while the job runs on to its end and its result
// is dropped. So a request the job sends may still take effect after the task has gone.
template <class F>
asio::awaitable<detail::JobResult<F>> abandonable_blocking(Runtime& runtime, F job) {
    static_assert(std::is_invocable_v<F&>, "a blocking job takes no arguments");
    using R = detail::JobResult<F>;
    auto shared = std::make_shared<detail::AbandonableJob<F>>(std::move(job));
    try {
        runtime.blocking_pool().post([shared] {
            auto outcome = detail::run_caught(shared->job);
            shared->failure = outcome.failure;
            shared->value = std::move(outcome.value);
            shared->done->set();
        });
    } catch (...) {
        shared->failure = std::current_exception();
        shared->done->set();
    }
    co_await shared->done->wait();
    if (shared->failure) std::rethrow_exception(shared->failure);
    if constexpr (!std::is_void_v<R>) co_return std::move(*shared->value);
}

}  // namespace nalvo::core
