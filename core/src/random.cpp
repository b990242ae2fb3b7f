// Random bytes from OpenSSL's generator, which draws on the kernel's source; no fallback exists.
#include "core/random.hpp"

#include <openssl/rand.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "core/codec.hpp"
#include "core/fatal.hpp"

namespace nalvo::core {

std::string random_hex(std::size_t bytes) {
    std::vector<unsigned char> raw(bytes);
    if (bytes > 0 && RAND_bytes(raw.data(), static_cast<int>(raw.size())) != 1) {
        fatal("nalvo: no random source");
    }
    return codec::hex_encode(std::string_view(reinterpret_cast<const char*>(raw.data()), raw.size()));
}

}  // namespace nalvo::core
