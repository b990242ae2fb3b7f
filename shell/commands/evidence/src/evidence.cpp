// The evidence store and the dossier export. Stored files are replaced through a temporary file,
// so a failed save keeps the earlier evidence; a dossier goes into a folder created here and now,
// and nothing inside it is reached through a symbolic link.
#include "shell/commands/evidence.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <limits>
#include <optional>
#include <utility>

#include "core/codec.hpp"
#include "core/files.hpp"
#include "core/json_record.hpp"
#include "core/unicode.hpp"
#include "core/unique_fd.hpp"
#include "platform/desktop.hpp"
#include "shell/download_files.hpp"

namespace nalvo::shell::commands {
namespace {

// Keeps evidence files in one folder per item and names each by a relative path, which the open,
// delete and export commands take back later. Incoming paths pass check_relative_path before they
// are joined to a folder, so the disk code gets a non-empty chain of plain names. The export makes
// a new folder, holds it open as a descriptor and walks down from there to each target, writing
// copied files first and texts second. The commands share the application data folder captured in
// install, and the disk itself.
std::string os_error(int err) {
    return std::strerror(err);
}

using Fd = core::UniqueFd;

// The prefix length is a minimum, so evidence_save can cut that many digits without coming up
// short. The hash goes into a file name without sanitizing, which works because hex digits cannot
// form a separator.
bool is_hash_text(std::string_view hash) {
    return hash.size() >= kHashPrefixLength &&
           std::ranges::all_of(hash, [](char c) { return core::codec::hex_value(c) >= 0; });
}

// The backslash counts too, although POSIX treats it as an ordinary character, so the dots in
// a\..\b are seen as a part.
bool is_separator(char c) {
    return c == '/' || c == '\\';
}

// Opens (creating when missing) each folder of `parts` below `root`, never through a link, and
// gives the innermost one.
[[nodiscard]] core::Result<Fd> open_folders(int root, const std::vector<std::string>& parts) {
    // dup() would drop close-on-exec: the copy keeps it.
    Fd current(::fcntl(root, F_DUPFD_CLOEXEC, 0));
    if (!current.valid()) return core::fail(core::Code::Storage, os_error(errno));
    for (const auto& part : parts) {
        // An existing entry of whatever type is accepted here; the open below then refuses a link
        // or a plain file.
        if (::mkdirat(current.get(), part.c_str(), 0777) != 0 && errno != EEXIST)
            return core::fail(core::Code::Storage, os_error(errno));
        // Opening relative to the held descriptor means that renaming an outer folder meanwhile
        // does not redirect the walk.
        Fd next(::openat(current.get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!next.valid()) return core::fail(core::Code::Storage, os_error(errno));
        current = std::move(next);
    }
    return current;
}

// Where a checked "dest" goes: its parent folder (created as needed) and its last part.
struct Target {
    Fd folder;
    std::string leaf;
};

// Needs at least one part, as back() on an empty vector is undefined; check_relative_path
// guarantees that. For docs/img/a.png, docs and img are made and opened, and a.png becomes the
// leaf, which is not created yet.
[[nodiscard]] core::Result<Target> prepare_target(int root, const std::filesystem::path& dest) {
    std::vector<std::string> parts(dest.begin(), dest.end());
    std::string leaf = std::move(parts.back());
    parts.pop_back();
    auto folder = open_folders(root, parts);
    if (!folder) return core::pass_error(folder);
    return Target{std::move(*folder), std::move(leaf)};
}

// Creates or truncates the target file; a link planted at the name is refused, not followed.
int open_target(const Target& target) {
    return ::openat(target.folder.get(), target.leaf.c_str(),
                    O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
}

bool write_all(int fd, std::string_view data, int& err) {
    err = core::write_all(fd, data);
    return err == 0;
}

// Copies one stored file; gives the operating system's error number on failure.
std::optional<int> copy_file(const std::filesystem::path& source, const Target& target) {
    // Non-blocking so that something other than a file planted in the store cannot stall the
    // open; the type is checked right after.
    Fd in(::open(source.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!in.valid()) return errno;
    struct stat st {};
    // Checked on the open descriptor, so the file examined is the file read, even if the name is
    // replaced meanwhile.
    if (::fstat(in.get(), &st) != 0) return errno;
    if (S_ISDIR(st.st_mode)) return EISDIR;
    if (!S_ISREG(st.st_mode)) return EINVAL;
    // Opened after the source has passed its checks, since O_TRUNC would otherwise empty a target
    // for a source that cannot be copied.
    Fd out(open_target(target));
    if (!out.valid()) return errno;
    char buffer[65536];
    while (true) {
        const ssize_t n = ::read(in.get(), buffer, sizeof buffer);
        if (n < 0) {
            // A signal that arrives before any data is not a failure, so the read is repeated.
            if (errno == EINTR) continue;
            return errno;
        }
        if (n == 0) break;
        int err = 0;
        if (!write_all(out.get(), std::string_view(buffer, static_cast<std::size_t>(n)), err)) return err;
    }
    // Close explicitly: a delayed write error shows up here.
    if (::close(out.release()) != 0) return errno;
    return std::nullopt;
}

// The item's folder inside the store: made when missing, and only a real folder is used.
[[nodiscard]] core::Result<void> make_item_folder(const std::filesystem::path& folder) {
    // Trying mkdir first and sorting out EEXIST afterwards lets two saves for one item both
    // succeed. The parent must exist; evidence_dir sees to that.
    if (::mkdir(folder.c_str(), 0700) == 0) return {};
    if (errno != EEXIST) return core::fail(core::Code::Storage, os_error(errno));
    struct stat st {};
    // lstat reports a link to a folder as a link, which ends in ENOTDIR; stat would have let it
    // through.
    if (::lstat(folder.c_str(), &st) != 0) return core::fail(core::Code::Storage, os_error(errno));
    if (!S_ISDIR(st.st_mode)) return core::fail(core::Code::Storage, os_error(ENOTDIR));
    return {};
}

class DesktopOpener final : public Opener {
public:
    core::Result<void> open_file(const std::filesystem::path& file) override {
        return platform::open_with_default_application(file);
    }
    core::Result<void> show_folder(const std::filesystem::path& folder) override {
        return platform::show_folder(folder);
    }
};

}  // namespace

nlohmann::ordered_json SavedEvidence::to_json() const {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["rel"] = rel;
    out["size"] = size;
    return out;
}

Opener& desktop_opener() {
    // Built on the first call and kept until the program ends, so the returned reference stays
    // valid for callers.
    static DesktopOpener opener;
    return opener;
}

// A missing header and one that is not plain both give an empty string. The UTF-8 repair comes
// after decoding because %FF is plain ASCII until it is decoded into an invalid byte.
std::string header_percent_decoded(const Headers& headers, std::string_view name) {
    const auto value = find_header(headers, name);
    if (!value || !is_plain_header_value(*value)) return {};
    return core::unicode::to_valid_utf8(core::codec::percent_decode(*value));
}

// Rebuilds the path from its parts instead of returning the text. Empty parts and later single
// dots are dropped, so a//b/./c and a\b\c both give a/b/c, while ./a, a/../b, /a and C:x are
// refused. It works on text alone and does not look at the disk.
core::Result<std::filesystem::path> check_relative_path(std::string_view text) {
    const auto invalid = [] { return core::fail(core::Code::InvalidInput, std::string(kInvalidPath)); };
    // System calls stop at a zero byte, so the path used would be shorter than the path checked.
    if (text.empty() || text.find('\0') != std::string_view::npos) return invalid();
    if (is_separator(text.front())) return invalid();  // a root, or a server share
    const auto drive = static_cast<unsigned char>(text.front());
    if (text.size() >= 2 && text[1] == ':' &&
        ((drive >= 'a' && drive <= 'z') || (drive >= 'A' && drive <= 'Z')))
        return invalid();
    std::filesystem::path out;
    bool first = true;
    std::size_t start = 0;
    // The bound includes the size, so a trailing separator gives one last empty part: for "a/" the
    // second round starts at 2, where substr still returns an empty view.
    while (start <= text.size()) {
        std::size_t end = start;
        while (end < text.size() && !is_separator(text[end])) ++end;
        const auto part = text.substr(start, end - start);
        if (!part.empty()) {
            if (part == "..") return invalid();
            if (part == ".") {
                if (first) return invalid();
            } else {
                // The part holds no separator, so it cannot be absolute; appending an absolute
                // path would replace what was collected.
                out /= std::string(part);
            }
            first = false;
        }
        start = end + 1;
    }
    if (out.empty()) return invalid();
    return out;
}

// A failed data_dir is passed on here, so the commands need no test of their own. The store is
// created on demand, even for a call that opens or deletes.
core::Result<std::filesystem::path> evidence_dir(const AppDataDir& data_dir) {
    if (!data_dir) return core::pass_error(data_dir);
    auto store = *data_dir / kEvidenceFolder;
    if (auto made = core::create_private_dirs(store); !made) return core::pass_error(made);
    return store;
}

core::Result<SavedEvidence> evidence_save(const AppDataDir& data_dir, const platform::IpcPayload& args,
                                          const Headers& headers) {
    const auto* bytes = std::get_if<platform::RawBytes>(&args);
    if (bytes == nullptr) return core::fail(core::Code::InvalidInput, std::string(kExpectedRawBytes));
    // Both are cut to the file system's name length as download names are (the item folder whole,
    // the file name keeping its hash prefix and extension).
    const std::string item = numbered_file_name(
        NameParts{sanitize_file_name(header_percent_decoded(headers, kItemHeader)), {}}, 1);
    const std::string name = sanitize_file_name(header_percent_decoded(headers, kNameHeader));
    // The hash is the page's own claim; it only names the file and is not checked against the bytes.
    const std::string hash = header_percent_decoded(headers, kShaHeader);
    // The last check before the disk is touched: a call refused up to here leaves no folder
    // behind.
    if (!is_hash_text(hash)) return core::fail(core::Code::InvalidInput, std::string(kMissingFileHash));
    auto store = evidence_dir(data_dir);
    if (!store) return core::pass_error(store);
    const auto item_folder = *store / item;
    if (auto made = make_item_folder(item_folder); !made) return core::pass_error(made);
    // The number is fixed at 1, so the same item, hash prefix and name lead to the same file, and
    // saving again replaces it.
    const std::string file =
        numbered_file_name(split_file_name(hash.substr(0, kHashPrefixLength) + "-" + name), 1);
    if (auto written = core::replace_file(item_folder / file, bytes->data); !written)
        return core::pass_error(written);
    // This path is relative to the store, the form that evidence_open, evidence_delete and
    // dossier_export expect.
    return SavedEvidence{item + "/" + file, static_cast<std::uint64_t>(bytes->data.size())};
}

core::Result<nlohmann::json> evidence_open(const AppDataDir& data_dir, const std::string& rel,
                                           Opener& opener) {
    auto store = evidence_dir(data_dir);
    if (!store) return core::pass_error(store);
    auto checked = check_relative_path(rel);
    if (!checked) return core::pass_error(checked);
    const auto full = *store / *checked;
    std::error_code ec;
    // symlink_status does not follow a link in the last place, so a link counts as not found. A
    // failed lookup also yields a type that is not regular and ends in the same answer.
    if (!std::filesystem::is_regular_file(std::filesystem::symlink_status(full, ec)))
        return core::fail(core::Code::NotFound, std::string(kFileNotFound));
    if (auto opened = opener.open_file(full); !opened) return core::pass_error(opened);
    return nullptr;
}

// Deleting a file that is already gone succeeds, so the call can be repeated. A folder or link at
// the path is left in place, also without an error.
core::Result<nlohmann::json> evidence_delete(const AppDataDir& data_dir, const std::string& rel) {
    auto store = evidence_dir(data_dir);
    if (!store) return core::pass_error(store);
    auto checked = check_relative_path(rel);
    if (!checked) return core::pass_error(checked);
    const auto full = *store / *checked;
    std::error_code ec;
    // ENOENT here means that the file vanished after the test, which is the result asked for.
    if (std::filesystem::is_regular_file(std::filesystem::symlink_status(full, ec)) &&
        ::unlink(full.c_str()) != 0 && errno != ENOENT)
        return core::fail(core::Code::Storage, os_error(errno));
    return nullptr;
}

// The first failure ends the export, and the new folder stays with what was written by then. If
// two entries share a dest, the later one truncates the earlier.
core::Result<nlohmann::json> dossier_export(const AppDataDir& data_dir, const DossierExport& dossier,
                                            Opener& opener) {
    // No fall-back to the profile folder here: a dossier belongs in Downloads or nowhere.
    auto downloads = download_folder_for_writing(/*profile_fallback=*/false);
    if (!downloads) return core::pass_error(downloads);

    // The whole name is numbered (no extension split); the folder is created exclusively, so an
    // existing file, folder or link is never reused.
    const NameParts base{sanitize_file_name(dossier.folder), {}};
    std::filesystem::path folder;
    // EEXIST moves on to the next number; other errors end the loop at once. The test against the
    // maximum keeps n from wrapping to 0.
    for (std::uint32_t n = 1;; ++n) {
        auto candidate = *downloads / numbered_file_name(base, n);
        if (::mkdir(candidate.c_str(), 0777) == 0) {
            folder = std::move(candidate);
            break;
        }
        if (errno != EEXIST || n == std::numeric_limits<std::uint32_t>::max())
            return core::fail(core::Code::Storage, os_error(errno));
    }
    // Targets are reached from this descriptor and not by path, so renaming the folder during the
    // export does not divert the writes.
    Fd root(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!root.valid()) return core::fail(core::Code::Storage, os_error(errno));

    auto store = evidence_dir(data_dir);
    if (!store) return core::pass_error(store);

    for (const auto& file : dossier.files) {
        auto dest = check_relative_path(file.dest);
        if (!dest) return core::pass_error(dest);
        auto target = prepare_target(root.get(), *dest);
        if (!target) return core::pass_error(target);
        auto rel = check_relative_path(file.rel);
        if (!rel) return core::pass_error(rel);
        // The message starts with the destination, as in "a.png: No such file or directory", to
        // show which file failed.
        if (auto err = copy_file(*store / *rel, *target))
            return core::fail(core::Code::Storage, file.dest + ": " + os_error(*err));
    }
    for (const auto& text : dossier.texts) {
        auto dest = check_relative_path(text.dest);
        if (!dest) return core::pass_error(dest);
        auto target = prepare_target(root.get(), *dest);
        if (!target) return core::pass_error(target);
        Fd out(open_target(*target));
        if (!out.valid()) return core::fail(core::Code::Storage, os_error(errno));
        int err = 0;
        if (!write_all(out.get(), text.content, err)) return core::fail(core::Code::Storage, os_error(err));
        // release() gives up ownership before the close, so the destructor does not close the same
        // number again, which could by then belong to another file.
        if (::close(out.release()) != 0) return core::fail(core::Code::Storage, os_error(errno));
    }

    (void)opener.show_folder(folder);  // the dossier is there either way
    return path_text(folder);
}

namespace {

[[nodiscard]] core::Result<ExportFile> read_export_file(const nlohmann::json& value) {
    static constexpr std::array<core::json_record::Field<nlohmann::json, ExportFile>, 2> kFields{{
        core::json_record::field<&ExportFile::rel, &read_text>("rel"),
        core::json_record::field<&ExportFile::dest, &read_text>("dest"),
    }};
    return read_argument_record(value, "ExportFile", kFields);
}

[[nodiscard]] core::Result<ExportText> read_export_text(const nlohmann::json& value) {
    static constexpr std::array<core::json_record::Field<nlohmann::json, ExportText>, 2> kFields{{
        core::json_record::field<&ExportText::dest, &read_text>("dest"),
        core::json_record::field<&ExportText::content, &read_text>("content"),
    }};
    return read_argument_record(value, "ExportText", kFields);
}

struct RelArgs {
    std::string rel;
};

struct DossierArgs {
    DossierExport dossier;
};

}  // namespace

// Each element of files and texts goes through its own reader above. Paths are still unchecked
// text here; dossier_export checks them as it uses them.
core::Result<DossierExport> read_dossier_export(const nlohmann::json& value) {
    static constexpr std::array<core::json_record::Field<nlohmann::json, DossierExport>, 3> kFields{{
        core::json_record::field<&DossierExport::folder, &read_text>("folder"),
        core::json_record::field<&DossierExport::files, &read_argument_list<ExportFile, &read_export_file>>(
            "files"),
        core::json_record::field<&DossierExport::texts, &read_argument_list<ExportText, &read_export_text>>(
            "texts"),
    }};
    return read_argument_record(value, "DossierExport", kFields);
}

namespace evidence {

void install(CommandRegistry& registry, const EvidenceDeps& deps) {
    static constexpr std::array kRelArgs{arg<&RelArgs::rel>("rel")};
    static constexpr std::array kDossierArgs{arg<&DossierArgs::dossier, &read_dossier_export>("dossier")};
    // One copy serves the four handlers and lives as long as they do, so deps need not outlive
    // this call. If it holds an error, the commands fail when called, not here.
    auto data_dir = std::make_shared<const AppDataDir>(deps.app_data_dir);
    // There is no argument table because the payload is the file itself; its names and hash travel
    // in the headers.
    registry.at_once("evidence_save", [data_dir](CommandCall& call) {
        return answer_of(
            evidence_save(*data_dir, call.payload, Headers(call.headers.begin(), call.headers.end())));
    });
    registry.at_once("evidence_open", kRelArgs, [data_dir](CommandCall&, const RelArgs& args) {
        return answer_of(evidence_open(*data_dir, args.rel));
    });
    registry.at_once("evidence_delete", kRelArgs, [data_dir](CommandCall&, const RelArgs& args) {
        return answer_of(evidence_delete(*data_dir, args.rel));
    });
    registry.at_once("dossier_export", kDossierArgs, [data_dir](CommandCall&, const DossierArgs& args) {
        return answer_of(dossier_export(*data_dir, args.dossier));
    });
}

}  // namespace evidence

}  // namespace nalvo::shell::commands
