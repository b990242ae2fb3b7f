// The release manifest, the download into memory and the signature check.
#include "shell/commands/update/updater.hpp"

#include <boost/url/parse.hpp>
#include <charconv>

#include "core/http.hpp"
#include "core/json.hpp"
#include "core/text.hpp"
#include "shell/commands/update/semver.hpp"

namespace nalvo::shell::commands::update {
namespace {

// Shared by both requests, the manifest and the release: 256 * 1024 is 262144 bytes.
constexpr std::size_t kReceiveBufferBytes = 256 * 1024;

bool https_with_host(std::string_view url) {
    auto parsed = boost::urls::parse_absolute_uri(url);
    return parsed && parsed->scheme_id() == boost::urls::scheme::https && parsed->has_authority() &&
           !parsed->host().empty();
}

// The endpoint as errors name it: its host only, so no path or query reaches a page or the log.
std::string endpoint_name(std::string_view url) {
    auto parsed = boost::urls::parse_absolute_uri(url);
    // An endpoint that does not parse has no host to show, and echoing the raw text could leak the
    // path or query.
    if (!parsed) return "?";
    return std::string(parsed->encoded_host());
}

// Reads the announced body size from the first Content-Length header; later ones are not looked
// at. nullopt means "size unknown", not an error: the download then goes on without the early size
// check and the completeness check, and only the running limit in the body sink applies.
std::optional<std::uint64_t> content_length(const std::vector<core::http::Header>& headers) {
    for (const auto& h : headers) {
        if (!core::text::ascii_iequal(h.name, "content-length")) continue;
        const std::string_view v = core::text::trim_ascii(h.value);
        std::uint64_t n = 0;
        auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
        // The number has to fill the whole value: "12" gives 12, while "12, 12", "12kb", an empty
        // value and one too big for 64 bits all give nullopt.
        if (ec != std::errc() || end != v.data() + v.size()) return std::nullopt;
        return n;
    }
    return std::nullopt;
}

// Builds a new client for each request, so the manifest and the download share settings but no
// client object.
core::http::Client client_for(const UpdaterOptions& options) {
    core::http::ClientOptions o;
    o.extra_trust_anchors_pem = options.extra_trust_anchor_pem_for_test;
    o.receive_buffer_bytes = kReceiveBufferBytes;
    return core::http::Client(std::move(o));
}

}  // namespace

// Turns the manifest text into a Release, stopping at the first rule it breaks with an error of
// kind Other. Version, the platform's entry, its https URL and its signature are required; notes
// are optional. The signature is only copied here, and verify decodes it after the download.
UpdateResult<Release> read_manifest(std::string_view text, std::string_view platform_key) {
    auto parsed = core::parse_untrusted(text);
    if (!parsed) return std::unexpected(UpdateError::of(ErrorKind::Other, std::string(kManifestNotJson)));
    const nlohmann::json& manifest = *parsed;
    const std::string* version = core::json_text(core::json_get(manifest, "version"));
    // check dereferences the parsed version without testing it, which holds only because an
    // unparsable version is refused here.
    if (!version || !parse_semver(*version))
        return std::unexpected(UpdateError::of(ErrorKind::Other, std::string(kManifestNoVersion)));
    const nlohmann::json& entry = core::json_get(core::json_get(manifest, "platforms"), platform_key);
    if (!entry.is_object())
        return std::unexpected(UpdateError::of(ErrorKind::Other, std::string(kManifestNoPlatform)));
    const std::string* url = core::json_text(core::json_get(entry, "url"));
    if (!url || !https_with_host(*url))
        return std::unexpected(UpdateError::of(ErrorKind::Other, std::string(kReleaseUrlNotHttps)));
    const std::string* signature = core::json_text(core::json_get(entry, "signature"));
    if (!signature)
        return std::unexpected(UpdateError::of(ErrorKind::Other, std::string(kReleaseNoSignature)));
    Release release;
    release.version = *version;
    // Missing notes, or notes that are not text, leave the field at its default and do not refuse
    // the release.
    if (const std::string* notes = core::json_text(core::json_get(manifest, "notes"))) release.notes = *notes;
    release.url = *url;
    release.signature = *signature;
    // Moved last, because the pointers and references above all lead into this tree.
    release.manifest = std::move(*parsed);
    return release;
}

Updater::Updater(UpdaterSettings settings, PublicKey key, std::string current_version, UpdaterOptions options)
    : settings_(std::move(settings)),
      key_(key),
      current_version_(std::move(current_version)),
      options_(std::move(options)) {}

// Parses the key setting before an Updater exists, since a constructor could not return the error.
// An instance made here therefore holds a parsed key, and verify needs no check for a missing one.
UpdateResult<Updater> Updater::create(const UpdaterSettings& settings, std::string current_version,
                                      UpdaterOptions options) {
    auto key = parse_public_key_setting(settings.pubkey);
    if (!key) return std::unexpected(UpdateError::of(ErrorKind::Other, key.error().message));
    return Updater(settings, *key, std::move(current_version), std::move(options));
}

// Asks one endpoint for its manifest. Every failure, including one from read_manifest, gets the
// endpoint's host as a prefix, so the last error that check passes on tells which endpoint it came
// from.
UpdateResult<Release> Updater::fetch_manifest(const std::string& endpoint) const {
    const std::string name = "update endpoint " + endpoint_name(endpoint) + ": ";
    auto failed = [&](ErrorKind kind, std::string_view why) {
        return std::unexpected(UpdateError::of(kind, name + std::string(why)));
    };
    core::http::Request request;
    request.url = endpoint;
    request.headers = {{"Accept", "application/json"}};
    request.timeouts.connect = options_.connect_timeout;
    request.timeouts.overall = options_.check_timeout;
    request.body_limit = options_.manifest_limit;
    // An oversized manifest has to fail as a whole; a cut one would surface as a misleading JSON
    // error.
    request.body_limit_mode = core::http::BodyLimit::Fail;
    auto response = client_for(options_).send(request);
    if (!response) {
        // Too large is told apart from the other transport failures because the endpoint did
        // answer: it is reported as Other, not Network.
        if (response.error().kind == core::http::FailureKind::BodyTooLarge)
            return failed(ErrorKind::Other, kManifestTooLarge);
        return failed(ErrorKind::Network, response.error().message());
    }
    if (response->status < 200 || response->status > 299)
        return failed(ErrorKind::Network, "status " + std::to_string(response->status));
    auto release = read_manifest(response->body, kPlatformKey);
    if (!release) return failed(release.error().kind, release.error().message);
    return release;
}

// Tries the endpoints in order, and the first one with a usable manifest decides, even when it
// offers nothing newer. With A down, B offering 1.4.0 and 1.4.0 running, the result is an empty
// optional and C is never asked. An error comes back only when no endpoint gave a usable manifest.
UpdateResult<std::optional<Release>> Updater::check() const {
    // This text survives only when the endpoint list is empty; otherwise each failure replaces it.
    UpdateError last = UpdateError::of(ErrorKind::Other, "no update endpoint");
    for (const auto& endpoint : settings_.endpoints) {
        auto release = fetch_manifest(endpoint);
        if (!release) {
            last = std::move(release.error());
            continue;
        }
        const auto offered = parse_semver(release->version);
        const auto running = parse_semver(current_version_);
        // A running version that is not a valid semver cannot be compared, so it counts as "no
        // update" rather than as an error.
        if (!running || std::is_gteq(compare(*running, *offered))) return std::optional<Release>();
        release->current_version = current_version_;
        return std::optional<Release>(std::move(*release));
    }
    return std::unexpected(std::move(last));
}

// Streams the release into memory, hashing each piece as it arrives, and returns the bytes only
// after verify has accepted the digest. The callbacks cannot return an error text, so they note
// the cause in refused_status or too_large and stop the transfer by returning false. All of them
// capture locals by reference and must not outlive this call.
UpdateResult<VerifiedRelease> Updater::download_and_verify(const Release& release, const ChunkSink& chunk,
                                                           const std::function<void()>& ended) const {
    auto network = [](std::string why) {
        return std::unexpected(UpdateError::of(ErrorKind::Network, "the download failed: " + std::move(why)));
    };
    // Checked again because the caller passes the Release in, and it need not come straight from
    // read_manifest.
    if (!https_with_host(release.url))
        return std::unexpected(UpdateError::of(ErrorKind::Other, std::string(kReleaseUrlNotHttps)));
    VerifiedRelease out;
    Blake2b512 hash;
    std::optional<std::uint64_t> total;
    std::uint16_t refused_status = 0;
    bool too_large = false;
    const std::size_t limit = options_.download_limit;

    core::http::Request request;
    request.url = release.url;
    // No overall timeout is set, unlike for the manifest: a large release may take long, so the
    // low-speed pair bounds a stalled transfer instead.
    request.timeouts.connect = options_.connect_timeout;
    request.timeouts.low_speed_time = options_.low_speed_time;
    request.timeouts.low_speed_bytes = options_.low_speed_bytes;
    request.on_head = [&](std::uint16_t status, const std::vector<core::http::Header>& headers) {
        if (status < 200 || status > 299) {
            refused_status = status;
            return false;
        }
        total = content_length(headers);
        if (total && *total > limit) {
            too_large = true;
            return false;
        }
        // Reserving is bounded, since an announced size above the limit has already been turned
        // away.
        if (total) out.bytes.reserve(static_cast<std::size_t>(*total));
        return true;
    };
    request.body_sink = [&](std::string_view piece) {
        // Counts what really arrives, so the limit also holds when no size was announced or the
        // announced one was too small. The piece that would cross the limit is neither stored nor
        // hashed.
        if (out.bytes.size() + piece.size() > limit) {
            too_large = true;
            return false;
        }
        out.bytes.append(piece);
        hash.update(piece);
        if (chunk) chunk(piece.size(), total);
        return true;
    };
    auto response = client_for(options_).send(request);
    // The causes noted by the callbacks come before the transport's own error, which would only
    // tell that the transfer was stopped.
    if (refused_status != 0) return network("status " + std::to_string(refused_status));
    if (too_large) return network(std::string(kReleaseTooLarge));
    if (!response) return network(response.error().message());
    // An answer cut short of what it announced is no whole release.
    if (total && out.bytes.size() != *total) return network("the answer ended early");
    // Signals the end of the transfer, not success: the signature is still to be checked.
    if (ended) ended();
    if (auto verified = verify(release, hash.finish()); !verified) return std::unexpected(verified.error());
    return out;
}

// Ties the bytes to the key and to the version offered. The signature over the digest is checked
// first, and only then is its trusted comment read for a version.
UpdateResult<void> Updater::verify(const Release& release, const Digest& digest) const {
    auto refused = [](std::string why) {
        return std::unexpected(UpdateError::of(ErrorKind::Signature, std::move(why)));
    };
    auto signature = decode_signature(release.signature);
    if (!signature) return refused(signature.error().message);
    if (auto ok = update::verify(key_, *signature, digest); !ok) return refused(ok.error().message);
    const auto version = signed_version(signature->trusted_comment);
    if (!version) return refused(std::string(kSignedVersionMissing));
    // Compared as text, not as semver. A manifest that offers 2.0.0 with the signature of 1.0.0 is
    // refused here, although that signature matches its own file.
    if (*version != release.version) return refused(std::string(kSignedVersionDiffers));
    return {};
}

}  // namespace nalvo::shell::commands::update
