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

// An exact comparison: a status other than these two ends the wait in server_create, even one the
// code does not know.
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

// The name acts as the key: a machine already listed under it is returned or reported, and nothing
// is created. That check comes before the other arguments are read, so a repeat call for a healthy
// machine succeeds even without image, flavor or network.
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
        // Fetched for the fault text alone. If this request fails, the conflict is still reported,
        // with the fixed text for an unknown fault.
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
    // In service mode the group is trimmed and a blank one counts as none, so "  " leaves it
    // unset. In OpenStack mode the text goes on exactly as given.
    if (client.is_service_mode()) {
        group = trim_opt_str(arguments, "security_group");
        if (group && group->empty()) group.reset();
    } else if (const std::string* text = json_text(json_get(arguments, "security_group"))) {
        group = *text;
    }

    // Once this succeeds a machine exists, and the errors below do not undo that. A later call
    // with the same name can find it through the check at the top.
    auto id = co_await openstack::create_server_from_refs(client, *name, *image, *flavor, *network, group);
    if (!id) co_return pass_error(std::move(id));

    nalvo::core::Timing& timing = client.timing();
    const auto start = timing.now();
    std::string first = *id;
    auto status = co_await openstack::server_status(client, std::move(first));
    if (!status) co_return pass_error(std::move(status));
    // The limit is tested before each sleep, not during it, so the wait can run past it by one
    // poll and its request. With a limit of 10 s and a poll of 3 s, and leaving out request time,
    // the status is read again at 3, 6, 9 and 12 s.
    while (building(status->status) && timing.now() - start < kServerBuildWaitLimit) {
        auto slept = co_await timing.sleep(kServerBuildPoll);
        if (!slept) co_return pass_error(std::move(slept));
        std::string again = *id;
        status = co_await openstack::server_status(client, std::move(again));
        if (!status) co_return pass_error(std::move(status));
    }
    // The error carries the new id because the failed machine still exists and server_delete needs
    // that id to remove it.
    if (status->status == kStatusError) {
        const std::string fault = status->fault ? *status->fault : std::string(kFaultUnknownNew);
        co_return nalvo::core::fail(Code::Upstream, std::string(kMsgServerPrefix) + *name +
                                                        std::string(kMsgNewIdOpen) + *id +
                                                        std::string(kMsgNewInErrorMiddle) + fault +
                                                        std::string(kMsgNewInErrorSuffix));
    }
    // Reaching the limit is no failure: the reply then carries BUILD or BUILDING, and the caller
    // has to look again later.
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
    // Service mode ends inside this branch; the compute endpoint and Nova's status check below
    // belong to OpenStack mode. vqns() is dereferenced, so it must be set in this mode.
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
    // Encoding keeps the id within one path segment: "a/b" becomes "a%2Fb" and adds no level to
    // the path.
    std::string url = *base + "/servers/" + nalvo::core::codec::percent_encode_path_segment(*id);
    auto answer = co_await client.send_with_reauth(std::move(method), std::move(url));
    if (!answer) co_return pass_error(std::move(answer));
    // An answer that arrived can still carry an HTTP error, which becomes a failure here. Success
    // means Nova took the request: it deletes in the background, and nothing here waits for the
    // machine to be gone.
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
