// The reading of a client message: its type and its fields, each fault placed in the frame.
#include "client_message.hpp"

#include <algorithm>
#include <span>
#include <variant>

namespace vqn::daemon {

namespace sj = nalvo::core::strict_json;
namespace record = nalvo::core::json_record;
using nalvo::core::Code;

namespace {

// Stands after "expected" when a frame is JSON but no object, so it is part of the text a client
// may see.
constexpr std::string_view kTaggedEnum = "internally tagged enum ClientMsg";

Error invalid(std::string message) {
    return Error{std::move(message), {}, Code::InvalidInput};
}

// Accepts any value, so that type() can refuse a wrong one itself, with its own wording and the
// place where the value ends.
Result<const sj::Value*> read_value(const sj::Value& v) {
    return &v;
}

// Points into the message's tree and is valid only as long as the message.
struct Tag {
    const sj::Value* type = nullptr;
};

constexpr std::array<record::Field<sj::Value, Tag>, 1> kTag{
    record::field<&Tag::type, &read_value>("type"),
};

}  // namespace

// The record name comes from the caller. read() passes an empty one, which is fine only after
// type() has refused a frame that is no object.
Error MessageWording::not_a_record(const sj::Value& v, std::string_view record) const {
    return invalid("invalid type: " + sj::describe(v) + ", expected " + std::string(record));
}

Error MessageWording::wrong_length(std::size_t got, std::string_view record, std::size_t) const {
    return invalid("invalid length " + std::to_string(got) + ", expected " + std::string(record));
}

Error MessageWording::missing(std::string_view key) const {
    return invalid("missing field `" + std::string(key) + "`");
}

Error MessageWording::duplicate(std::string_view key) const {
    return invalid("duplicate field `" + std::string(key) + "`");
}

// The key is dropped on purpose of the wording: the fault keeps its text with no field name in
// front. in_element does the same with index and key.
Error MessageWording::in_member(std::string_view, Error e) const {
    return e;
}

Error MessageWording::in_element(std::size_t, std::string_view, Error e) const {
    return e;
}

// Measures from the end of the value, as fault_at does, so the reader's faults and those raised by
// hand give places of the same kind.
Error MessageWording::place(const sj::Value& where, Error e) const {
    e.message += sj::at_position(text, where.end);
    return e;
}

// Several kinds of message may share a field, and its key is then listed once. The names are
// views, so the keys must outlive the shape.
void ClientMessage::Shape::add_unique(std::vector<std::string_view>& names, std::string_view key) {
    if (std::find(names.begin(), names.end(), key) == names.end()) names.push_back(key);
}

void ClientMessage::Shape::add_member(std::string_view key) {
    add_unique(members_, key);
}

// Refuses in three steps: the text does not parse, the object lacks a single "type", or its value
// is no string. Whether the name is a known kind is left to the caller, who can place that fault
// with the returned end.
Result<ClientMessage::Type> ClientMessage::type() const {
    auto tree = parsed();
    if (!tree) return std::unexpected(tree.error());
    auto tag = read_record(**tree, kTaggedEnum, kTag);
    if (!tag) return std::unexpected(tag.error());
    const sj::Value& value = *tag->type;
    const std::string* name = value.as_string();
    if (!name)
        return std::unexpected(
            fault_at("invalid type: " + sj::describe(value) + ", expected variant identifier", value.end));
    return Type{*name, value.end};
}

Error ClientMessage::fault_at(std::string what, std::size_t end) const {
    return invalid(std::move(what) + sj::at_position(text_, end));
}

// The outcome is kept, a failure included, so type() and every read() share one parse. The tree is
// not replaced afterwards, which keeps the pointers handed out valid. No lock guards the first
// call, so a message belongs to one thread at a time.
Result<const sj::Value*> ClientMessage::parsed() const {
    if (!tree_) {
        const Shape& shape = shape_;
        auto keep = [&shape](std::span<const sj::PathStep> path) {
            // An array index gives an empty name, which among() then refuses to match.
            const auto named = [&path](std::size_t i) -> std::string_view {
                const auto* name = std::get_if<std::string>(&path[i]);
                return name ? std::string_view(*name) : std::string_view();
            };
            const auto among = [](const std::vector<std::string_view>& names, std::string_view name) {
                return !name.empty() && std::find(names.begin(), names.end(), name) != names.end();
            };
            // The test for an empty records_ is needed because an index or an empty key also gives
            // an empty name and would otherwise match a shape without records.
            const bool in_records = !shape.records_.empty() && named(0) == shape.records_;
            switch (path.size()) {
                case 1:
                    // Comes before the members test because the records field is listed there too,
                    // and a Shell would lose its elements. With records "items" and field "text":
                    // items and items[0] are Open, items[0].text is a Shell, and anything deeper
                    // is None.
                    if (in_records) return sj::Keep::Open;
                    return among(shape.members_, named(0)) ? sj::Keep::Shell : sj::Keep::None;
                case 2:
                    return in_records && std::holds_alternative<std::size_t>(path[1]) ? sj::Keep::Open
                                                                                      : sj::Keep::None;
                case 3:
                    return in_records && among(shape.record_members_, named(2)) ? sj::Keep::Shell
                                                                                : sj::Keep::None;
                default:
                    return sj::Keep::None;
            }
        };
        // The reader's own limit is the frame's: the websocket layer already bounds the message.
        tree_ = sj::parse_kept(
            text_, keep, nalvo::core::JsonLimits{.max_depth = sj::kMaxDepth, .max_bytes = text_.size()});
    }
    // The first star opens the optional, which is filled by now; what remains is the parse result,
    // either a fault or the tree.
    if (!*tree_) return std::unexpected(tree_->error());
    return &**tree_;
}

// Checks only that the value is an array. Its elements are not looked at, and the fault carries no
// place of its own.
Result<const sj::Value*> read_sequence(const sj::Value& v) {
    if (!v.as_array())
        return std::unexpected(invalid("invalid type: " + sj::describe(v) + ", expected a sequence"));
    return &v;
}

}  // namespace vqn::daemon
