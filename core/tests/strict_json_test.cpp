// The strict reader keeps what a lenient DOM loses (duplicates, integer vs float) and decodes
// records from objects or arrays with errors that name what was expected.
#include "core/strict_json.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <set>
#include <span>
#include <string>
#include <variant>
#include <vector>

namespace {
namespace sj = nalvo::core::strict_json;

// A two-field record used to exercise record_fields: a required text and an optional text.
struct Pair {
    // Required: an object without it is refused before any value is read.
    std::string name;
    // Empty both when the member is absent and when it is null; the two cannot be told apart
    // afterwards.
    std::optional<std::string> note;
};

// record_fields matches members by name, or array elements by position, and this function then
// reads each value and puts the field's name in front of an error. So {"name": 5} ends as "name:
// invalid type: integer `5`, expected a string".
nalvo::core::Result<Pair> read_pair(const sj::Value& v) {
    // Entries come back in the order listed here, and the indexes 0 and 1 below depend on it. The
    // false makes note optional in an object only: the array ["x"] is still refused for its
    // length.
    auto f = sj::record_fields(v, "struct Pair with 2 elements", {{"name"}, {"note", false}});
    if (!f) return std::unexpected(f.error());
    // Entry 0 can be dereferenced because a missing name has already made record_fields fail.
    // Entry 1 is passed on as it is, since note may be absent.
    auto name = sj::read_string(*(*f)[0]);
    if (!name) return std::unexpected(sj::in_field("name", name.error()));
    auto note = sj::read_optional_string((*f)[1]);
    if (!note) return std::unexpected(sj::in_field("note", note.error()));
    return Pair{*name, *note};
}

// Syntax faults and shape faults come back through the same error, so the tables below can go from
// text to record in one step.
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
        // EXPECT_FALSE carries on after a failure, so this guard keeps error() from being called
        // on a result that holds a value.
        if (!r) {
            EXPECT_FALSE(r.error().message.empty()) << c.why;
        }
    }
    EXPECT_TRUE(sj::parse(" {} \n\t").has_value()) << "white space around the value is fine";
}

// An object is a list of pairs, so both members named "a" survive, each in its place. The way a
// number is written decides its kind: 1 is unsigned, -2 is signed, and a fraction or an exponent
// makes a Float even when the value is whole.
TEST(StrictJsonParse, KeepsDuplicateMembersInOrderAndNumberKinds) {
    auto v = sj::parse(R"({"a": 1, "a": -2, "b": 3.0, "c": 3e0, "d": 18446744073709551616})");
    ASSERT_TRUE(v.has_value()) << v.error().message;
    const auto& o = *v->as_object();
    ASSERT_EQ(o.size(), 5u);
    EXPECT_EQ(o[0].first, "a");
    EXPECT_EQ(std::get<std::uint64_t>(o[0].second.data), 1u);
    EXPECT_EQ(std::get<std::int64_t>(o[1].second.data), -2);
    // Float keeps the text as written, so 3.0 and 3e0 stay distinct though their values are equal.
    EXPECT_EQ(std::get<sj::Float>(o[2].second.data).text, "3.0");
    EXPECT_EQ(std::get<sj::Float>(o[3].second.data).text, "3e0");
    EXPECT_TRUE(std::holds_alternative<sj::Float>(o[4].second.data)) << "beyond 64 bits is not an integer";
}

// A reader that called itself for each bracket could run out of stack at 100000 levels. Exactly
// kMaxDepth nested arrays must still read, which makes the limit inclusive.
TEST(StrictJsonParse, RefusesNestingBeyondTheLimitWithoutRecursing) {
    std::string deep(100000, '[');
    deep += std::string(100000, ']');
    auto r = sj::parse(deep);
    ASSERT_FALSE(r.has_value());
    // The refusal has to be about depth and not about some other fault in the text.
    EXPECT_NE(r.error().message.find("nesting"), std::string::npos) << r.error().message;
    std::string ok(sj::kMaxDepth, '[');
    ok += std::string(sj::kMaxDepth, ']');
    EXPECT_TRUE(sj::parse(ok).has_value());
}

// Missing and repeated fields are reported by record_fields, so their messages have no field name
// in front. Wrong types are found later by the value readers, and read_pair adds the name.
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
        // Each text is well-formed JSON, so a refusal further down can come only from
        // read_integer.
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
    // This is the smallest int64_t. Its digits without the sign do not fit that type, so a reader
    // that took them as int64_t and negated afterwards would overflow.
    auto big = sj::parse("-9223372036854775808");
    ASSERT_TRUE(big.has_value());
    EXPECT_EQ(sj::read_integer<std::int64_t>(*big, "i64").value(), INT64_MIN);
    EXPECT_FALSE(sj::read_integer<std::int32_t>(*big, "i32").has_value());
}

// The last of several equal keys wins here, whereas record_fields refuses a known field given
// twice. Three members therefore leave two entries.
TEST(StrictJsonMap, LaterKeyReplacesEarlierAndKeysAreInByteOrder) {
    auto v = sj::parse(R"({"b": "1", "a": "2", "b": "3"})");
    ASSERT_TRUE(v.has_value());
    auto m = sj::read_map<std::string>(*v, sj::read_string);
    ASSERT_TRUE(m.has_value());
    ASSERT_EQ(m->size(), 2u);
    // "b" stands first in the text, so finding "a" here shows that the order comes from the keys.
    EXPECT_EQ(m->begin()->first, "a");
    EXPECT_EQ(m->at("b"), "3");

    // One unreadable value fails the whole map, and the error names its key.
    auto bad = sj::parse(R"({"a": 1})");
    auto r = sj::read_map<std::string>(*bad, sj::read_string);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, "a: invalid type: integer `1`, expected a string");
}

// Indexes count from 0, so the third element is [2]. The two good elements before it are not
// returned.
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

// The tree as compact text, to compare what a kept parse built.
std::string text_of(const sj::Value& v) {
    // std::visit must be able to call this with every alternative of data, so a new kind of value
    // needs an overload here.
    struct Visitor {
        std::string operator()(std::nullptr_t) const { return "null"; }
        std::string operator()(bool b) const { return b ? "true" : "false"; }
        std::string operator()(std::int64_t i) const { return std::to_string(i); }
        std::string operator()(std::uint64_t u) const { return std::to_string(u); }
        std::string operator()(const sj::Float& f) const { return f.text; }
        // Nothing is escaped, so the result is fit for comparing trees, not for parsing again.
        std::string operator()(const std::string& t) const { return "\"" + t + "\""; }
        std::string operator()(const sj::Array& a) const {
            std::string out = "[";
            // out starts as one bracket, so a size above 1 means something has been written and a
            // comma is due: "[", then "[1", then "[1,2".
            for (const auto& e : a) out += (out.size() > 1 ? "," : "") + text_of(e);
            return out + "]";
        }
        std::string operator()(const sj::Object& o) const {
            std::string out = "{";
            for (const auto& [k, e] : o) out += (out.size() > 1 ? ",\"" : "\"") + k + "\":" + text_of(e);
            return out + "}";
        }
    };
    return std::visit(Visitor{}, v.data);
}

// A filter from the paths it keeps, written "b/0/c"; every other value is left out.
sj::KeepFilter keeping(std::map<std::string, sj::Keep> kept) {
    // Moving the map into the closure makes the filter own its paths; the parameter itself is gone
    // once this function returns.
    return [kept = std::move(kept)](std::span<const sj::PathStep> path) {
        // Member b, element 1 and member c give "b/1/c". A name that is all digits or holds a "/"
        // would be mistaken for other steps, so the tables must avoid such names.
        std::string key;
        for (const auto& step : path) {
            if (!key.empty()) key += "/";
            if (const auto* name = std::get_if<std::string>(&step))
                key += *name;
            else
                key += std::to_string(std::get<std::size_t>(step));
        }
        auto it = kept.find(key);
        // An unlisted path is left out, so the tables list the containers above a kept value too:
        // "b" and "b/1" stand beside "b/1/c".
        return it == kept.end() ? sj::Keep::None : it->second;
    };
}

// Open builds a container and asks the filter about its contents, Shell builds a container empty
// but a scalar in full, and None drops the value. Leaving a part out must not hide a fault in it.
TEST(StrictJsonKept, BuildsWhatTheFilterKeepsAndFindsEveryFaultOfTheRest) {
    using K = sj::Keep;
    struct Case {
        const char* text;
        std::map<std::string, sj::Keep> kept;
        const char* built;  // the tree, or nothing when the text is refused
        const char* why;
    } cases[] = {
        {R"({"a":1,"b":[1,{"c":2,"d":3}],"x":{"y":[1,2]}})",
         {{"a", K::Shell}, {"b", K::Open}, {"b/1", K::Open}, {"b/1/c", K::Shell}},
         R"({"a":1,"b":[{"c":2}]})",
         "members and elements left out, a record inside an array kept"},
        {R"({"t":[1,2,3],"u":{"v":1},"w":"s"})",
         {{"t", K::Shell}, {"u", K::Shell}, {"w", K::Shell}},
         R"({"t":[],"u":{},"w":"s"})",
         "a shell keeps what a value is, not what it holds"},
        {"[1,2,3]", {}, "[]", "the top-level value is opened, its elements asked about"},
        {R"({"a":1,"a":2})", {{"a", K::Shell}}, R"({"a":1,"a":2})", "a member given twice is kept twice"},
        {R"({"a":1,"x":[1,}})", {{"a", K::Shell}}, nullptr, "a fault in what is left out"},
        {R"({"a":1} x)", {{"a", K::Shell}}, nullptr, "text after the value"},
    };
    for (const auto& c : cases) {
        // Paths count positions in the text, not in the built tree: in the first case "b/1" names
        // the object, though with element 0 left out it becomes the first element built.
        auto kept = sj::parse_kept(c.text, keeping(c.kept));
        auto whole = sj::parse(c.text);
        // A null tree marks a text that must be refused, and then the kept and the whole parse
        // have to give the same message.
        if (!c.built) {
            ASSERT_FALSE(kept) << c.why;
            ASSERT_FALSE(whole);
            EXPECT_EQ(kept.error().message, whole.error().message) << c.why;
            continue;
        }
        ASSERT_TRUE(kept) << c.why << ": " << kept.error().message;
        EXPECT_EQ(text_of(*kept), c.built) << c.why;
        // What is built ends where it ends in the text, as the whole tree's does.
        EXPECT_EQ(kept->end, whole->end) << c.why;
    }
    // The space before the comma keeps the close of the array apart from the next token, so a
    // shell that took its end from the wrong one would show.
    auto shell = sj::parse_kept(R"({"t":[1,2,3] ,"w":1})", keeping({{"t", K::Shell}}));
    auto whole = sj::parse(R"({"t":[1,2,3] ,"w":1})");
    ASSERT_TRUE(shell && whole);
    EXPECT_EQ(shell->as_object()->front().second.end, whole->as_object()->front().second.end);
}

// The tree as text with every value's kind and end, so two trees compare in full.
std::string rendered(const sj::Value& v) {
    // The letters i, u and f mark the kind of a number, so a 1 read as signed and a 1 read as
    // unsigned differ here, where text_of would write both alike.
    struct Visitor {
        std::string operator()(std::nullptr_t) const { return "null"; }
        std::string operator()(bool b) const { return b ? "true" : "false"; }
        std::string operator()(std::int64_t i) const { return "i" + std::to_string(i); }
        std::string operator()(std::uint64_t u) const { return "u" + std::to_string(u); }
        std::string operator()(const sj::Float& f) const {
            char exact[64];
            // "%a" writes the double in hexadecimal without rounding, so values that differ only
            // in the last bit, or in the sign of zero, give different text.
            std::snprintf(exact, sizeof exact, "%a", f.value);
            return "f" + f.text + "=" + exact;
        }
        std::string operator()(const std::string& s) const {
            std::string out = "\"";
            // The bytes have to be unsigned: where char is signed, \xC3 would reach "%02x" as a
            // negative int and print as ffffffc3, cut short by the buffer. Hex also keeps quotes
            // and NULs unambiguous: a"b becomes 612262.
            for (unsigned char c : s) {
                char hex[8];
                std::snprintf(hex, sizeof hex, "%02x", c);
                out += hex;
            }
            return out + "\"";
        }
        std::string operator()(const sj::Array& a) const {
            std::string out = "[";
            for (const auto& e : a) out += rendered(e) + ",";
            return out + "]";
        }
        std::string operator()(const sj::Object& o) const {
            std::string out = "{";
            // Names go through the string overload, so they are compared byte by byte as well. The
            // trailing comma does no harm in text that is only compared.
            for (const auto& [k, e] : o) out += (*this)(k) + ":" + rendered(e) + ",";
            return out + "}";
        }
    };
    // Elements and members come back through rendered, not straight through the visitor, so nested
    // values carry their end after an "@" too.
    return std::visit(Visitor{}, v.data) + "@" + std::to_string(v.end);
}

// No rendered tree starts with "fault: ", so one string comparison also catches a tree on one side
// against a fault on the other.
std::string outcome_of(const nalvo::core::Result<sj::Value>& r) {
    return r ? rendered(*r) : "fault: " + r.error().message;
}

// The reader reads well-formed text itself and hands the rest to nlohmann's parser: over every text
// one byte away from texts that hold each construct, both give the same tree
// with the same places, or the same fault, built whole or kept, within the limits or past them.
TEST(StrictJsonParse, GivesNlohmannsTreesPlacesAndFaultsForTextsAroundEveryConstruct) {
    // Many seeds sit on a border, such as the largest uint64_t beside the number after it, so that
    // a one-byte edit crosses it. The length 11 covers nine bytes of JSON, the NUL and the x;
    // without it the string would stop at the NUL.
    const std::vector<std::string> seeds = {
        R"({"a":1,"b":[true,false,null],"c":{"d":"e"}})",
        " [ 1 , -2 ,\t0,\r\n-0 ] ",
        R"([123456789012345678,-123456789012345678,1234567890123456789,12345678901234567890])",
        R"([18446744073709551615,18446744073709551616,-9223372036854775808,-9223372036854775809])",
        R"([1.5,-0.0,1e3,2E-2,3.25e+10,0.1])",
        R"({"s":"a\"b\\c\/d\be\ff\ng\rh\ti"})",
        R"(["\u0041\u00e9\u4e2d\ud83d\ude00","\u0000","\uDBFF\uDFFF"])",
        "[\"Vi\xE1\xBB\x87t\",\"\xC3\xA9\",\"\xF0\x9F\x98\x80\",\"\xED\x9F\xBF\",\"\xEF\xBF\xBD\"]",
        R"({"type":"team_mode","on":false})",
        R"({"type":"approval","id":"ap-1","allow":true,"checklist":[{"clause":"x 1","checked":true},{}]})",
        R"({"a":{"b":{"c":{"d":[[[]]]}}}})",
        R"({"a":1,"a":2,"":{}})",
        "\xEF\xBB\xBF{\"bom\":1}",
        std::string("{\"nul\":1}\0x", 11),
        "7",
        "\"bare\"",
        "",
    };
    // The NUL is added as a char because a std::string made from a literal ends at the first NUL.
    const std::string bytes = std::string("\"\\{}[],:0-.eEu t\n\x1f\x7f\x80\xC3\xED\xF4\xBF") + '\0';
    // Different edits often give the same text: dropping either l of null is one text, not two.
    // The set keeps each once.
    std::set<std::string> texts;
    for (const auto& seed : seeds) {
        texts.insert(seed);
        // i goes up to seed.size() so that a byte is also inserted after the last one. Deleting
        // and replacing need a byte at i, hence the two guards.
        for (std::size_t i = 0; i <= seed.size(); ++i) {
            if (i < seed.size()) texts.insert(seed.substr(0, i) + seed.substr(i + 1));
            // The seed cut off at i, for input that ends in the middle of a construct.
            texts.insert(seed.substr(0, i));
            for (char b : bytes) {
                texts.insert(seed.substr(0, i) + b + seed.substr(i));
                if (i < seed.size()) texts.insert(seed.substr(0, i) + b + seed.substr(i + 1));
            }
        }
    }
    // path.back() needs at least one step; that holds because the top-level value is opened
    // without asking the filter.
    const sj::KeepFilter keep = [](std::span<const sj::PathStep> path) {
        const auto* name = std::get_if<std::string>(&path.back());
        // A last step that is not a name is an array index. One or two steps are opened and longer
        // paths become shells, so [[[[1]]]] is kept as [[[[]]]].
        if (!name) return path.size() < 3 ? sj::Keep::Open : sj::Keep::Shell;
        if (*name == "a" || *name == "checklist") return sj::Keep::Open;
        return *name == "type" || *name == "s" ? sj::Keep::Shell : sj::Keep::None;
    };
    // Some seeds already exceed these limits, being longer than 40 bytes or nested deeper than 3,
    // so faults from the limits are compared as well.
    const nalvo::core::JsonLimits shallow{.max_depth = 3, .max_bytes = 40};
    // The comparisons would hold even if every text were refused alike, so the texts that read are
    // counted. The bounds at the end ask for more than a twentieth and less than half of them.
    std::size_t read_whole = 0;
    for (const auto& text : texts) {
        const auto whole = sj::parse(text);
        // A null filter makes the second reader build the whole tree, to match parse.
        EXPECT_EQ(outcome_of(whole), outcome_of(sj::parse_by_nlohmann_for_test(text, nullptr))) << text;
        EXPECT_EQ(outcome_of(sj::parse_kept(text, keep)),
                  outcome_of(sj::parse_by_nlohmann_for_test(text, &keep)))
            << text;
        EXPECT_EQ(outcome_of(sj::parse_kept(text, keep, shallow)),
                  outcome_of(sj::parse_by_nlohmann_for_test(text, &keep, shallow)))
            << text;
        if (whole) ++read_whole;
    }
    // The texts hold both kinds in numbers.
    EXPECT_GT(read_whole, texts.size() / 20);
    EXPECT_LT(read_whole, texts.size() / 2);
}

}  // namespace
