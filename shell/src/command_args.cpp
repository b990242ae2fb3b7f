// The strict reader of command arguments and the argument error texts.
#include "shell/command_args.hpp"

#include <fmt/format.h>

#include <array>
#include <charconv>
#include <limits>
#include <stdexcept>

#include "core/json_record.hpp"

namespace nalvo::shell {

using nlohmann::json;

namespace {

// Turns the payload of a command call into typed arguments, checked against the command's list of
// specs. decode_args walks the specs in order, read_arg picks the reader for the declared type,
// and wrap stores the result in the variant that the Args getters later read by key. Readers
// convert nothing between JSON types and return an error text about the value; list and record
// readers add the position, and decode_args adds the command and key. The first failure ends the
// decoding.
constexpr std::string_view kWantText = "a string";
constexpr std::string_view kWantBoolean = "a boolean";
constexpr std::string_view kWantList = "a list";
constexpr std::string_view kWantChannel = "a channel";

// For the number 5 where text is wanted: "invalid type: got integer 5, expected a string".
std::unexpected<core::Error> invalid_type(const json& value, std::string_view wanted) {
    return core::fail(fmt::format("invalid type: got {}, expected {}", describe_json_value(value), wanted));
}

// One element too few for a header reads "invalid length 1, expected struct Header with 2
// elements".
std::string invalid_length(std::size_t got, std::string_view record, std::size_t fields) {
    return fmt::format("invalid length {}, expected struct {} with {} elements", got, record, fields);
}

// Max is inclusive. With the 16-bit limit 65535 passes, while 65536 and -1 fail as "invalid
// value", the right kind of number but out of range. 3.0 fails as "invalid type", since it is held
// as floating point.
template <std::uint64_t Max>
[[nodiscard]] core::Result<std::uint64_t> read_unsigned(const json& value, std::string_view wanted) {
    std::uint64_t n = 0;
    // Must be tested before is_number_integer, which is true for unsigned values too: reading one
    // above the signed 64-bit maximum as signed would turn it negative.
    if (value.is_number_unsigned()) {
        n = value.get<std::uint64_t>();
    } else if (value.is_number_integer()) {
        const auto s = value.get<std::int64_t>();
        if (s < 0) return core::fail(fmt::format("invalid value: got integer {}, expected {}", s, wanted));
        n = static_cast<std::uint64_t>(s);
    } else {
        // Fractions and numbers too large for 64 bits arrive as floating point: never rounded.
        return invalid_type(value, wanted);
    }
    if (n > Max) return core::fail(fmt::format("invalid value: got integer {}, expected {}", n, wanted));
    return n;
}

namespace record = core::json_record;

// The argument records' wording: members are read as the object lists them, and a record may come
// as an array of its fields that leaves out optional ones at its end.
struct ArgumentWording {
    static constexpr record::Order kOrder = record::Order::Document;
    static constexpr record::Arrays kArrays = record::Arrays::Prefix;
    // invalid_type returns a std::unexpected, while this hook has to return the bare error, hence
    // the call to error().
    static core::Error not_a_record(const json& value, std::string_view record) {
        return invalid_type(value, fmt::format("struct {}", record)).error();
    }
    static core::Error wrong_length(std::size_t got, std::string_view record, std::size_t fields) {
        return core::Error{invalid_length(got, record, fields)};
    }
    static core::Error missing(std::string_view key) {
        return core::Error{fmt::format("missing field `{}`", key)};
    }
    static core::Error duplicate(std::string_view key) { return missing(key); }  // a parsed object has none
    static core::Error in_member(std::string_view key, const core::Error& e) {
        return core::Error{fmt::format("field `{}`: {}", key, e.message)};
    }
    // The array form has no keys in the input, so the text gives the index together with the name
    // of the field expected there.
    static core::Error in_element(std::size_t index, std::string_view key, const core::Error& e) {
        return core::Error{fmt::format("element {} (`{}`): {}", index, key, e.message)};
    }
};

// Binds the shared record reader to ArgumentWording, so the record readers below differ just in
// their name and field table.
template <class T, std::size_t N>
core::Result<T> read_record(const json& value, std::string_view name,
                            const std::array<record::Field<json, T>, N>& fields) {
    return record::read_record<ArgumentWording>(value, name, fields);
}

using record::field;
using record::optional_field;

// The element reader is a template argument, which lets a list reader stand in a constexpr field
// table, as read_dossier_export does. An empty array gives an empty vector. The first bad element
// ends the read: [5] read as a text list fails with "element 0: invalid type: got integer 5,
// expected a string".
template <class T, core::Result<T> (*Reader)(const json&)>
[[nodiscard]] core::Result<std::vector<T>> read_list(const json& value) {
    if (!value.is_array()) return invalid_type(value, kWantList);
    std::vector<T> out;
    out.reserve(value.size());
    for (std::size_t i = 0; i < value.size(); ++i) {
        auto r = Reader(value[i]);
        if (!r)
            return std::unexpected(
                core::reworded(r.error(), fmt::format("element {}: {}", i, r.error().message)));
        out.push_back(std::move(*r));
    }
    return out;
}

[[nodiscard]] core::Result<ExportFile> read_export_file(const json& value) {
    static constexpr std::array<record::Field<json, ExportFile>, 2> kFields{{
        field<&ExportFile::rel, &read_text>("rel"),
        field<&ExportFile::dest, &read_text>("dest"),
    }};
    return read_record(value, "ExportFile", kFields);
}

// The row order is also the array form's order: dest first, then content.
[[nodiscard]] core::Result<ExportText> read_export_text(const json& value) {
    static constexpr std::array<record::Field<json, ExportText>, 2> kFields{{
        field<&ExportText::dest, &read_text>("dest"),
        field<&ExportText::content, &read_text>("content"),
    }};
    return read_record(value, "ExportText", kFields);
}

}  // namespace

// Wording for error texts. Numbers and booleans are quoted with their value; strings, arrays and
// objects are named by kind alone, so their content, which may be long, stays out of the message.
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
        // Leaves the switch for the return below. There is no default label, so a compiler can
        // warn when a type is left out.
        case json::value_t::discarded:
            break;
    }
    return "an invalid value";
}

// An empty string is accepted; a number or null is not converted to text.
core::Result<std::string> read_text(const json& value) {
    if (!value.is_string()) return invalid_type(value, kWantText);
    return value.get<std::string>();
}

core::Result<std::vector<std::string>> read_text_list(const json& value) {
    return read_list<std::string, &read_text>(value);
}

// Takes true and false alone; 0, 1 and "true" are type errors.
core::Result<bool> read_boolean(const json& value) {
    if (!value.is_boolean()) return invalid_type(value, kWantBoolean);
    return value.get<bool>();
}

core::Result<std::uint16_t> read_u16(const json& value) {
    auto r = read_unsigned<std::numeric_limits<std::uint16_t>::max()>(value, "an unsigned 16-bit integer");
    if (!r) return std::unexpected(std::move(r.error()));
    // The narrowing loses nothing, because read_unsigned has already refused anything above the
    // 16-bit maximum.
    return static_cast<std::uint16_t>(*r);
}

core::Result<std::uint32_t> read_u32(const json& value) {
    auto r = read_unsigned<std::numeric_limits<std::uint32_t>::max()>(value, "an unsigned 32-bit integer");
    if (!r) return std::unexpected(std::move(r.error()));
    return static_cast<std::uint32_t>(*r);
}

// The limit equals the type's own maximum, so the range check cannot fail here; negative numbers
// and fractions are still refused.
core::Result<std::uint64_t> read_u64(const json& value) {
    return read_unsigned<std::numeric_limits<std::uint64_t>::max()>(value, "an unsigned 64-bit integer");
}

// A channel travels as a string: kChannelArgPrefix followed by its decimal id, so the prefix plus
// "7" gives 7. A value that is not a string is a type error, while a string of another form gets
// the "invalid value" text.
core::Result<std::uint32_t> read_channel_id(const json& value) {
    if (!value.is_string()) return invalid_type(value, kWantChannel);
    const auto& text = value.get_ref<const std::string&>();
    std::string_view digits(text);
    if (!digits.starts_with(kChannelArgPrefix))
        return core::fail("invalid value: got a string, expected a channel");
    digits.remove_prefix(kChannelArgPrefix.size());
    std::uint32_t id = 0;
    // from_chars skips no blanks and reports overflow, so 4294967296 fails through ec. It stops at
    // the first character that is no digit, so "7x" is caught by comparing end with the end of the
    // text.
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), id);
    // empty() has to come before front(), which must not be called on an empty view.
    if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() || digits.front() == '+')
        return core::fail("invalid value: got a string, expected a channel");
    return id;
}

core::Result<Header> read_header(const json& value) {
    static constexpr std::array<record::Field<json, Header>, 2> kFields{{
        field<&Header::name, &read_text>("name"),
        field<&Header::value, &read_text>("value"),
    }};
    return read_record(value, "Header", kFields);
}

core::Result<std::vector<Header>> read_header_list(const json& value) {
    return read_list<Header, &read_header>(value);
}

// The four fields are all required, so the array form needs four elements, in the order of the
// table.
core::Result<AgentContext> read_agent_context(const json& value) {
    static constexpr std::array<record::Field<json, AgentContext>, 4> kFields{{
        field<&AgentContext::project_id, &read_text>("projectId"),
        field<&AgentContext::project_name, &read_text>("projectName"),
        field<&AgentContext::region_id, &read_text>("regionId"),
        field<&AgentContext::region_name, &read_text>("regionName"),
    }};
    return read_record(value, "AgentContext", kFields);
}

// An array may drop just the optional fields at its end. The last required one, cloud, is fifth,
// so arrays of five to nine elements fit. logoutPath is optional too but stands before cloud, so
// an array cannot leave out its place.
core::Result<VqnsConfig> read_vqns_config(const json& value) {
    // Declaration order is the array form's element order; the required keys are then checked in
    // this order too: iam, loginPath, refreshPath, cloud.
    static constexpr std::array<record::Field<json, VqnsConfig>, 9> kFields{{
        field<&VqnsConfig::iam, &read_text>("iam"),
        field<&VqnsConfig::login_path, &read_text>("loginPath"),
        field<&VqnsConfig::refresh_path, &read_text>("refreshPath"),
        optional_field<&VqnsConfig::logout_path, &read_text>("logoutPath"),
        field<&VqnsConfig::cloud, &read_text>("cloud"),
        optional_field<&VqnsConfig::audit, &read_text>("audit"),
        optional_field<&VqnsConfig::migration, &read_text>("migration"),
        optional_field<&VqnsConfig::business, &read_text>("business"),
        optional_field<&VqnsConfig::mfa_path, &read_text>("mfaPath"),
    }};
    return read_record(value, "VqnsConfig", kFields);
}

// files and texts must both be given, but either may be an empty list.
core::Result<DossierExport> read_dossier_export(const json& value) {
    static constexpr std::array<record::Field<json, DossierExport>, 3> kFields{{
        field<&DossierExport::folder, &read_text>("folder"),
        field<&DossierExport::files, &read_list<ExportFile, &read_export_file>>("files"),
        field<&DossierExport::texts, &read_list<ExportText, &read_export_text>>("texts"),
    }};
    return read_record(value, "DossierExport", kFields);
}

// Nesting beyond kMaxArgumentDepth has its own text; any other parse failure is reported as not
// being JSON.
core::Result<json> parse_ipc_arguments(std::string_view text) {
    auto parsed = platform::parse_ipc_json(text, kMaxArgumentDepth);
    if (!parsed)
        return core::fail(std::string(parsed.error() == platform::IpcJsonError::TooDeep ? kArgumentsTooDeep
                                                                                        : kArgumentsNotJson));
    return std::move(*parsed);
}

// The text names the key before the command, the reverse of the parameters. With
// missing_key_reason, key path and command open it reads "invalid args `path` for command `open`:
// command open missing required key path".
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

// A linear search. An undeclared key is a mistake in the calling code, not in the page's input, so
// it throws instead of returning an error.
const ArgValue& Args::at(std::string_view key) const {
    for (const auto& [k, v] : values_)
        if (k == key) return v;
    throw std::out_of_range(fmt::format("argument {} was not declared", key));
}

// Null means that an optional argument was absent or null; an empty string gives a valid pointer.
// The pointer leads into this Args object and must not outlive it. A key declared with a type not
// stored as text makes std::get throw.
const std::string* Args::opt_text(std::string_view key) const {
    const auto& v = at(key);
    if (std::holds_alternative<std::monostate>(v)) return nullptr;
    return &std::get<std::string>(v);
}

// Keeps an argument left out (nullopt) apart from an explicit false.
std::optional<bool> Args::opt_boolean(std::string_view key) const {
    const auto& v = at(key);
    if (std::holds_alternative<std::monostate>(v)) return std::nullopt;
    return std::get<bool>(v);
}

// Returns a copy. An absent list and an empty one look the same here; present tells them apart.
std::vector<Header> Args::headers(std::string_view key) const {
    const auto& v = at(key);
    if (std::holds_alternative<std::monostate>(v)) return {};
    return std::get<std::vector<Header>>(v);
}

bool Args::present(std::string_view key) const {
    return !std::holds_alternative<std::monostate>(at(key));
}

namespace {

// Lifts a reader's result into the variant. 16-bit and 32-bit integers are widened, so the three
// integer types share the std::uint64_t alternative and a getter must ask for that one.
template <class T>
[[nodiscard]] core::Result<ArgValue> wrap(core::Result<T> r) {
    if (!r) return std::unexpected(std::move(r.error()));
    if constexpr (std::is_same_v<T, std::uint16_t> || std::is_same_v<T, std::uint32_t>)
        return ArgValue(static_cast<std::uint64_t>(*r));
    else
        return ArgValue(std::move(*r));
}

[[nodiscard]] core::Result<ArgValue> read_arg(ArgType type, const json& value,
                                              const ChannelOpener& open_channel) {
    switch (type) {
        case ArgType::Text:
            return wrap(read_text(value));
        case ArgType::TextList:
            return wrap(read_text_list(value));
        case ArgType::Boolean:
            return wrap(read_boolean(value));
        case ArgType::U16:
            return wrap(read_u16(value));
        case ArgType::U32:
            return wrap(read_u32(value));
        case ArgType::U64:
            return wrap(read_u64(value));
        case ArgType::Channel: {
            auto id = read_channel_id(value);
            if (!id) return std::unexpected(std::move(id.error()));
            // The opener runs after the id has been read successfully. Without an opener the
            // argument still carries the id, with a null channel.
            ChannelArg arg{*id, open_channel ? open_channel(*id) : nullptr};
            return ArgValue(std::move(arg));
        }
        case ArgType::HeaderList:
            return wrap(read_header_list(value));
        case ArgType::AgentContext:
            return wrap(read_agent_context(value));
        case ArgType::VqnsConfig:
            return wrap(read_vqns_config(value));
        case ArgType::DossierExport:
            return wrap(read_dossier_export(value));
    }
    // Reached when type holds a value outside the enumerators handled above.
    return core::fail("unknown argument type");
}

}  // namespace

// Walks the specs, not the payload, so members that no spec names are ignored. The first argument
// that fails decides the error, which has the code InvalidInput.
core::Result<Args> decode_args(std::string_view command, std::span<const ArgSpec> specs,
                               const platform::IpcPayload& payload, const ChannelOpener& open_channel) {
    Args args;
    const json* object = nullptr;
    const bool raw = std::holds_alternative<platform::RawBytes>(payload);
    // A JSON payload that is not an object leaves this null: optional arguments then count as
    // absent, and the first required one is reported as missing.
    if (const auto* value = std::get_if<json>(&payload); value && value->is_object()) object = value;
    for (const auto& spec : specs) {
        // Tested inside the loop, so a bytes payload fails at the first declared argument, even an
        // optional one, while a command without arguments accepts it.
        if (raw)
            return core::fail(core::Code::InvalidInput,
                              argument_error(command, spec.key, bytes_payload_reason(command, spec.key)));
        const json* member = nullptr;
        if (object) {
            auto it = object->find(spec.key);
            if (it != object->end()) member = &*it;
        }
        // For an optional argument null means the same as absent. A required null goes on to its
        // reader, which reports it as the wrong type.
        if (spec.presence == Presence::Optional && (!member || member->is_null())) {
            // The empty marker is stored so that at() finds the key; skipping it would make the
            // getters throw for a declared argument.
            args.add(spec.key, std::monostate{});
            continue;
        }
        if (!member)
            return core::fail(core::Code::InvalidInput,
                              argument_error(command, spec.key, missing_key_reason(command, spec.key)));
        auto value = read_arg(spec.type, *member, open_channel);
        if (!value)
            return core::fail(core::Code::InvalidInput,
                              argument_error(command, spec.key, value.error().message));
        args.add(spec.key, std::move(*value));
    }
    return args;
}

}  // namespace nalvo::shell
