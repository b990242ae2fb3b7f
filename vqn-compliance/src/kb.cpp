// Reads the embedded knowledge base once and derives the search entries from it.
#include "vqn-compliance/kb.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "core/fatal.hpp"
#include "core/json_record.hpp"
#include "core/log.hpp"
#include "core/strict_json.hpp"
#include "core/text.hpp"
#include "core/unicode.hpp"
#include "documents.hpp"

namespace vqn::compliance {
namespace sj = nalvo::core::strict_json;
namespace record = nalvo::core::json_record;
using nalvo::core::fail;
using nalvo::core::Result;

namespace {

using record::field;
using record::optional_field;

// Reads the knowledge base JSON into a Kb and flattens it into one list of search entries with
// folded copies of title and text. parse_kb runs the nested readers, load_kb keeps the parsed
// embedded document, build_search_entries flattens it and search_entries keeps that list. Group
// and clause entries hold pointers to domain keys inside the Kb, so the Kb must outlive its
// entries. Lookups by id scan the flat list, while level and annex outlines go to the Kb directly.
[[nodiscard]] Result<Term> read_term(const sj::Value& v) {
    static constexpr std::array<record::Field<sj::Value, Term>, 4> kFields{
        field<&Term::no, &sj::read_string>("no"),
        field<&Term::vi, &sj::read_string>("vi"),
        optional_field<&Term::en, &sj::read_string_or_null>("en"),
        field<&Term::definition, &sj::read_string>("definition"),
    };
    return sj::read_record(v, "struct Term with 4 elements", kFields);
}

[[nodiscard]] Result<Abbr> read_abbr(const sj::Value& v) {
    static constexpr std::array<record::Field<sj::Value, Abbr>, 3> kFields{
        field<&Abbr::abbr, &sj::read_string>("abbr"),
        field<&Abbr::vi, &sj::read_string>("vi"),
        optional_field<&Abbr::en, &sj::read_string_or_null>("en"),
    };
    return sj::read_record(v, "struct Abbr with 3 elements", kFields);
}

// Shares its name with a reader in index.cpp; both sit in unnamed namespaces, so they are separate
// functions for separate types.
[[nodiscard]] Result<KbClause> read_clause(const sj::Value& v) {
    static constexpr std::array<record::Field<sj::Value, KbClause>, 3> kFields{
        field<&KbClause::id, &sj::read_string>("id"),
        field<&KbClause::title, &sj::read_string>("title"),
        field<&KbClause::text, &sj::read_string>("text"),
    };
    return sj::read_record(v, "struct KbClause with 3 elements", kFields);
}

// Both overview and text are registered as plain fields, but text may be an empty string;
// build_search_entries then shows the overview instead.
[[nodiscard]] Result<KbDomain> read_domain(const sj::Value& v) {
    static constexpr std::array<record::Field<sj::Value, KbDomain>, 6> kFields{
        field<&KbDomain::no, &sj::read_string>("no"),
        field<&KbDomain::key, &sj::read_string>("key"),
        field<&KbDomain::title, &sj::read_string>("title"),
        field<&KbDomain::overview, &sj::read_string>("overview"),
        field<&KbDomain::text, &sj::read_string>("text"),
        field<&KbDomain::clauses, &sj::read_array_of<KbClause, &read_clause>>("clauses"),
    };
    return sj::read_record(v, "struct KbDomain with 6 elements", kFields);
}

[[nodiscard]] Result<KbLevel> read_level(const sj::Value& v) {
    static constexpr std::array<record::Field<sj::Value, KbLevel>, 3> kFields{
        field<&KbLevel::section, &sj::read_string>("section"),
        field<&KbLevel::title, &sj::read_string>("title"),
        field<&KbLevel::domains, &sj::read_array_of<KbDomain, &read_domain>>("domains"),
    };
    return sj::read_record(v, "struct KbLevel with 3 elements", kFields);
}

[[nodiscard]] Result<AnnexItem> read_annex_item(const sj::Value& v) {
    static constexpr std::array<record::Field<sj::Value, AnnexItem>, 3> kFields{
        field<&AnnexItem::id, &sj::read_string>("id"),
        field<&AnnexItem::title, &sj::read_string>("title"),
        field<&AnnexItem::text, &sj::read_string>("text"),
    };
    return sj::read_record(v, "struct AnnexItem with 3 elements", kFields);
}

// Wraps read_integer, which also wants a type label, into the one-argument form that field takes
// as a reader.
[[nodiscard]] Result<std::uint8_t> read_u8(const sj::Value& v) {
    return sj::read_integer<std::uint8_t>(v, "u8");
}

// Here the level is a number inside each block, whereas Kb::levels has it as a text key that
// level_of_key must convert.
[[nodiscard]] Result<AnnexLevel> read_annex_level(const sj::Value& v) {
    static constexpr std::array<record::Field<sj::Value, AnnexLevel>, 2> kFields{
        field<&AnnexLevel::level, &read_u8>("level"),
        field<&AnnexLevel::items, &sj::read_array_of<AnnexItem, &read_annex_item>>("items"),
    };
    return sj::read_record(v, "struct AnnexLevel with 2 elements", kFields);
}

[[nodiscard]] Result<Kb> read_kb(const sj::Value& v) {
    static constexpr std::array<record::Field<sj::Value, Kb>, 10> kFields{
        field<&Kb::standard, &sj::read_string>("standard"),
        field<&Kb::title, &sj::read_string>("title"),
        field<&Kb::foreword, &sj::read_string>("foreword"),
        field<&Kb::introduction, &sj::read_string>("introduction"),
        field<&Kb::scope, &sj::read_string>("scope"),
        field<&Kb::terms, &sj::read_array_of<Term, &read_term>>("terms"),
        field<&Kb::abbreviations, &sj::read_array_of<Abbr, &read_abbr>>("abbreviations"),
        field<&Kb::levels, &sj::read_map_of<KbLevel, &read_level>>("levels"),
        field<&Kb::annex_a, &sj::read_array_of<AnnexLevel, &read_annex_level>>("annex_a"),
        field<&Kb::references, &sj::read_array_of<std::string, &sj::read_string>>("references"),
    };
    return sj::read_record(v, "struct Kb with 10 elements", kFields);
}

// The level of group and clause entries: the key as a decimal number 0..255 (a leading "+" is
// allowed), 0 for anything else.
std::uint8_t level_of_key(std::string_view key) {
    // Only one sign is dropped, so "++3" still has a "+" in the digit loop and gives 0.
    if (!key.empty() && key.front() == '+') key.remove_prefix(1);
    if (key.empty()) return 0;
    unsigned n = 0;
    for (char c : key) {
        if (c < '0' || c > '9') return 0;
        n = n * 10 + static_cast<unsigned>(c - '0');
        // Testing after each digit keeps n at 255 or less before the next multiplication, so a
        // long key can't overflow it. "256" passes 2 and 25, reaches 256 and gives 0.
        if (n > 255) return 0;
    }
    return static_cast<std::uint8_t>(n);
}

std::string with_english(const std::string& vi, const std::optional<std::string>& en) {
    return en ? vi + " (" + *en + ")" : vi;
}

// Stores key as a pointer without copying the string; null marks an entry that belongs to no
// group.
void add(std::vector<SearchEntry>& out, KbEntry e, const std::string* key) {
    SearchEntry s;
    // Both folds must come before the move below, which leaves the strings of e in an unspecified
    // state.
    s.folded_title = fold_text(e.title);
    s.folded_text = fold_text(e.text);
    s.entry = std::move(e);
    s.domain_key = key;
    out.push_back(std::move(s));
}

// Being noreturn, it lets load_kb dereference the result right after the error check.
[[noreturn]] void broken_document(std::string_view name, const nalvo::core::Error& e) {
    const std::string message = fmt::format("{} hỏng: {}", name, e.message);
    nalvo::core::log::error("vqn_compliance::kb", "{}", message);
    nalvo::core::fatal(message);
}

}  // namespace

std::string_view kind_name(EntryKind kind) {
    switch (kind) {
        case EntryKind::Front:
            return "front";
        case EntryKind::Term:
            return "term";
        case EntryKind::Abbr:
            return "abbr";
        case EntryKind::Group:
            return "group";
        case EntryKind::Clause:
            return "clause";
        case EntryKind::Annex:
            return "annex";
    }
    // Reached only when kind holds a value that is none of the enumerators. With no default case
    // in the switch, a compiler can warn when a new enumerator isn't handled.
    return "front";
}

Result<Kb> parse_kb(std::string_view json_text) {
    auto doc = sj::parse(json_text, detail::kDocumentLimits);
    if (!doc) return std::unexpected(doc.error());
    return read_kb(*doc);
}

std::string_view embedded_kb_document() {
    return detail::kb_document_bytes();
}

// A function-local static: one thread runs the parse while others that arrive meanwhile wait, and
// a broken document ends the process here instead of reaching callers.
const Kb& load_kb() {
    static const Kb kb = [] {
        auto parsed = parse_kb(detail::kb_document_bytes());
        if (!parsed) broken_document(kKbDocumentName, parsed.error());
        return std::move(*parsed);
    }();
    return kb;
}

// Matches the key text exactly, which is stricter than level_of_key: a key "+3" gives its entries
// level 3 but isn't found here. Returns null for a missing level, otherwise a pointer into kb.
const KbLevel* kb_level(const Kb& kb, unsigned level) {
    auto it = kb.levels.find(std::to_string(level));
    return it == kb.levels.end() ? nullptr : &it->second;
}

const KbLevel* kb_level(unsigned level) {
    return kb_level(load_kb(), level);
}

// Reduces Vietnamese text to lower-case base letters in three passes: drop combining marks, lower
// the case, map the accented letters. "Cấp Độ" becomes "cấp độ" and then "cap do". The result can
// have fewer bytes than the input, so positions in it don't carry over to the original text.
std::string fold_text(std::string_view text) {
    namespace uc = nalvo::core::unicode;
    // Combining marks go first, so the ones a mapping adds (U+0130 gives "i" and U+0307) stay.
    std::string unmarked;
    unmarked.reserve(text.size());
    for (std::size_t pos = 0; pos < text.size();) {
        const char32_t c = uc::next_scalar(text, pos);
        // Handles decomposed input: "e" followed by U+0301 is left as "e", the same result the
        // precomposed U+00E9 gets from the mapping below.
        if (c < 0x300 || c > 0x36F) uc::append_utf8(unmarked, c);
    }
    // Lowering has to precede the mapping, which lists only lower-case code points.
    const std::string lower = uc::to_lower(unmarked);
    std::string out;
    out.reserve(lower.size());
    for (std::size_t lp = 0; lp < lower.size();) {
        const char32_t l = uc::next_scalar(lower, lp);
        // In these ranges the lower-case letters sit on every second code point, so the distance
        // from lo must be even. For U+1EA5 and lo 0x1EA1 it is 4 and matches; the capital U+1EA4
        // gives 3 and doesn't.
        auto odd_in = [l](char32_t lo, char32_t hi) { return l >= lo && l <= hi && (l - lo) % 2 == 0; };
        char32_t base = l;
        // Letters outside the listed code points pass through unchanged, for instance U+00E4,
        // which lies just past the first range.
        if ((l >= 0xE0 && l <= 0xE3) || l == 0x103 || odd_in(0x1EA1, 0x1EB7))
            base = 'a';
        else if ((l >= 0xE8 && l <= 0xEA) || odd_in(0x1EB9, 0x1EC7))
            base = 'e';
        else if (l == 0xEC || l == 0xED || l == 0x129 || l == 0x1EC9 || l == 0x1ECB)
            base = 'i';
        else if ((l >= 0xF2 && l <= 0xF5) || l == 0x1A1 || odd_in(0x1ECD, 0x1EE3))
            base = 'o';
        else if (l == 0xF9 || l == 0xFA || l == 0x169 || l == 0x1B0 || odd_in(0x1EE5, 0x1EF1))
            base = 'u';
        else if (l == 0xFD || odd_in(0x1EF3, 0x1EF9))
            base = 'y';
        else if (l == 0x111)
            base = 'd';
        uc::append_utf8(out, base);
    }
    return out;
}

// The order is front matter, terms, abbreviations, then each level's groups with their clauses
// behind them, and the annex last. Id lookups return matches in this order and
// compare_across_levels takes the first match, so reordering changes answers. Don't pass a
// temporary Kb: the domain key pointers would dangle.
std::vector<SearchEntry> build_search_entries(const Kb& kb) {
    std::vector<SearchEntry> out;
    // The two empty braces leave domain and level unset, which kb_results_json writes as null.
    add(out, {std::string(kScopeId), std::string(kScopeTitle), kb.scope, {}, EntryKind::Front, {}}, nullptr);
    add(out, {std::string(kForewordId), std::string(kForewordTitle), kb.foreword, {}, EntryKind::Front, {}},
        nullptr);
    add(out,
        {std::string(kIntroductionId),
         std::string(kIntroductionTitle),
         kb.introduction,
         {},
         EntryKind::Front,
         {}},
        nullptr);
    for (const Term& t : kb.terms)
        add(out, {t.no, with_english(t.vi, t.en), t.definition, {}, EntryKind::Term, {}}, nullptr);
    // The abbreviation serves as both id and title, so the expansion goes into the text, where it
    // is folded too.
    for (const Abbr& a : kb.abbreviations)
        add(out, {a.abbr, a.abbr, with_english(a.vi, a.en), {}, EntryKind::Abbr, {}}, nullptr);
    for (const auto& [key, level] : kb.levels) {
        // A key that doesn't read as a number gives level 0, which is still a set value, unlike
        // the unset level of terms.
        const std::uint8_t n = level_of_key(key);
        // Must iterate by reference: the address of d.key is stored in the entries, and a copied
        // loop variable would be gone after each round.
        for (const KbDomain& d : level.domains) {
            const std::string label = d.no + " " + d.title;
            add(out, {d.no, d.title, d.text.empty() ? d.overview : d.text, label, EntryKind::Group, n},
                &d.key);
            for (const KbClause& c : d.clauses)
                add(out, {c.id, c.title, c.text, label, EntryKind::Clause, n}, &d.key);
        }
    }
    // Annex entries take their level from the block and carry a label but no domain key.
    for (const AnnexLevel& block : kb.annex_a) {
        const std::string label = std::string(kAnnexDomainLabel) + std::to_string(block.level);
        for (const AnnexItem& item : block.items)
            add(out, {item.id, item.title, item.text, label, EntryKind::Annex, block.level}, nullptr);
    }
    return out;
}

const std::vector<SearchEntry>& search_entries() {
    // load_kb finishes inside this initialisation, so the Kb is destroyed after the entries that
    // point into it.
    static const std::vector<SearchEntry> entries = build_search_entries(load_kb());
    return entries;
}

std::vector<KbEntry> entries_by_id(std::span<const SearchEntry> entries, std::string_view id) {
    id = nalvo::core::unicode::trim(id);
    while (!id.empty() && id.back() == '.') id.remove_suffix(1);
    std::vector<KbEntry> out;
    // An id of only dots or blanks ends here; going on would search with the bare prefix ".".
    if (id.empty()) return out;
    const std::string prefix = std::string(id) + ".";
    for (const SearchEntry& e : entries) {
        // Terms need their full number: "2.1" doesn't bring up term "2.1.5", because only clauses
        // and annex items match by prefix.
        const bool by_prefix = (e.entry.kind == EntryKind::Clause || e.entry.kind == EntryKind::Annex) &&
                               e.entry.id.starts_with(prefix);
        if (by_prefix || nalvo::core::text::ascii_iequal(e.entry.id, id)) out.push_back(e.entry);
    }
    return out;
}

std::vector<KbEntry> entries_by_id(std::string_view id) {
    return entries_by_id(search_entries(), id);
}

// Collects from every block with this level, and gives an empty list when there is none.
std::vector<nlohmann::json> annex_outline_items(const Kb& kb, unsigned level) {
    std::vector<nlohmann::json> out;
    for (const AnnexLevel& block : kb.annex_a) {
        if (block.level != level) continue;
        for (const AnnexItem& item : block.items) out.push_back({{"id", item.id}, {"title", item.title}});
    }
    return out;
}

std::vector<nlohmann::json> annex_outline_items(unsigned level) {
    return annex_outline_items(load_kb(), level);
}

}  // namespace vqn::compliance
