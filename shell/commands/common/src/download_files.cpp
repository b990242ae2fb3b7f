// Download file naming and the create-new writer.
#include "shell/download_files.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <limits>

#include "core/files.hpp"
#include "core/text.hpp"
#include "core/unicode.hpp"
#include "platform/known_folders.hpp"

namespace nalvo::shell {
namespace {

bool kept_in_file_name(UChar32 c) {
    switch (c) {
        case '.':
        case '_':
        case '-':
        case ' ':
        case '(':
        case ')':
            return true;
        default:
            break;
    }
    return u_hasBinaryProperty(c, UCHAR_ALPHABETIC) || (U_GET_GC_MASK(c) & U_GC_N_MASK) != 0;
}

std::string os_error(int err) {
    return std::strerror(err);
}

bool continuation_byte(char c) {
    return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

// The longest beginning of valid UTF-8 text that has at most `max_bytes` bytes.
std::string_view head_bytes(std::string_view s, std::size_t max_bytes) {
    if (s.size() <= max_bytes) return s;
    std::size_t end = max_bytes;
    while (end > 0 && continuation_byte(s[end])) --end;
    return s.substr(0, end);
}

// The longest end of valid UTF-8 text that has at most `max_bytes` bytes.
std::string_view tail_bytes(std::string_view s, std::size_t max_bytes) {
    if (s.size() <= max_bytes) return s;
    std::size_t start = s.size() - max_bytes;
    while (start < s.size() && continuation_byte(s[start])) ++start;
    return s.substr(start);
}

// Bytes of the first character of valid UTF-8 text (0 for empty text).
std::size_t first_char_bytes(std::string_view s) {
    if (s.empty()) return 0;
    std::size_t end = 1;
    while (end < s.size() && continuation_byte(s[end])) ++end;
    return end;
}

// The longest end of valid UTF-8 text that has at most `max_chars` characters.
std::string_view tail_chars(std::string_view s, std::size_t max_chars) {
    const std::size_t count = core::unicode::scalar_count(s);
    if (count <= max_chars) return s;
    return s.substr(core::unicode::scalar_prefix(s, count - max_chars).size());
}

// How a name's length is counted: bytes for the file system's limit, characters for the cleaner's.
struct Measure {
    std::size_t (*size)(std::string_view);
    std::string_view (*head)(std::string_view, std::size_t);  // the longest beginning within a size
    std::string_view (*tail)(std::string_view, std::size_t);  // the longest end within a size
};
constexpr Measure kBytes{[](std::string_view s) { return s.size(); }, head_bytes, tail_bytes};
constexpr Measure kChars{core::unicode::scalar_count, core::unicode::scalar_prefix, tail_chars};

// stem + number + extension within `limit`, cut at character boundaries: the stem gives way first
// (down to its first character), so the number and the extension stay; only when that is not
// enough does the extension lose characters after its dot, keeping its end.
std::string fit_name(std::string_view stem, std::string_view number, std::string_view extension,
                     std::size_t limit, const Measure& m) {
    if (m.size(stem) + m.size(number) + m.size(extension) > limit) {
        const std::string_view first = stem.substr(0, first_char_bytes(stem));
        if (m.size(first) + m.size(number) + m.size(extension) > limit && !extension.empty()) {
            const std::size_t room = limit - m.size(first) - m.size(number) - 1;
            return fmt::format("{}{}.{}", first, number, m.tail(extension.substr(1), room));
        }
        stem = m.head(stem, limit - m.size(number) - m.size(extension));
    }
    return fmt::format("{}{}{}", stem, number, extension);
}

// Makes `folder` and its missing parents as the user's own folders (0755 less the umask).
[[nodiscard]] core::Result<void> make_user_folders(const std::filesystem::path& folder) {
    struct stat st {};
    if (::stat(folder.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) return {};
        return core::fail(core::Code::Storage, os_error(ENOTDIR));
    }
    if (errno != ENOENT) return core::fail(core::Code::Storage, os_error(errno));
    const auto parent = folder.parent_path();
    if (!parent.empty() && parent != folder) {
        if (auto made = make_user_folders(parent); !made) return made;
    }
    if (::mkdir(folder.c_str(), 0755) != 0) {
        const int err = errno;
        if (err != EEXIST || ::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
            return core::fail(core::Code::Storage, os_error(err == EEXIST ? ENOTDIR : err));
    }
    return {};
}

bool write_all(int fd, std::string_view data, int& err) {
    err = core::write_all(fd, data);
    return err == 0;
}

// Opens `path` create-new. Gives the descriptor, or -1 with `err` set (EEXIST when taken).
int create_new(const std::filesystem::path& path, unsigned mode, int& err) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) err = errno;
    return fd;
}

// Writes and closes a freshly created file; on failure the file is removed again.
[[nodiscard]] core::Result<void> fill_new_file(int fd, const std::filesystem::path& path,
                                               std::string_view content) {
    int err = 0;
    bool ok = write_all(fd, content, err);
    if (::close(fd) != 0 && ok) {
        ok = false;
        err = errno;
    }
    if (!ok) {
        ::unlink(path.c_str());
        return core::fail(core::Code::Storage, os_error(err));
    }
    return {};
}

}  // namespace

std::string sanitize_file_name(std::string_view requested) {
    // Composed first: a decomposed accent is a combining mark, which is no letter and would
    // become "_".
    const std::string composed = core::unicode::to_nfc(requested);
    std::string out;
    out.reserve(std::min<std::size_t>(composed.size(), 4 * kMaxFileNameChars + 64));
    const auto* s = reinterpret_cast<const uint8_t*>(composed.data());
    const auto length = static_cast<int32_t>(std::min<std::size_t>(composed.size(), INT32_MAX));
    int32_t i = 0;
    while (i < length) {
        const int32_t start = i;
        UChar32 c;
        U8_NEXT(s, i, length, c);
        if (c >= 0 && kept_in_file_name(c))
            out.append(composed.data() + start, static_cast<std::size_t>(i - start));
        else
            out += '_';
    }
    out = std::string(core::text::trim_ascii(core::text::trim_ascii(out, " "), "."));
    // A long name is cut as the file system's limit cuts it, so it keeps its extension.
    const NameParts parts = split_file_name(out);
    out = fit_name(parts.stem, "", parts.extension, kMaxFileNameChars, kChars);
    if (out.empty()) out = kFallbackFileName;
    return out;
}

NameParts split_file_name(std::string_view name) {
    const auto dot = name.find('.');
    if (dot == std::string_view::npos) return {std::string(name), {}};
    return {std::string(name.substr(0, dot)), std::string(name.substr(dot))};
}

std::string numbered_file_name(const NameParts& parts, std::uint32_t n) {
    const std::string number = n < 2 ? std::string() : fmt::format(" ({})", n);
    // A 120-character name of three- and four-byte letters passes the file system's limit: without
    // this cut its save would fail and be lost.
    return fit_name(parts.stem, number, parts.extension, kMaxNameBytes, kBytes);
}

core::Result<std::filesystem::path> download_folder() {
    if (auto downloads = platform::downloads_dir()) return *downloads;
    if (auto profile = platform::profile_dir()) return *profile;
    return core::fail(core::Code::NotFound, std::string(kUnknownPath));
}

core::Result<std::filesystem::path> download_folder_for_writing(bool profile_fallback) {
    if (auto downloads = platform::downloads_dir()) {
        if (auto made = make_user_folders(*downloads); !made)
            return core::fail(core::Code::Storage, fmt::format("cannot create the Downloads folder {}: {}",
                                                               path_text(*downloads), made.error().message));
        return *downloads;
    }
    if (profile_fallback) {
        if (auto profile = platform::profile_dir()) return *profile;
    }
    return core::fail(core::Code::NotFound, std::string(kUnknownPath));
}

core::Result<void> check_can_create_files(const std::filesystem::path& folder) {
    // An unnamed file tests the real thing (rights, a read-only mount, a full inode table) and
    // disappears on close.
    const int fd = ::open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
    if (fd >= 0) {
        ::close(fd);
        return {};
    }
    int err = errno;
    if (err == EOPNOTSUPP || err == EISDIR || err == EINVAL) {
        // A file system without unnamed files: the rights are what can be checked.
        if (::access(folder.c_str(), W_OK | X_OK) == 0) return {};
        err = errno;
    }
    return core::fail(core::Code::Storage,
                      fmt::format("cannot write in {}: {}", path_text(folder), os_error(err)));
}

core::Result<std::filesystem::path> unique_download_path(std::string_view requested) {
    auto folder = download_folder();
    if (!folder) return folder;
    const auto parts = split_file_name(sanitize_file_name(requested));
    for (std::uint32_t n = 1;; ++n) {
        auto candidate = *folder / numbered_file_name(parts, n);
        struct stat st {};
        // Only a path known to hold something is skipped; one that cannot be inspected counts as
        // free and the create-new write reports what is wrong with it.
        if (::lstat(candidate.c_str(), &st) != 0) return candidate;
        if (n == std::numeric_limits<std::uint32_t>::max())
            return core::fail(core::Code::Storage, os_error(EEXIST));
    }
}

core::Result<void> write_new_file(const std::filesystem::path& path, std::string_view content,
                                  unsigned mode) {
    int err = 0;
    const int fd = create_new(path, mode, err);
    if (fd < 0) return core::fail(core::Code::Storage, os_error(err));
    return fill_new_file(fd, path, content);
}

core::Result<std::filesystem::path> write_new_download(std::string_view requested, std::string_view content,
                                                       unsigned mode) {
    auto folder = download_folder_for_writing();
    if (!folder) return core::pass_error(folder);
    const auto parts = split_file_name(sanitize_file_name(requested));
    for (std::uint32_t n = 1;; ++n) {
        auto candidate = *folder / numbered_file_name(parts, n);
        int err = 0;
        const int fd = create_new(candidate, mode, err);
        if (fd < 0) {
            if (err == EEXIST && n < std::numeric_limits<std::uint32_t>::max()) continue;
            return core::fail(core::Code::Storage, os_error(err));
        }
        if (auto written = fill_new_file(fd, candidate, content); !written) return core::pass_error(written);
        return candidate;
    }
}

std::string path_text(const std::filesystem::path& path) {
    return core::unicode::to_valid_utf8(path.native());
}

}  // namespace nalvo::shell
