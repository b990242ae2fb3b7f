// Shared state helpers of the desktop-integration commands.
#include "shell/states.hpp"

#include <vector>

namespace nalvo::shell {

void close_all_terminals(PtyState& state) noexcept {
    // Terminals are moved out under the lock and closed after it is released, so a slow close does
    // not hold up others waiting for the mutex. A second call finds nothing to close.
    std::vector<std::shared_ptr<Terminal>> moved;
    {
        std::lock_guard lock(state.mutex);
        for (auto& [id, terminal] : state.terminals) moved.push_back(std::move(terminal));
        state.terminals.clear();
    }
    for (auto& terminal : moved) {
        if (terminal) terminal->close();
        terminal.reset();
    }
}

}  // namespace nalvo::shell
