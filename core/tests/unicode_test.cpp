// Scalar-value decoding is lossy but never loses track of bytes; the character classes and the
// full lower-case mapping are ICU's.
#include "core/unicode.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {
namespace uc = nalvo::core::unicode;

TEST(Utf8, IllFormedSequencesBecomeOneReplacementEach) {
    struct Case {
        std::string in;
        std::string valid;
        std::size_t scalars;
    } cases[] = {
        {"", "", 0},
        {"abc", "abc", 3},
        {"m\xe1\xba\xa1ng", "m\xe1\xba\xa1ng", 4},  // mạng
        {"a\xff"
         "b",
         "a\xef\xbf\xbd"
         "b",
         3},                                                          // stray byte
        {"\xe1\xba", "\xef\xbf\xbd", 1},                              // truncated sequence at the end
        {"\xed\xa0\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd", 3},  // encoded surrogate
        {"\xc0\xaf", "\xef\xbf\xbd\xef\xbf\xbd", 2},                  // overlong
        {std::string("a\0b", 3), std::string("a\0b", 3), 3},          // NUL is a character
    };
    for (const auto& c : cases) {
        EXPECT_EQ(uc::to_valid_utf8(c.in), c.valid);
        EXPECT_EQ(uc::scalar_count(c.in), c.scalars);
    }
}

TEST(Utf8, PrefixCountsCharactersAndNeverSplitsOne) {
    const std::string s = "\xc4\x90\xc6\xb0\xe1\xbb\x9dng";  // Đường
    EXPECT_EQ(uc::scalar_prefix(s, 0), "");
    EXPECT_EQ(uc::scalar_prefix(s, 2), "\xc4\x90\xc6\xb0");
    EXPECT_EQ(uc::scalar_prefix(s, 99), s);
}

TEST(Unicode, TrimUsesTheWhiteSpaceProperty) {
    EXPECT_EQ(uc::trim("  a b \t\n"), "a b");
    EXPECT_EQ(uc::trim("\xe3\x80\x80x\xc2\xa0"), "x");      // ideographic space, no-break space
    EXPECT_EQ(uc::trim("\xe2\x80\x8bx"), "\xe2\x80\x8bx");  // zero-width space is not White_Space
    EXPECT_EQ(uc::trim(" \n "), "");
}

TEST(Unicode, LetterAndDigitClasses) {
    EXPECT_TRUE(uc::is_alphanumeric(U'a'));
    EXPECT_TRUE(uc::is_alphanumeric(U'\u0111'));  // đ
    EXPECT_TRUE(uc::is_alphanumeric(U'\u4e2d'));  // CJK letter
    EXPECT_TRUE(uc::is_numeric(U'\u0663'));       // Arabic-Indic three (Nd)
    EXPECT_TRUE(uc::is_numeric(U'\u00bd'));       // one half (No)
    EXPECT_TRUE(uc::is_numeric(U'\u2163'));       // Roman four (Nl)
    EXPECT_FALSE(uc::is_alphanumeric(U'-'));
    EXPECT_FALSE(uc::is_alphanumeric(U'.'));
    EXPECT_FALSE(uc::is_alphanumeric(U'\u0301'));  // combining acute
    EXPECT_TRUE(uc::is_white_space(U'\u2028'));
}

TEST(Unicode, LowerCaseOfATextKnowsWhereAWordEnds) {
    struct Case {
        std::string in;
        std::string lower;
    } cases[] = {
        {"", ""},
        {"Mạng Riêng ẢO", "mạng riêng ảo"},
        {"\xce\x9f\xce\x94\xce\x9f\xce\xa3 \xce\x91\xce\xa3",
         "\xce\xbf\xce\xb4\xce\xbf\xcf\x82 \xce\xb1\xcf\x82"},  // ΟΔΟΣ ΑΣ: final sigma at each word's end
        {"\xce\xa3\xce\x91", "\xcf\x83\xce\xb1"},  // ΣΑ: a sigma that starts a word is not final
        {"\xce\xa3", "\xcf\x83"},                  // a lone Σ is not final either
        {"\xc4\xb0", "i\xcc\x87"},                 // İ: i and a combining dot above
        {"\xc3\x84 1", "\xc3\xa4 1"},              // Ä; digits have no case
        {"\xc4\x90\xc6\xaf\xe1\xbb\x9cNG", "\xc4\x91\xc6\xb0\xe1\xbb\x9dng"},  // ĐƯỜNG
        {"A\xff"
         "B",
         "a\xef\xbf\xbd"
         "b"},  // ill-formed input reads as U+FFFD
    };
    for (const auto& c : cases) EXPECT_EQ(uc::to_lower(c.in), c.lower) << c.in;
}

TEST(Unicode, ValidUtf8TellsRealReplacementCharactersFromRepairs) {
    const std::pair<std::string_view, bool> cases[] = {
        {"", true},
        {"plain", true},
        {"Vi\xE1\xBB\x87t", true},
        {"\xEF\xBF\xBD", true},  // a genuine U+FFFD
        {"\xFF", false},
        {"\xE1\xBB", false},      // cut short
        {"\xED\xA0\x80", false},  // a surrogate
        {"\xC0\xAF", false},      // overlong
    };
    for (const auto& [text, valid] : cases)
        EXPECT_EQ(nalvo::core::unicode::is_valid_utf8(text), valid)
            << testing::PrintToString(std::string(text));
}

// ASCII is read eight bytes at a time: a fault or a character just before, inside or just after
// such a run is still found, and text around it is kept as it is.
TEST(Unicode, ValidityAroundLongAsciiRuns) {
    const std::string run(16, 'a');
    const struct {
        std::string text;
        bool valid;
    } cases[] = {
        {run + "\xFF", false},
        {run.substr(0, 7) + "\xFF" + run, false},
        {run.substr(0, 8) + "\xE1\xBB" + run, false},  // cut short inside the run
        {run + "\xE1\xBB\x87" + run, true},
        {"\xE1\xBB\x87" + run.substr(0, 9) + "\xC3", false},
        {run + run.substr(0, 3), true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(uc::is_valid_utf8(c.text), c.valid) << testing::PrintToString(c.text);
        const std::string repaired = uc::to_valid_utf8(c.text);
        EXPECT_TRUE(uc::is_valid_utf8(repaired)) << testing::PrintToString(c.text);
        EXPECT_EQ(repaired == c.text, c.valid) << testing::PrintToString(c.text);
    }
}

TEST(Unicode, NfcComposesAndKeepsIllFormedBytes) {
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"", ""},
        {"plain", "plain"},
        {"Ba\u0301o ca\u0301o", "B\u00e1o c\u00e1o"},
        // Two marks on one base: e, circumflex below-dot order does not matter for the result.
        {"e\u0323\u0302", "\u1ec7"},
        {"e\u0302\u0323", "\u1ec7"},
        {"\u1ec7", "\u1ec7"},
        // Compatibility forms stay: NFC is not NFKC.
        {"\ufb01", "\ufb01"},
        // Ill-formed bytes are kept where they stand; the runs around them are composed.
        {"a\u0301\xFF"
         "e\u0301",
         "\u00e1\xFF\u00e9"},
        {"\xE1\xBB", "\xE1\xBB"},
        {"\xEF\xBF\xBD", "\xEF\xBF\xBD"},
    };
    for (const auto& [text, nfc] : cases)
        EXPECT_EQ(nalvo::core::unicode::to_nfc(text), nfc) << testing::PrintToString(std::string(text));
}

}  // namespace
