// The strict JSON reader: a document tree that keeps every member (duplicates included) and the
// integer/float distinction, plus typed readers that decode fixed records from objects or arrays.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/error.hpp"
#include "core/json.hpp"
#include "core/json_record.hpp"

namespace nalvo::core::strict_json {

struct Value;

// A number written with a fraction or an exponent (or an integer too large for 64 bits).
struct Float {
    double value = 0;
    std::string text;  // as written in the document
};

using Array = std::vector<Value>;
// Members in document order; a name may occur more than once (records refuse that, maps keep the last).
using Object = std::vector<std::pair<std::string, Value>>;

struct Value {
    std::variant<std::nullptr_t, bool, std::int64_t, std::uint64_t, Float, std::string, Array, Object> data;
    // Where the reader was in the text when it had read the value whole: the byte offset just past
    // it (a number's end may be one character later, where the reader had to look ahead). Faults
    // found in a value are placed there.
    std::size_t end = 0;

    bool is_null() const { return std::holds_alternative<std::nullptr_t>(data); }
    const std::string* as_string() const { return std::get_if<std::string>(&data); }
    const Array* as_array() const { return std::get_if<Array>(&data); }
    const Object* as_object() const { return std::get_if<Object>(&data); }
};

// Deeper documents are refused rather than risking the stack when they are torn down.
inline constexpr std::size_t kMaxDepth = 512;
// Every value of the tree costs some fifty bytes, whatever its text: a flat array costs twenty-odd
// times its length, so what a peer or a file may hand the strict reader is bounded by default.
inline constexpr JsonLimits kDefaultLimits{.max_depth = kMaxDepth, .max_bytes = 4u << 20};

// Parses one whole JSON text. Anything other than white space after the value is an error, as is
// ill-formed UTF-8 inside a string; so is a text past the limits, found before anything deeper or
// later is built.
[[nodiscard]] Result<Value> parse(std::string_view text, const JsonLimits& limits = kDefaultLimits);

// One step from a container to a value in it: a member's name, or an element's index.
using PathStep = std::variant<std::string, std::size_t>;

// What a kept parse builds of one value below the top-level one.
enum class Keep : std::uint8_t {
    None,   // nothing: a member is left out of its object, an element out of its array
    Shell,  // a null, boolean, number or string as it is; an array or object without its contents
    Open,   // the value, each member or element of an array or object asked about in turn
};

// Asked about each value inside an opened one, with the steps that lead to it from the top; a text
// with a fault may be asked about twice, so the answer depends on the path alone.
using KeepFilter = std::function<Keep(std::span<const PathStep> path)>;

// parse, building only what `keep` asks for (the top-level value is always opened). What it leaves
// out is read and checked all the same, so the text's faults and their places are parse's, but it
// costs no memory: a record reader that ignores most of what a peer may send builds only its own
// members.
[[nodiscard]] Result<Value> parse_kept(std::string_view text, const KeepFilter& keep,
                                       const JsonLimits& limits = kDefaultLimits);

// parse (without `keep`) or parse_kept by nlohmann's parser alone, without the fast reader that
// goes first: for tests that hold the two to one answer.
[[nodiscard]] Result<Value> parse_by_nlohmann_for_test(std::string_view text, const KeepFilter* keep,
                                                       const JsonLimits& limits = kDefaultLimits);

// The position of a byte offset of `text`: line from 1, and the column of the byte before it, from 1
// (0 at the start of a line), as JSON readers place their faults.
struct Position {
    std::size_t line = 1;
    std::size_t column = 0;
};
[[nodiscard]] Position position_of(std::string_view text, std::size_t offset);
// " at line {line} column {column}".
[[nodiscard]] std::string at_position(std::string_view text, std::size_t offset);

// A short description of a value for error texts: `string "x"`, `integer `3``, `map`, ...
std::string describe(const Value& v);

// ---- typed readers: each names what it expected when it refuses -----------------------------

[[nodiscard]] Result<std::string> read_string(const Value& v);
// null (or an absent member, passed as nullptr) gives nullopt; a string gives its text.
[[nodiscard]] Result<std::optional<std::string>> read_optional_string(const Value* v);
[[nodiscard]] Result<std::optional<std::string>> read_string_or_null(const Value& v);
[[nodiscard]] Result<bool> read_bool(const Value& v);
// Integers only (a fraction or exponent is refused), range-checked against [lo, hi]; `type_name`
// names the expectation ("u8", "u64").
[[nodiscard]] Result<std::uint64_t> read_unsigned(const Value& v, std::uint64_t hi,
                                                  std::string_view type_name);
[[nodiscard]] Result<std::int64_t> read_signed(const Value& v, std::int64_t lo, std::int64_t hi,
                                               std::string_view type_name);

template <class T>
[[nodiscard]] Result<T> read_integer(const Value& v, std::string_view type_name) {
    if constexpr (std::is_unsigned_v<T>) {
        auto r = read_unsigned(v, std::numeric_limits<T>::max(), type_name);
        if (!r) return std::unexpected(r.error());
        return static_cast<T>(*r);
    } else {
        auto r = read_signed(v, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(), type_name);
        if (!r) return std::unexpected(r.error());
        return static_cast<T>(*r);
    }
}

// One field of a record: its name and whether it must be present.
struct Field {
    std::string_view name;
    bool required = true;
};

// The fields of a record, found in an object (by name; unknown members ignored, a member given
// twice refused, missing required members refused) or in an array (by position; it must hold
// exactly one element per field). Element i is the value of field i, or nullptr when an optional
// field is absent. `record_name` is the expectation in length errors: "struct Kb with 10 elements".
[[nodiscard]] Result<std::vector<const Value*>> record_fields(const Value& v, std::string_view record_name,
                                                              std::initializer_list<Field> fields);

// Each element of a JSON array through `read`; the first failure is returned with its index.
template <class T, class F>
[[nodiscard]] Result<std::vector<T>> read_array(const Value& v, F&& read) {
    const Array* a = v.as_array();
    if (!a) return fail(Code::InvalidInput, "invalid type: " + describe(v) + ", expected a sequence");
    std::vector<T> out;
    out.reserve(a->size());
    for (std::size_t i = 0; i < a->size(); ++i) {
        Result<T> item = read((*a)[i]);
        if (!item)
            return std::unexpected(
                reworded(item.error(), "[" + std::to_string(i) + "]: " + item.error().message));
        out.push_back(std::move(*item));
    }
    return out;
}

// A JSON object read as a map from member name to `read` of its value, ordered by byte-wise key
// comparison; when a name occurs twice the later value replaces the earlier one.
template <class T, class F>
[[nodiscard]] Result<std::map<std::string, T>> read_map(const Value& v, F&& read) {
    const Object* o = v.as_object();
    if (!o) return fail(Code::InvalidInput, "invalid type: " + describe(v) + ", expected a map");
    std::map<std::string, T> out;
    for (const auto& [key, value] : *o) {
        Result<T> item = read(value);
        if (!item) return std::unexpected(reworded(item.error(), key + ": " + item.error().message));
        out.insert_or_assign(key, std::move(*item));
    }
    return out;
}

// read_array and read_map with the element reader fixed, as a field reader of a record table.
template <class T, auto Read>
[[nodiscard]] Result<std::vector<T>> read_array_of(const Value& v) {
    return read_array<T>(v, Read);
}
template <class T, auto Read>
[[nodiscard]] Result<std::map<std::string, T>> read_map_of(const Value& v) {
    return read_map<T>(v, Read);
}

// Prefixes a field's name to an error from reading it, so a deep failure says where it was.
inline Error in_field(std::string_view field, const Error& e) {
    return reworded(e, std::string(field) + ": " + e.message);
}

// The strict wording of the record reader: every field is located first (a member given twice is
// refused), an array must hold exactly one element per field, and `record` is the whole
// expectation of the refusals ("struct Kb with 10 elements").
struct Wording {
    static constexpr json_record::Order kOrder = json_record::Order::LocateFirst;
    static constexpr json_record::Arrays kArrays = json_record::Arrays::Exact;

    static Error not_a_record(const Value& v, std::string_view record) {
        return Error{
            "invalid type: " + describe(v) + ", expected " + std::string(record), {}, Code::InvalidInput};
    }
    static Error wrong_length(std::size_t got, std::string_view record, std::size_t) {
        return Error{"invalid length " + std::to_string(got) + ", expected " + std::string(record),
                     {},
                     Code::InvalidInput};
    }
    static Error missing(std::string_view key) {
        return Error{"missing field `" + std::string(key) + "`", {}, Code::InvalidInput};
    }
    static Error duplicate(std::string_view key) {
        return Error{"duplicate field `" + std::string(key) + "`", {}, Code::InvalidInput};
    }
    static Error in_member(std::string_view key, const Error& e) { return in_field(key, e); }
    static Error in_element(std::size_t, std::string_view key, const Error& e) { return in_field(key, e); }
};

// One record of `fields`, as record_fields finds them, each read by its field's reader.
template <class T, std::size_t N>
[[nodiscard]] Result<T> read_record(const Value& v, std::string_view record,
                                    const std::array<json_record::Field<Value, T>, N>& fields) {
    return json_record::read_record<Wording>(v, record, fields);
}

}  // namespace nalvo::core::strict_json

namespace nalvo::core::json_record {

template <>
struct ValueAccess<strict_json::Value> {
    using Value = strict_json::Value;
    static bool is_object(const Value& v) { return v.as_object() != nullptr; }
    static bool is_array(const Value& v) { return v.as_array() != nullptr; }
    static std::size_t size(const Value& v) { return v.as_array()->size(); }
    static const Value& element(const Value& v, std::size_t i) { return (*v.as_array())[i]; }
    static const Value* find(const Value& v, std::string_view key) {
        for (const auto& [k, value] : *v.as_object())
            if (k == key) return &value;
        return nullptr;
    }
    template <class F>
    static void each_member(const Value& v, F&& f) {
        for (const auto& [k, value] : *v.as_object())
            if (!f(std::string_view(k), value)) return;
    }
};

}  // namespace nalvo::core::json_record
