// Embedded asset lookup and the per-page content-security policy.
#include "shell/assets.hpp"

#include <brotli/decode.h>

#include <algorithm>
#include <span>

#include "core/codec.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "core/unicode.hpp"

namespace nalvo::shell {
namespace {

// Answers page requests from compressed assets held in tables in memory. answer_asset_request
// calls get_asset, which turns the request URI into a few candidate keys and takes the first one
// that find_asset locates and decompress can decode. The content type then comes from the key and
// the decoded bytes, and an HTML page also gets its security policy with script hashes added. No
// state is kept between calls: tables and configuration come in as arguments, and both tables must
// be sorted by key.
constexpr std::string_view kTarget = "nalvo_lib::assets";

// Binary search, so tables.assets must ascend by key; in an unsorted table a present key could
// look absent. lower_bound gives the first key not less than the one sought, hence the equality
// test. The result points into the table.
const AssetEntry* find_asset(const AssetTables& tables, std::string_view key) {
    auto it = std::lower_bound(tables.assets.begin(), tables.assets.end(), key,
                               [](const AssetEntry& e, std::string_view k) { return e.key < k; });
    return (it != tables.assets.end() && it->key == key) ? &*it : nullptr;
}

// The entry's stream decoded in one pass into a buffer of the size the table records.
std::optional<std::string> decompress(const AssetEntry& entry) {
    BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
    if (state == nullptr) return std::nullopt;
    // The buffer has exactly the recorded size, so a stream that decodes to more stops with a
    // result other than success.
    std::string out(entry.size, '\0');
    size_t available_in = entry.stream_size;
    const uint8_t* next_in = entry.stream;
    size_t available_out = out.size();
    auto* next_out = reinterpret_cast<uint8_t*>(out.data());
    const BrotliDecoderResult result =
        BrotliDecoderDecompressStream(state, &available_in, &next_in, &available_out, &next_out, nullptr);
    // The decoder is released before the result is judged, so both returns below leave nothing
    // allocated.
    BrotliDecoderDestroyInstance(state);
    // A stream that ends early, carries bytes after its end or decodes to another size than the
    // table says is as broken as a corrupted one.
    if (result != BROTLI_DECODER_RESULT_SUCCESS || available_in != 0 || available_out != 0)
        return std::nullopt;
    return out;
}

// "/" + the segments of `candidate`, split at "/" or "\", without empty and "." segments.
std::string table_key(std::string_view candidate) {
    std::string key;
    size_t start = 0;
    // Runs one step past the last character so the final segment is closed as if a separator
    // followed. "docs/./a//b" gives "/docs/a/b"; ".." is not resolved but kept as an ordinary
    // segment.
    for (size_t i = 0; i <= candidate.size(); ++i) {
        if (i == candidate.size() || candidate[i] == '/' || candidate[i] == '\\') {
            const std::string_view segment = candidate.substr(start, i - start);
            if (!segment.empty() && segment != ".") {
                key += '/';
                key += segment;
            }
            start = i + 1;
        }
    }
    return key.empty() ? "/" : key;
}

bool ends_with(std::string_view s, std::string_view suffix) {
    return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// Text after the last dot of the last segment, without the dot. In "/v1.2/readme" the dot stands
// before the last slash, so the result is empty.
std::string_view extension_of(std::string_view key) {
    const size_t slash = key.rfind('/');
    const size_t dot = key.rfind('.');
    if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) return {};
    return key.substr(dot + 1);
}

// Signatures in the bytes win over the extension, so a PNG stored under a ".webp" key is still
// served as image/png. SVG is text without such a signature and is settled by its extension first.
std::string content_type_of(std::string_view key, std::string_view bytes) {
    const std::string_view ext = extension_of(key);
    if (ext == "svg") return "image/svg+xml";
    if (bytes.size() >= 8 && bytes.substr(0, 8) == std::string_view("\x89PNG\r\n\x1a\n", 8))
        return "image/png";
    // Bytes 4 to 7 hold the RIFF length, which varies, so they are left out of the comparison.
    if (bytes.size() >= 12 && bytes.substr(0, 4) == "RIFF" && bytes.substr(8, 4) == "WEBP")
        return "image/webp";
    if (bytes.size() >= 4 && bytes.substr(0, 4) == "wOF2") return "font/woff2";
    if (bytes.size() >= 3 && bytes.substr(0, 3) == "ID3") return "audio/mpeg";
    // An MPEG audio frame opens with eleven set bits: a full 0xFF, then the top three bits of the
    // next byte. 0xFB passes, since 0xFB & 0xE0 is 0xE0.
    if (bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0xFF &&
        (static_cast<unsigned char>(bytes[1]) & 0xE0) == 0xE0)
        return "audio/mpeg";
    if (ext == "html") return "text/html";
    if (ext == "js") return "text/javascript";
    if (ext == "css") return "text/css";
    if (ext == "json") return "application/json";
    if (ext == "txt") return "text/plain";
    if (ext == "woff2") return "font/woff2";
    if (ext == "png") return "image/png";
    if (ext == "webp") return "image/webp";
    if (ext == "mp3") return "audio/mpeg";
    return "application/octet-stream";
}

// The page's own inline-script hashes; none for a key without an entry.
std::span<const std::string_view> own_script_hashes(const AssetTables& tables, std::string_view key) {
    // Needs tables.pages in ascending key order, as find_asset does for the assets.
    auto it = std::lower_bound(tables.pages.begin(), tables.pages.end(), key,
                               [](const PageHashes& p, std::string_view k) { return p.key < k; });
    if (it != tables.pages.end() && it->key == key) return it->hashes;
    return {};
}

// The policy's directives, each followed by ";" and joined by spaces, with every hash of `lists`
// added to script-src in order, unless script-src is on the never-extend list.
template <class... Lists>
std::string policy_with_script_hashes(std::string_view policy, const std::vector<std::string>& never_extend,
                                      const Lists&... lists) {
    // Serves only the reserve below: one separating space plus the text of each hash.
    std::size_t hash_bytes = 0;
    auto count = [&](const auto& list) {
        for (const auto& h : list) hash_bytes += 1 + std::string_view(h).size();
    };
    (count(lists), ...);
    std::string out;
    out.reserve(policy.size() + hash_bytes + 8);
    size_t start = 0;
    // With "<=" a policy ending in ";" gets one more round, whose empty directive is skipped.
    // "default-src 'self'; script-src 'self'" with the hash 'sha256-A' becomes "default-src
    // 'self'; script-src 'self' 'sha256-A';". Hashes are added as they stand, so they must bring
    // their own quotes.
    while (start <= policy.size()) {
        size_t end = policy.find(';', start);
        if (end == std::string_view::npos) end = policy.size();
        const std::string_view directive =
            core::text::trim_ascii(policy.substr(start, end - start), " \t\n\r");
        start = end + 1;
        if (directive.empty()) continue;
        // A directive without a value has no blank; find_first_of then returns npos and the whole
        // directive is the name.
        const std::string_view name = directive.substr(0, directive.find_first_of(" \t"));
        if (!out.empty()) out += ' ';
        out += directive;
        const bool frozen = std::find(never_extend.begin(), never_extend.end(), name) != never_extend.end();
        if (name == "script-src" && !frozen) {
            auto append = [&](const auto& list) {
                for (const auto& h : list) {
                    out += ' ';
                    out += h;
                }
            };
            (append(lists), ...);
        }
        out += ';';
    }
    return out;
}

}  // namespace

// An absent key and a stream that fails to decode both give nullopt, so callers cannot tell them
// apart.
std::optional<std::string> asset_bytes(const AssetTables& tables, std::string_view key) {
    const AssetEntry* entry = find_asset(tables, key);
    if (entry == nullptr) return std::nullopt;
    return decompress(*entry);
}

// Copies the global hashes first and the page's own after them, the same order get_asset uses for
// its policy.
std::vector<std::string> page_script_hashes(const AssetTables& tables, std::string_view key) {
    const auto own = own_script_hashes(tables, key);
    std::vector<std::string> out;
    out.reserve(tables.global_hashes.size() + own.size());
    out.insert(out.end(), tables.global_hashes.begin(), tables.global_hashes.end());
    out.insert(out.end(), own.begin(), own.end());
    return out;
}

std::string complete_page_csp(std::string_view policy, const std::vector<std::string>& hashes,
                              const std::vector<std::string>& never_extend) {
    return policy_with_script_hashes(policy, never_extend, hashes);
}

core::Result<Asset> get_asset(const AssetTables& tables, const AssetRequestConfig& config,
                              std::string_view request_uri) {
    // Query and fragment are cut off before percent-decoding, so an encoded "%3F" stays part of
    // the path.
    std::string_view uri = request_uri.substr(0, request_uri.find_first_of("?#"));
    std::string_view path;
    if (uri.substr(0, config.origin.size()) == config.origin) path = uri.substr(config.origin.size());
    if (!path.empty() && path.back() == '/') path.remove_suffix(1);
    // Decoding comes before table_key splits the path, so an encoded "%2F" separates segments like
    // a plain slash.
    std::string decoded = core::unicode::to_valid_utf8(core::codec::percent_decode(path));
    if (decoded.empty())
        decoded = "index.html";
    else if (decoded.front() == '/')
        decoded.erase(0, 1);

    // Tried in this order: for "docs" the keys are "/docs", "/docs.html", "/docs/index.html" and
    // "/index.html". An unknown path therefore ends at the start page, and NotFound remains for
    // tables whose index.html is absent or undecodable.
    const std::string candidates[] = {decoded, decoded + ".html", decoded + "/index.html", "index.html"};
    for (size_t i = 0; i < std::size(candidates); ++i) {
        const std::string key = table_key(candidates[i]);
        if (auto bytes = asset_bytes(tables, key)) {
            Asset asset{key, std::move(*bytes), {}, std::nullopt};
            // Reads asset.bytes because the decoded string was moved into the asset just above.
            asset.content_type = content_type_of(key, asset.bytes);
            // The page is UTF-8 text already: the embedder made it so once.
            if (ends_with(key, ".html"))
                asset.csp = policy_with_script_hashes(config.policy, config.never_extend,
                                                      tables.global_hashes, own_script_hashes(tables, key));
            return asset;
        }
        if (i + 1 < std::size(candidates))
            core::log::debug(kTarget, "Asset `{}` not found; fallback to {}", decoded, candidates[i + 1]);
    }
    std::string message = std::string(kAssetNotFound) + decoded;
    core::log::error(kTarget, "{}", message);
    return core::fail(core::Code::NotFound, std::move(message));
}

// Turns a failed lookup into a plain-text response with status 500, so the caller gets a response
// either way.
AssetResponse answer_asset_request(const AssetTables& tables, const AssetRequestConfig& config,
                                   std::string_view request_uri, std::string_view caller_origin) {
    AssetResponse response;
    auto asset = get_asset(tables, config, request_uri);
    if (!asset) {
        response.status = 500;
        response.content_type = "text/plain";
        response.body = asset.error().message;
    } else {
        response.content_type = std::move(asset->content_type);
        response.body = std::move(asset->bytes);
        if (asset->csp) response.headers.emplace_back("Content-Security-Policy", *asset->csp);
    }
    // Added after both branches, so an error answer carries the caller's origin as well.
    response.headers.emplace_back("Access-Control-Allow-Origin", std::string(caller_origin));
    return response;
}

}  // namespace nalvo::shell
