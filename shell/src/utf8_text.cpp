// UTF-8 repair through ICU's decoder, which replaces each maximal invalid subpart once.
#include "utf8_text.hpp"

#include <unicode/utf8.h>

#include <climits>
#include <cstdint>

namespace nalvo::shell::detail {

std::string utf8_lossy(std::string_view bytes) {
    std::string out;
    // This is only a starting size: a single invalid byte grows to the three bytes of U+FFFD.
    out.reserve(bytes.size());
    const auto* s = reinterpret_cast<const uint8_t*>(bytes.data());
    const auto length = static_cast<int32_t>(std::min<std::size_t>(bytes.size(), INT32_MAX));
    int32_t i = 0;
    while (i < length) {
        const int32_t start = i;
        UChar32 c;
        // U8_NEXT moves i past the sequence and makes c negative when it is ill-formed. For 61 FF
        // 62 the output is 61, EF BF BD, 62, so valid bytes are copied unchanged.
        U8_NEXT(s, i, length, c);
        if (c < 0)
            out += "\xEF\xBF\xBD";
        else
            out.append(bytes.data() + start, static_cast<std::size_t>(i - start));
    }
    return out;
}

bool is_valid_utf8(std::string_view bytes) {
    const auto* s = reinterpret_cast<const uint8_t*>(bytes.data());
    // ICU offsets are 32-bit, so a longer text is reported as invalid without being read. Empty
    // text is valid.
    if (bytes.size() > INT32_MAX) return false;
    const auto length = static_cast<int32_t>(bytes.size());
    int32_t i = 0;
    while (i < length) {
        UChar32 c;
        U8_NEXT(s, i, length, c);
        if (c < 0) return false;
    }
    return true;
}

}  // namespace nalvo::shell::detail
