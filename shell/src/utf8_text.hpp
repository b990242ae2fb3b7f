// Small UTF-8 helpers shared by the shell's commands.
#pragma once

#include <string>
#include <string_view>

namespace nalvo::shell::detail {

// `bytes` with each invalid UTF-8 sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

bool is_valid_utf8(std::string_view bytes);

}  // namespace nalvo::shell::detail
