// What this test program holds on the heap through the C++ allocation functions, which it stands in
// for: the bytes held now, and the most held at once since the last reset.
#pragma once

#include <cstddef>

namespace vqn::daemon::testing {

[[nodiscard]] std::size_t heap_held_bytes();
[[nodiscard]] std::size_t heap_peak_bytes();
// The peak starts again from what is held now.
void reset_heap_peak();

}  // namespace vqn::daemon::testing
