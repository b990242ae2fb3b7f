// The metrics ring, its collection from the cloud client and the sampler task.
#include "vqn-daemon/metrics.hpp"

#include <limits>

#include "core/json.hpp"
#include "vqn-openstack/client.hpp"
#include "vqn-openstack/records.hpp"
#include "vqn-openstack/topology.hpp"

namespace vqn::daemon {

using nalvo::core::json_get;
using nalvo::core::Result;
using json = nlohmann::json;

namespace {

// Keeps a bounded history of cloud usage figures and hands it out as JSON. The sampler loop runs
// collect_sample, which reads topology, limits and hypervisor statistics through the client,
// builds one Sample and records it in the MetricsStore; metrics_json later walks the ring from
// oldest to newest. A collection starts with reset_on_context_change, which empties the ring when
// the client's scope differs from the stored one. Scope, ring, last error and forced-collection
// time each have their own mutex; where two are held together, scope is taken before samples or
// error, and samples before error.
std::uint32_t count32(std::size_t n) {
    // Saturates: a plain cast would wrap 4294967296 to 0, while here it stays at 4294967295.
    return n > std::numeric_limits<std::uint32_t>::max() ? std::numeric_limits<std::uint32_t>::max()
                                                         : static_cast<std::uint32_t>(n);
}

// An unset figure turns into JSON null, so a reader can tell "not reported" from a reported 0.
json figure_json(const std::optional<std::uint64_t>& v) {
    return v ? json(*v) : json(nullptr);
}

json sample_json(const Sample& s) {
    // nlohmann's json keeps members in byte order, which is the order the pages expect.
    return json{{"cores_max", figure_json(s.cores_max)},
                {"cores_used", figure_json(s.cores_used)},
                {"host_disk_gb", figure_json(s.host_disk_gb)},
                {"host_disk_used_gb", figure_json(s.host_disk_used_gb)},
                {"host_mem_mb", figure_json(s.host_mem_mb)},
                {"host_mem_used_mb", figure_json(s.host_mem_used_mb)},
                {"host_vcpus", figure_json(s.host_vcpus)},
                {"host_vcpus_used", figure_json(s.host_vcpus_used)},
                {"instances_max", figure_json(s.instances_max)},
                {"instances_used", figure_json(s.instances_used)},
                {"networks", s.networks},
                {"ports", s.ports},
                {"ports_down", s.ports_down},
                {"ram_max_mb", figure_json(s.ram_max_mb)},
                {"ram_used_mb", figure_json(s.ram_used_mb)},
                {"routers", s.routers},
                {"servers", s.servers},
                {"servers_active", s.servers_active},
                {"servers_build", s.servers_build},
                {"servers_error", s.servers_error},
                {"subnets", s.subnets},
                {"ts_ms", s.ts_ms}};
}

}  // namespace

// Wall time can jump when the system clock is set, so it only stamps samples and answers; the gap
// between forced collections is measured on timing_ instead.
WallClockMs system_wall_clock_ms() {
    return [] {
        return std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::system_clock::now().time_since_epoch())
            .count();
    };
}

// Accepts whole numbers from 0 up to the int64 maximum. Everything else, such as -1, 2.5, a string
// or null, gives no figure. Nova reports an unlimited quota as -1, so such a maximum reaches the
// pages as null and not as a huge number.
std::optional<std::uint64_t> metric_figure(const json& value) {
    if (value.is_number_unsigned()) {
        auto v = value.get<std::uint64_t>();
        if (v <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return v;
        return std::nullopt;
    }
    // is_number_integer is true for unsigned values as well, so the unsigned case has to be tested
    // first; only signed values get this far.
    if (value.is_number_integer()) {
        auto v = value.get<std::int64_t>();
        if (v >= 0) return static_cast<std::uint64_t>(v);
    }
    return std::nullopt;
}

MetricsStore::MetricsStore(std::chrono::nanoseconds interval, std::shared_ptr<nalvo::core::Timing> timing,
                           WallClockMs wall_clock)
    : interval_(interval), timing_(std::move(timing)), wall_clock_(std::move(wall_clock)) {
    // Reserved once, so recording a sample never allocates.
    ring_.reserve(kMetricsCapacity);
}

std::size_t MetricsStore::capacity() const {
    std::lock_guard lock(samples_mutex_);
    return ring_.capacity();
}

// The scope lock is held for the whole reset, so two callers announcing the same new scope clear
// the ring once: the second finds scope_ already equal and returns.
void MetricsStore::reset_on_context_change(const std::string& scope) {
    std::lock_guard scope_lock(scope_mutex_);
    if (scope_ == scope) return;
    {
        std::lock_guard samples_lock(samples_mutex_);
        ring_.clear();
        // The slot index must go back to 0 with the clear, because metrics_json counts from head_
        // while the ring refills from the front.
        head_ = 0;
    }
    {
        std::lock_guard error_lock(error_mutex_);
        last_error_.reset();
    }
    scope_ = scope;
}

std::string MetricsStore::scope() const {
    std::lock_guard lock(scope_mutex_);
    return scope_;
}

// While the ring fills, samples are appended and head_ stays 0. Once full, head_ marks the oldest
// sample, which is overwritten before head_ moves on. With room for 3, the fourth sample lands in
// slot 0 and head_ becomes 1, so reading from head_ gives samples 2, 3, 4.
void MetricsStore::record(const Sample& sample) {
    std::lock_guard samples_lock(samples_mutex_);
    if (ring_.size() < kMetricsCapacity) {
        ring_.push_back(sample);
    } else {
        ring_[head_] = sample;
        head_ = (head_ + 1) % kMetricsCapacity;
    }
    // Cleared while the samples lock is still held, so metrics_json can't pair the new sample with
    // the error that came before it.
    std::lock_guard error_lock(error_mutex_);
    last_error_.reset();
}

void MetricsStore::record_error(std::string text) {
    std::lock_guard error_lock(error_mutex_);
    last_error_ = std::move(text);
}

bool MetricsStore::claim_forced_collection() {
    std::lock_guard lock(forced_mutex_);
    const auto now = timing_->now();
    // A refused claim leaves last_forced_ alone, so repeated requests don't push the next
    // permitted collection further away. The first claim is granted whatever the time.
    if (last_forced_ && now - *last_forced_ < kForcedSampleGap) return false;
    last_forced_ = now;
    return true;
}

json MetricsStore::metrics_json(std::optional<std::uint64_t> since) const {
    json samples = json::array();
    json error;
    {
        std::lock_guard samples_lock(samples_mutex_);
        for (std::size_t i = 0; i < ring_.size(); ++i) {
            // Modulo the current size, not the capacity: in a partly filled ring head_ is 0 and
            // this is plain i. An empty ring never enters the loop, so there is no division by
            // zero.
            const Sample& s = ring_[(head_ + i) % ring_.size()];
            // `since` is exclusive: a page passing the last ts_ms it has gets only later samples.
            // Negative stamps are dropped first, as the cast would make them enormous.
            if (since && (s.ts_ms < 0 || static_cast<std::uint64_t>(s.ts_ms) <= *since)) continue;
            samples.push_back(sample_json(s));
        }
        std::lock_guard error_lock(error_mutex_);
        if (last_error_) error = *last_error_;
    }
    return json{{"error", std::move(error)},
                {"interval_s", std::chrono::duration_cast<std::chrono::seconds>(interval_).count()},
                {"now_ms", wall_clock_()},
                {"samples", std::move(samples)}};
}

// Topology is required, while limits and hypervisor statistics are optional: if either of those
// reads fails, its figures stay unset, the sample is still recorded and no error is kept.
boost::asio::awaitable<void> collect_sample(openstack::OpenStackClient& client, MetricsStore& store) {
    const std::string scope = client.scope_key();
    store.reset_on_context_change(scope);

    auto topology = co_await openstack::fetch_topology(client);
    if (!topology) {
        // A failure of the scope just left must not show up as the error of the new one, so it is
        // dropped after a switch.
        if (client.scope_key() == scope) store.record_error(topology.error().full());
        co_return;
    }
    auto limits = co_await client.service_get("compute", "/limits");
    auto hypervisors = co_await client.service_get("compute", "/os-hypervisors/statistics");
    // The user switched project or region while the reads ran: these counts are of another scope.
    if (client.scope_key() != scope) co_return;

    Sample s;
    s.ts_ms = store.now_ms();
    s.servers = count32(topology->servers.size());
    for (const auto& server : topology->servers) {
        s.servers_active += server.status == "ACTIVE" ? 1 : 0;
        s.servers_build += server.status == "BUILD" || server.status == "REBUILD" ? 1 : 0;
        s.servers_error += server.status == "ERROR" ? 1 : 0;
    }
    s.networks = count32(topology->networks.size());
    s.subnets = count32(topology->subnets.size());
    s.routers = count32(topology->routers.size());
    s.ports = count32(topology->ports.size());
    for (const auto& port : topology->ports) {
        // An empty status counts as unknown and not as down; any other status than ACTIVE, BUILD
        // included, counts as down.
        s.ports_down += !port.status.empty() && port.status != "ACTIVE" ? 1 : 0;
    }
    if (limits) {
        const json& a = json_get(json_get(*limits, "limits"), "absolute");
        s.instances_used = metric_figure(json_get(a, "totalInstancesUsed"));
        s.instances_max = metric_figure(json_get(a, "maxTotalInstances"));
        s.cores_used = metric_figure(json_get(a, "totalCoresUsed"));
        s.cores_max = metric_figure(json_get(a, "maxTotalCores"));
        s.ram_used_mb = metric_figure(json_get(a, "totalRAMUsed"));
        s.ram_max_mb = metric_figure(json_get(a, "maxTotalRAMSize"));
    }
    if (hypervisors) {
        const json& h = json_get(*hypervisors, "hypervisor_statistics");
        s.host_vcpus = metric_figure(json_get(h, "vcpus"));
        s.host_vcpus_used = metric_figure(json_get(h, "vcpus_used"));
        s.host_mem_mb = metric_figure(json_get(h, "memory_mb"));
        s.host_mem_used_mb = metric_figure(json_get(h, "memory_mb_used"));
        s.host_disk_gb = metric_figure(json_get(h, "local_gb"));
        s.host_disk_used_gb = metric_figure(json_get(h, "local_gb_used"));
    }
    store.record(s);
}

// Collects at once, then sleeps, so the time between samples is the interval plus the length of a
// collection. The task ends when the store is gone or a sleep fails.
boost::asio::awaitable<void> run_metrics_sampler(std::weak_ptr<MetricsStore> weak,
                                                 std::shared_ptr<openstack::OpenStackClient> client) {
    for (;;) {
        std::chrono::nanoseconds interval{};
        std::shared_ptr<nalvo::core::Timing> timing;
        {
            // The strong handle keeps the store alive across the co_await, since collect_sample
            // works on a plain reference; it is released at the end of this block.
            auto store = weak.lock();
            if (!store) co_return;
            co_await collect_sample(*client, *store);
            interval = store->interval();
            timing = store->timing_handle();
        }
        // The pause holds the timing object only: the store may go while the sampler sleeps.
        auto slept = co_await timing->sleep(interval);
        if (!slept) co_return;
    }
}

}  // namespace vqn::daemon
