// The PATH look-up behind missing_program.
#include "core/testing/tools.hpp"

#include <unistd.h>

#include <cstdlib>

namespace nalvo::testing {

std::optional<std::string> find_program(std::string_view program) {
    // The system folders come last: Debian puts openvpn there, and a user's PATH often lacks them.
    const char* path = std::getenv("PATH");
    const std::string all = std::string(path != nullptr ? path : "/usr/bin:/bin") + ":/usr/sbin:/sbin";
    std::string_view folders = all;
    while (true) {
        const auto colon = folders.find(':');
        std::string folder(folders.substr(0, colon));
        if (folder.empty()) folder = ".";
        std::string candidate = folder + "/" + std::string(program);
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
        if (colon == std::string_view::npos) return std::nullopt;
        folders.remove_prefix(colon + 1);
    }
}

std::string missing_program(std::string_view program, std::string_view package) {
    if (find_program(program)) return {};
    return std::string(program) + " is not installed: it comes with the Debian package " +
           std::string(package) + " (scripts/setup installs it)";
}

}  // namespace nalvo::testing
