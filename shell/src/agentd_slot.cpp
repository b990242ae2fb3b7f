// The running-daemon slot and its stop task.
#include "shell/agentd_slot.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

namespace nalvo::shell {

namespace {

core::AsyncMutex g_daemon_mutex;
std::unique_ptr<RunningDaemon> g_daemon;

}  // namespace

boost::asio::awaitable<DaemonSlotGuard> lock_running_daemon() {
    auto lock = co_await g_daemon_mutex.lock();
    co_return DaemonSlotGuard(std::move(lock), &g_daemon);
}

boost::asio::awaitable<void> stop_agent_daemon() {
    auto guard = co_await lock_running_daemon();
    std::unique_ptr<RunningDaemon> daemon = std::move(guard.slot());
    if (!daemon) co_return;
    try {
        daemon->cancel_server();
    } catch (...) {
        // The stop reports nothing; a failing cancel still drops the record below.
    }
    daemon.reset();
}

std::future<void> spawn_stop_agent_daemon(core::Runtime& runtime) {
    return boost::asio::co_spawn(runtime.executor(), stop_agent_daemon(), boost::asio::use_future);
}

}  // namespace nalvo::shell
