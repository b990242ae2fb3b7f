// The metrics history: what a collection counts and which figures it keeps, the ring's bound, the
// scope rule (a project switch empties the history; a collection that straddles one keeps
// nothing), the forced-collection throttle and the sampler's end with the state.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <future>

#include "daemon_fixture.hpp"
#include "vqn-openstack/client.hpp"

namespace vqn::daemon::testing {
namespace {

using nalvo::testing::Hold;
using nalvo::testing::run_task;
using nalvo::testing::SteppedTiming;
using nalvo::testing::test_runtime;

// A counter as the wall clock: every reading is 1000 ms after the one before.
WallClockMs counting_clock() {
    // The counter sits behind a shared_ptr so that every copy of the returned function counts on
    // together.
    auto n = std::make_shared<std::atomic<std::int64_t>>(0);
    // fetch_add returns the old count, so the first reading is 1000, which the tests rely on as
    // the first sample's time.
    return [n] { return (n->fetch_add(1) + 1) * 1000; };
}

// An OpenStack-mode client whose compute and network endpoints are one scripted peer.
struct OpenStackCloud {
    // Declared before the client, so it outlives it and its address is known when the constructor
    // builds the client.
    ScriptedPeer peer;
    std::shared_ptr<openstack::OpenStackClient> client;

    OpenStackCloud() {
        // Token, project and catalog are filled in by hand, so no identity service has to be
        // scripted. The project id p1 decides which networks and routers count as own.
        openstack::KeystoneAuth auth;
        auth.token = "t";
        auth.ids.project_id = "p1";
        auth.catalog = {{"compute", {{"public", peer.base_url() + "/compute", std::nullopt}}},
                        {"network", {{"public", peer.base_url() + "/network", std::nullopt}}}};
        client =
            openstack::OpenStackClient::from_auth(openstack::new_http_client(), {}, auth, test_runtime());
        // Each name is both the end of the path and the key of the empty list. Limits and host
        // statistics stay unscripted here, and the tests below still get samples, so those two
        // reads are optional.
        for (const char* kind : {"networks", "subnets", "routers", "ports"}) {
            peer.on("GET", std::string("/network/v2.0/") + kind,
                    ScriptedAnswer::json(200, json{{kind, json::array()}}.dump()));
        }
        peer.on("GET", "/compute/servers/detail", ScriptedAnswer::json(200, R"({"servers":[]})"));
    }
};

std::shared_ptr<MetricsStore> new_store(
    std::shared_ptr<nalvo::core::Timing> timing = std::make_shared<SteppedTiming>()) {
    return std::make_shared<MetricsStore>(kMetricsInterval, std::move(timing), counting_clock());
}

void collect(openstack::OpenStackClient& client, MetricsStore& store) {
    // Blocks until the collection is over. Nothing is returned, since a failure is recorded in the
    // store as its error.
    run_task(collect_sample(client, store), test_runtime());
}

TEST(Metrics, ASampleCountsTheProjectAndKeepsOnlyPlainFigures) {
    OpenStackCloud cloud;
    auto server = [](const char* status) {
        return json{{"id", status}, {"name", "s"}, {"status", status}, {"addresses", json::object()}};
    };
    // Three of the six statuses contain BUILD but only two are to be counted as building, so a
    // plain substring match would be wrong. The empty status counts in the total alone.
    cloud.peer.replace("GET", "/compute/servers/detail",
                       ScriptedAnswer::json(200, json{{"servers",
                                                       {server("ACTIVE"), server("BUILD"), server("REBUILD"),
                                                        server("BUILDING"), server("ERROR"), server("")}}}
                                                     .dump()));
    // A shared network counts although another project owns it, a foreign unshared one does not:
    // two of three.
    cloud.peer.replace("GET", "/network/v2.0/networks", ScriptedAnswer::json(200, R"({"networks":[
        {"id":"n1","name":"own","project_id":"p1"},
        {"id":"n2","name":"shared","project_id":"other","shared":true},
        {"id":"n3","name":"foreign","project_id":"other"}]})"));
    // The subnets name no project, so their network decides: s1 is on the counted n1, s2 on the
    // foreign n3.
    cloud.peer.replace("GET", "/network/v2.0/subnets", ScriptedAnswer::json(200, R"({"subnets":[
        {"id":"s1","name":"a","network_id":"n1","cidr":"10.0.0.0/24"},
        {"id":"s2","name":"b","network_id":"n3","cidr":"10.1.0.0/24"}]})"));
    cloud.peer.replace("GET", "/network/v2.0/routers", ScriptedAnswer::json(200, R"({"routers":[
        {"id":"r1","name":"own","project_id":"p1"},{"id":"r2","name":"foreign","project_id":"other"}]})"));
    cloud.peer.replace("GET", "/network/v2.0/ports", ScriptedAnswer::json(200, R"({"ports":[
        {"id":"a","network_id":"n1","device_id":"","device_owner":"","project_id":"p1","status":"ACTIVE"},
        {"id":"b","network_id":"n1","device_id":"","device_owner":"","project_id":"p1","status":"DOWN"},
        {"id":"c","network_id":"n1","device_id":"","device_owner":"","project_id":"p1","status":""}]})"));
    // Only integers from 0 to 2^63-1 are figures.
    cloud.peer.on("GET", "/compute/limits", ScriptedAnswer::json(200, R"({"limits":{"absolute":{
        "totalInstancesUsed":-1,"maxTotalInstances":2.5,"totalCoresUsed":"5","maxTotalCores":9223372036854775808,
        "totalRAMUsed":0,"maxTotalRAMSize":9223372036854775807}}})"));
    // Refused host statistics leave the host figures null and do not fail the sample.
    cloud.peer.on("GET", "/compute/os-hypervisors/statistics", ScriptedAnswer::json(403, "{}"));

    auto store = new_store();
    collect(*cloud.client, *store);
    auto doc = store->metrics_json(std::nullopt);
    ASSERT_EQ(doc["samples"].size(), 1u) << doc.dump();
    EXPECT_EQ(doc["error"], nullptr);
    EXPECT_EQ(doc["interval_s"], 30);
    // The RAM figures are the two ends of the range and are kept. The values -1, 2.5, the text "5"
    // and 2^63 are not figures and become null rather than 0, which would read as a real count.
    EXPECT_EQ(doc["samples"][0], (json{{"cores_max", nullptr},
                                       {"cores_used", nullptr},
                                       {"host_disk_gb", nullptr},
                                       {"host_disk_used_gb", nullptr},
                                       {"host_mem_mb", nullptr},
                                       {"host_mem_used_mb", nullptr},
                                       {"host_vcpus", nullptr},
                                       {"host_vcpus_used", nullptr},
                                       {"instances_max", nullptr},
                                       {"instances_used", nullptr},
                                       {"networks", 2},
                                       {"ports", 3},
                                       {"ports_down", 1},
                                       {"ram_max_mb", 9223372036854775807ull},
                                       {"ram_used_mb", 0},
                                       {"routers", 1},
                                       {"servers", 6},
                                       {"servers_active", 1},
                                       {"servers_build", 2},
                                       {"servers_error", 1},
                                       {"subnets", 1},
                                       {"ts_ms", 1000}}));
}

TEST(Metrics, TheRingKeepsTheLast240AndNeverGrows) {
    OpenStackCloud cloud;
    auto store = new_store();
    // One collection more than the ring holds: times run from 1000 to 241000, and the sample at
    // 1000 makes room.
    for (int i = 0; i < 241; ++i) collect(*cloud.client, *store);
    auto samples = store->metrics_json(std::nullopt)["samples"];
    ASSERT_EQ(samples.size(), 240u);
    EXPECT_EQ(samples.front()["ts_ms"], 2000);  // the first one is gone
    EXPECT_EQ(samples.back()["ts_ms"], 241000);
    EXPECT_EQ(store->capacity(), kMetricsCapacity);
    // `since` keeps what is newer than it.
    EXPECT_EQ(store->metrics_json(241000)["samples"], json::array());
    // The bound itself is excluded: 240000 leaves only the sample at 241000.
    EXPECT_EQ(store->metrics_json(240000)["samples"].size(), 1u);
    EXPECT_EQ(store->metrics_json(0)["samples"].size(), 240u);
}

TEST(Metrics, AFailedReadIsTheErrorUntilTheNextSuccess) {
    OpenStackCloud cloud;
    auto store = new_store();
    collect(*cloud.client, *store);
    // One failing read of this kind spoils the whole collection: no partial sample is kept.
    cloud.peer.replace("GET", "/network/v2.0/routers", ScriptedAnswer::json(500, "boom"));
    collect(*cloud.client, *store);
    auto doc = store->metrics_json(std::nullopt);
    EXPECT_EQ(doc["samples"].size(), 1u);  // the earlier sample stays
    ASSERT_TRUE(doc["error"].is_string());
    EXPECT_NE(doc["error"].get<std::string>().find("500"), std::string::npos) << doc["error"];
    cloud.peer.replace("GET", "/network/v2.0/routers", ScriptedAnswer::json(200, R"({"routers":[]})"));
    collect(*cloud.client, *store);
    doc = store->metrics_json(std::nullopt);
    EXPECT_EQ(doc["error"], nullptr);
    EXPECT_EQ(doc["samples"].size(), 2u);
}

TEST(Metrics, ACollectionThatStraddlesAProjectSwitchKeepsNothing) {
    // Runs once with a held success and once with a held failure, as an outdated error must be
    // dropped just like an outdated sample.
    for (bool fails : {false, true}) {
        TestDaemon td;
        ASSERT_TRUE(td.start());
        auto& backend = *td.d().backend();
        // A store apart from the daemon's own, so the daemon's sampler cannot add to it.
        auto store = new_store();
        auto hold = std::make_shared<Hold>();
        ScriptedAnswer held =
            fails ? ScriptedAnswer::json(500, "{}") : ScriptedAnswer::json(200, R"({"items":[]})");
        held.hold_head = hold;
        td.service.replace("GET", std::string(kScope) + "/servers", held);
        auto done = nalvo::testing::start_task(collect_sample(*td.parts().projects->client(), *store),
                                               test_runtime());
        // The switch must wait until the request has arrived; earlier, the collection could begin
        // under p2 and rightly keep its sample.
        ASSERT_TRUE(hold->wait_reached());
        openstack::set_vqns_context(backend, {"p2", "Two", "r1", "Region One"});
        hold->release();
        done.get();
        auto doc = store->metrics_json(std::nullopt);
        EXPECT_EQ(doc["samples"], json::array()) << fails;
        EXPECT_EQ(doc["error"], nullptr) << fails;
    }
}

TEST(Metrics, ASwitchedContextShowsNoSamplesAtOnce) {
    auto timing = std::make_shared<SteppedTiming>();
    TestDaemon td;
    StartInputs in;
    in.timing = timing;
    ASSERT_TRUE(td.start(in));
    ASSERT_TRUE(timing->wait_sleeping(1));  // the sampler's first collection is in
    EXPECT_EQ(body_json(call(td.d(), "GET", "/api/metrics"))["samples"].size(), 1u);
    td.parts().metrics->record_error("old");
    openstack::set_vqns_context(*td.d().backend(), {"p2", "Two", "r2", "Region Two"});
    // The stepped time has not moved since the switch, so no further scheduled collection is
    // behind the empty list.
    auto doc = body_json(call(td.d(), "GET", "/api/metrics"));
    EXPECT_EQ(doc["samples"], json::array());
    EXPECT_EQ(doc["error"], nullptr);
}

TEST(Metrics, ForcedCollectionsAreTwoSecondsApartAtLeast) {
    auto timing = std::make_shared<SteppedTiming>();
    TestDaemon td;
    StartInputs in;
    in.timing = timing;
    ASSERT_TRUE(td.start(in));
    ASSERT_TRUE(timing->wait_sleeping(1));
    // Both a throttled and a real collection answer 200, so requests reaching the service API tell
    // them apart. The sampler is asleep by now and adds none.
    auto collected = [&] {
        const auto before = td.service.request_count();
        EXPECT_EQ(call(td.d(), "POST", "/api/metrics/sample").status, 200u);
        return td.service.request_count() > before;
    };
    // No stepped time has passed since the sampler's own collection, so that one does not count
    // for the throttle.
    EXPECT_TRUE(collected());
    timing->advance(std::chrono::seconds(1));
    EXPECT_FALSE(collected());
    timing->advance(std::chrono::seconds(1));
    // Two seconds after the last accepted one; the refused call in between did not restart the
    // wait.
    EXPECT_TRUE(collected());
}

TEST(Metrics, TheSamplerEndsOnceTheStateIsGone) {
    OpenStackCloud cloud;
    auto timing = std::make_shared<SteppedTiming>();
    auto store = new_store(timing);
    auto sampler = boost::asio::co_spawn(test_runtime().executor(), run_metrics_sampler(store, cloud.client),
                                         boost::asio::use_future);
    ASSERT_TRUE(timing->wait_sleeping(1));
    // Advancing only once the sampler sleeps makes sure that the step wakes it.
    timing->advance(kMetricsInterval);
    ASSERT_TRUE(timing->wait_sleeping(1));
    EXPECT_EQ(store->metrics_json(std::nullopt)["samples"].size(), 2u);
    const auto seen = cloud.peer.request_count();
    // Drops the test's reference while the sampler sleeps; on waking it must end without another
    // read.
    store.reset();
    timing->advance(kMetricsInterval);
    // The bound is in real time, so a sampler that goes on fails the test instead of hanging it.
    EXPECT_EQ(sampler.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_EQ(cloud.peer.request_count(), seen);
}

}  // namespace
}  // namespace vqn::daemon::testing
