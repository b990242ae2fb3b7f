// The user's folders, resolved the way the desktop does (XDG base and user directories).
#pragma once

#include <filesystem>

#include "core/error.hpp"

namespace nalvo::platform {

// Roaming application data: $XDG_DATA_HOME, else ~/.local/share.
[[nodiscard]] core::Result<std::filesystem::path> roaming_app_data_dir();
// Local application data: $XDG_STATE_HOME, else ~/.local/state.
[[nodiscard]] core::Result<std::filesystem::path> local_app_data_dir();
// XDG_DOWNLOAD_DIR from user-dirs.dirs; an error when it is not set there.
[[nodiscard]] core::Result<std::filesystem::path> downloads_dir();
// $HOME, else the password database.
[[nodiscard]] core::Result<std::filesystem::path> profile_dir();

// The application data directory: the roaming folder joined with the application identifier.
[[nodiscard]] core::Result<std::filesystem::path> app_data_dir();
// The log folder: the local folder joined with the identifier and "logs".
[[nodiscard]] core::Result<std::filesystem::path> app_log_dir();

}  // namespace nalvo::platform
