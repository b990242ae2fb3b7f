// ASCII case and trimming touch the bytes they name and nothing else: UTF-8 sequences pass through;
// lines split as a text file is read.
#include "core/text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {
namespace text = nalvo::core::text;

TEST(AsciiCase, MapsOnlyTheLettersAToZ) {
    struct Case {
        std::string in;
        std::string lower;
        std::string upper;
    } cases[] = {
        {"", "", ""},
        {"GET post PaTcH", "get post patch", "GET POST PATCH"},
        {"@[`{", "@[`{", "@[`{"},  // the bytes on either side of each letter range
        {"\xc3\x84\xc3\xa4", "\xc3\x84\xc3\xa4", "\xc3\x84\xc3\xa4"},  // Ä ä: not ASCII, not mapped
        {"\xc4\xb0I", "\xc4\xb0i", "\xc4\xb0I"},                       // İ stays; only the I maps
        {std::string("A\0b", 3), std::string("a\0b", 3), std::string("A\0B", 3)},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(text::ascii_lower(c.in), c.lower) << c.in;
        EXPECT_EQ(text::ascii_upper(c.in), c.upper) << c.in;
    }
}

TEST(AsciiCase, CompareIgnoresCaseOfAsciiLettersOnly) {
    struct Case {
        std::string_view a, b;
        bool equal;
    } cases[] = {
        {"", "", true},
        {"Content-Type", "content-type", true},
        {"NALVO", "nalvo", true},
        {"nalvo", "nalvo ", false},       // lengths differ
        {"\xc3\x84", "\xc3\xa4", false},  // Ä and ä: no Unicode folding
        {"@", "`", false},                // 0x40 and 0x60 differ by the case bit but are not letters
        {"[", "{", false},
        {"K", "\xe2\x84\xaa", false},  // Kelvin sign
    };
    for (const auto& c : cases) {
        EXPECT_EQ(text::ascii_iequal(c.a, c.b), c.equal) << c.a << " / " << c.b;
        EXPECT_EQ(text::ascii_iequal(c.b, c.a), c.equal) << c.b << " / " << c.a;
    }
    EXPECT_TRUE(text::ascii_istarts_with("HTTPS://host", "https://"));
    EXPECT_TRUE(text::ascii_istarts_with("tel:", "tel:"));
    EXPECT_FALSE(text::ascii_istarts_with("tel", "tel:"));
    EXPECT_TRUE(text::ascii_istarts_with("anything", ""));
}

TEST(AsciiTrim, CutsTheNamedBytesAtTheEndsOnly) {
    struct Case {
        std::string_view in;
        std::string_view bytes;
        std::string_view both, start, end;
    } cases[] = {
        {"", text::kAsciiWhitespace, "", "", ""},
        {" \t\n\r\f\v", text::kAsciiWhitespace, "", "", ""},
        {" a b\t", text::kAsciiWhitespace, "a b", "a b\t", " a b"},
        {"\v\fkey\f\v", text::kAsciiWhitespace, "key", "key\f\v", "\v\fkey"},
        {"\xc2\xa0x\xc2\xa0", text::kAsciiWhitespace, "\xc2\xa0x\xc2\xa0", "\xc2\xa0x\xc2\xa0",
         "\xc2\xa0x\xc2\xa0"},  // no-break space is not ASCII white space
        {"..name. .", ".", "name. ", "name. .", "..name. "},
        {"  ", "", "  ", "  ", "  "},  // nothing to cut
    };
    for (const auto& c : cases) {
        EXPECT_EQ(text::trim_ascii(c.in, c.bytes), c.both) << c.in;
        EXPECT_EQ(text::trim_ascii_start(c.in, c.bytes), c.start) << c.in;
        EXPECT_EQ(text::trim_ascii_end(c.in, c.bytes), c.end) << c.in;
    }
}

TEST(TextLines, SplitAtLineFeedsAsATextFileIsRead) {
    struct Case {
        std::string_view text;
        std::vector<std::string_view> lines;
    } cases[] = {
        {"", {}},       {"a", {"a"}},
        {"a\n", {"a"}}, {"a\n\nb", {"a", "", "b"}},
        {"\n", {""}},   {"a\r\nb\n", {"a\r", "b"}},  // a carriage return is the line's own byte
    };
    for (const auto& c : cases) {
        std::vector<std::string_view> got;
        std::size_t pos = 0;
        while (const auto line = text::next_line(c.text, pos)) got.push_back(*line);
        EXPECT_EQ(got, c.lines) << c.text;
    }
}

}  // namespace
