// What a child started now would keep of this process's descriptors.
#pragma once

#include <string>
#include <vector>

namespace nalvo::testing {

// Starts a program with posix_spawn, which keeps every descriptor not marked close-on-exec (as a
// toolkit's launcher that passes descriptors on does), reads /proc/<pid>/fd once it runs, and ends
// it. Gives each descriptor above the standard three as "<number> -> <what it refers to>".
std::vector<std::string> descriptors_a_child_inherits();

// The same list for this process itself, this call's own reading of the folder left out.
std::vector<std::string> open_descriptors();

}  // namespace nalvo::testing
