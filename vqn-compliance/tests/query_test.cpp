// Answers of the standard query on the embedded standard, its clamps and precedence, the result
// cutting and json_get.
#include "vqn-compliance/query.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>

#include "core/unicode.hpp"

namespace {
using namespace vqn::compliance;
using nlohmann::json;

// nlohmann::json keeps object keys sorted, so expected key lists must be written in byte order and
// not in the order the answer was built.
std::vector<std::string> keys_of(const json& j) {
    std::vector<std::string> out;
    for (const auto& [k, v] : j.items()) out.push_back(k);
    return out;
}
// Keeps the order of the answer, so comparisons also pin the ranking or document order. at throws
// if "results" or an "id" is missing.
std::vector<std::string> result_ids(const json& answer) {
    std::vector<std::string> out;
    for (const auto& r : answer.at("results")) out.push_back(r.at("id"));
    return out;
}
using Keys = std::vector<std::string>;

// The usage answer is what remains when no id, outline or query is given. It still carries the
// outline of the effective level, so a caller sees the level in two places.
TEST(KbQuery, UsageAnswerForTheEffectiveLevel) {
    const json a = kb_query(json::object(), 3);
    EXPECT_EQ(keys_of(a), (Keys{"level", "note", "outline", "usage"}));
    EXPECT_EQ(a["level"], 3);
    EXPECT_EQ(a["note"], kQueryNote);
    EXPECT_EQ(
        a["usage"],
        "id=\"5.12.2.4\" (yêu cầu) | id=\"5.12\" (cả nhóm) | id=\"A.3.2\" (Phụ lục A) | id=\"2.1.5\" (thuật "
        "ngữ) | "
        "id=\"SIEM\" (viết tắt); id + compare=true: cùng yêu cầu ở các cấp độ; query=\"từ khoá\" (level, "
        "all_levels, kind, limit, full); outline=true: mục lục cấp độ.");
    EXPECT_EQ(a["outline"]["level"], 3);
    EXPECT_EQ(kb_query(json(nullptr), 2)["level"], 2) << "parameters that are not an object count as none";
    EXPECT_EQ(kb_query(json::array({1}), 4)["level"], 4);
    // Levels run from 1 to 5, and the caller's own level goes through the same clamp as the
    // parameter: 0 becomes 1 and 9 becomes 5.
    EXPECT_EQ(kb_query(json::object(), 0)["level"], 1) << "the current level is clamped too";
    EXPECT_EQ(kb_query(json::object(), 9)["level"], 5);
}

TEST(KbQuery, OutlineOfALevel) {
    // The level parameter, 3, takes precedence over the current level, 1.
    const json a = kb_query({{"outline", true}, {"level", 3}}, 1);
    EXPECT_EQ(keys_of(a), (Keys{"note", "outline"}));
    const json& o = a["outline"];
    EXPECT_EQ(keys_of(o), (Keys{"annex_a", "groups", "level", "section", "standard", "title"}));
    EXPECT_EQ(o["standard"], "TCVN 14423:2026");
    // The section number is the level plus 2: level 3 is section 5, and the comparison test below
    // likewise goes from 3.x for level 1 to 7.x for level 5.
    EXPECT_EQ(o["section"], "5");
    EXPECT_EQ(o["title"], "Yêu cầu cơ bản đối với hệ thống thông tin cấp độ 3");
    ASSERT_EQ(o["groups"].size(), 17u);
    EXPECT_EQ(keys_of(o["groups"][0]), (Keys{"clauses", "id", "title"}));
    EXPECT_EQ(o["groups"][0]["id"], "5.1");
    EXPECT_EQ(o["groups"][0]["title"], "Quản lý rủi ro an ninh mạng");
    ASSERT_EQ(o["groups"][0]["clauses"].size(), 6u);
    EXPECT_EQ(o["groups"][0]["clauses"][0]["id"], "5.1.2.1");
    EXPECT_EQ(o["groups"][0]["clauses"][5]["id"], "5.1.2.6");
    EXPECT_EQ(keys_of(o["groups"][0]["clauses"][0]), (Keys{"id", "title"}));
    ASSERT_EQ(o["annex_a"].size(), 10u);
    // Entries follow document order. Sorted as text, "A.3.10" would come right after "A.3.1" and
    // not last.
    EXPECT_EQ(o["annex_a"][9]["id"], "A.3.10");
    // kb_outline does not clamp: a level outside 1 to 5 gives no outline. kb_query brings the
    // level into range before it asks for one.
    EXPECT_FALSE(kb_outline(6).has_value());
    EXPECT_FALSE(kb_outline(0).has_value());
}

TEST(KbQuery, WhichAnswerWins) {
    // The set of keys tells which branch answered: "hint" marks a search, "usage" the usage text,
    // and an outline without either the outline itself. The order of precedence is id, outline,
    // query, usage, and a blank or wrongly typed value falls through to the next.
    struct Case {
        json params;
        Keys keys;
        const char* why;
    } cases[] = {
        {{{"id", "   "}, {"outline", true}},
         {"note", "outline"},
         "a blank id is absent: the outline follows"},
        {{{"id", "\t"}, {"query", "sao lưu"}}, {"hint", "level", "note", "results"}, "then the search"},
        {{{"id", " "}}, {"level", "note", "outline", "usage"}, "else the usage"},
        {{{"id", "5.12.2.4"}, {"outline", true}}, {"note", "results"}, "an id wins over outline"},
        {{{"id", "5.12.2.4"}, {"query", "mạng"}}, {"note", "results"}, "and over a query"},
        {{{"id", 5}, {"query", "mạng"}},
         {"hint", "level", "note", "results"},
         "an id that is no string is absent"},
        {{{"outline", "true"}}, {"level", "note", "outline", "usage"}, "only JSON true turns the outline on"},
        {{{"query", "  "}}, {"level", "note", "outline", "usage"}, "a blank query is absent"},
        {{{"query", "mạng"}, {"outline", true}}, {"note", "outline"}, "outline wins over a query"},
    };
    for (const auto& c : cases) EXPECT_EQ(keys_of(kb_query(c.params, 3)), c.keys) << c.why;
}

TEST(KbQuery, LookUpById) {
    // Abbreviations match without regard to case, and one closing point after a clause number is
    // dropped. Section numbers are stricter: "a.3" is not found in a later test.
    EXPECT_EQ(result_ids(kb_query({{"id", "siem"}}, 3)), (Keys{"SIEM"}));
    EXPECT_EQ(result_ids(kb_query({{"id", "5.12.2.4."}}, 3)), (Keys{"5.12.2.4"}));
    // A section number returns all entries beneath it, here those of level 3 although the current
    // level is 1.
    EXPECT_EQ(kb_query({{"id", "5"}}, 1)["results"].size(), 58u);
    EXPECT_EQ(kb_query({{"id", "A.3"}, {"level", 1}, {"kind", "term"}, {"limit", 1}}, 1)["results"].size(),
              10u)
        << "level, kind and limit play no part in an id lookup";

    const json one = kb_query({{"id", "5.12.2.4"}}, 3);
    // This refers into the answer, which is why the answer has a name; the term below is copied
    // out of its temporary instead.
    const json& r = one["results"][0];
    EXPECT_EQ(keys_of(r), (Keys{"domain", "id", "kind", "level", "text", "title"}));
    EXPECT_EQ(r["kind"], "clause");
    EXPECT_EQ(r["level"], 3);
    EXPECT_EQ(r["domain"], "5.12 Quản lý hạ tầng mạng");
    EXPECT_TRUE(r["title"].get<std::string>().starts_with("Kiểm soát truy cập"));
    const json term = kb_query({{"id", "2.1.5"}}, 3)["results"][0];
    // A term belongs to no domain or level, but both members are present as null, so readers need
    // not test for the keys.
    EXPECT_TRUE(term["domain"].is_null());
    EXPECT_TRUE(term["level"].is_null());
    EXPECT_EQ(term["kind"], "term");
}

TEST(KbQuery, CompareAcrossLevels) {
    const json a = kb_query({{"id", " 5.12.2.4 "}, {"compare", true}, {"level", 1}}, 1);
    EXPECT_EQ(result_ids(a), (Keys{"3.12.2.4", "4.12.2.4", "5.12.2.4", "6.12.2.4", "7.12.2.5"}));
    EXPECT_EQ(keys_of(a), (Keys{"note", "results"}));
    // The requirement starts at level 3, so there are three results and not five. Asking from the
    // middle one also finds the lower one.
    EXPECT_EQ(result_ids(kb_query({{"id", "6.3.2.3"}, {"compare", true}}, 3)),
              (Keys{"5.3.2.3", "6.3.2.3", "7.3.2.3"}));
}

TEST(KbQuery, NotFoundQuotesTheIdAsGiven) {
    // The id in the error is the text as received, blanks and points included, even where the
    // lookup trimmed it first.
    struct Case {
        json params;
        const char* id;
    } cases[] = {
        {{{"id", "5.12.2.4."}, {"compare", true}}, "5.12.2.4."},  // compare does not drop the point
        {{{"id", " 5.12 "}, {"compare", true}}, " 5.12 "},        // a group is not a clause
        {{{"id", "2.1.5"}, {"compare", true}}, "2.1.5"},          // nor a term
        {{{"id", "9.9.9"}}, "9.9.9"},
        {{{"id", "a.3"}}, "a.3"},
        {{{"id", "..."}}, "..."},
    };
    for (const auto& c : cases) {
        const json a = kb_query(c.params, 3);
        // A miss is an ordinary answer with an error text and an empty results array, so callers
        // can loop over the results without a special case.
        EXPECT_EQ(keys_of(a), (Keys{"error", "note", "results"})) << c.id;
        EXPECT_EQ(a["error"], std::string("không có mục \"") + c.id +
                                  "\"; dùng query để tìm theo từ khoá hoặc outline=true để xem mục lục");
        EXPECT_TRUE(a["results"].is_array() && a["results"].empty());
    }
}

TEST(KbQuery, EffectiveLevel) {
    // A non-negative integer is first reduced to its low byte and then clamped to 1 to 5: 256
    // becomes 0 and so 1, 261 becomes 5, and the largest 64-bit value becomes 255 and so 5.
    // Negative numbers, fractions, strings and null do not count as a level, and the current level
    // 2 applies.
    struct Case {
        json level;
        unsigned expected;
    } cases[] = {
        {0, 1},   {1, 1},       {5, 5},
        {7, 5},   {9, 5},       {256, 1},
        {261, 5}, {-1, 2},      {2.5, 2},
        {"3", 2}, {nullptr, 2}, {json::number_unsigned_t{18446744073709551615ull}, 5},  // 255 in the low byte
    };
    for (const auto& c : cases)
        EXPECT_EQ(kb_query({{"level", c.level}}, 2)["level"], c.expected) << c.level.dump();
}

TEST(KbQuery, EffectiveLimit) {
    // Searches all levels for a common phrase so that there are more hits than any limit allows;
    // the size then shows the limit alone. The parameters are taken by value, as the lambda adds
    // to them.
    auto hits = [](json params) {
        params["query"] = "an ninh mạng";
        params["all_levels"] = true;
        return kb_query(params, 3)["results"].size();
    };
    // The default is 6 and the range 1 to 12. With full texts at most 4 come back, even if 50 are
    // asked for.
    EXPECT_EQ(hits(json::object()), 6u);
    EXPECT_EQ(hits({{"limit", 0}}), 1u);
    EXPECT_EQ(hits({{"limit", 3}}), 3u);
    EXPECT_EQ(hits({{"limit", 50}}), 12u);
    EXPECT_EQ(hits({{"limit", 50}, {"full", true}}), 4u);
    EXPECT_EQ(hits({{"full", true}}), 4u);
    // A negative number or a string is no limit at all, so the default applies and not the lower
    // bound.
    EXPECT_EQ(hits({{"limit", -3}}), 6u);
    EXPECT_EQ(hits({{"limit", "2"}}), 6u);
    // Unlike the level, a huge limit is not cut to its low byte; it stops at the upper bound of
    // 12.
    EXPECT_EQ(hits({{"limit", json::number_unsigned_t{18446744073709551615ull}}}), 12u);
}

TEST(KbQuery, KeywordSearchAnswer) {
    const json a = kb_query({{"query", "kiểm soát truy cập"}}, 3);
    EXPECT_EQ(keys_of(a), (Keys{"hint", "level", "note", "results"}));
    EXPECT_EQ(a["hint"], kQueryHint);
    EXPECT_EQ(a["level"], 3);
    EXPECT_EQ(a["results"][0]["id"], "5.12.2.4");

    // A single letter, bare punctuation and bytes that are not UTF-8 leave nothing to search for.
    // They are still queries, so the answer is an empty search and not the usage text.
    for (const char* q : {"a", "?!", "\xff\xfe"}) {
        const json none = kb_query({{"query", q}}, 4);
        EXPECT_EQ(keys_of(none), (Keys{"hint", "level", "note", "results"})) << q;
        EXPECT_TRUE(none["results"].empty()) << q;
        EXPECT_EQ(none["level"], 4);
        EXPECT_NO_THROW(none.dump(-1, ' ', false, json::error_handler_t::replace));
    }

    const json all = kb_query({{"query", "kiểm soát truy cập"}, {"all_levels", true}, {"limit", 12}}, 3);
    // With all_levels no single level applies, and the member stays in the answer as null.
    EXPECT_TRUE(all["level"].is_null());
    // Entries without a level, such as terms, are skipped by the number test.
    std::set<int> levels;
    for (const auto& r : all["results"])
        if (r["level"].is_number()) levels.insert(r["level"].get<int>());
    EXPECT_GT(levels.size(), 1u) << "entries of every level compete";

    // A kind is compared exactly: an unknown string filters out everything, whereas a value of
    // another type is ignored.
    EXPECT_TRUE(kb_query({{"query", "mạng"}, {"kind", "Clause"}}, 3)["results"].empty());
    EXPECT_FALSE(kb_query({{"query", "mạng"}, {"kind", 5}}, 3)["results"].empty())
        << "a non-string kind does not filter";
    for (const auto& r : kb_query({{"query", "mạng"}, {"kind", "group"}}, 3)["results"])
        EXPECT_EQ(r["kind"], "group");

    // Over 100 KiB, with a lone lead byte in each repetition; broken UTF-8 must not keep the valid
    // words around it from matching.
    std::string huge;
    while (huge.size() < 100 * 1024) huge += "sao lưu \xc3 ";
    EXPECT_FALSE(kb_query({{"query", huge}}, 3)["results"].empty());
}

TEST(KbQuery, LongTextsAreCutInSearchesOnlyAndWholeByIdOrWithFull) {
    namespace uc = nalvo::core::unicode;
    const json found = kb_query({{"id", "5.12.2.2"}}, 3);
    const std::string whole = found["results"][0]["text"];
    // If the document had no text over 700 characters here, the checks below would prove nothing,
    // so the test stops.
    ASSERT_GT(uc::scalar_count(whole), 700u) << "the document holds a requirement longer than the cut";
    EXPECT_FALSE(found["results"][0].contains("truncated")) << "found answers are never cut";

    const json searched = kb_query({{"query", "quản lý an toàn cơ sở hạ tầng mạng"}}, 3);
    // Looks the entry up by id, because its rank among the hits is not what is tested.
    const auto hit = std::find_if(searched["results"].begin(), searched["results"].end(),
                                  [](const json& r) { return r["id"] == "5.12.2.2"; });
    ASSERT_NE(hit, searched["results"].end());
    EXPECT_EQ((*hit)["truncated"], true);
    // The cut keeps the first 700 characters and adds an ellipsis, so the text shown is 701 long.
    EXPECT_EQ((*hit)["text"], std::string(uc::scalar_prefix(whole, 700)) + "\u2026");

    const json full = kb_query({{"query", "quản lý an toàn cơ sở hạ tầng mạng"}, {"full", true}}, 3);
    for (const auto& r : full["results"]) EXPECT_FALSE(r.contains("truncated")) << r["id"];
}

TEST(KbResultsJson, CutsAfterSevenHundredCharactersOnlyWhenAsked) {
    // Three-byte letters tell characters from bytes: 700 of them are 2100 bytes and must stay
    // whole, while a limit of 700 bytes would cut after 233 letters.
    auto entry_of = [](std::size_t chars) {
        KbEntry e;
        e.id = "x";
        e.kind = EntryKind::Clause;
        for (std::size_t i = 0; i < chars; ++i) e.text += "ệ";  // three bytes each
        return e;
    };
    const json cut = kb_results_json({entry_of(701), entry_of(700)}, true);
    // 700 kept plus the ellipsis is again 701, the same as the uncut text, so the count alone
    // proves nothing; the ending and the flag on the next lines do.
    EXPECT_EQ(nalvo::core::unicode::scalar_count(cut[0]["text"].get<std::string>()), 701u);
    EXPECT_TRUE(cut[0]["text"].get<std::string>().ends_with("ệ\u2026"));
    EXPECT_EQ(cut[0]["truncated"], true);
    EXPECT_EQ(cut[1]["text"].get<std::string>(), entry_of(700).text);
    EXPECT_FALSE(cut[1].contains("truncated"));
    const json whole = kb_results_json({entry_of(5000)}, false);
    EXPECT_EQ(whole[0]["text"].get<std::string>(), entry_of(5000).text);
    EXPECT_FALSE(whole[0].contains("truncated"));
}

TEST(JsonGet, MemberOrTheSharedNull) {
    const json obj = {{"a", {{"b", 1}}}, {"A", 2}};
    // Addresses are compared to show that the member itself is returned and not a copy.
    EXPECT_EQ(&json_get(obj, "a"), &obj["a"]);
    EXPECT_EQ(json_get(json_get(obj, "a"), "b"), 1);
    // The argument is a temporary, yet the reference stays valid because it points to the one
    // shared null and not into the argument.
    const json& shared = json_get(json(nullptr), "a");
    EXPECT_TRUE(shared.is_null());
    EXPECT_EQ(&json_get(obj, "missing"), &shared);
    // An array is not indexed by a numeric string; whatever is not an object gives the shared
    // null.
    EXPECT_EQ(&json_get(json::array({1, 2}), "0"), &shared);
    EXPECT_EQ(&json_get(json("a"), "a"), &shared);
    EXPECT_EQ(&json_get(obj, "B"), &shared) << "keys compare case-sensitively";
    // Since a miss gives null and null has no members, lookups can be chained without checks in
    // between.
    EXPECT_EQ(&json_get(json_get(json_get(obj, "x"), "y"), "z"), &shared);
    EXPECT_EQ(obj.size(), 2u) << "nothing is inserted";
}

}  // namespace
