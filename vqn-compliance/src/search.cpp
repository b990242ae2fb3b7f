// Standard search over the pre-folded entries through an index of their words: only the query is
// folded per call, its tokens are looked up rather than searched for, and only the entries that
// qualify are scored.
#include "vqn-compliance/search.hpp"

#include <algorithm>
#include <bit>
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

struct Run {
    std::string_view text;
    std::size_t chars = 0;
};

// Whether the character at `pos` (advanced past it) is alphabetic or numeric. Folded text is
// mostly ASCII, whose letters and digits are exactly these ranges: no property look-up for them.
bool alphanumeric_at(std::string_view text, std::size_t& pos) {
    const auto byte = static_cast<unsigned char>(text[pos]);
    if (byte < 0x80) {
        ++pos;
        return (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') || (byte >= '0' && byte <= '9');
    }
    return uc::is_alphanumeric(uc::next_scalar(text, pos));
}

// The next run of alphabetic or numeric characters of folded text from byte `pos` on (advanced
// past it), or nullopt at the end.
std::optional<Run> next_run(std::string_view folded, std::size_t& pos) {
    std::size_t start = pos;
    while (start < folded.size()) {
        std::size_t next = start;
        if (alphanumeric_at(folded, next)) break;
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
        if (!alphanumeric_at(folded, next)) break;
        end = next;
        ++chars;
    }
    pos = end;
    return Run{folded.substr(start, end - start), chars};
}

// The next token of an already folded query from byte `pos` on (advanced past it), or nullopt at
// the end. Tokens are runs of alphabetic or numeric characters of at least two characters, or a
// single ASCII digit.
std::optional<std::string_view> next_token(std::string_view folded, std::size_t& pos) {
    while (auto run = next_run(folded, pos)) {
        const std::string_view piece = run->text;
        if (run->chars >= 2 || (piece.size() == 1 && piece[0] >= '0' && piece[0] <= '9')) return piece;
    }
    return std::nullopt;
}

std::vector<std::string> folded_tokens(std::string_view folded) {
    std::vector<std::string> out;
    std::size_t pos = 0;
    while (auto t = next_token(folded, pos)) out.emplace_back(*t);
    return out;
}

// The scoring rule: three points for each occurrence of a token in the title, one for each in the
// text up to five (so a text is never searched past a token's fifth), and for an entry that holds
// a token, 8 for the whole phrase (when longer than three bytes) in the title and 4 in the text.
constexpr std::uint64_t kTitleWeight = 3;
constexpr std::size_t kTextCap = 5;
constexpr std::uint64_t kPhraseInTitle = 8;
constexpr std::uint64_t kPhraseInText = 4;

std::uint64_t title_points(const SearchEntry& entry, std::string_view token) {
    return kTitleWeight * count_occurrences(entry.folded_title, token);
}

std::uint64_t text_points(const SearchEntry& entry, std::string_view token) {
    return count_occurrences(entry.folded_text, token, kTextCap);
}

bool phrase_counts(std::string_view phrase) {
    return phrase.size() > 3;
}

bool bit(const std::vector<std::uint64_t>& bits, std::size_t i) {
    return bits[i / 64] >> (i % 64) & 1;
}

}  // namespace

// ---- the index -------------------------------------------------------------------------------------

struct SearchIndex::Impl {
    std::span<const SearchEntry> entries;
    std::size_t stride = 0;                                                   // words of bits per index word
    std::unordered_map<std::string_view, std::vector<std::uint32_t>> pieces;  // into the entries' texts
    std::vector<std::uint64_t> title_holders;                                 // by word, then by entry
    std::vector<std::uint64_t> text_holders;
};

SearchIndex::SearchIndex(std::span<const SearchEntry> entries) : impl_(std::make_unique<Impl>()) {
    Impl& ix = *impl_;
    ix.entries = entries;
    ix.stride = (entries.size() + 63) / 64;
    std::unordered_map<std::string_view, std::uint32_t> word_ids;
    std::vector<std::string_view> words;
    auto add_words = [&](std::string_view folded, std::size_t entry, std::vector<std::uint64_t>& holders) {
        std::size_t pos = 0;
        while (auto run = next_run(folded, pos)) {
            auto [it, fresh] = word_ids.try_emplace(run->text, static_cast<std::uint32_t>(words.size()));
            if (fresh) {
                words.push_back(run->text);
                ix.title_holders.resize(ix.title_holders.size() + ix.stride, 0);
                ix.text_holders.resize(ix.text_holders.size() + ix.stride, 0);
            }
            holders[it->second * ix.stride + entry / 64] |= std::uint64_t{1} << (entry % 64);
        }
    };
    for (std::size_t i = 0; i < entries.size(); ++i) {
        add_words(entries[i].folded_title, i, ix.title_holders);
        add_words(entries[i].folded_text, i, ix.text_holders);
    }
    // Every piece of every word that begins and ends at a character boundary, with the words it is
    // a piece of. A token found in a text begins at a character (it is UTF-8 itself), so it is one
    // of these pieces.
    std::vector<std::size_t> bounds;
    for (std::uint32_t id = 0; id < words.size(); ++id) {
        const std::string_view word = words[id];
        bounds.clear();
        for (std::size_t pos = 0; pos < word.size(); uc::next_scalar(word, pos)) bounds.push_back(pos);
        bounds.push_back(word.size());
        for (std::size_t i = 0; i + 1 < bounds.size(); ++i) {
            for (std::size_t j = i + 1; j < bounds.size(); ++j) {
                std::vector<std::uint32_t>& of = ix.pieces[word.substr(bounds[i], bounds[j] - bounds[i])];
                if (of.empty() || of.back() != id) of.push_back(id);
            }
        }
    }
}

SearchIndex::~SearchIndex() = default;
SearchIndex::SearchIndex(SearchIndex&&) noexcept = default;
SearchIndex& SearchIndex::operator=(SearchIndex&&) noexcept = default;

std::span<const SearchEntry> SearchIndex::entries() const {
    return impl_->entries;
}

SearchIndex::Holders SearchIndex::holders(std::string_view token) const {
    const Impl& ix = *impl_;
    Holders out{std::vector<std::uint64_t>(ix.stride, 0), std::vector<std::uint64_t>(ix.stride, 0)};
    const auto found = ix.pieces.find(token);
    if (found == ix.pieces.end()) return out;
    for (const std::uint32_t word : found->second) {
        for (std::size_t k = 0; k < ix.stride; ++k) {
            out.in_title[k] |= ix.title_holders[word * ix.stride + k];
            out.in_text[k] |= ix.text_holders[word * ix.stride + k];
        }
    }
    return out;
}

const SearchIndex& search_index() {
    static const SearchIndex index(search_entries());
    return index;
}

// ---- tokens and scores -----------------------------------------------------------------------------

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
    return folded_tokens(fold_text(query));
}

std::vector<std::string> drop_stop_words(std::vector<std::string> tokens) {
    std::vector<std::string> kept;
    for (const auto& t : tokens)
        if (std::find(STOP_WORDS.begin(), STOP_WORDS.end(), t) == STOP_WORDS.end()) kept.push_back(t);
    return kept.empty() ? tokens : kept;
}

std::size_t count_occurrences(std::string_view folded, std::string_view token, std::size_t at_most) {
    if (token.empty()) return 0;
    std::size_t n = 0;
    for (std::size_t at = folded.find(token); n < at_most && at != std::string_view::npos;
         at = folded.find(token, at + token.size()))
        ++n;
    return n;
}

EntryScore score_entry(std::span<const std::string> tokens, std::string_view phrase,
                       const SearchEntry& entry) {
    EntryScore s;
    for (const std::string& t : tokens) {
        const std::uint64_t points = title_points(entry, t) + text_points(entry, t);
        if (points == 0) continue;
        ++s.matched;
        s.score += points;
    }
    if (s.matched > 0 && phrase_counts(phrase)) {
        if (entry.folded_title.find(phrase) != std::string::npos) s.score += kPhraseInTitle;
        if (entry.folded_text.find(phrase) != std::string::npos) s.score += kPhraseInText;
    }
    return s;
}

bool entry_kind_level_matches(const SearchEntry& entry, std::optional<std::string_view> kind,
                              std::optional<unsigned> level) {
    if (kind && kind_name(entry.entry.kind) != *kind) return false;
    if (level && entry.entry.level && *entry.entry.level != *level) return false;
    return true;
}

// ---- the search ------------------------------------------------------------------------------------

std::vector<KbEntry> standard_search(const SearchIndex& index, std::string_view query,
                                     std::optional<std::string_view> kind, std::optional<unsigned> level,
                                     std::size_t limit) {
    query = bounded_query(query);
    // White space around the query folds to nothing else and only separates tokens, so the tokens
    // of the folded phrase are those of the folded query: one folding serves both.
    const std::string phrase = fold_text(uc::trim(query));
    const std::vector<std::string> tokens = drop_stop_words(folded_tokens(phrase));
    if (tokens.empty()) return {};

    // Repeated tokens count once per occurrence in the query; looking each distinct token up once
    // and weighting it gives the same score with less work on long queries.
    struct Distinct {
        std::string_view token;
        std::size_t weight = 0;
        SearchIndex::Holders holders;
    };
    std::vector<Distinct> distinct;
    std::unordered_map<std::string_view, std::size_t> slot;
    for (const std::string& t : tokens) {
        auto [it, fresh] = slot.try_emplace(t, distinct.size());
        if (fresh)
            distinct.push_back({t, 1, index.holders(t)});
        else
            ++distinct[it->second].weight;
    }

    // Only the entries kept are scored, and only the fields the index says hold a token are
    // searched for it. The tokens are pieces of the phrase (they were read from it), so a field
    // that lacks one of them lacks the phrase too.
    std::vector<Kept> kept;
    const std::span<const SearchEntry> entries = index.entries();
    auto keep = [&](std::size_t e) {
        const SearchEntry& entry = entries[e];
        std::uint64_t score = 0;
        bool title_holds_all = true, text_holds_all = true;
        for (const Distinct& d : distinct) {
            const bool in_title = bit(d.holders.in_title, e), in_text = bit(d.holders.in_text, e);
            if (in_title) score += d.weight * title_points(entry, d.token);
            if (in_text) score += d.weight * text_points(entry, d.token);
            title_holds_all = title_holds_all && in_title;
            text_holds_all = text_holds_all && in_text;
        }
        if (phrase_counts(phrase)) {
            if (title_holds_all && entry.folded_title.find(phrase) != std::string::npos)
                score += kPhraseInTitle;
            if (text_holds_all && entry.folded_text.find(phrase) != std::string::npos) score += kPhraseInText;
        }
        kept.push_back({&entry, score});
    };

    // The strict pass keeps the entries that hold every token; when there are none, the relaxed
    // pass keeps those that hold at least half the query's tokens, repeats counted. Either way an
    // entry holds at least one, so only the entries in some token's bits are looked at.
    const std::size_t blocks = (entries.size() + 63) / 64;
    auto held = [](const Distinct& d, std::size_t block) {
        return d.holders.in_title[block] | d.holders.in_text[block];
    };
    auto pass = [&](std::size_t needed) {
        for (std::size_t block = 0; block < blocks; ++block) {
            std::uint64_t any = 0, all = ~std::uint64_t{0};
            for (const Distinct& d : distinct) {
                any |= held(d, block);
                all &= held(d, block);
            }
            for (std::uint64_t bits = needed == tokens.size() ? all : any; bits != 0; bits &= bits - 1) {
                const std::size_t e = block * 64 + static_cast<std::size_t>(std::countr_zero(bits));
                std::size_t matched = 0;
                for (const Distinct& d : distinct)
                    if (held(d, block) >> (e % 64) & 1) matched += d.weight;
                if (matched >= needed && entry_kind_level_matches(entries[e], kind, level)) keep(e);
            }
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

std::vector<KbEntry> standard_search(std::span<const SearchEntry> entries, std::string_view query,
                                     std::optional<std::string_view> kind, std::optional<unsigned> level,
                                     std::size_t limit) {
    return standard_search(SearchIndex(entries), query, kind, level, limit);
}

std::vector<KbEntry> standard_search(std::string_view query, std::optional<std::string_view> kind,
                                     std::optional<unsigned> level, std::size_t limit) {
    return standard_search(search_index(), query, kind, level, limit);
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
