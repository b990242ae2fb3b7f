// Random bytes straight from the kernel's source (getrandom), which needs no library to be set up
// first; no fallback exists.
#include "core/random.hpp"

#include <sys/random.h>

#include <cerrno>
#include <vector>

#include "core/codec.hpp"
#include "core/fatal.hpp"

namespace nalvo::core {

std::string random_hex(std::size_t bytes) {
    std::vector<unsigned char> raw(bytes);
    std::size_t filled = 0;
    while (filled < raw.size()) {
        // Large requests may come back in parts; a signal may interrupt one before any byte.
        const ssize_t got = ::getrandom(raw.data() + filled, raw.size() - filled, 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            fatal("nalvo: no random source");
        }
        filled += static_cast<std::size_t>(got);
    }
    return codec::hex_encode(std::string_view(reinterpret_cast<const char*>(raw.data()), raw.size()));
}

}  // namespace nalvo::core
