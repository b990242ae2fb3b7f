// The knowledge base reader on small fixtures, the derived entries, text folding, the look-up by
// id and the annex outline.
#include "vqn-compliance/kb.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>

#include "kb_fixture.hpp"

namespace {
using namespace vqn::compliance;
using vqn::compliance::testing::fixture_kb;
using vqn::compliance::testing::kFixtureKb;

// Changes the first occurrence of a piece of the fixture. A piece that is not found fails the
// test, since the unchanged text would otherwise be read and a case expecting success would pass
// without testing anything. EXPECT is used because ASSERT cannot return from a function with a
// result.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
    const auto at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) text.replace(at, from.size(), to);
    return text;
}

TEST(KbReader, FixtureReads) {
    auto kb = parse_kb(kFixtureKb);
    ASSERT_TRUE(kb.has_value()) << kb.error().message;
    EXPECT_EQ(kb->levels.size(), 2u);
    EXPECT_FALSE(kb->terms[1].en.has_value());
}

// Each case changes one place of a fixture that reads, so the error can come from that change
// alone. A level has to be written as a whole number from 0 to 255: 3.0 and 3e0 are refused
// although they equal 3, and the message quotes the number as it was written.
TEST(KbReader, RulesOfTheStrictReader) {
    // Where a short array replaces the opening of a longer object, the members left over are moved
    // into a further one, "x" for the level and a second block for the annex. That keeps the
    // brackets balanced, so the text is still JSON and the reader fails on the short array, which
    // comes first, and not on the syntax.
    struct Case {
        std::string text;
        const char* error;  // a piece of the expected error text; empty: reads
        const char* why;
    } cases[] = {
        {replaced(kFixtureKb, R"("standard": "S",)", R"("standard": "S", "standard": "T",)"),
         "duplicate field `standard`", "a member given twice in a record"},
        {replaced(kFixtureKb, R"("title": "T",)", ""), "missing field `title`", "a required member absent"},
        {replaced(kFixtureKb, R"("scope": "Sc",)", R"("scope": 5,)"), "scope: invalid type: integer `5`",
         "text members must be strings"},
        {replaced(kFixtureKb, R"("scope": "Sc",)", R"("scope": true,)"), "scope: invalid type: boolean",
         "a boolean is not text"},
        {replaced(kFixtureKb, R"("level": 3,)", R"("level": 3.0,)"), "floating point `3.0`, expected u8",
         "a level with a fraction"},
        {replaced(kFixtureKb, R"("level": 3,)", R"("level": 3e0,)"), "floating point `3e0`, expected u8",
         "a level with an exponent"},
        {replaced(kFixtureKb, R"("level": 3,)", R"("level": 256,)"), "integer `256`, expected u8",
         "a level out of range"},
        {kFixtureKb + " x", "parse error", "text after the top-level object"},
        {replaced(kFixtureKb, R"("unknown": [1, 2],)", R"("unknown": [1, 2], "unknown": 3,)"), "",
         "members the record does not name are ignored, even twice"},
        {R"(["S","T","F","I","Sc",[],[],{},[],[]])", "", "the whole Kb as an array of its ten fields"},
        {R"(["S","T","F","I","Sc",[],[],{},[]])", "invalid length 9, expected struct Kb with 10 elements",
         "a Kb array one short"},
        {replaced(kFixtureKb,
                  R"({"no": "2.1.1", "vi": "Thuật ngữ", "en": "Term", "definition": "Định nghĩa"})",
                  R"(["2.1.1", "Thuật ngữ", "Term"])"),
         "expected struct Term with 4 elements", "a term array too short"},
        {replaced(kFixtureKb, R"({"abbr": "SIEM", "vi": "Hệ thống", "en": "System"})",
                  R"(["SIEM", "Hệ thống"])"),
         "expected struct Abbr with 3 elements", "an abbreviation array too short"},
        {replaced(kFixtureKb, R"({"section": "5", "title": "Cấp độ 3",)",
                  R"(["5", "Cấp độ 3"], "x": {"a": 1,)"),
         "expected struct KbLevel with 3 elements", "a level array too short"},
        {replaced(kFixtureKb,
                  R"({"id": "5.12.2.1", "title": "Kiểm soát truy cập mạng", "text": "Văn bản một."})",
                  R"(["5.12.2.1", "Kiểm soát"])"),
         "expected struct KbClause with 3 elements", "a clause array too short"},
        {replaced(kFixtureKb, R"({"id": "A.3.1", "title": "Ra vào", "text": "Kiểm soát ra vào."})",
                  R"(["A.3.1"])"),
         "expected struct AnnexItem with 3 elements", "an annex item array too short"},
        {replaced(kFixtureKb, R"({"level": 3, "items": [)", R"([3], {"items": [)"),
         "expected struct AnnexLevel with 2 elements", "an annex block array too short"},
    };
    for (const auto& c : cases) {
        auto kb = parse_kb(c.text);
        if (std::string(c.error).empty()) {
            EXPECT_TRUE(kb.has_value()) << c.why << ": " << (kb ? "" : kb.error().message);
        } else {
            // Stops at a text that should have been refused, as there would be no error to search
            // on the next line.
            ASSERT_FALSE(kb.has_value()) << c.why;
            EXPECT_NE(kb.error().message.find(c.error), std::string::npos)
                << c.why << ": " << kb.error().message;
        }
    }
}

TEST(KbReader, DomainAsArrayAndRepeatedLevelKeyKeepsTheLater) {
    // Puts a second "3" before the one of the fixture, so the fixture's own level is the later and
    // its section "5" has to win over "old".
    const std::string text =
        replaced(kFixtureKb, R"("levels": {)",
                 R"("levels": {"3": {"section": "old", "title": "old", "domains": []},)");
    auto kb = parse_kb(text);
    ASSERT_TRUE(kb.has_value()) << kb.error().message;
    EXPECT_EQ(kb->levels.at("3").section, "5") << "the later member replaces the earlier";

    // The six members in their order: number, key, title, overview, text, clauses. The short form
    // further down is cut from this text by dropping the empty clause list, which leaves five and
    // must be refused.
    const std::string as_array = replaced(
        kFixtureKb,
        R"({"no": "5.1", "key": "risk", "title": "Rủi ro", "overview": "", "text": "Riêng", "clauses": []})",
        R"(["5.1", "risk", "Rủi ro", "", "Riêng", []])");
    auto kb2 = parse_kb(as_array);
    ASSERT_TRUE(kb2.has_value()) << kb2.error().message;
    EXPECT_EQ(kb2->levels.at("3").domains[0].text, "Riêng");
    auto short_domain = parse_kb(replaced(as_array, R"(["5.1", "risk", "Rủi ro", "", "Riêng", []])",
                                          R"(["5.1", "risk", "Rủi ro", "", "Riêng"])"));
    ASSERT_FALSE(short_domain.has_value());
    EXPECT_NE(short_domain.error().message.find("expected struct KbDomain with 6 elements"),
              std::string::npos);
}

// The order is front matter, terms, abbreviations, levels, annex. Levels follow their keys as
// text, and "+" sorts before "3", so group 6.1 of level 4 precedes the groups of level 3. That
// gives 3 + 2 + 2 + 1 + 4 + 2 = 14 entries, and the checks by position below depend on it.
TEST(KbEntries, KindsInListOrderWithTheirFields) {
    const Kb kb = fixture_kb();
    const auto entries = build_search_entries(kb);
    // 3 front, 2 terms, 2 abbreviations, level "+4" (one group), level "3" (two groups, two clauses),
    // 2 annex items.
    std::vector<std::string> ids;
    for (const auto& e : entries) ids.push_back(e.entry.id);
    EXPECT_EQ(ids,
              (std::vector<std::string>{"1", "loi-noi-dau", "loi-gioi-thieu", "2.1.1", "2.1.2", "SIEM", "ACL",
                                        "6.1", "5.1", "5.12", "5.12.2.1", "5.12.2.2", "A.3.1", "A.3.2"}));
    EXPECT_EQ(entries[0].entry.title, "Phạm vi áp dụng");
    EXPECT_EQ(entries[0].entry.text, "Sc");
    EXPECT_EQ(entries[1].entry.title, "Lời nói đầu");
    EXPECT_EQ(entries[2].entry.title, "Lời giới thiệu");
    EXPECT_EQ(entries[3].entry.title, "Thuật ngữ (Term)");
    EXPECT_EQ(entries[4].entry.title, "Không dịch") << "a term without en has its Vietnamese term alone";
    EXPECT_EQ(entries[5].entry.text, "Hệ thống (System)");
    EXPECT_EQ(entries[6].entry.text, "Danh sách") << "an abbreviation without en has its expansion alone";
    EXPECT_EQ(entries[7].entry.level, 4) << "a level key with a leading plus sign";
    EXPECT_EQ(entries[8].entry.text, "Riêng") << "a domain with its own text is entered with it";
    EXPECT_EQ(entries[9].entry.text, "Tổng quan mạng") << "otherwise with its overview";
    EXPECT_EQ(entries[9].entry.domain, "5.12 Quản lý hạ tầng mạng");
    EXPECT_EQ(entries[10].entry.domain, "5.12 Quản lý hạ tầng mạng");
    // The key is held by pointer. It is set for entries under a domain and null for annex items,
    // which have a domain text but no key, so it has to be tested before use.
    EXPECT_EQ(*entries[10].domain_key, "network");
    EXPECT_EQ(entries[10].folded_title, "kiem soat truy cap mang");
    EXPECT_EQ(entries[12].entry.domain, "Phụ lục A - an toàn vật lý, hệ thống thông tin cấp độ 3");
    EXPECT_EQ(entries[12].entry.level, 3);
    EXPECT_EQ(entries[12].domain_key, nullptr);
    // The first seven entries, front matter, terms and abbreviations, belong to no level. Their
    // level is unset, which differs from the level 0 given for an unreadable key.
    for (std::size_t i = 0; i < 7; ++i) {
        EXPECT_FALSE(entries[i].entry.level.has_value());
        EXPECT_FALSE(entries[i].entry.domain.has_value());
    }
}

// A bad key does not make the document unreadable; its entries stay and get level 0. The keys
// cover a letter, a number too large for a byte, a negative one, no text, and a sign without
// digits.
TEST(KbEntries, LevelKeyThatIsNotANumberGivesLevelZero) {
    for (const char* key : {"x", "256", "-1", "", "+"}) {
        auto kb = parse_kb(replaced(kFixtureKb, R"("+4")", std::string("\"") + key + "\""));
        ASSERT_TRUE(kb.has_value()) << key;
        const auto entries = build_search_entries(*kb);
        // Looked up by id because the position moves with the key: "x" sorts after "3", while
        // "256" sorts before it.
        const auto it =
            std::find_if(entries.begin(), entries.end(), [](const auto& e) { return e.entry.id == "6.1"; });
        ASSERT_NE(it, entries.end());
        EXPECT_EQ(it->entry.level, 0) << key;
    }
}

// Folding lowers the case and removes the marks Vietnamese uses, nothing more: "ạ" becomes "a" and
// "đ" becomes "d", but "ä" and "ñ" stay, as do digits and punctuation. A combining acute accent is
// dropped, while the dot that comes from lowering U+0130 is kept. The ill-formed case is split
// into two literals because "b" is a hex digit and would be read as part of the escape.
TEST(FoldText, StripsVietnameseToBaseLettersOnly) {
    struct Case {
        std::string in;
        std::string out;
    } cases[] = {
        {"Đường Ưu Tiên", "duong uu tien"},
        {"Quản lý", "quan ly"},
        {"ä ö ü ñ ç", "ä ö ü ñ ç"},
        {"e\xcc\x81", "e"},         // decomposed e + U+0301
        {"\xc4\xb0", "i\xcc\x87"},  // U+0130: the mapping's combining dot stays
        {"\xce\x9f\xce\x94\xce\x9f\xce\xa3 \xce\x91\xce\xa3",
         "\xce\xbf\xce\xb4\xce\xbf\xcf\x82 \xce\xb1\xcf\x82"},  // ΟΔΟΣ ΑΣ: final sigma, as everywhere
        {"ẠẢẤẦẨẪẬẮẰẲẴẶ", "aaaaaaaaaaaa"},
        {"ẸẺẼẾỀỂỄỆ èéê", "eeeeeeee eee"},
        {"ÌÍĨỈỊ", "iiiii"},
        {"ÒÓÔÕƠỌỎỐỒỔỖỘỚỜỞỠỢ", "ooooooooooooooooo"},
        {"ÙÚŨƯỤỦỨỪỬỮỰ", "uuuuuuuuuuu"},
        {"ÝỲỴỶỸ", "yyyyy"},
        {"5.12.2.4 - SIEM/ACL?", "5.12.2.4 - siem/acl?"},
        {"a\xff"
         "b",
         "a\xef\xbf\xbd"
         "b"},  // ill-formed input reads as U+FFFD
    };
    for (const auto& c : cases) EXPECT_EQ(fold_text(c.in), c.out) << c.in;
}

// The counts belong to the embedded document and have to be changed together with it. An id
// matches an entry exactly or as a prefix, but the prefix applies to some kinds only.
TEST(EntriesById, OnTheEmbeddedDocument) {
    auto ids = [](std::string_view id) {
        std::vector<std::string> out;
        for (const auto& e : entries_by_id(id)) out.push_back(e.id);
        return out;
    };
    const std::vector<std::string> group_5_12 = ids("5.12");
    // The group itself comes first, followed by its five requirements.
    ASSERT_EQ(group_5_12.size(), 6u);
    EXPECT_EQ(group_5_12.front(), "5.12");
    EXPECT_EQ(ids(" 5.12.. "), group_5_12) << "white space and trailing full stops are dropped";
    EXPECT_EQ(ids("5.12.2.4.").size(), 1u);

    // A bare section number gives the requirements below it and leaves the groups out, unlike
    // "5.12", which starts with its own group.
    const auto section5 = entries_by_id("5");
    EXPECT_EQ(section5.size(), 58u) << "every requirement of level 3, no group";
    for (const auto& e : section5) EXPECT_EQ(e.kind, EntryKind::Clause);

    EXPECT_EQ(ids("1"), std::vector<std::string>{"1"}) << "only the scope";
    EXPECT_TRUE(ids("2.1").empty()) << "terms are not matched by prefix";
    // Text that has nothing left after trimming finds nothing. As a prefix it would match every
    // id.
    EXPECT_TRUE(ids("").empty());
    EXPECT_TRUE(ids(" . .").empty());
    EXPECT_TRUE(ids(" ..").empty());
    EXPECT_EQ(ids("a.3.2"), std::vector<std::string>{"A.3.2"}) << "equality ignores ASCII case";
    EXPECT_TRUE(ids("a.3").empty()) << "the prefix comparison is exact";
    EXPECT_EQ(ids("A.3").size(), 10u);
    EXPECT_EQ(ids("siem"), std::vector<std::string>{"SIEM"});
    EXPECT_EQ(ids("2.1.5"), std::vector<std::string>{"2.1.5"});
    EXPECT_EQ(ids("loi-NOI-dau"), std::vector<std::string>{"loi-noi-dau"});
}

// Numbers outside the stored levels, 0 included, give a null pointer, so callers must test the
// result before reading a section from it.
TEST(KbLevelLookup, FindsOnlyStoredLevels) {
    EXPECT_EQ(kb_level(6), nullptr);
    EXPECT_EQ(kb_level(0), nullptr);
    ASSERT_NE(kb_level(3), nullptr);
    EXPECT_EQ(kb_level(3)->section, "5");
}

// The items are numbered in order from A.3.1 to A.3.10 and carry just two members, id and title;
// the text of an item is not part of the outline.
TEST(AnnexOutline, ItemsOfOneLevel) {
    const auto items = annex_outline_items(3);
    ASSERT_EQ(items.size(), 10u);
    for (std::size_t i = 0; i < items.size(); ++i) {
        EXPECT_EQ(items[i]["id"], "A.3." + std::to_string(i + 1));
        EXPECT_TRUE(items[i]["title"].is_string());
        EXPECT_EQ(items[i].size(), 2u);
    }
    EXPECT_TRUE(annex_outline_items(9).empty());
    EXPECT_TRUE(annex_outline_items(259).empty()) << "259 is not level 3 in a byte";
}

TEST(LoadKb, ConcurrentFirstUseSharesOneValue) {
    std::vector<std::thread> threads;
    // Sized before the threads start, so each one writes its own slot and the vector does not move
    // under them. The slots are read after all joins. Equal addresses mean that the entries were
    // built into one shared value, not one for each thread.
    std::vector<const std::vector<SearchEntry>*> seen(8);
    for (std::size_t i = 0; i < seen.size(); ++i)
        threads.emplace_back([&, i] { seen[i] = &search_entries(); });
    for (auto& t : threads) t.join();
    for (auto* p : seen) EXPECT_EQ(p, seen[0]);
    EXPECT_EQ(&load_kb(), &load_kb());
}

}  // namespace
