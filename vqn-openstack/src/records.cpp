// Readers of the typed topology records and the server listing. A member present as null is read
// like any other value, so it is an error for a text or boolean member.
#include "vqn-openstack/records.hpp"

namespace vqn::openstack {

using nalvo::core::fail;

namespace {

std::string kind_of(const json& v) {
    switch (v.type()) {
        case json::value_t::null:
            return "null";
        case json::value_t::boolean:
            return "boolean";
        case json::value_t::string:
            return "string";
        case json::value_t::array:
            return "sequence";
        case json::value_t::object:
            return "map";
        default:
            return "number";
    }
}

Error wrong_type(const json& v, const char* expected) {
    return Error{"invalid type: " + kind_of(v) + ", expected " + expected};
}

Error missing(const char* field) {
    return Error{std::string("missing field `") + field + "`"};
}

// A required text member.
Result<std::string> req_text(const json& obj, const char* key) {
    auto it = obj.find(key);
    if (it == obj.end()) return std::unexpected(missing(key));
    if (!it->is_string())
        return std::unexpected(Error{std::string(key) + ": " + wrong_type(*it, "a string").message});
    return it->get<std::string>();
}

// An optional text member: missing gives "", null or another type is an error.
Result<std::string> opt_text(const json& obj, const char* key) {
    auto it = obj.find(key);
    if (it == obj.end()) return std::string();
    if (!it->is_string())
        return std::unexpected(Error{std::string(key) + ": " + wrong_type(*it, "a string").message});
    return it->get<std::string>();
}

Result<bool> opt_bool(const json& obj, const char* key) {
    auto it = obj.find(key);
    if (it == obj.end()) return false;
    if (!it->is_boolean())
        return std::unexpected(Error{std::string(key) + ": " + wrong_type(*it, "a boolean").message});
    return it->get<bool>();
}

template <class T, class F>
Result<std::vector<T>> read_list(const json& v, F&& read) {
    if (!v.is_array()) return std::unexpected(wrong_type(v, "a sequence"));
    std::vector<T> out;
    out.reserve(v.size());
    for (std::size_t i = 0; i < v.size(); ++i) {
        const json& item = v[i];
        Result<T> r = item.is_object() ? read(item) : std::unexpected(wrong_type(item, "a map"));
        if (!r) return std::unexpected(Error{"[" + std::to_string(i) + "]: " + r.error().message});
        out.push_back(std::move(*r));
    }
    return out;
}

#define TRY_FIELD(target, expr)                      \
    do {                                             \
        auto r_ = (expr);                            \
        if (!r_) return std::unexpected(r_.error()); \
        target = std::move(*r_);                     \
    } while (0)

Result<Address> read_address(const json& o) {
    Address a;
    TRY_FIELD(a.addr, req_text(o, "addr"));
    return a;
}

Result<Server> read_server(const json& o) {
    Server s;
    TRY_FIELD(s.id, req_text(o, "id"));
    TRY_FIELD(s.name, req_text(o, "name"));
    TRY_FIELD(s.status, req_text(o, "status"));
    if (auto it = o.find("addresses"); it != o.end()) {
        if (!it->is_object()) return std::unexpected(Error{"addresses: " + wrong_type(*it, "a map").message});
        for (const auto& [net, list] : it->items()) {
            auto addrs = read_list<Address>(list, read_address);
            if (!addrs) return std::unexpected(Error{"addresses." + net + ": " + addrs.error().message});
            s.addresses.insert_or_assign(net, std::move(*addrs));
        }
    }
    return s;
}

Result<Network> read_network(const json& o) {
    Network n;
    TRY_FIELD(n.id, req_text(o, "id"));
    TRY_FIELD(n.name, req_text(o, "name"));
    TRY_FIELD(n.external, opt_bool(o, "router:external"));
    return n;
}

Result<Subnet> read_subnet(const json& o) {
    Subnet s;
    TRY_FIELD(s.id, req_text(o, "id"));
    TRY_FIELD(s.name, req_text(o, "name"));
    TRY_FIELD(s.network_id, req_text(o, "network_id"));
    TRY_FIELD(s.cidr, opt_text(o, "cidr"));
    return s;
}

Result<Router> read_router(const json& o) {
    Router r;
    TRY_FIELD(r.id, req_text(o, "id"));
    TRY_FIELD(r.name, req_text(o, "name"));
    return r;
}

Result<Port> read_port(const json& o) {
    Port p;
    TRY_FIELD(p.id, req_text(o, "id"));
    TRY_FIELD(p.network_id, req_text(o, "network_id"));
    TRY_FIELD(p.device_id, opt_text(o, "device_id"));
    TRY_FIELD(p.device_owner, opt_text(o, "device_owner"));
    TRY_FIELD(p.status, opt_text(o, "status"));
    return p;
}

#undef TRY_FIELD

template <class T, class F>
Result<std::vector<T>> read_member_list(const json& answer, const char* key, F&& read) {
    static const json kNull;
    const json* member = &kNull;
    if (answer.is_object()) {
        if (auto it = answer.find(key); it != answer.end()) member = &*it;
    }
    Result<std::vector<T>> list = answer.is_object() && answer.contains(key) ? read_list<T>(*member, read)
                                                                             : std::unexpected(missing(key));
    if (!list) return fail(std::string(kMsgBadFieldPrefix) + key + kMsgBadFieldSuffix, list.error());
    return list;
}

}  // namespace

Result<std::vector<Server>> parse_servers(const json& value) {
    return read_list<Server>(value, read_server);
}
Result<std::vector<Network>> parse_networks(const json& answer) {
    return read_member_list<Network>(answer, "networks", read_network);
}
Result<std::vector<Subnet>> parse_subnets(const json& answer) {
    return read_member_list<Subnet>(answer, "subnets", read_subnet);
}
Result<std::vector<Router>> parse_routers(const json& answer) {
    return read_member_list<Router>(answer, "routers", read_router);
}
Result<std::vector<Port>> parse_ports(const json& answer) {
    return read_member_list<Port>(answer, "ports", read_port);
}

namespace {
json servers_member(const json& answer) {
    if (answer.is_object()) {
        if (auto it = answer.find("servers"); it != answer.end()) return *it;
    }
    return nullptr;
}
}  // namespace

boost::asio::awaitable<Result<std::vector<Server>>> list_servers(OpenStackClient& client) {
    if (client.is_service_mode()) {
        auto answer = co_await client.vqns()->servers_detail();
        if (!answer) co_return std::unexpected(answer.error());
        auto servers = parse_servers(servers_member(*answer));
        if (!servers) co_return nalvo::core::fail(kMsgBadVqnsServerList, servers.error());
        co_return std::move(*servers);
    }
    auto base = client.endpoint_url("compute");
    if (!base) co_return std::unexpected(base.error());
    std::string method = "GET";
    std::string url = *base + "/servers/detail";
    auto answer = co_await client.send_with_reauth(std::move(method), std::move(url));
    if (!answer) co_return std::unexpected(answer.error());
    auto checked = check_response_status(std::move(*answer), kLabelNova);
    if (!checked) co_return std::unexpected(checked.error());
    auto body = response_json(*checked);
    if (!body) co_return std::unexpected(body.error());
    auto servers = parse_servers(servers_member(*body));
    if (!servers) co_return nalvo::core::fail(kMsgBadServerList, servers.error());
    co_return std::move(*servers);
}

}  // namespace vqn::openstack
