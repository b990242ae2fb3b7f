// The request headers a page sends along with a raw-body call (names in lower case), shared by
// the commands that take raw bytes.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace nalvo::shell::commands {

using Headers = std::map<std::string, std::string>;

// The failure of a raw-body command called with a JSON value instead of bytes.
inline constexpr std::string_view kExpectedRawBytes = "expected raw file bytes";

// The value of header `name` (matched without regard to case), or nothing when it was not sent.
std::optional<std::string> find_header(const Headers& headers, std::string_view name);

// Whether a header value holds only tab and the visible ASCII range with space (0x20..0x7E).
bool is_plain_header_value(std::string_view value);

}  // namespace nalvo::shell::commands
