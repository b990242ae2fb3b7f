// The JSON layer: its limits and error forms as a table, the memory a refused text costs, the
// replacing writer, the loose look-ups and the record reader's orders and array forms.
#include "core/json.hpp"

#include <gtest/gtest.h>
#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "core/json_record.hpp"
#include "core/strict_json.hpp"

// Every allocation of this test program is counted, so a test can tell what a parse held at its
// peak, not only what it left behind.
namespace {
// Both counters work in malloc_usable_size units, so what operator new adds is exactly what
// operator delete takes away. They are atomic so that allocations on several threads do not lose
// updates.
std::atomic<std::size_t> g_live{0};
// Only operator new raises this and nothing lowers it by itself. A test that wants the peak of one
// call first stores the current live count here.
std::atomic<std::size_t> g_peak{0};
}  // namespace

// Replacing the global operator covers the whole program, including array new, whose standard form
// calls this one. Memory taken straight from malloc is not counted.
void* operator new(std::size_t n) {
    // malloc(0) may return null, which the next line would take for exhausted memory, while
    // operator new must give a real pointer even for size zero.
    void* p = std::malloc(n == 0 ? 1 : n);
    if (!p) throw std::bad_alloc();
    // The atomic += returns the new total, so this is the live count just after this allocation,
    // even when another thread allocates at the same time.
    const std::size_t now = g_live += malloc_usable_size(p);
    std::size_t peak = g_peak.load();
    // A failed exchange loads the stored peak into the local one, so the loop ends once another
    // thread has recorded a higher mark. With now 500 and peak 300, a rival storing 600 makes the
    // exchange fail, peak becomes 600, and the higher value stays.
    while (now > peak && !g_peak.compare_exchange_weak(peak, now)) {
    }
    return p;
}
void operator delete(void* p) noexcept {
    if (!p) return;
    // The size has to be asked for before the free, because the block may not be touched
    // afterwards.
    g_live -= malloc_usable_size(p);
    std::free(p);
}
// The size passed in is ignored on purpose: it is the requested size, often less than the usable
// size that was added, and subtracting it would let the live count drift upwards.
void operator delete(void* p, std::size_t) noexcept {
    operator delete(p);
}

namespace {

using nalvo::core::dump;
using nalvo::core::JsonFault;
using nalvo::core::JsonLimits;
using nalvo::core::parse_untrusted;
using nlohmann::json;
namespace sj = nalvo::core::strict_json;

// nested(2, "1") gives [[1]]. With nothing inside, the innermost pair is an empty array, so
// nested(512) is exactly 512 levels deep.
std::string nested(std::size_t depth, std::string_view inner = "") {
    return std::string(depth, '[') + std::string(inner) + std::string(depth, ']');
}

// Texts with a raw NUL byte and the fault each gives. The parser alone would take the NUL for the
// end of the text and never read what follows it.
struct NulCase {
    const char* why;
    std::string text;
    std::string message;
};

// The full text of the NUL fault. Lines and columns count from one and the column is that of the
// NUL itself: {"a":1} takes seven bytes, so a NUL right after it is at column 8.
std::string nul_at(std::size_t line, std::size_t column) {
    return "[json.exception.parse_error.101] parse error at line " + std::to_string(line) + ", column " +
           std::to_string(column) + ": syntax error - a raw NUL byte (U+0000) is not allowed in JSON text";
}

const std::vector<NulCase>& nul_cases() {
    using namespace std::string_literals;
    // The s suffix is needed on the texts: it takes the literal's whole length, while a conversion
    // from const char* would end at the first NUL and drop the very byte under test. In the
    // second-line case the newline starts the columns again, so two spaces put the NUL at column
    // 3.
    static const std::vector<NulCase> cases = {
        {"after a whole value, with more after it", "{\"a\":1}\0{\"a\":2}"s, nul_at(1, 8)},
        {"as the whole text", "\0"s, nul_at(1, 1)},
        {"inside a string", "[\"ab\0cd\"]"s, nul_at(1, 5)},
        {"inside an array", "[1,\0 2]"s, nul_at(1, 4)},
        {"in white space on the second line", "[1]\n  \0"s, nul_at(2, 3)},
        // A fault before the NUL is the text's first fault and is reported as the parser words it.
        {"after an earlier fault", "[x\0"s,
         "[json.exception.parse_error.101] parse error at line 1, column 2: syntax error while parsing value "
         "- invalid literal; last read: '[x'"},
    };
    return cases;
}

// Each row goes through both the sorting and the order-keeping json type, and the two must agree
// on the outcome and, when refused, on the entire error. The rows sit in pairs around each limit,
// such as 512 and 513 levels or 3 and 4 bytes, so a check that is off by one fails one of them.
TEST(ParseUntrusted, LimitsAndErrorForms) {
    struct Case {
        const char* why;
        std::string text;
        // Empty braces take the type's own defaults. The rows for 512 and 513 levels pin the
        // default depth, so changing it means changing them too.
        JsonLimits limits;
        std::optional<JsonFault> fault;  // nothing: parses
        std::string message;             // the whole text, or for a syntax fault its start
    } cases[] = {
        {"an object", R"({"a": [1, 2.5, "x", null, true]})", {}, std::nullopt, ""},
        {"white space around the value", " {} \n\t", {}, std::nullopt, ""},
        {"the default depth is allowed", nested(512), {}, std::nullopt, ""},
        {"one level more is not", nested(513), {}, JsonFault::TooDeep, "nesting deeper than 512 levels"},
        {"a cloud answer 60,000 deep",
         nested(60000),
         {},
         JsonFault::TooDeep,
         "nesting deeper than 512 levels"},
        {"objects count like arrays",
         R"({"a":{"b":{}}})",
         {.max_depth = 2},
         JsonFault::TooDeep,
         "nesting deeper than 2 levels"},
        {"brackets inside strings do not count", R"(["[[[{{{"])", {.max_depth = 1}, std::nullopt, ""},
        {"depth is found before the text ends: nothing after it is read",
         nested(3) + "garbage",
         {.max_depth = 2},
         JsonFault::TooDeep,
         "nesting deeper than 2 levels"},
        {"a syntax fault before the depth is reached",
         "[x" + nested(10),
         {.max_depth = 2},
         JsonFault::Syntax,
         "[json.exception.parse_error.101] parse error at line 1, column 2"},
        {"exactly the size limit", "[1]", {.max_bytes = 3}, std::nullopt, ""},
        {"one byte more", "[1] ", {.max_bytes = 3}, JsonFault::TooLarge, "document larger than 3 bytes"},
        {"empty text", "", {}, JsonFault::Syntax, "[json.exception.parse_error.101]"},
        {"text after the value", "{} x", {}, JsonFault::Syntax, "[json.exception.parse_error.101]"},
        {"a second value", "{}{}", {}, JsonFault::Syntax, "[json.exception.parse_error.101]"},
        {"trailing comma", "[1,]", {}, JsonFault::Syntax, "[json.exception.parse_error.101]"},
        {"ill-formed UTF-8 in a string",
         "\"\xff\"",
         {},
         JsonFault::Syntax,
         "[json.exception.parse_error.101]"},
        {"a number beyond double", "1e999", {}, JsonFault::Syntax, "[json.exception.out_of_range.406]"},
        {"a raw NUL byte", std::string("[1]\0[2]", 7), {}, JsonFault::Syntax, nul_at(1, 4)},
        {"the depth is passed before a NUL",
         nested(3) + std::string(1, '\0'),
         {.max_depth = 2},
         JsonFault::TooDeep,
         "nesting deeper than 2 levels"},
    };
    for (const auto& c : cases) {
        auto r = parse_untrusted(c.text, c.limits);
        auto ordered = parse_untrusted<nlohmann::ordered_json>(c.text, c.limits);
        if (!c.fault) {
            EXPECT_TRUE(r.has_value()) << c.why << ": " << (r ? "" : r.error().message);
            EXPECT_TRUE(ordered.has_value()) << c.why;
            continue;
        }
        // This has to be an ASSERT: the lines below read error(), which exists only when the parse
        // was refused.
        ASSERT_FALSE(r.has_value()) << c.why;
        EXPECT_EQ(r.error().fault, *c.fault) << c.why;
        // The tail of a syntax message is the JSON library's wording, so most rows give only its
        // start. The messages for the two limits are the project's own and are compared whole.
        if (*c.fault == JsonFault::Syntax)
            EXPECT_TRUE(r.error().message.starts_with(c.message)) << c.why << ": " << r.error().message;
        else
            EXPECT_EQ(r.error().message, c.message) << c.why;
        // The fault can also be turned into the general error type, and that step must not change
        // the message.
        EXPECT_EQ(r.error().error().message, r.error().message) << c.why;
        ASSERT_FALSE(ordered.has_value()) << c.why;
        EXPECT_EQ(ordered.error(), r.error()) << c.why;
    }
}

TEST(JsonLayer, EveryReaderRefusesARawNulAtItsPlace) {
    for (const auto& c : nul_cases()) {
        const auto plain = parse_untrusted(c.text);
        ASSERT_FALSE(plain.has_value()) << c.why;
        // The extra parentheses keep the macro from splitting its arguments at the comma inside
        // the braces.
        EXPECT_EQ(plain.error(), (nalvo::core::JsonError{JsonFault::Syntax, c.message})) << c.why;
        const auto ordered = parse_untrusted<nlohmann::ordered_json>(c.text);
        ASSERT_FALSE(ordered.has_value()) << c.why;
        EXPECT_EQ(ordered.error(), plain.error()) << c.why;
        const auto shallow = nalvo::core::parse_untrusted_shallow(c.text);
        ASSERT_FALSE(shallow.has_value()) << c.why;
        EXPECT_EQ(shallow.error(), plain.error()) << c.why;
        // The first text names "a" once before the NUL and once after it, with a limit of one for
        // that member. The answer must still be the NUL fault, the same as without the limit.
        const auto limited = nalvo::core::parse_untrusted_with_member_limit(c.text, {}, "a", 1);
        ASSERT_FALSE(limited.has_value()) << c.why;
        EXPECT_EQ(limited.error(), plain.error()) << c.why;
        // The strict reader words it without the parser's tag, as its other syntax faults.
        const auto strict = sj::parse(c.text);
        ASSERT_FALSE(strict.has_value()) << c.why;
        // Putting the tag back in front lets one table of messages serve the strict reader as
        // well.
        EXPECT_EQ("[json.exception.parse_error.101] " + strict.error().message, c.message) << c.why;
        EXPECT_EQ(strict.error().code, nalvo::core::Code::InvalidInput) << c.why;
    }
}

// For {"b":1,"a":2,"b":3} both types end with b as 3. The sorting type writes a first; the ordered
// one leaves b where it was first seen and only replaces its value.
TEST(ParseUntrusted, KeepsTheLastOfDuplicateMembersAndEachTypesOrder) {
    auto sorted = parse_untrusted(R"({"b": 1, "a": 2, "b": 3})");
    ASSERT_TRUE(sorted);
    EXPECT_EQ(dump(*sorted), R"({"a":2,"b":3})");
    auto ordered = parse_untrusted<nlohmann::ordered_json>(R"({"b": 1, "a": 2, "b": 3})");
    ASSERT_TRUE(ordered);
    EXPECT_EQ(dump(*ordered), R"({"b":3,"a":2})");
    // 18446744073709551615 is the largest 64-bit unsigned value and does not fit a signed one, so
    // it shows that large numbers are not turned into doubles.
    auto kinds = parse_untrusted(R"([-1, 18446744073709551615, 1.5, "é"])");
    ASSERT_TRUE(kinds);
    // is_number_integer is also true for unsigned numbers, so this check only tells -1 from a
    // float.
    EXPECT_TRUE((*kinds)[0].is_number_integer());
    EXPECT_TRUE((*kinds)[1].is_number_unsigned());
    EXPECT_TRUE((*kinds)[2].is_number_float());
    EXPECT_EQ((*kinds)[3], "é");
}

// What a refused text costs: the parse stops where the limit is passed, so the peak stays far
// below the text itself, however the text goes on.
TEST(ParseUntrusted, ARefusedTextCostsLittleMemory) {
    // Each element takes two bytes, "[0" or ",0", so the text reaches 8,388,608 bytes and the
    // closing bracket makes one more. That is past the strict reader's default of 4,194,304 bytes,
    // while its depth is only one.
    std::string flat = "[0";
    while (flat.size() < (8u << 20)) flat += ",0";
    flat += "]";
    struct Case {
        const char* why;
        std::string text;
        bool strict;
    } cases[] = {
        {"31 MiB of nested brackets", std::string(31u << 20, '['), false},
        {"16 MiB of nested brackets, closed", nested(8u << 20), false},
        {"31 MiB of nested brackets, strict", std::string(31u << 20, '['), true},
        {"8 MiB of a flat array, strict", std::move(flat), true},
    };
    // The texts were allocated when the table was built, so they are already part of the live
    // count and do not weigh on the measurement.
    for (const auto& c : cases) {
        const std::size_t before = g_live.load();
        // Without this the peak could still hold a mark from building the large texts and the
        // difference below would say nothing about the parse.
        g_peak = before;
        // The parse result is a temporary that is gone at the end of the statement. Looking at
        // live memory afterwards would miss what it held, which is why the peak is compared.
        const bool refused = c.strict ? !sj::parse(c.text).has_value() : !parse_untrusted(c.text).has_value();
        EXPECT_TRUE(refused) << c.why;
        // The allowance is 1 MiB and the smallest text is over 8 MiB, so even a single copy of a
        // text would fail. The subtraction cannot wrap, since the peak starts at the earlier count
        // and only rises.
        EXPECT_LT(g_peak.load() - before, std::size_t{1} << 20) << c.why;
    }
}

// A nested value keeps its key in an object, with null in its place, but vanishes from an array:
// [1,[2],{"x":3},"s"] becomes [1,"s"]. Positions in a shallow array are therefore not those of the
// text.
TEST(ParseUntrustedShallow, BuildsOnlyTheTopLevel) {
    struct Case {
        std::string_view text;
        std::optional<json> expected;  // none: refused
    };
    const Case cases[] = {
        {R"({"a":1,"p":{"x":[1,2]},"b":"t","c":[{}],"d":null})",
         json{{"a", 1}, {"p", nullptr}, {"b", "t"}, {"c", nullptr}, {"d", nullptr}}},
        {R"([1,[2],{"x":3},"s"])", json::array({1, "s"})},
        {"5", json(5)},
        {R"({"p":{"x":[1,}})", std::nullopt},        // what is not built is still checked
        {"{\"p\":{\"x\":\"\xFF\"}}", std::nullopt},  // ill-formed UTF-8 deep inside
        {R"({"a":1} x)", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& k : cases) {
        auto got = nalvo::core::parse_untrusted_shallow(std::string(k.text));
        if (k.expected) {
            ASSERT_TRUE(got) << k.text << ": " << got.error().message;
            // In the result a member that was null in the text, like d, looks the same as one
            // whose nested value was left out, like p.
            EXPECT_EQ(*got, *k.expected) << k.text;
        } else {
            EXPECT_FALSE(got) << k.text;
        }
    }
    // Nested bulk costs no memory, however deep or long it is.
    std::string record = R"({"ts_ms":1,"params":)" + nested(100000, "1") + R"(,"more":[0)";
    while (record.size() < (8u << 20)) record += ",0";
    record += "]}";
    // Taken after the record is complete, so its own 8 MiB and the regrowth of the string while it
    // was built stay out of the measurement.
    const std::size_t before = g_live.load();
    g_peak = before;
    auto got = nalvo::core::parse_untrusted_shallow(record);
    // The record nests 100,000 levels and is still accepted: the default depth that stops
    // parse_untrusted at 512 does not refuse it here, since nested values are checked but not
    // built.
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, (json{{"ts_ms", 1}, {"params", nullptr}, {"more", nullptr}}));
    EXPECT_LT(g_peak.load() - before, std::size_t{1} << 20);
    // The size limit does hold for the shallow reader, whatever the depth.
    EXPECT_FALSE(nalvo::core::parse_untrusted_shallow(record, JsonLimits{.max_bytes = 1000}));
}

// The row of 4,194,305 spaces holds no value at all, so its expected message also shows that size
// is judged before syntax. A depth limit of zero refuses even the outermost array.
TEST(StrictJsonLimits, BoundTheTreeAndKeepTheReadersTexts) {
    struct Case {
        std::string text;
        JsonLimits limits;
        std::string error;  // empty: parses
    } cases[] = {
        {nested(512), sj::kDefaultLimits, ""},
        {nested(513), sj::kDefaultLimits, "nesting deeper than 512 levels"},
        {std::string(sj::kDefaultLimits.max_bytes + 1, ' '), sj::kDefaultLimits,
         "document larger than 4194304 bytes"},
        {"[1, 2]", {.max_bytes = 5}, "document larger than 5 bytes"},
        {"[1, 2]", {.max_depth = 0}, "nesting deeper than 0 levels"},
        {"[1,]", sj::kDefaultLimits,
         "parse error at line 1, column 4: syntax error while parsing value - unexpected ']'; "
         "expected '[', '{', or a literal"},
    };
    for (const auto& c : cases) {
        auto r = sj::parse(c.text, c.limits);
        if (c.error.empty()) {
            // Only the first 20 characters are printed, because one text is over 4 MiB long.
            EXPECT_TRUE(r.has_value()) << c.text.substr(0, 20);
        } else {
            ASSERT_FALSE(r.has_value()) << c.text.substr(0, 20);
            EXPECT_EQ(r.error().message, c.error);
        }
    }
}

// An indent of -1 writes everything on one line. Each broken sequence gets its own replacement
// character, so \xff followed by a lone \xc3 gives two, while well-formed characters such as é are
// written as they are and not as escapes.
TEST(Dump, ReplacesIllFormedTextAndKeepsUtf8) {
    struct Case {
        nlohmann::json value;
        int indent;
        const char* text;
    } cases[] = {
        {json{{"b", "é"}, {"a", 1}}, -1, R"({"a":1,"b":"é"})"},
        {json::array({"bad \xff\xc3 end"}), -1, "[\"bad \xef\xbf\xbd\xef\xbf\xbd end\"]"},
        {json{{"a", json::array({1})}}, 2, "{\n  \"a\": [\n    1\n  ]\n}"},
        {json::object(), 2, "{}"},
        {json("\x01\""), -1, R"("\u0001\"")"},
    };
    for (const auto& c : cases) EXPECT_EQ(dump(c.value, c.indent), c.text);
    // The ordered type goes through the same writer: z stays ahead of a, and its bad byte is
    // replaced too.
    nlohmann::ordered_json ordered;
    ordered["z"] = "\xff";
    ordered["a"] = nullptr;
    EXPECT_EQ(dump(ordered), "{\"z\":\"\xef\xbf\xbd\",\"a\":null}");
}

// A look-up that finds nothing returns a reference to one shared null. The test compares
// addresses, which tells that object from a fresh null made for the call.
TEST(JsonGet, NeverFailsAndReadsOnlyTheRightType) {
    using nalvo::core::json_get;
    // The members are chosen as near misses: 1.0 is whole but a float, -3 is an integer but
    // negative. The 7 comes from an int, so it is stored as a signed number, and json_unsigned
    // must still accept it.
    const json obj = {{"a", {{"b", 1}}}, {"s", "x"},  {"n", -3},   {"u", 7},
                      {"f", 1.0},        {"t", true}, {"z", false}};
    // The argument is a temporary that dies with this statement, so the reference is usable below
    // only because it points to the shared null and not into the argument.
    const json& shared = json_get(json(nullptr), "a");
    EXPECT_TRUE(shared.is_null());
    // The same address means the member itself is returned, not a copy, so the reference lives
    // only as long as obj.
    EXPECT_EQ(&json_get(obj, "a"), &obj["a"]);
    EXPECT_EQ(json_get(json_get(obj, "a"), "b"), 1);
    EXPECT_EQ(&json_get(obj, "missing"), &shared);
    // An array is not searched by position: the key "0" finds nothing, although element 0 exists.
    EXPECT_EQ(&json_get(json::array({1, 2}), "0"), &shared);
    EXPECT_EQ(&json_get(json("a"), "a"), &shared);
    EXPECT_EQ(&json_get(obj, "A"), &shared) << "keys compare case-sensitively";
    // The shared null is itself a valid argument, so a chain of look-ups needs no check between
    // its steps.
    EXPECT_EQ(&json_get(json_get(json_get(obj, "x"), "y"), "z"), &shared);

    using nalvo::core::json_text;
    using nalvo::core::json_true;
    using nalvo::core::json_unsigned;
    // Each value is given to all three readers, so a row also shows that the two readers it is not
    // meant for turn it down.
    struct Case {
        const char* key;
        const char* text;
        std::optional<std::uint64_t> number;
        bool is_true;
    } cases[] = {
        {"s", "x", std::nullopt, false},
        {"n", nullptr, std::nullopt, false},
        {"u", nullptr, 7, false},
        {"f", nullptr, std::nullopt, false},
        {"t", nullptr, std::nullopt, true},
        {"z", nullptr, std::nullopt, false},
        {"a", nullptr, std::nullopt, false},
        {"missing", nullptr, std::nullopt, false},
    };
    for (const auto& c : cases) {
        const json& v = json_get(obj, c.key);
        const std::string* t = json_text(v);
        // The fallback text in the check below keeps a null pointer from being followed, so a
        // wrong answer fails the test instead of ending the program.
        if (c.text)
            EXPECT_EQ(t ? *t : "(none)", c.text) << c.key;
        else
            EXPECT_EQ(t, nullptr) << c.key;
        EXPECT_EQ(json_unsigned(v), c.number) << c.key;
        EXPECT_EQ(json_true(v), c.is_true) << c.key;
    }
}

// ---- the record reader -----------------------------------------------------------------------

namespace jr = nalvo::core::json_record;
using nalvo::core::Error;
using nalvo::core::Result;

// The note is a plain string, so one that is left out reads as empty: {"id":"i","name":"a"} prints
// as a|i| with nothing after the last bar.
struct Triple {
    std::string name;
    std::string id;
    std::string note;
};

// The message does not say which member was wrong. The wording's in_member and in_element put the
// key or the position in front.
Result<std::string> text(const json& v) {
    if (!v.is_string()) return nalvo::core::fail("not a string");
    return v.get<std::string>();
}

// The order here matters twice: it gives the array positions, so ["a","i","b"] sets name, id and
// note, and it is the order in which the Fields policy reads. The optional field stands last
// because a short array can only lack its tail.
constexpr std::array<jr::Field<json, Triple>, 3> kTripleFields{
    jr::field<&Triple::name, &text>("name"),
    jr::field<&Triple::id, &text>("id"),
    jr::optional_field<&Triple::note, &text>("note"),
};

// A policy handed to read_record: two constants choose the order and the array form, and the
// functions word the faults. The expected texts in the table below are these words, so the two
// change together.
template <jr::Order O, jr::Arrays A>
struct TestWording {
    static constexpr jr::Order kOrder = O;
    static constexpr jr::Arrays kArrays = A;
    static Error not_a_record(const json&, std::string_view record) {
        return Error{"not a " + std::string(record)};
    }
    static Error wrong_length(std::size_t got, std::string_view, std::size_t n) {
        return Error{"length " + std::to_string(got) + " of " + std::to_string(n)};
    }
    static Error missing(std::string_view key) { return Error{"missing " + std::string(key)}; }
    // A plain json value holds each key once, so the Triple tests never bring this up; duplicates
    // are tested with the strict tree further down.
    static Error duplicate(std::string_view key) { return Error{"twice " + std::string(key)}; }
    static Error in_member(std::string_view key, const Error& e) {
        return Error{std::string(key) + ": " + e.message};
    }
    // The position counts from zero: [5] fails at its first element as "0 name: not a string".
    static Error in_element(std::size_t i, std::string_view key, const Error& e) {
        return Error{std::to_string(i) + " " + std::string(key) + ": " + e.message};
    }
};

// Success and failure both come back as one string, so a table cell can hold either.
template <jr::Order O, jr::Arrays A>
std::string read_triple(const json& v) {
    auto r = jr::read_record<TestWording<O, A>>(v, "Triple", kTripleFields);
    return r ? r->name + "|" + r->id + "|" + r->note : r.error().message;
}

// Plain json sorts its keys, so document order here means id, name, note, however the text has
// them. For {"note":5} that reads the bad note first, while table order first misses name. For
// {"name":5} table order reads name and stops there, but locate-first looks for all required
// fields before reading one and reports id.
TEST(JsonRecord, OrderAndArrayFormDecideWhichFaultIsReported) {
    using enum jr::Order;
    using enum jr::Arrays;
    struct Case {
        const char* text;
        // What each policy answers: document order with arrays as prefixes (command arguments),
        // table order without arrays (cloud records), locate-first with exact arrays (strict).
        std::string document, fields, located;
    } cases[] = {
        {R"({"id":"i","name":"a","note":"b","x":1})", "a|i|b", "a|i|b", "a|i|b"},
        {R"({"id":"i","name":"a"})", "a|i|", "a|i|", "a|i|"},
        // A bad member and a missing field: who reads first decides.
        {R"({"name":5})", "name: not a string", "name: not a string", "missing id"},
        {R"({"note":5})", "note: not a string", "missing name", "missing name"},
        {R"({"id":5,"note":6})", "id: not a string", "missing name", "missing name"},
        {R"(["a","i","b"])", "a|i|b", "not a Triple", "a|i|b"},
        // Only an optional tail may be left out, and only where arrays may be short.
        {R"(["a","i"])", "a|i|", "not a Triple", "length 2 of 3"},
        {R"(["a"])", "length 1 of 3", "not a Triple", "length 1 of 3"},
        // A short array's elements are read before its length is judged.
        {R"([5])", "0 name: not a string", "not a Triple", "length 1 of 3"},
        {R"(["a","i","n","x"])", "length 4 of 3", "not a Triple", "length 4 of 3"},
        {R"("x")", "not a Triple", "not a Triple", "not a Triple"},
    };
    for (const auto& c : cases) {
        // The parse result is used without a check, so each text in the table has to be valid
        // JSON.
        const json v = *parse_untrusted(c.text);
        EXPECT_EQ((read_triple<Document, Prefix>(v)), c.document) << c.text;
        EXPECT_EQ((read_triple<Fields, None>(v)), c.fields) << c.text;
        EXPECT_EQ((read_triple<LocateFirst, Exact>(v)), c.located) << c.text;
    }
}

// The strict tree has duplicates; its wording refuses them before reading anything.
TEST(JsonRecord, StrictRecordsRefuseAMemberGivenTwice) {
    struct Rec {
        std::string name;
        // A null note and a missing one both leave this empty, so the first row prints only the
        // name.
        std::optional<std::string> note;
    };
    static constexpr std::array<jr::Field<sj::Value, Rec>, 2> kFields{
        jr::field<&Rec::name, &sj::read_string>("name"),
        jr::optional_field<&Rec::note, &sj::read_string_or_null>("note"),
    };
    // In the duplicate row the first name is a number, yet the answer is the duplicate, so that
    // check comes before any value is read. The row ["a"] is refused although note is optional: a
    // strict array must have its full length.
    struct Case {
        const char* text;
        const char* answer;
    } cases[] = {
        {R"({"name":"a","note":null})", "a"},
        {R"(["a","b"])", "a b"},
        {R"({"name":5,"name":"a"})", "duplicate field `name`"},
        {R"({"note":5})", "missing field `name`"},
        {R"({"name":"a","note":5})", "note: invalid type: integer `5`, expected a string or null"},
        {R"(["a"])", "invalid length 1, expected struct Rec with 2 elements"},
        {R"(true)", "invalid type: boolean `true`, expected struct Rec with 2 elements"},
    };
    for (const auto& c : cases) {
        auto v = sj::parse(c.text);
        ASSERT_TRUE(v) << c.text;
        // The phrase passed here is what the messages for a wrong type and a wrong length say was
        // expected.
        auto r = sj::read_record(*v, "struct Rec with 2 elements", kFields);
        EXPECT_EQ(r ? r->name + (r->note ? " " + *r->note : "") : r.error().message, c.answer) << c.text;
    }
}

}  // namespace
