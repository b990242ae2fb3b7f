// The cryptographic encodings shared by the kubeconfig and VPN profile commands: a fresh P-256 device
// key, a small DER writer, the signed PKCS#10 request built with it, and PEM text.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace nalvo::shell::commands {

inline constexpr std::string_view kCouldNotMakeKey = "could not make a key";
inline constexpr std::string_view kCouldNotReadKey = "could not read the key";
inline constexpr std::string_view kCouldNotSign = "could not sign the request";

inline constexpr std::string_view kPemCertificateRequest = "CERTIFICATE REQUEST";
inline constexpr std::string_view kPemPrivateKey = "PRIVATE KEY";

// Overwrites the whole allocated buffer of `text` with zero bytes, then empties it.
void wipe(std::string& text) noexcept;

// A string that is wiped before its memory is released, on every path.
class SecretText {
public:
    SecretText() = default;
    explicit SecretText(std::string text) : text_(std::move(text)) {}
    ~SecretText() { wipe(text_); }
    SecretText(const SecretText&) = delete;
    SecretText& operator=(const SecretText&) = delete;
    std::string& get() { return text_; }
    const std::string& get() const { return text_; }

private:
    std::string text_;
};

// A P-256 key pair made for one call. The PKCS#8 document is wiped when the key goes.
class DeviceKey {
public:
    struct Impl;
    explicit DeviceKey(std::unique_ptr<Impl> impl);
    ~DeviceKey();
    DeviceKey(DeviceKey&&) noexcept;
    DeviceKey& operator=(DeviceKey&&) noexcept;

    // The PKCS#8 PrivateKeyInfo (138 bytes for P-256).
    const std::string& pkcs8() const;
    // The uncompressed public point: 0x04, X, Y (65 bytes).
    const std::string& public_point() const;
    // DER ECDSA signature over SHA-256 of `message`, or "could not sign the request".
    [[nodiscard]] core::Result<std::string> sign(std::string_view message) const;

private:
    std::unique_ptr<Impl> impl_;
};

// A new key from the system random source, read back from its PKCS#8 form.
[[nodiscard]] core::Result<DeviceKey> new_device_key();

std::string der_tlv(unsigned char tag, std::string_view content);
std::string der_sequence(const std::vector<std::string>& items);
std::string der_bit_string(std::string_view bytes);
// A SET holding one (OID, UTF8String value) pair; `oid` is the whole encoded OID.
std::string der_rdn(std::string_view oid, std::string_view value);

// The DER of a signed PKCS#10 request: subject O=group (only when not empty) then CN=user.
[[nodiscard]] core::Result<std::string> encode_certificate_request(const DeviceKey& key,
                                                                   std::string_view user,
                                                                   std::string_view group);

// True when `block` is exactly one PEM "CERTIFICATE" block (a final line feed allowed) whose DER
// reads as an X.509 certificate.
bool is_certificate_pem_block(std::string_view block);

// RFC 7468 text: lines of 64 characters, line feeds only, with a final line feed.
std::string pem_encode(std::string_view label, std::string_view der);

}  // namespace nalvo::shell::commands
