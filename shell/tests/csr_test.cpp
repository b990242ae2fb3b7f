// The device key, the DER writer, PEM, and the certificate request as openssl reads it.
#include "shell/commands/csr.hpp"

#include <gtest/gtest.h>

#include "core/testing/temp_dir.hpp"
#include "core/testing/tools.hpp"
#include "credential_tools.hpp"

namespace {

using namespace nalvo::shell::commands;
using namespace credential_test;

// Checks the encoders at two levels: exact bytes for the small DER and PEM writers, then openssl
// as an independent reader of whole documents. The tool tests make a device key, encode a request
// with it, wrap that in PEM, write it to a temporary folder and look at the exit code or output of
// openssl. The signing key comes from one shared test certificate. hex() turns raw bytes into
// spaced pairs, so expected encodings can be written out readably.
std::string hex(std::string_view bytes) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    // Taking each byte as unsigned keeps the shift in range where char is signed: 0xAB gives
    // indexes 10 and 11, not a negative one.
    for (unsigned char b : bytes) {
        if (!out.empty()) out += ' ';
        out += kHex[b >> 4];
        out += kHex[b & 15];
    }
    return out;
}

TEST(DerWriter, LengthForms) {
    struct Case {
        std::size_t size;
        std::string head;
    };
    // Lengths up to 127 fit in one byte; above that, the first byte is 0x80 plus the number of
    // length bytes. So 128 becomes 81 80, 300 (0x012C) becomes 82 01 2C, and 70000 (0x011170)
    // needs three bytes. The sizes sit on both sides of each step.
    const Case cases[] = {{0, "04 00"},         {5, "04 05"},         {127, "04 7F"},
                          {128, "04 81 80"},    {200, "04 81 C8"},    {255, "04 81 FF"},
                          {256, "04 82 01 00"}, {300, "04 82 01 2C"}, {70000, "04 83 01 11 70"}};
    for (const auto& c : cases) {
        const std::string out = der_tlv(0x04, std::string(c.size, 'x'));
        const std::size_t head_len = out.size() - c.size;
        EXPECT_EQ(hex(out.substr(0, head_len)), c.head) << c.size;
        EXPECT_EQ(out.substr(head_len), std::string(c.size, 'x'));
    }
}

TEST(DerWriter, SequencesBitStringsAndNames) {
    // The explicit sizes keep the zero bytes, which would otherwise end the literals early. Three
    // and two content bytes add up to the length 05.
    EXPECT_EQ(hex(der_sequence({std::string("\x02\x01\x00", 3), std::string("\x05\x00", 2)})),
              "30 05 02 01 00 05 00");
    EXPECT_EQ(hex(der_sequence({})), "30 00");
    // A bit string starts with a count of unused bits, here 00, so one data byte gives length 2.
    EXPECT_EQ(hex(der_bit_string("\xAB")), "03 02 00 AB");
    // The lengths nest: the type takes 5 bytes and the UTF-8 text 2 + 3, because é is two bytes.
    // That makes 0A for the sequence and, with its 2-byte header, 0C for the set.
    EXPECT_EQ(hex(der_rdn("\x06\x03\x55\x04\x03", "bé")), "31 0C 30 0A 06 03 55 04 03 0C 03 62 C3 A9");
}

TEST(Pem, LinesOfSixtyFour) {
    // 48 bytes encode to exactly 64 characters, so the line is full and no empty line may follow
    // it. One byte more, below, starts a second line holding AA==.
    const std::string one = pem_encode("X", std::string(48, '\0'));
    EXPECT_EQ(one, "-----BEGIN X-----\n" + std::string(64, 'A') + "\n-----END X-----\n");
    const std::string two = pem_encode("CERTIFICATE REQUEST", std::string(49, '\0'));
    EXPECT_EQ(two, "-----BEGIN CERTIFICATE REQUEST-----\n" + std::string(64, 'A') + "\nAA==\n" +
                       "-----END CERTIFICATE REQUEST-----\n");
    EXPECT_EQ(two.find('\r'), std::string::npos);
}

TEST(DeviceKey, Pkcs8LayoutAndPoint) {
    ASSERT_EQ(nalvo::testing::missing_program("openssl", "openssl"), "");
    auto key = new_device_key();
    ASSERT_TRUE(key) << key.error().message;
    const std::string& doc = key->pkcs8();
    // 135 content bytes (0x87) after a 3-byte header. The fixed parts checked below end at offset
    // 36, the 32-byte private value fills 36 to 67, five more fixed bytes follow, and the 65-byte
    // point starts at 73 and runs to the end.
    ASSERT_EQ(doc.size(), 138u);
    EXPECT_EQ(hex(doc.substr(0, 27)),
              "30 81 87 02 01 00 30 13 06 07 2A 86 48 CE 3D 02 01 06 08 2A 86 48 CE 3D 03 01 07");
    EXPECT_EQ(hex(doc.substr(27, 9)), "04 6D 30 6B 02 01 01 04 20");
    EXPECT_EQ(hex(doc.substr(68, 5)), "A1 44 03 42 00");
    ASSERT_EQ(key->public_point().size(), 65u);
    // 04 marks an uncompressed point: the marker, then two 32-byte coordinates.
    EXPECT_EQ(key->public_point()[0], '\x04');
    EXPECT_EQ(doc.substr(73), key->public_point());

    // openssl reads the PEM of the document as the same key.
    nalvo::testing::TempDir dir;
    write_text(dir.path() / "key.pem", pem_encode(kPemPrivateKey, doc));
    const auto check = run_tool("openssl pkey -in " + quoted(dir.path() / "key.pem") + " -noout -text");
    EXPECT_EQ(check.exit, 0) << check.output;
    EXPECT_NE(check.output.find("prime256v1"), std::string::npos) << check.output;
}

TEST(CertificateRequest, OpensslVerifiesAndReadsTheSubject) {
    ASSERT_EQ(nalvo::testing::missing_program("openssl", "openssl"), "");
    nalvo::testing::TempDir dir;
    auto key = new_device_key();
    ASSERT_TRUE(key);
    struct Case {
        std::string user, group, subject;
    };
    // An empty group leaves the organization out of the subject altogether; a given one comes
    // before the common name.
    const Case cases[] = {{"alice@example.com", "", "subject=CN = alice@example.com"},
                          {"bob", "devs", "subject=O = devs, CN = bob"}};
    for (const auto& c : cases) {
        auto der = encode_certificate_request(*key, c.user, c.group);
        ASSERT_TRUE(der);
        // The start of the public key block: 0x59 is 89 bytes, made of the 21-byte algorithm part
        // and the 68-byte bit string.
        EXPECT_NE(der->find(std::string("\x30\x59\x30\x13", 4)), std::string::npos);
        // The signature algorithm is ECDSA with SHA-256, and its sequence ends after the
        // identifier: no NULL parameter follows.
        EXPECT_NE(der->find(std::string("\x30\x0A\x06\x08\x2A\x86\x48\xCE\x3D\x04\x03\x02", 12)),
                  std::string::npos);
        const auto csr = dir.path() / "r.csr";
        write_text(csr, pem_encode(kPemCertificateRequest, *der));
        const auto verify = run_tool("openssl req -verify -noout -in " + quoted(csr));
        EXPECT_EQ(verify.exit, 0) << verify.output;
        const auto subject = run_tool("openssl req -noout -subject -in " + quoted(csr));
        // run_tool joins stderr to stdout, so an extra warning from openssl would also fail this
        // comparison.
        EXPECT_EQ(subject.output, c.subject + "\n");
        const auto sign = run_tool("openssl x509 -req -in " + quoted(csr) + " -key " +
                                   quoted(test_certificate().key_file) + " -days 1 -out /dev/null");
        EXPECT_EQ(sign.exit, 0) << sign.output;
    }
}

TEST(CertificateRequest, FreshSignaturesAndABrokenOneFails) {
    ASSERT_EQ(nalvo::testing::missing_program("openssl", "openssl"), "");
    nalvo::testing::TempDir dir;
    auto key = new_device_key();
    ASSERT_TRUE(key);
    auto first = encode_certificate_request(*key, "carol", "ops");
    auto second = encode_certificate_request(*key, "carol", "ops");
    ASSERT_TRUE(first && second);
    EXPECT_NE(*first, *second);  // ECDSA draws a new nonce each time

    // Changing a copy leaves the first request whole; the second is the one expected to pass.
    std::string broken = *first;
    broken[20] ^= 0x01;  // inside the signed part: the signature no longer matches
    // Each pair holds a request and the exit code wanted from openssl, which checks the request's
    // own signature before issuing a certificate.
    for (const auto& [der, want] : {std::pair{*second, 0}, std::pair{broken, 1}}) {
        const auto csr = dir.path() / "r.csr";
        write_text(csr, pem_encode(kPemCertificateRequest, der));
        const auto sign = run_tool("openssl x509 -req -in " + quoted(csr) + " -key " +
                                   quoted(test_certificate().key_file) + " -days 1 -out /dev/null");
        EXPECT_EQ(sign.exit, want) << sign.output;
    }
}

TEST(CertificatePemBlock, OnlyOneRealCertificate) {
    const std::string& pem = test_certificate().pem;
    // Stops here if openssl made no certificate, because the cases below cut the last character
    // and index position 40.
    ASSERT_FALSE(pem.empty());
    std::string crlf;
    for (char c : pem) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
    std::string flipped = pem;
    // The header line takes 28 characters with its line break, so position 40 lies in the base64
    // text. The result is still valid base64 but decodes to different bytes.
    flipped[40] = flipped[40] == 'A' ? 'B' : 'A';
    // One final line break may be missing but not doubled. AAAA is well-formed base64 for three
    // zero bytes, which shows that the content must parse as a certificate and not just look like
    // PEM.
    const std::pair<std::string, bool> cases[] = {
        {pem, true},
        {pem.substr(0, pem.size() - 1), true},
        {pem + "\n", false},
        {pem + pem, false},
        {crlf, false},
        {"-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n", false},
        {"-----BEGIN CERTIFICATE-----\n-----END CERTIFICATE-----\n", false},
        {flipped, false},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i)
        EXPECT_EQ(is_certificate_pem_block(cases[i].first), cases[i].second) << i;
}

}  // namespace
