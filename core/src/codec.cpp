// Hexadecimal, percent and base64 coding, and OpenSSL's constant-time memory compare.
#include "core/codec.hpp"

#include <openssl/crypto.h>

#include <array>
#include <cstdint>

#include "core/text.hpp"

namespace nalvo::core::codec {

namespace {

constexpr char kLowerHex[] = "0123456789abcdef";
constexpr char kUpperHex[] = "0123456789ABCDEF";

// A character's index is the six-bit value it stands for, so the order is part of the encoding.
// The two alphabets differ only at 62 and 63.
constexpr char kStandardAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrlAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

const char* alphabet_of(Base64Alphabet alphabet) {
    return alphabet == Base64Alphabet::Url ? kUrlAlphabet : kStandardAlphabet;
}

// Byte to sextet for one alphabet; -1 for bytes outside it.
using DecodeTable = std::array<signed char, 256>;

// Inverts an alphabet at compile time. Every entry starts at -1 because 0 is a real value, that of
// 'A'; '=' stays at -1, so padding left in the text is refused as a foreign byte.
constexpr DecodeTable decode_table(const char* alphabet) {
    DecodeTable table{};
    for (auto& v : table) v = -1;
    for (int i = 0; i < 64; ++i) table[static_cast<unsigned char>(alphabet[i])] = static_cast<signed char>(i);
    return table;
}

constexpr DecodeTable kStandardTable = decode_table(kStandardAlphabet);
constexpr DecodeTable kUrlTable = decode_table(kUrlAlphabet);

// The dot is left to the callers: a path segment keeps it, a query value writes it as "%2E".
bool is_unreserved_but_dot(char c) {
    return text::is_ascii_alnum(c) || c == '-' || c == '_' || c == '~';
}

}  // namespace

std::string hex_encode(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size() * 2);
    for (const char c : bytes) {
        // Plain char may be signed: without the cast a byte from 0x80 up would give a negative
        // index.
        const auto b = static_cast<unsigned char>(c);
        out += kLowerHex[b >> 4];
        out += kLowerHex[b & 15];
    }
    return out;
}

std::string percent_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Both digits must lie inside the text. An incomplete or non-hexadecimal escape such as
        // "%4" at the end or "%zz" is copied as it stands, and '+' stays a plus.
        if (text[i] == '%' && i + 2 < text.size()) {
            const int hi = hex_value(text[i + 1]);
            const int lo = hex_value(text[i + 2]);
            if (hi >= 0 && lo >= 0) {
                out += static_cast<char>(hi * 16 + lo);
                // With the loop's own step this passes the whole escape. The decoded byte is not
                // read again, so "%2541" gives "%41" and not "A".
                i += 2;
                continue;
            }
        }
        out += text[i];
    }
    return out;
}

namespace {
// "%" and two upper-case hexadecimal digits for every byte `keep` does not let through.
template <class Keep>
std::string percent_encode_bytes(std::string_view text, Keep keep) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        if (keep(c)) {
            out += c;
            continue;
        }
        const auto b = static_cast<unsigned char>(c);
        out += '%';
        out += kUpperHex[b >> 4];
        out += kUpperHex[b & 15];
    }
    return out;
}
}  // namespace

std::string percent_encode_query_value(std::string_view value) {
    return percent_encode_bytes(value, is_unreserved_but_dot);
}

std::string percent_encode_path_segment(std::string_view segment) {
    return percent_encode_bytes(segment, [](char c) { return c == '.' || is_unreserved_but_dot(c); });
}

std::string base64_encode(std::string_view bytes, Base64Alphabet alphabet, Base64Padding padding) {
    const char* digits = alphabet_of(alphabet);
    const bool padded = padding == Base64Padding::Padded;
    const std::size_t rest = bytes.size() % 3;
    // Sized once: callers wrap secrets in wiped buffers, and a regrown buffer would leave a copy behind.
    std::string out;
    // Four digits for each full group of three bytes, then the tail: 4 bytes take 8 characters
    // padded, but 4 + 2 = 6 unpadded.
    out.reserve(bytes.size() / 3 * 4 + (rest == 0 ? 0 : padded ? 4 : rest + 1));
    auto at = [&](std::size_t k) { return static_cast<unsigned>(static_cast<unsigned char>(bytes[k])); };
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        // Three bytes make 24 bits, cut into four sextets from the top: "Man" is 0x4D616E, giving
        // 19, 22, 5, 46 and so "TWFu".
        const unsigned v = at(i) << 16 | at(i + 1) << 8 | at(i + 2);
        out += digits[v >> 18 & 63];
        out += digits[v >> 12 & 63];
        out += digits[v >> 6 & 63];
        out += digits[v & 63];
    }
    if (rest > 0) {
        // The missing low bytes count as zero. One byte left gives two digits and two give three:
        // "M" becomes "TQ" and "Ma" becomes "TWE", followed by "==" and "=" when padded.
        unsigned v = at(i) << 16;
        if (rest == 2) v |= at(i + 1) << 8;
        out += digits[v >> 18 & 63];
        out += digits[v >> 12 & 63];
        if (rest == 2) out += digits[v >> 6 & 63];
        if (padded) out.append(3 - rest, '=');
    }
    return out;
}

std::optional<std::string> base64_decode(std::string_view text, Base64Alphabet alphabet,
                                         Base64Padding padding) {
    // Padded text must come in whole groups of four, and at most two '=' are taken off its end.
    // Any other '=' meets -1 in the table and fails the decode, as does any '=' in unpadded text.
    if (padding == Base64Padding::Padded) {
        if (text.size() % 4 != 0) return std::nullopt;
        if (text.ends_with("=="))
            text.remove_suffix(2);
        else if (text.ends_with('='))
            text.remove_suffix(1);
    }
    // One character left over carries six bits: no byte gives that.
    if (text.size() % 4 == 1) return std::nullopt;
    const DecodeTable& table = alphabet == Base64Alphabet::Url ? kUrlTable : kStandardTable;
    std::string out;
    out.reserve(text.size() / 4 * 3 + 2);
    std::uint32_t acc = 0;
    int bits = 0;
    for (const char c : text) {
        const int v = table[static_cast<unsigned char>(c)];
        if (v < 0) return std::nullopt;
        // `bits` counts the low bits of `acc` not yet written out, at most 12 here, so the mask
        // drops only spent ones. For "TQ", 19 then 16 make 1232 with 12 bits; shifting by 4 gives
        // 77, "M", and the last 4 bits are left unused.
        acc = (acc << 6 | static_cast<std::uint32_t>(v)) & 0xFFFFFF;
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out += static_cast<char>(acc >> bits & 0xFF);
        }
    }
    return out;
}

bool constant_time_equal(std::string_view a, std::string_view b) {
    // A length mismatch returns early, so only the contents are compared in constant time. Empty
    // views are equal without the call, since their data pointers may be null.
    if (a.size() != b.size()) return false;
    return a.empty() || CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace nalvo::core::codec
