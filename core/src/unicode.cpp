// Unicode helpers through ICU's character properties, case mapping and normalisation.
#include "core/unicode.hpp"

#include <unicode/bytestream.h>
#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <cstdint>
#include <cstring>

namespace nalvo::core::unicode {

// Needs pos < text.size(), since the macro reads the first byte unchecked. It always moves `pos`
// forward, also over ill-formed bytes, which come back as U+FFFD; the loops below rely on that to
// end.
char32_t next_scalar(std::string_view text, std::size_t& pos) {
    const auto* s = reinterpret_cast<const uint8_t*>(text.data());
    const auto length = static_cast<int32_t>(text.size());
    auto i = static_cast<int32_t>(pos);
    UChar32 c = 0;
    U8_NEXT_OR_FFFD(s, i, length, c);
    pos = static_cast<std::size_t>(i);
    return static_cast<char32_t>(c);
}

void append_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
        return;
    }
    // U8_APPEND_UNSAFE does not check its input, so surrogates and values above U+10FFFF are
    // replaced first. What remains fits the four bytes of `buf`.
    if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = kReplacement;
    char buf[4];
    int32_t n = 0;
    U8_APPEND_UNSAFE(buf, n, static_cast<UChar32>(c));
    out.append(buf, static_cast<std::size_t>(n));
}

namespace {

// How many bytes at the start of `text` are ASCII, read eight at a time.
std::size_t ascii_prefix(std::string_view text) {
    std::size_t n = 0;
    while (n + sizeof(std::uint64_t) <= text.size()) {
        std::uint64_t word = 0;
        // memcpy reads the word without requiring `text` to be aligned.
        std::memcpy(&word, text.data() + n, sizeof word);
        // The mask picks the top bit of all eight bytes, so byte order does not matter. On a hit
        // `n` stays at the start of this word and the byte loop below finds the exact place.
        if (word & 0x8080808080808080ULL) break;
        n += sizeof word;
    }
    while (n < text.size() && static_cast<unsigned char>(text[n]) < 0x80) ++n;
    return n;
}

}  // namespace

std::string to_valid_utf8(std::string_view text) {
    // Valid text, which is most of it, is copied whole instead of rebuilt one code point at a time.
    if (is_valid_utf8(text)) return std::string(text);
    std::string out;
    out.reserve(text.size());
    // No increment here: next_scalar moves `pos`. The result can outgrow the reserve, as one bad
    // byte becomes the three bytes of U+FFFD.
    for (std::size_t pos = 0; pos < text.size();) append_utf8(out, next_scalar(text, pos));
    return out;
}

bool is_valid_utf8(std::string_view text) {
    std::size_t pos = 0;
    while (true) {
        pos += ascii_prefix(text.substr(pos));
        if (pos >= text.size()) return true;
        const std::size_t start = pos;
        // U+FFFD may also be written in the text itself. Only when the bytes read are not its own
        // encoding, EF BF BD, does it signal an error.
        if (next_scalar(text, pos) == kReplacement && text.substr(start, pos - start) != "\xEF\xBF\xBD")
            return false;
    }
}

// An ill-formed sequence counts as one for each U+FFFD that next_scalar reports.
std::size_t scalar_count(std::string_view text) {
    std::size_t n = 0;
    for (std::size_t pos = 0; pos < text.size(); ++n) next_scalar(text, pos);
    return n;
}

// The cut falls between code points, never inside one; an `n` beyond the count gives the whole
// text.
std::string_view scalar_prefix(std::string_view text, std::size_t n) {
    std::size_t pos = 0;
    for (std::size_t k = 0; k < n && pos < text.size(); ++k) next_scalar(text, pos);
    return text.substr(0, pos);
}

bool is_white_space(char32_t c) {
    return u_isUWhiteSpace(static_cast<UChar32>(c)) != 0;
}
bool is_alphabetic(char32_t c) {
    return u_isUAlphabetic(static_cast<UChar32>(c)) != 0;
}
bool is_numeric(char32_t c) {
    const auto mask = U_GET_GC_MASK(static_cast<UChar32>(c));
    // Covers decimal digits, letter numbers and other numbers, so U+00BD (one half) counts as well
    // as '7'.
    return (mask & (U_GC_ND_MASK | U_GC_NL_MASK | U_GC_NO_MASK)) != 0;
}

std::string_view trim(std::string_view text) {
    std::size_t begin = 0;
    while (begin < text.size()) {
        std::size_t next = begin;
        if (!is_white_space(next_scalar(text, next))) break;
        begin = next;
    }
    // Decoding only runs forward, so `end` follows the last character that is not white space. For
    // " a b " begin is 1 and end goes to 2, then 4, giving "a b". All-white text leaves both at
    // text.size().
    std::size_t end = begin;
    std::size_t pos = begin;
    while (pos < text.size()) {
        if (!is_white_space(next_scalar(text, pos))) end = pos;
    }
    return text.substr(begin, end - begin);
}

std::string to_lower(std::string_view text) {
    // The string form, not one character at a time: only it sees where a word ends. The root
    // locale keeps the mapping language-neutral.
    auto u = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    // The mapping can change the length: U+0130 becomes 'i' plus a combining dot. At a word's end,
    // a capital sigma becomes U+03C2 instead of U+03C3.
    u.toLower(icu::Locale::getRoot());
    std::string out;
    out.reserve(text.size());
    u.toUTF8String(out);
    return out;
}

namespace {

// Appends the NFC form of well-formed UTF-8 `run`; the run as it is if ICU cannot normalise it.
void append_nfc_run(std::string& out, std::string_view run) {
    if (run.empty()) return;
    UErrorCode status = U_ZERO_ERROR;
    // ICU owns this shared instance; it must not be deleted.
    const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
    if (U_SUCCESS(status) && nfc != nullptr) {
        // Collected apart from `out`, so a failure halfway leaves no partial output before the raw
        // run is appended.
        std::string normalised;
        icu::StringByteSink<std::string> sink(&normalised);
        nfc->normalizeUTF8(0, icu::StringPiece(run.data(), static_cast<int32_t>(run.size())), sink, nullptr,
                           status);
        if (U_SUCCESS(status)) {
            out += normalised;
            return;
        }
    }
    out += run;
}

}  // namespace

// Unlike to_valid_utf8, this keeps ill-formed bytes as they are. They split the text into runs
// that are normalised separately, so nothing composes across them.
std::string to_nfc(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t run_start = 0;
    std::size_t pos = 0;
    while (pos < text.size()) {
        const std::size_t at = pos;
        const char32_t c = next_scalar(text, pos);
        const bool ill_formed = c == kReplacement && text.substr(at, pos - at) != "\xEF\xBF\xBD";
        if (!ill_formed) continue;
        // The run before the bad bytes goes out first to keep the order; it is empty when bad
        // bytes are adjacent or open the text.
        append_nfc_run(out, text.substr(run_start, at - run_start));
        out.append(text.substr(at, pos - at));
        run_start = pos;
    }
    // The last run has no bad bytes after it to flush it; for well-formed text it is the whole
    // input.
    append_nfc_run(out, text.substr(run_start));
    return out;
}

}  // namespace nalvo::core::unicode
