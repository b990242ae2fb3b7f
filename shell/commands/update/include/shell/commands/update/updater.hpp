// The self-updater: the release manifest from the configured endpoints, the download of a release
// into memory, and its signature check. Its errors carry the kind the commands classify by.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "shell/commands/update/minisign.hpp"
#include "shell/commands/update/state.hpp"
#include "shell/updater_config.hpp"

namespace nalvo::shell::commands::update {

#if defined(__x86_64__)
inline constexpr std::string_view kPlatformKey = "linux-x86_64";
#elif defined(__aarch64__)
inline constexpr std::string_view kPlatformKey = "linux-aarch64";
#else
#error "no release platform for this architecture"
#endif

inline constexpr std::string_view kManifestNotJson = "the update manifest is not JSON";
inline constexpr std::string_view kManifestTooLarge = "the update manifest is larger than 1 MiB";
inline constexpr std::string_view kManifestNoVersion = "the update manifest has no valid version";
inline constexpr std::string_view kManifestNoPlatform =
    "the update manifest has no release for this platform";
inline constexpr std::string_view kReleaseUrlNotHttps = "the release URL is not https with a host";
inline constexpr std::string_view kReleaseNoSignature = "the release has no signature";
inline constexpr std::string_view kReleaseTooLarge = "the release is larger than the download limit";
inline constexpr std::string_view kSignedVersionMissing = "the release signature names no version";
inline constexpr std::string_view kSignedVersionDiffers = "the signed version differs from the offered one";

// What kind of failure an updater error is, as the install failures are told apart.
enum class ErrorKind : std::uint8_t {
    Network,      // the exchange failed or was answered outside 2xx
    Signature,    // unreadable, not verifying, or not signing the offered version
    Io,           // a file operation failed; `io_errno` says how
    NotRestored,  // the restart failed and the previous executable could not be put back
    Other,
};

struct UpdateError {
    ErrorKind kind = ErrorKind::Other;
    std::string message;            // one text for the pages and the log; never a URL or a key
    int io_errno = 0;               // for Io
    std::filesystem::path left_at;  // for NotRestored: where the previous executable is

    static UpdateError of(ErrorKind kind, std::string message) { return {kind, std::move(message), 0, {}}; }
};

template <class T>
using UpdateResult = std::expected<T, UpdateError>;

// A release a check offered: what an install needs of it, and the manifest it came in.
struct Release {
    std::string current_version;
    std::string version;
    std::optional<std::string> notes;
    nlohmann::json manifest;  // read for "pub_date" and "minimumVersion"
    std::string url;
    std::string signature;  // base64 of the .minisig text, decoded only when the release is verified
};

// The handle the update state keeps between a check and an install.
class PendingRelease final : public PendingUpdate {
public:
    explicit PendingRelease(Release release) : release(std::move(release)) {}
    Release release;
};

// Limits and time-outs of the updater's exchanges, with the values the program runs with.
struct UpdaterOptions {
    std::chrono::milliseconds check_timeout{60000};  // each manifest exchange, whole
    std::size_t manifest_limit = 1u << 20;
    std::size_t download_limit = 256u << 20;
    std::chrono::milliseconds connect_timeout{30000};
    // The download has no overall limit; it is abandoned when it moves fewer than
    // `low_speed_bytes` per second for `low_speed_time`.
    long low_speed_bytes = 1024;
    std::chrono::seconds low_speed_time{60};
    // A CA trusted besides the system store; only tests set it, through this constructor argument.
    std::string extra_trust_anchor_pem_for_test;
};

// Receives each chunk's length and the size the server announced, if any.
using ChunkSink = std::function<void(std::size_t length, std::optional<std::uint64_t> total)>;

struct VerifiedRelease {
    std::string bytes;
};

class Updater {
public:
    // Fails (kBadPublicKey) when the key setting is not a minisign public key.
    [[nodiscard]] static UpdateResult<Updater> create(const UpdaterSettings& settings,
                                                      std::string current_version,
                                                      UpdaterOptions options = {});

    // Asks the endpoints in order until one gives a manifest; the last failure otherwise. A release
    // is offered only when its version is greater than the running one. Blocks: call it on the
    // blocking pool.
    [[nodiscard]] UpdateResult<std::optional<Release>> check() const;

    // Fetches the release into memory (https only, within the download limit), calling `chunk` for
    // every piece and `ended` once it is all there, then checks its signature against the key and
    // the offered version. Nothing is written anywhere. Blocks.
    [[nodiscard]] UpdateResult<VerifiedRelease> download_and_verify(const Release& release,
                                                                    const ChunkSink& chunk,
                                                                    const std::function<void()>& ended) const;

    // The signature check alone, over bytes already at hand.
    [[nodiscard]] UpdateResult<void> verify(const Release& release, const Digest& digest) const;

private:
    Updater(UpdaterSettings settings, PublicKey key, std::string current_version, UpdaterOptions options);
    UpdateResult<Release> fetch_manifest(const std::string& endpoint) const;

    UpdaterSettings settings_;
    PublicKey key_;
    std::string current_version_;
    UpdaterOptions options_;
};

// Reads a manifest text into the release it offers for `platform_key` (no version comparison).
[[nodiscard]] UpdateResult<Release> read_manifest(std::string_view text, std::string_view platform_key);

}  // namespace nalvo::shell::commands::update
