// audit_recent over logs written for the case (limits, torn and odd lines, counts) and
// metrics_snapshot over a metrics store with and without samples.
#include "vqn-daemon/team_tools.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "core/testing/run_task.hpp"
#include "core/testing/stepped_timing.hpp"
#include "core/testing/temp_dir.hpp"

namespace vqn::daemon {
namespace {

using json = nlohmann::json;
using nalvo::testing::TempDir;

// Runs the tool's asynchronous call to its end on the test runtime, so the tests read a plain
// value. A failed call marks the test as failed but does not stop it: the caller gets a null json
// and goes on.
json call(const agent::ToolHandle& tool, json arguments) {
    auto got = nalvo::testing::run_task(tool->call(std::move(arguments)), nalvo::testing::test_runtime());
    // The error is read only when the check fails, as the streamed part is not evaluated
    // otherwise.
    EXPECT_TRUE(got) << got.error().message;
    return got.value_or(json());
}

// `n` records numbered 1..n, oldest first, each approved and low risk.
std::string numbered_log(int n) {
    // Each record ends with a newline, so no line of this log is torn. The last one, `n`, is the
    // newest; an `n` of 0 gives an empty text.
    std::string text;
    for (int i = 1; i <= n; ++i)
        text += R"({"decision":"approved","ok":true,"risk":"safe","tool":"t)" + std::to_string(i) + "\"}\n";
    return text;
}

// Replaces any earlier audit.jsonl in `dir` and returns its path. The fixed name lets a test open
// the same log again without writing it twice.
std::filesystem::path write_log(const TempDir& dir, const std::string& text) {
    const auto path = dir / "audit.jsonl";
    // The stream is a temporary, closed at the end of this statement, so the text is on disk
    // before a tool opens the path.
    std::ofstream(path, std::ios::binary) << text;
    return path;
}

TEST(AuditRecent, TheLimitIsClampedAndOddValuesGiveTheDefault) {
    TempDir dir;
    // 600 records are more than the cap of 500, so the case with limit 1000 shows the cap and not
    // the end of the log.
    auto tool = audit_recent_tool(write_log(dir, numbered_log(600)), nalvo::testing::test_runtime());
    struct Case {
        const char* why;
        json arguments;
        std::size_t count;
    };
    // Whole numbers from 0 up are moved into 1 to 500, so 0 gives 1 and 1000 gives 500. A
    // negative, text or fractional limit is not clamped but replaced by the default of 50.
    const Case cases[] = {
        {"no limit", json::object(), 50},
        {"no arguments at all", json(), 50},
        {"0 reads one", json{{"limit", 0}}, 1},
        {"3", json{{"limit", 3}}, 3},
        {"1000 reads at most 500", json{{"limit", 1000}}, 500},
        {"a negative limit", json{{"limit", -1}}, 50},
        {"a limit as text", json{{"limit", "5"}}, 50},
        {"a fractional limit", json{{"limit", 2.5}}, 50},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        const json got = call(tool, c.arguments);
        EXPECT_EQ(got["count"], c.count);
        // Every record is approved, so this one count must equal the total. The extra parentheses
        // keep the comma inside the braces from splitting the macro's arguments.
        EXPECT_EQ(got["by_decision"], (json{{"approved", c.count}}));
        // `recent` holds at most ten records whatever the limit: limit 3 gives 3, limit 500 still
        // gives 10.
        EXPECT_EQ(got["recent"].size(), std::min<std::size_t>(c.count, 10));
        EXPECT_EQ(got["recent"][0]["tool"], "t600");  // newest first
    }
    EXPECT_EQ(tool->risk(json()), agent::Risk::Safe);
    EXPECT_EQ(
        tool->parameters(),
        json::parse(
            R"({"type":"object","properties":{"limit":{"type":"integer","minimum":1,"maximum":500}}})"));
}

TEST(AuditRecent, NoLogIsAnEmptyLog) {
    const json empty = {{"by_decision", json::object()},
                        {"by_risk", json::object()},
                        {"count", 0},
                        {"failed", 0},
                        {"recent", json::array()}};
    TempDir dir;
    // With no path at all the result keeps its full shape, with zeros and empty containers, so a
    // reader needs no special case.
    EXPECT_EQ(call(audit_recent_tool(std::nullopt, nalvo::testing::test_runtime()), json::object()), empty);
    EXPECT_EQ(call(audit_recent_tool(dir / "missing.jsonl", nalvo::testing::test_runtime()), json::object()),
              empty);
    EXPECT_EQ(call(audit_recent_tool(write_log(dir, ""), nalvo::testing::test_runtime()), json::object()),
              empty);
    // A folder where the log should be: a read error, read as no log.
    EXPECT_EQ(call(audit_recent_tool(dir.path(), nalvo::testing::test_runtime()), json::object()), empty);
}

TEST(AuditRecent, CountsByDecisionRiskAndFailure) {
    TempDir dir;
    // Seven records, a blank line and a torn end. The "?" groups take a missing or non-text value:
    // for the decision these are c, d and [1,2]; for the risk, d and [1,2].
    const std::string text = R"({"decision":"approved","risk":"high","ok":false,"tool":"a"})"
                             "\n"
                             R"({"decision":"rejected","risk":"medium","ok":null,"tool":"b"})"
                             "\n\n"
                             R"({"risk":"safe","ok":true,"tool":"c"})"
                             "\n"
                             R"({"decision":5,"risk":null,"ok":"false","tool":"d"})"
                             "\n"
                             R"({"decision":"blocked","risk":"high","tool":"e"})"
                             "\n"
                             R"([1,2])"
                             "\n"
                             R"({"decision":"approved","risk":"high","ok":false,"tool":"f"})"
                             "\n"
                             R"({"ts_ms":17,"tool":"torn)";  // the last line is being written
    auto got =
        call(audit_recent_tool(write_log(dir, text), nalvo::testing::test_runtime()), json{{"limit", 50}});
    EXPECT_EQ(got["count"], 7);  // the torn line is skipped and not counted; [1,2] is JSON
    EXPECT_EQ(got["by_decision"], (json{{"?", 3}, {"approved", 2}, {"blocked", 1}, {"rejected", 1}}));
    EXPECT_EQ(got["by_risk"], (json{{"?", 2}, {"high", 3}, {"medium", 1}, {"safe", 1}}));
    EXPECT_EQ(got["failed"], 2);  // only ok false: null, "false" and a missing ok are not failures
    // Stops the test on a wrong size, since the lookups below rely on seven entries. Newest first
    // they are f, [1,2], e, d, c, b, a.
    ASSERT_EQ(got["recent"].size(), 7u);
    EXPECT_EQ(got["recent"][0]["tool"], "f");
    EXPECT_EQ(got["recent"][1], json::parse("[1,2]"));
    EXPECT_EQ(got["recent"][6]["tool"], "a");

    // The limit counts records, not lines: the torn and blank lines do not use it up.
    auto two =
        call(audit_recent_tool(dir / "audit.jsonl", nalvo::testing::test_runtime()), json{{"limit", 2}});
    // Had the torn line used up one of the two places, only f would be left and the count would be
    // 1.
    EXPECT_EQ(two["count"], 2);
    EXPECT_EQ(two["recent"][1], json::parse("[1,2]"));
}

// The log has 25 records, the limit is 20 and the list holds ten. Three different numbers show
// that `count` follows the limit and not the length of the list.
TEST(AuditRecent, RecentIsTheTenNewest) {
    TempDir dir;
    auto got = call(audit_recent_tool(write_log(dir, numbered_log(25)), nalvo::testing::test_runtime()),
                    json{{"limit", 20}});
    EXPECT_EQ(got["count"], 20);
    ASSERT_EQ(got["recent"].size(), 10u);
    // Runs from t25 at index 0 down to t16 at index 9.
    for (int i = 0; i < 10; ++i) EXPECT_EQ(got["recent"][i]["tool"], "t" + std::to_string(25 - i));
}

// A fresh store for each test with a clock fixed at 1000, so no result depends on real time.
// Samples come only from the tests' own `record` calls. The interval shows up as `interval_s` 30
// in the expected results.
std::shared_ptr<MetricsStore> store() {
    return std::make_shared<MetricsStore>(kMetricsInterval, std::make_shared<nalvo::testing::SteppedTiming>(),
                                          [] { return std::int64_t{1000}; });
}

TEST(MetricsSnapshot, NoSamplesGiveNulls) {
    auto s = store();
    auto tool = metrics_snapshot_tool(s);
    // With no samples the maxima are null, not 0, which would read as a measured figure.
    EXPECT_EQ(call(tool, json()),
              json::parse(R"({"error":null,"history":{"interval_s":30,"max_cores_used":null,
        "max_ram_used_mb":null,"max_servers":null,"samples":0},"latest":null})"));
    // The tool was made before this error, so the next call shows that it reads the shared store
    // anew each time.
    s->record_error("cloud down");
    EXPECT_EQ(call(tool, json())["error"], "cloud down");
    EXPECT_EQ(tool->risk(json()), agent::Risk::Safe);
}

// The maxima come from different samples: 4 servers and 8 cores from `a`, 2048 MB from `b`. A
// figure a sample lacks is passed over, yet that sample still counts in `samples`.
TEST(MetricsSnapshot, MaximaOnlyOverTheSamplesThatHaveTheFigure) {
    auto s = store();
    Sample a;
    a.ts_ms = 1;
    a.servers = 4;
    a.cores_used = 8;
    Sample b;
    b.ts_ms = 2;
    b.servers = 2;
    b.ram_used_mb = 2048;  // no cores figure in this one
    Sample c;
    c.ts_ms = 3;
    c.servers = 3;
    c.cores_used = 6;
    // Recorded oldest first, so `c` is the latest both by order and by `ts_ms`.
    for (const Sample& x : {a, b, c}) s->record(x);
    const json got = call(metrics_snapshot_tool(s), json());
    EXPECT_EQ(got["history"], json::parse(R"({"interval_s":30,"max_cores_used":8,"max_ram_used_mb":2048,
        "max_servers":4,"samples":3})"));
    EXPECT_EQ(got["latest"]["ts_ms"], 3);
    // The latest sample keeps its own 6 cores beside the maximum of 8.
    EXPECT_EQ(got["latest"]["cores_used"], 6);
    EXPECT_EQ(got["error"], nullptr);
}

}  // namespace
}  // namespace vqn::daemon
