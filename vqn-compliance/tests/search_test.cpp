// Tokens, stop words, scoring, the strict and relaxed passes, ordering and the same-requirement
// matcher, on a small fixture whose scores can be worked out by hand and on the embedded standard.
#include "vqn-compliance/search.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/unicode.hpp"

namespace {
using namespace vqn::compliance;

const char* const kSearchFixture = R"({
  "standard": "S", "title": "T", "foreword": "Lời nói đầu về sao lưu.", "introduction": "I", "scope": "Phạm vi",
  "terms": [{"no": "2.1.1", "vi": "Sao lưu", "en": "Backup", "definition": "Tạo bản sao dữ liệu."}],
  "abbreviations": [{"abbr": "ACL", "vi": "Danh sách kiểm soát truy cập", "en": "Access Control List"}],
  "levels": {
    "2": {"section": "4", "title": "L2", "domains": [
      {"no": "4.11", "key": "backup", "title": "Sao lưu và khôi phục dữ liệu", "overview": "Tổng quan", "text": "",
       "clauses": [{"id": "4.11.2.1", "title": "Sao lưu dữ liệu", "text": "Thực hiện sao lưu."}]}]},
    "3": {"section": "5", "title": "L3", "domains": [
      {"no": "5.11", "key": "backup", "title": "Sao lưu và khôi phục dữ liệu", "overview": "Tổng quan", "text": "",
       "clauses": [{"id": "5.11.2.1", "title": "Sao lưu dữ liệu định kỳ", "text": "Thực hiện sao lưu."},
                   {"id": "5.11.2.2", "title": "Kiểm tra khôi phục", "text": "Khôi phục thử."}]},
      {"no": "5.12", "key": "network", "title": "Quản lý hạ tầng mạng", "overview": "Mạng", "text": "",
       "clauses": [{"id": "5.12.2.1", "title": "Sao lưu dữ liệu", "text": "Cấu hình mạng."}]}]}
  },
  "annex_a": [{"level": 3, "items": [{"id": "A.3.1", "title": "Ra vào", "text": "Kiểm soát ra vào."}]}],
  "references": []
})";

// The fixture's Kb must outlive its entries, which borrow domain keys from it.
const Kb& fixture() {
    static const Kb kb = *parse_kb(kSearchFixture);
    return kb;
}
const std::vector<SearchEntry>& fixture_entries() {
    static const std::vector<SearchEntry> entries = build_search_entries(fixture());
    return entries;
}

std::vector<std::string> ids_of(const std::vector<KbEntry>& entries) {
    std::vector<std::string> out;
    for (const auto& e : entries) out.push_back(e.id);
    return out;
}

std::vector<std::string> fixture_search(std::string_view q, std::optional<std::string_view> kind = {},
                                        std::optional<unsigned> level = {}, std::size_t limit = 12) {
    return ids_of(standard_search(fixture_entries(), q, kind, level, limit));
}

using Ids = std::vector<std::string>;

TEST(QueryTokens, SplitAtNonWordCharactersAndDropSingleLetters) {
    struct Case {
        const char* query;
        Ids tokens;
    } cases[] = {
        {"5.12.2.4", {"5", "12", "2", "4"}},
        {"mạng", {"mang"}},
        {"Quản lý", {"quan", "ly"}},
        {"quan ly", {"quan", "ly"}},
        {"a", {}},
        {"?!", {}},
        {"", {}},
        {"a b 7", {"7"}},                            // a single ASCII digit is a token
        {"\xd9\xa3 x1", {"x1"}},                     // a single non-ASCII digit is not
        {"\xd9\xa3\xd9\xa3", {"\xd9\xa3\xd9\xa3"}},  // two of them are
        {"SIEM/ACL e-mail", {"siem", "acl", "mail"}},
        {"  sao--lưu__dữ  ", {"sao", "luu", "du"}},
        {"sao sao", {"sao", "sao"}},  // repeats are tokens of their own
        {"a\xff"
         "b",
         {}},  // U+FFFD separates
    };
    for (const auto& c : cases) EXPECT_EQ(query_tokens(c.query), c.tokens) << c.query;
}

TEST(StopWords, DroppedUnlessEveryTokenIsOne) {
    EXPECT_EQ(drop_stop_words(query_tokens("của các")), (Ids{"cua", "cac"}));
    EXPECT_EQ(drop_stop_words(query_tokens("quản lý của hệ thống và mạng")),
              (Ids{"quan", "ly", "he", "thong", "mang"}));
    EXPECT_EQ(drop_stop_words(query_tokens("cho the nao")), (Ids{"cho", "the", "nao"}));
    EXPECT_EQ(drop_stop_words({}), Ids{});
}

TEST(CountOccurrences, NonOverlappingFromTheLeft) {
    EXPECT_EQ(count_occurrences("ngang", "ng"), 2u);
    EXPECT_EQ(count_occurrences("aaaa", "aa"), 2u);
    EXPECT_EQ(count_occurrences("aaa", "aa"), 1u);
    EXPECT_EQ(count_occurrences("", "a"), 0u);
    EXPECT_EQ(count_occurrences("abc", ""), 0u);
}

SearchEntry entry_with(std::string folded_title, std::string folded_text) {
    SearchEntry e;
    e.folded_title = std::move(folded_title);
    e.folded_text = std::move(folded_text);
    return e;
}

TEST(ScoreEntry, TitleWeighsThreeTextIsCappedAtFiveAndThePhraseAddsBonuses) {
    struct Case {
        Ids tokens;
        const char* phrase;
        const char* title;
        const char* text;
        std::size_t matched;
        std::uint64_t score;
        const char* why;
    } cases[] = {
        {{"log"}, "log", "", "log log log log log log log", 1, 5, "seven text occurrences count five"},
        {{"log"}, "log", "log log", "", 1, 6, "two title occurrences count six"},
        {{"acl"}, "acl", "acl", "", 1, 3, "a phrase of three bytes earns no bonus"},
        {{"sao", "luu"}, "sao luu", "sao luu", "", 2, 6 + 8, "the phrase in the title adds 8"},
        {{"sao", "luu"}, "sao luu", "x", "sao luu", 2, 2 + 4, "the phrase in the text adds 4"},
        {{"sao", "luu"}, "sao luu", "sao luu", "sao luu", 2, 6 + 2 + 12, "both bonuses"},
        {{"sao", "zzz"}, "sao zzz", "sao", "", 1, 3, "one of two tokens"},
        {{"zzz"}, "zzzz", "zzzz", "", 1, 3 + 8, "a token inside a longer word counts"},
        {{"qqq"}, "sao luu", "sao luu", "", 0, 0, "no token, no phrase bonus"},
        {{"sao", "sao"}, "sao sao", "sao", "", 2, 6, "a repeated token counts twice"},
    };
    for (const auto& c : cases) {
        const EntryScore s = score_entry(c.tokens, c.phrase, entry_with(c.title, c.text));
        EXPECT_EQ(s.matched, c.matched) << c.why;
        EXPECT_EQ(s.score, c.score) << c.why;
    }
}

TEST(StandardSearch, RanksByScoreAndBreaksTiesByListOrder) {
    // Scores: 4.11.2.1 and 5.11.2.1 20, the term 15, the groups 4.11 and 5.11 and 5.12.2.1 14, the
    // foreword 6; equal scores keep list order (level 2 before level 3, group before clauses).
    EXPECT_EQ(fixture_search("sao lưu"),
              (Ids{"4.11.2.1", "5.11.2.1", "2.1.1", "4.11", "5.11", "5.12.2.1", "loi-noi-dau"}));
    EXPECT_EQ(fixture_search("SAO LUU"), fixture_search("sao lưu")) << "accents and case do not matter";
    EXPECT_EQ(fixture_search("sao lưu", {}, {}, 2), (Ids{"4.11.2.1", "5.11.2.1"}));
    EXPECT_EQ(fixture_search("sao lưu", {}, {}, 0), (Ids{"4.11.2.1"})) << "a limit of 0 counts as 1";
}

TEST(StandardSearch, KindAndLevelFilters) {
    EXPECT_EQ(fixture_search("sao lưu", "clause"), (Ids{"4.11.2.1", "5.11.2.1", "5.12.2.1"}));
    EXPECT_EQ(fixture_search("sao lưu", "clauses"), Ids{});
    EXPECT_EQ(fixture_search("sao lưu", "Clause"), Ids{});
    EXPECT_EQ(fixture_search("sao lưu", std::nullopt, 3u),
              (Ids{"5.11.2.1", "2.1.1", "5.11", "5.12.2.1", "loi-noi-dau"}))
        << "entries without a level pass a level filter";
    EXPECT_EQ(fixture_search("sao lưu", std::nullopt, 7u), (Ids{"2.1.1", "loi-noi-dau"}));
    EXPECT_EQ(fixture_search("ra vào", "annex", 3u), (Ids{"A.3.1"}));
}

TEST(StandardSearch, StrictPassThenRelaxedPass) {
    // All four tokens (sao, luu, du, lieu) must occur; the foreword has only two. Scores: the two
    // backup clauses 22, 5.12.2.1 20, the groups 12 (every token in the title), the term 9.
    EXPECT_EQ(fixture_search("sao lưu dữ liệu"),
              (Ids{"4.11.2.1", "5.11.2.1", "5.12.2.1", "4.11", "5.11", "2.1.1"}));
    // No entry holds "xyz": entries with at least three of the five tokens qualify.
    const Ids relaxed = fixture_search("sao lưu dữ liệu xyz");
    EXPECT_FALSE(relaxed.empty());
    EXPECT_EQ(std::count(relaxed.begin(), relaxed.end(), "loi-noi-dau"), 0);
    EXPECT_EQ(std::count(relaxed.begin(), relaxed.end(), "2.1.1"), 1);
    // One token: the relaxed pass finds nothing the strict pass did not.
    EXPECT_EQ(fixture_search("xyz"), Ids{});
}

TEST(StandardSearch, QueriesWithoutTokensAndHostileInput) {
    EXPECT_EQ(fixture_search("a"), Ids{});
    EXPECT_EQ(fixture_search("?!"), Ids{});
    EXPECT_EQ(fixture_search("   "), Ids{});
    EXPECT_EQ(fixture_search("\xff\xfe\xc3"), Ids{});
    std::string huge;
    while (huge.size() < 100 * 1024) huge += "sao lưu dữ liệu khôi phục \xff ";
    EXPECT_FALSE(fixture_search(huge).empty());
    std::string words;
    for (int i = 0; words.size() < 100 * 1024; ++i) words += "w" + std::to_string(i) + " ";
    EXPECT_EQ(fixture_search(words), Ids{});
    EXPECT_TRUE(ids_of(standard_search(words, std::nullopt, std::nullopt, 6)).empty());
}

TEST(BoundedQuery, CutsAtTheLimitOnACharacterBoundary) {
    const std::string ascii(kMaxQueryBytes, 'a');
    struct Case {
        const char* why;
        std::string query;
        std::size_t kept;  // bytes
    };
    const Case cases[] = {
        {"short", "sao lưu", 8},
        {"exactly the limit", ascii, kMaxQueryBytes},
        {"one byte over", ascii + "b", kMaxQueryBytes},
        // A three-byte letter that would end past the limit is left out whole.
        {"letter across the limit", ascii.substr(0, kMaxQueryBytes - 1) + "ệ", kMaxQueryBytes - 1},
        {"letter ending at the limit", ascii.substr(0, kMaxQueryBytes - 3) + "ệx", kMaxQueryBytes},
        {"ill-formed bytes count as characters", ascii.substr(0, kMaxQueryBytes - 1) + "\xff\xff",
         kMaxQueryBytes},
    };
    for (const auto& c : cases) {
        const std::string_view kept = bounded_query(c.query);
        EXPECT_EQ(kept.size(), c.kept) << c.why;
        EXPECT_EQ(kept, std::string_view(c.query).substr(0, c.kept)) << c.why;
    }
}

TEST(StandardSearch, WordsPastTheBoundAreNotSearched) {
    // Past the bound, "khôi phục" would make the strict pass keep only the entries that also hold
    // those words.
    const std::string padded = "sao lưu" + std::string(kMaxQueryBytes, ' ') + "khôi phục";
    EXPECT_EQ(fixture_search(padded), fixture_search("sao lưu"));
    EXPECT_NE(fixture_search("sao lưu khôi phục"), fixture_search("sao lưu"));
}

TEST(StandardSearch, TheStrictPassKeepsTheEntriesHoldingEveryTokenBestFirst) {
    // The answer worked out entry by entry with the scoring rule: the level filter passed, every
    // token present, best score first and ties in list order.
    for (const char* q : {"kiểm soát truy cập", "sao lưu dữ liệu", "siem", "mạng"}) {
        const auto tokens = drop_stop_words(query_tokens(q));
        const std::string phrase = fold_text(q);
        std::vector<std::pair<std::string, std::uint64_t>> holding_all;
        for (const SearchEntry& e : search_entries()) {
            if (!entry_kind_level_matches(e, std::nullopt, 3u)) continue;
            const EntryScore s = score_entry(tokens, phrase, e);
            if (s.matched == tokens.size()) holding_all.emplace_back(e.entry.id, s.score);
        }
        ASSERT_FALSE(holding_all.empty()) << q << ": the relaxed pass would answer instead";
        std::stable_sort(holding_all.begin(), holding_all.end(),
                         [](auto& a, auto& b) { return a.second > b.second; });
        Ids expected;
        for (std::size_t i = 0; i < holding_all.size() && i < 12; ++i)
            expected.push_back(holding_all[i].first);
        EXPECT_EQ(ids_of(standard_search(q, std::nullopt, 3u, 12)), expected) << q;
    }
}

// The answer worked out entry by entry with the scoring rule, for strict and relaxed queries,
// every filter and limit: the level and kind filters passed, every token present (or, when no
// entry holds them all, at least half of them, repeats counted), best score first, ties in list
// order, the first `limit`. The search reaches the same by its index and by scoring only what can
// still be answered.
TEST(StandardSearch, AnswersWhatTheScoringRuleGivesEntryByEntry) {
    const char* const queries[] = {
        "sao lưu dữ liệu",
        "kiem soat truy cap",
        "SIEM",
        "mã hóa dữ liệu",
        "nhật ký an ninh mạng",
        "xác thực đa yếu tố",
        "kiểm thử xâm nhập",
        "quản lý rủi ro",
        "của các",
        "ung pho su co",
        "mạng",
        "7",
        "an",
        // No entry holds every token: the relaxed pass answers.
        "phan vung mang DMZ",
        "5.12.2.4",
        "sao lưu dữ liệu xyz",
        "an ninh mạng qqq zzz",
        // Repeated tokens weigh more; a phrase of stop words and others; punctuation in the phrase.
        "mạng mạng an ninh",
        "của các mạng",
        "kiểm soát, truy cập!",
        "  sao   lưu  ",
    };
    const std::optional<unsigned> levels[] = {std::nullopt, 1u, 3u, 5u};
    const std::optional<std::string_view> kinds[] = {std::nullopt, "clause", "group", "term"};
    const std::vector<SearchEntry>& entries = search_entries();
    for (const char* q : queries) {
        const std::string_view bounded = bounded_query(q);
        const auto tokens = drop_stop_words(query_tokens(bounded));
        const std::string phrase = fold_text(nalvo::core::unicode::trim(bounded));
        for (const auto& level : levels) {
            for (const auto& kind : kinds) {
                std::vector<std::pair<std::string, EntryScore>> scored;
                for (const SearchEntry& e : entries)
                    if (entry_kind_level_matches(e, kind, level))
                        scored.emplace_back(e.entry.id, score_entry(tokens, phrase, e));
                auto qualifying = [&](std::size_t needed) {
                    std::vector<std::pair<std::string, std::uint64_t>> out;
                    for (const auto& [id, s] : scored)
                        if (s.matched > 0 && s.matched >= needed) out.emplace_back(id, s.score);
                    return out;
                };
                auto expected = qualifying(tokens.size());
                if (expected.empty()) expected = qualifying(tokens.size() - tokens.size() / 2);
                std::stable_sort(expected.begin(), expected.end(),
                                 [](auto& a, auto& b) { return a.second > b.second; });
                for (const std::size_t limit : {1u, 6u, 12u, 1000u}) {
                    Ids ids;
                    for (std::size_t i = 0; i < expected.size() && i < limit; ++i)
                        ids.push_back(expected[i].first);
                    EXPECT_EQ(ids_of(standard_search(q, kind, level, limit)), ids)
                        << q << " level " << level.value_or(0) << " kind " << kind.value_or("-") << " limit "
                        << limit;
                }
            }
        }
    }
}

TEST(SameClause, SameDomainAndTitlesThatBeginWithOneAnother) {
    const auto& entries = fixture_entries();
    const auto ref =
        std::find_if(entries.begin(), entries.end(), [](const auto& e) { return e.entry.id == "5.11.2.1"; });
    ASSERT_NE(ref, entries.end());
    Ids found;
    for (const SearchEntry* e : same_clauses(entries, *ref)) found.push_back(e->entry.id);
    // 4.11.2.1's title is a beginning of the reference's; 5.12.2.1 has that title but another domain.
    EXPECT_EQ(found, (Ids{"4.11.2.1", "5.11.2.1"}));
}

TEST(SameClause, OnTheEmbeddedStandard) {
    const auto& entries = search_entries();
    auto same = [&](std::string_view id) {
        const auto ref =
            std::find_if(entries.begin(), entries.end(), [&](const auto& e) { return e.entry.id == id; });
        Ids found;
        for (const SearchEntry* e : same_clauses(entries, *ref)) found.push_back(e->entry.id);
        return found;
    };
    EXPECT_EQ(same("5.12.2.4"), (Ids{"3.12.2.4", "4.12.2.4", "5.12.2.4", "6.12.2.4", "7.12.2.5"}));
    // Hardware and software inventories share a title but not a domain.
    EXPECT_EQ(same("5.2.2.1"), (Ids{"3.2.2.1", "4.2.2.1", "5.2.2.1", "6.2.2.1", "7.2.2.1"}));
    // The permitted-software list at level 3 is a beginning of the longer title at levels 4 and 5.
    EXPECT_EQ(same("5.3.2.3"), (Ids{"5.3.2.3", "6.3.2.3", "7.3.2.3"}));
}

TEST(StandardSearch, OnTheEmbeddedStandard) {
    auto top = [](std::string_view q, std::optional<unsigned> level,
                  std::optional<std::string_view> kind = {}) {
        return ids_of(standard_search(q, kind, level, 12));
    };
    EXPECT_EQ(top("Quản lý", 3u), top("quan ly", 3u));
    ASSERT_FALSE(top("kiểm soát truy cập", 3u).empty());
    EXPECT_EQ(top("kiểm soát truy cập", 3u).front(), "5.12.2.4");
    EXPECT_EQ(top("kiem soat truy cap", 5u).front(), "7.12.2.5");
    EXPECT_EQ(top("siem", std::nullopt, "abbr"), (Ids{"SIEM"}));
    EXPECT_FALSE(top("của các", 3u).empty()) << "a query of stop words searches with them";
    for (const auto& id : top("sao lưu", 3u))
        EXPECT_FALSE(id.starts_with("4.") || id.starts_with("6.")) << id;
    EXPECT_TRUE(top("7", 3u).size() > 0) << "a single digit is searched";
}

}  // namespace
