// The short history of the current project's infrastructure counts: a ring of the last 240
// samples with the last collection error, the collection through the cloud client, the sampler
// task and the metrics document the routes answer.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "core/timing.hpp"

namespace vqn::openstack {
class OpenStackClient;
}

namespace vqn::daemon {

inline constexpr std::size_t kMetricsCapacity = 240;
inline constexpr std::chrono::seconds kMetricsInterval{30};
// Forced collections closer together than this collect nothing.
inline constexpr std::chrono::seconds kForcedSampleGap{2};

// Milliseconds since the Unix epoch: the time written into samples and documents.
using WallClockMs = std::function<std::int64_t()>;
[[nodiscard]] WallClockMs system_wall_clock_ms();

struct Sample {
    std::int64_t ts_ms = 0;
    std::uint32_t servers = 0;
    std::uint32_t servers_active = 0;
    std::uint32_t servers_build = 0;
    std::uint32_t servers_error = 0;
    std::uint32_t networks = 0;
    std::uint32_t subnets = 0;
    std::uint32_t routers = 0;
    std::uint32_t ports = 0;
    std::uint32_t ports_down = 0;
    std::optional<std::uint64_t> instances_used, instances_max, cores_used, cores_max, ram_used_mb,
        ram_max_mb;
    std::optional<std::uint64_t> host_vcpus, host_vcpus_used, host_mem_mb, host_mem_used_mb, host_disk_gb,
        host_disk_used_gb;
};

// A figure of a JSON answer: an integer from 0 to 2^63-1, else nothing.
[[nodiscard]] std::optional<std::uint64_t> metric_figure(const nlohmann::json& value);

class MetricsStore {
public:
    MetricsStore(std::chrono::nanoseconds interval, std::shared_ptr<nalvo::core::Timing> timing,
                 WallClockMs wall_clock);

    std::chrono::nanoseconds interval() const { return interval_; }
    nalvo::core::Timing& timing() const { return *timing_; }
    const std::shared_ptr<nalvo::core::Timing>& timing_handle() const { return timing_; }
    std::int64_t now_ms() const { return wall_clock_(); }

    // Empties the ring and the error when `scope` is not the scope of the samples held.
    void reset_on_context_change(const std::string& scope);
    // The scope the samples belong to.
    [[nodiscard]] std::string scope() const;
    // Appends (dropping the oldest of a full ring) and clears the error.
    void record(const Sample& sample);
    void record_error(std::string text);
    // True (and the time noted) when no forced collection ran in the last two seconds.
    [[nodiscard]] bool claim_forced_collection();

    // {"error", "interval_s", "now_ms", "samples"}: the samples newer than `since`, oldest first.
    [[nodiscard]] nlohmann::json metrics_json(std::optional<std::uint64_t> since) const;

    [[nodiscard]] std::size_t capacity() const;

private:
    std::chrono::nanoseconds interval_;
    std::shared_ptr<nalvo::core::Timing> timing_;
    WallClockMs wall_clock_;
    // Lock order: scope, then samples, then error.
    mutable std::mutex scope_mutex_;
    std::string scope_;
    mutable std::mutex samples_mutex_;
    std::vector<Sample> ring_;  // capacity reserved once; `head_` is the oldest when full
    std::size_t head_ = 0;
    mutable std::mutex error_mutex_;
    std::optional<std::string> last_error_;
    std::mutex forced_mutex_;
    std::optional<nalvo::core::Timing::Clock::time_point> last_forced_;
};

// One collection: the counts of the current project and its quota figures, stored only when the
// scope did not change while the reads ran; a failed topology read becomes the store's error.
[[nodiscard]] boost::asio::awaitable<void> collect_sample(openstack::OpenStackClient& client,
                                                          MetricsStore& store);

// Collects at once and then every interval, from the end of one collection to the start of the
// next, for as long as the store lives; holds only a weak reference to it.
[[nodiscard]] boost::asio::awaitable<void> run_metrics_sampler(
    std::weak_ptr<MetricsStore> store, std::shared_ptr<openstack::OpenStackClient> client);

}  // namespace vqn::daemon
