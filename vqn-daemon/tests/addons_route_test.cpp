// GET /api/addons over a started daemon: the store read from the folder, the same store the agent's
// add-on tools change (also while the route reads it), and a state without a store.
#include <fstream>
#include <thread>

#include "core/files.hpp"
#include "daemon_fixture.hpp"

namespace vqn::daemon::testing {
namespace {

// Creates the parent folder first, because opening an ofstream does not make missing directories.
// The stream is a temporary, so it is flushed and closed before the function returns and the text
// can be read at once.
void write_text(const std::filesystem::path& p, const std::string& text) {
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}

TEST(AddonsRoute, AnswersTheStoreInItsOrderWithSortedMembers) {
    TestDaemon td;
    // The file is in place before start(). Its rows are out of order on purpose: created_ms 9
    // comes before 3, and "z" before "a" in the config, so the answer shows which order is kept
    // and which is sorted.
    write_text(data_folder(td.dir) / "addons.json", R"([
      {"id":"addon-waf-2","kind":"waf","name":"edge","scope":"project","scope_id":"p1","status":"active",
       "created_ms":9,"config":{"z":1,"a":2}},
      {"id":"addon-ids-1","kind":"ids","name":"ids","scope":"tenant","scope_id":"t1","status":"active",
       "created_ms":3,"config":{}}])");
    ASSERT_TRUE(td.start());
    auto a = call(td.d(), "GET", "/api/addons");
    EXPECT_EQ(a.status, 200u);
    // Compared as text, since comparing parsed JSON would ignore the order of members. Rows keep
    // the order of the file, while the keys inside each object come out sorted.
    EXPECT_EQ(
        a.body,
        R"({"addons":[{"config":{"a":2,"z":1},"created_ms":9,"id":"addon-waf-2","kind":"waf","name":"edge",)"
        R"("scope":"project","scope_id":"p1","status":"active"},{"config":{},"created_ms":3,"id":"addon-ids-1",)"
        R"("kind":"ids","name":"ids","scope":"tenant","scope_id":"t1","status":"active"}]})");
    // The same request with the last argument false must be refused, so the list is not open to
    // every caller.
    EXPECT_EQ(call(td.d(), "GET", "/api/addons", {}, {}, false).status, 401u);
}

// Parallel team jobs deploy through their own copies of the registry while the pages read the list.
TEST(AddonsRoute, DeploysFromParallelJobsAndTheRouteSeeOneStore) {
    TestDaemon td;
    ASSERT_TRUE(td.start());
    const agent::ToolHandle deploy = td.parts().agents->tools().lookup("addon_deploy");
    ASSERT_TRUE(deploy);
    constexpr int kJobs = 4;
    constexpr int kEach = 10;
    // The futures are collected without waiting, so deploys can still be running during the reads
    // below.
    std::vector<std::future<Result<json>>> calls;
    for (int j = 0; j < kJobs; ++j) {
        for (int i = 0; i < kEach; ++i) {
            // Each job and index pair gives its own name, from fw-0-0 to fw-3-9, so no two deploys
            // ask for the same add-on.
            json args = {{"kind", "firewall"},
                         {"name", "fw-" + std::to_string(j) + "-" + std::to_string(i)},
                         {"scope", "project"},
                         {"scope_id", "p1"}};
            calls.push_back(
                nalvo::testing::start_task(deploy->call(std::move(args)), nalvo::testing::test_runtime()));
        }
    }
    std::size_t last_seen = 0;
    for (int k = 0; k < 20; ++k) {
        auto listed = body_json(call(td.d(), "GET", "/api/addons"));
        const std::size_t n = listed["addons"].size();
        EXPECT_GE(n, last_seen);  // the list only grows while nothing is removed
        last_seen = n;
    }
    // get() blocks until its deploy has ended. After this loop nothing changes the store, so the
    // answer and the file can be compared exactly.
    for (auto& c : calls) EXPECT_TRUE(c.get());

    const json answered = body_json(call(td.d(), "GET", "/api/addons"))["addons"];
    // 4 jobs of 10 make 40 rows; a write that overwrote another job's row would leave fewer.
    EXPECT_EQ(answered.size(), std::size_t{kJobs * kEach});
    auto file =
        agent::parse_addons_file(nalvo::core::read_file(data_folder(td.dir) / "addons.json").value_or(""));
    ASSERT_TRUE(file) << file.error().message;
    // Array equality also compares positions, so the file and the route must agree on the order of
    // rows.
    json from_file = json::array();
    for (const auto& a : *file) from_file.push_back(agent::addon_json(a));
    EXPECT_EQ(from_file, answered);
}

TEST(AddonsRoute, WithoutAStoreTheListIsEmpty) {
    TempDir dir;
    DaemonAssembly state;
    state.runtime = &nalvo::testing::test_runtime();
    state.timing = std::make_shared<nalvo::testing::SteppedTiming>();
    state.metrics =
        std::make_shared<MetricsStore>(kMetricsInterval, state.timing, [] { return std::int64_t{5}; });
    state.access_key = std::string(64, 'a');
    auto served = serve_assembled_daemon_for_test(state);
    ASSERT_TRUE(served) << served.error().full();
    auto a = call(*served, "GET", "/api/addons");
    EXPECT_EQ(a.status, 200u);
    // A missing store still answers 200 with an empty array, so a page can loop over "addons"
    // without a special case.
    EXPECT_EQ(a.body, R"({"addons":[]})");
}

}  // namespace
}  // namespace vqn::daemon::testing
