// minisign verification on OpenSSL's Ed25519 and BLAKE2b-512.
#include "shell/commands/update/minisign.hpp"

#include <openssl/evp.h>

#include <cstring>
#include <memory>
#include <vector>

#include "core/codec.hpp"
#include "core/unicode.hpp"

namespace nalvo::shell::commands::update {
namespace {

// Reads minisign public keys and signatures from their text forms and checks a signature against a
// BLAKE2b-512 digest. The parsers split the text into lines, check the exact size of each decoded
// block and cut it into fixed arrays, so that verify works on fields of known length. The signed
// data is hashed separately, in pieces through Blake2b512 or in one call through blake2b512, and
// verify takes the finished digest. signed_version reads the trusted comment, which the key
// vouches for only once verify has succeeded.
constexpr std::string_view kUntrustedPrefix = "untrusted comment:";
// Ends in a space, unlike the prefix above, because it is cut off and the rest must be byte for
// byte the text that the global signature covers.
constexpr std::string_view kTrustedPrefix = "trusted comment: ";

// The lines of a text, each without its line feed and a carriage return before it; a last line
// feed ends the last line rather than starting an empty one.
std::vector<std::string_view> lines_of(std::string_view text) {
    // The views point into the caller's text, which must outlive them. "a\r\nb\n" gives "a" and
    // "b"; an empty text gives no lines.
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        start = end + 1;
    }
    return lines;
}

std::optional<std::string> base64(std::string_view text) {
    return core::codec::base64_decode(text, core::codec::Base64Alphabet::Standard,
                                      core::codec::Base64Padding::Padded);
}

template <std::size_t N>
void copy_into(std::array<std::uint8_t, N>& out, std::string_view bytes) {
    // Has no length check of its own: the caller must first make sure that bytes holds at least N.
    std::memcpy(out.data(), bytes.data(), N);
}

bool ed25519_verify(const std::array<std::uint8_t, 32>& key, const std::uint8_t* signature,
                    const unsigned char* message, std::size_t length) {
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
        EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()), &EVP_PKEY_free);
    if (!pkey) return false;
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    // The digest type stays null because Ed25519 does its own hashing and OpenSSL refuses a
    // separate one.
    if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
    // Reads 64 bytes from signature. Only 1 means a match; OpenSSL reports failure as 0 or a
    // negative value, so a plain truth test would accept errors.
    return EVP_DigestVerify(ctx.get(), signature, 64, message, length) == 1;
}

}  // namespace

core::Result<PublicKey> parse_public_key_setting(std::string_view setting) {
    auto text = base64(setting);
    if (!text) return core::fail(core::Code::InvalidInput, std::string(kBadPublicKey));
    const auto lines = lines_of(*text);
    if (lines.size() != 2 || !lines[0].starts_with(kUntrustedPrefix))
        return core::fail(core::Code::InvalidInput, std::string(kBadPublicKey));
    auto raw = base64(lines[1]);
    // 42 bytes are 2 of algorithm, 8 of key id and 32 of key. The exact size keeps both copies
    // below within bounds.
    if (!raw || raw->size() != 42 || raw->compare(0, 2, "Ed") != 0)
        return core::fail(core::Code::InvalidInput, std::string(kBadPublicKey));
    PublicKey key;
    copy_into(key.key_id, std::string_view(*raw).substr(2, 8));
    copy_into(key.key, std::string_view(*raw).substr(10, 32));
    return key;
}

core::Result<Signature> decode_signature(std::string_view encoded) {
    auto text = base64(encoded);
    if (!text) return core::fail(core::Code::Upstream, std::string(kSignatureNotBase64));
    // Done before parsing, so a trusted comment taken from here is valid UTF-8 without a NUL.
    if (!core::unicode::is_valid_utf8(*text) || text->find('\0') != std::string::npos)
        return core::fail(core::Code::Upstream, std::string(kSignatureNotText));
    return parse_signature_text(*text);
}

core::Result<Signature> parse_signature_text(std::string_view text) {
    const auto lines = lines_of(text);
    if (lines.size() != 4 || !lines[0].starts_with(kUntrustedPrefix) || !lines[2].starts_with(kTrustedPrefix))
        return core::fail(core::Code::Upstream, std::string(kBadSignatureData));
    auto raw = base64(lines[1]);
    auto global = base64(lines[3]);
    // 74 bytes are 2 of algorithm, 8 of key id and 64 of signature; the global signature is a bare
    // 64.
    if (!raw || raw->size() != 74 || !global || global->size() != 64)
        return core::fail(core::Code::Upstream, std::string(kBadSignatureData));
    Signature sig;
    // Stored as read; verify decides which algorithm it accepts.
    sig.algorithm = {(*raw)[0], (*raw)[1]};
    copy_into(sig.key_id, std::string_view(*raw).substr(2, 8));
    copy_into(sig.signature, std::string_view(*raw).substr(10, 64));
    sig.trusted_comment = std::string(lines[2].substr(kTrustedPrefix.size()));
    copy_into(sig.global_signature, *global);
    return sig;
}

struct Blake2b512::Context {
    EVP_MD_CTX* md = nullptr;
};

Blake2b512::Blake2b512() : ctx_(new Context) {
    ctx_->md = EVP_MD_CTX_new();
    // Only a broken OpenSSL lacks BLAKE2b; the digest then fails to verify rather than crashing.
    if (ctx_->md) EVP_DigestInit_ex(ctx_->md, EVP_blake2b512(), nullptr);
}

Blake2b512::~Blake2b512() {
    EVP_MD_CTX_free(ctx_->md);
    delete ctx_;
}

void Blake2b512::update(std::string_view bytes) {
    if (ctx_->md) EVP_DigestUpdate(ctx_->md, bytes.data(), bytes.size());
}

Digest Blake2b512::finish() {
    Digest out{};
    unsigned length = 0;
    // Ends the hash, so update must not follow. BLAKE2b-512 fills 64 bytes of out.
    if (ctx_->md) EVP_DigestFinal_ex(ctx_->md, out.data(), &length);
    return out;
}

Digest blake2b512(std::string_view bytes) {
    Blake2b512 hash;
    hash.update(bytes);
    return hash.finish();
}

core::Result<void> verify(const PublicKey& key, const Signature& signature, const Digest& digest) {
    // Compared first so that a signature made with another key gets its own message rather than a
    // bad-signature one.
    if (signature.key_id != key.key_id) return core::fail(core::Code::Upstream, std::string(kOtherKey));
    // The legacy form signs the whole file, which would have to be held twice over for nothing;
    // releases are always signed prehashed.
    if (signature.algorithm != std::array<char, 2>{'E', 'D'})
        return core::fail(core::Code::Upstream, std::string(kUnsupportedAlgorithm));
    if (!ed25519_verify(key.key, signature.signature.data(), digest.data(), digest.size()))
        return core::fail(core::Code::Upstream, std::string(kBadSignature));
    // The global signature covers the 64 raw signature bytes followed by the trusted comment, so a
    // 20-byte comment makes an 84-byte message. This ties the comment to this one signature.
    std::string global(reinterpret_cast<const char*>(signature.signature.data()), signature.signature.size());
    global += signature.trusted_comment;
    if (!ed25519_verify(key.key, signature.global_signature.data(),
                        reinterpret_cast<const unsigned char*>(global.data()), global.size()))
        return core::fail(core::Code::Upstream, std::string(kBadTrustedComment));
    return {};
}

std::optional<std::string> signed_version(std::string_view trusted_comment) {
    std::optional<std::string> found;
    std::size_t pos = 0;
    while (pos < trusted_comment.size()) {
        const std::size_t start = trusted_comment.find_first_not_of(" \t", pos);
        if (start == std::string_view::npos) break;
        std::size_t end = trusted_comment.find_first_of(" \t", start);
        if (end == std::string_view::npos) end = trusted_comment.size();
        const std::string_view word = trusted_comment.substr(start, end - start);
        pos = end;
        if (!word.starts_with("version:")) continue;
        std::string value(word.substr(8));
        // Repeating the same version is fine, but "version:1.2.0 version:1.3.0" gives nothing,
        // since neither can be preferred.
        if (found && *found != value) return std::nullopt;
        found = std::move(value);
    }
    return found;
}

}  // namespace nalvo::shell::commands::update
