// The appending writer against dump: the same bytes for every kind of value, for strings of every
// length around its eight-byte steps, and for random values and bytes from a logged seed.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <random>
#include <string>

#include "core/json.hpp"

namespace nalvo::core {
namespace {

using nlohmann::json;

std::string appended(const json& value) {
    std::string out = "<";  // appends after what is there
    dump_append(out, value);
    return out;
}

std::string appended_string(std::string_view text) {
    std::string out = "<";
    dump_string_append(out, text);
    return out;
}

TEST(DumpAppend, WritesWhatDumpWrites) {
    json binary = json::binary({1, 2, 3}, 7);
    const json cases[] = {
        nullptr,
        true,
        false,
        0,
        -1,
        std::numeric_limits<std::int64_t>::min(),
        std::numeric_limits<std::uint64_t>::max(),
        1.5,
        -0.0,
        1e300,
        0.1,
        std::numeric_limits<double>::quiet_NaN(),  // written as null
        std::numeric_limits<double>::infinity(),
        "",
        "plain",
        "Kiểm soát truy cập 😀",
        "\"\\/\b\f\n\r\t\x01\x1f\x7f end",  // short escapes, \u00XX, DEL and slash as they are
        std::string("nul \0 inside", 12),
        "bad \xff\xc3( \xe2\x82 \xed\xa0\x80 \xf4\x90\x80\x80 \xc0\xaf end\xc3",  // each ill-formed kind
        "\xef\xbf\xbd already a replacement",
        json::array(),
        json::object(),
        json::array({1, "a", nullptr, json::array({json::object()}), 2.25}),
        json{{"b", 1}, {"a", {{"z", false}, {"Z", "é"}}}, {"_", json::array()}, {"key \"q\"\n", 0}},
        json{{"\xff key", "v"}},  // an ill-formed key
        binary,
    };
    for (const auto& value : cases) EXPECT_EQ(appended(value), "<" + dump(value)) << dump(value);
}

TEST(DumpAppend, StringsOfEveryLengthAndPlaceOfTheByteThatNeedsCare) {
    // Each byte that cannot be copied as it is, at every offset of strings up to three blocks long.
    const std::string specials[] = {"\"",   "\\",       "\x01",         "\x1f",
                                    "\x7f", "\xc3\xa9", "\xe2\x80\xa8", "\xf0\x9f\x98\x80",
                                    "\xff", "\xc3",     "\xed\xa0\x80"};
    for (const auto& special : specials) {
        for (std::size_t length = 0; length <= 24; ++length) {
            for (std::size_t at = 0; at <= length; ++at) {
                std::string text(length, 'x');
                text.insert(at, special);
                ASSERT_EQ(appended_string(text), "<" + dump(json(text))) << length << " " << at;
                ASSERT_EQ(appended(json(text)), "<" + dump(json(text))) << length << " " << at;
            }
        }
    }
}

// A random value of bounded depth, with strings of random bytes that lean towards the interesting.
json random_value(std::mt19937& random, int depth) {
    std::uniform_int_distribution<int> kind(0, depth > 0 ? 8 : 5);
    auto random_text = [&] {
        const char pieces[][5] = {"a",
                                  "Z",
                                  " ",
                                  "\"",
                                  "\\",
                                  "\x01",
                                  "\n",
                                  "\x7f",
                                  "\xc3\xa9",
                                  "\xe2\x82\xac",
                                  "\xf0\x9f\x98\x80",
                                  "\xff",
                                  "\x80",
                                  "\xc3",
                                  "\xed\xa0\x80",
                                  "\xe0\x80"};
        std::uniform_int_distribution<std::size_t> piece(0, std::size(pieces) - 1), count(0, 40);
        std::string out;
        for (std::size_t n = count(random); n > 0; --n) out += pieces[piece(random)];
        return out;
    };
    switch (kind(random)) {
        case 0:
            return nullptr;
        case 1:
            return random() % 2 == 0;
        case 2:
            return static_cast<std::int64_t>(random()) - (1ll << 31);
        case 3:
            return static_cast<std::uint64_t>(random()) << 32 | random();
        case 4:
            return std::uniform_real_distribution<double>(-1e6, 1e6)(random);
        case 5:
            return random_text();
        case 6:
        case 7: {
            json out = json::array();
            for (int n = static_cast<int>(random() % 5); n > 0; --n)
                out.push_back(random_value(random, depth - 1));
            return out;
        }
        default: {
            json out = json::object();
            for (int n = static_cast<int>(random() % 5); n > 0; --n)
                out[random_text()] = random_value(random, depth - 1);
            return out;
        }
    }
}

TEST(DumpAppend, RandomValuesWriteWhatDumpWrites) {
    const unsigned seed = std::random_device{}();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    for (int i = 0; i < 3000; ++i) {
        const json value = random_value(random, 4);
        ASSERT_EQ(appended(value), "<" + dump(value));
    }
}

}  // namespace
}  // namespace nalvo::core
