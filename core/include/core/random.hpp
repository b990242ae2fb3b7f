// Random values from the system's source, as hex text.
#pragma once

#include <cstddef>
#include <string>

namespace nalvo::core {

// 2 * `bytes` lower-case hex digits. Without a working random source nothing that relies on
// unguessable values may run, so the process stops.
std::string random_hex(std::size_t bytes);

}  // namespace nalvo::core
