// The failed-call log line.
#include "command_log.hpp"

#include "core/log.hpp"
#include "shell/dispatcher.hpp"

namespace nalvo::shell {

// The text passes through one_line first, so an error with line breaks still makes a single log
// entry.
void log_command_failure(std::string_view command, std::string_view text) {
    core::log::warn(kCommandLogTarget, "command {} failed: {}", command, core::log::one_line(text));
}

}  // namespace nalvo::shell
