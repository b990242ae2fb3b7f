// Byte codecs: hexadecimal digits, percent-decoding and the query-value encoder, base64 in both
// alphabets, and the constant-time comparison of secrets.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace nalvo::core::codec {

// The value of one hexadecimal digit of either case; -1 for any other byte.
constexpr int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Two lower-case hexadecimal digits per byte.
std::string hex_encode(std::string_view bytes);

// One round of percent-decoding: "%" and two hexadecimal digits become that byte; anything else
// (a lone "%", one followed by fewer than two hexadecimal digits) stays as it is. The result is
// bytes: what an ill-formed UTF-8 sequence means is the caller's to say.
std::string percent_decode(std::string_view text);

// A query value: every byte outside RFC 3986's unreserved set becomes "%" and two upper-case
// hexadecimal digits, and so does "." (%2E), so an encoded value never forms a dot segment.
std::string percent_encode_query_value(std::string_view value);

// One path segment: every byte outside RFC 3986's unreserved set becomes "%" and two upper-case
// hexadecimal digits; "." is unreserved and stays, so a segment of dots stays one (the service
// gate refuses those).
std::string percent_encode_path_segment(std::string_view segment);

enum class Base64Alphabet {
    Standard,  // RFC 4648 section 4: "+" and "/"
    Url,       // RFC 4648 section 5: "-" and "_"
};

enum class Base64Padding {
    Padded,    // "=" up to a multiple of four characters
    Unpadded,  // no "="
};

std::string base64_encode(std::string_view bytes, Base64Alphabet alphabet = Base64Alphabet::Standard,
                          Base64Padding padding = Base64Padding::Padded);

// Nothing for a character outside the alphabet (line breaks and spaces included), a length no
// encoding gives, or padding other than the form asks (padded: one or two "=" exactly where the
// length needs them; unpadded: none). Set bits after the last whole byte are ignored, as the
// common decoders do.
std::optional<std::string> base64_decode(std::string_view text, Base64Alphabet alphabet,
                                         Base64Padding padding);

// Equal contents, compared without an early exit, so the time taken tells nothing about where two
// texts of the same length differ. Lengths are not secret: texts of different lengths are unequal
// at once.
bool constant_time_equal(std::string_view a, std::string_view b);

}  // namespace nalvo::core::codec
