// The embedded national standard TCVN 14423:2026: its records, the once-only parse, the level
// lookup, text folding for search, the derived search entries and the look-up of entries by id.
#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace vqn::compliance {

struct Term {
    std::string no;
    std::string vi;
    std::optional<std::string> en;
    std::string definition;
};

struct Abbr {
    std::string abbr;
    std::string vi;
    std::optional<std::string> en;
};

struct KbClause {
    std::string id;
    std::string title;
    std::string text;
};

struct KbDomain {
    std::string no;
    std::string key;
    std::string title;
    std::string overview;
    std::string text;
    std::vector<KbClause> clauses;
};

struct KbLevel {
    std::string section;
    std::string title;
    std::vector<KbDomain> domains;
};

struct AnnexItem {
    std::string id;
    std::string title;
    std::string text;
};

struct AnnexLevel {
    std::uint8_t level = 0;
    std::vector<AnnexItem> items;
};

struct Kb {
    std::string standard;
    std::string title;
    std::string foreword;
    std::string introduction;
    std::string scope;
    std::vector<Term> terms;
    std::vector<Abbr> abbreviations;
    std::map<std::string, KbLevel> levels;  // by level key, byte order: "1" .. "5"
    std::vector<AnnexLevel> annex_a;
    std::vector<std::string> references;
};

// Source path of the document, as failure messages name it.
inline constexpr std::string_view kKbDocumentName = "data/tcvn14423-kb.json";
// Label of an annex entry's block; the level follows in decimal.
inline constexpr std::string_view kAnnexDomainLabel =
    "Phụ lục A - an toàn vật lý, hệ thống thông tin cấp độ ";
inline constexpr std::string_view kScopeTitle = "Phạm vi áp dụng";
inline constexpr std::string_view kForewordTitle = "Lời nói đầu";
inline constexpr std::string_view kIntroductionTitle = "Lời giới thiệu";
inline constexpr std::string_view kScopeId = "1";
inline constexpr std::string_view kForewordId = "loi-noi-dau";
inline constexpr std::string_view kIntroductionId = "loi-gioi-thieu";

enum class EntryKind : std::uint8_t { Front, Term, Abbr, Group, Clause, Annex };

// "front", "term", "abbr", "group", "clause", "annex".
std::string_view kind_name(EntryKind kind);

// One entry of the standard as handed out.
struct KbEntry {
    std::string id;
    std::string title;
    std::string text;
    std::optional<std::string> domain;
    EntryKind kind = EntryKind::Front;
    std::optional<std::uint8_t> level;

    friend bool operator==(const KbEntry&, const KbEntry&) = default;
};

// A KbEntry with what matching needs: folded title and text, and the domain key of a group or
// clause entry (borrowed from the Kb the list was built from, which must outlive it).
struct SearchEntry {
    KbEntry entry;
    std::string folded_title;
    std::string folded_text;
    const std::string* domain_key = nullptr;
};

// Reads a knowledge-base document with the strict JSON reader; the error is the reader's text.
[[nodiscard]] nalvo::core::Result<Kb> parse_kb(std::string_view json_text);

// The process-wide Kb from the embedded document, parsed once on first use. A broken embedded
// document is a broken build: the process stops with "data/tcvn14423-kb.json hỏng: ...".
const Kb& load_kb();

// The embedded document's bytes, as built into the executable.
std::string_view embedded_kb_document();

// The level stored under the decimal text of `level`; nullptr when there is none.
const KbLevel* kb_level(const Kb& kb, unsigned level);
const KbLevel* kb_level(unsigned level);

// Lower-cases, drops combining marks (U+0300..U+036F) from the input and strips Vietnamese letters
// to their base letter, so "Đường Ưu Tiên" becomes "duong uu tien". Ill-formed UTF-8 is read as
// U+FFFD.
std::string fold_text(std::string_view text);

// The entries derived from a Kb, in the order that breaks search ties.
std::vector<SearchEntry> build_search_entries(const Kb& kb);
// The process-wide list from load_kb(), built once on first use.
const std::vector<SearchEntry>& search_entries();

// The entries an id designates: equal ignoring ASCII case, or a clause or annex entry whose id
// begins with the id and a full stop. White space around the id and trailing full stops are
// dropped first.
std::vector<KbEntry> entries_by_id(std::string_view id);
std::vector<KbEntry> entries_by_id(std::span<const SearchEntry> entries, std::string_view id);

// {"id", "title"} of every Annex A item of the blocks whose level equals `level`, in order.
std::vector<nlohmann::json> annex_outline_items(unsigned level);
std::vector<nlohmann::json> annex_outline_items(const Kb& kb, unsigned level);

}  // namespace vqn::compliance
