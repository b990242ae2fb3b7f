// The daemon side of the HTTP benchmark: the daemon's server over a state assembled without a
// cloud client, on a runtime with as many io threads as asked. Prints its port and access key,
// then serves until it is killed.
#include <csignal>
#include <cstdio>
#include <cstdlib>

#include "core/runtime.hpp"
#include "core/timing.hpp"
#include "vqn-daemon/daemon.hpp"
#include "vqn-llm/settings.hpp"

int main(int argc, char** argv) {
    const int threads = argc > 1 ? std::max(1, std::atoi(argv[1])) : 2;
    // Blocked before any thread starts, so only sigwait below sees the stop signal.
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTERM);
    sigaddset(&stop, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);

    nalvo::core::Runtime runtime(static_cast<std::size_t>(threads));
    auto state = std::make_shared<vqn::daemon::DaemonState>();
    state->runtime = &runtime;
    state->timing = std::make_shared<nalvo::core::SteadyTiming>();
    state->metrics = std::make_shared<vqn::daemon::MetricsStore>(vqn::daemon::kMetricsInterval, state->timing,
                                                                 vqn::daemon::system_wall_clock_ms());
    state->llm = vqn::llm::start_llm_state({"none", {}, {}, nullptr}, std::nullopt, nullptr,
                                           vqn::llm::HttpContext(runtime))
                     .state;
    state->provider_label = state->llm->label();
    state->access_key = std::string(64, 'b');
    auto served = vqn::daemon::serve_agent_daemon(state);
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
