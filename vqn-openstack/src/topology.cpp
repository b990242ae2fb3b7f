// The topology snapshot: five reads sent together and taken in a fixed order, each filtered to the
// project here (the requests carry no query), then read into the typed records.
#include "vqn-openstack/topology.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <set>

#include "core/json.hpp"

namespace vqn::openstack {

using nalvo::core::json_get;
using nalvo::core::json_text;
using nalvo::core::pass_error;

boost::asio::awaitable<Result<TopologySnapshot>> fetch_topology(OpenStackClient& client) {
    using namespace boost::asio::experimental::awaitable_operators;
    auto get = [&client](const char* path) {
        return client.service_get(std::string("network"), std::string(path));
    };
    // No read depends on another, so all five go out together; their answers are then taken in
    // the fixed order, so the failure reported is the first in that order. A failure is a value
    // here, so none cancels the others.
    auto servers_read = list_servers(client);
    auto networks_read = get("/v2.0/networks");
    auto subnets_read = get("/v2.0/subnets");
    auto routers_read = get("/v2.0/routers");
    auto ports_read = get("/v2.0/ports");
    auto together = std::move(servers_read) && std::move(networks_read) && std::move(subnets_read) &&
                    std::move(routers_read) && std::move(ports_read);
    auto [servers, networks, subnets, routers, ports] = co_await std::move(together);

    TopologySnapshot snapshot;
    if (!servers) co_return pass_error(std::move(servers));
    snapshot.servers = std::move(*servers);

    if (!networks) co_return pass_error(std::move(networks));
    const json kept_networks = client.filter_project_list(*networks, "networks", true);
    std::set<std::string> network_ids;
    for (const auto& n : json_array_field(kept_networks, "networks")) {
        if (const std::string* id = json_text(json_get(n, "id"))) network_ids.insert(*id);
    }

    if (!subnets) co_return pass_error(std::move(subnets));
    json kept_subnets = json::array();
    for (const auto& s : json_array_field(*subnets, "subnets")) {
        const std::string* network = json_text(json_get(s, "network_id"));
        if (network && network_ids.contains(*network)) kept_subnets.push_back(s);
    }
    auto typed_networks = parse_networks(kept_networks);
    if (!typed_networks) co_return pass_error(std::move(typed_networks));
    snapshot.networks = std::move(*typed_networks);
    auto typed_subnets = parse_subnets(json{{"subnets", std::move(kept_subnets)}});
    if (!typed_subnets) co_return pass_error(std::move(typed_subnets));
    snapshot.subnets = std::move(*typed_subnets);

    if (!routers) co_return pass_error(std::move(routers));
    auto typed_routers = parse_routers(client.filter_project_list(*routers, "routers", false));
    if (!typed_routers) co_return pass_error(std::move(typed_routers));
    snapshot.routers = std::move(*typed_routers);

    if (!ports) co_return pass_error(std::move(ports));
    auto typed_ports = parse_ports(client.filter_project_list(*ports, "ports", false));
    if (!typed_ports) co_return pass_error(std::move(typed_ports));
    snapshot.ports = std::move(*typed_ports);
    co_return snapshot;
}

}  // namespace vqn::openstack
