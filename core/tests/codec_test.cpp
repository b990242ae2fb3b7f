// The byte codecs against RFC 4648's vectors, round trips over every byte value, and the inputs each
// decoder refuses (with why).
#include "core/codec.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {
namespace codec = nalvo::core::codec;
using codec::Base64Alphabet;
using codec::Base64Padding;

// Pins down the exact output of the hex, percent and base64 codecs, and of the constant-time
// comparison, mostly with tables of input and expected result. The string of all 256 byte values
// built here feeds the round-trip tests, which encode it and check that decoding gives the same
// bytes back. The decoders differ on malformed input: percent decoding copies a broken escape
// through unchanged, while base64 decoding returns no value at all.
std::string every_byte() {
    std::string out;
    // The counter is an int because one of 8 bits could never reach 256 and the loop would not
    // end.
    for (int b = 0; b < 256; ++b) out += static_cast<char>(b);
    return out;
}

TEST(Hex, DigitValuesAndEncoding) {
    for (char c = '0'; c <= '9'; ++c) EXPECT_EQ(codec::hex_value(c), c - '0');
    for (char c = 'a'; c <= 'f'; ++c) EXPECT_EQ(codec::hex_value(c), c - 'a' + 10);
    for (char c = 'A'; c <= 'F'; ++c) EXPECT_EQ(codec::hex_value(c), c - 'A' + 10);
    // These include the direct neighbours of the valid ranges: "/" and ":" around the digits, "@"
    // and "G" around A to F, "`" and "g" around a to f.
    for (char c : std::string_view("gG/:@`%x \xff")) EXPECT_EQ(codec::hex_value(c), -1) << c;

    EXPECT_EQ(codec::hex_encode(""), "");
    // The explicit length is needed because the leading NUL would otherwise end the string at
    // once.
    EXPECT_EQ(codec::hex_encode(std::string("\x00\x0f\x10\xab\xff", 5)), "000f10abff");
    const std::string hex = codec::hex_encode(every_byte());
    ASSERT_EQ(hex.size(), 512u);
    for (std::size_t i = 0; i < 256; ++i) {
        // Two digits per byte, the high one first: byte 171 is "ab", and 10 * 16 + 11 = 171.
        EXPECT_EQ(codec::hex_value(hex[2 * i]) * 16 + codec::hex_value(hex[2 * i + 1]), static_cast<int>(i));
    }
}

TEST(PercentDecode, OneRoundOfEscapes) {
    struct Case {
        std::string in;
        std::string out;
    } cases[] = {
        {"", ""},
        {"plain/path", "plain/path"},
        {"%41%62%2e%2E", "Ab.."},  // either case of hex digit
        {"%2541", "%41"},          // one round only
        {"%", "%"},                // a lone "%"
        {"a%4", "a%4"},            // one digit at the end
        {"%41%4", "A%4"},
        {"%g1%1g", "%g1%1g"},                    // not hex digits
        {"%%41", "%A"},                          // the first "%" stays, the second starts an escape
        {"%00%2f%5C", std::string("\0/\\", 3)},  // NUL and separators come out as bytes
        {"%FF%FE", "\xff\xfe"},                  // not UTF-8: the caller's concern
        {"+", "+"},                              // "+" is not a space here
    };
    // The decoder has no failure result, so a caller cannot tell from it that an escape was
    // malformed.
    for (const auto& c : cases) EXPECT_EQ(codec::percent_decode(c.in), c.out) << c.in;
}

TEST(PercentEncode, QueryValuesKeepOnlyUnreservedLettersDigitsAndMarks) {
    struct Case {
        std::string in;
        std::string out;
    } cases[] = {
        {"", ""},
        {"web-01_a~", "web-01_a~"},
        {"v1..2", "v1%2E%2E2"},  // "." too, so no value reads as a dot segment
        {"..", "%2E%2E"},
        {"a b+c&d=e", "a%20b%2Bc%26d%3De"},
        {"/?#%", "%2F%3F%23%25"},
        {"m\xe1\xba\xa1ng", "m%E1%BA%A1ng"},  // mạng: every byte of a UTF-8 sequence
        {std::string("\0\x7f", 2), "%00%7F"},
    };
    // Encoded bytes become "%" and two upper-case digits. "+" must turn into "%2B", since
    // form-style query decoders read a bare "+" as a space.
    for (const auto& c : cases) EXPECT_EQ(codec::percent_encode_query_value(c.in), c.out) << c.in;
}

TEST(PercentEncode, PathSegmentsKeepDotsAndEncodeEverythingElseOutsideUnreserved) {
    struct Case {
        std::string in;
        std::string out;
    } cases[] = {
        {"", ""},
        {"proj-1.x_y~z", "proj-1.x_y~z"},
        {"a b/\xc3\xbc", "a%20b%2F%C3%BC"},  // a b/ü
        {"..", ".."},                        // left for the gate to refuse, not hidden from it
        {"a%2Fb?c#d", "a%252Fb%3Fc%23d"},    // "%" itself is encoded, so nothing decodes to "/"
        {std::string("\0\x7f", 2), "%00%7F"},
    };
    // The difference from the query encoder is the dot: ".." passes through unchanged here and
    // becomes "%2E%2E" there.
    for (const auto& c : cases) EXPECT_EQ(codec::percent_encode_path_segment(c.in), c.out) << c.in;
}

TEST(PercentEncode, RoundTripsEveryByte) {
    const std::string bytes = every_byte();
    const std::string encoded = codec::percent_encode_query_value(bytes);
    // The allowed set has no ".", in line with the query rule, and holds "%" only because escapes
    // begin with it.
    EXPECT_EQ(encoded.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_~%"),
              std::string::npos);
    EXPECT_EQ(codec::percent_decode(encoded), bytes);
    // Inputs that already look encoded: "%41" becomes "%2541" and decodes back to "%41". An
    // encoder that left "%" alone would give "A" instead.
    for (const std::string& s : {std::string("%41"), std::string("100%"), std::string("a.b%2Ec")})
        EXPECT_EQ(codec::percent_decode(codec::percent_encode_query_value(s)), s) << s;
}

TEST(Base64, Rfc4648VectorsInBothAlphabetsAndForms) {
    struct Case {
        std::string bytes;
        std::string padded;
        std::string unpadded;
    } cases[] = {
        {"", "", ""},
        {"f", "Zg==", "Zg"},
        {"fo", "Zm8=", "Zm8"},
        {"foo", "Zm9v", "Zm9v"},
        {"foob", "Zm9vYg==", "Zm9vYg"},
        {"fooba", "Zm9vYmE=", "Zm9vYmE"},
        {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
    };
    for (const auto& c : cases) {
        // None of these vectors uses digit 62 or 63, the two on which the alphabets disagree, so
        // the same text is expected from both.
        for (auto alphabet : {Base64Alphabet::Standard, Base64Alphabet::Url}) {
            EXPECT_EQ(codec::base64_encode(c.bytes, alphabet, Base64Padding::Padded), c.padded);
            EXPECT_EQ(codec::base64_encode(c.bytes, alphabet, Base64Padding::Unpadded), c.unpadded);
            EXPECT_EQ(codec::base64_decode(c.padded, alphabet, Base64Padding::Padded), c.bytes);
            EXPECT_EQ(codec::base64_decode(c.unpadded, alphabet, Base64Padding::Unpadded), c.bytes);
        }
    }
    EXPECT_EQ(codec::base64_encode("x"), "eA==");  // the standard padded form unless asked otherwise
}

TEST(Base64, TheAlphabetsDifferInTheirLastTwoDigits) {
    // The first three bytes split into four sextets of 62. The last two give 63, 63 and, with two
    // zero bits added, 60, which is "8"; one "=" fills the group of four.
    const std::string bytes("\xfb\xef\xbe\xff\xff", 5);  // sextets 62 and 63
    EXPECT_EQ(codec::base64_encode(bytes, Base64Alphabet::Standard), "++++//8=");
    EXPECT_EQ(codec::base64_encode(bytes, Base64Alphabet::Url), "----__8=");
    EXPECT_EQ(codec::base64_encode(bytes, Base64Alphabet::Url, Base64Padding::Unpadded), "----__8");
    EXPECT_EQ(codec::base64_decode("----__8", Base64Alphabet::Url, Base64Padding::Unpadded), bytes);
    // Decoding is strict about the alphabet in both directions: digits of the other one are
    // refused, not translated.
    EXPECT_EQ(codec::base64_decode("----__8", Base64Alphabet::Standard, Base64Padding::Unpadded),
              std::nullopt);
    EXPECT_EQ(codec::base64_decode("++++//8=", Base64Alphabet::Url, Base64Padding::Padded), std::nullopt);
}

TEST(Base64, RoundTripsEveryByteAtEveryLengthRemainder) {
    const std::string all = every_byte();
    // Dropping 0, 1 or 2 bytes leaves 256, 255 or 254, with remainders 1, 0 and 2 modulo 3, so
    // every shape of the last group is covered.
    for (std::size_t cut = 0; cut < 3; ++cut) {
        const std::string bytes = all.substr(cut);
        for (auto alphabet : {Base64Alphabet::Standard, Base64Alphabet::Url}) {
            for (auto padding : {Base64Padding::Padded, Base64Padding::Unpadded}) {
                const std::string text = codec::base64_encode(bytes, alphabet, padding);
                EXPECT_EQ(codec::base64_decode(text, alphabet, padding), bytes) << text;
            }
        }
    }
}

TEST(Base64, DecoderRefusals) {
    struct Case {
        std::string_view text;
        // Part of each case because the same text can be right in one form and wrong in the other:
        // "Zg" is refused as padded but decodes to "f" as unpadded.
        Base64Padding padding;
        const char* why;
    } cases[] = {
        {"Zg", Base64Padding::Padded, "padding missing"},
        {"Zg=", Base64Padding::Padded, "padding cut short"},
        {"Zg==", Base64Padding::Unpadded, "padding where none is allowed"},
        {"Zm8=", Base64Padding::Unpadded, "padding where none is allowed"},
        {"Zg===", Base64Padding::Padded, "three padding characters"},
        {"Z===", Base64Padding::Padded, "a lone digit before the padding"},
        {"====", Base64Padding::Padded, "nothing but padding"},
        {"Zg==Zg==", Base64Padding::Padded, "padding in the middle"},
        {"Z=g=", Base64Padding::Padded, "padding between digits"},
        {"Zm9vY", Base64Padding::Unpadded, "one digit left over carries no whole byte"},
        {"Zm9v\nYmFy", Base64Padding::Unpadded, "a line break"},
        {" Zm9v", Base64Padding::Unpadded, "a leading space"},
        {"Zm9v*mFy", Base64Padding::Unpadded, "a character outside the alphabet"},
        {"Zm9v\xc3\xa9", Base64Padding::Unpadded, "a non-ASCII byte"},
    };
    for (const auto& c : cases) {
        // A refusal is total: the whole bytes decoded before the fault are not returned either.
        // "Zm9vY" holds "foo" and six spare bits, and still gives nothing.
        EXPECT_EQ(codec::base64_decode(c.text, Base64Alphabet::Standard, c.padding), std::nullopt) << c.why;
    }
    // Bits past the last whole byte are not checked (as OpenSSL and GLib do not): "Zh" is "f".
    EXPECT_EQ(codec::base64_decode("Zh", Base64Alphabet::Standard, Base64Padding::Unpadded), "f");
}

TEST(ConstantTimeEqual, ComparesWholeContents) {
    struct Case {
        // std::string can carry a NUL inside: built with length 3, the last pair keeps its third
        // byte, the only one that differs.
        std::string a, b;
        bool equal;
    } cases[] = {
        {"", "", true},
        {"0123456789abcdef", "0123456789abcdef", true},
        {"0123456789abcdef", "0123456789abcdeX", false},  // last byte
        {"X123456789abcdef", "0123456789abcdef", false},  // first byte
        {"0123456789abcdef", "0123456789abcde", false},   // a prefix
        {"", "x", false},
        {std::string("a\0b", 3), std::string("a\0c", 3), false},  // past a NUL
    };
    for (const auto& c : cases) {
        EXPECT_EQ(codec::constant_time_equal(c.a, c.b), c.equal) << c.a << " / " << c.b;
        // Repeated with the sides swapped, so that a prefix is refused whether it comes first or
        // second.
        EXPECT_EQ(codec::constant_time_equal(c.b, c.a), c.equal) << c.b << " / " << c.a;
    }
}

}  // namespace
