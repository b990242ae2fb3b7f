// Device keys through OpenSSL; every byte around them (DER, PKCS#10, PEM) is written here.
#include "shell/commands/csr.hpp"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include "core/codec.hpp"

namespace nalvo::shell::commands {

namespace {

// Makes a P-256 key, signs a certificate request with it, writes PEM text and checks PEM
// certificates. new_device_key fills an Impl with the key, its PKCS#8 bytes and its public point;
// encode_certificate_request builds the request from the inside out and has the key sign the
// finished info part. The der_ helpers return complete elements, so their results can be nested or
// joined as they are.
struct PkeyFree {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;

// The OID constants include tag and length, so der_sequence can take them as items unchanged.
constexpr std::string_view kOidOrganization = "\x06\x03\x55\x04\x0A";
constexpr std::string_view kOidCommonName = "\x06\x03\x55\x04\x03";
constexpr std::string_view kOidEcPublicKey = "\x06\x07\x2A\x86\x48\xCE\x3D\x02\x01";
constexpr std::string_view kOidPrime256v1 = "\x06\x08\x2A\x86\x48\xCE\x3D\x03\x01\x07";
constexpr std::string_view kOidEcdsaSha256 = "\x06\x08\x2A\x86\x48\xCE\x3D\x04\x03\x02";
// The length is given because the literal holds a zero byte, where a conversion from a character
// pointer would stop.
constexpr std::string_view kVersionZero{"\x02\x01\x00", 3};
constexpr std::string_view kEmptyAttributes{"\xA0\x00", 2};

}  // namespace

// Covers the capacity and not just the size, as a string that has shrunk can hold old bytes past
// its end. A plain memset could be optimised away; OPENSSL_cleanse is not.
void wipe(std::string& text) noexcept {
    if (text.capacity() > 0) OPENSSL_cleanse(text.data(), text.capacity());
    text.clear();
}

struct DeviceKey::Impl {
    PkeyPtr key;
    std::string pkcs8;
    std::string point;
    ~Impl() { wipe(pkcs8); }
};

DeviceKey::DeviceKey(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined where Impl is complete, as unique_ptr needs that to delete it. A moved-from key holds no
// Impl, so its accessors and sign must not be called.
DeviceKey::~DeviceKey() = default;
DeviceKey::DeviceKey(DeviceKey&&) noexcept = default;
DeviceKey& DeviceKey::operator=(DeviceKey&&) noexcept = default;

const std::string& DeviceKey::pkcs8() const {
    return impl_->pkcs8;
}
const std::string& DeviceKey::public_point() const {
    return impl_->point;
}

core::Result<std::string> DeviceKey::sign(std::string_view message) const {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    if (ctx == nullptr) return core::fail(std::string(kCouldNotSign));
    std::string sig;
    std::size_t len = 0;
    // Without a buffer, EVP_DigestSign gives the largest possible length; the second call signs
    // and sets len to the real one. A DER ECDSA signature can be shorter, hence the second resize.
    bool ok = EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, impl_->key.get()) == 1 &&
              EVP_DigestSign(ctx, nullptr, &len, reinterpret_cast<const unsigned char*>(message.data()),
                             message.size()) == 1;
    if (ok) {
        sig.resize(len);
        ok = EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(sig.data()), &len,
                            reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
        sig.resize(len);
    }
    EVP_MD_CTX_free(ctx);
    if (!ok) return core::fail(std::string(kCouldNotSign));
    return sig;
}

core::Result<DeviceKey> new_device_key() {
    // The generator draws from OpenSSL's default source, seeded by the operating system.
    PkeyPtr made(EVP_EC_gen("P-256"));
    if (!made) return core::fail(std::string(kCouldNotMakeKey));
    auto impl = std::make_unique<DeviceKey::Impl>();
    {
        PKCS8_PRIV_KEY_INFO* info = EVP_PKEY2PKCS8(made.get());
        if (info == nullptr) return core::fail(std::string(kCouldNotMakeKey));
        unsigned char* der = nullptr;
        const int n = i2d_PKCS8_PRIV_KEY_INFO(info, &der);
        PKCS8_PRIV_KEY_INFO_free(info);
        if (n <= 0) return core::fail(std::string(kCouldNotMakeKey));
        impl->pkcs8.assign(reinterpret_cast<char*>(der), static_cast<std::size_t>(n));
        // This buffer held the private key too, so it is zeroed before it is freed.
        OPENSSL_clear_free(der, static_cast<std::size_t>(n));
    }
    // Read the document back, so the key that signs is the one the file will hold.
    const auto* p = reinterpret_cast<const unsigned char*>(impl->pkcs8.data());
    PKCS8_PRIV_KEY_INFO* info = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(impl->pkcs8.size()));
    if (info == nullptr) return core::fail(std::string(kCouldNotReadKey));
    impl->key.reset(EVP_PKCS82PKEY(info));
    PKCS8_PRIV_KEY_INFO_free(info);
    if (!impl->key || EVP_PKEY_get_base_id(impl->key.get()) != EVP_PKEY_EC)
        return core::fail(std::string(kCouldNotReadKey));
    unsigned char point[65];
    std::size_t point_len = 0;
    // The uncompressed form is 1 + 32 + 32 = 65 bytes and starts with 04; a compressed point has
    // 33 bytes and is refused.
    if (EVP_PKEY_get_octet_string_param(impl->key.get(), OSSL_PKEY_PARAM_PUB_KEY, point, sizeof point,
                                        &point_len) != 1 ||
        point_len != sizeof point || point[0] != 0x04)
        return core::fail(std::string(kCouldNotReadKey));
    impl->point.assign(reinterpret_cast<char*>(point), point_len);
    return DeviceKey(std::move(impl));
}

// A length below 128 takes one byte. A longer one takes 0x80 plus the number of length bytes, then
// the length with its high byte first: 300 is 0x012C and is written 82 01 2C.
std::string der_tlv(unsigned char tag, std::string_view content) {
    std::string out(1, static_cast<char>(tag));
    const std::size_t n = content.size();
    if (n < 128) {
        out.push_back(static_cast<char>(n));
    } else {
        std::string len;
        for (std::size_t v = n; v != 0; v >>= 8) len.insert(len.begin(), static_cast<char>(v & 0xFF));
        out.push_back(static_cast<char>(0x80 + len.size()));
        out += len;
    }
    out.append(content);
    return out;
}

std::string der_sequence(const std::vector<std::string>& items) {
    std::string content;
    for (const auto& item : items) content += item;
    return der_tlv(0x30, content);
}

// The leading zero byte says that no bits of the last byte are unused.
std::string der_bit_string(std::string_view bytes) {
    std::string content(1, '\0');
    content.append(bytes);
    return der_tlv(0x03, content);
}

std::string der_rdn(std::string_view oid, std::string_view value) {
    return der_tlv(0x31, der_sequence({std::string(oid), der_tlv(0x0C, value)}));
}

core::Result<std::string> encode_certificate_request(const DeviceKey& key, std::string_view user,
                                                     std::string_view group) {
    std::vector<std::string> names;
    if (!group.empty()) names.push_back(der_rdn(kOidOrganization, group));
    names.push_back(der_rdn(kOidCommonName, user));
    const std::string spki =
        der_sequence({der_sequence({std::string(kOidEcPublicKey), std::string(kOidPrime256v1)}),
                      der_bit_string(key.public_point())});
    const std::string info =
        der_sequence({std::string(kVersionZero), der_sequence(names), spki, std::string(kEmptyAttributes)});
    // The signature covers the encoded bytes of info, header included, so the same string must go
    // into the result unchanged.
    auto signature = key.sign(info);
    if (!signature) return std::unexpected(signature.error());
    return der_sequence({info, der_sequence({std::string(kOidEcdsaSha256)}), der_bit_string(*signature)});
}

bool is_certificate_pem_block(std::string_view block) {
    constexpr std::string_view kBegin = "-----BEGIN CERTIFICATE-----\n";
    constexpr std::string_view kEnd = "\n-----END CERTIFICATE-----";
    if (block.ends_with('\n')) block.remove_suffix(1);
    // Both markers include the line feed next to the body. Without a body they could share a
    // single one, and the length passed to substr would wrap; the size test refuses that.
    if (!block.starts_with(kBegin) || !block.ends_with(kEnd) || block.size() < kBegin.size() + kEnd.size())
        return false;
    const std::string_view body = block.substr(kBegin.size(), block.size() - kBegin.size() - kEnd.size());
    std::string b64;
    b64.reserve(body.size());
    std::size_t start = 0;
    while (start <= body.size()) {
        std::size_t end = body.find('\n', start);
        if (end == std::string_view::npos) end = body.size();
        const std::string_view line = body.substr(start, end - start);
        // A blank line is refused, also at the end of the body.
        if (line.empty() || line.size() > 64) return false;
        b64.append(line);
        start = end + 1;
    }
    if (b64.empty()) return false;
    const auto der = core::codec::base64_decode(b64, core::codec::Base64Alphabet::Standard,
                                                core::codec::Base64Padding::Padded);
    if (!der) return false;
    const auto* p = reinterpret_cast<const unsigned char*>(der->data());
    X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der->size()));
    // d2i_X509 moves p past what it has read, so p at the end proves that no bytes follow the
    // certificate.
    const bool whole =
        cert != nullptr && p == reinterpret_cast<const unsigned char*>(der->data()) + der->size();
    X509_free(cert);
    return whole;
}

std::string pem_encode(std::string_view label, std::string_view der) {
    // The base64 of a private key is as secret as the key: wiped once it is copied out.
    SecretText b64(core::codec::base64_encode(der));
    std::string out;
    // Reserves the whole text so that out does not grow and leave key bytes in a freed buffer. The
    // markers take 32 characters besides the labels, and a partial last line needs one more line
    // feed. A 138-byte key gives 184 base64 characters: 241 are written, 248 reserved.
    out.reserve(b64.get().size() + b64.get().size() / 64 + 2 * label.size() + 40);
    out += "-----BEGIN ";
    out += label;
    out += "-----\n";
    for (std::size_t i = 0; i < b64.get().size(); i += 64) {
        out.append(b64.get(), i, 64);
        out += '\n';
    }
    out += "-----END ";
    out += label;
    out += "-----\n";
    return out;
}

}  // namespace nalvo::shell::commands
