// The page side of the IPC bridge: one script of ours, injected at document start into the top
// frame of local pages only, that carries the per-run invoke key.
#pragma once

#include <string>

namespace nalvo::shell {

std::string bridge_script(const std::string& invoke_key);

}  // namespace nalvo::shell
