// Case-insensitive header look-up over the lower-cased map the window host hands in.
#include "shell/commands/headers.hpp"

#include <algorithm>

#include "core/text.hpp"

namespace nalvo::shell::commands {

std::optional<std::string> find_header(const Headers& headers, std::string_view name) {
    if (auto it = headers.find(core::text::ascii_lower(name)); it != headers.end()) return it->second;
    return std::nullopt;
}

bool is_plain_header_value(std::string_view value) {
    return std::ranges::all_of(value, [](unsigned char c) { return c == '\t' || (c >= 0x20 && c <= 0x7E); });
}

}  // namespace nalvo::shell::commands
