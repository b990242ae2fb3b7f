// What the cloud tools share: the tool class they are all made of, the lenient argument readers,
// the name look-up, field picking, the service-mode reference resolver and the risk of a new rule.
#include <boost/asio/ip/address.hpp>
#include <boost/system/error_code.hpp>

#include "cloud_tool.hpp"
#include "core/json.hpp"
#include "core/text.hpp"
#include "core/unicode.hpp"
#include "vqn-openstack/project_resources.hpp"

namespace vqn::agent {

using nalvo::core::Code;
using nalvo::core::json_get;
using nalvo::core::json_text;

namespace detail {
namespace {

class CloudTool final : public Tool {
public:
    // The entry is copied and the client handle moved into the tool, so the caller's entry need
    // not outlive it.
    CloudTool(const CloudToolEntry& entry, ClientHandle client) : entry_(entry), client_(std::move(client)) {}

    std::string_view name() const override { return entry_.name; }
    std::string_view description() const override { return entry_.description; }
    json parameters() const override { return entry_.schema(); }
    // The risk depends on the arguments of the particular call: one tool can be Medium for one set
    // of arguments and High for another, as security_group_rule_create_risk shows.
    Risk risk(const json& arguments) const override { return entry_.risk(arguments); }

    boost::asio::awaitable<Result<json>> call(json arguments) const override {
        // Both are copied before the first suspension: the call keeps the client alive by itself.
        ClientHandle client = client_;
        CallFn run = entry_.call;
        // The wrapped function gets a plain reference to the client. It stays valid because this
        // coroutine's frame holds the local handle until the awaited call has finished.
        co_return co_await run(*client, std::move(arguments));
    }

private:
    CloudToolEntry entry_;
    ClientHandle client_;
};

}  // namespace

ToolHandle make_cloud_tool(const CloudToolEntry& entry, ClientHandle client) {
    return std::make_shared<const CloudTool>(entry, std::move(client));
}

json no_arguments_schema() {
    return {{"type", "object"}, {"properties", json::object()}};
}

json string_schema() {
    return {{"type", "string"}};
}

std::unexpected<Error> invalid(std::string message) {
    return nalvo::core::fail(Code::InvalidInput, std::move(message));
}

}  // namespace detail

using detail::invalid;

// ---- readers ------------------------------------------------------------------------------------

Result<std::string> required_str_param(const json& arguments, std::string_view key) {
    // An absent key and a value that is not text end in the same error. An empty string passes
    // here, so readers that need content check for it themselves.
    const std::string* text = json_text(json_get(arguments, key));
    if (!text) return invalid(std::string(kMsgMissingParamPrefix) + std::string(key) + "'");
    return *text;
}

// Trims first and measures afterwards, so outer white space does not count towards the limit, and
// what is returned is the trimmed name. The limit is in Unicode scalars, not bytes: 80 letters of
// three UTF-8 bytes each make 240 bytes and still pass.
Result<std::string> resource_name_param(const json& arguments) {
    auto name = required_str_param(arguments, "name");
    if (!name) return name;
    const std::string_view trimmed = nalvo::core::unicode::trim(*name);
    if (trimmed.empty() || nalvo::core::unicode::scalar_count(trimmed) > 80)
        return invalid(std::string(kMsgBadName));
    std::size_t pos = 0;
    // next_scalar moves pos forward, which is what ends the loop. Decoding whole scalars matters
    // for the range 0x7F to 0x9F: a bytewise test would also hit continuation bytes of ordinary
    // accented letters.
    while (pos < trimmed.size()) {
        const char32_t c = nalvo::core::unicode::next_scalar(trimmed, pos);
        if (c <= 0x1F || (c >= 0x7F && c <= 0x9F)) return invalid(std::string(kMsgBadName));
    }
    return std::string(trimmed);
}

// Accepts 1 to 64 ASCII letters, digits and hyphens, so a 36-character UUID passes while a slash,
// a dot or a space fails. Nothing is trimmed: an id with a leading blank is refused, not repaired.
Result<std::string> id_param(const json& arguments, std::string_view key) {
    auto id = required_str_param(arguments, key);
    if (!id) return id;
    const bool ok = !id->empty() && id->size() <= 64 && std::all_of(id->begin(), id->end(), [](char c) {
        return nalvo::core::text::is_ascii_alnum(c) || c == '-';
    });
    if (!ok) return invalid(std::string(kMsgParamPrefix) + std::string(key) + std::string(kMsgNotAnIdSuffix));
    return id;
}

// Keeps two cases apart: nullopt means the key held no text, while a text of white space alone
// comes back as an empty string. Callers that treat both as "not given" must test for both.
std::optional<std::string> trim_opt_str(const json& arguments, std::string_view key) {
    const std::string* text = json_text(json_get(arguments, key));
    if (!text) return std::nullopt;
    return std::string(nalvo::core::unicode::trim(*text));
}

// ---- look-ups -----------------------------------------------------------------------------------

boost::asio::awaitable<Result<std::optional<json>>> find_existing_by_name(OpenStackClient& client,
                                                                          std::string path,
                                                                          std::string list_key,
                                                                          std::string name) {
    // The strings are taken by value and moved on, so they live in the coroutine frame across
    // suspensions. The client is only a reference and must be kept alive by the caller, as
    // CloudTool::call does with its handle.
    co_return co_await openstack::find_by_name(client, std::move(path), std::move(list_key), std::move(name));
}

// Builds one object per element of the list under key, in the same order. Each requested field is
// written to each object, even when the element lacks it, so the results all have the same shape.
json pick_fields(const json& answer, std::string_view key, std::initializer_list<std::string_view> fields) {
    json out = json::array();
    for (const auto& element : openstack::json_array_field(answer, key)) {
        json picked = json::object();
        for (auto field : fields) picked[std::string(field)] = json_get(element, field);
        out.push_back(std::move(picked));
    }
    return out;
}

boost::asio::awaitable<Result<std::string>> resolve_service_ref(OpenStackClient& client, std::string kind,
                                                                std::string reference) {
    // This test has to come before the dereference of client.vqns() below, which is meant for
    // service mode only.
    if (!client.is_service_mode())
        co_return nalvo::core::fail(Code::Internal, "service references exist only in service mode");
    co_return co_await openstack::vqns_find_in_project(*client.vqns(), std::move(kind), std::move(reference));
}

// ---- rule risk ----------------------------------------------------------------------------------

namespace {

// The prefix length of "address/length" when both parts read as such (the length within the
// address family's bits); a bare address is one host. Nothing for anything else.
std::optional<unsigned> cidr_prefix_length(std::string_view text) {
    // Without a slash the position is npos, and substr(0, npos) yields the whole text, so a bare
    // address and an address with a length share the same parsing.
    const std::size_t slash = text.find('/');
    boost::system::error_code ec;
    // The overload with an error code reports a malformed address through ec; the one without it
    // would throw.
    const auto address = boost::asio::ip::make_address(std::string(text.substr(0, slash)), ec);
    if (ec) return std::nullopt;
    const unsigned bits = address.is_v4() ? 32 : 128;
    if (slash == std::string_view::npos) return bits;
    const std::string_view length = text.substr(slash + 1);
    if (length.empty() || length.size() > 3) return std::nullopt;
    unsigned value = 0;
    for (char c : length) {
        if (!nalvo::core::text::is_ascii_digit(c)) return std::nullopt;
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value > bits) return std::nullopt;
    return value;
}

}  // namespace

bool remote_prefix_open(std::string_view prefix) {
    // A prefix that does not read as one counts as the whole world: nothing narrows the rule.
    const std::optional<unsigned> length = cidr_prefix_length(prefix);
    return !length || *length == 0;
}

Risk security_group_rule_create_risk(const json& arguments) {
    const std::string* direction = json_text(json_get(arguments, "direction"));
    const bool ingress = !direction || *direction == "ingress";
    const std::string* prefix = json_text(json_get(arguments, "remote_ip_prefix"));
    const bool open = !prefix || remote_prefix_open(*prefix);
    return ingress && open ? Risk::High : Risk::Medium;
}

// ---- all of them --------------------------------------------------------------------------------

std::vector<ToolHandle> cloud_tools(const ClientHandle& client) {
    // Each factory receives the same client handle, so the whole set works on one client. A new
    // tool becomes part of the set only when its factory is added here.
    return {
        servers_list_tool(client),
        resources_list_tool(client),
        security_groups_list_tool(client),
        network_create_tool(client),
        subnet_create_tool(client),
        router_create_tool(client),
        security_group_create_tool(client),
        security_group_rule_create_tool(client),
        security_group_rule_delete_tool(client),
        server_create_tool(client),
        server_delete_tool(client),
        project_list_tool(client),
        project_inventory_tool(client),
        project_create_tool(client),
        project_switch_tool(client),
    };
}

}  // namespace vqn::agent
