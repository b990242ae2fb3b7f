// The daemon side of the HTTP benchmark: the daemon's server over parts assembled without a
// cloud client, on a runtime with as many io threads as asked. Prints its port and access key,
// then serves until it is killed.
#include <csignal>
#include <cstdio>
#include <cstdlib>

#include "core/runtime.hpp"
#include "core/timing.hpp"
#include "vqn-daemon/parts.hpp"

int main(int argc, char** argv) {
    const int threads = argc > 1 ? std::max(1, std::atoi(argv[1])) : 2;
    // Blocked before any thread starts, so only sigwait below sees the stop signal.
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTERM);
    sigaddset(&stop, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);

    nalvo::core::Runtime runtime(static_cast<std::size_t>(threads));
    vqn::daemon::DaemonAssembly state;
    state.runtime = &runtime;
    state.timing = std::make_shared<nalvo::core::SteadyTiming>();
    state.access_key = std::string(64, 'b');
    auto served = vqn::daemon::serve_assembled_daemon_for_test(state);
    if (!served) {
        std::fprintf(stderr, "%s\n", served.error().full().c_str());
        return 1;
    }
    std::printf("%u %s\n", static_cast<unsigned>(served->port()), served->key().c_str());
    std::fflush(stdout);
    int sig = 0;
    sigwait(&stop, &sig);
    served->stop();
}
