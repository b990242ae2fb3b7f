// The running-daemon slot and its stop task.
#include "agentd_slot.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

namespace nalvo::shell {

boost::asio::awaitable<DaemonSlotGuard> DaemonSlot::lock() {
    auto lock = co_await mutex_.lock();
    co_return DaemonSlotGuard(std::move(lock), &daemon_);
}

boost::asio::awaitable<void> DaemonSlot::stop() {
    auto guard = co_await lock();
    std::unique_ptr<RunningDaemon> daemon = std::move(guard.slot());
    if (!daemon) co_return;
    try {
        daemon->cancel_server();
    } catch (...) {
        // The stop reports nothing; a failing cancel still drops the record below.
    }
    daemon.reset();
}

std::future<void> DaemonSlot::spawn_stop(core::Runtime& runtime) {
    return boost::asio::co_spawn(runtime.executor(), stop(), boost::asio::use_future);
}

}  // namespace nalvo::shell
