// Creation, update and deletion: the OpenStack-mode send to the public endpoint, and the
// service-mode translation of each supported path to the service's resources (bodies rebuilt
// member by member, ids validated and encoded before they enter a path).
#include "vqn-openstack/writes.hpp"

#include <limits>

#include "core/json.hpp"
#include "vqn-openstack/vqns_reads.hpp"
#include "vqn-openstack/vqns_records.hpp"
#include "vqns_paths.hpp"

namespace vqn::openstack {

using nalvo::core::Code;
using nalvo::core::fail;
using nalvo::core::json_get;
using nalvo::core::json_text;
using nalvo::core::pass_error;

namespace {

using Segments = std::vector<std::string>;

// True for a member that is there but null, which is how vqns_router_update tells an explicit null
// from a member the caller left out.
bool present(const json& r, const char* key) {
    return r.is_object() && r.contains(key);
}

// The at() is reached only once present() has found an object with that key, so it cannot throw
// here.
bool present_not_null(const json& r, const char* key) {
    return present(r, key) && !r.at(key).is_null();
}

// Present, not null and not the empty text.
bool present_and_filled(const json& r, const char* key) {
    if (!present_not_null(r, key)) return false;
    const std::string* text = json_text(r.at(key));
    // Only text can count as unfilled: a number such as port 0, or false, passes.
    return !text || !text->empty();
}

// Gives null for a value that is not text as well as for empty text, so callers need one test for
// both. The pointer is not a copy and must not outlive the JSON it came from.
const std::string* nonempty_text(const json& value) {
    const std::string* text = json_text(value);
    return text && !text->empty() ? text : nullptr;
}

// An integer that fits a signed 64-bit value, else 4.
json ip_version(const json& value) {
    // Text such as "6" and a float such as 6.0 are not integers to the JSON library, so both end
    // up as 4.
    if (value.is_number_integer()) {
        // Unsigned values need their own check because reading one above the signed maximum as
        // int64 would wrap: 9223372036854775808 would come out negative. 9223372036854775807 still
        // passes.
        if (value.is_number_unsigned() &&
            value.get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return 4;
        return value.get<std::int64_t>();
    }
    return 4;
}

json wrapped(const char* member, json value) {
    json out = json::object();
    out[member] = std::move(value);
    return out;
}

// The OpenStack-mode exchange shared by POST, PUT and DELETE: the endpoint followed by the path as
// given, one re-authentication after a 401, and the status check under the service's name.
boost::asio::awaitable<Result<http::Response>> os_write(OpenStackClient& client, std::string method,
                                                        const std::string& service, const std::string& path,
                                                        std::optional<json> body) {
    // service and path are references that are used again after suspensions. That holds because
    // the callers await this coroutine directly and keep both strings in their own frames;
    // starting it detached would leave them dangling.
    auto base = client.endpoint_url(service);
    if (!base) co_return pass_error(std::move(base));
    std::string url = *base + path;
    auto answer = co_await client.send_with_reauth(std::move(method), std::move(url), std::move(body));
    if (!answer) co_return pass_error(std::move(answer));
    co_return check_response_status(std::move(*answer), service);
}

// The answer body as JSON; null when it cannot be read or is no JSON (an empty body included).
json body_or_null(const http::Response& answer) {
    // A write that was accepted stays a success even when its body is unusable: the caller gets
    // null instead of an error.
    if (answer.body_failure) return nullptr;
    auto parsed = parse_answer_body(answer);
    return parsed ? std::move(*parsed) : json();
}

// ---- service-mode creation ------------------------------------------------------------------------

struct PostKind {
    const char* segment;
    const char* member;  // of the OpenStack body, and of the answer
};
// A new row also needs a branch in both chains of vqns_post, before the call and after it. Their
// last else takes whatever is left as a floating IP.
constexpr PostKind kPostKinds[] = {
    {"networks", "network"},
    {"subnets", "subnet"},
    {"routers", "router"},
    {"security-groups", "security_group"},
    {"security-group-rules", "security_group_rule"},
    {"floatingips", "floatingip"},
};

// The body is built from nothing, so members of the request not named here never reach the
// service. The name is passed on as found, while a description that is empty or not text is
// dropped.
json network_body(const json& r) {
    json out = json::object();
    out["name"] = json_get(r, "name");
    if (nonempty_text(json_get(r, "description"))) out["description"] = json_get(r, "description");
    return out;
}

// The parent's network_id is not copied here, because vqns_post puts it into the resource path.
json subnet_body(const json& r) {
    json out = json::object();
    out["cidr"] = json_get(r, "cidr");
    out["ipVersion"] = ip_version(json_get(r, "ip_version"));
    const struct {
        const char* from;
        const char* to;
    } kCopied[] = {{"name", "name"},
                   {"gateway_ip", "gatewayIp"},
                   {"enable_dhcp", "enableDhcp"},
                   {"dns_nameservers", "dnsNameservers"}};
    for (const auto& c : kCopied) {
        // Only null and missing members are skipped. An enable_dhcp of false goes out as
        // enableDhcp false, and an empty dns_nameservers list goes out as an empty list.
        if (present_not_null(r, c.from)) out[c.to] = r.at(c.from);
    }
    return out;
}

json router_body(const json& r) {
    json out = json::object();
    out["name"] = json_get(r, "name");
    // Without a usable network_id the member is left out altogether, so the router is requested
    // with no external network.
    if (const std::string* ext = nonempty_text(json_get(json_get(r, "external_gateway_info"), "network_id")))
        out["externalNetworkId"] = *ext;
    return out;
}

json rule_body(const json& r) {
    json out = json::object();
    out["direction"] = json_get(r, "direction");
    // The default covers a missing or null ethertype only; any other value is passed on unchanged.
    out["ethertype"] = present_not_null(r, "ethertype") ? r.at("ethertype") : json("IPv4");
    const struct {
        const char* from;
        const char* to;
    } kFilled[] = {{"protocol", "protocol"},
                   {"port_range_min", "portRangeMin"},
                   {"port_range_max", "portRangeMax"},
                   {"remote_ip_prefix", "remoteCidr"},
                   {"remote_group_id", "remoteSecurityGroupId"}};
    for (const auto& c : kFilled) {
        // Stricter than the subnet copy, since empty text is dropped too. For example
        // port_range_min 0 becomes portRangeMin 0, whereas a remote_group_id of "" leaves no
        // remoteSecurityGroupId.
        if (present_and_filled(r, c.from)) out[c.to] = r.at(c.from);
    }
    return out;
}

// Works in three steps: the path picks a row of kPostKinds, one chain builds the resource and body
// for a single POST, and a second chain turns the answer back into the OpenStack form. Both chains
// branch on the same segment and must stay in step.
boost::asio::awaitable<Result<json>> vqns_post(VqnsBackend& backend, std::string service, std::string path,
                                               json body) {
    // Without a '?' find returns npos, and substr then keeps the whole path. With one,
    // "v2.0/networks?x=1" is matched as "v2.0/networks".
    const Segments seg = split_path_segments(std::string_view(path).substr(0, path.find('?')));
    const PostKind* kind = nullptr;
    // The size must be exactly 2, so a longer path such as "v2.0/networks/abc" is refused as
    // unsupported before anything is sent.
    if (service == "network" && seg.size() == 2 && seg[0] == "v2.0") {
        for (const auto& k : kPostKinds) {
            if (seg[1] == k.segment) kind = &k;
        }
    }
    if (!kind) co_return fail(Code::InvalidInput, kMsgUnsupportedPost + service + " " + path);

    const json& r = json_get(body, kind->member);
    const std::string segment = kind->segment;
    std::string resource;
    json service_body;
    std::string group_id;  // of a rule
    if (segment == "networks") {
        resource = "networks";
        service_body = network_body(r);
    } else if (segment == "subnets") {
        auto network = path_id(json_str_or_empty(json_get(r, "network_id")));
        // A refused parent id ends the creation here, ahead of the POST.
        if (!network) co_return pass_error(std::move(network));
        resource = "networks/" + *network + "/subnets";
        service_body = subnet_body(r);
    } else if (segment == "routers") {
        resource = "routers";
        service_body = router_body(r);
    } else if (segment == "security-groups") {
        resource = "security-groups";
        service_body = json{{"name", json_get(r, "name")}};
    } else if (segment == "security-group-rules") {
        // The id is kept as the caller sent it because the conversion after the call needs it;
        // only the form from path_id goes into the resource path.
        group_id = json_str_or_empty(json_get(r, "security_group_id"));
        auto group = path_id(group_id);
        if (!group) co_return pass_error(std::move(group));
        resource = "security-groups/" + *group + "/rules";
        service_body = rule_body(r);
    } else {
        resource = "floating-ips";
        service_body = json{{"externalNetworkId", json_get(r, "floating_network_id")}};
    }

    std::string method = "POST";
    auto answer =
        co_await vqns_call(backend, std::move(method), std::move(resource), std::move(service_body));
    if (!answer) co_return pass_error(std::move(answer));

    json converted;
    if (segment == "networks") {
        converted = vqns_network_to_openstack(backend, *answer);
    } else if (segment == "subnets") {
        converted = vqns_subnet_to_openstack(backend, *answer);
    } else if (segment == "routers") {
        converted = vqns_router_to_openstack(backend, *answer);
    } else if (segment == "security-groups") {
        // The group exists now, but an answer without a usable id cannot be reported as it.
        auto id = path_id(json_str_or_empty(json_get(*answer, "id")));
        if (!id) co_return pass_error(std::move(id));
        std::string rules_resource = "security-groups/" + *id + "/rules";
        // The rules come from a second request, and its failure does not fail the creation: the
        // group already exists, so it is reported with an empty rule list.
        auto rules = co_await vqns_list(backend, std::move(rules_resource));
        // A valid id means the answer is an object.
        (*answer)["rules"] = rules ? json(std::move(*rules)) : json::array();
        converted = vqns_security_group_to_openstack(backend, *answer);
    } else if (segment == "security-group-rules") {
        converted = vqns_rule_to_openstack(backend, *answer, group_id);
    } else {
        converted = vqns_floating_ip_to_openstack(backend, *answer);
    }
    // The answer uses the same member name as the request, so a POST to "subnets" that carried
    // "subnet" gets back {"subnet": ...}.
    co_return wrapped(kind->member, std::move(converted));
}

// ---- service-mode update --------------------------------------------------------------------------

boost::asio::awaitable<Result<json>> vqns_router_update(VqnsBackend& backend, const std::string& router_id,
                                                        const json& body) {
    // Sends up to two requests, first the name and then the gateway, and each takes effect by
    // itself. An error from the gateway request is therefore returned after the rename has already
    // been made.
    const json& r = json_get(body, "router");
    auto encoded = path_id(router_id);
    if (!encoded) co_return pass_error(std::move(encoded));
    json current;  // null until a request answers
    // Any text counts as a new name, even an empty one; a name that is not text sends no PATCH.
    if (const std::string* name = json_text(json_get(r, "name"))) {
        std::string method = "PATCH";
        std::string resource = "routers/" + *encoded;
        json patch = json{{"name", *name}};
        auto answer = co_await vqns_call(backend, std::move(method), std::move(resource), std::move(patch));
        if (!answer) co_return pass_error(std::move(answer));
        current = std::move(*answer);
    }
    // Tests for presence only, so that null still gets in: {"external_gateway_info": null} removes
    // the gateway, while a body without the member leaves it as it is.
    if (present(r, "external_gateway_info")) {
        std::string resource = "routers/" + *encoded + "/gateway";
        Result<json> answer;
        // A non-empty network_id sets the gateway by PUT. Null, an empty object or an empty id all
        // lead to the DELETE below.
        if (const std::string* ext = nonempty_text(json_get(r.at("external_gateway_info"), "network_id"))) {
            std::string method = "PUT";
            json gateway = json{{"externalNetworkId", *ext}};
            answer = co_await vqns_call(backend, std::move(method), std::move(resource), std::move(gateway));
        } else {
            std::string method = "DELETE";
            answer = co_await vqns_call(backend, std::move(method), std::move(resource));
        }
        if (!answer) co_return pass_error(std::move(answer));
        // Replaces the answer to the rename, so the router returned is the one the last request
        // reported.
        current = std::move(*answer);
    }
    co_return wrapped("router", vqns_router_to_openstack(backend, current));
}

// Supports three forms, all below v2.0/routers/<id>: attaching a subnet, detaching one, and
// updating the router itself. Everything else ends in the InvalidInput at the bottom.
boost::asio::awaitable<Result<json>> vqns_put(VqnsBackend& backend, std::string service, std::string path,
                                              json body) {
    // Unlike creation, a query stays part of the last segment (and fails the id check there).
    const Segments seg = split_path_segments(path);
    // The size test comes first and keeps seg[0], seg[1] and the later seg[2] in range. The
    // branches that read seg[3] test for exactly 4 segments themselves.
    const bool router_path =
        service == "network" && seg.size() >= 3 && seg[0] == "v2.0" && seg[1] == "routers";
    if (router_path && seg.size() == 4 && seg[3] == "add_router_interface") {
        // The subnet id travels in the JSON body here, so it does not go through path_id. The
        // removal below puts it into the path and therefore has to check it.
        const std::string subnet = json_str_or_empty(json_get(body, "subnet_id"));
        auto router = path_id(seg[2]);
        if (!router) co_return pass_error(std::move(router));
        std::string method = "POST";
        std::string resource = "routers/" + *router + "/interfaces";
        json attach = json{{"subnetId", subnet}};
        auto answer = co_await vqns_call(backend, std::move(method), std::move(resource), std::move(attach));
        if (!answer) co_return pass_error(std::move(answer));
        // Stays null when no interface in the answer carries the subnet; the attachment is still
        // reported as done. With interfaces for subnets a and b and a request for b, port_id is
        // the portId of the second.
        json port = nullptr;
        for (const auto& iface : json_as_array(json_get(*answer, "interfaces"))) {
            const std::string* s = json_text(json_get(iface, "subnetId"));
            if (s && *s == subnet) {
                port = json_get(iface, "portId");
                break;
            }
        }
        // Returns the ids as the caller wrote them, not the encoded forms used in the resource
        // path.
        co_return json{{"id", seg[2]}, {"port_id", std::move(port)}, {"subnet_id", subnet}};
    }
    if (router_path && seg.size() == 4 && seg[3] == "remove_router_interface") {
        const std::string subnet = json_str_or_empty(json_get(body, "subnet_id"));
        auto router = path_id(seg[2]);
        if (!router) co_return pass_error(std::move(router));
        auto encoded_subnet = path_id(subnet);
        if (!encoded_subnet) co_return pass_error(std::move(encoded_subnet));
        std::string method = "DELETE";
        std::string resource = "routers/" + *router + "/interfaces/" + *encoded_subnet;
        auto answer = co_await vqns_call(backend, std::move(method), std::move(resource));
        if (!answer) co_return pass_error(std::move(answer));
        // Built from the request alone; the service's answer matters only for success or failure.
        co_return json{{"id", seg[2]}, {"subnet_id", subnet}};
    }
    // The update takes seg[2] and body by reference. Both live in this coroutine's frame, which
    // stays until the awaited update is finished.
    if (router_path && seg.size() == 3) co_return co_await vqns_router_update(backend, seg[2], body);
    co_return fail(Code::InvalidInput, kMsgUnsupportedPut + service + " " + path);
}

// ---- service-mode deletion ------------------------------------------------------------------------

// The encoded id of the owned network that holds subnet `subnet_id`.
boost::asio::awaitable<Result<std::string>> network_of_subnet(VqnsBackend& backend,
                                                              const std::string& subnet_id) {
    // A subnet's resource path contains its network, which the OpenStack path does not give, so it
    // has to be searched for. The subnets are listed network by network, one after the other, up
    // to the first match.
    auto networks = co_await vqns_list_networks(backend);
    if (!networks) co_return pass_error(std::move(networks));
    for (const auto& network : *networks) {
        // A subnet inside a network that is not owned is never looked at, so deleting it ends in
        // NotFound.
        if (!is_owned(network)) continue;
        std::string network_id = json_str_or_empty(json_get(network, "id"));
        auto subnets = co_await vqns_network_subnets(backend, network_id);
        // One failed listing ends the whole search with its error. Going on could report NotFound
        // for a subnet that sits in the network that could not be read.
        if (!subnets) co_return pass_error(std::move(subnets));
        for (const auto& s : *subnets) {
            // Compares with the id as the service lists it, so subnet_id must be passed in
            // unencoded.
            const std::string* id = json_text(json_get(s, "id"));
            // The listing validated the network id, so it encodes as it stands.
            if (id && *id == subnet_id) co_return encode_path_segment(network_id);
        }
    }
    co_return fail(Code::NotFound, kMsgNoSubnetPrefix + subnet_id + kMsgInProjectSuffix);
}

// The encoded id of the first group that lists rule `rule_id`.
boost::asio::awaitable<Result<std::string>> group_of_rule(VqnsBackend& backend, const std::string& rule_id) {
    auto groups = co_await vqns_security_groups(backend);
    if (!groups) co_return pass_error(std::move(groups));
    auto group = find_group_by_rule_id(std::move(*groups), rule_id);
    if (!group) co_return fail(Code::NotFound, kMsgNoRulePrefix + rule_id + kMsgInProjectSuffix);
    // This id comes from the service's listing, yet it is checked like a caller's before it
    // becomes part of a path.
    co_return path_id(json_str_or_empty(json_get(*group, "id")));
}

// Success means the deletion is finished, not merely accepted: an answer with an operationId is
// polled until the operation has succeeded, and one without it returns at once.
boost::asio::awaitable<Result<void>> delete_and_wait(VqnsBackend& backend, std::string resource) {
    std::string method = "DELETE";
    auto answer = co_await vqns_call(backend, std::move(method), std::move(resource));
    if (!answer) co_return pass_error(std::move(answer));
    auto done = co_await vqns_wait_operation(backend, std::move(*answer));
    // An error at this point comes after the DELETE was accepted. When the wait limit has passed,
    // the operation may still be running, so the resource can disappear later.
    if (!done) co_return pass_error(std::move(done));
    co_return Result<void>{};
}

struct DeleteKind {
    const char* segment;
    const char* resource;  // the service's collection; empty where the parent must be found
};
// A row whose parent must be found needs its own branch in vqns_service_delete, because the
// general branch puts the collection name directly before the id.
constexpr DeleteKind kDeleteKinds[] = {
    {"networks", "networks"},
    {"routers", "routers"},
    {"ports", "ports"},
    {"floatingips", "floating-ips"},
    {"security-groups", "security-groups"},
    {"subnets", ""},
    {"security-group-rules", ""},
};

boost::asio::awaitable<Result<void>> vqns_service_delete(VqnsBackend& backend, std::string service,
                                                         std::string path) {
    // The query is not cut off here either, so "x?y" as the last segment reaches the id check
    // whole.
    const Segments seg = split_path_segments(path);
    // Server paths have no version segment, just "servers/<id>", so they are handled before the
    // table. vqns_delete checks the id.
    if (service == "compute" && seg.size() == 2 && seg[0] == "servers") {
        std::string id = seg[1];
        co_return co_await vqns_delete(backend, std::move(id));
    }
    const DeleteKind* kind = nullptr;
    if (service == "network" && seg.size() == 3 && seg[0] == "v2.0") {
        for (const auto& k : kDeleteKinds) {
            if (seg[1] == k.segment) kind = &k;
        }
    }
    if (!kind) co_return fail(Code::InvalidInput, kMsgUnsupportedDelete + service + " " + path);

    // Refers into seg, which is const and lives in this frame, so it stays valid while the
    // searches below are suspended.
    const std::string& id = seg[2];
    // Checked before the searches, so an id that would be refused costs no listing requests.
    auto encoded = path_id(id);
    if (!encoded) co_return pass_error(std::move(encoded));
    std::string resource;
    if (seg[1] == "subnets") {
        // The search needs the plain id for comparing, and the path needs the encoded one. What it
        // returns is already encoded and must not be encoded again.
        auto network = co_await network_of_subnet(backend, id);
        if (!network) co_return pass_error(std::move(network));
        resource = "networks/" + *network + "/subnets/" + *encoded;
    } else if (seg[1] == "security-group-rules") {
        auto group = co_await group_of_rule(backend, id);
        if (!group) co_return pass_error(std::move(group));
        resource = "security-groups/" + *group + "/rules/" + *encoded;
    } else {
        // For "v2.0/floatingips/abc" this gives "floating-ips/abc".
        resource = std::string(kind->resource) + "/" + *encoded;
    }
    co_return co_await delete_and_wait(backend, std::move(resource));
}

}  // namespace

// Only a boolean false marks a record as not owned. Null, or even the text "false", counts as
// owned.
bool is_owned(const json& record) {
    const json& owned = json_get(record, "owned");
    return !(owned.is_boolean() && !owned.get<bool>());
}

// Takes the groups by value so that the matching one can be moved out instead of copied. The move
// is the last thing done before returning, so the loops never touch the emptied group. If several
// groups list the rule, the first wins.
std::optional<json> find_group_by_rule_id(std::vector<json> groups, std::string_view rule_id) {
    for (auto& group : groups) {
        for (const auto& rule : json_as_array(json_get(group, "rules"))) {
            const std::string* id = json_text(json_get(rule, "id"));
            if (id && *id == rule_id) return std::move(group);
        }
    }
    return std::nullopt;
}

boost::asio::awaitable<Result<json>> service_post(OpenStackClient& client, std::string service,
                                                  std::string path, json body) {
    // client.vqns() is dereferenced only once service mode is confirmed; the same order is kept in
    // service_put and service_delete.
    if (client.is_service_mode())
        co_return co_await vqns_post(*client.vqns(), std::move(service), std::move(path), std::move(body));
    std::string method = "POST";
    auto answer = co_await os_write(client, std::move(method), service, path, std::move(body));
    if (!answer) co_return pass_error(std::move(answer));
    // A successful POST without a JSON body returns null here, so callers must not expect an
    // object.
    co_return body_or_null(*answer);
}

boost::asio::awaitable<Result<json>> service_put(OpenStackClient& client, std::string service,
                                                 std::string path, json body) {
    // In service mode only the router paths known to vqns_put are accepted, while the OpenStack
    // branch below sends any path to the endpoint.
    if (client.is_service_mode())
        co_return co_await vqns_put(*client.vqns(), std::move(service), std::move(path), std::move(body));
    std::string method = "PUT";
    auto answer = co_await os_write(client, std::move(method), service, path, std::move(body));
    if (!answer) co_return pass_error(std::move(answer));
    co_return body_or_null(*answer);
}

boost::asio::awaitable<Result<void>> service_delete(OpenStackClient& client, std::string service,
                                                    std::string path) {
    if (client.is_service_mode())
        co_return co_await vqns_service_delete(*client.vqns(), std::move(service), std::move(path));
    std::string method = "DELETE";
    auto answer = co_await os_write(client, std::move(method), service, path, std::nullopt);
    if (!answer) co_return pass_error(std::move(answer));
    // Returns as soon as the endpoint's status is accepted and the body is not read. Service mode
    // differs: it waits for the operation to end.
    co_return Result<void>{};
}

// Also serves the compute branch of vqns_service_delete, so the id check belongs here, where both
// ways in pass through it.
boost::asio::awaitable<Result<void>> vqns_delete(VqnsBackend& backend, std::string server_id) {
    auto encoded = path_id(server_id);
    if (!encoded) co_return pass_error(std::move(encoded));
    std::string resource = "servers/" + *encoded;
    co_return co_await delete_and_wait(backend, std::move(resource));
}

}  // namespace vqn::openstack
