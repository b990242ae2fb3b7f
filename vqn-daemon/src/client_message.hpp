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

    // What of a frame is built: every member some kind reads, each as one value (an array or
    // object in the place of a string is built without its contents and refused as what it is),
    // and one member that holds an array of records, each built no further than its fields. The
    // rest of the frame is read and checked but costs no memory.
    class Shape {
    public:
        // The members of `fields`.
        template <class T, std::size_t N>
        Shape& add(const Fields<T, N>& fields) {
            for (const auto& f : fields) add_member(f.key);
            return *this;
        }
        // The members of `fields`, of which `records` is an array of records of `record_fields`.
        template <class T, std::size_t N, class R, std::size_t M>
        Shape& add(const Fields<T, N>& fields, std::string_view records, const Fields<R, M>& record_fields) {
            records_ = records;
            for (const auto& f : record_fields) add_unique(record_members_, f.key);
            return add(fields);
        }

    private:
        friend class ClientMessage;
        void add_member(std::string_view key);
        static void add_unique(std::vector<std::string_view>& names, std::string_view key);

        std::vector<std::string_view> members_{"type"};
        std::string_view records_;
        std::vector<std::string_view> record_members_;
    };

    // The frame's text and the shape it is built to, both of which must outlive the message.
    ClientMessage(std::string_view text, const Shape& shape) : text_(text), shape_(shape) {}

    struct Type {
        std::string name;
        std::size_t end = 0;  // where its value ends in the text
    };
    // The value of "type", read from the one parse of the frame, which this makes. The faults of the
    // text itself are found here: not one JSON text, not an object, no "type" or two of them, a
    // "type" that is no string.
    [[nodiscard]] Result<Type> type() const;

    // The message as the record of `fields`, which the shape holds, once type() found no fault. The
    // values the record points into live with the message.
    template <class T, std::size_t N>
    [[nodiscard]] Result<T> read(const Fields<T, N>& fields) const {
        auto tree = parsed();
        if (!tree) return std::unexpected(tree.error());
        return read_record(**tree, "", fields);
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
    // The tree of the frame, parsed at the first call.
    [[nodiscard]] Result<const nalvo::core::strict_json::Value*> parsed() const;

    std::string_view text_;
    const Shape& shape_;
    mutable std::optional<Result<nalvo::core::strict_json::Value>> tree_;
};

// The reader of a field whose value must be an array, handed on as it is.
[[nodiscard]] Result<const nalvo::core::strict_json::Value*> read_sequence(
    const nalvo::core::strict_json::Value& v);

}  // namespace vqn::daemon
