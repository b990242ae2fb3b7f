// Text rules of the service-mode commands: Unicode White_Space trimming, character counts and the
// full Unicode lower-case mapping, all on UTF-8 text.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace nalvo::shell::vqns {

bool is_white_space(char32_t c);
// Removes White_Space characters at both ends.
std::string_view trim_white_space(std::string_view text);
// True when the text holds a White_Space character anywhere.
bool contains_white_space(std::string_view text);
// Unicode scalar values in the text.
std::size_t char_count(std::string_view text);
// The default full lower-case mapping (Vietnamese capitals with diacritics included).
std::string unicode_lower(std::string_view text);
// Exactly six bytes, each "0" to "9" (full-width and other digits are not ASCII digits).
bool is_six_ascii_digits(std::string_view code);
// "A" to "Z" only.
std::string ascii_lower(std::string_view text);

}  // namespace nalvo::shell::vqns
