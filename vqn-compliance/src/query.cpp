// The standard query behind the agent's lookup tool and the daemon's standard route.
#include "vqn-compliance/query.hpp"

#include <algorithm>
#include <cstdint>

#include "core/json.hpp"
#include "core/unicode.hpp"
#include "vqn-compliance/search.hpp"

namespace vqn::compliance {
namespace uc = nalvo::core::unicode;
using nlohmann::json;

namespace {

using nalvo::core::json_true;
using nalvo::core::json_unsigned;

// A string member that is not blank after trimming, trimmed.
std::optional<std::string_view> non_blank(const json& v) {
    // The returned view points into the string inside v, so v must outlive it.
    const std::string* text = nalvo::core::json_text(v);
    if (!text) return std::nullopt;
    const std::string_view t = uc::trim(*text);
    if (t.empty()) return std::nullopt;
    return t;
}

unsigned effective_level(const json& params, unsigned current_level) {
    const auto n = json_unsigned(json_get(params, "level"));
    // Levels handed to the engine are clamped like the parameter, so a caller's 0 or 9 stays usable.
    if (!n) return std::clamp(current_level, 1u, 5u);
    // Only the low eight bits count, and then the clamp applies: 9 gives 5, 259 gives 3, and 256
    // becomes 0 and then 1.
    const unsigned low = static_cast<unsigned>(*n % 256);
    return std::clamp(low, 1u, 5u);
}

std::size_t effective_limit(const json& params, bool full) {
    const std::size_t cap = full ? kMaxFullLimit : kMaxLimit;
    const auto n = json_unsigned(json_get(params, "limit"));
    // The default goes through the cap as well, so asking for full text without a limit stays
    // within kMaxFullLimit.
    if (!n) return std::min(kDefaultLimit, cap);
    if (*n == 0) return 1;
    // The minimum is taken in 64 bits before narrowing, so a huge limit ends at the cap and can't
    // be truncated to a small number.
    return static_cast<std::size_t>(std::min<std::uint64_t>(*n, cap));
}

json outline_or_null(unsigned level) {
    auto o = kb_outline(level);
    return o ? std::move(*o) : json(nullptr);
}

// Quotes the id as the caller sent it, untrimmed. get_ref throws unless id holds a string, which
// kb_query ensures by calling this only after non_blank accepted the same value.
json not_found(const json& id) {
    std::string text(kNotFoundBefore);
    text += id.get_ref<const std::string&>();
    text += kNotFoundAfter;
    return json{{"error", std::move(text)}, {"note", kQueryNote}, {"results", json::array()}};
}

// Needs the exact id of a clause; the id of a group, term or annex item gives an empty list and so
// the not-found answer. The first clause with that id is the reference, and same_clauses decides
// which entries correspond to it.
std::vector<KbEntry> compare_across_levels(std::string_view id) {
    const auto& entries = search_entries();
    const auto ref = std::find_if(entries.begin(), entries.end(), [&](const SearchEntry& e) {
        return e.entry.kind == EntryKind::Clause && e.entry.id == id;
    });
    if (ref == entries.end()) return {};
    // The pointers refer to the static list behind search_entries, so sorting moves no entries and
    // the copies are made once at the end.
    std::vector<const SearchEntry*> same = same_clauses(entries, *ref);
    // Stable, so entries of equal level keep the order same_clauses gave them.
    std::stable_sort(same.begin(), same.end(), [](const SearchEntry* a, const SearchEntry* b) {
        return a->entry.level < b->entry.level;
    });
    std::vector<KbEntry> out;
    out.reserve(same.size());
    for (const SearchEntry* e : same) out.push_back(e->entry);
    return out;
}

}  // namespace

json kb_results_json(const std::vector<KbEntry>& entries, bool cut) {
    json out = json::array();
    for (const KbEntry& e : entries) {
        json r = {{"domain", e.domain ? json(*e.domain) : json(nullptr)},
                  {"id", e.id},
                  {"kind", kind_name(e.kind)},
                  {"level", e.level ? json(*e.level) : json(nullptr)},
                  {"title", e.title}};
        // Length is counted in Unicode scalars, not bytes, so a cut never splits a multi-byte
        // letter. A text of exactly kCutChars stays whole; a longer one gets that many scalars
        // plus an ellipsis. The truncated member appears only on cut results.
        if (cut && uc::scalar_count(e.text) > kCutChars) {
            std::string text(uc::scalar_prefix(e.text, kCutChars));
            text += "\u2026";
            r["text"] = std::move(text);
            r["truncated"] = true;
        } else {
            r["text"] = e.text;
        }
        out.push_back(std::move(r));
    }
    return out;
}

std::optional<json> kb_outline(unsigned level) {
    const Kb& kb = load_kb();
    const KbLevel* l = kb_level(kb, level);
    if (!l) return std::nullopt;
    json groups = json::array();
    for (const KbDomain& d : l->domains) {
        json clauses = json::array();
        for (const KbClause& c : d.clauses) clauses.push_back({{"id", c.id}, {"title", c.title}});
        // The group id is d.no, the same value its search entry has, so a caller can pass it back
        // as id to kb_query.
        groups.push_back({{"clauses", std::move(clauses)}, {"id", d.no}, {"title", d.title}});
    }
    json annex = json::array();
    // The loop keeps the temporary vector alive, so its items can be moved out.
    for (json& item : annex_outline_items(kb, level)) annex.push_back(std::move(item));
    return json{{"annex_a", std::move(annex)}, {"groups", std::move(groups)}, {"level", level},
                {"section", l->section},       {"standard", kb.standard},     {"title", l->title}};
}

// Answers in a fixed order of precedence: id, outline, query, then the outline with usage text as
// the fallback. A request with both id and query therefore ignores the query. A blank or
// non-string id counts as missing and falls through.
json kb_query(const json& params, unsigned current_level) {
    const unsigned level = effective_level(params, current_level);
    const json& id = json_get(params, "id");

    if (const auto trimmed = non_blank(id)) {
        // The level isn't applied to either id lookup, so one id can return entries from several
        // levels, each with its own level in the result.
        const std::vector<KbEntry> found = json_true(json_get(params, "compare"))
                                               ? compare_across_levels(*trimmed)
                                               : entries_by_id(*trimmed);
        if (found.empty()) return not_found(id);
        return json{{"note", kQueryNote}, {"results", kb_results_json(found, false)}};
    }

    if (json_true(json_get(params, "outline")))
        return json{{"note", kQueryNote}, {"outline", outline_or_null(level)}};

    if (const auto query = non_blank(json_get(params, "query"))) {
        const bool full = json_true(json_get(params, "full"));
        const bool all_levels = json_true(json_get(params, "all_levels"));
        std::optional<std::string_view> kind_filter;
        // A kind that is not a string leaves the filter unset; a string is passed on as it stands,
        // untrimmed.
        if (const std::string* kind = nalvo::core::json_text(json_get(params, "kind"))) kind_filter = *kind;
        const auto hits =
            standard_search(*query, kind_filter, all_levels ? std::nullopt : std::optional<unsigned>(level),
                            effective_limit(params, full));
        // full works twice: it lowers or raises the cap through effective_limit and turns off the
        // cutting of texts here. The level is null when all levels were searched.
        return json{{"hint", kQueryHint},
                    {"level", all_levels ? json(nullptr) : json(level)},
                    {"note", kQueryNote},
                    {"results", kb_results_json(hits, !full)}};
    }

    return json{
        {"level", level}, {"note", kQueryNote}, {"outline", outline_or_null(level)}, {"usage", kQueryUsage}};
}

}  // namespace vqn::compliance
