// A guard for JSON text from outside: copying, comparing or writing a parsed value recurses as
// deep as it is nested, so text nested too deeply is refused before it is parsed.
#pragma once

#include <cstddef>
#include <string_view>

namespace nalvo::core {

// True when `text` opens more than `max_depth` arrays and objects inside one another (brackets
// inside strings do not count).
bool json_nesting_exceeds(std::string_view text, std::size_t max_depth) noexcept;

}  // namespace nalvo::core
