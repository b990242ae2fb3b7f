// The index reader on small fixtures and the level lookup on the embedded index.
#include "vqn-compliance/index.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {
using namespace vqn::compliance;

// The embedded index holds levels 1 to 5, and a number outside them gives a null pointer, which
// callers have to test for. The sections run two ahead of the levels: level 1 is section 3, level
// 5 is section 7. The equal addresses show that load_index() hands out one shared value.
TEST(IndexLevel, FindsOnlyTheFiveLevels) {
    for (unsigned level : {0u, 6u, 255u, 256u}) EXPECT_EQ(index_level(level), nullptr) << level;
    ASSERT_NE(index_level(1), nullptr);
    EXPECT_EQ(index_level(1)->section, "3");
    EXPECT_EQ(index_level(5)->section, "7");
    EXPECT_EQ(&load_index(), &load_index());
}

// A record may be written as an object or as an array of its members in order. An array must have
// the full length, even where the missing member, such as the clauses of a level, could be taken
// as empty; in an object a clause may leave out its domain.
TEST(IndexReader, RecordsFaultsAndOptionalDomain) {
    struct Case {
        const char* text;
        const char* error;  // piece of the error; empty: reads
        const char* why;
    } cases[] = {
        {R"({"standard": "S", "title": "T", "levels": {"1": {"section": "3", "domains": [],
            "clauses": [{"id": "3.1.2.1", "domain": null, "title": "a"}, {"id": "3.1.2.2", "title": "b"}]}}})",
         "", "a clause whose domain is null or absent"},
        {R"(["S", "T", {"1": ["3", [["3.1", "risk", "R"]], [["3.1.2.1", "risk", "a"]]]}])", "",
         "every record as an array"},
        {R"(["S", "T"])", "invalid length 2, expected struct Index with 3 elements", "a short index"},
        {R"({"standard": "S", "title": "T", "levels": {"1": ["3", []]}})",
         "expected struct Level with 3 elements", "a short level"},
        {R"({"standard": "S", "title": "T", "levels": {"1": {"section": "3", "domains": [["3.1", "risk"]],
            "clauses": []}}})",
         "expected struct Domain with 3 elements", "a short domain"},
        {R"({"standard": "S", "title": "T", "levels": {"1": {"section": "3", "domains": [],
            "clauses": [["3.1.2.1", "risk"]]}}})",
         "expected struct Clause with 3 elements", "a short clause"},
        {R"({"standard": "S", "title": "T", "title": "U", "levels": {}})", "duplicate field `title`",
         "a member twice"},
        {R"({"standard": "S", "title": "T", "levels": {"1": {"section": 3, "domains": [], "clauses": []}}})",
         "invalid type: integer `3`, expected a string", "a number where text belongs"},
        {R"({"standard": "S", "title": "T", "levels": {}} {})", "parse error", "trailing text"},
    };
    for (const auto& c : cases) {
        auto ix = parse_index(c.text);
        if (std::string(c.error).empty()) {
            EXPECT_TRUE(ix.has_value()) << c.why << ": " << (ix ? "" : ix.error().message);
        } else {
            // Ends the test at the first text wrongly accepted, because the next line reads the
            // error, which exists just when parsing failed.
            ASSERT_FALSE(ix.has_value()) << c.why;
            EXPECT_NE(ix.error().message.find(c.error), std::string::npos)
                << c.why << ": " << ix.error().message;
        }
    }
    // Relies on the first case staying first: its two clauses, one with a null domain and one
    // without the member, must both end up with no domain.
    auto ix = parse_index(cases[0].text);
    ASSERT_TRUE(ix.has_value());
    const Level* l = index_level(*ix, 1);
    ASSERT_NE(l, nullptr);
    EXPECT_FALSE(l->clauses[0].domain.has_value());
    EXPECT_FALSE(l->clauses[1].domain.has_value());
}

// Levels are a map and not a record, so a repeated key is no error here, whereas a repeated title
// above is. The later value replaces the earlier one whole, giving section "4".
TEST(IndexReader, RepeatedLevelKeyKeepsTheLater) {
    auto ix = parse_index(R"({"standard": "S", "title": "T", "levels": {
        "2": {"section": "old", "domains": [], "clauses": []},
        "2": {"section": "4", "domains": [], "clauses": []}}})");
    ASSERT_TRUE(ix.has_value()) << ix.error().message;
    EXPECT_EQ(index_level(*ix, 2)->section, "4");
}

}  // namespace
