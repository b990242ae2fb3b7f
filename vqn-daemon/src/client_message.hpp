// One message from a page as the session reads it: a JSON object in one text frame whose member
// "type" names its kind, its fields read with core's record reader, each fault told with the line
// and column where the reader met it ("missing field `text` at line 1 column 16").
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/json_record.hpp"
#include "core/strict_json.hpp"

namespace vqn::daemon {

using nalvo::core::Error;
using nalvo::core::Result;

// How the session's messages word their faults: every field located first (a member given twice
// is refused), members no field names ignored, no array form, the reader's own text with no field
// name in front, and the place in the frame after it.
struct MessageWording {
    static constexpr nalvo::core::json_record::Order kOrder = nalvo::core::json_record::Order::LocateFirst;
    static constexpr nalvo::core::json_record::Arrays kArrays = nalvo::core::json_record::Arrays::None;

    std::string_view text;

    Error not_a_record(const nalvo::core::strict_json::Value& v, std::string_view record) const;
    Error wrong_length(std::size_t got, std::string_view record, std::size_t fields) const;
    Error missing(std::string_view key) const;
    Error duplicate(std::string_view key) const;
    Error in_member(std::string_view key, Error e) const;
    Error in_element(std::size_t index, std::string_view key, Error e) const;
    Error place(const nalvo::core::strict_json::Value& where, Error e) const;
};

class ClientMessage {
public:
    template <class T, std::size_t N>
    using Fields = std::array<nalvo::core::json_record::Field<nalvo::core::strict_json::Value, T>, N>;

    // The frame's text, which must outlive the message.
    explicit ClientMessage(std::string_view text) : text_(text) {}

    struct Type {
        std::string name;
        std::size_t end = 0;  // where its value ends in the text
    };
    // The value of "type". The faults of the text itself are found here: not one JSON text, not
    // an object, no "type" or two of them, a "type" that is no string.
    [[nodiscard]] Result<Type> type() const;

    // The message as the record of `fields`. Only the members the record names are built, each as
    // one value (an array or object in the place of a string is built without its contents and
    // refused as what it is); the rest of the frame is read and checked but costs no memory. The
    // values the record points into live with the message until its next read.
    template <class T, std::size_t N>
    [[nodiscard]] Result<T> read(const Fields<T, N>& fields) const {
        return read_shaped(fields, Shape{keys_of(fields), {}, {}});
    }
    // The same, with the member `records` an array whose elements are records of `record_fields`,
    // each built no further than those fields.
    template <class T, std::size_t N, class R, std::size_t M>
    [[nodiscard]] Result<T> read(const Fields<T, N>& fields, std::string_view records,
                                 const Fields<R, M>& record_fields) const {
        return read_shaped(fields, Shape{keys_of(fields), records, keys_of(record_fields)});
    }

    // A record nested in the message, `record` naming it in the refusal of a value that is none.
    template <class T, std::size_t N>
    [[nodiscard]] Result<T> read_record(const nalvo::core::strict_json::Value& value, std::string_view record,
                                        const Fields<T, N>& fields) const {
        return nalvo::core::json_record::read_record(value, record, fields, MessageWording{text_});
    }

    // A fault at the place in the text where a value ends.
    [[nodiscard]] Error fault_at(std::string what, std::size_t end) const;

private:
    // What of the frame is built: members as single values, and one member of records.
    struct Shape {
        std::vector<std::string_view> members;
        std::string_view records;
        std::vector<std::string_view> record_members;
    };

    template <class T, std::size_t N>
    static std::vector<std::string_view> keys_of(const Fields<T, N>& fields) {
        std::vector<std::string_view> keys;
        for (const auto& f : fields) keys.push_back(f.key);
        return keys;
    }

    template <class T, std::size_t N>
    [[nodiscard]] Result<T> read_shaped(const Fields<T, N>& fields, const Shape& shape) const {
        auto tree = parsed(shape);
        if (!tree) return std::unexpected(tree.error());
        return read_record(**tree, "", fields);
    }

    [[nodiscard]] Result<const nalvo::core::strict_json::Value*> parsed(const Shape& shape) const;

    std::string_view text_;
    mutable std::optional<nalvo::core::strict_json::Value> tree_;
};

// The reader of a field whose value must be an array, handed on as it is.
[[nodiscard]] Result<const nalvo::core::strict_json::Value*> read_sequence(
    const nalvo::core::strict_json::Value& v);

}  // namespace vqn::daemon
