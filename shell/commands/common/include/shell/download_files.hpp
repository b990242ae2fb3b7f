// File names for what the system puts into the user's Downloads folder without asking where: the
// name cleaner, the free-path finder and the create-new writer that never replaces a file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace nalvo::shell {

// The failure when neither the Downloads nor the profile folder can be resolved.
inline constexpr std::string_view kUnknownPath = "unknown path";
// What an empty cleaned name becomes.
inline constexpr std::string_view kFallbackFileName = "file";
inline constexpr std::size_t kMaxFileNameChars = 120;
// The longest name, in bytes, that the file systems we write to take (NAME_MAX).
inline constexpr std::size_t kMaxNameBytes = 255;

// Puts the name in NFC (so a letter typed as base and combining mark is one letter), keeps Unicode
// letters and digits (Alphabetic or Numeric) and ". _ - ( )" and space, turns every other
// character (and every invalid UTF-8 sequence) into "_", trims spaces then dots from both ends,
// cuts it to 120 characters as numbered_file_name cuts to the byte limit (the stem gives way first,
// so the extension stays) and gives "file" for an empty result. Never fails.
std::string sanitize_file_name(std::string_view requested);

// A cleaned name split at its first ".": "archive.tar.gz" is "archive" + ".tar.gz".
struct NameParts {
    std::string stem;
    std::string extension;  // with its leading ".", or empty
};
NameParts split_file_name(std::string_view name);

// The n-th candidate for a cleaned name: the name itself for n < 2, else stem + " (n)" + extension.
// A candidate longer than kMaxNameBytes is cut at a character boundary so that it fits: the stem
// gives way first (down to its first character), so the number and the extension stay; only when
// that is not enough does the extension lose characters after its dot, keeping its end.
std::string numbered_file_name(const NameParts& parts, std::uint32_t n);

// The user's Downloads folder, else the profile folder, else "unknown path". Creates nothing.
[[nodiscard]] core::Result<std::filesystem::path> download_folder();

// The folder a writer puts its file in: the Downloads folder, made (mode 0755, missing parents
// too, as the user's own folder) when it is set but does not exist; when it is not set, the
// profile folder if `profile_fallback`, else "unknown path".
[[nodiscard]] core::Result<std::filesystem::path> download_folder_for_writing(bool profile_fallback = true);

// Fails, with the folder and the operating system's text, when no new file can be created in
// `folder`; leaves nothing behind. For commands that must know before they ask a service.
[[nodiscard]] core::Result<void> check_can_create_files(const std::filesystem::path& folder);

// The first path in the download folder, for the cleaned `requested` name or its numbered forms, at
// which nothing exists. Creates nothing; a caller that then writes must still use create-new.
[[nodiscard]] core::Result<std::filesystem::path> unique_download_path(std::string_view requested);

// Creates `path` (never replacing anything there, links included) and writes `content` whole. On a
// failed write the partial file is removed. Fails with the operating system's text.
[[nodiscard]] core::Result<void> write_new_file(const std::filesystem::path& path, std::string_view content,
                                                unsigned mode = 0666);

// The naming search and the create as one step: tries the cleaned name and its numbered forms in
// the download folder (made when missing), each with create-new, moving on only when the name is
// taken. Gives the path written.
[[nodiscard]] core::Result<std::filesystem::path> write_new_download(std::string_view requested,
                                                                     std::string_view content,
                                                                     unsigned mode = 0666);

// A path as UTF-8 text for the pages; bytes that are not UTF-8 become U+FFFD.
std::string path_text(const std::filesystem::path& path);

}  // namespace nalvo::shell
