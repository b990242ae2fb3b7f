// Case-insensitive header look-up over the lower-cased map the window host hands in.
#include "shell/commands/headers.hpp"

namespace nalvo::shell::commands {

std::optional<std::string> find_header(const Headers& headers, std::string_view name) {
    std::string key(name);
    for (auto& c : key)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (auto it = headers.find(key); it != headers.end()) return it->second;
    return std::nullopt;
}

bool is_plain_header_value(std::string_view value) {
    for (unsigned char c : value)
        if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
    return true;
}

}  // namespace nalvo::shell::commands
