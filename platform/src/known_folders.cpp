// XDG folder resolution. Only absolute values count, as the XDG rules say.
#include "platform/known_folders.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "core/files.hpp"
#include "core/text.hpp"
#include "platform/identity.hpp"

namespace nalvo::platform {
namespace {

// Resolves the user's home, data, state and Downloads folders from the environment, with the
// password database and user-dirs.dirs as further sources. The home folder is the base for the XDG
// fallbacks, so a failure to find it passes up through the functions that need it. A variable that
// is unset, empty or relative counts as absent. The functions compute paths and create no folders.
std::optional<std::filesystem::path> absolute_env(const char* name) {
    const char* v = std::getenv(name);
    if (v == nullptr || *v != '/') return std::nullopt;
    return std::filesystem::path(v);
}

// With XDG_STATE_HOME unset and HOME=/home/u, the fallback ".local/state" gives
// /home/u/.local/state. Home is not looked up when the variable is usable.
[[nodiscard]] core::Result<std::filesystem::path> xdg_base(const char* variable, const char* fallback) {
    if (auto v = absolute_env(variable)) return *v;
    auto home = profile_dir();
    if (!home) return home;
    return *home / fallback;
}

// Expands one value of user-dirs.dirs: "$HOME/Downloads" or an absolute path, in double quotes.
std::optional<std::filesystem::path> parse_user_dir(std::string value, const std::filesystem::path& home) {
    if (value.size() < 2 || value.front() != '"' || value.back() != '"') return std::nullopt;
    value = value.substr(1, value.size() - 2);
    std::string out;
    for (size_t i = 0; i < value.size(); ++i) {
        // A backslash is dropped and the character after it is taken as it is; one at the very end
        // stays as itself.
        if (value[i] == '\\' && i + 1 < value.size()) {
            out += value[++i];
        } else {
            out += value[i];
        }
    }
    if (out.rfind("$HOME", 0) == 0) {
        std::string rest = out.substr(5);
        // Rejects names that merely begin the same way, such as "$HOMER/x".
        if (!rest.empty() && rest.front() != '/') return std::nullopt;
        if (rest == "/" || rest.empty()) return std::nullopt;  // $HOME itself means "not set"
        // The leading slash has to go, because joining an absolute path would replace `home`:
        // "$HOME/Downloads" leaves "/Downloads", which is joined as "Downloads".
        return home / rest.substr(1);
    }
    if (out.empty() || out.front() != '/') return std::nullopt;
    return std::filesystem::path(out);
}

}  // namespace

core::Result<std::filesystem::path> profile_dir() {
    if (auto v = absolute_env("HOME")) return *v;
    // Holds the strings that `pw` points to, so the path is copied out before returning.
    std::vector<char> buf(16384);
    passwd pw{};
    passwd* result = nullptr;
    // A return of 0 with a null result means the user has no entry, hence both checks.
    if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &result) == 0 && result != nullptr &&
        pw.pw_dir != nullptr && pw.pw_dir[0] == '/') {
        return std::filesystem::path(pw.pw_dir);
    }
    return core::fail(core::Code::NotFound, "the profile folder cannot be resolved");
}

core::Result<std::filesystem::path> roaming_app_data_dir() {
    return xdg_base("XDG_DATA_HOME", ".local/share");
}

core::Result<std::filesystem::path> local_app_data_dir() {
    return xdg_base("XDG_STATE_HOME", ".local/state");
}

core::Result<std::filesystem::path> downloads_dir() {
    auto home = profile_dir();
    if (!home) return home;
    auto config = absolute_env("XDG_CONFIG_HOME").value_or(*home / ".config");
    static constexpr std::string_view key = "XDG_DOWNLOAD_DIR=";
    const auto dirs = core::read_file(config / "user-dirs.dirs");
    std::size_t pos = 0;
    // An unreadable file gives no lines and ends in NotFound; no default folder is guessed. A line
    // whose value cannot be used is skipped, and the first usable one wins.
    while (const auto line = dirs ? core::text::next_line(*dirs, pos) : std::nullopt) {
        if (!line->starts_with(key)) continue;
        if (auto dir = parse_user_dir(std::string(line->substr(key.size())), *home)) return *dir;
    }
    return core::fail(core::Code::NotFound, "the Downloads folder cannot be resolved");
}

core::Result<std::filesystem::path> app_data_dir() {
    auto roaming = roaming_app_data_dir();
    if (!roaming) return roaming;
    return *roaming / kIdentifier;
}

core::Result<std::filesystem::path> app_log_dir() {
    auto local = local_app_data_dir();
    if (!local) return local;
    return *local / kIdentifier / "logs";
}

}  // namespace nalvo::platform
