// What the bridge script posts to the window host: a call of a command, or the page's asynchronous
// confirm. One plain reader decides what a message asks for, before any toolkit work is done.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <variant>

#include "platform/ipc.hpp"

namespace nalvo::platform {

// A message the host does nothing with and never answers: not JSON, nested too deep outside its
// arguments, not an object, not the bridge's envelope, or bytes that are not standard padded base64.
struct IgnoredMessage {};

// The asynchronous confirm: the key the page sent (empty when none) and the text to show.
struct ConfirmMessage {
    std::string invoke_key;
    std::string text;
};

using PageMessage = std::variant<IgnoredMessage, IpcRequest, ConfirmMessage>;

// Reads one message, given as JSON text, with parse_bridge_message's depth limits. A call comes
// back without its caller, which only the host knows; a call whose arguments nest too deeply comes
// back marked so, with an empty payload, for the shell to refuse. A message with "dialog" is never
// a call: it is the confirm when that member is "confirm", and ignored otherwise.
[[nodiscard]] PageMessage read_page_message(std::string_view text, std::size_t max_depth,
                                            std::size_t max_argument_depth);

}  // namespace nalvo::platform
