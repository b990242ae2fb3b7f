// The strict reader keeps what a lenient DOM loses (duplicates, integer vs float) and decodes
// records from objects or arrays with errors that name what was expected.
#include "core/strict_json.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {
namespace sj = nalvo::core::strict_json;

// A two-field record used to exercise record_fields: a required text and an optional text.
struct Pair {
    std::string name;
    std::optional<std::string> note;
};

nalvo::core::Result<Pair> read_pair(const sj::Value& v) {
    auto f = sj::record_fields(v, "struct Pair with 2 elements", {{"name"}, {"note", false}});
    if (!f) return std::unexpected(f.error());
    auto name = sj::read_string(*(*f)[0]);
    if (!name) return std::unexpected(sj::in_field("name", name.error()));
    auto note = sj::read_optional_string((*f)[1]);
    if (!note) return std::unexpected(sj::in_field("note", note.error()));
    return Pair{*name, *note};
}

nalvo::core::Result<Pair> pair_of(std::string_view text) {
    auto v = sj::parse(text);
    if (!v) return std::unexpected(v.error());
    return read_pair(*v);
}

TEST(StrictJsonParse, RefusesMalformedTextAndTrailingGarbage) {
    struct Case {
        const char* text;
        const char* why;
    } cases[] = {
        {"", "empty input"},
        {"{", "unterminated object"},
        {"{} x", "text after the value"},
        {"{}{}", "a second value"},
        {"[1,]", "trailing comma"},
        {"\"\xff\"", "ill-formed UTF-8 in a string"},
        {"{'a':1}", "single quotes"},
    };
    for (const auto& c : cases) {
        auto r = sj::parse(c.text);
        EXPECT_FALSE(r.has_value()) << c.why;
        if (!r) {
            EXPECT_FALSE(r.error().message.empty()) << c.why;
        }
    }
    EXPECT_TRUE(sj::parse(" {} \n\t").has_value()) << "white space around the value is fine";
}

TEST(StrictJsonParse, KeepsDuplicateMembersInOrderAndNumberKinds) {
    auto v = sj::parse(R"({"a": 1, "a": -2, "b": 3.0, "c": 3e0, "d": 18446744073709551616})");
    ASSERT_TRUE(v.has_value()) << v.error().message;
    const auto& o = *v->as_object();
    ASSERT_EQ(o.size(), 5u);
    EXPECT_EQ(o[0].first, "a");
    EXPECT_EQ(std::get<std::uint64_t>(o[0].second.data), 1u);
    EXPECT_EQ(std::get<std::int64_t>(o[1].second.data), -2);
    EXPECT_EQ(std::get<sj::Float>(o[2].second.data).text, "3.0");
    EXPECT_EQ(std::get<sj::Float>(o[3].second.data).text, "3e0");
    EXPECT_TRUE(std::holds_alternative<sj::Float>(o[4].second.data)) << "beyond 64 bits is not an integer";
}

TEST(StrictJsonParse, RefusesNestingBeyondTheLimitWithoutRecursing) {
    std::string deep(100000, '[');
    deep += std::string(100000, ']');
    auto r = sj::parse(deep);
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().message.find("nesting"), std::string::npos) << r.error().message;
    std::string ok(sj::kMaxDepth, '[');
    ok += std::string(sj::kMaxDepth, ']');
    EXPECT_TRUE(sj::parse(ok).has_value());
}

TEST(StrictJsonRecord, ReadsObjectsAndArraysAndNamesEveryFault) {
    struct Case {
        const char* text;
        const char* error;  // empty: decodes
    } cases[] = {
        {R"({"name": "x", "note": "y"})", ""},
        {R"({"name": "x"})", ""},                    // optional member absent
        {R"({"name": "x", "note": null})", ""},      // optional member null
        {R"({"name": "x", "other": [1, {}]})", ""},  // unknown members are ignored
        {R"(["x", null])", ""},                      // record as an array of its fields
        {R"({"note": "y"})", "missing field `name`"},
        {R"({"name": "x", "name": "z"})", "duplicate field `name`"},
        {R"({"name": "x", "other": 1, "other": 2})", ""},  // duplicates of ignored members do not matter
        {R"(["x"])", "invalid length 1, expected struct Pair with 2 elements"},
        {R"(["x", null, 3])", "invalid length 3, expected struct Pair with 2 elements"},
        {R"({"name": 5})", "name: invalid type: integer `5`, expected a string"},
        {R"({"name": true})", "name: invalid type: boolean `true`, expected a string"},
        {R"({"name": "x", "note": 1.5})",
         "note: invalid type: floating point `1.5`, expected a string or null"},
        {R"("x")", "invalid type: string \"x\", expected struct Pair with 2 elements"},
    };
    for (const auto& c : cases) {
        auto r = pair_of(c.text);
        if (std::string(c.error).empty()) {
            EXPECT_TRUE(r.has_value()) << c.text << ": " << (r ? "" : r.error().message);
        } else {
            ASSERT_FALSE(r.has_value()) << c.text;
            EXPECT_EQ(r.error().message, c.error) << c.text;
            EXPECT_EQ(r.error().code, nalvo::core::Code::InvalidInput) << c.text;  // kept through in_field
        }
    }
}

TEST(StrictJsonIntegers, RangeCheckedAndNeverFromFloats) {
    struct Case {
        const char* text;
        std::optional<std::uint8_t> value;
        const char* error;
    } cases[] = {
        {"0", 0, ""},
        {"255", 255, ""},
        {"256", std::nullopt, "invalid value: integer `256`, expected u8"},
        {"-1", std::nullopt, "invalid value: integer `-1`, expected u8"},
        {"3.0", std::nullopt, "invalid type: floating point `3.0`, expected u8"},
        {"3e0", std::nullopt, "invalid type: floating point `3e0`, expected u8"},
        {"\"3\"", std::nullopt, "invalid type: string \"3\", expected u8"},
    };
    for (const auto& c : cases) {
        auto v = sj::parse(c.text);
        ASSERT_TRUE(v.has_value()) << c.text;
        auto r = sj::read_integer<std::uint8_t>(*v, "u8");
        if (c.value) {
            ASSERT_TRUE(r.has_value()) << c.text;
            EXPECT_EQ(*r, *c.value);
        } else {
            ASSERT_FALSE(r.has_value()) << c.text;
            EXPECT_EQ(r.error().message, c.error);
        }
    }
    auto big = sj::parse("-9223372036854775808");
    ASSERT_TRUE(big.has_value());
    EXPECT_EQ(sj::read_integer<std::int64_t>(*big, "i64").value(), INT64_MIN);
    EXPECT_FALSE(sj::read_integer<std::int32_t>(*big, "i32").has_value());
}

TEST(StrictJsonMap, LaterKeyReplacesEarlierAndKeysAreInByteOrder) {
    auto v = sj::parse(R"({"b": "1", "a": "2", "b": "3"})");
    ASSERT_TRUE(v.has_value());
    auto m = sj::read_map<std::string>(*v, sj::read_string);
    ASSERT_TRUE(m.has_value());
    ASSERT_EQ(m->size(), 2u);
    EXPECT_EQ(m->begin()->first, "a");
    EXPECT_EQ(m->at("b"), "3");

    auto bad = sj::parse(R"({"a": 1})");
    auto r = sj::read_map<std::string>(*bad, sj::read_string);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, "a: invalid type: integer `1`, expected a string");
}

TEST(StrictJsonArray, NamesTheIndexOfTheFailingElement) {
    auto v = sj::parse(R"(["a", "b", 7])");
    auto r = sj::read_array<std::string>(*v, sj::read_string);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, "[2]: invalid type: integer `7`, expected a string");
    EXPECT_EQ(r.error().code, nalvo::core::Code::InvalidInput);
    auto o = sj::parse("{}");
    EXPECT_EQ(sj::read_array<std::string>(*o, sj::read_string).error().message,
              "invalid type: map, expected a sequence");
}

}  // namespace
