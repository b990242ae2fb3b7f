// Work with a lifetime (a daemon, a session, a run): the tasks it starts, one cancellation for all of
// them, and a join that waits until every one has ended.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <memory>

#include "core/runtime.hpp"

namespace nalvo::core {

class TaskGroup {
public:
    // The group ends before its runtime does.
    explicit TaskGroup(Runtime& runtime);
    // Cancels what still runs and waits for it: never from one of the group's own tasks.
    ~TaskGroup();
    TaskGroup(const TaskGroup&) = delete;
    TaskGroup& operator=(const TaskGroup&) = delete;

    // Starts `task` on a strand of its own with the group's cancellation bound to it. An exception
    // escaping the task is logged at error level. Once the group is cancelled nothing more starts:
    // the task is dropped unrun and the answer is false.
    bool spawn(asio::awaitable<void> task);

    // Delivers a terminal cancellation to every running task (seen at its current or next
    // co_await) and refuses further spawns. Safe from any thread, the group's tasks included.
    void cancel();
    bool cancelled() const;

    // Completes once no task of the group runs, at once when none does. Awaited from outside the
    // group: a task of the group awaiting it would wait for itself.
    asio::awaitable<void> join();
    // The same for a plain thread (a destructor, a test body); never from a runtime thread.
    void join_blocking();

    // Tasks started and not yet ended.
    std::size_t running() const;

    struct State;  // shared with the tasks' completion handlers

private:
    std::shared_ptr<State> state_;
};

}  // namespace nalvo::core
