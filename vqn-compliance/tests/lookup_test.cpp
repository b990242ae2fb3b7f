// The standard lookup route's query-string conversion and its answers, at the level that the
// compliance settings hold when they are called.
#include "vqn-compliance/lookup.hpp"

#include <gtest/gtest.h>

#include "core/testing/run_task.hpp"
#include "vqn-compliance/query.hpp"

namespace vqn::compliance {
namespace {

namespace route = nalvo::core::route;
using nalvo::testing::run_task;
using nalvo::testing::test_runtime;
using nlohmann::json;

// Only the level is set, written straight to the field; the shared pointer lets a test change the
// level between two calls on the same state.
std::shared_ptr<ComplianceState> state_at(std::uint8_t level) {
    auto state = std::make_shared<ComplianceState>(test_runtime());
    state->level = level;
    return state;
}

// Runs the handler to its end on the test runtime before returning. The two checks are non-fatal,
// but json::parse throws on a body that is not JSON, which ends the test.
json standard(const std::shared_ptr<ComplianceState>& state, std::string query) {
    const route::Answer a =
        run_task(compliance_standard(state, route::Request{.query = std::move(query)}), test_runtime());
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.content_type, "application/json");
    return json::parse(a.body);
}

TEST(StandardRoute, QueryStringsBecomeParameters) {
    struct Case {
        std::string_view query;
        json params;
    };
    // Only "1" and "true" switch a flag on; "TRUE" and "yes" give false. A level that does not
    // read is left out, while such a limit becomes 0. 18446744073709551616 is 2^64, one more than
    // 64 bits hold, so it counts as unreadable. Of a repeated key the last one wins, and an
    // unknown key stays as a string.
    const Case cases[] = {
        {"", json::object()},
        {"outline=1", {{"outline", true}}},
        {"outline=true", {{"outline", true}}},
        {"outline=yes&full=TRUE&compare=0", {{"compare", false}, {"full", false}, {"outline", false}}},
        {"level=", json::object()},  // does not read: the current level applies
        {"level=x", json::object()},
        {"level=0", json::object()},
        {"level=+3", json::object()},  // the form made the "+" a space
        {"level=%2B3", {{"level", 3}}},
        {"level=18446744073709551616", json::object()},
        {"level=9", {{"level", 9}}},  // kb_query clamps
        {"limit=x", {{"limit", 0}}},  // kb_query makes 0 one hit
        {"id=A.3.2&id=2.1.5", {{"id", "2.1.5"}}},
        {"query=nh%E1%BA%ADt+k%C3%BD&kind=clause&extra=1",
         {{"extra", "1"}, {"kind", "clause"}, {"query", "nhật ký"}}},
    };
    for (const auto& k : cases) EXPECT_EQ(standard_query_params(k.query), k.params) << k.query;
}

TEST(StandardRoute, AnswersAtTheCurrentLevel) {
    auto state = state_at(4);
    EXPECT_EQ(standard(state, ""), kb_query(json::object(), 4)) << "no query: the usage answer";
    EXPECT_TRUE(standard(state, "outline=1").contains("outline"));
    // The usage answer holds an outline too, so only a missing "usage" shows that the outline
    // itself was asked for.
    EXPECT_FALSE(standard(state, "outline=1").contains("usage"));
    EXPECT_TRUE(standard(state, "outline=yes").contains("usage"));
    EXPECT_EQ(standard(state, "level=x")["level"], 4);
    EXPECT_EQ(standard(state, "level=+3")["level"], 4);
    // "%2B" decodes to a plus sign and "+3" reads as 3, whereas a bare "+" turns into a space and
    // the state's 4 stays.
    EXPECT_EQ(standard(state, "level=%2B3")["level"], 3);
    EXPECT_EQ(standard(state, "query=sao+l%C6%B0u&limit=x")["results"].size(), 1u);
    const json by_id = standard(state, "id=A.3.2&id=2.1.5");
    // Stops here on no results, as indexing a const empty array is undefined.
    ASSERT_FALSE(by_id["results"].empty());
    EXPECT_EQ(by_id["results"][0]["id"], "2.1.5");

    // The level is read at each call.
    state->level = 2;
    EXPECT_EQ(standard(state, "")["level"], 2);
}

}  // namespace
}  // namespace vqn::compliance
