// A throw-away home for one test: HOME, the XDG config, data and state folders all point into a
// temporary folder, and user-dirs.dirs names its Downloads folder, so nothing reaches the real
// home.
#pragma once

#include <sys/resource.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "core/testing/temp_dir.hpp"

namespace nalvo::shell::testing {

class UserFolders {
public:
    // `with_downloads` false leaves XDG_DOWNLOAD_DIR unset, so the Downloads folder is unresolved.
    explicit UserFolders(bool with_downloads = true)
        : home_(dir_.path() / "home"),
          env_home_("HOME", home_.c_str()),
          env_config_("XDG_CONFIG_HOME", (home_ / ".config").c_str()),
          env_data_("XDG_DATA_HOME", (home_ / ".local/share").c_str()),
          env_state_("XDG_STATE_HOME", (home_ / ".local/state").c_str()) {
        std::filesystem::create_directories(home_ / ".config");
        if (with_downloads) {
            std::ofstream(home_ / ".config/user-dirs.dirs") << "XDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\n";
            std::filesystem::create_directories(downloads());
        }
    }

    const std::filesystem::path& home() const { return home_; }
    std::filesystem::path downloads() const { return home_ / "Downloads"; }
    std::filesystem::path evidence() const { return home_ / ".local/share/cloud.nalvo.nalvo/evidence"; }
    const std::filesystem::path& outside() const { return dir_.path(); }

private:
    nalvo::testing::TempDir dir_;
    std::filesystem::path home_;
    nalvo::testing::ScopedEnv env_home_;
    nalvo::testing::ScopedEnv env_config_;
    nalvo::testing::ScopedEnv env_data_;
    nalvo::testing::ScopedEnv env_state_;
};

// Names in a folder, sorted, for comparing what a command left behind.
inline std::vector<std::string> names_in(const std::filesystem::path& folder) {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(folder, ec))
        out.push_back(entry.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

inline std::string read_all(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Caps the size of files this process may write, so a write fails midway as on a full disk.
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes) {
        ::getrlimit(RLIMIT_FSIZE, &old_);
        old_handler_ = std::signal(SIGXFSZ, SIG_IGN);
        rlimit limit = old_;
        limit.rlim_cur = bytes;
        ::setrlimit(RLIMIT_FSIZE, &limit);
    }
    ~FileSizeLimit() {
        ::setrlimit(RLIMIT_FSIZE, &old_);
        std::signal(SIGXFSZ, old_handler_);
    }
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;

private:
    rlimit old_{};
    void (*old_handler_)(int) = nullptr;
};

}  // namespace nalvo::shell::testing
