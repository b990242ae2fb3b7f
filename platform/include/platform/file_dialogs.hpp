// The desktop's file choosers behind an interface: open several files, or choose where one file is
// saved. Commands ask from the blocking pool and wait; tests hand in a scripted chooser instead.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace nalvo::platform {

// What the save chooser answers when the chosen location has no local path.
inline constexpr std::string_view kNotALocalFile = "the chosen location is not a local file";
// What a chooser answers when asked from the main thread, which it would have to block.
inline constexpr std::string_view kDialogOnMainThread = "a file chooser cannot wait on the main thread";

// Several files, no filters, no starting folder, no parent window.
struct OpenFilesRequest {
    std::optional<std::string> title;
};

// One file name, no filters, no parent window.
struct SaveFileRequest {
    std::string default_name;
    std::optional<std::string> title;
    std::optional<std::filesystem::path> start_folder;
};

// One chosen entry: its local path, or nothing when the entry is not a local file.
using ChosenEntry = std::optional<std::filesystem::path>;

class FileDialogs {
public:
    virtual ~FileDialogs() = default;
    // Blocks the calling thread until the chooser is closed; the entries in the chooser's order,
    // none when it was closed without a choice.
    [[nodiscard]] virtual core::Result<std::vector<ChosenEntry>> open_files(
        const OpenFilesRequest& request) = 0;
    // Blocks the calling thread until the chooser is closed; nothing when closed without a choice,
    // kNotALocalFile when the choice has no local path.
    [[nodiscard]] virtual core::Result<std::optional<std::filesystem::path>> save_file(
        const SaveFileRequest& request) = 0;
};

// GTK file choosers. Each runs on the main thread (the window host's loop) while the asking thread
// waits for its answer; any number may be open at once. The save chooser asks before it lets the
// user choose an existing file.
std::unique_ptr<FileDialogs> make_gtk_file_dialogs();

}  // namespace nalvo::platform
