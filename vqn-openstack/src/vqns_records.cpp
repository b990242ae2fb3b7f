// The service-to-OpenStack record converters and their member rules. Each service member is read
// under its camelCase key only; objects are built as generic JSON, so their keys come out in byte
// order.
#include "vqn-openstack/vqns_records.hpp"

#include <algorithm>
#include <charconv>

#include "core/json.hpp"
#include "core/text.hpp"

namespace vqn::openstack {

using nalvo::core::json_get;
using nalvo::core::json_text;
using nalvo::core::json_true;

// Missing, null, a number and an empty text all give the same empty string, so callers need no
// separate null test.
std::string json_str_or_empty(const json& value) {
    const std::string* text = json_text(value);
    return text ? *text : std::string();
}

// Keeps false and 0, which are real values. An empty text, an array or an object becomes null, so
// a member the service leaves blank reads as absent.
json scalar_or_null(const json& value) {
    if (value.is_boolean() || value.is_number()) return value;
    if (const std::string* text = json_text(value); text && !text->empty()) return value;
    return nullptr;
}

// Accepts a JSON integer or a text of decimal digits with an optional sign. A fraction, an empty
// text, a text with spaces and a value outside 64 bits all give nothing.
std::optional<std::int64_t> json_i64(const json& value) {
    if (value.is_number_integer()) {
        // An unsigned number also counts as an integer in this library. One above the signed
        // maximum would turn negative in the cast, so it is refused first.
        if (value.is_number_unsigned()) {
            const auto u = value.get<std::uint64_t>();
            if (u > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
            return static_cast<std::int64_t>(u);
        }
        return value.get<std::int64_t>();
    }
    const std::string* text = json_text(value);
    if (!text) return std::nullopt;
    std::string_view digits = *text;
    bool negative = false;
    // The sign is taken off so that the rest can be checked as digits alone. A plus is not put
    // back, because from_chars does not accept one: "+5" is parsed as "5".
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
        negative = digits.front() == '-';
        digits.remove_prefix(1);
    }
    // A lone sign leaves nothing behind and is refused, and "--5" fails on its second sign.
    if (digits.empty() || !std::all_of(digits.begin(), digits.end(), nalvo::core::text::is_ascii_digit))
        return std::nullopt;
    // Parsed with its sign so that the most negative value fits.
    const std::string signed_digits = (negative ? "-" : "") + std::string(digits);
    std::int64_t out = 0;
    const auto [end, ec] =
        std::from_chars(signed_digits.data(), signed_digits.data() + signed_digits.size(), out);
    // The characters were checked above, so what remains to fail is the range: 9223372036854775808
    // is refused, while the same digits with a minus sign fit.
    if (ec != std::errc() || end != signed_digits.data() + signed_digits.size()) return std::nullopt;
    return out;
}

// For members where a number must appear; an unreadable or overflowing value cannot be told from a
// real 0 afterwards.
std::int64_t json_i64_or_zero(const json& value) {
    return json_i64(value).value_or(0);
}

// Copies nothing: the reference points into the value, which must outlive it, or to one shared
// empty list, so a loop over a missing member simply does not run.
const std::vector<json>& json_as_array(const json& value) {
    static const std::vector<json> none;
    return value.is_array() ? value.get_ref<const json::array_t&>() : none;
}

// Returns the value as it came, not the parsed number, so the text "22" stays a text. 0, negative
// and unreadable values become null.
json positive_integer_or_null(const json& value) {
    const auto n = json_i64(value);
    return n && *n >= 1 ? value : json(nullptr);
}

// Takes a fresh snapshot on each call, so a changed context shows from the next call on.
std::string vqns_context_project_id(const VqnsBackend& backend) {
    return vqns_context_snapshot(backend).project_id;
}

namespace {

// Copies the listed members under the same key, as they stand (null when missing).
void copy_same(json& out, const json& in, std::initializer_list<const char*> keys) {
    for (const char* key : keys) out[key] = json_get(in, key);
}

json address(const json& addr, const char* type) {
    return json{{"OS-EXT-IPS:type", type}, {"addr", addr}, {"version", 4}};
}

// The first record whose "id" equals `id` (JSON equality), or nullptr.
const json* find_by_id(const std::vector<json>& records, const json& id) {
    for (const auto& r : records) {
        if (json_get(r, "id") == id) return &r;
    }
    return nullptr;
}

// An object passes through whole, with members besides its message; a bare text is wrapped so that
// both forms have a "message".
json server_fault(const json& fault) {
    if (fault.is_object()) return fault;
    if (const std::string* text = json_text(fault); text && !text->empty()) return json{{"message", *text}};
    return nullptr;
}

// Joins one server with the other lists: ports by deviceId, networks by the port's networkId,
// floating IPs by portId and groups by the ids on the port. A port on network "lan" with one fixed
// and one floating address gives two entries under "lan", the fixed one first.
json nova_server(const json& server, const std::vector<json>& ports, const std::vector<json>& networks,
                 const std::vector<json>& floating_ips, const std::vector<json>& security_groups) {
    const json& server_id = json_get(server, "id");
    json addresses = json::object();
    std::vector<std::string> group_names;
    bool any_port = false;
    for (const auto& port : ports) {
        if (json_get(port, "deviceId") != server_id) continue;
        // Set on the first matching port, even one without addresses, since it decides below
        // whether the server's own address list is used.
        any_port = true;
        const json& network_id = json_get(port, "networkId");
        std::string key;
        if (const json* network = find_by_id(networks, network_id))
            key = json_str_or_empty(json_get(*network, "name"));
        // A network that is not in the list, or has no name, is shown by its id. Networks with the
        // same name share one key.
        if (key.empty()) key = json_str_or_empty(network_id);
        json& list = addresses[key];
        // Indexing creates a null the first time a key is seen, which becomes a list once; later
        // ports on that network append to it. A port without addresses still leaves its network
        // with an empty list.
        if (!list.is_array()) list = json::array();
        for (const auto& fixed : json_as_array(json_get(port, "fixedIps")))
            list.push_back(address(json_get(fixed, "ipAddress"), kAddressTypeFixed));
        const json& port_id = json_get(port, "id");
        for (const auto& fip : floating_ips) {
            if (json_get(fip, "portId") == port_id)
                list.push_back(address(json_get(fip, "floatingIpAddress"), kAddressTypeFloating));
        }
        for (const auto& group_id : json_as_array(json_get(port, "securityGroupIds"))) {
            // A group that is not in the list is shown by its id. The search below keeps a group
            // that sits on several ports to one entry, in the order first seen.
            const json* group = find_by_id(security_groups, group_id);
            std::string name =
                group ? json_str_or_empty(json_get(*group, "name")) : json_str_or_empty(group_id);
            if (std::find(group_names.begin(), group_names.end(), name) == group_names.end())
                group_names.push_back(std::move(name));
        }
    }
    // Used only when no port belongs to the server. The entries here are bare address values
    // without a network, so they are filed as fixed under one constant name.
    if (!any_port) {
        const auto& bare = json_as_array(json_get(server, "addresses"));
        if (!bare.empty()) {
            json list = json::array();
            for (const auto& addr : bare) list.push_back(address(addr, kAddressTypeFixed));
            addresses[kBareAddressNetwork] = std::move(list);
        }
    }
    json groups = json::array();
    for (auto& name : group_names) groups.push_back(json{{"name", std::move(name)}});

    json out = json::object();
    copy_same(out, server, {"id", "name", "status"});
    out["flavor"] = json{{"id", json_get(server, "flavorId")}};
    out["image"] = json{{"id", json_get(server, "imageId")}};
    out["addresses"] = std::move(addresses);
    out["security_groups"] = std::move(groups);
    out["OS-EXT-STS:task_state"] = scalar_or_null(json_get(server, "taskState"));
    out["fault"] = server_fault(json_get(server, "fault"));
    return out;
}

template <class F>
std::vector<json> map_list(const std::vector<json>& in, F&& convert) {
    std::vector<json> out;
    out.reserve(in.size());
    for (const auto& record : in) out.push_back(convert(record));
    return out;
}

}  // namespace

// Soft-deleted servers are left out, whatever the letter case of their status, so the result can
// be shorter than the input. The others keep their order.
std::vector<json> vqns_server_to_nova(const std::vector<json>& servers, const std::vector<json>& ports,
                                      const std::vector<json>& networks,
                                      const std::vector<json>& floating_ips,
                                      const std::vector<json>& security_groups) {
    std::vector<json> out;
    for (const auto& server : servers) {
        if (nalvo::core::text::ascii_iequal(json_str_or_empty(json_get(server, "status")), kSoftDeleted))
            continue;
        out.push_back(nova_server(server, ports, networks, floating_ips, security_groups));
    }
    return out;
}

std::vector<json> vqns_port_to_openstack(const VqnsBackend& backend, const std::vector<json>& ports) {
    // Read once before the loop, so all ports of one answer carry the same project even if the
    // context is replaced meanwhile.
    const std::string project = vqns_context_project_id(backend);
    return map_list(ports, [&](const json& port) {
        json fixed = json::array();
        for (const auto& ip : json_as_array(json_get(port, "fixedIps")))
            fixed.push_back(
                json{{"ip_address", json_get(ip, "ipAddress")}, {"subnet_id", json_get(ip, "subnetId")}});
        json out = json::object();
        copy_same(out, port, {"id", "name", "status"});
        out["network_id"] = json_get(port, "networkId");
        out["mac_address"] = json_get(port, "macAddress");
        // An unattached port gets an empty text and not null; read_ports drops a port whose
        // device_id is not a text when it filters by device.
        out["device_id"] = json_str_or_empty(json_get(port, "deviceId"));
        out["device_owner"] = json_str_or_empty(json_get(port, "deviceOwner"));
        out["fixed_ips"] = std::move(fixed);
        out["security_groups"] = json_get(port, "securityGroupIds");
        out["project_id"] = project;
        return out;
    });
}

std::vector<json> vqns_flavor_to_openstack(const std::vector<json>& flavors) {
    return map_list(flavors, [](const json& flavor) {
        json out = json::object();
        copy_same(out, flavor, {"id", "name", "vcpus"});
        // RAM in MiB and disk in GiB are the units OpenStack uses as well, so the numbers pass
        // through unconverted.
        out["ram"] = json_get(flavor, "ramMiB");
        out["disk"] = json_get(flavor, "diskGiB");
        out["os-flavor-access:is_public"] = json_get(flavor, "isPublic");
        return out;
    });
}

std::vector<json> vqns_image_to_openstack(const std::vector<json>& images) {
    return map_list(images, [](const json& image) {
        json out = json::object();
        copy_same(out, image, {"id", "name", "status", "visibility"});
        out["min_disk"] = json_get(image, "minDiskGiB");
        out["min_ram"] = json_get(image, "minRamMiB");
        // A missing or unreadable size becomes 0, while the minimums above stay null when missing.
        out["size"] = json_i64_or_zero(json_get(image, "sizeBytes"));
        out["os_distro"] = json_get(image, "osDistro");
        out["os_version"] = json_get(image, "osVersion");
        return out;
    });
}

std::vector<json> vqns_volume_to_openstack(const std::vector<json>& volumes) {
    return map_list(volumes, [](const json& volume) {
        json attachments = json::array();
        for (const auto& a : json_as_array(json_get(volume, "attachments")))
            attachments.push_back(
                json{{"device", json_get(a, "device")}, {"server_id", json_get(a, "serverId")}});
        json out = json::object();
        copy_same(out, volume, {"id", "name", "status"});
        out["size"] = json_get(volume, "sizeGiB");
        // OpenStack gives bootable as the text "true" or "false", so the boolean is written out as
        // text; encrypted below stays a real boolean.
        out["bootable"] = nalvo::core::dump(json_get(volume, "bootable"));
        out["encrypted"] = json_true(json_get(volume, "encrypted"));
        out["attachments"] = std::move(attachments);
        return out;
    });
}

std::vector<json> vqns_backup_to_openstack(const std::vector<json>& backups) {
    return map_list(backups, [](const json& backup) {
        json out = json::object();
        copy_same(out, backup, {"id", "name", "status"});
        out["volume_id"] = json_get(backup, "volumeId");
        out["size"] = json_get(backup, "sizeGiB");
        out["is_incremental"] = json_get(backup, "incremental");
        return out;
    });
}

json vqns_network_to_openstack(const VqnsBackend& backend, const json& network) {
    json out = json::object();
    copy_same(out, network, {"id", "name", "status", "mtu", "description"});
    out["subnets"] = json_get(network, "subnetIds");
    out["shared"] = json_true(json_get(network, "shared"));
    out["router:external"] = json_true(json_get(network, "external"));
    // A network the project does not own gets no project, so the project filter keeps it only
    // when it is shared or external.
    const json& owned = json_get(network, "owned");
    // Only an explicit false counts as not owned. A missing mark, or one that is not a boolean,
    // still gets the project of the context.
    out["project_id"] =
        owned.is_boolean() && !owned.get<bool>() ? std::string() : vqns_context_project_id(backend);
    return out;
}

json vqns_subnet_to_openstack(const VqnsBackend& backend, const json& subnet) {
    json out = json::object();
    copy_same(out, subnet, {"id", "name", "cidr"});
    out["network_id"] = json_get(subnet, "networkId");
    out["ip_version"] = json_get(subnet, "ipVersion");
    // A subnet without a gateway shows null, also when the service sends an empty text.
    out["gateway_ip"] = scalar_or_null(json_get(subnet, "gatewayIp"));
    out["enable_dhcp"] = json_get(subnet, "enableDhcp");
    out["dns_nameservers"] = json_get(subnet, "dnsNameservers");
    out["allocation_pools"] = json_get(subnet, "allocationPools");
    out["project_id"] = vqns_context_project_id(backend);
    return out;
}

// The gateway info stays null unless the gateway names a network, so a gateway object without one
// counts as no gateway. The external addresses arrive as bare values and are each wrapped as
// {"ip_address": value}.
json vqns_router_to_openstack(const VqnsBackend& backend, const json& router) {
    const json& gateway = json_get(router, "externalGateway");
    json info = nullptr;
    if (const std::string* network = json_text(json_get(gateway, "networkId"));
        network && !network->empty()) {
        json ips = json::array();
        for (const auto& ip : json_as_array(json_get(gateway, "externalIps")))
            ips.push_back(json{{"ip_address", ip}});
        info = json{{"enable_snat", json_get(gateway, "enableSnat")},
                    {"external_fixed_ips", std::move(ips)},
                    {"network_id", *network}};
    }
    json out = json::object();
    // The routes are copied as they stand, without renaming members inside them.
    copy_same(out, router, {"id", "name", "status", "routes"});
    out["external_gateway_info"] = std::move(info);
    out["project_id"] = vqns_context_project_id(backend);
    return out;
}

json vqns_rule_to_openstack(const VqnsBackend& backend, const json& rule, const std::string& group_id) {
    json out = json::object();
    copy_same(out, rule, {"id", "direction", "ethertype"});
    const std::string* own_group = json_text(json_get(rule, "securityGroupId"));
    // The rule's own group id wins; the id of the group it was listed under fills in when the rule
    // has none.
    out["security_group_id"] = own_group && !own_group->empty() ? *own_group : group_id;
    out["protocol"] = scalar_or_null(json_get(rule, "protocol"));
    // OpenStack shows a rule without a port bound as null, so 0 and negative values become null: a
    // range of 22 to 22 stays, while 0 to 0 becomes null to null.
    out["port_range_min"] = positive_integer_or_null(json_get(rule, "portRangeMin"));
    out["port_range_max"] = positive_integer_or_null(json_get(rule, "portRangeMax"));
    out["remote_ip_prefix"] = scalar_or_null(json_get(rule, "remoteCidr"));
    out["remote_group_id"] = scalar_or_null(json_get(rule, "remoteSecurityGroupId"));
    out["project_id"] = vqns_context_project_id(backend);
    return out;
}

// Expects the "rules" member that vqns_security_groups adds; a group without it comes out with an
// empty rule list.
json vqns_security_group_to_openstack(const VqnsBackend& backend, const json& group) {
    const std::string group_id = json_str_or_empty(json_get(group, "id"));
    json rules = json::array();
    for (const auto& rule : json_as_array(json_get(group, "rules")))
        rules.push_back(vqns_rule_to_openstack(backend, rule, group_id));
    json out = json::object();
    copy_same(out, group, {"id", "name", "description"});
    out["security_group_rules"] = std::move(rules);
    out["project_id"] = vqns_context_project_id(backend);
    return out;
}

json vqns_floating_ip_to_openstack(const VqnsBackend& backend, const json& floating_ip) {
    json out = json::object();
    copy_same(out, floating_ip, {"id", "status", "description"});
    out["floating_ip_address"] = json_get(floating_ip, "floatingIpAddress");
    out["floating_network_id"] = json_get(floating_ip, "externalNetworkId");
    // A floating IP that is not attached shows null here, also when the service sends an empty
    // text.
    out["port_id"] = scalar_or_null(json_get(floating_ip, "portId"));
    out["fixed_ip_address"] = scalar_or_null(json_get(floating_ip, "fixedIpAddress"));
    out["project_id"] = vqns_context_project_id(backend);
    return out;
}

}  // namespace vqn::openstack
