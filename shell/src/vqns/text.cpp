// ICU behind the text rules.
#include "shell/vqns/text.hpp"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

namespace nalvo::shell::vqns {

// Follows the Unicode White_Space property, so a no-break space (U+00A0) counts too.
bool is_white_space(char32_t c) {
    return u_isUWhiteSpace(static_cast<UChar32>(c));
}

// Returns a view into the caller's text, which must outlive it.
std::string_view trim_white_space(std::string_view text) {
    const auto* s = reinterpret_cast<const uint8_t*>(text.data());
    int32_t len = static_cast<int32_t>(text.size());
    int32_t begin = 0;
    while (begin < len) {
        int32_t next = begin;
        UChar32 c;
        U8_NEXT(s, next, len, c);
        // An ill-formed sequence counts as content and ends the trim, here and at the other end.
        if (c < 0 || !u_isUWhiteSpace(c)) break;
        begin = next;
    }
    int32_t end = len;
    // Stepping back never passes begin, so text made up of white space alone gives an empty view.
    while (end > begin) {
        int32_t prev = end;
        UChar32 c;
        U8_PREV(s, begin, prev, c);
        if (c < 0 || !u_isUWhiteSpace(c)) break;
        end = prev;
    }
    return text.substr(static_cast<std::size_t>(begin), static_cast<std::size_t>(end - begin));
}

bool contains_white_space(std::string_view text) {
    const auto* s = reinterpret_cast<const uint8_t*>(text.data());
    int32_t len = static_cast<int32_t>(text.size());
    for (int32_t i = 0; i < len;) {
        UChar32 c;
        U8_NEXT(s, i, len, c);
        // Ill-formed sequences are passed over and the search goes on.
        if (c >= 0 && u_isUWhiteSpace(c)) return true;
    }
    return false;
}

// Counts code points, not bytes: "é" stored as C3 A9 gives 1, and an ill-formed sequence also
// counts as one.
std::size_t char_count(std::string_view text) {
    const auto* s = reinterpret_cast<const uint8_t*>(text.data());
    int32_t len = static_cast<int32_t>(text.size());
    std::size_t n = 0;
    for (int32_t i = 0; i < len; ++n) {
        UChar32 c;
        U8_NEXT(s, i, len, c);
    }
    return n;
}

std::string unicode_lower(std::string_view text) {
    icu::UnicodeString u =
        icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    // The root locale keeps the result independent of the user's language; Turkish rules would
    // turn "I" into a dotless i.
    u.toLower(icu::Locale::getRoot());
    std::string out;
    u.toUTF8String(out);
    return out;
}

// The size is in bytes, so digits of other scripts do not pass.
bool is_six_ascii_digits(std::string_view code) {
    if (code.size() != 6) return false;
    for (char c : code) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (auto& c : out) {
        // 'A' is 65 and becomes 97, 'a'. Bytes of multi-byte characters fall outside the range and
        // stay as they are.
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    }
    return out;
}

}  // namespace nalvo::shell::vqns
