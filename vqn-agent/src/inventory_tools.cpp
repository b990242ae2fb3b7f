// The read-only tools the model looks with before it plans: servers, the choices for a new server
// (images, flavors, networks) and the security groups with their rules.
#include <algorithm>

#include "cloud_tool.hpp"
#include "core/json.hpp"
#include "vqn-agent/catalogue.hpp"
#include "vqn-openstack/records.hpp"

namespace vqn::agent {

using nalvo::core::json_get;

namespace {

// Ignores its arguments and reduces each server to its id, name, status and addresses. The
// addresses are an object with one member per network name, each holding a list of {"addr": ...}
// objects.
boost::asio::awaitable<Result<json>> servers_list(OpenStackClient& client, json) {
    auto servers = co_await openstack::list_servers(client);
    if (!servers) co_return nalvo::core::pass_error(std::move(servers));
    json out = json::array();
    for (const auto& s : *servers) {
        // Starts as an object so that a server without addresses is answered with {} and not null.
        json addresses = json::object();
        for (const auto& [network, list] : s.addresses) {
            json addrs = json::array();
            for (const auto& a : list) addrs.push_back({{"addr", a.addr}});
            addresses[network] = std::move(addrs);
        }
        out.push_back(
            {{"addresses", std::move(addresses)}, {"id", s.id}, {"name", s.name}, {"status", s.status}});
    }
    co_return out;
}

// Asks for images, flavors and networks one after the other, each request starting when the
// previous one has finished. The first failure ends the call with that error, so the model gets
// all three lists or none.
boost::asio::awaitable<Result<json>> resources_list(OpenStackClient& client, json) {
    std::string image = "image";
    std::string images_path = "/v2/images";
    auto images = co_await client.service_get(std::move(image), std::move(images_path));
    if (!images) co_return nalvo::core::pass_error(std::move(images));
    std::string compute = "compute";
    std::string flavors_path = "/flavors/detail";
    auto flavors = co_await client.service_get(std::move(compute), std::move(flavors_path));
    if (!flavors) co_return nalvo::core::pass_error(std::move(flavors));
    std::string network = "network";
    std::string networks_path = "/v2.0/networks";
    auto networks = co_await client.service_get(std::move(network), std::move(networks_path));
    if (!networks) co_return nalvo::core::pass_error(std::move(networks));
    // Only networks go through the client's project filter; images and flavors are answered from
    // the responses as they came, cut down to the named fields.
    const json kept = client.filter_project_list(*networks, "networks", true);
    co_return json{
        {"flavors", pick_fields(*flavors, "flavors", {"id", "name", "vcpus", "ram", "disk"})},
        {"images", pick_fields(*images, "images", {"id", "name", "status"})},
        {"networks", pick_fields(kept, "networks", {"id", "name", "router:external"})},
    };
}

// Writes the same eight keys for every rule, whatever the rule itself contains, so all rules in
// the answer have one shape. Other members of the rule are left out.
json rule_object(const json& rule) {
    json out = json::object();
    for (const char* key : {"direction", "ethertype", "id", "port_range_max", "port_range_min", "protocol",
                            "remote_group_id", "remote_ip_prefix"})
        out[key] = json_get(rule, key);
    return out;
}

// Filters the groups by project first and then rebuilds each one that remains with only its id,
// name and rules.
boost::asio::awaitable<Result<json>> security_groups_list(OpenStackClient& client, json) {
    std::string network = "network";
    std::string path = "/v2.0/security-groups";
    auto groups = co_await client.service_get(std::move(network), std::move(path));
    if (!groups) co_return nalvo::core::pass_error(std::move(groups));
    json out = json::array();
    for (const auto& g :
         client.filter_project_items(openstack::json_array_field(*groups, "security_groups"), false)) {
        json rules = json::array();
        // The filter works on groups, not on rules: every rule listed under a kept group is passed
        // on.
        for (const auto& r : openstack::json_array_field(g, "security_group_rules"))
            rules.push_back(rule_object(r));
        out.push_back(
            {{"id", json_get(g, "id")}, {"name", json_get(g, "name")}, {"rules", std::move(rules)}});
    }
    co_return out;
}

}  // namespace

// The entry stores its name as a string_view. A literal lives as long as the program, so the view
// cannot dangle; a name built at run time would need an owner.
ToolHandle servers_list_tool(ClientHandle client) {
    return detail::make_cloud_tool({"servers_list", catalogue::kServersList, detail::no_arguments_schema,
                                    detail::safe_risk, servers_list},
                                   std::move(client));
}

ToolHandle resources_list_tool(ClientHandle client) {
    return detail::make_cloud_tool({"resources_list", catalogue::kResourcesList, detail::no_arguments_schema,
                                    detail::safe_risk, resources_list},
                                   std::move(client));
}

ToolHandle security_groups_list_tool(ClientHandle client) {
    return detail::make_cloud_tool({"security_groups_list", catalogue::kSecurityGroupsList,
                                    detail::no_arguments_schema, detail::safe_risk, security_groups_list},
                                   std::move(client));
}

}  // namespace vqn::agent
