// Task groups: every task on a strand of its own, so its cancellation is delivered on that strand
// and never races the task's own use of its cancellation slot.
#include "core/task_group.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <condition_variable>
#include <functional>
#include <list>
#include <mutex>
#include <vector>

#include "core/log.hpp"

namespace nalvo::core {

namespace {

constexpr std::string_view kTaskGroupLogTarget = "nalvo_core::task_group";

struct Entry {
    explicit Entry(asio::strand<asio::io_context::executor_type> s) : strand(std::move(s)) {}

    asio::strand<asio::io_context::executor_type> strand;
    // Bound to the task at its start; emitted on the strand only.
    asio::cancellation_signal signal;
    bool ended = false;  // read and written on the strand only
};

using Entries = std::list<std::shared_ptr<Entry>>;

}  // namespace

struct TaskGroup::State {
    explicit State(Runtime& r) : runtime(r) {}

    Runtime& runtime;
    mutable std::mutex mutex;
    std::condition_variable idle;
    Entries entries;
    // Awaiting joiners, each posting its completion to the joiner's own executor.
    std::vector<std::function<void()>> joiners;
    bool cancelled = false;

    void ended(Entries::iterator it) {
        std::vector<std::function<void()>> wake;
        {
            std::lock_guard lock(mutex);
            entries.erase(it);
            if (entries.empty()) wake.swap(joiners);
        }
        idle.notify_all();
        for (auto& resume : wake) resume();
    }
};

namespace {

void emit_on_strand(const std::shared_ptr<Entry>& entry) {
    asio::post(entry->strand, [entry] {
        if (!entry->ended) entry->signal.emit(asio::cancellation_type::terminal);
    });
}

// Completes the awaiting joiner once the group is empty. A named type held in a named local (see
// BlockingInitiation for why).
struct JoinInitiation {
    std::shared_ptr<TaskGroup::State> state;

    template <class Handler>
    void operator()(Handler handler) {
        auto ex = asio::get_associated_executor(handler, state->runtime.executor());
        auto held = std::make_shared<Handler>(std::move(handler));
        auto resume = [ex, held] { asio::post(ex, [held] { std::move (*held)(); }); };
        {
            std::lock_guard lock(state->mutex);
            if (!state->entries.empty()) {
                state->joiners.push_back(std::move(resume));
                return;
            }
        }
        resume();
    }
};

}  // namespace

TaskGroup::TaskGroup(Runtime& runtime) : state_(std::make_shared<State>(runtime)) {}

TaskGroup::~TaskGroup() {
    cancel();
    join_blocking();
}

bool TaskGroup::spawn(asio::awaitable<void> task) {
    // The start is posted to the task's new strand while the lock is held, so a cancel() that
    // comes after this entry is listed posts its signal behind the start and finds the handler in
    // place. Starting it right here instead could run the body inline (a strand's dispatch does
    // that on a runtime thread), and a body that spawns would then wait for this very lock.
    std::lock_guard lock(state_->mutex);
    if (state_->cancelled) return false;
    auto entry = std::make_shared<Entry>(asio::make_strand(state_->runtime.io()));
    auto it = state_->entries.insert(state_->entries.end(), entry);
    auto state = state_;
    asio::post(entry->strand, [state, entry, it, task = std::move(task)]() mutable {
        asio::co_spawn(entry->strand, std::move(task),
                       asio::bind_cancellation_slot(
                           entry->signal.slot(), [state, entry, it](std::exception_ptr failure) {
                               if (failure)
                                   log::error(kTaskGroupLogTarget, "task ended by an exception: {}",
                                              detail::describe(failure));
                               entry->ended = true;
                               // The signal stays alive until the coroutine machinery that called
                               // here has let go of it.
                               asio::post(entry->strand, [entry] {});
                               state->ended(it);
                           }));
    });
    return true;
}

void TaskGroup::cancel() {
    std::vector<std::shared_ptr<Entry>> targets;
    {
        std::lock_guard lock(state_->mutex);
        if (state_->cancelled) return;
        state_->cancelled = true;
        targets.assign(state_->entries.begin(), state_->entries.end());
    }
    for (const auto& entry : targets) emit_on_strand(entry);
}

bool TaskGroup::cancelled() const {
    std::lock_guard lock(state_->mutex);
    return state_->cancelled;
}

asio::awaitable<void> TaskGroup::join() {
    JoinInitiation initiation{state_};
    co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(std::move(initiation),
                                                                         asio::use_awaitable);
}

void TaskGroup::join_blocking() {
    std::unique_lock lock(state_->mutex);
    state_->idle.wait(lock, [this] { return state_->entries.empty(); });
}

std::size_t TaskGroup::running() const {
    std::lock_guard lock(state_->mutex);
    return state_->entries.size();
}

}  // namespace nalvo::core
