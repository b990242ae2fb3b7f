// The one JSON layer: text from outside becomes a value only through parse_untrusted (size and
// depth limits enforced as the parse goes, no exceptions), and a value becomes text only through dump.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace nalvo::core {

// What a parse accepts. Copying, comparing and writing a value recurse as deep as it is nested, so
// depth is bounded; the parse stops at the first container past `max_depth`, before it is built.
struct JsonLimits {
    std::size_t max_depth = 512;        // arrays and objects open inside one another
    std::size_t max_bytes = 64u << 20;  // length of the whole text
};

enum class JsonFault {
    Syntax,    // not one well-formed JSON text (ill-formed UTF-8 in a string included)
    TooDeep,   // nested deeper than max_depth
    TooLarge,  // longer than max_bytes
};

// The one form of a failed parse. `message` says what and where: the parser's own text for a
// syntax fault, "nesting deeper than N levels", or "document larger than N bytes".
struct JsonError {
    JsonFault fault = JsonFault::Syntax;
    std::string message;

    Error error() const { return Error{message, {}, Code::InvalidInput}; }
    friend bool operator==(const JsonError&, const JsonError&) = default;
};

template <class T>
using JsonResult = std::expected<T, JsonError>;

// Parses one whole JSON text (white space around it allowed, nothing else after it). Never
// throws. A member given twice keeps its last value. `Json` is nlohmann::json (members in byte
// order) or nlohmann::ordered_json (members in document order).
template <class Json = nlohmann::json>
[[nodiscard]] JsonResult<Json> parse_untrusted(std::string_view text, const JsonLimits& limits = {});

extern template JsonResult<nlohmann::json> parse_untrusted(std::string_view, const JsonLimits&);
extern template JsonResult<nlohmann::ordered_json> parse_untrusted(std::string_view, const JsonLimits&);

// A parse in which one member of the top-level object has a depth limit of its own, counted from
// the member's value (a bare [] is one level). Containers nested past it are read but never built,
// however deep they go, and do not count against `limits`: the member is then left out and
// `member_too_deep` says so, so the caller can refuse it in its own words.
struct JsonWithMemberLimit {
    nlohmann::json value;
    bool member_too_deep = false;
};
[[nodiscard]] JsonResult<JsonWithMemberLimit> parse_untrusted_with_member_limit(std::string_view text,
                                                                                const JsonLimits& limits,
                                                                                std::string_view member,
                                                                                std::size_t member_max_depth);

// A parse that builds only the top-level value and its scalar members (or elements): arrays and
// objects inside it are read and checked as usual, and cost no memory, but are not built; a member
// that holds one reads as null, an array element that is one is left out. Since nothing inside is
// built, its nesting is not held to max_depth. For reading a few fields of many records whose bulk
// sits in nested values.
[[nodiscard]] JsonResult<nlohmann::json> parse_untrusted_shallow(std::string_view text,
                                                                 const JsonLimits& limits = {});

// The JSON text of a value: compact for indent < 0, else one member or element per line indented
// by `indent` spaces. Non-ASCII stays UTF-8; an ill-formed sequence in a string is written as
// U+FFFD instead of throwing.
std::string dump(const nlohmann::json& value, int indent = -1);
std::string dump(const nlohmann::ordered_json& value, int indent = -1);

// Appends the compact text of `value` to `out`: the same bytes as dump(value), without a writer of
// its own per call and with well-formed strings copied in runs, for text built of many values.
void dump_append(std::string& out, const nlohmann::json& value);
// Appends the JSON string for `text`: the same bytes as dump(nlohmann::json(text)).
void dump_string_append(std::string& out, std::string_view text);

// ---- loosely typed reading: a member of another type counts as absent --------------------------

// The member `key` (compared byte for byte) of an object, or one shared read-only null for
// anything else. Never inserts, copies or fails, so a path of keys can be followed without checks.
const nlohmann::json& json_get(const nlohmann::json& value, std::string_view key);

// The text of a JSON string; nullptr for every other value.
const std::string* json_text(const nlohmann::json& value);
// A non-negative integer; nothing for a negative or fractional number and for other types.
std::optional<std::uint64_t> json_unsigned(const nlohmann::json& value);
// True only for the boolean true.
bool json_true(const nlohmann::json& value);

}  // namespace nalvo::core
