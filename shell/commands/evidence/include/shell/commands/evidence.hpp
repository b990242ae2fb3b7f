// The evidence store in the application data directory and the dossier export into Downloads.
// The store keeps no index: the relative path `evidence_save` gives names a file in the others.
#pragma once

#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "platform/ipc.hpp"
#include "shell/command_args.hpp"
#include "shell/command_registry.hpp"
#include "shell/commands/headers.hpp"

namespace nalvo::shell::commands {

inline constexpr std::string_view kEvidenceFolder = "evidence";
inline constexpr std::string_view kItemHeader = "x-item";
inline constexpr std::string_view kNameHeader = "x-name";
inline constexpr std::string_view kShaHeader = "x-sha";
inline constexpr std::string_view kMissingFileHash = "missing file hash";
inline constexpr std::string_view kInvalidPath = "invalid path";
inline constexpr std::string_view kFileNotFound = "file not found";
inline constexpr std::size_t kHashPrefixLength = 12;

// The application data folder as start-up looked it up, once: the folder, or why there is none
// (the lookup's own text, which the evidence commands answer).
using AppDataDir = core::Result<std::filesystem::path>;
// What the store answers when it was wired without a folder at all.
inline constexpr std::string_view kNoAppDataDir = "application data folder not set up";

struct SavedEvidence {
    std::string rel;  // item folder + "/" + file name
    std::uint64_t size = 0;

    // Members in the declared order: rel, size.
    nlohmann::ordered_json to_json() const;
};

// What a dossier export is handed: stored evidence files to copy and texts to write, each to its
// destination inside the new folder.
struct ExportFile {
    std::string rel;
    std::string dest;
    friend bool operator==(const ExportFile&, const ExportFile&) = default;
};

struct ExportText {
    std::string dest;
    std::string content;
    friend bool operator==(const ExportText&, const ExportText&) = default;
};

struct DossierExport {
    std::string folder;
    std::vector<ExportFile> files;
    std::vector<ExportText> texts;
    friend bool operator==(const DossierExport&, const DossierExport&) = default;
};

// The record as a page passes it (an object, or an array of its fields), in the argument wording.
[[nodiscard]] core::Result<DossierExport> read_dossier_export(const nlohmann::json& value);

// How the store shows a file and a folder on the desktop; tests hand in a recorder.
class Opener {
public:
    virtual ~Opener() = default;
    [[nodiscard]] virtual core::Result<void> open_file(const std::filesystem::path& file) = 0;
    [[nodiscard]] virtual core::Result<void> show_folder(const std::filesystem::path& folder) = 0;
};

// The desktop's default application for files and the file manager for folders; no shell.
Opener& desktop_opener();

// The header's value with %XX sequences decoded and read as UTF-8 (invalid sequences become
// U+FFFD); empty when the header is missing or holds anything but tab and 0x20..0x7E.
std::string header_percent_decoded(const Headers& headers, std::string_view name);

// Accepts a non-empty relative path whose parts ("/" and "\" both separate, repeated separators
// count once, "." after the first part is dropped) are plain names; gives it with "/" between the
// parts. Refuses with "invalid path" a root, a drive prefix, a leading ".", ".." anywhere, and NUL.
[[nodiscard]] core::Result<std::filesystem::path> check_relative_path(std::string_view text);

// The store folder inside `data_dir`, created with its missing parents when needed.
[[nodiscard]] core::Result<std::filesystem::path> evidence_dir(const AppDataDir& data_dir);

[[nodiscard]] core::Result<SavedEvidence> evidence_save(const AppDataDir& data_dir,
                                                        const platform::IpcPayload& args,
                                                        const Headers& headers);
[[nodiscard]] core::Result<nlohmann::json> evidence_open(const AppDataDir& data_dir, const std::string& rel,
                                                         Opener& opener = desktop_opener());
[[nodiscard]] core::Result<nlohmann::json> evidence_delete(const AppDataDir& data_dir,
                                                           const std::string& rel);
// Answers the new folder's full path as text.
[[nodiscard]] core::Result<nlohmann::json> dossier_export(const AppDataDir& data_dir,
                                                          const DossierExport& dossier,
                                                          Opener& opener = desktop_opener());

// What the evidence commands are handed: the folder the store lives in.
struct EvidenceDeps {
    AppDataDir app_data_dir = core::fail(std::string(kNoAppDataDir));
};

namespace evidence {
void install(CommandRegistry& registry, const EvidenceDeps& deps);
}

}  // namespace nalvo::shell::commands
