// Route answers and request readers: form decoding of query strings, the typed query reader and the
// JSON body reader with their plain-text rejections.
#include "core/route.hpp"

#include <gtest/gtest.h>

#include "core/json.hpp"

namespace nalvo::core::route {
namespace {

using Map = std::map<std::string, std::string>;

// Each row compares the whole map, so an extra pair fails as surely as a wrong value. "+3" gives "
// 3" while "%2B3" keeps its plus: decoding the escapes first and turning plus signs into spaces
// afterwards would break the second of these.
TEST(UriQuery, FormPairs) {
    struct Case {
        std::string_view query;
        Map expected;
    };
    const Case cases[] = {
        {"", {}},
        {"a=1&b=2", {{"a", "1"}, {"b", "2"}}},
        {"id=A.3.2&id=2.1.5", {{"id", "2.1.5"}}},  // a later pair wins
        {"level=+3", {{"level", " 3"}}},           // "+" is a space in a form
        {"level=%2B3", {{"level", "+3"}}},
        {"q=a+b%20c&&x", {{"q", "a b c"}, {"x", ""}}},  // empty pieces skipped; no "=" is an empty value
        {"k%3D=v=w", {{"k=", "v=w"}}},                  // split at the first "=" before decoding
        {"t=%C3%A1%zz%4", {{"t", "á%zz%4"}}},           // broken escapes stay as written
        {"t=%FF", {{"t", "\xEF\xBF\xBD"}}},             // bytes that are not UTF-8 become U+FFFD
        {"=v", {{"", "v"}}},
    };
    // The query is streamed because a failure in any row reports this same line.
    for (const auto& k : cases) EXPECT_EQ(uri_query(k.query), k.expected) << k.query;
}

// The optional keeps an absent level apart from level=0.
struct LevelQuery {
    std::optional<std::uint8_t> level;
};

// Hands the error on unchanged: the "level: " in front of the expected texts is not added here.
[[nodiscard]] Result<std::optional<std::uint8_t>> read_level(const strict_json::Value& v) {
    auto n = read_query_unsigned(v, 255);
    if (!n) return std::unexpected(n.error());
    // The bound of 255 makes this narrowing lossless; with a larger bound 256 would wrap to 0.
    return static_cast<std::uint8_t>(*n);
}

// Ties the query name to the member it fills and the reader that converts it. An empty query
// leaves level unset, but "level=" is present, so it still reaches read_level and is refused.
constexpr std::array<json_record::Field<strict_json::Value, LevelQuery>, 1> kLevelQuery{
    json_record::optional_field<&LevelQuery::level, &read_level>("level"),
};

// Names outside the table, such as other=x, are passed over, but a known name given twice is
// refused, unlike in uri_query, where the later pair wins.
TEST(ExtractQuery, TypedRecordOrPlainText400) {
    struct Case {
        std::string_view query;
        std::optional<std::uint8_t> level;  // when read
        std::string_view refusal;           // when refused, the reason after the fixed text
    };
    const Case cases[] = {
        {"", std::nullopt, ""},
        {"level=3&other=x", 3, ""},
        {"level=%2B3", 3, ""},
        {"level=255", 255, ""},
        {"level=256", std::nullopt, "level: number \"256\" above 255"},
        {"level=x", std::nullopt, "level: invalid digit in \"x\""},
        {"level=", std::nullopt, "level: cannot read a number from empty text"},
        {"level=+3", std::nullopt, "level: invalid digit in \" 3\""},  // the form made "+" a space
        {"level=1&level=2", std::nullopt, "duplicate field `level`"},
    };
    for (const auto& k : cases) {
        auto got = extract_query(Request{.query = std::string(k.query)}, kLevelQuery);
        // The refusal text picks the branch. A missing level could not, because the empty query is
        // read successfully and gives std::nullopt too.
        if (k.refusal.empty()) {
            // The streamed error() is evaluated only when the assertion fails, so it is not called
            // on a result that holds a value.
            ASSERT_TRUE(got) << k.query << ": " << got.error().body;
            EXPECT_EQ(got->level, k.level) << k.query;
        } else {
            ASSERT_FALSE(got) << k.query;
            EXPECT_EQ(got.error(),
                      text_response(400, "Failed to deserialize query string: " + std::string(k.refusal)))
                << k.query;
        }
    }
}

// n starts at 0 while the rows that read expect 3, so a reader that forgot to fill it is noticed.
struct Body {
    std::string id;
    std::uint8_t n = 0;
};

// Gives read_integer the one-argument shape the field table takes; "u8" is the name that shows up
// in refusals.
[[nodiscard]] Result<std::uint8_t> read_u8(const strict_json::Value& v) {
    return strict_json::read_integer<std::uint8_t>(v, "u8");
}

// Order matters: the array form ["a",3] is matched by position, so id has to come first.
constexpr std::array<json_record::Field<strict_json::Value, Body>, 2> kBody{
    json_record::field<&Body::id, &strict_json::read_string>("id"),
    json_record::field<&Body::n, &read_u8>("n"),
};

// Three refusals are kept apart: 415 for a missing or non-JSON content type, 400 for text that is
// not one well-formed JSON value, 422 for JSON that does not fit the record.
TEST(ExtractJsonBody, ContentTypeSyntaxAndShape) {
    struct Case {
        std::optional<std::string> type;
        std::string body;
        std::uint16_t status;  // 200: read
    };
    const Case cases[] = {
        {"application/json", R"({"id":"a","n":3,"extra":[1]})", 200},  // unknown members ignored
        {"Application/JSON; charset=utf-8", R"({"id":"a","n":3})", 200},
        {"application/problem+json", R"({"id":"a","n":3})", 200},
        {std::nullopt, R"({"id":"a","n":3})", 415},
        {"text/plain", R"({"id":"a","n":3})", 415},
        {"application/jsonx", R"({"id":"a","n":3})", 415},
        {"application/+json", R"({"id":"a","n":3})", 415},
        {"application/json", "{x", 400},
        {"application/json", "", 400},
        {"application/json", R"({"id":"a","n":3} 1)", 400},  // one JSON text only
        {"application/json", "{\"id\":\"\xFF\",\"n\":3}", 400},
        {"application/json", R"({"id":"a"})", 422},
        {"application/json", R"({"id":"a","n":300})", 422},
        {"application/json", R"({"id":"a","n":-1})", 422},
        {"application/json", R"({"id":"a","n":2.5})", 422},
        {"application/json", R"({"id":"a","n":"3"})", 422},
        {"application/json", R"({"id":"a","n":3,"n":4})", 422},
        {"application/json", R"(["a",3])", 200},  // a record may come as an array of its fields
        {"application/json", R"(["a"])", 422},
        {"application/json", "null", 422},
    };
    for (const auto& k : cases) {
        auto got = extract_json_body(Request{.content_type = k.type, .body = k.body}, "struct Body", kBody);
        // Rows that read all carry id "a" and n 3, so these checks serve the object and the array
        // form alike.
        if (k.status == 200) {
            ASSERT_TRUE(got) << k.body << ": " << got.error().body;
            EXPECT_EQ(got->id, "a");
            EXPECT_EQ(got->n, 3);
            continue;
        }
        ASSERT_FALSE(got) << k.body;
        EXPECT_EQ(got.error().status, k.status) << k.body;
        EXPECT_EQ(got.error().content_type, "text/plain; charset=utf-8");
        EXPECT_FALSE(got.error().body.empty());
    }
    // The wording is checked once: fixed text, then the field name, then the reason from read_u8.
    auto refused = extract_json_body(
        Request{.content_type = "application/json", .body = R"({"id":"a","n":300})"}, "struct Body", kBody);
    EXPECT_EQ(refused.error().body,
              "Failed to deserialize the JSON body into the target type: n: invalid value: integer `300`, "
              "expected u8");
}

TEST(Answers, ErrorsAndJson) {
    EXPECT_EQ(
        api_error_response({422, "cấp độ \"x\""}),
        (Answer{.status = 422, .content_type = "application/json", .body = R"({"error":"cấp độ \"x\""})"}));
    // nlohmann::json sorts object members by name, so "a" is written first. The \xFF byte comes
    // out as U+FFFD, where a plain dump() would throw.
    EXPECT_EQ(
        json_response(nlohmann::json{{"b", 1}, {"a", "\xFF"}}),
        (Answer{
            .status = 200, .content_type = "application/json", .body = "{\"a\":\"\xEF\xBF\xBD\",\"b\":1}"}));
    EXPECT_EQ(api_result_response(std::unexpected(ApiError{500, "disk"})).status, 500);
    EXPECT_EQ(api_result_response(nlohmann::json(true)).body, "true");
}

}  // namespace
}  // namespace nalvo::core::route
