// ASCII text helpers: the letters A-Z and a-z as the only cased letters, case-insensitive compare
// and trimming of chosen ASCII bytes, lines of a text. The Unicode rules (White_Space, full case
// mapping) are in unicode.hpp.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace nalvo::core::text {

constexpr bool is_ascii_upper(char c) {
    return c >= 'A' && c <= 'Z';
}
constexpr bool is_ascii_lower(char c) {
    return c >= 'a' && c <= 'z';
}
constexpr bool is_ascii_alpha(char c) {
    return is_ascii_upper(c) || is_ascii_lower(c);
}
constexpr bool is_ascii_digit(char c) {
    return c >= '0' && c <= '9';
}
constexpr bool is_ascii_alnum(char c) {
    return is_ascii_alpha(c) || is_ascii_digit(c);
}

// "A" to "Z" become "a" to "z" (and back); every other byte stays, UTF-8 sequences included.
constexpr char ascii_lower(char c) {
    return is_ascii_upper(c) ? static_cast<char>(c - 'A' + 'a') : c;
}
constexpr char ascii_upper(char c) {
    return is_ascii_lower(c) ? static_cast<char>(c - 'a' + 'A') : c;
}
std::string ascii_lower(std::string_view text);
std::string ascii_upper(std::string_view text);

// Equal byte for byte once "A" to "Z" are read as "a" to "z".
bool ascii_iequal(std::string_view a, std::string_view b);
// `text` begins with `prefix` under the same rule.
bool ascii_istarts_with(std::string_view text, std::string_view prefix);

// Space, tab, line feed, carriage return, form feed and vertical tab.
inline constexpr std::string_view kAsciiWhitespace = " \t\n\r\f\v";

// `text` without the bytes of `bytes` at its start, its end, or both ends.
std::string_view trim_ascii_start(std::string_view text, std::string_view bytes = kAsciiWhitespace);
std::string_view trim_ascii_end(std::string_view text, std::string_view bytes = kAsciiWhitespace);
std::string_view trim_ascii(std::string_view text, std::string_view bytes = kAsciiWhitespace);

// The next line of `text` from `pos`, which moves past it: the bytes up to the next line feed,
// without it. A last line without a line feed counts when it is not empty; nothing once `pos`
// reaches the end. Reads a text file line by line as std::getline would.
std::optional<std::string_view> next_line(std::string_view text, std::size_t& pos);

}  // namespace nalvo::core::text
