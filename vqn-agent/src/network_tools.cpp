// The write tools of the network side: networks, subnets, routers with their interfaces, security
// groups and their rules. Each finds what already answers a request before it creates anything.
#include "cloud_tool.hpp"
#include "core/json.hpp"
#include "core/text.hpp"
#include "vqn-agent/catalogue.hpp"
#include "vqn-openstack/project_resources.hpp"
#include "vqn-openstack/writes.hpp"

namespace vqn::agent {

using nalvo::core::json_get;
using nalvo::core::json_text;
using nalvo::core::pass_error;

namespace {

// The write handlers here check their required arguments before sending the first request, then
// look for a resource that already answers the request, and send a POST when there is none.
// Networks, subnets, routers and security groups are looked up beforehand and a hit is answered
// with "existing" set to true, while a duplicate rule is recognised from the cloud's refusal. A
// failed step ends the handler and its error is passed on through the Result. The functions at the
// end bind every handler to its tool name, catalogue text, schema and risk function through
// make_cloud_tool.
constexpr const char* kNetwork = "network";

// Decimal digits from 0 to `max`; `allow_plus` admits one leading "+", `allow_leading_zero` "024".
bool decimal_at_most(std::string_view text, unsigned max, bool allow_plus, bool allow_leading_zero) {
    // A bare "+" becomes empty here and is refused by the next test, and in "++5" the second plus
    // fails the digit test.
    if (allow_plus && !text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return false;
    // The size test lets a lone "0" through, so "0" is a number while "024" is refused unless
    // leading zeros are allowed.
    if (!allow_leading_zero && text.size() > 1 && text.front() == '0') return false;
    unsigned value = 0;
    for (char c : text) {
        if (!nalvo::core::text::is_ascii_digit(c)) return false;
        value = value * 10 + static_cast<unsigned>(c - '0');
        // Testing the bound after each digit keeps the value small: with a maximum of 255 it
        // cannot pass 2559, so a very long run of digits cannot overflow. For "256" it goes 2, 25,
        // 256 and stops here.
        if (value > max) return false;
    }
    return true;
}

// Four decimal numbers from 0 to 255 without leading zeros, "/", a length from 0 to 30 (one "+"
// allowed before it). Host bits are the cloud's business.
bool is_ipv4_cidr(std::string_view cidr) {
    const std::size_t slash = cidr.find('/');
    if (slash == std::string_view::npos) return false;
    std::string_view address = cidr.substr(0, slash);
    // Each pass takes one number off the front of the address, up to the next dot.
    for (int part = 0; part < 4; ++part) {
        const std::size_t dot = address.find('.');
        const bool last = part == 3;
        // The first three parts must be followed by a dot and the fourth must not. "10.0.0" fails
        // at its third part for want of a dot, and "1.2.3.4.5" fails at its fourth because one is
        // left.
        if (last != (dot == std::string_view::npos)) return false;
        // On the last part the dot position is npos, so substr takes all that remains. An empty
        // part, as in "10..0.0", is refused as an empty number.
        if (!decimal_at_most(address.substr(0, dot), 255, false, false)) return false;
        address = last ? std::string_view() : address.substr(dot + 1);
    }
    return decimal_at_most(cidr.substr(slash + 1), 30, true, true);
}

// A value that is not text becomes the empty string, so callers see a missing id as empty rather
// than as an error.
std::string text_or_empty(const json& value) {
    const std::string* text = json_text(value);
    return text ? *text : std::string();
}

// json::array states the one-element list outright, so the result does not hang on how a lone
// string in braces is read.
json name_only_schema() {
    return {{"type", "object"},
            {"required", json::array({"name"})},
            {"properties", {{"name", detail::string_schema()}}}};
}

// ---- networks -----------------------------------------------------------------------------------

boost::asio::awaitable<Result<json>> network_create(OpenStackClient& client, json arguments) {
    auto name = resource_name_param(arguments);
    if (!name) co_return pass_error(std::move(name));
    std::string path = "/v2.0/networks";
    std::string key = "networks";
    // A copy is handed to the lookup because the name is still needed for the request body and the
    // answer.
    std::string wanted = *name;
    auto found = co_await find_existing_by_name(client, std::move(path), std::move(key), std::move(wanted));
    if (!found) co_return pass_error(std::move(found));
    // The outer layer of the result tells whether the lookup worked, the inner one whether it
    // found something, hence the two dereferences.
    if (*found) co_return json{{"existing", true}, {"id", json_get(**found, "id")}, {"name", *name}};
    std::string service = kNetwork;
    std::string post_path = "/v2.0/networks";
    json body = {{"network", {{"name", *name}}}};
    auto made =
        co_await openstack::service_post(client, std::move(service), std::move(post_path), std::move(body));
    if (!made) co_return pass_error(std::move(made));
    co_return json{{"id", json_get(json_get(*made, "network"), "id")}, {"name", *name}};
}

// The two required names need no json::array: a brace list turns into an object just when its
// elements are all pairs that start with a string, and these are plain strings.
json subnet_schema() {
    return {{"type", "object"},
            {"required", {"network_id", "cidr"}},
            {"properties",
             {{"network_id", detail::string_schema()},
              {"cidr", detail::string_schema()},
              {"name", detail::string_schema()}}}};
}

boost::asio::awaitable<Result<json>> subnet_create(OpenStackClient& client, json arguments) {
    // The network id, then the CIDR, must pass before any lookup, so malformed input costs no
    // request.
    auto network_id = id_param(arguments, "network_id");
    if (!network_id) co_return pass_error(std::move(network_id));
    auto cidr = required_str_param(arguments, "cidr");
    if (!cidr) co_return pass_error(std::move(cidr));
    if (!is_ipv4_cidr(*cidr))
        co_return detail::invalid(std::string(kMsgBadCidrPrefix) + *cidr + std::string(kMsgBadCidrSuffix));
    std::optional<std::string> name = trim_opt_str(arguments, "name");
    // A name that is blank after trimming counts as no name: the lookup by name is skipped and the
    // answer reports a null name.
    if (name && name->empty()) name.reset();

    // The lookup by name comes first and does not compare the CIDR. A hit is therefore answered
    // with the found subnet's own CIDR, which can differ from the requested one.
    if (name) {
        std::string path = "/v2.0/subnets";
        std::string key = "subnets";
        std::string wanted = *name;
        auto found =
            co_await find_existing_by_name(client, std::move(path), std::move(key), std::move(wanted));
        if (!found) co_return pass_error(std::move(found));
        if (*found)
            co_return json{{"cidr", json_get(**found, "cidr")},
                           {"existing", true},
                           {"id", json_get(**found, "id")},
                           {"name", *name}};
    }

    // This second lookup also serves unnamed requests. It goes by network and CIDR, so the name in
    // the answer is the one the found subnet has, not the one asked for.
    auto by_cidr = co_await openstack::find_subnet_by_cidr(client, *network_id, *cidr);
    if (!by_cidr) co_return pass_error(std::move(by_cidr));
    if (*by_cidr)
        co_return json{{"cidr", *cidr},
                       {"existing", true},
                       {"id", json_get(**by_cidr, "id")},
                       {"name", json_get(**by_cidr, "name")}};

    auto made = co_await openstack::post_subnet(client, *network_id, *cidr, name);
    if (!made) co_return pass_error(std::move(made));
    // The helper gives the new id itself rather than a wrapped answer, so it goes straight into
    // the result. An absent name is written as null.
    co_return json{{"cidr", *cidr}, {"id", std::move(*made)}, {"name", name ? json(*name) : json()}};
}

// ---- routers ------------------------------------------------------------------------------------

json router_schema() {
    return {{"type", "object"},
            {"required", json::array({"name"})},
            {"properties",
             {{"name", detail::string_schema()},
              {"external_network_id", detail::string_schema()},
              {"subnet_ids", {{"type", "array"}, {"items", detail::string_schema()}}}}}};
}

boost::asio::awaitable<Result<json>> router_create(OpenStackClient& client, json arguments) {
    auto name = resource_name_param(arguments);
    if (!name) co_return pass_error(std::move(name));
    std::vector<std::string> subnet_ids;
    // A missing or non-array value means no subnets. Every listed id is checked here, before the
    // router is looked up or created, so one bad id does not leave a new router behind.
    if (const json& given = json_get(arguments, "subnet_ids"); given.is_array()) {
        for (const auto& element : given) {
            // Each element is read as though it were an argument named "s".
            auto id = id_param(json{{"s", element}}, "s");
            if (!id) co_return pass_error(std::move(id));
            subnet_ids.push_back(std::move(*id));
        }
    }

    std::string path = "/v2.0/routers";
    std::string key = "routers";
    std::string wanted = *name;
    auto found = co_await find_existing_by_name(client, std::move(path), std::move(key), std::move(wanted));
    if (!found) co_return pass_error(std::move(found));
    // This flag decides two things later: whether a router is created, and whether a 400 on
    // attaching an interface is tolerated.
    const bool existing = found->has_value();
    std::string router_id;
    if (existing) {
        // A found router is used as it is; the requested external network is not read in this
        // branch.
        router_id = text_or_empty(json_get(**found, "id"));
    } else {
        json router = {{"name", *name}};
        // A value that is absent or not text leaves the gateway out of the request. Text that is
        // not a valid id ends the call before the POST.
        if (json_text(json_get(arguments, "external_network_id"))) {
            auto external = id_param(arguments, "external_network_id");
            if (!external) co_return pass_error(std::move(external));
            router["external_gateway_info"] = {{"network_id", *external}};
        }
        std::string service = kNetwork;
        std::string post_path = "/v2.0/routers";
        json body = {{"router", std::move(router)}};
        auto made = co_await openstack::service_post(client, std::move(service), std::move(post_path),
                                                     std::move(body));
        if (!made) co_return pass_error(std::move(made));
        router_id = text_or_empty(json_get(json_get(*made, "router"), "id"));
    }

    json attached = json::array();
    // Subnets are attached in the order given, and the first refusal that is not tolerated ends
    // the call with the earlier ones still attached. With no subnets the loop, and with it the
    // check of the router id, is not reached.
    for (const auto& subnet : subnet_ids) {
        // The router id came from the cloud: it enters a path only when it is one.
        auto router_segment = openstack::validate_resource_id(router_id);
        if (!router_segment) co_return pass_error(std::move(router_segment));
        std::string service = kNetwork;
        std::string put_path = "/v2.0/routers/" + *router_segment + "/add_router_interface";
        json body = {{"subnet_id", subnet}};
        auto done =
            co_await openstack::service_put(client, std::move(service), std::move(put_path), std::move(body));
        if (done) {
            // The list holds what this call attached. If a found router refuses A with 400 and
            // accepts B, the answer lists B alone.
            attached.push_back(subnet);
            continue;
        }
        // A router found by name may already have this interface: the cloud refuses that with 400.
        if (existing && done.error().http_status == 400) continue;
        co_return pass_error(std::move(done));
    }
    co_return json{{"attached_subnets", std::move(attached)},
                   {"existing", existing},
                   {"id", router_id},
                   {"name", *name}};
}

// ---- security groups ----------------------------------------------------------------------------

json group_schema() {
    return {{"type", "object"},
            {"required", json::array({"name"})},
            {"properties", {{"name", detail::string_schema()}, {"description", detail::string_schema()}}}};
}

boost::asio::awaitable<Result<json>> security_group_create(OpenStackClient& client, json arguments) {
    auto name = resource_name_param(arguments);
    if (!name) co_return pass_error(std::move(name));
    std::string path = "/v2.0/security-groups";
    std::string key = "security_groups";
    std::string wanted = *name;
    auto found = co_await find_existing_by_name(client, std::move(path), std::move(key), std::move(wanted));
    if (!found) co_return pass_error(std::move(found));
    // A group that already has the name is returned untouched; its description is neither compared
    // nor updated.
    if (*found) co_return json{{"existing", true}, {"id", json_get(**found, "id")}, {"name", *name}};
    // The pointer leads into the arguments, which this coroutine holds by value, so they must not
    // be changed before the body is built.
    const std::string* description = json_text(json_get(arguments, "description"));
    std::string service = kNetwork;
    std::string post_path = "/v2.0/security-groups";
    json body = {
        {"security_group", {{"description", description ? *description : std::string()}, {"name", *name}}}};
    auto made =
        co_await openstack::service_post(client, std::move(service), std::move(post_path), std::move(body));
    if (!made) co_return pass_error(std::move(made));
    co_return json{{"id", json_get(json_get(*made, "security_group"), "id")}, {"name", *name}};
}

// The group id is the one required member, since the handler supplies a direction and an ethertype
// and leaves out other members that are not given.
json rule_schema() {
    const json integer = {{"type", "integer"}};
    return {{"type", "object"},
            {"required", json::array({"security_group_id"})},
            {"properties",
             {{"security_group_id", detail::string_schema()},
              {"direction", {{"type", "string"}, {"enum", {"ingress", "egress"}}}},
              {"protocol", detail::string_schema()},
              {"port_range_min", integer},
              {"port_range_max", integer},
              {"remote_ip_prefix", detail::string_schema()},
              {"ethertype", {{"type", "string"}, {"enum", {"IPv4", "IPv6"}}}}}}};
}

// The duplicate is recognised by a case-sensitive search of the full error text for either of two
// wordings. A refusal worded otherwise is treated as an ordinary failure.
bool names_duplicate_rule(const Error& error) {
    const std::string text = error.full();
    return text.find("SecurityGroupRuleExists") != std::string::npos ||
           text.find("already exists") != std::string::npos;
}

boost::asio::awaitable<Result<json>> security_group_rule_create(OpenStackClient& client, json arguments) {
    auto group = id_param(arguments, "security_group_id");
    if (!group) co_return pass_error(std::move(group));
    const std::string* direction = json_text(json_get(arguments, "direction"));
    const std::string* ethertype = json_text(json_get(arguments, "ethertype"));
    // A rule without these members applies to incoming IPv4 traffic. Given text is sent on as it
    // stands, without a check against the schema's lists here.
    json rule = {{"direction", direction ? *direction : std::string("ingress")},
                 {"ethertype", ethertype ? *ethertype : std::string("IPv4")},
                 {"security_group_id", *group}};
    for (const char* key : {"port_range_max", "port_range_min", "protocol", "remote_ip_prefix"}) {
        const json& value = json_get(arguments, key);
        // Values keep their JSON type, and a null is treated like a missing member. With "tcp" and
        // ports 22 to 22 but no prefix, the body has no remote_ip_prefix member at all.
        if (!value.is_null()) rule[key] = value;
    }
    std::string service = kNetwork;
    std::string path = "/v2.0/security-group-rules";
    json body = {{"security_group_rule", std::move(rule)}};
    auto made =
        co_await openstack::service_post(client, std::move(service), std::move(path), std::move(body));
    if (!made) {
        // A duplicate counts as success, which makes repeating the call harmless. The answer has
        // no rule id, because this branch has just the error to go on.
        if (names_duplicate_rule(made.error())) co_return json{{"existing", true}};
        co_return pass_error(std::move(made));
    }
    // This refers into the response, so the response must stay in place until the answer has been
    // built from it.
    const json& created = json_get(*made, "security_group_rule");
    co_return json{{"created", json_get(created, "id")}, {"rule", created}};
}

json id_schema() {
    return {{"type", "object"},
            {"required", json::array({"id"})},
            {"properties", {{"id", detail::string_schema()}}}};
}

boost::asio::awaitable<Result<json>> security_group_rule_delete(OpenStackClient& client, json arguments) {
    auto id = id_param(arguments, "id");
    if (!id) co_return pass_error(std::move(id));
    std::string service = kNetwork;
    // The id becomes part of the path, so it has to pass id_param first. No lookup precedes the
    // delete; a failure it reports becomes the tool's failure.
    std::string path = "/v2.0/security-group-rules/" + *id;
    auto deleted = co_await openstack::service_delete(client, std::move(service), std::move(path));
    if (!deleted) co_return pass_error(std::move(deleted));
    co_return json{{"deleted", *id}};
}

}  // namespace

ToolHandle network_create_tool(ClientHandle client) {
    return detail::make_cloud_tool(
        {"network_create", catalogue::kNetworkCreate, name_only_schema, detail::medium_risk, network_create},
        std::move(client));
}

ToolHandle subnet_create_tool(ClientHandle client) {
    return detail::make_cloud_tool(
        {"subnet_create", catalogue::kSubnetCreate, subnet_schema, detail::medium_risk, subnet_create},
        std::move(client));
}

ToolHandle router_create_tool(ClientHandle client) {
    return detail::make_cloud_tool(
        {"router_create", catalogue::kRouterCreate, router_schema, detail::medium_risk, router_create},
        std::move(client));
}

ToolHandle security_group_create_tool(ClientHandle client) {
    return detail::make_cloud_tool({"security_group_create", catalogue::kSecurityGroupCreate, group_schema,
                                    detail::medium_risk, security_group_create},
                                   std::move(client));
}

// This tool has a risk function of its own, while the other tools here share medium_risk, so a
// change to the rule's arguments should be checked against that function too.
ToolHandle security_group_rule_create_tool(ClientHandle client) {
    return detail::make_cloud_tool({"security_group_rule_create", catalogue::kSecurityGroupRuleCreate,
                                    rule_schema, security_group_rule_create_risk, security_group_rule_create},
                                   std::move(client));
}

ToolHandle security_group_rule_delete_tool(ClientHandle client) {
    return detail::make_cloud_tool({"security_group_rule_delete", catalogue::kSecurityGroupRuleDelete,
                                    id_schema, detail::medium_risk, security_group_rule_delete},
                                   std::move(client));
}

}  // namespace vqn::agent
