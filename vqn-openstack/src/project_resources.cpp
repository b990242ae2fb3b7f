// Project resources: creation with its look-ups for what already exists (by name, subnets by CIDR
// within their network) and the build wait of a new server, ownership-checked deletion (a router
// is emptied first), and the listing of everything the project holds.
#include "vqn-openstack/project_resources.hpp"

#include <algorithm>

#include "core/codec.hpp"
#include "core/json.hpp"
#include "core/text.hpp"
#include "core/unicode.hpp"
#include "vqn-openstack/records.hpp"
#include "vqn-openstack/vqns_records.hpp"
#include "vqn-openstack/writes.hpp"

namespace vqn::openstack {

using nalvo::core::Code;
using nalvo::core::fail;
using nalvo::core::json_get;
using nalvo::core::json_text;
using nalvo::core::pass_error;

namespace {

// empty_router matches this as a prefix and router_subnets as the whole value.
constexpr const char* kRouterInterfaceOwner = "network:router_interface";
constexpr const char* kStatusError = "ERROR";
constexpr const char* kStatusUnknown = "UNKNOWN";
// The longest prefix accepted is 30, which leaves two address bits, or four addresses; 31 and 32
// are refused.
constexpr std::size_t kMaxCidrPrefix = 30;

// Shared by creation and deletion, so both answer an unsupported kind with the same text and list
// of kinds.
std::unexpected<Error> unknown_kind(const std::string& kind) {
    return fail(Code::InvalidInput, kMsgUnknownKindPrefix + kind + kMsgUnknownKindMiddle + kKindList + ")");
}

// A member that is a text, trimmed; nothing when missing, of another type or blank.
std::optional<std::string> text_param(const json& params, const char* key) {
    const std::string* text = json_text(json_get(params, key));
    if (!text) return std::nullopt;
    const std::string_view trimmed = nalvo::core::unicode::trim(*text);
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
}

// Since text_param drops blank and non-text values, both are reported as a missing parameter, just
// like an absent one.
Result<std::string> required_param(const json& params, const char* key) {
    auto value = text_param(params, key);
    if (!value) return fail(Code::InvalidInput, kMsgMissingPrefix + std::string(key));
    return std::move(*value);
}

// validate_name sees the trimmed text, and callers must go on with the returned value, not with
// the raw parameter.
Result<std::string> required_name(const json& params) {
    auto name = required_param(params, "name");
    if (!name) return name;
    return validate_name(*name);
}

// For parameters that have to be plain ids; names that may be free text go through required_param
// or required_name.
Result<std::string> required_id(const json& params, const char* key) {
    auto id = required_param(params, key);
    if (!id) return id;
    return is_plain_id(*id);
}

// Decimal digits only, no sign and no leading zero, at most `max`.
bool decimal_up_to(std::string_view text, std::size_t max) {
    // Three digits are enough for both limits in use, 255 and 30, and keep the sum far from
    // overflow.
    if (text.empty() || text.size() > 3) return false;
    // A lone "0" passes, while "00" and "01" do not, so each number has exactly one accepted
    // spelling.
    if (text.size() > 1 && text.front() == '0') return false;
    std::size_t value = 0;
    for (char c : text) {
        if (!nalvo::core::text::is_ascii_digit(c)) return false;
        // Shifts the earlier digits up by ten: "255" runs through 2, 25 and 255 and passes a limit
        // of 255, while "256" ends one above it.
        value = value * 10 + static_cast<std::size_t>(c - '0');
    }
    return value <= max;
}

// An IPv4 address in dotted decimal, "/", and a prefix length from 0 to 30.
bool is_ipv4_cidr(std::string_view cidr) {
    const std::size_t slash = cidr.find('/');
    if (slash == std::string_view::npos) return false;
    const std::string_view address = cidr.substr(0, slash);
    // Four parts of three digits with three dots make 15 characters, so anything longer cannot be
    // an address.
    if (address.size() > 15) return false;
    std::size_t parts = 0;
    std::size_t start = 0;
    // Each round reads the text up to the next dot, or to the end when there is none. An empty
    // part, as left by a doubled or trailing dot, fails in decimal_up_to.
    while (true) {
        const std::size_t dot = address.find('.', start);
        const std::string_view part =
            address.substr(start, dot == std::string_view::npos ? dot : dot - start);
        if (!decimal_up_to(part, 255)) return false;
        ++parts;
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    // Exactly four parts are needed, so three parts fail even when each is in range. The rest
    // after the first slash must be a number by itself: "24" passes, while "", "31" and "24/1"
    // fail.
    return parts == 4 && decimal_up_to(cidr.substr(slash + 1), kMaxCidrPrefix);
}

// Lets create_router hold a missing router id as "", which is then put to validate_resource_id
// before it can enter a path.
std::string text_or_empty(const json& value) {
    const std::string* text = json_text(value);
    return text ? *text : std::string();
}

// ---- creation -------------------------------------------------------------------------------------

boost::asio::awaitable<Result<json>> create_network(OpenStackClient& client, const json& params) {
    // The name is the identity here: a network of that name in the project is returned as it is,
    // so repeating the call does not add a second one.
    auto name = required_name(params);
    if (!name) co_return pass_error(std::move(name));
    auto found = co_await find_by_name(client, "/v2.0/networks", "networks", *name);
    if (!found) co_return pass_error(std::move(found));
    // The "existing" member appears only in this case; the answer for a new network has no such
    // member. Only create_router sends it both ways.
    if (*found) co_return json{{"existing", true}, {"id", json_get(**found, "id")}, {"name", *name}};
    json body = {{"network", {{"name", *name}}}};
    auto made = co_await service_post(client, "network", "/v2.0/networks", std::move(body));
    if (!made) co_return pass_error(std::move(made));
    co_return json{{"id", json_get(json_get(*made, "network"), "id")}, {"name", *name}};
}

// All required input is checked before the first request. The look-up then goes by network and
// CIDR, not by name.
boost::asio::awaitable<Result<json>> create_subnet(OpenStackClient& client, const json& params) {
    auto network_id = required_id(params, "network_id");
    if (!network_id) co_return pass_error(std::move(network_id));
    auto cidr = required_param(params, "cidr");
    if (!cidr) co_return pass_error(std::move(cidr));
    if (!is_ipv4_cidr(*cidr))
        co_return fail(Code::InvalidInput, kMsgBadCidrPrefix + *cidr + kMsgBadCidrSuffix);

    auto found = co_await find_subnet_by_cidr(client, *network_id, *cidr);
    if (!found) co_return pass_error(std::move(found));
    // Returns the name the subnet already has, which may differ from the one in `params`.
    if (*found)
        co_return json{{"cidr", *cidr},
                       {"existing", true},
                       {"id", json_get(**found, "id")},
                       {"name", json_get(**found, "name")}};

    // The name is read only for a subnet to be made: a found one answers whatever name was asked.
    std::optional<std::string> name;
    // The name is optional, and a blank one counts as not given. A name that is given must still
    // pass validate_name.
    if (auto given = text_param(params, "name")) {
        auto valid = validate_name(*given);
        if (!valid) co_return pass_error(std::move(valid));
        name = std::move(*valid);
    }
    auto made = co_await post_subnet(client, *network_id, *cidr, std::move(name));
    if (!made) co_return pass_error(std::move(made));
    co_return json{{"cidr", *cidr}, {"id", std::move(*made)}};
}

// Looks up by name first, as create_network does. A group found this way keeps its own
// description; the one in `params` is used only for a new group.
boost::asio::awaitable<Result<json>> create_security_group(OpenStackClient& client, const json& params) {
    auto name = required_name(params);
    if (!name) co_return pass_error(std::move(name));
    auto found = co_await find_by_name(client, "/v2.0/security-groups", "security_groups", *name);
    if (!found) co_return pass_error(std::move(found));
    if (*found) co_return json{{"existing", true}, {"id", json_get(**found, "id")}, {"name", *name}};
    const std::string description = text_param(params, "description").value_or("");
    json body = {{"security_group", {{"description", description}, {"name", *name}}}};
    auto made = co_await service_post(client, "network", "/v2.0/security-groups", std::move(body));
    if (!made) co_return pass_error(std::move(made));
    co_return json{{"id", json_get(json_get(*made, "security_group"), "id")}, {"name", *name}};
}

// A refusal that only says the subnet is attached already: Neutron's (or the service's) 400.
bool answered_400(const Error& error) {
    return error.http_status == 400;
}

// Creates or finds the router, then attaches each listed subnet. A failure part way leaves the
// router and the earlier attachments in place; a repeated call finds the router by name and goes
// on from there.
boost::asio::awaitable<Result<json>> create_router(OpenStackClient& client, const json& params) {
    auto name = required_name(params);
    if (!name) co_return pass_error(std::move(name));
    json router = {{"name", *name}};
    // Checked before the look-up, so a bad id is refused even when the router exists. The gateway
    // is sent only when a router is created; a found one keeps its own.
    if (auto external = text_param(params, "external_network_id")) {
        auto valid = is_plain_id(*external);
        if (!valid) co_return pass_error(std::move(valid));
        router["external_gateway_info"] = {{"network_id", *valid}};
    }

    auto found = co_await find_by_name(client, "/v2.0/routers", "routers", *name);
    if (!found) co_return pass_error(std::move(found));
    // `found` is a Result around an optional: the check above rules out an error, and this one
    // tells a found router from none.
    const bool existing = found->has_value();
    std::string router_id;
    if (existing) {
        router_id = text_or_empty(json_get(**found, "id"));
    } else {
        json body = {{"router", std::move(router)}};
        auto made = co_await service_post(client, "network", "/v2.0/routers", std::move(body));
        if (!made) co_return pass_error(std::move(made));
        router_id = text_or_empty(json_get(json_get(*made, "router"), "id"));
    }

    for (const auto& element : json_as_array(json_get(params, "subnet_ids"))) {
        // Elements that are not text are skipped, whereas a text that is not a plain id ends the
        // call.
        const std::string* subnet = json_text(element);
        if (!subnet) continue;
        auto valid = is_plain_id(*subnet);
        if (!valid) co_return pass_error(std::move(valid));
        // The router id came from the cloud's answer; it goes into a path only when it is one.
        auto router_path_id = validate_resource_id(router_id);
        if (!router_path_id) co_return pass_error(std::move(router_path_id));
        std::string service = "network";
        std::string path = "/v2.0/routers/" + *router_path_id + "/add_router_interface";
        json body = {{"subnet_id", *valid}};
        auto attached = co_await service_put(client, std::move(service), std::move(path), std::move(body));
        // A 400 is passed over only for a router that existed before, where the subnet may be
        // attached already. On a router just made there can be no earlier attachment, so there it
        // is an error.
        if (!attached && !(existing && answered_400(attached.error())))
            co_return pass_error(std::move(attached));
    }
    co_return json{{"existing", existing}, {"id", router_id}, {"name", *name}};
}

// The id of the new server: Nova's answer in OpenStack mode; in service mode the operation's
// resource, else the server of that name.
boost::asio::awaitable<Result<std::string>> create_server_os(OpenStackClient& client, const std::string& name,
                                                             const std::string& image,
                                                             const std::string& flavor,
                                                             const std::string& network,
                                                             const std::optional<std::string>& group) {
    // Sends image, flavor and network as they were given, without look-ups; the service-mode
    // counterpart resolves them to ids first.
    auto base = client.endpoint_url("compute");
    if (!base) co_return pass_error(std::move(base));
    json server = {{"flavorRef", flavor},
                   {"imageRef", image},
                   {"name", name},
                   {"networks", json::array({json{{"uuid", network}}})}};
    // The group is sent by name here, while create_server_vqns sends its id. Without a group the
    // member is left out.
    if (group) server["security_groups"] = json::array({json{{"name", *group}}});
    std::string method = "POST";
    std::string url = *base + "/servers";
    std::optional<json> body = json{{"server", std::move(server)}};
    auto answer = co_await client.send_with_reauth(std::move(method), std::move(url), std::move(body));
    if (!answer) co_return pass_error(std::move(answer));
    auto checked = check_response_status(std::move(*answer), kLabelNova);
    if (!checked) co_return pass_error(std::move(checked));
    auto parsed = response_json(*checked);
    if (!parsed) co_return pass_error(std::move(parsed));
    const std::string* id = json_text(json_get(json_get(*parsed, "server"), "id"));
    // An accepted request whose answer has no id is an error, because the caller needs the id to
    // follow the build.
    if (!id) co_return fail(Code::Upstream, kMsgNovaNoId);
    co_return *id;
}

// Every reference is resolved before the POST, so an unknown flavor, image, network or group ends
// the call with no server requested.
boost::asio::awaitable<Result<std::string>> create_server_vqns(VqnsBackend& backend, const std::string& name,
                                                               const std::string& image,
                                                               const std::string& flavor,
                                                               const std::string& network,
                                                               const std::optional<std::string>& group) {
    auto flavor_id = co_await vqns_find_in_project(backend, "flavors", flavor);
    if (!flavor_id) co_return pass_error(std::move(flavor_id));
    auto image_id = co_await vqns_find_in_project(backend, "images", image);
    if (!image_id) co_return pass_error(std::move(image_id));

    auto networks = co_await vqns_list_networks(backend);
    if (!networks) co_return pass_error(std::move(networks));
    auto chosen = std::find_if(networks->begin(), networks->end(), [&](const json& n) {
        const std::string* id = json_text(json_get(n, "id"));
        return id && *id == network;
    });
    // The name is tried only when no id matched. External networks are passed over in this second
    // search, though one can still be chosen by its id.
    if (chosen == networks->end()) {
        chosen = std::find_if(networks->begin(), networks->end(), [&](const json& n) {
            const std::string* n_name = json_text(json_get(n, "name"));
            return n_name && *n_name == network && !nalvo::core::json_true(json_get(n, "external"));
        });
    }
    // Null covers both no match and a match without a text id, and both end as "not found" below.
    const std::string* network_id = chosen == networks->end() ? nullptr : json_text(json_get(*chosen, "id"));
    if (!network_id)
        co_return fail(Code::NotFound,
                       kMsgNoItemPrefix + std::string("network '") + network + kMsgNoItemSuffix);
    auto subnets = co_await vqns_network_subnets(backend, *network_id);
    if (!subnets) co_return pass_error(std::move(subnets));
    // The request takes the first subnet of the list, so an empty list must be refused before
    // front() is called on it.
    if (subnets->empty())
        co_return fail(Code::Conflict, kMsgNetworkPrefix + network + kMsgNetworkWithoutSubnet);

    json body = {
        {"bootSource", {{"imageId", *image_id}, {"type", "image"}}},
        {"flavorId", *flavor_id},
        {"name", name},
        {"networks",
         json::array({json{{"networkId", *network_id}, {"subnetId", json_get(subnets->front(), "id")}}})}};
    if (group) {
        auto group_id = co_await vqns_find_in_project(backend, "security-groups", *group);
        if (!group_id) co_return pass_error(std::move(group_id));
        body["securityGroupIds"] = json::array({*group_id});
    }
    std::string method = "POST";
    std::string resource = "servers";
    auto accepted = co_await vqns_call(backend, std::move(method), std::move(resource), std::move(body));
    if (!accepted) co_return pass_error(std::move(accepted));
    // The POST only starts an operation; the new server's id is looked for once that operation is
    // done.
    auto done = co_await vqns_wait_operation(backend, std::move(*accepted));
    if (!done) co_return pass_error(std::move(done));
    if (const std::string* id = json_text(json_get(*done, "providerResourceId")); id && !id->empty())
        co_return *id;

    std::string servers_resource = "servers";
    auto servers = co_await vqns_list(backend, std::move(servers_resource));
    if (!servers) co_return pass_error(std::move(servers));
    // Used when the finished operation carried no resource id. The first server of that name
    // decides: if it has no text id, the search stops and the call fails.
    for (const auto& s : *servers) {
        const std::string* s_name = json_text(json_get(s, "name"));
        if (!s_name || *s_name != name) continue;
        if (const std::string* id = json_text(json_get(s, "id"))) co_return *id;
        break;
    }
    co_return fail(Code::Upstream, kMsgServerNotSeenPrefix + name + kMsgServerNotSeenSuffix);
}

// Both spellings count as still building. Any other status, "UNKNOWN" included, ends the wait in
// create_server.
bool building(const std::string& status) {
    return status == "BUILD" || status == "BUILDING";
}

// An existing server of that name is answered before image, flavor and network are read, so a
// repeated call needs only the name. The listing, creation and wait work in both modes through the
// shared helpers.
boost::asio::awaitable<Result<json>> create_server(OpenStackClient& client, const json& params) {
    auto name = required_name(params);
    if (!name) co_return pass_error(std::move(name));
    auto servers = co_await list_servers(client);
    if (!servers) co_return pass_error(std::move(servers));
    for (const auto& s : *servers) {
        if (s.name != *name) continue;
        // A server in error is not handed back as an existing one; it blocks the name with a
        // conflict.
        if (s.status == kStatusError)
            co_return fail(Code::Conflict, kMsgServerPrefix + *name + kMsgServerInError);
        co_return json{{"existing", true}, {"id", s.id}, {"name", s.name}, {"status", s.status}};
    }

    auto image = required_id(params, "image");
    if (!image) co_return pass_error(std::move(image));
    auto flavor = required_param(params, "flavor");
    if (!flavor) co_return pass_error(std::move(flavor));
    auto network = required_id(params, "network");
    if (!network) co_return pass_error(std::move(network));
    // Optional: a blank or missing value becomes no group, and the request then leaves the member
    // out.
    const std::optional<std::string> group = text_param(params, "security_group");

    auto id = co_await create_server_from_refs(client, *name, *image, *flavor, *network, group);
    if (!id) co_return pass_error(std::move(id));

    nalvo::core::Timing& timing = client.timing();
    const auto start = timing.now();
    auto status = co_await server_status(client, *id);
    // Polls until the status leaves the building states, a read fails or kBuildWaitLimit has
    // passed. The limit is tested before each pause, so the total can run over it by one pause and
    // one read.
    while (status && building(status->status) && timing.now() - start < kBuildWaitLimit) {
        auto slept = co_await timing.sleep(kBuildPause);
        if (!slept) co_return pass_error(std::move(slept));
        status = co_await server_status(client, *id);
    }
    // The server has been requested by now, so this error says only that its status could not be
    // read, not that nothing was made.
    if (!status) co_return pass_error(std::move(status));
    if (status->status == kStatusError)
        co_return fail(Code::Upstream,
                       kMsgServerPrefix + *name + kMsgServerWentError + status->fault.value_or(kMsgNoReason));
    // Reaching the time limit is no error: the answer then carries the building status last read,
    // and the caller can go on asking.
    co_return json{{"id", *id}, {"name", *name}, {"status", status->status}};
}

// ---- deletion -------------------------------------------------------------------------------------

struct DeletedKind {
    const char* kind;
    const char* collection;  // the path without "/" and the id
    const char* member;      // of the read answer
};
constexpr DeletedKind kDeletedKinds[] = {
    {"network", "/v2.0/networks", "network"},
    {"subnet", "/v2.0/subnets", "subnet"},
    {"security-group", "/v2.0/security-groups", "security_group"},
    {"router", "/v2.0/routers", "router"},
};

// Takes "project_id" first and falls back to "tenant_id". The result is empty when neither is a
// text, so a caller must not let an empty project match it.
std::string owner_of(const json& record) {
    for (const char* key : {"project_id", "tenant_id"}) {
        if (const std::string* owner = json_text(json_get(record, key))) return *owner;
    }
    return {};
}

// Detaches every subnet interface of the router and clears its gateway, so it can be deleted.
boost::asio::awaitable<Result<void>> empty_router(OpenStackClient& client, const std::string& id) {
    std::string service = "network";
    // The id goes into the query and the paths below as it stands; delete_resource_in_project has
    // checked it with is_plain_id before calling.
    std::string ports_path = "/v2.0/ports?device_id=" + id;
    auto ports = co_await client.service_get(service, std::move(ports_path));
    if (!ports) co_return pass_error(std::move(ports));
    for (const auto& port : json_array_field(*ports, "ports")) {
        const std::string* owner = json_text(json_get(port, "device_owner"));
        // The prefix match also takes in longer owner values such as
        // "network:router_interface_distributed". Ports with other owners are left alone.
        if (!owner || !owner->starts_with(kRouterInterfaceOwner)) continue;
        // A port can hold addresses in more than one subnet, and each entry with a subnet id gets
        // its own detach request. The first refusal stops the work with the earlier detachments
        // done.
        for (const auto& ip : json_as_array(json_get(port, "fixed_ips"))) {
            const std::string* subnet = json_text(json_get(ip, "subnet_id"));
            if (!subnet) continue;
            std::string path = "/v2.0/routers/" + id + "/remove_router_interface";
            json body = {{"subnet_id", *subnet}};
            auto removed = co_await service_put(client, service, std::move(path), std::move(body));
            if (!removed) co_return pass_error(std::move(removed));
        }
    }
    std::string path = "/v2.0/routers/" + id;
    // nullptr becomes a JSON null, which Neutron takes as an order to remove the gateway. The
    // request is sent whether or not the router has one.
    json body = {{"router", {{"external_gateway_info", nullptr}}}};
    auto cleared = co_await service_put(client, service, std::move(path), std::move(body));
    if (!cleared) co_return pass_error(std::move(cleared));
    co_return Result<void>{};
}

// ---- listing --------------------------------------------------------------------------------------

std::vector<json> project_items(OpenStackClient& client, const json& answer, const char* key) {
    return client.filter_project_items(json_array_field(answer, key), false);
}

// Finds a router's subnets through its interface ports, as the router record is not asked for
// them. A port with two addresses in subnets "a" and "b" adds both entries, in port order.
json router_subnets(const json& router, const std::vector<json>& ports, const std::vector<json>& subnets) {
    json out = json::array();
    const json& router_id = json_get(router, "id");
    for (const auto& port : ports) {
        const std::string* owner = json_text(json_get(port, "device_owner"));
        if (json_get(port, "device_id") != router_id || !owner || *owner != kRouterInterfaceOwner) continue;
        for (const auto& ip : json_as_array(json_get(port, "fixed_ips"))) {
            const std::string* subnet_id = json_text(json_get(ip, "subnet_id"));
            if (!subnet_id) continue;
            auto subnet = std::find_if(subnets.begin(), subnets.end(), [&](const json& s) {
                const std::string* id = json_text(json_get(s, "id"));
                return id && *id == *subnet_id;
            });
            // A subnet that is missing from the list or has no text name is shown by its id, so
            // the attachment is still visible.
            const std::string* name =
                subnet == subnets.end() ? nullptr : json_text(json_get(*subnet, "name"));
            out.push_back(name ? *name : *subnet_id);
        }
    }
    return out;
}

std::size_t ingress_rules(const json& group) {
    std::size_t n = 0;
    for (const auto& rule : json_as_array(json_get(group, "security_group_rules"))) {
        const std::string* direction = json_text(json_get(rule, "direction"));
        // The comparison adds 1 or 0: rules of ingress, egress and ingress give 2. A rule without
        // a text direction adds nothing.
        n += direction && *direction == "ingress";
    }
    return n;
}

// Every address of the server, networks in name order (the record keeps no order of its own).
json server_addresses(const Server& server) {
    // Sorts pointers to the keys rather than copies of them, which holds as long as
    // `server.addresses` is not changed meanwhile. Within a network the addresses keep their own
    // order.
    std::vector<const std::string*> names;
    for (const auto& entry : server.addresses) names.push_back(&entry.first);
    std::sort(names.begin(), names.end(), [](const auto* a, const auto* b) { return *a < *b; });
    json out = json::array();
    for (const auto* name : names) {
        for (const auto& a : server.addresses.at(*name)) out.push_back(a.addr);
    }
    return out;
}

}  // namespace

// Picks the creation path by mode, and client.vqns() is dereferenced only in service mode. The id
// alone is returned; waiting for the server to leave its building state is the caller's part.
boost::asio::awaitable<Result<std::string>> create_server_from_refs(
    OpenStackClient& client, const std::string& name, const std::string& image, const std::string& flavor,
    const std::string& network, const std::optional<std::string>& group) {
    // Two statements: g++ 12 miscompiles a co_await inside a conditional expression.
    Result<std::string> id;
    if (client.is_service_mode())
        id = co_await create_server_vqns(*client.vqns(), name, image, flavor, network, group);
    else
        id = co_await create_server_os(client, name, image, flavor, network, group);
    co_return id;
}

// No match is a success holding an empty optional, separate from a failed request. The first match
// among the project's own items wins.
boost::asio::awaitable<Result<std::optional<json>>> find_by_name(OpenStackClient& client, std::string path,
                                                                 std::string list_key, std::string name) {
    std::string service = "network";
    // Encoding keeps the name a single query value; a plain "&" in it would start another
    // parameter. The name is not moved because it is compared again below.
    std::string query_path = path + "?name=" + nalvo::core::codec::percent_encode_query_value(name);
    auto listed = co_await client.service_get(std::move(service), std::move(query_path));
    if (!listed) co_return pass_error(std::move(listed));
    for (auto& item : client.filter_project_items(json_array_field(*listed, list_key), false)) {
        const std::string* n = json_text(json_get(item, "name"));
        // The name is compared again in full, so the result does not depend on how strictly the
        // cloud applied the query.
        if (n && *n == name) co_return std::optional<json>(std::move(item));
    }
    co_return std::optional<json>();
}

// The query narrows the list to the network and the CIDR is compared here as text. As in
// find_by_name, an empty optional means none was found.
boost::asio::awaitable<Result<std::optional<json>>> find_subnet_by_cidr(OpenStackClient& client,
                                                                        std::string network_id,
                                                                        std::string cidr) {
    std::string service = "network";
    std::string path =
        "/v2.0/subnets?network_id=" + nalvo::core::codec::percent_encode_query_value(network_id);
    auto listed = co_await client.service_get(std::move(service), std::move(path));
    if (!listed) co_return pass_error(std::move(listed));
    for (auto& subnet : client.filter_project_items(json_array_field(*listed, "subnets"), true)) {
        const std::string* c = json_text(json_get(subnet, "cidr"));
        if (c && *c == cidr) co_return std::optional<json>(std::move(subnet));
    }
    co_return std::optional<json>();
}

// Does no checks of its own: create_subnet validates the CIDR, which must be IPv4 because
// ip_version is fixed at 4. Without a name the member is left out of the request.
boost::asio::awaitable<Result<json>> post_subnet(OpenStackClient& client, std::string network_id,
                                                 std::string cidr, std::optional<std::string> name) {
    json subnet = {{"cidr", std::move(cidr)}, {"ip_version", 4}, {"network_id", std::move(network_id)}};
    if (name) subnet["name"] = std::move(*name);
    json body = {{"subnet", std::move(subnet)}};
    auto made = co_await service_post(client, "network", "/v2.0/subnets", std::move(body));
    if (!made) co_return pass_error(std::move(made));
    // Hands on the id as JSON without testing that it is a text.
    co_return json_get(json_get(*made, "subnet"), "id");
}

// Resolves an id or a name to an id. Ids are searched through the whole list first, so an item
// whose id equals `wanted` wins over an earlier one whose name does.
boost::asio::awaitable<Result<std::string>> vqns_find_in_project(VqnsBackend& backend, std::string resource,
                                                                 std::string wanted) {
    auto items = co_await vqns_list(backend, resource);
    if (!items) co_return pass_error(std::move(items));
    auto match = [&](const char* key) {
        return std::find_if(items->begin(), items->end(), [&](const json& item) {
            const std::string* text = json_text(json_get(item, key));
            return text && *text == wanted;
        });
    };
    auto found = match("id");
    if (found == items->end()) found = match("name");
    if (found != items->end()) {
        // A match without a text id is treated like no match and falls through to the error.
        if (const std::string* id = json_text(json_get(*found, "id"))) co_return *id;
    }
    // Takes the plural ending off for the message, so "security-groups" is reported as
    // "security-group".
    std::string singular = resource;
    while (!singular.empty() && singular.back() == 's') singular.pop_back();
    co_return fail(Code::NotFound, kMsgNoItemPrefix + singular + " '" + wanted + kMsgNoItemSuffix);
}

boost::asio::awaitable<Result<ServerStatus>> server_status(OpenStackClient& client, std::string server_id) {
    if (client.is_service_mode()) co_return co_await vqns_server_status(*client.vqns(), std::move(server_id));
    // The id may come from a cloud answer; it enters the path only when it is one.
    auto valid = validate_resource_id(server_id);
    if (!valid) co_return pass_error(std::move(valid));
    std::string service = "compute";
    std::string path = "/servers/" + *valid;
    auto answer = co_await client.service_get(std::move(service), std::move(path));
    if (!answer) co_return pass_error(std::move(answer));
    const json& server = json_get(*answer, "server");
    ServerStatus out;
    const std::string* status = json_text(json_get(server, "status"));
    // A missing status becomes "UNKNOWN" instead of an error, and since building() does not count
    // it, create_server stops waiting on it.
    out.status = status ? *status : kStatusUnknown;
    // `fault` stays unset unless the answer has a text message, which lets callers put in their
    // own wording or leave it null.
    if (const std::string* message = json_text(json_get(json_get(server, "fault"), "message")))
        out.fault = *message;
    co_return out;
}

// The kind must match exactly, letter case included. `params` is held by value in this frame, and
// the helpers only borrow it, so each of them has to be awaited here before the frame ends.
boost::asio::awaitable<Result<json>> create_resource_in_project(OpenStackClient& client, std::string kind,
                                                                json params) {
    if (kind == "network") co_return co_await create_network(client, params);
    if (kind == "subnet") co_return co_await create_subnet(client, params);
    if (kind == "security-group") co_return co_await create_security_group(client, params);
    if (kind == "router") co_return co_await create_router(client, params);
    if (kind == "server") co_return co_await create_server(client, params);
    co_return unknown_kind(kind);
}

// Reads the resource, checks that it belongs to the current project and only then deletes it. The
// id is checked first because it becomes part of the path.
boost::asio::awaitable<Result<json>> delete_resource_in_project(OpenStackClient& client, std::string kind,
                                                                std::string id) {
    auto valid = is_plain_id(id);
    if (!valid) co_return pass_error(std::move(valid));
    const std::string project = client.current_project_id();
    const json answer = {{"deleted", id}, {"kind", kind}};

    if (kind == "server") {
        std::string service = "compute";
        std::string path = "/servers/" + id;
        // `service` and `path` are passed without a move because the delete request below needs
        // them again.
        auto read = co_await client.service_get(service, path);
        if (!read) co_return pass_error(std::move(read));
        const std::string* tenant = json_text(json_get(json_get(*read, "server"), "tenant_id"));
        // A server record without a tenant is refused too, since ownership must be shown and not
        // assumed.
        if (!tenant || *tenant != project) co_return fail(Code::Forbidden, kMsgServerNotOurs);
        auto deleted = co_await service_delete(client, std::move(service), std::move(path));
        if (!deleted) co_return pass_error(std::move(deleted));
        co_return answer;
    }

    const DeletedKind* row = nullptr;
    for (const auto& k : kDeletedKinds) {
        if (kind == k.kind) row = &k;
    }
    // An unknown kind ends here, before any request has been sent.
    if (!row) co_return unknown_kind(kind);
    std::string service = "network";
    const std::string path = std::string(row->collection) + "/" + id;
    auto read = co_await client.service_get(service, path);
    if (!read) co_return pass_error(std::move(read));
    // A reference into `read`, which therefore has to stay unmoved until the last check on
    // `record`.
    const json& record = json_get(*read, row->member);
    // owner_of gives "" for a record without an owner, so without the second test an empty current
    // project would match it.
    if (owner_of(record) != project || project.empty())
        co_return fail(Code::Forbidden, kind + kMsgNotOursSuffix);
    // The group named "default" is refused even when the project owns it;
    // collect_project_resources marks the same group as "system".
    if (kind == "security-group") {
        const std::string* name = json_text(json_get(record, "name"));
        if (name && *name == "default") co_return fail(Code::Forbidden, kMsgDefaultGroup);
    }
    // Must follow the ownership check, because emptying already changes the router. If the
    // deletion then fails, the router remains without its interfaces and gateway.
    if (kind == "router") {
        auto emptied = co_await empty_router(client, id);
        if (!emptied) co_return pass_error(std::move(emptied));
    }
    std::string delete_path = path;
    auto deleted = co_await service_delete(client, std::move(service), std::move(delete_path));
    if (!deleted) co_return pass_error(std::move(deleted));
    co_return answer;
}

// A failed list read ends the whole call, so an answer never shows a list as empty because it
// could not be read.
boost::asio::awaitable<Result<json>> collect_project_resources(OpenStackClient& client) {
    // The order of these rows fixes lists[0] to lists[4] below; a new read belongs at the end, or
    // the indexes must change with it.
    const char* const kReads[][2] = {{"/v2.0/networks", "networks"},
                                     {"/v2.0/subnets", "subnets"},
                                     {"/v2.0/routers", "routers"},
                                     {"/v2.0/security-groups", "security_groups"},
                                     {"/v2.0/ports", "ports"}};
    std::vector<std::vector<json>> lists;
    for (const auto& read : kReads) {
        std::string service = "network";
        std::string path = read[0];
        auto answer = co_await client.service_get(std::move(service), std::move(path));
        if (!answer) co_return pass_error(std::move(answer));
        lists.push_back(project_items(client, *answer, read[1]));
    }
    // These references are taken after the loop because push_back can move the elements of `lists`
    // while it is growing.
    const std::vector<json>& networks = lists[0];
    const std::vector<json>& subnets = lists[1];
    const std::vector<json>& routers = lists[2];
    const std::vector<json>& groups = lists[3];
    // Ports have no rows in the answer; they only link routers to their subnets.
    const std::vector<json>& ports = lists[4];

    auto servers = co_await list_servers(client);
    if (!servers) co_return pass_error(std::move(servers));
    json server_rows = json::array();
    for (const auto& s : *servers) {
        json fault = nullptr;
        // The extra status request is made only for servers in error; all others keep a null
        // fault.
        if (s.status == kStatusError) {
            // A fault that cannot be read leaves the row without one; the listing goes on.
            auto status = co_await server_status(client, s.id);
            if (status && status->fault) fault = *status->fault;
        }
        server_rows.push_back(json{{"addresses", server_addresses(s)},
                                   {"fault", std::move(fault)},
                                   {"id", s.id},
                                   {"name", s.name},
                                   {"status", s.status}});
    }

    json network_rows = json::array();
    for (const auto& n : networks)
        network_rows.push_back(json{{"id", json_get(n, "id")}, {"name", json_get(n, "name")}});
    json subnet_rows = json::array();
    for (const auto& s : subnets) {
        subnet_rows.push_back(json{{"cidr", json_get(s, "cidr")},
                                   {"id", json_get(s, "id")},
                                   {"name", json_get(s, "name")},
                                   {"network_id", json_get(s, "network_id")}});
    }
    json router_rows = json::array();
    for (const auto& r : routers) {
        // The tests run from left to right, so at() is reached only for an object that has the
        // member. A gateway given as null counts as none.
        const bool gateway =
            r.is_object() && r.contains("external_gateway_info") && !r.at("external_gateway_info").is_null();
        // router_subnets gets the project's filtered lists, so a subnet outside them appears under
        // its id.
        router_rows.push_back(json{{"gateway", gateway},
                                   {"id", json_get(r, "id")},
                                   {"name", json_get(r, "name")},
                                   {"subnets", router_subnets(r, ports, subnets)}});
    }
    json group_rows = json::array();
    for (const auto& g : groups) {
        // The name is tested apart from the row's own "name" member, which is copied as JSON
        // whatever its type; a name that is not a text gives a false "system".
        const std::string* name = json_text(json_get(g, "name"));
        group_rows.push_back(json{{"description", json_get(g, "description")},
                                  {"id", json_get(g, "id")},
                                  {"ingress_rules", ingress_rules(g)},
                                  {"name", json_get(g, "name")},
                                  {"system", name && *name == "default"}});
    }
    co_return json{{"networks", std::move(network_rows)}, {"project", client.current_project_name()},
                   {"routers", std::move(router_rows)},   {"security_groups", std::move(group_rows)},
                   {"servers", std::move(server_rows)},   {"subnets", std::move(subnet_rows)}};
}

// Counts the elements json_array_field yields for the key, so the count agrees with what loops
// over that helper see.
std::size_t json_array_len(const json& value, std::string_view key) {
    return json_array_field(value, key).size();
}

}  // namespace vqn::openstack
