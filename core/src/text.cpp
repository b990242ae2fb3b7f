// ASCII case mapping, comparison and trimming.
#include "core/text.hpp"

#include <algorithm>

namespace nalvo::core::text {

// Works on bytes, so the length never changes. The call in the loop passes a char and so picks the
// single-character overload, not this function again.
std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = ascii_lower(c);
    return out;
}

std::string ascii_upper(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = ascii_upper(c);
    return out;
}

// The size check comes first because the loop indexes both views with one counter; two empty views
// are equal.
bool ascii_iequal(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
    }
    return true;
}

// An empty prefix matches every text.
bool ascii_istarts_with(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && ascii_iequal(text.substr(0, prefix.size()), prefix);
}

std::string_view trim_ascii_start(std::string_view text, std::string_view bytes) {
    const auto first = text.find_first_not_of(bytes);
    // substr throws for a start past the end, so npos becomes text.size() and a text made only of
    // `bytes` gives an empty view.
    return text.substr(first == std::string_view::npos ? text.size() : first);
}

std::string_view trim_ascii_end(std::string_view text, std::string_view bytes) {
    const auto last = text.find_last_not_of(bytes);
    return text.substr(0, last == std::string_view::npos ? 0 : last + 1);
}

std::string_view trim_ascii(std::string_view text, std::string_view bytes) {
    return trim_ascii_end(trim_ascii_start(text, bytes), bytes);
}

// The caller keeps `pos` between calls, starting at 0. "a\nb\n" yields "a", then "b", then
// nothing: a final newline opens no extra empty line. A '\r' stays in the line.
std::optional<std::string_view> next_line(std::string_view text, std::size_t& pos) {
    if (pos >= text.size()) return std::nullopt;
    const std::size_t end = std::min(text.find('\n', pos), text.size());
    const std::string_view line = text.substr(pos, end - pos);
    pos = end + 1;
    return line;
}

}  // namespace nalvo::core::text
