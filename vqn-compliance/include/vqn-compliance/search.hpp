// Free-text search over the standard's entries, with or without Vietnamese diacritics: tokens,
// stop words, scoring, the index of the entries' words, a strict pass and a relaxed fallback, and
// the same-requirement matcher that compares a requirement across levels.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vqn-compliance/kb.hpp"

namespace vqn::compliance {

inline constexpr std::array<std::string_view, 17> STOP_WORDS = {"va",    "cua",  "cho", "cac",  "co", "la",
                                                                "trong", "duoc", "khi", "theo", "ve", "nhung",
                                                                "mot",   "voi",  "de",  "the",  "nao"};

// How much of a query the search reads. Queries come from a model's tool call and may be of any
// length; without a bound the work grows with every byte (the relaxed pass weighs each distinct
// token for every entry that holds one), while no requirement is found by words past the first few
// hundred.
inline constexpr std::size_t kMaxQueryBytes = 4096;

// The longest beginning of `query` of at most kMaxQueryBytes bytes that ends at a character
// boundary (an ill-formed sequence counts as one character).
std::string_view bounded_query(std::string_view query);

// All tokens of a query: folds it, then tokenizes.
std::vector<std::string> query_tokens(std::string_view query);

// The tokens that are not stop words, in order; the whole list when every token is one.
std::vector<std::string> drop_stop_words(std::vector<std::string> tokens);

// Non-overlapping occurrences of `token` in `folded`, counted from the left; the count stops at
// `at_most`.
std::size_t count_occurrences(std::string_view folded, std::string_view token,
                              std::size_t at_most = SIZE_MAX);

struct EntryScore {
    std::size_t matched = 0;  // tokens that occur in the entry
    std::uint64_t score = 0;
};

EntryScore score_entry(std::span<const std::string> tokens, std::string_view phrase,
                       const SearchEntry& entry);

// The kind filter (exact text) and the level filter (entries without a level always pass).
bool entry_kind_level_matches(const SearchEntry& entry, std::optional<std::string_view> kind,
                              std::optional<unsigned> level);

// The words of a list of entries (the runs of letters and digits of their folded titles and texts)
// with the entries each occurs in, and every piece of a word with the words it is in. A token is
// letters and digits only, so a title or text holds it exactly when one of its words has it as a
// piece: a token is looked up once instead of searched for in every text. Borrows the list, which
// must outlive it.
class SearchIndex {
public:
    explicit SearchIndex(std::span<const SearchEntry> entries);
    ~SearchIndex();
    SearchIndex(SearchIndex&&) noexcept;
    SearchIndex& operator=(SearchIndex&&) noexcept;

    // Bits by entry position: the entries whose title, and those whose text, holds `token` (letters
    // and digits only, as query_tokens gives them).
    struct Holders {
        std::vector<std::uint64_t> in_title;
        std::vector<std::uint64_t> in_text;
    };
    [[nodiscard]] Holders holders(std::string_view token) const;
    [[nodiscard]] std::span<const SearchEntry> entries() const;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

// The index of search_entries(), built once on first use.
const SearchIndex& search_index();

// Up to `limit` entries, best first; ties keep the entry-list order. `limit` below 1 counts as 1.
// Only bounded_query(query) is searched.
std::vector<KbEntry> standard_search(std::string_view query, std::optional<std::string_view> kind,
                                     std::optional<unsigned> level, std::size_t limit);
std::vector<KbEntry> standard_search(const SearchIndex& index, std::string_view query,
                                     std::optional<std::string_view> kind, std::optional<unsigned> level,
                                     std::size_t limit);
// Over a list of its own: indexes it first.
std::vector<KbEntry> standard_search(std::span<const SearchEntry> entries, std::string_view query,
                                     std::optional<std::string_view> kind, std::optional<unsigned> level,
                                     std::size_t limit);

// The entries that are the same requirement as `reference`, in list order: clauses of the same
// domain key whose folded title equals the reference's, begins with it or is a beginning of it.
// The reference itself is one of them.
std::vector<const SearchEntry*> same_clauses(std::span<const SearchEntry> entries,
                                             const SearchEntry& reference);

}  // namespace vqn::compliance
