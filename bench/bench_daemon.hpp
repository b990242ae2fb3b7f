// What the daemon benchmarks share: a daemon started in process over a service that has nothing,
// its every collection empty at once, so only the daemon's own work is measured.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string>

#include "core/runtime.hpp"
#include "core/testing/temp_dir.hpp"
#include "core/timing.hpp"
#include "vqn-daemon/daemon.hpp"

namespace bench {

class EmptyService final : public vqn::openstack::VqnsTransport {
public:
    boost::asio::awaitable<nalvo::core::Result<vqn::openstack::TransportReply>> request(
        std::string, std::string, std::optional<std::string>, std::optional<std::string>) override {
        co_return vqn::openstack::TransportReply{200, R"({"items":[]})", std::nullopt};
    }
    vqn::openstack::Principal current_principal() override { return {}; }
};

// A daemon for one user in `dir`, on `runtime` and the real clock.
inline nalvo::core::Result<vqn::daemon::DaemonHandle> start_bench_daemon(nalvo::core::Runtime& runtime,
                                                                         const nalvo::testing::TempDir& dir) {
    vqn::daemon::DaemonStart start;
    start.identity = "https://cloud.bench.test\nbench@example.test";
    start.context = {"p1", "Project One", "r1", "Region One"};
    start.app_data_dir = dir.path();
    start.transport = std::make_shared<EmptyService>();
    start.runtime = &runtime;
    start.timing = std::make_shared<nalvo::core::SteadyTiming>();
    return vqn::daemon::start_agent_daemon(std::move(start));
}

}  // namespace bench
