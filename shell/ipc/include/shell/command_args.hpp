// Command arguments as the pages send them: the strict reader of argument values and records, the
// argument error texts, and the typed argument structs a command body reads.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "core/http.hpp"
#include "core/json_record.hpp"
#include "platform/ipc.hpp"

namespace nalvo::shell {

// ---- records ------------------------------------------------------------------------------------

// A header a page lists in its arguments: the client layer's own header record.
using Header = core::http::Header;

// The send handle is the window host's; commands hold it through their channel arguments.
using platform::Channel;

// A channel argument: the page's channel id and, when the window host is attached, its send handle.
struct ChannelArg {
    std::uint32_t id = 0;
    std::shared_ptr<Channel> sender;
};

// A page passes a channel as the text kChannelArgPrefix + its decimal id.
inline constexpr std::string_view kChannelArgPrefix = "__nalvo_channel__:";

// ---- the reader ---------------------------------------------------------------------------------
// Each reader gives the value or the reader's description of the fault, which becomes the reason
// of an argument error. Integers are never wrapped or rounded: a fraction, a negative number or one
// above the range is refused. Records are read from an object (unknown members ignored, a member of
// the wrong type refused, then the first missing required member named) or from an array of the
// fields in declaration order.

[[nodiscard]] core::Result<std::string> read_text(const nlohmann::json& value);
[[nodiscard]] core::Result<std::vector<std::string>> read_text_list(const nlohmann::json& value);
[[nodiscard]] core::Result<bool> read_boolean(const nlohmann::json& value);
[[nodiscard]] core::Result<std::uint16_t> read_u16(const nlohmann::json& value);
[[nodiscard]] core::Result<std::uint32_t> read_u32(const nlohmann::json& value);
[[nodiscard]] core::Result<std::uint64_t> read_u64(const nlohmann::json& value);
[[nodiscard]] core::Result<std::uint32_t> read_channel_id(const nlohmann::json& value);
[[nodiscard]] core::Result<Header> read_header(const nlohmann::json& value);
[[nodiscard]] core::Result<std::vector<Header>> read_header_list(const nlohmann::json& value);

// The argument records' wording, for the records each command family owns: members are read as
// the object lists them, and a record may come as an array of its fields that leaves out optional
// ones at its end.
struct ArgumentWording {
    static constexpr core::json_record::Order kOrder = core::json_record::Order::Document;
    static constexpr core::json_record::Arrays kArrays = core::json_record::Arrays::Prefix;
    static core::Error not_a_record(const nlohmann::json& value, std::string_view record);
    static core::Error wrong_length(std::size_t got, std::string_view record, std::size_t fields);
    static core::Error missing(std::string_view key);
    static core::Error duplicate(std::string_view key);
    static core::Error in_member(std::string_view key, const core::Error& e);
    static core::Error in_element(std::size_t index, std::string_view key, const core::Error& e);
};

// A record argument read from its field table in the argument wording ("struct Name" in faults).
template <class T, std::size_t N>
[[nodiscard]] core::Result<T> read_argument_record(
    const nlohmann::json& value, std::string_view name,
    const std::array<core::json_record::Field<nlohmann::json, T>, N>& fields) {
    return core::json_record::read_record<ArgumentWording>(value, name, fields);
}

// A list argument: every element read by Reader, the first failing one named by its index.
std::string list_element_fault(std::size_t index, const core::Error& e);
[[nodiscard]] core::Result<void> expect_list(const nlohmann::json& value);
template <class T, core::Result<T> (*Reader)(const nlohmann::json&)>
[[nodiscard]] core::Result<std::vector<T>> read_argument_list(const nlohmann::json& value) {
    if (auto list = expect_list(value); !list) return std::unexpected(std::move(list.error()));
    std::vector<T> out;
    out.reserve(value.size());
    for (std::size_t i = 0; i < value.size(); ++i) {
        auto r = Reader(value[i]);
        if (!r) return std::unexpected(core::reworded(r.error(), list_element_fault(i, r.error())));
        out.push_back(std::move(*r));
    }
    return out;
}

// A short description of a JSON value for fault texts; it never quotes a string's content.
std::string describe_json_value(const nlohmann::json& value);

// The page's arguments as JSON text, parsed without recursion limits being left to the stack: text
// nested deeper than kMaxArgumentDepth arrays and objects is refused before it is parsed (copying,
// comparing or writing such a value would recurse that deep).
inline constexpr std::size_t kMaxArgumentDepth = 256;
inline constexpr std::string_view kArgumentsTooDeep = "arguments nested too deeply";
inline constexpr std::string_view kArgumentsNotJson = "arguments are not valid JSON";
[[nodiscard]] core::Result<nlohmann::json> parse_ipc_arguments(std::string_view text);

// ---- argument errors ----------------------------------------------------------------------------

// "invalid args `key` for command `name`: reason"
std::string argument_error(std::string_view command, std::string_view key, std::string_view reason);
// "command name missing required key key"
std::string missing_key_reason(std::string_view command, std::string_view key);
// "command name expected a value for key key but the IPC call used a bytes payload"
std::string bytes_payload_reason(std::string_view command, std::string_view key);

enum class Presence : std::uint8_t { Required, Optional };

// Turns a channel id into a send handle; supplied by the window host.
using ChannelOpener = std::function<std::shared_ptr<Channel>(std::uint32_t id)>;

// ---- typed arguments ----------------------------------------------------------------------------
// A command's arguments are one struct; its field table names each key once, beside the member it
// fills. The value kind follows the member's type (text, text list, boolean, u16, u32, u64, channel,
// header list), a record gives its reader; a std::optional member is an optional argument (absent
// or null leaves it empty). Decoding keeps the table's order and stops at the first failing key.

template <class A>
struct ArgField {
    std::string_view key;
    Presence presence = Presence::Required;
    core::Result<void> (*read)(A& out, const nlohmann::json& value,
                               const ChannelOpener& open_channel) = nullptr;
    bool channel = false;  // the argument is a channel, so decoding needs the channel opener
};

// Whether any argument of the table is a channel.
template <class A, std::size_t N>
constexpr bool has_channel_argument(const std::array<ArgField<A>, N>& fields) {
    for (const auto& f : fields)
        if (f.channel) return true;
    return false;
}

// The arguments of a command that takes none.
struct NoArgs {};
inline constexpr std::array<ArgField<NoArgs>, 0> kNoArgs{};

namespace detail {

template <class M>
struct MemberOf;
template <class C, class T>
struct MemberOf<T C::*> {
    using Class = C;
    using Type = T;
};

template <class T>
struct Unoptional {
    using Type = T;
    static constexpr bool kOptional = false;
};
template <class T>
struct Unoptional<std::optional<T>> {
    using Type = T;
    static constexpr bool kOptional = true;
};

template <class T>
[[nodiscard]] core::Result<T> read_plain(const nlohmann::json& value) {
    if constexpr (std::is_same_v<T, std::string>)
        return read_text(value);
    else if constexpr (std::is_same_v<T, std::vector<std::string>>)
        return read_text_list(value);
    else if constexpr (std::is_same_v<T, bool>)
        return read_boolean(value);
    else if constexpr (std::is_same_v<T, std::uint16_t>)
        return read_u16(value);
    else if constexpr (std::is_same_v<T, std::uint32_t>)
        return read_u32(value);
    else if constexpr (std::is_same_v<T, std::uint64_t>)
        return read_u64(value);
    else if constexpr (std::is_same_v<T, std::vector<Header>>)
        return read_header_list(value);
    else
        static_assert(sizeof(T) == 0, "a record argument names its reader");
}

template <auto Member>
using ArgValueType = typename Unoptional<typename MemberOf<decltype(Member)>::Type>::Type;

}  // namespace detail

// One argument: the key and the member it fills; a record passes its reader as Reader.
template <auto Member, auto Reader = nullptr>
constexpr ArgField<typename detail::MemberOf<decltype(Member)>::Class> arg(std::string_view key) {
    using A = typename detail::MemberOf<decltype(Member)>::Class;
    using Value = detail::ArgValueType<Member>;
    constexpr bool kOptional =
        detail::Unoptional<typename detail::MemberOf<decltype(Member)>::Type>::kOptional;
    ArgField<A> field{key, kOptional ? Presence::Optional : Presence::Required, nullptr,
                      std::is_same_v<Value, ChannelArg>};
    field.read = [](A& out, const nlohmann::json& value,
                    const ChannelOpener& open_channel) -> core::Result<void> {
        if constexpr (std::is_same_v<Value, ChannelArg>) {
            auto id = read_channel_id(value);
            if (!id) return std::unexpected(std::move(id.error()));
            out.*Member = ChannelArg{*id, open_channel ? open_channel(*id) : nullptr};
            return {};
        } else {
            core::Result<Value> read = [&] {
                if constexpr (std::is_same_v<decltype(Reader), std::nullptr_t>)
                    return detail::read_plain<Value>(value);
                else
                    return Reader(value);
            }();
            if (!read) return std::unexpected(std::move(read.error()));
            out.*Member = std::move(*read);
            return {};
        }
    };
    return field;
}

namespace detail {
// Finds the member for `key` in the payload: the member, nullptr when absent, or the argument error
// text when the call cannot carry it (raw bytes).
[[nodiscard]] core::Result<const nlohmann::json*> argument_member(std::string_view command,
                                                                  std::string_view key,
                                                                  const platform::IpcPayload& payload);
}  // namespace detail

// Decodes a command's argument struct from the payload, field by field in table order, stopping at
// the first failing argument, whose full argument error text is the failure. Members not in the
// table are ignored. A payload that is not a JSON object makes every required key missing and every
// optional key absent; raw bytes fail at the first key of any kind.
template <class A, std::size_t N>
[[nodiscard]] core::Result<A> decode_typed_args(std::string_view command,
                                                const std::array<ArgField<A>, N>& fields,
                                                const platform::IpcPayload& payload,
                                                const ChannelOpener& open_channel = {}) {
    A out{};
    for (const auto& f : fields) {
        auto member = detail::argument_member(command, f.key, payload);
        if (!member) return std::unexpected(std::move(member.error()));
        const nlohmann::json* value = *member;
        if (f.presence == Presence::Optional && (!value || value->is_null())) continue;
        if (!value)
            return core::fail(core::Code::InvalidInput,
                              argument_error(command, f.key, missing_key_reason(command, f.key)));
        if (auto read = f.read(out, *value, open_channel); !read)
            return core::fail(core::Code::InvalidInput, argument_error(command, f.key, read.error().message));
    }
    return out;
}

}  // namespace nalvo::shell
