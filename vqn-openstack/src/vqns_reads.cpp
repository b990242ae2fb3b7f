// The routing of OpenStack reads to the service's resources, the joins where OpenStack shows one
// resource that the service keeps in several (ports, servers), and the read helpers.
#include "vqn-openstack/vqns_reads.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "core/json.hpp"
#include "vqn-openstack/client.hpp"
#include "vqn-openstack/vqns_records.hpp"
#include "vqns_paths.hpp"

namespace vqn::openstack {

using nalvo::core::fail;
using nalvo::core::json_get;
using nalvo::core::json_text;

namespace {

// The owners given to the ports that read_ports builds from router records.
constexpr const char* kRouterInterfaceOwner = "network:router_interface";
constexpr const char* kRouterGatewayOwner = "network:router_gateway";
constexpr const char* kActive = "ACTIVE";
constexpr const char* kGatewayPortPrefix = "gw-";  // + router id

using Records = std::vector<json>;

// Both the count and each piece must match, so servers/detail/x is not taken for servers/detail.
bool segments_are(const std::vector<std::string>& segments,
                  std::initializer_list<std::string_view> expected) {
    return std::equal(segments.begin(), segments.end(), expected.begin(), expected.end());
}

// Only the records whose "name" is a text equal to the query's name, when the query has one.
Records name_filtered(Records records, const QueryMap& query) {
    auto name = query.find("name");
    if (name == query.end()) return records;
    std::erase_if(records, [&](const json& r) {
        const std::string* n = json_text(json_get(r, "name"));
        return !n || *n != name->second;
    });
    return records;
}

json one_member(const char* member, json value) {
    json out = json::object();
    out[member] = std::move(value);
    return out;
}

// An empty list comes out as [] under the member, not as null.
json list_member(const char* member, Records records) {
    return one_member(member, json(std::move(records)));
}

template <class F>
Records converted(const Records& in, F&& convert) {
    Records out;
    out.reserve(in.size());
    for (const auto& r : in) out.push_back(convert(r));
    return out;
}

// The resource is sent as it stands, so an id in it must have gone through path_id first.
[[nodiscard]] boost::asio::awaitable<Result<json>> read_one(VqnsBackend& backend, std::string resource) {
    std::string method = "GET";
    co_return co_await vqns_call(backend, std::move(method), std::move(resource));
}

// OpenStack shows router interfaces and gateways as ports, while the service keeps them on the
// router. The result starts with the service's own ports, then gains one per interface not yet
// listed and one per gateway. The four reads run one after another, as the subnets are read by the
// ids of the networks, and the first failure ends the call.
[[nodiscard]] boost::asio::awaitable<Result<json>> read_ports(VqnsBackend& backend, const QueryMap& query) {
    std::string routers_resource = "routers";
    auto routers = co_await vqns_list(backend, std::move(routers_resource));
    if (!routers) co_return std::unexpected(std::move(routers.error()));
    auto networks = co_await vqns_list_networks(backend);
    if (!networks) co_return std::unexpected(std::move(networks.error()));
    auto subnets = co_await vqns_list_subnets(backend, std::move(*networks));
    if (!subnets) co_return std::unexpected(std::move(subnets.error()));
    std::string ports_resource = "ports";
    auto ports = co_await vqns_list(backend, std::move(ports_resource));
    if (!ports) co_return std::unexpected(std::move(ports.error()));

    const std::string project = vqns_context_project_id(backend);
    // Converted before the routers are walked, because the duplicate check below looks in this
    // list. It also sees interfaces already added, so one that appears twice under the same port
    // id is added once.
    Records result = vqns_port_to_openstack(backend, *ports);
    for (const auto& router : *routers) {
        const std::string rid = json_str_or_empty(json_get(router, "id"));
        for (const auto& iface : json_as_array(json_get(router, "interfaces"))) {
            const json& port_id = json_get(iface, "portId");
            const std::string* port_id_text = json_text(port_id);
            // Only a non-empty text id is compared. A missing id is null, and null equals null in
            // JSON, so an interface without an id would otherwise be taken for some port that also
            // lacks one.
            if (port_id_text && !port_id_text->empty() &&
                std::any_of(result.begin(), result.end(),
                            [&](const json& p) { return json_get(p, "id") == port_id; }))
                continue;
            const json& subnet_id = json_get(iface, "subnetId");
            // An interface names only its subnet, so the network is looked up through it. It stays
            // null when the subnet is not in the list, for instance because vqns_list_subnets
            // skipped a network that is not owned.
            json network_id = nullptr;
            for (const auto& s : *subnets) {
                if (json_get(s, "id") == subnet_id) {
                    network_id = json_get(s, "networkId");
                    break;
                }
            }
            // Only the subnet goes into fixed_ips, without an address, and the status is a
            // constant rather than the state of the router.
            result.push_back(json{{"device_id", rid},
                                  {"device_owner", kRouterInterfaceOwner},
                                  {"fixed_ips", json::array({json{{"subnet_id", subnet_id}}})},
                                  {"id", port_id},
                                  {"network_id", std::move(network_id)},
                                  {"project_id", project},
                                  {"status", kActive}});
        }
        // A router without an external gateway yields null here and gets no gateway port.
        const json& gateway_network = json_get(json_get(router, "externalGateway"), "networkId");
        if (const std::string* g = json_text(gateway_network); g && !g->empty()) {
            // Router r1 with gateway network n9 gives port gw-r1, with device_id r1, network_id n9
            // and no fixed IPs. The id is derived from the router's, so it stays the same from one
            // read to the next.
            result.push_back(json{{"device_id", rid},
                                  {"device_owner", kRouterGatewayOwner},
                                  {"fixed_ips", json::array()},
                                  {"id", kGatewayPortPrefix + rid},
                                  {"network_id", *g},
                                  {"project_id", project},
                                  {"status", kActive}});
        }
    }
    // Applied last so that it covers the built ports too: device_id=r1 keeps the interfaces and
    // the gateway of router r1. An empty value keeps the unattached ports, since the converter
    // gives those an empty text and not null.
    if (auto device = query.find("device_id"); device != query.end()) {
        std::erase_if(result, [&](const json& p) {
            const std::string* d = json_text(json_get(p, "device_id"));
            return !d || *d != device->second;
        });
    }
    co_return list_member("ports", std::move(result));
}

// The record is read twice: vqns_server_status supplies the status and the fault, and the second
// read supplies the id, name, flavor and image. Unlike the detailed list, this answer joins in no
// addresses or security groups.
[[nodiscard]] boost::asio::awaitable<Result<json>> read_one_server(VqnsBackend& backend, std::string id) {
    // A copy, because the id is needed again for the second read after this one has been moved
    // away.
    std::string status_id = id;
    auto status = co_await vqns_server_status(backend, std::move(status_id));
    if (!status) co_return std::unexpected(std::move(status.error()));
    auto encoded = path_id(id);
    if (!encoded) co_return std::unexpected(std::move(encoded.error()));
    std::string resource = "servers/" + *encoded;
    auto record = co_await read_one(backend, std::move(resource));
    if (!record) co_return std::unexpected(std::move(record.error()));
    json server = json::object();
    server["id"] = json_get(*record, "id");
    server["name"] = json_get(*record, "name");
    server["status"] = status->status;
    // Whichever form the service used for the fault, it is an object with a "message" here, or
    // null when there is none.
    server["fault"] = status->fault ? json{{"message", *status->fault}} : json(nullptr);
    server["flavor"] = json{{"id", json_get(*record, "flavorId")}};
    server["image"] = json{{"id", json_get(*record, "imageId")}};
    co_return one_member("server", std::move(server));
}

[[nodiscard]] boost::asio::awaitable<Result<json>> read_limits(VqnsBackend& backend) {
    auto rows = co_await vqns_quota_usage(backend);
    if (!rows) co_return std::unexpected(std::move(rows.error()));
    // Rows are matched by key alone, whatever their service, and the first match wins. The pointer
    // refers into rows, which must stay unchanged while it is used.
    auto first = [&](std::string_view key) -> const QuotaUsageRow* {
        for (const auto& row : *rows) {
            if (row.key == key) return &row;
        }
        return nullptr;
    };
    json absolute = json::object();
    const struct {
        const char* key;
        const char* max;
        const char* used;
    } kLimits[] = {{"instances", "maxTotalInstances", "totalInstancesUsed"},
                   {"cores", "maxTotalCores", "totalCoresUsed"},
                   {"ram", "maxTotalRAMSize", "totalRAMUsed"}};
    // A missing row gives a maximum of -1, which OpenStack reads as unlimited, and a use of 0.
    // With a single row for cores, limit 20 and used 4, maxTotalCores is 20 and totalCoresUsed is
    // 4, while instances and ram show -1 and 0.
    for (const auto& l : kLimits) {
        const QuotaUsageRow* row = first(l.key);
        absolute[l.max] = row ? row->limit : -1;
        absolute[l.used] = row ? row->used : 0;
    }
    co_return one_member("limits", json{{"absolute", std::move(absolute)}});
}

// Serves the lists whose converter needs no backend. It takes a plain function pointer, so a
// lambda with captures does not fit. The resource is the service's name and the member is
// OpenStack's; they can differ, as with volume-backups and backups.
[[nodiscard]] boost::asio::awaitable<Result<json>> listed(VqnsBackend& backend, std::string resource,
                                                          const char* member,
                                                          Records (*convert)(const Records&)) {
    auto records = co_await vqns_list(backend, std::move(resource));
    if (!records) co_return std::unexpected(std::move(records.error()));
    co_return list_member(member, convert(*records));
}

// OpenStack deployments name block storage differently, so these service types share the same
// routes.
bool is_volume_service(std::string_view service) {
    return service == "volumev3" || service == "block-storage" || service == "volume";
}

// Only the last two segments count, so a version and a project in front do not matter:
// v3/p1/volumes/detail matches just as volumes/detail does.
bool ends_with_pair(const std::vector<std::string>& segments, std::string_view a, std::string_view b) {
    return segments.size() >= 2 && segments[segments.size() - 2] == a && segments.back() == b;
}

}  // namespace

// Matches the service and the path segments against the known routes; a route reads from the
// service and wraps the converted records in the member OpenStack uses. What matches nothing falls
// through to the failure at the end, so a new route has to return before that point.
boost::asio::awaitable<Result<json>> vqns_translate_get(VqnsBackend& backend, std::string service,
                                                        std::string path) {
    const std::size_t mark = path.find('?');
    const std::string os_path = path.substr(0, mark);
    // Without a "?" the mark is npos, and npos + 1 wraps to 0, which would read the whole path as
    // a query; hence the test.
    const QueryMap query = mark == std::string::npos ? QueryMap{} : parse_query_pairs(path.substr(mark + 1));
    const std::vector<std::string> seg = split_path_segments(os_path);

    if (service == "network" && seg.size() >= 2 && seg[0] == "v2.0") {
        const std::string& kind = seg[1];
        // Two segments, as in v2.0/networks, ask for a list, and three ask for one record. A
        // trailing "/" makes no difference, because the splitter trims it.
        if (seg.size() == 2) {
            if (kind == "networks") {
                auto networks = co_await vqns_list_networks(backend);
                if (!networks) co_return std::unexpected(std::move(networks.error()));
                Records out = converted(*networks,
                                        [&](const json& n) { return vqns_network_to_openstack(backend, n); });
                // The name filter runs after the conversion, here and in the lists below, so it
                // compares the name as OpenStack shows it.
                co_return list_member("networks", name_filtered(std::move(out), query));
            }
            if (kind == "subnets") {
                Result<Records> subnets;
                // A network_id in the query needs one request instead of one for the networks and
                // one more per network. A failure for that network is always returned here,
                // whereas the walk over all networks skips those not marked as owned.
                if (auto network = query.find("network_id"); network != query.end()) {
                    std::string network_id = network->second;
                    subnets = co_await vqns_network_subnets(backend, std::move(network_id));
                } else {
                    auto networks = co_await vqns_list_networks(backend);
                    if (!networks) co_return std::unexpected(std::move(networks.error()));
                    subnets = co_await vqns_list_subnets(backend, std::move(*networks));
                }
                if (!subnets) co_return std::unexpected(std::move(subnets.error()));
                Records out =
                    converted(*subnets, [&](const json& s) { return vqns_subnet_to_openstack(backend, s); });
                co_return list_member("subnets", name_filtered(std::move(out), query));
            }
            if (kind == "routers") {
                std::string resource = "routers";
                auto routers = co_await vqns_list(backend, std::move(resource));
                if (!routers) co_return std::unexpected(std::move(routers.error()));
                Records out =
                    converted(*routers, [&](const json& r) { return vqns_router_to_openstack(backend, r); });
                co_return list_member("routers", name_filtered(std::move(out), query));
            }
            if (kind == "ports") co_return co_await read_ports(backend, query);
            if (kind == "floatingips") {
                std::string resource = "floating-ips";
                auto fips = co_await vqns_list(backend, std::move(resource));
                if (!fips) co_return std::unexpected(std::move(fips.error()));
                // The converted floating IP has no name, so filtering by name would drop each of
                // them; the query is not applied.
                co_return list_member("floatingips", converted(*fips, [&](const json& f) {
                                          return vqns_floating_ip_to_openstack(backend, f);
                                      }));
            }
            if (kind == "security-groups") {
                // Costs one request for the list and one more per group for its rules.
                auto groups = co_await vqns_security_groups(backend);
                if (!groups) co_return std::unexpected(std::move(groups.error()));
                Records out = converted(
                    *groups, [&](const json& g) { return vqns_security_group_to_openstack(backend, g); });
                co_return list_member("security_groups", name_filtered(std::move(out), query));
            }
        }
        // Networks and routers have the same name on both sides, so the kind goes straight into
        // the service path. The answer sits under the singular member.
        if (seg.size() == 3 && (kind == "networks" || kind == "routers")) {
            auto encoded = path_id(seg[2]);
            if (!encoded) co_return std::unexpected(std::move(encoded.error()));
            std::string resource = kind + "/" + *encoded;
            auto record = co_await read_one(backend, std::move(resource));
            if (!record) co_return std::unexpected(std::move(record.error()));
            if (kind == "networks")
                co_return one_member("network", vqns_network_to_openstack(backend, *record));
            co_return one_member("router", vqns_router_to_openstack(backend, *record));
        }
        // One group is searched for in the full list, because that list already carries the rules.
        // The id is only compared, so it needs no encoding, but a failed rule read of another
        // group fails this request too.
        if (seg.size() == 3 && kind == "security-groups") {
            auto groups = co_await vqns_security_groups(backend);
            if (!groups) co_return std::unexpected(std::move(groups.error()));
            for (const auto& g : *groups) {
                const std::string* id = json_text(json_get(g, "id"));
                if (id && *id == seg[2])
                    co_return one_member("security_group", vqns_security_group_to_openstack(backend, g));
            }
            co_return fail(nalvo::core::Code::NotFound, kMsgNoSecurityGroup + seg[2]);
        }
    }
    if (service == "compute") {
        // Compute paths are matched without a version in front, unlike those of network and image.
        if (segments_are(seg, {"limits"})) co_return co_await read_limits(backend);
        // Must stand before the test for a single server, which would otherwise take "detail" for
        // a server id.
        if (segments_are(seg, {"servers", "detail"})) co_return co_await vqns_servers_detail(backend);
        if (seg.size() == 2 && seg[0] == "servers") {
            std::string id = seg[1];
            co_return co_await read_one_server(backend, std::move(id));
        }
        if (segments_are(seg, {"flavors", "detail"})) {
            std::string resource = "flavors";
            co_return co_await listed(backend, std::move(resource), "flavors", vqns_flavor_to_openstack);
        }
        // Refused here without asking the service.
        if (segments_are(seg, {"os-hypervisors", "statistics"}))
            co_return fail(nalvo::core::Code::Forbidden, kMsgNoHypervisorStats);
    }
    if (service == "image" && segments_are(seg, {"v2", "images"})) {
        std::string resource = "images";
        co_return co_await listed(backend, std::move(resource), "images", vqns_image_to_openstack);
    }
    if (is_volume_service(service)) {
        if (ends_with_pair(seg, "volumes", "detail")) {
            std::string resource = "volumes";
            co_return co_await listed(backend, std::move(resource), "volumes", vqns_volume_to_openstack);
        }
        if (ends_with_pair(seg, "backups", "detail")) {
            std::string resource = "volume-backups";
            co_return co_await listed(backend, std::move(resource), "backups", vqns_backup_to_openstack);
        }
    }
    // Names the path without its query, so query values stay out of the error text.
    co_return fail(nalvo::core::Code::InvalidInput, kMsgUnsupportedGet + service + " " + os_path);
}

// Joins the servers with four more lists, because Nova shows addresses and security groups on the
// server while the service keeps them on ports. Only a failure of the server list itself fails the
// call.
boost::asio::awaitable<Result<json>> vqns_servers_detail(VqnsBackend& backend) {
    using namespace boost::asio::experimental::awaitable_operators;
    std::string servers_resource = "servers";
    auto servers = co_await vqns_list(backend, std::move(servers_resource));
    if (!servers) co_return std::unexpected(std::move(servers.error()));
    // With no servers there is nothing to join, so the other four lists are not requested.
    if (servers->empty()) co_return list_member("servers", {});

    // Started together and all awaited before anything is converted; a list that fails counts as
    // empty.
    auto networks = vqns_list_networks(backend);
    auto ports = vqns_list(backend, std::string("ports"));
    auto floating_ips = vqns_list(backend, std::string("floating-ips"));
    auto groups = vqns_list(backend, std::string("security-groups"));
    // An awaitable does nothing until it is awaited, so no request has gone out yet. The combined
    // one yields its results in the order written here, which the names n, p, f and g below
    // follow.
    auto together = std::move(networks) && std::move(ports) && std::move(floating_ips) && std::move(groups);
    auto [n, p, f, g] = co_await std::move(together);
    // What a missing list costs: without networks, addresses are grouped under the network id;
    // without groups, their ids stand in for names; without ports, the server's own address list
    // is used; without floating IPs, only fixed addresses show.
    auto or_empty = [](Result<Records>& r) { return r ? std::move(*r) : Records{}; };
    // Ports come before networks here, the reverse of the order above. All these lists have the
    // same type, so a swap would still build.
    co_return list_member("servers",
                          vqns_server_to_nova(*servers, or_empty(p), or_empty(n), or_empty(f), or_empty(g)));
}

boost::asio::awaitable<Result<ServerStatus>> vqns_server_status(VqnsBackend& backend, std::string server_id) {
    auto encoded = path_id(server_id);
    if (!encoded) co_return std::unexpected(std::move(encoded.error()));
    std::string resource = "servers/" + *encoded;
    auto record = co_await read_one(backend, std::move(resource));
    if (!record) co_return std::unexpected(std::move(record.error()));
    ServerStatus out;
    out.status = json_str_or_empty(json_get(*record, "status"));
    // The service may give the fault as an object or as bare text: {"message": "x"} and "x" both
    // give x. With neither, or with an empty bare text, the fault stays unset.
    const json& fault = json_get(*record, "fault");
    if (fault.is_object()) {
        if (const std::string* message = json_text(json_get(fault, "message"))) out.fault = *message;
    } else if (const std::string* text = json_text(fault); text && !text->empty()) {
        out.fault = *text;
    }
    co_return out;
}

boost::asio::awaitable<Result<std::vector<QuotaUsageRow>>> vqns_quota_usage(VqnsBackend& backend) {
    std::string resource = "quota-usage";
    auto items = co_await vqns_list(backend, std::move(resource));
    if (!items) co_return std::unexpected(std::move(items.error()));
    std::vector<QuotaUsageRow> rows;
    rows.reserve(items->size());
    // Each item gives one row, in order, even when members are missing: texts become empty and
    // numbers 0. A row without a limit therefore shows 0 in read_limits, while a row that is
    // absent shows -1.
    for (const auto& item : *items) {
        rows.push_back(QuotaUsageRow{
            json_str_or_empty(json_get(item, "service")), json_str_or_empty(json_get(item, "key")),
            json_i64_or_zero(json_get(item, "used")), json_i64_or_zero(json_get(item, "limit"))});
    }
    co_return rows;
}

// Adds to each group the "rules" member that vqns_security_group_to_openstack reads. The rules are
// fetched group by group, and one invalid id or failed read fails the whole list.
boost::asio::awaitable<Result<std::vector<json>>> vqns_security_groups(VqnsBackend& backend) {
    std::string resource = "security-groups";
    auto groups = co_await vqns_list(backend, std::move(resource));
    if (!groups) co_return std::unexpected(std::move(groups.error()));
    for (auto& group : *groups) {
        auto encoded = path_id(json_str_or_empty(json_get(group, "id")));
        if (!encoded) co_return std::unexpected(std::move(encoded.error()));
        std::string rules_resource = "security-groups/" + *encoded + "/rules";
        auto rules = co_await vqns_list(backend, std::move(rules_resource));
        if (!rules) co_return std::unexpected(std::move(rules.error()));
        // A valid id means the group is an object, so the member can be set.
        group["rules"] = json(std::move(*rules));
    }
    // The move is written out because the vector inside the result is not a local variable of its
    // own; without it the list would be copied.
    co_return std::move(*groups);
}

// The network list, the subnet and port reads and the server join all come through here, so they
// see the same set of networks. The query is part of the resource, which vqns_call appends
// unchanged.
boost::asio::awaitable<Result<std::vector<json>>> vqns_list_networks(VqnsBackend& backend) {
    std::string resource = "networks?scope=all";
    co_return co_await vqns_list(backend, std::move(resource));
}

boost::asio::awaitable<Result<std::vector<json>>> vqns_network_subnets(VqnsBackend& backend,
                                                                       std::string network_id) {
    auto encoded = path_id(network_id);
    if (!encoded) co_return std::unexpected(std::move(encoded.error()));
    std::string resource = "networks/" + *encoded + "/subnets";
    co_return co_await vqns_list(backend, std::move(resource));
}

// Asks for the subnets of one network after another. The networks are taken by value so that the
// coroutine owns the list while it is suspended.
boost::asio::awaitable<Result<std::vector<json>>> vqns_list_subnets(VqnsBackend& backend,
                                                                    std::vector<json> networks) {
    std::vector<json> out;
    for (const auto& network : networks) {
        std::string network_id = json_str_or_empty(json_get(network, "id"));
        auto subnets = co_await vqns_network_subnets(backend, std::move(network_id));
        if (!subnets) {
            // Only a network marked as owned makes the failure count. For others, including those
            // without the mark, the subnets are left out and the walk goes on, so one unreadable
            // foreign network does not spoil the list.
            if (nalvo::core::json_true(json_get(network, "owned")))
                co_return std::unexpected(std::move(subnets.error()));
            continue;
        }
        for (auto& s : *subnets) out.push_back(std::move(s));
    }
    co_return out;
}

}  // namespace vqn::openstack
