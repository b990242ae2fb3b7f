// Command arguments as the pages send them: the strict reader of argument values and records, the
// argument error texts, and the decoded argument set a command body reads.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/error.hpp"
#include "platform/ipc.hpp"

namespace nalvo::shell {

// ---- records ------------------------------------------------------------------------------------

struct Header {
    std::string name;
    std::string value;
    friend bool operator==(const Header&, const Header&) = default;
};

struct AgentContext {
    std::string project_id;
    std::string project_name;
    std::string region_id;
    std::string region_name;
    friend bool operator==(const AgentContext&, const AgentContext&) = default;
};

// The service addresses a page hands in; not set is the empty text.
struct VqnsConfig {
    std::string iam;
    std::string login_path;
    std::string refresh_path;
    std::string logout_path;
    std::string cloud;
    std::string audit;
    std::string migration;
    std::string business;
    std::string mfa_path;
    friend bool operator==(const VqnsConfig&, const VqnsConfig&) = default;
};

struct ExportFile {
    std::string rel;
    std::string dest;
    friend bool operator==(const ExportFile&, const ExportFile&) = default;
};

struct ExportText {
    std::string dest;
    std::string content;
    friend bool operator==(const ExportText&, const ExportText&) = default;
};

struct DossierExport {
    std::string folder;
    std::vector<ExportFile> files;
    std::vector<ExportText> texts;
    friend bool operator==(const DossierExport&, const DossierExport&) = default;
};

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
[[nodiscard]] core::Result<AgentContext> read_agent_context(const nlohmann::json& value);
// The record is called "struct VqnsConfig"; its array form has 9 elements.
[[nodiscard]] core::Result<VqnsConfig> read_vqns_config(const nlohmann::json& value);
[[nodiscard]] core::Result<DossierExport> read_dossier_export(const nlohmann::json& value);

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

// ---- argument tables ---------------------------------------------------------------------------

enum class ArgType : std::uint8_t {
    Text,
    TextList,
    Boolean,
    U16,
    U32,
    U64,
    Channel,
    HeaderList,
    AgentContext,
    VqnsConfig,
    DossierExport,
};

enum class Presence : std::uint8_t { Required, Optional };

struct ArgSpec {
    std::string_view key;
    ArgType type;
    Presence presence = Presence::Required;
};

using ArgValue = std::variant<std::monostate, std::string, std::vector<std::string>, bool, std::uint64_t,
                              ChannelArg, std::vector<Header>, AgentContext, VqnsConfig, DossierExport>;

// The decoded arguments of one call, by key. A body asks only for keys its command declares; asking
// for an undeclared key or the wrong type is a programming error and throws, which the dispatcher's
// boundary turns into the call's error answer.
class Args {
public:
    void add(std::string_view key, ArgValue value) { values_.emplace_back(key, std::move(value)); }

    const std::string& text(std::string_view key) const { return std::get<std::string>(at(key)); }
    // nullptr when the optional argument is absent.
    const std::string* opt_text(std::string_view key) const;
    const std::vector<std::string>& text_list(std::string_view key) const {
        return std::get<std::vector<std::string>>(at(key));
    }
    bool boolean(std::string_view key) const { return std::get<bool>(at(key)); }
    std::optional<bool> opt_boolean(std::string_view key) const;
    std::uint16_t u16(std::string_view key) const {
        return static_cast<std::uint16_t>(std::get<std::uint64_t>(at(key)));
    }
    std::uint32_t u32(std::string_view key) const {
        return static_cast<std::uint32_t>(std::get<std::uint64_t>(at(key)));
    }
    std::uint64_t u64(std::string_view key) const { return std::get<std::uint64_t>(at(key)); }
    const ChannelArg& channel(std::string_view key) const { return std::get<ChannelArg>(at(key)); }
    // An absent optional list reads as empty.
    std::vector<Header> headers(std::string_view key) const;
    const AgentContext& agent_context(std::string_view key) const { return std::get<AgentContext>(at(key)); }
    const VqnsConfig& vqns_config(std::string_view key) const { return std::get<VqnsConfig>(at(key)); }
    const DossierExport& dossier(std::string_view key) const { return std::get<DossierExport>(at(key)); }

    bool present(std::string_view key) const;
    std::size_t size() const { return values_.size(); }

private:
    const ArgValue& at(std::string_view key) const;
    std::vector<std::pair<std::string_view, ArgValue>> values_;
};

// Turns a channel id into a send handle; supplied by the window host.
using ChannelOpener = std::function<std::shared_ptr<Channel>(std::uint32_t id)>;

// Decodes `specs` in order from the payload, stopping at the first failing argument, whose full
// argument error text is the failure. Members not in `specs` are ignored. A payload that is not a
// JSON object makes every required key missing and every optional key absent; raw bytes fail at
// the first key of any kind.
[[nodiscard]] core::Result<Args> decode_args(std::string_view command, std::span<const ArgSpec> specs,
                                             const platform::IpcPayload& payload,
                                             const ChannelOpener& open_channel = {});

}  // namespace nalvo::shell
