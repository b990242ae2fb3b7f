// Hand-offs to the desktop: open an address or a file with the user's default handler. Nothing here
// goes through a shell.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>

#include "core/error.hpp"

namespace nalvo::platform {

// Launches the desktop's default handler for `uri` (http, https, mailto, tel, file ...). The caller
// decides which schemes are acceptable; this only launches.
[[nodiscard]] core::Result<void> launch_default_for_uri(const std::string& uri);

// The file:// URI of an absolute local path, with every byte that needs it percent-encoded.
[[nodiscard]] core::Result<std::string> file_uri(const std::filesystem::path& path);

// Opens a file with the desktop's default application for it.
[[nodiscard]] core::Result<void> open_with_default_application(const std::filesystem::path& file);

// Shows a folder in the file manager: org.freedesktop.FileManager1 ShowFolders on the session bus,
// and when no file manager answers there, the folder's default handler. `timeout` bounds the wait
// for the file manager's answer.
[[nodiscard]] core::Result<void> show_folder(
    const std::filesystem::path& folder, std::chrono::milliseconds timeout = std::chrono::milliseconds(5000));

}  // namespace nalvo::platform
