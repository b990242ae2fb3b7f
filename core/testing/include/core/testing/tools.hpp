// Programs the tests run (openssl, kubectl, openvpn, the keyring daemons): whether one is
// installed, and a failure text that names the Debian package to install when it is not.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace nalvo::testing {

// The path of `program` in the first folder of PATH, then /usr/sbin and /sbin, that holds it as an
// executable file.
std::optional<std::string> find_program(std::string_view program);

// Empty when find_program finds `program`; otherwise
// "<program> is not installed: it comes with the Debian package <package> (scripts/setup installs it)".
std::string missing_program(std::string_view program, std::string_view package);

}  // namespace nalvo::testing
