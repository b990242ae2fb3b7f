// Standard search: a linear walk over the pre-folded entries; only the query is folded per call.
#include "vqn-compliance/search.hpp"

#include <algorithm>
#include <unordered_map>

#include "core/unicode.hpp"

namespace vqn::compliance {
namespace uc = nalvo::core::unicode;

namespace {

// Matches found during a pass: a reference into the shared list and the score, nothing copied.
struct Kept {
    const SearchEntry* entry;
    std::uint64_t score;
};

bool same_key(const std::string* a, const std::string* b) {
    if (a == nullptr || b == nullptr) return a == b;
    return *a == *b;
}

// The next token of an already folded query from byte `pos` on (advanced past it), or nullopt at
// the end. Tokens are runs of alphabetic or numeric characters of at least two characters, or a
// single ASCII digit.
std::optional<std::string_view> next_token(std::string_view folded, std::size_t& pos) {
    while (pos < folded.size()) {
        // Skip separators.
        std::size_t start = pos;
        while (start < folded.size()) {
            std::size_t next = start;
            if (uc::is_alphanumeric(uc::next_scalar(folded, next))) break;
            start = next;
        }
        if (start >= folded.size()) {
            pos = start;
            return std::nullopt;
        }
        std::size_t end = start;
        std::size_t chars = 0;
        while (end < folded.size()) {
            std::size_t next = end;
            if (!uc::is_alphanumeric(uc::next_scalar(folded, next))) break;
            end = next;
            ++chars;
        }
        pos = end;
        const std::string_view piece = folded.substr(start, end - start);
        if (chars >= 2 || (piece.size() == 1 && piece[0] >= '0' && piece[0] <= '9')) return piece;
    }
    return std::nullopt;
}

}  // namespace

std::string_view bounded_query(std::string_view query) {
    if (query.size() <= kMaxQueryBytes) return query;
    std::size_t end = 0;
    for (std::size_t pos = 0; pos < query.size();) {
        uc::next_scalar(query, pos);
        if (pos > kMaxQueryBytes) break;
        end = pos;
    }
    return query.substr(0, end);
}

std::vector<std::string> query_tokens(std::string_view query) {
    const std::string folded = fold_text(query);
    std::vector<std::string> out;
    std::size_t pos = 0;
    while (auto t = next_token(folded, pos)) out.emplace_back(*t);
    return out;
}

std::vector<std::string> drop_stop_words(std::vector<std::string> tokens) {
    std::vector<std::string> kept;
    for (const auto& t : tokens)
        if (std::find(STOP_WORDS.begin(), STOP_WORDS.end(), t) == STOP_WORDS.end()) kept.push_back(t);
    return kept.empty() ? tokens : kept;
}

std::size_t count_occurrences(std::string_view folded, std::string_view token) {
    if (token.empty()) return 0;
    std::size_t n = 0;
    for (std::size_t at = folded.find(token); at != std::string_view::npos;
         at = folded.find(token, at + token.size()))
        ++n;
    return n;
}

EntryScore score_entry(std::span<const std::string> tokens, std::string_view phrase,
                       const SearchEntry& entry) {
    EntryScore s;
    for (const std::string& t : tokens) {
        const std::size_t a = count_occurrences(entry.folded_title, t);
        const std::size_t b = count_occurrences(entry.folded_text, t);
        if (a + b == 0) continue;
        ++s.matched;
        s.score += 3 * a + std::min<std::size_t>(b, 5);
    }
    if (s.matched > 0 && phrase.size() > 3) {
        if (entry.folded_title.find(phrase) != std::string::npos) s.score += 8;
        if (entry.folded_text.find(phrase) != std::string::npos) s.score += 4;
    }
    return s;
}

bool entry_kind_level_matches(const SearchEntry& entry, std::optional<std::string_view> kind,
                              std::optional<unsigned> level) {
    if (kind && kind_name(entry.entry.kind) != *kind) return false;
    if (level && entry.entry.level && *entry.entry.level != *level) return false;
    return true;
}

std::vector<KbEntry> standard_search(std::span<const SearchEntry> entries, std::string_view query,
                                     std::optional<std::string_view> kind, std::optional<unsigned> level,
                                     std::size_t limit) {
    query = bounded_query(query);
    const std::vector<std::string> tokens = drop_stop_words(query_tokens(query));
    if (tokens.empty()) return {};
    const std::string phrase = fold_text(uc::trim(query));

    // Repeated tokens count once per occurrence in the query; counting each distinct token once and
    // weighting it gives the same score with less work on long queries.
    std::vector<std::pair<std::string_view, std::size_t>> distinct;
    std::unordered_map<std::string_view, std::size_t> slot;
    for (const std::string& t : tokens) {
        auto [it, fresh] = slot.try_emplace(t, distinct.size());
        if (fresh)
            distinct.emplace_back(t, 1);
        else
            ++distinct[it->second].second;
    }

    std::vector<Kept> kept;
    auto pass = [&](std::size_t needed) {
        for (const SearchEntry& e : entries) {
            if (!entry_kind_level_matches(e, kind, level)) continue;
            std::size_t matched = 0;
            std::size_t remaining = tokens.size();
            std::uint64_t score = 0;
            for (const auto& [t, weight] : distinct) {
                if (matched + remaining < needed) break;  // cannot qualify any more
                remaining -= weight;
                const std::size_t a = count_occurrences(e.folded_title, t);
                const std::size_t b = count_occurrences(e.folded_text, t);
                if (a + b == 0) continue;
                matched += weight;
                score += weight * (3 * a + std::min<std::size_t>(b, 5));
            }
            if (matched == 0 || matched < needed) continue;
            if (phrase.size() > 3) {
                if (e.folded_title.find(phrase) != std::string::npos) score += 8;
                if (e.folded_text.find(phrase) != std::string::npos) score += 4;
            }
            kept.push_back({&e, score});
        }
    };
    pass(tokens.size());
    if (kept.empty()) pass(tokens.size() - tokens.size() / 2);
    std::stable_sort(kept.begin(), kept.end(),
                     [](const Kept& a, const Kept& b) { return a.score > b.score; });

    std::vector<KbEntry> out;
    const std::size_t n = std::min(kept.size(), std::max<std::size_t>(limit, 1));
    out.reserve(n);
    for (std::size_t i = 0; i < n; ++i) out.push_back(kept[i].entry->entry);
    return out;
}

std::vector<KbEntry> standard_search(std::string_view query, std::optional<std::string_view> kind,
                                     std::optional<unsigned> level, std::size_t limit) {
    return standard_search(search_entries(), query, kind, level, limit);
}

std::vector<const SearchEntry*> same_clauses(std::span<const SearchEntry> entries,
                                             const SearchEntry& reference) {
    const std::string_view ref = reference.folded_title;
    std::vector<const SearchEntry*> same;
    for (const SearchEntry& e : entries) {
        if (e.entry.kind != EntryKind::Clause || !same_key(e.domain_key, reference.domain_key)) continue;
        const std::string_view title = e.folded_title;
        if (title.starts_with(ref) || ref.starts_with(title)) same.push_back(&e);
    }
    return same;
}

}  // namespace vqn::compliance
