// The tools that show and choose the active project: the usable projects, what the active one
// holds, a new project of this application's own (the user's roles granted, then switched to) and
// a switch between usable projects.
#include "cloud_tool.hpp"
#include "core/codec.hpp"
#include "core/json.hpp"
#include "core/text.hpp"
#include "core/unicode.hpp"
#include "vqn-agent/catalogue.hpp"
#include "vqn-openstack/identity.hpp"
#include "vqn-openstack/project_resources.hpp"
#include "vqn-openstack/records.hpp"

namespace vqn::agent {

using nalvo::core::Code;
using nalvo::core::json_get;
using nalvo::core::json_text;
using nalvo::core::pass_error;

namespace {

// These handlers list, inspect, create and switch projects through a client whose active project
// is state shared between calls. The inventory reads from the active project, and creating or
// switching changes it through client_switch_project, after which the answer reads the name back
// from the client. Creation has a fixed order: look for the name, create the project if it is
// missing, grant the user's roles, then switch, because Keystone gives no token for a project in
// which the user has no role. The functions at the end bind the handlers to their tool
// descriptions.
constexpr std::size_t kMaxDescription = 200;

// The create and switch tools share this schema, which differs between them in the optional
// description alone.
json name_schema(bool with_description) {
    json properties = {{"name", detail::string_schema()}};
    if (with_description) properties["description"] = detail::string_schema();
    return {{"type", "object"}, {"required", json::array({"name"})}, {"properties", std::move(properties)}};
}

json create_schema() {
    return name_schema(true);
}
json switch_schema() {
    return name_schema(false);
}

// ---- reading ------------------------------------------------------------------------------------

boost::asio::awaitable<Result<json>> project_list(OpenStackClient& client, json) {
    // The name is copied before the listing is awaited, so the answer shows the project that was
    // active when the call began.
    const std::string active = client.current_project_name();
    auto names = co_await openstack::list_project_names(client);
    co_return json{{"active", active}, {"base", client.base_project_name()}, {"projects", std::move(names)}};
}

// The project's own items (shared and external ones of others left out) of one listing.
boost::asio::awaitable<Result<std::vector<json>>> own_items(OpenStackClient& client, const char* path,
                                                            const char* key) {
    std::string service = "network";
    std::string get_path = path;
    auto answer = co_await client.service_get(std::move(service), std::move(get_path));
    // A failed listing is passed on as an error, so it cannot be mistaken for a project that holds
    // nothing.
    if (!answer) co_return pass_error(std::move(answer));
    co_return client.filter_project_items(openstack::json_array_field(*answer, key), false);
}

json names_of(const std::vector<json>& items) {
    json out = json::array();
    for (const auto& item : items) out.push_back(json_get(item, "name"));
    return out;
}

std::size_t ingress_rules(const json& group) {
    std::size_t n = 0;
    for (const auto& rule : openstack::json_array_field(group, "security_group_rules")) {
        const std::string* direction = json_text(json_get(rule, "direction"));
        // The comparison adds 1 or 0, and a rule without a text direction adds 0. Rules with
        // ingress, egress and ingress give 2.
        n += direction && *direction == "ingress";
    }
    return n;
}

boost::asio::awaitable<Result<json>> project_inventory(OpenStackClient& client, json) {
    // The listings run one after another and the first failure ends the call, so an inventory that
    // is returned has all five kinds in it.
    auto networks = co_await own_items(client, "/v2.0/networks", "networks");
    if (!networks) co_return pass_error(std::move(networks));
    auto subnets = co_await own_items(client, "/v2.0/subnets", "subnets");
    if (!subnets) co_return pass_error(std::move(subnets));
    auto routers = co_await own_items(client, "/v2.0/routers", "routers");
    if (!routers) co_return pass_error(std::move(routers));
    auto groups = co_await own_items(client, "/v2.0/security-groups", "security_groups");
    if (!groups) co_return pass_error(std::move(groups));
    auto servers = co_await openstack::list_servers(client);
    if (!servers) co_return pass_error(std::move(servers));

    json subnet_rows = json::array();
    for (const auto& s : *subnets)
        subnet_rows.push_back({{"cidr", json_get(s, "cidr")},
                               {"name", json_get(s, "name")},
                               {"network_id", json_get(s, "network_id")}});
    json group_rows = json::array();
    for (const auto& g : *groups)
        group_rows.push_back({{"ingress_rules", ingress_rules(g)}, {"name", json_get(g, "name")}});
    json server_rows = json::array();
    for (const auto& s : *servers) {
        // This starts as null and is made anew for every server, so each row has a "fault" member
        // and none inherits the one before it.
        json fault;
        // The extra status request is made just for servers in this state, which keeps a healthy
        // project at one server listing.
        if (s.status == "ERROR") {
            // A fault that cannot be read is left out; the inventory itself still answers.
            std::string id = s.id;
            auto status = co_await openstack::server_status(client, std::move(id));
            if (status && status->fault) fault = *status->fault;
        }
        server_rows.push_back({{"fault", std::move(fault)}, {"name", s.name}, {"status", s.status}});
    }
    co_return json{{"networks", names_of(*networks)},   {"project", client.current_project_name()},
                   {"routers", names_of(*routers)},     {"security_groups", std::move(group_rows)},
                   {"servers", std::move(server_rows)}, {"subnets", std::move(subnet_rows)}};
}

// ---- creating and switching ---------------------------------------------------------------------

bool is_project_name(std::string_view name) {
    // The length is counted in bytes, which equals characters here because other than ASCII is
    // refused. "lab-01" passes; "ab" is too short, and "my lab" fails on the space, so callers
    // trim first.
    return name.size() >= 3 && name.size() <= 48 && std::all_of(name.begin(), name.end(), [](char c) {
               return nalvo::core::text::is_ascii_alnum(c) || c == '-' || c == '_';
           });
}

// The description without control characters, cut to its first 200 scalar values.
std::string clean_description(const json& arguments) {
    const std::string* given = json_text(json_get(arguments, "description"));
    // Without a text description the result is empty, and a new project is then described by the
    // marker alone.
    if (!given) return {};
    std::string out;
    std::size_t kept = 0;
    std::size_t pos = 0;
    while (pos < given->size() && kept < kMaxDescription) {
        const std::size_t start = pos;
        const char32_t c = nalvo::core::unicode::next_scalar(*given, pos);
        // Skipped characters do not count towards the limit, as the counter is raised further
        // down. For "a", a newline and "đ", two characters are kept.
        if (c <= 0x1F || (c >= 0x7F && c <= 0x9F)) continue;
        // The original bytes are copied rather than encoded again, so a character of several bytes
        // stays whole and the cut cannot fall inside one.
        out.append(*given, start, pos - start);
        ++kept;
    }
    return out;
}

boost::asio::awaitable<Result<json>> project_create(OpenStackClient& client, json arguments) {
    auto given = required_str_param(arguments, "name");
    if (!given) co_return pass_error(std::move(given));
    const std::string name(nalvo::core::unicode::trim(*given));
    if (!is_project_name(name)) co_return detail::invalid(std::string(kMsgBadProjectName));
    const std::string description = clean_description(arguments);
    // Service mode is refused before the first identity request, so nothing is looked up or
    // created.
    if (client.is_service_mode())
        co_return nalvo::core::fail(Code::Forbidden, std::string(kMsgVqnsNoProjectCreate));

    // The ids are copied before anything is awaited, so the domain, user and roles used below
    // belong together even if the client's token changes meanwhile.
    const openstack::TokenIds ids = client.token_ids();
    std::string get = "GET";
    std::string query = "/projects?name=" + nalvo::core::codec::percent_encode_query_value(name);
    auto listed = co_await openstack::identity_request(client, std::move(get), std::move(query));
    if (!listed) co_return pass_error(std::move(listed));

    std::string id;
    bool existing = false;
    for (const auto& p : openstack::json_array_field(*listed, "projects")) {
        const std::string* p_name = json_text(json_get(p, "name"));
        // The name is compared again, so the listing's own filter is not relied on: a project
        // called "Lab" is passed over when "lab" was asked for.
        if (!p_name || *p_name != name) continue;
        const std::string* p_description = json_text(json_get(p, "description"));
        // A project of the same name without the marker ends the call with a conflict, which keeps
        // this tool from adopting and entering a project it did not create.
        if (!p_description || !p_description->starts_with(openstack::kAppProjectMarker))
            co_return nalvo::core::fail(Code::Conflict, std::string(kMsgForeignProjectPrefix) + name +
                                                            std::string(kMsgForeignProjectSuffix));
        const std::string* p_id = json_text(json_get(p, "id"));
        // For a found project the id serves the answer alone: no roles are granted and the switch
        // goes by name, so a missing id is tolerated as empty.
        id = p_id ? *p_id : std::string();
        existing = true;
        break;
    }

    if (!existing) {
        // The marker must stay at the very start of the description, because the check above looks
        // for it there when the tool is called again with the same name.
        json project = {{"description", std::string(openstack::kAppProjectMarker) + description},
                        {"enabled", true},
                        {"name", name}};
        // Without a known domain the member is left out, as an empty string would be sent as if it
        // were a domain id.
        if (!ids.project_domain_id.empty()) project["domain_id"] = ids.project_domain_id;
        std::string post = "POST";
        std::string path = "/projects";
        std::optional<json> body = json{{"project", std::move(project)}};
        auto made =
            co_await openstack::identity_request(client, std::move(post), std::move(path), std::move(body));
        if (!made) co_return pass_error(std::move(made));
        const std::string* made_id = json_text(json_get(json_get(*made, "project"), "id"));
        // The grants below need the id in their paths, so an answer without one is an upstream
        // failure.
        if (!made_id) co_return nalvo::core::fail(Code::Upstream, std::string(kMsgKeystoneNoProjectId));
        id = *made_id;
        // The ids come from Keystone's answers; each goes into the path as one segment.
        for (const auto& role : ids.role_ids) {
            std::string put = "PUT";
            // Each role takes its own request, to a path of the form /projects/P/users/U/roles/R,
            // sent without a body.
            std::string grant = "/projects/" + nalvo::core::codec::percent_encode_path_segment(id) +
                                "/users/" + nalvo::core::codec::percent_encode_path_segment(ids.user_id) +
                                "/roles/" + nalvo::core::codec::percent_encode_path_segment(role);
            auto granted = co_await openstack::identity_request(client, std::move(put), std::move(grant));
            if (!granted) co_return pass_error(std::move(granted));
        }
    }

    // New and found projects both reach this switch. It is given a copy, since the name is needed
    // again for the answer.
    std::string target = name;
    auto switched = co_await openstack::client_switch_project(client, std::move(target));
    if (!switched) co_return pass_error(std::move(switched));
    co_return json{{"active", client.current_project_name()},
                   {"existing", existing},
                   {"id", id},
                   {"name", name},
                   {"note", kProjectCreatedNote}};
}

boost::asio::awaitable<Result<json>> project_switch(OpenStackClient& client, json arguments) {
    auto given = required_str_param(arguments, "name");
    if (!given) co_return pass_error(std::move(given));
    // The naming rule for new projects is not applied here, since a usable project may have been
    // named elsewhere, for example with a space. Whether the switch is possible is left to the
    // client.
    std::string name(nalvo::core::unicode::trim(*given));
    auto switched = co_await openstack::client_switch_project(client, std::move(name));
    if (!switched) co_return pass_error(std::move(switched));
    co_return json{{"active", client.current_project_name()}};
}

}  // namespace

// Listing and inventory read without changing anything and take no arguments, hence the safe risk;
// creating and switching are rated medium.
ToolHandle project_list_tool(ClientHandle client) {
    return detail::make_cloud_tool({"project_list", catalogue::kProjectList, detail::no_arguments_schema,
                                    detail::safe_risk, project_list},
                                   std::move(client));
}

ToolHandle project_inventory_tool(ClientHandle client) {
    return detail::make_cloud_tool({"project_inventory", catalogue::kProjectInventory,
                                    detail::no_arguments_schema, detail::safe_risk, project_inventory},
                                   std::move(client));
}

ToolHandle project_create_tool(ClientHandle client) {
    return detail::make_cloud_tool(
        {"project_create", catalogue::kProjectCreate, create_schema, detail::medium_risk, project_create},
        std::move(client));
}

ToolHandle project_switch_tool(ClientHandle client) {
    return detail::make_cloud_tool(
        {"project_switch", catalogue::kProjectSwitch, switch_schema, detail::medium_risk, project_switch},
        std::move(client));
}

}  // namespace vqn::agent
