// The last word of a process whose own invariant broke: the message to standard error, then abort.
#include "core/fatal.hpp"

#include <cstdio>
#include <cstdlib>

namespace nalvo::core {

void fatal(std::string_view message) noexcept {
    std::fprintf(stderr, "%.*s\n", static_cast<int>(message.size()), message.data());
    std::fflush(stderr);
    std::abort();
}

}  // namespace nalvo::core
