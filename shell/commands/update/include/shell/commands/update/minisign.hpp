// Release signatures in the minisign format, checked with OpenSSL: the public key from its setting,
// the .minisig text, and the two Ed25519 checks (the file's BLAKE2b-512 digest, then the trusted
// comment bound to that signature).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace nalvo::shell::commands::update {

inline constexpr std::string_view kBadPublicKey = "the updater public key is not a minisign public key";
inline constexpr std::string_view kSignatureNotBase64 = "the release signature is not base64";
inline constexpr std::string_view kSignatureNotText = "the release signature is not text";
inline constexpr std::string_view kBadSignatureData = "the release signature is not minisign data";
inline constexpr std::string_view kUnsupportedAlgorithm =
    "the release signature uses an unsupported algorithm";
inline constexpr std::string_view kOtherKey = "the release was signed with another key";
inline constexpr std::string_view kBadSignature = "the release signature does not verify";
inline constexpr std::string_view kBadTrustedComment = "the signed comment of the release does not verify";

using KeyId = std::array<std::uint8_t, 8>;

struct PublicKey {
    KeyId key_id{};
    std::array<std::uint8_t, 32> key{};
};

struct Signature {
    // "ED": Ed25519 over the BLAKE2b-512 digest of the file. The legacy "Ed" (over the file itself)
    // is read but never verified.
    std::array<char, 2> algorithm{};
    KeyId key_id{};
    std::array<std::uint8_t, 64> signature{};
    std::string trusted_comment;  // the text after "trusted comment: "
    std::array<std::uint8_t, 64> global_signature{};
};

using Digest = std::array<std::uint8_t, 64>;

// The setting is the base64 of the public-key file's text: a comment line, then the key line.
[[nodiscard]] core::Result<PublicKey> parse_public_key_setting(std::string_view setting);

// The manifest's signature: the base64 of the .minisig file's text.
[[nodiscard]] core::Result<Signature> decode_signature(std::string_view base64);
// The .minisig text itself: untrusted comment, signature line, trusted comment, global signature.
[[nodiscard]] core::Result<Signature> parse_signature_text(std::string_view text);

// BLAKE2b-512 fed piece by piece, so a download can be digested while it arrives.
class Blake2b512 {
public:
    Blake2b512();
    ~Blake2b512();
    Blake2b512(const Blake2b512&) = delete;
    Blake2b512& operator=(const Blake2b512&) = delete;

    void update(std::string_view bytes);
    [[nodiscard]] Digest finish();

private:
    struct Context;
    Context* ctx_;
};

[[nodiscard]] Digest blake2b512(std::string_view bytes);

// The key ids match, the algorithm is "ED", the signature verifies over `digest`, and the global
// signature verifies over the signature followed by the trusted comment. Every failure is one of
// the texts above, as Upstream failures: what the release host published cannot be used.
[[nodiscard]] core::Result<void> verify(const PublicKey& key, const Signature& signature,
                                        const Digest& digest);

// The values of the "version:" words of a trusted comment (words split at spaces and tabs), all of
// which must agree; nothing when there is none or they differ.
[[nodiscard]] std::optional<std::string> signed_version(std::string_view trusted_comment);

}  // namespace nalvo::shell::commands::update
