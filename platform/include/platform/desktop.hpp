// Hand-offs to the desktop: open an address or a file with the user's default handler. Nothing here
// goes through a shell.
#pragma once

#include <string>

#include "core/error.hpp"

namespace nalvo::platform {

// Launches the desktop's default handler for `uri` (http, https, mailto, tel, file ...). The caller
// decides which schemes are acceptable; this only launches.
core::Result<void> launch_default_for_uri(const std::string& uri);

}  // namespace nalvo::platform
