// Unicode helpers over UTF-8 text: scalar-value iteration (lossy on ill-formed bytes), White_Space
// trimming, letter/digit classes, the full lower-case mapping and NFC, all through ICU.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace nalvo::core::unicode {

inline constexpr char32_t kReplacement = U'\uFFFD';

// Decodes the scalar value starting at `pos` and advances `pos` past it. An ill-formed sequence
// gives U+FFFD and advances by its maximal subpart, so every byte of the input is consumed once.
char32_t next_scalar(std::string_view text, std::size_t& pos);

// Appends the UTF-8 form of `c` (a surrogate or a value above U+10FFFF is written as U+FFFD).
void append_utf8(std::string& out, char32_t c);

// The text with every ill-formed sequence replaced by U+FFFD.
std::string to_valid_utf8(std::string_view text);

// True when the text is well-formed UTF-8.
bool is_valid_utf8(std::string_view text);

// Number of Unicode scalar values (ill-formed sequences count as one U+FFFD each).
std::size_t scalar_count(std::string_view text);

// The first `n` scalar values of `text` (byte-exact prefix of the input; the whole text when it is
// shorter). A cut never splits a sequence.
std::string_view scalar_prefix(std::string_view text, std::size_t n);

bool is_white_space(char32_t c);  // the White_Space property
bool is_alphabetic(char32_t c);   // the Alphabetic property
bool is_numeric(char32_t c);      // general categories Nd, Nl, No
inline bool is_alphanumeric(char32_t c) {
    return is_alphabetic(c) || is_numeric(c);
}

// `text` without White_Space characters at either end.
std::string_view trim(std::string_view text);

// The text in Normalization Form C, so that a letter typed as base plus combining marks reads as
// the one precomposed letter. Ill-formed sequences are kept byte for byte between normalised runs.
std::string to_nfc(std::string_view text);

// The full lower-case mapping of the text with its one language-neutral context rule: a capital
// sigma that ends a word becomes final sigma ("ΟΔΟΣ ΑΣ" gives "οδος ας"); U+0130 gives "i" and
// U+0307. Ill-formed sequences become U+FFFD.
std::string to_lower(std::string_view text);

}  // namespace nalvo::core::unicode
