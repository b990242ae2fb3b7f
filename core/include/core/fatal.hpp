// Ends the process at once for a broken expectation: the message goes to standard error and the
// process aborts, with no clean-up.
#pragma once

#include <string_view>

namespace nalvo::core {

[[noreturn]] void fatal(std::string_view message) noexcept;

}  // namespace nalvo::core
