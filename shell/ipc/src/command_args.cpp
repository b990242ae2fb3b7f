// The strict reader of command arguments and the argument error texts.
#include "shell/command_args.hpp"

#include <fmt/format.h>

#include <array>
#include <charconv>
#include <limits>

#include "core/json_record.hpp"

namespace nalvo::shell {

using nlohmann::json;

namespace {

// Turns the JSON arguments of a call into typed values without coercion, so a number in a string
// or a fraction where a whole number is wanted is refused with a text saying what came and what
// was expected. Call text is parsed first, then argument_member finds one key in the payload, and
// a reader checks the kind of the value before it extracts it. List and record readers are built
// from the single-value ones, and the wording functions put the place of a fault in front of its
// reason. Nothing here keeps state between calls.
constexpr std::string_view kWantText = "a string";
constexpr std::string_view kWantBoolean = "a boolean";
constexpr std::string_view kWantList = "a list";
constexpr std::string_view kWantChannel = "a channel";

std::unexpected<core::Error> invalid_type(const json& value, std::string_view wanted) {
    return core::fail(fmt::format("invalid type: got {}, expected {}", describe_json_value(value), wanted));
}

std::string invalid_length(std::size_t got, std::string_view record, std::size_t fields) {
    return fmt::format("invalid length {}, expected struct {} with {} elements", got, record, fields);
}

// Shared by the u16, u32 and u64 readers, with Max as the highest value accepted. A wrong kind
// gives "invalid type", while an integer outside the range gives "invalid value".
template <std::uint64_t Max>
[[nodiscard]] core::Result<std::uint64_t> read_unsigned(const json& value, std::string_view wanted) {
    std::uint64_t n = 0;
    // This test must come first, because is_number_integer is also true for unsigned values, and
    // one above the signed 64-bit maximum would then be read as signed.
    if (value.is_number_unsigned()) {
        n = value.get<std::uint64_t>();
    } else if (value.is_number_integer()) {
        // A non-negative number can still be stored as signed when the JSON was built in code
        // rather than parsed, so the sign is checked by value and not by storage type.
        const auto s = value.get<std::int64_t>();
        if (s < 0) return core::fail(fmt::format("invalid value: got integer {}, expected {}", s, wanted));
        n = static_cast<std::uint64_t>(s);
    } else {
        // Fractions and numbers too large for 64 bits arrive as floating point: never rounded.
        return invalid_type(value, wanted);
    }
    // With 65536 and the 16-bit limit of 65535 the text is "invalid value: got integer 65536,
    // expected an unsigned 16-bit integer". For the 64-bit limit this test is never true.
    if (n > Max) return core::fail(fmt::format("invalid value: got integer {}, expected {}", n, wanted));
    return n;
}

namespace record = core::json_record;
using record::field;

}  // namespace

// Scalars other than strings are shown with their value, but strings, arrays and objects only by
// kind, so page text of any length is not copied into an error.
std::string describe_json_value(const json& value) {
    switch (value.type()) {
        case json::value_t::null:
            return "null";
        case json::value_t::boolean:
            return value.get<bool>() ? "boolean true" : "boolean false";
        case json::value_t::number_integer:
            return fmt::format("integer {}", value.get<std::int64_t>());
        case json::value_t::number_unsigned:
            return fmt::format("integer {}", value.get<std::uint64_t>());
        case json::value_t::number_float:
            return fmt::format("number {}", value.get<double>());
        case json::value_t::string:
            return "a string";
        case json::value_t::array:
            return "an array";
        case json::value_t::object:
            return "an object";
        case json::value_t::binary:
            return "binary data";
        case json::value_t::discarded:
            break;
    }
    return "an invalid value";
}

core::Error ArgumentWording::not_a_record(const json& value, std::string_view record) {
    // invalid_type returns the unexpected wrapper that readers can return directly; error() takes
    // out the plain error wanted here.
    return invalid_type(value, fmt::format("struct {}", record)).error();
}
core::Error ArgumentWording::wrong_length(std::size_t got, std::string_view record, std::size_t fields) {
    return core::Error{invalid_length(got, record, fields)};
}
core::Error ArgumentWording::missing(std::string_view key) {
    return core::Error{fmt::format("missing field `{}`", key)};
}
core::Error ArgumentWording::duplicate(std::string_view key) {
    return missing(key);  // a parsed object has none
}
core::Error ArgumentWording::in_member(std::string_view key, const core::Error& e) {
    // Prefixes the inner reason, for example "field `name`: invalid type: got null, expected a
    // string".
    return core::Error{fmt::format("field `{}`: {}", key, e.message)};
}
core::Error ArgumentWording::in_element(std::size_t index, std::string_view key, const core::Error& e) {
    return core::Error{fmt::format("element {} (`{}`): {}", index, key, e.message)};
}

std::string list_element_fault(std::size_t index, const core::Error& e) {
    return fmt::format("element {}: {}", index, e.message);
}

core::Result<void> expect_list(const json& value) {
    if (!value.is_array()) return invalid_type(value, kWantList);
    return {};
}

core::Result<std::string> read_text(const json& value) {
    if (!value.is_string()) return invalid_type(value, kWantText);
    return value.get<std::string>();
}

core::Result<std::vector<std::string>> read_text_list(const json& value) {
    return read_argument_list<std::string, &read_text>(value);
}

core::Result<bool> read_boolean(const json& value) {
    if (!value.is_boolean()) return invalid_type(value, kWantBoolean);
    return value.get<bool>();
}

core::Result<std::uint16_t> read_u16(const json& value) {
    // The value is bounded before the narrowing cast below, so the cast loses no bits. The error
    // is wrapped again because the two result types differ.
    auto r = read_unsigned<std::numeric_limits<std::uint16_t>::max()>(value, "an unsigned 16-bit integer");
    if (!r) return std::unexpected(std::move(r.error()));
    return static_cast<std::uint16_t>(*r);
}

core::Result<std::uint32_t> read_u32(const json& value) {
    auto r = read_unsigned<std::numeric_limits<std::uint32_t>::max()>(value, "an unsigned 32-bit integer");
    if (!r) return std::unexpected(std::move(r.error()));
    return static_cast<std::uint32_t>(*r);
}

core::Result<std::uint64_t> read_u64(const json& value) {
    return read_unsigned<std::numeric_limits<std::uint64_t>::max()>(value, "an unsigned 64-bit integer");
}

// Accepts the channel prefix followed by nothing but decimal digits that fit in 32 bits. Leading
// zeros pass, so the prefix plus "007" gives 7, while 4294967296 is refused as out of range.
core::Result<std::uint32_t> read_channel_id(const json& value) {
    if (!value.is_string()) return invalid_type(value, kWantChannel);
    const auto& text = value.get_ref<const std::string&>();
    std::string_view digits(text);
    if (!digits.starts_with(kChannelArgPrefix))
        return core::fail("invalid value: got a string, expected a channel");
    digits.remove_prefix(kChannelArgPrefix.size());
    std::uint32_t id = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), id);
    // from_chars stops at the first character that is not a digit and still reports success, so
    // "12x" is caught only by comparing the end pointer. The empty test must precede front(),
    // which is undefined on an empty view.
    if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() || digits.front() == '+')
        return core::fail("invalid value: got a string, expected a channel");
    return id;
}

core::Result<Header> read_header(const json& value) {
    // Each entry ties a member of Header to its key and to the reader that checks it, so a new
    // field needs a new entry and a matching array size.
    static constexpr std::array<record::Field<json, Header>, 2> kFields{{
        field<&Header::name, &read_text>("name"),
        field<&Header::value, &read_text>("value"),
    }};
    return read_argument_record(value, "Header", kFields);
}

core::Result<std::vector<Header>> read_header_list(const json& value) {
    return read_argument_list<Header, &read_header>(value);
}

core::Result<json> parse_ipc_arguments(std::string_view text) {
    auto parsed = platform::parse_ipc_json(text, kMaxArgumentDepth);
    // Excess depth has its own text; every other parse failure is reported as not being JSON.
    if (!parsed)
        return core::fail(std::string(parsed.error() == platform::IpcJsonError::TooDeep ? kArgumentsTooDeep
                                                                                        : kArgumentsNotJson));
    return std::move(*parsed);
}

std::string argument_error(std::string_view command, std::string_view key, std::string_view reason) {
    return fmt::format("invalid args `{}` for command `{}`: {}", key, command, reason);
}

std::string missing_key_reason(std::string_view command, std::string_view key) {
    return fmt::format("command {} missing required key {}", command, key);
}

std::string bytes_payload_reason(std::string_view command, std::string_view key) {
    return fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload",
                       command, key);
}

namespace detail {

// Success with a null pointer means the key is absent, which includes a payload that is not a JSON
// object. A key present with the value null gives a non-null pointer instead, so callers can tell
// the two apart. The pointer refers into the payload and must not outlive it.
core::Result<const json*> argument_member(std::string_view command, std::string_view key,
                                          const platform::IpcPayload& payload) {
    // Raw bytes have no keys, so this is an error and not an absent key; the reason is wrapped
    // with the command and key by argument_error.
    if (std::holds_alternative<platform::RawBytes>(payload))
        return core::fail(core::Code::InvalidInput,
                          argument_error(command, key, bytes_payload_reason(command, key)));
    const auto* value = std::get_if<json>(&payload);
    if (!value || !value->is_object()) return nullptr;
    auto it = value->find(key);
    return it == value->end() ? nullptr : &*it;
}

}  // namespace detail

}  // namespace nalvo::shell
