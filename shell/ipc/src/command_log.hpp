// The one log line of a failed page call, shared by the application and the plugin commands.
#pragma once

#include <string_view>

#include "core/json.hpp"

namespace nalvo::shell {

// One warning line per failed call, for support: the command and its error text. Neither the
// arguments nor anything else of the call is written; error texts name no secret.
void log_command_failure(std::string_view command, std::string_view text);

// The same for an error answered as a value: a text as it stands, anything else as its JSON.
template <class Json>
void log_command_failure(std::string_view command, const Json& error) {
    if (error.is_string()) {
        log_command_failure(command, std::string_view(error.template get_ref<const std::string&>()));
        return;
    }
    log_command_failure(command, std::string_view(core::dump(error)));
}

}  // namespace nalvo::shell
