// Creating and deleting virtual machines: Nova's own requests in OpenStack mode, the service's
// resources in service mode, and in both the short wait for a new machine to leave its build.
#include <algorithm>

#include "cloud_tool.hpp"
#include "core/codec.hpp"
#include "core/json.hpp"
#include "vqn-agent/catalogue.hpp"
#include "vqn-openstack/project_resources.hpp"
#include "vqn-openstack/records.hpp"
#include "vqn-openstack/vqns_reads.hpp"
#include "vqn-openstack/writes.hpp"

namespace vqn::agent {

using nalvo::core::Code;
using nalvo::core::json_get;
using nalvo::core::json_text;
using nalvo::core::pass_error;

namespace {

constexpr const char* kStatusError = "ERROR";

bool building(const std::string& status) {
    return status == "BUILD" || status == "BUILDING";
}

json server_create_schema() {
    json properties = json::object();
    for (const char* key : {"name", "image", "flavor", "network", "security_group"})
        properties[key] = detail::string_schema();
    return {{"type", "object"},
            {"required", {"name", "image", "flavor", "network"}},
            {"properties", std::move(properties)}};
}

// The id Nova gives the new machine; one sign-in and one resend after a 401.
boost::asio::awaitable<Result<std::string>> create_on_nova(OpenStackClient& client, const std::string& name,
                                                           const std::string& image,
                                                           const std::string& flavor,
                                                           const std::string& network,
                                                           const std::optional<std::string>& group) {
    auto base = client.endpoint_url("compute");
    if (!base) co_return pass_error(std::move(base));
    json server = {{"flavorRef", flavor},
                   {"imageRef", image},
                   {"name", name},
                   {"networks", json::array({json{{"uuid", network}}})}};
    if (group) server["security_groups"] = json::array({json{{"name", *group}}});
    std::string method = "POST";
    std::string url = *base + "/servers";
    std::optional<json> body = json{{"server", std::move(server)}};
    auto answer = co_await client.send_with_reauth(std::move(method), std::move(url), std::move(body));
    if (!answer) co_return pass_error(std::move(answer));
    auto checked = openstack::check_response_status(std::move(*answer), openstack::kLabelNova);
    if (!checked) co_return pass_error(std::move(checked));
    auto parsed = openstack::response_json(*checked);
    if (!parsed) co_return pass_error(std::move(parsed));
    const std::string* id = json_text(json_get(json_get(*parsed, "server"), "id"));
    if (!id) co_return nalvo::core::fail(Code::Upstream, std::string(kMsgNovaNoId));
    co_return *id;
}

// The id of the new machine in service mode: the operation's resource, else the listed server of
// that name.
boost::asio::awaitable<Result<std::string>> create_on_service(
    OpenStackClient& client, const std::string& name, const std::string& image, const std::string& flavor,
    const std::string& network, const std::optional<std::string>& group) {
    openstack::VqnsBackend& backend = *client.vqns();
    std::string flavors = "flavors";
    std::string flavor_ref = flavor;
    auto flavor_id = co_await resolve_service_ref(client, std::move(flavors), std::move(flavor_ref));
    if (!flavor_id) co_return pass_error(std::move(flavor_id));
    std::string images = "images";
    std::string image_ref = image;
    auto image_id = co_await resolve_service_ref(client, std::move(images), std::move(image_ref));
    if (!image_id) co_return pass_error(std::move(image_id));

    auto networks = co_await openstack::vqns_list_networks(backend);
    if (!networks) co_return pass_error(std::move(networks));
    auto chosen = std::find_if(networks->begin(), networks->end(), [&](const json& n) {
        const std::string* id = json_text(json_get(n, "id"));
        return id && *id == network;
    });
    if (chosen == networks->end()) {
        // By name only among the project's own networks: an external one is reached by its id.
        chosen = std::find_if(networks->begin(), networks->end(), [&](const json& n) {
            const std::string* n_name = json_text(json_get(n, "name"));
            return n_name && *n_name == network && !nalvo::core::json_true(json_get(n, "external"));
        });
    }
    const std::string* network_id = chosen == networks->end() ? nullptr : json_text(json_get(*chosen, "id"));
    if (!network_id)
        co_return nalvo::core::fail(Code::NotFound, std::string(kMsgNoItemPrefix) + "network '" + network +
                                                        std::string(kMsgNoItemSuffix));
    std::string network_ref = *network_id;
    auto subnets = co_await openstack::vqns_network_subnets(backend, std::move(network_ref));
    if (!subnets) co_return pass_error(std::move(subnets));
    if (subnets->empty())
        co_return nalvo::core::fail(
            Code::Conflict, std::string(kMsgNetworkPrefix) + network + std::string(kMsgNetworkWithoutSubnet));

    json body = {
        {"bootSource", {{"imageId", *image_id}, {"type", "image"}}},
        {"flavorId", *flavor_id},
        {"name", name},
        {"networks",
         json::array({json{{"networkId", *network_id}, {"subnetId", json_get(subnets->front(), "id")}}})}};
    if (group) {
        std::string kind = "security-groups";
        std::string group_ref = *group;
        auto group_id = co_await resolve_service_ref(client, std::move(kind), std::move(group_ref));
        if (!group_id) co_return pass_error(std::move(group_id));
        body["securityGroupIds"] = json::array({*group_id});
    }
    std::string method = "POST";
    std::string resource = "servers";
    auto accepted =
        co_await openstack::vqns_call(backend, std::move(method), std::move(resource), std::move(body));
    if (!accepted) co_return pass_error(std::move(accepted));
    auto done = co_await openstack::vqns_wait_operation(backend, std::move(*accepted));
    if (!done) co_return pass_error(std::move(done));
    if (const std::string* id = json_text(json_get(*done, "providerResourceId")); id && !id->empty())
        co_return *id;

    std::string servers_resource = "servers";
    auto servers = co_await openstack::vqns_list(backend, std::move(servers_resource));
    if (!servers) co_return pass_error(std::move(servers));
    for (const auto& s : *servers) {
        const std::string* s_name = json_text(json_get(s, "name"));
        if (!s_name || *s_name != name) continue;
        if (const std::string* id = json_text(json_get(s, "id"))) co_return *id;
        break;
    }
    co_return nalvo::core::fail(
        Code::Upstream, std::string(kMsgServerNotSeenPrefix) + name + std::string(kMsgServerNotSeenSuffix));
}

boost::asio::awaitable<Result<json>> server_create(OpenStackClient& client, json arguments) {
    auto name = required_str_param(arguments, "name");
    if (!name) co_return pass_error(std::move(name));
    auto servers = co_await openstack::list_servers(client);
    if (!servers) co_return pass_error(std::move(servers));
    for (const auto& s : *servers) {
        if (s.name != *name) continue;
        if (s.status != kStatusError)
            co_return json{{"existing", true}, {"id", s.id}, {"name", s.name}, {"status", s.status}};
        std::string id = s.id;
        auto status = co_await openstack::server_status(client, std::move(id));
        const std::string fault =
            status && status->fault ? *status->fault : std::string(kFaultUnknownExisting);
        co_return nalvo::core::fail(Code::Conflict, std::string(kMsgServerPrefix) + *name +
                                                        std::string(kMsgExistingInErrorMiddle) + fault +
                                                        std::string(kMsgExistingInErrorSuffix));
    }

    auto image = required_str_param(arguments, "image");
    if (!image) co_return pass_error(std::move(image));
    auto flavor = required_str_param(arguments, "flavor");
    if (!flavor) co_return pass_error(std::move(flavor));
    auto network = required_str_param(arguments, "network");
    if (!network) co_return pass_error(std::move(network));
    std::optional<std::string> group;
    if (client.is_service_mode()) {
        group = trim_opt_str(arguments, "security_group");
        if (group && group->empty()) group.reset();
    } else if (const std::string* text = json_text(json_get(arguments, "security_group"))) {
        group = *text;
    }

    // Two statements: g++ 12 mishandles a co_await inside a conditional expression.
    Result<std::string> id;
    if (client.is_service_mode())
        id = co_await create_on_service(client, *name, *image, *flavor, *network, group);
    else
        id = co_await create_on_nova(client, *name, *image, *flavor, *network, group);
    if (!id) co_return pass_error(std::move(id));

    nalvo::core::Timing& timing = client.timing();
    const auto start = timing.now();
    std::string first = *id;
    auto status = co_await openstack::server_status(client, std::move(first));
    if (!status) co_return pass_error(std::move(status));
    while (building(status->status) && timing.now() - start < kServerBuildWaitLimit) {
        auto slept = co_await timing.sleep(kServerBuildPoll);
        if (!slept) co_return pass_error(std::move(slept));
        std::string again = *id;
        status = co_await openstack::server_status(client, std::move(again));
        if (!status) co_return pass_error(std::move(status));
    }
    if (status->status == kStatusError) {
        const std::string fault = status->fault ? *status->fault : std::string(kFaultUnknownNew);
        co_return nalvo::core::fail(Code::Upstream, std::string(kMsgServerPrefix) + *name +
                                                        std::string(kMsgNewIdOpen) + *id +
                                                        std::string(kMsgNewInErrorMiddle) + fault +
                                                        std::string(kMsgNewInErrorSuffix));
    }
    co_return json{{"id", *id}, {"name", *name}, {"status", status->status}};
}

json server_delete_schema() {
    return {{"type", "object"},
            {"required", json::array({"id"})},
            {"properties", {{"id", detail::string_schema()}}}};
}

boost::asio::awaitable<Result<json>> server_delete(OpenStackClient& client, json arguments) {
    auto id = required_str_param(arguments, "id");
    if (!id) co_return pass_error(std::move(id));
    if (client.is_service_mode()) {
        std::string server = *id;
        auto deleted = co_await openstack::vqns_delete(*client.vqns(), std::move(server));
        if (!deleted) co_return pass_error(std::move(deleted));
        co_return json{{"deleted", *id}};
    }
    // An empty id or one of dots alone would name the collection or a dot segment, not a machine.
    if (id->find_first_not_of('.') == std::string::npos)
        co_return detail::invalid(std::string(openstack::kMsgBadIdPrefix) + *id + "'");
    auto base = client.endpoint_url("compute");
    if (!base) co_return pass_error(std::move(base));
    std::string method = "DELETE";
    std::string url = *base + "/servers/" + nalvo::core::codec::percent_encode_path_segment(*id);
    auto answer = co_await client.send_with_reauth(std::move(method), std::move(url));
    if (!answer) co_return pass_error(std::move(answer));
    auto checked = openstack::check_response_status(std::move(*answer), openstack::kLabelNova);
    if (!checked) co_return pass_error(std::move(checked));
    co_return json{{"deleted", *id}};
}

}  // namespace

ToolHandle server_create_tool(ClientHandle client) {
    return detail::make_cloud_tool(
        {"server_create", catalogue::kServerCreate, server_create_schema, detail::medium_risk, server_create},
        std::move(client));
}

ToolHandle server_delete_tool(ClientHandle client) {
    return detail::make_cloud_tool(
        {"server_delete", catalogue::kServerDelete, server_delete_schema, detail::high_risk, server_delete},
        std::move(client));
}

}  // namespace vqn::agent
