// Readers of the typed topology records and the server listing. A member present as null is read
// like any other value, so it is an error for a text or boolean member.
#include "vqn-openstack/records.hpp"

#include "core/json.hpp"
#include "core/json_record.hpp"
#include "vqn-openstack/vqns_reads.hpp"

namespace vqn::openstack {

using nalvo::core::Code;
using nalvo::core::fail;
using nalvo::core::reworded;

namespace {

namespace record = nalvo::core::json_record;

// Gives the word that wrong_type puts in its message for the value actually found. Signed,
// unsigned and floating-point values have separate tags in the JSON library, so the default branch
// folds them into the single word "number".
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

// The expected text carries its own article. A null where text is wanted gives "invalid type:
// null, expected a string".
Error wrong_type(const json& v, const char* expected) {
    return Error{"invalid type: " + kind_of(v) + ", expected " + expected};
}

// The cloud records' wording: objects only, fields checked and read in table order, each fault
// named after its member.
struct RecordWording {
    static constexpr record::Order kOrder = record::Order::Fields;
    static constexpr record::Arrays kArrays = record::Arrays::None;
    static Error not_a_record(const json& v, std::string_view) { return wrong_type(v, "a map"); }
    static Error wrong_length(std::size_t, std::string_view, std::size_t) { return Error{}; }  // no arrays
    static Error missing(std::string_view key) { return Error{"missing field `" + std::string(key) + "`"}; }
    static Error duplicate(std::string_view key) { return missing(key); }  // a parsed object has none
    // Puts the member name before the cause, so a numeric id reads "id: invalid type: number,
    // expected a string". The callers further out add their own prefixes in front of this one.
    static Error in_member(std::string_view key, const Error& e) {
        return Error{std::string(key) + ": " + e.message};
    }
    static Error in_element(std::size_t, std::string_view key, const Error& e) { return in_member(key, e); }
};

// T and N are deduced from the field table, so a reader can gain or lose a member by editing its
// table and the array size beside it.
template <class T, std::size_t N>
[[nodiscard]] Result<T> read_object(const json& v, const std::array<record::Field<json, T>, N>& fields) {
    return record::read_record<RecordWording>(v, "", fields);
}

// A present member is read as it is: null is no text and no boolean.
[[nodiscard]] Result<std::string> text(const json& v) {
    if (!v.is_string()) return std::unexpected(wrong_type(v, "a string"));
    return v.get<std::string>();
}

[[nodiscard]] Result<bool> boolean(const json& v) {
    if (!v.is_boolean()) return std::unexpected(wrong_type(v, "a boolean"));
    return v.get<bool>();
}

// Reads an array all or nothing: the first bad element ends the loop and the elements already read
// are dropped. Order is kept, and an empty array gives an empty vector, not an error.
template <class T, class F>
[[nodiscard]] Result<std::vector<T>> read_list(const json& v, F&& read) {
    if (!v.is_array()) return std::unexpected(wrong_type(v, "a sequence"));
    std::vector<T> out;
    out.reserve(v.size());
    for (std::size_t i = 0; i < v.size(); ++i) {
        Result<T> r = read(v[i]);
        // The zero-based index goes in front of the element's own message. A third server without
        // a name gives "[2]: missing field `name`".
        if (!r)
            return std::unexpected(reworded(r.error(), "[" + std::to_string(i) + "]: " + r.error().message));
        out.push_back(std::move(*r));
    }
    return out;
}

[[nodiscard]] Result<Address> read_address(const json& o) {
    static constexpr std::array<record::Field<json, Address>, 1> kFields{
        record::field<&Address::addr, &text>("addr"),
    };
    return read_object(o, kFields);
}

// The three text members go through the field table. The addresses are read by hand afterwards,
// because their keys are network names that no fixed table can list.
[[nodiscard]] Result<Server> read_server(const json& o) {
    static constexpr std::array<record::Field<json, Server>, 3> kFields{
        record::field<&Server::id, &text>("id"),
        record::field<&Server::name, &text>("name"),
        record::field<&Server::status, &text>("status"),
    };
    auto s = read_object(o, kFields);
    // This has to come before the address loop, which writes through s and so needs it to hold a
    // Server.
    if (!s) return s;
    // The address map names the network of each failing list: "addresses.{net}: ...".
    if (auto it = o.find("addresses"); it != o.end()) {
        // An absent "addresses" member skips this block and is no error, while one present as null
        // fails here with "addresses: invalid type: null, expected a map".
        if (!it->is_object()) return std::unexpected(Error{"addresses: " + wrong_type(*it, "a map").message});
        for (const auto& [net, list] : it->items()) {
            // The prefixes build up from the inside out. If the first entry under "private" lacks
            // its addr, the message becomes "addresses.private: [0]: missing field `addr`".
            auto addrs = read_list<Address>(list, read_address);
            if (!addrs)
                return std::unexpected(
                    reworded(addrs.error(), "addresses." + net + ": " + addrs.error().message));
            // A network with an empty list still gets its entry, holding no addresses.
            s->addresses.insert_or_assign(net, std::move(*addrs));
        }
    }
    return s;
}

// The "router:external" member may be left out, but if present it must be a real boolean: the
// string "true" is refused.
[[nodiscard]] Result<Network> read_network(const json& o) {
    static constexpr std::array<record::Field<json, Network>, 3> kFields{
        record::field<&Network::id, &text>("id"),
        record::field<&Network::name, &text>("name"),
        record::optional_field<&Network::external, &boolean>("router:external"),
    };
    return read_object(o, kFields);
}

[[nodiscard]] Result<Subnet> read_subnet(const json& o) {
    static constexpr std::array<record::Field<json, Subnet>, 4> kFields{
        record::field<&Subnet::id, &text>("id"),
        record::field<&Subnet::name, &text>("name"),
        record::field<&Subnet::network_id, &text>("network_id"),
        record::optional_field<&Subnet::cidr, &text>("cidr"),
    };
    return read_object(o, kFields);
}

[[nodiscard]] Result<Router> read_router(const json& o) {
    static constexpr std::array<record::Field<json, Router>, 2> kFields{
        record::field<&Router::id, &text>("id"),
        record::field<&Router::name, &text>("name"),
    };
    return read_object(o, kFields);
}

// A port must name its network, while the device members and the status may be absent. An empty
// string passes as text for any of them.
[[nodiscard]] Result<Port> read_port(const json& o) {
    static constexpr std::array<record::Field<json, Port>, 5> kFields{
        record::field<&Port::id, &text>("id"),
        record::field<&Port::network_id, &text>("network_id"),
        record::optional_field<&Port::device_id, &text>("device_id"),
        record::optional_field<&Port::device_owner, &text>("device_owner"),
        record::optional_field<&Port::status, &text>("status"),
    };
    return read_object(o, kFields);
}

// Takes the whole answer and picks the list out of it by key. Any failure, whether in the list
// itself or deep in one element, leaves as an Upstream error that names the key and carries the
// detailed cause.
template <class T, class F>
[[nodiscard]] Result<std::vector<T>> read_member_list(const json& answer, const char* key, F&& read) {
    // The check for the key keeps two cases apart: an absent key, or an answer that is no object,
    // reports a missing field, while a key holding null reaches read_list and reports "invalid
    // type: null, expected a sequence".
    Result<std::vector<T>> list = answer.is_object() && answer.contains(key)
                                      ? read_list<T>(nalvo::core::json_get(answer, key), read)
                                      : std::unexpected(RecordWording::missing(key));
    if (!list)
        return fail(Code::Upstream, std::string(kMsgBadFieldPrefix) + key + kMsgBadFieldSuffix, list.error());
    return list;
}

}  // namespace

// Expects the array itself, unlike the parsers below, which take the enclosing answer. Its errors
// are not wrapped, so list_servers adds the message that suits its source.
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
// The member "servers", null when missing; read where it is, never copied.
const json& servers_member(const json& answer) {
    // The result refers into the answer, which must outlive its use. A missing member and an
    // explicit null look alike from here on, and both fail in read_list as "invalid type: null,
    // expected a sequence".
    return nalvo::core::json_get(answer, "servers");
}
}  // namespace

// Fetches the listing by one of two routes and parses both with the same reader. The client is
// held by reference across the suspensions, so it must outlive the coroutine.
boost::asio::awaitable<Result<std::vector<Server>>> list_servers(OpenStackClient& client) {
    if (client.is_service_mode()) {
        // The pointer from vqns() is dereferenced only inside the service mode branch.
        auto answer = co_await vqns_servers_detail(*client.vqns());
        if (!answer) co_return std::unexpected(answer.error());
        auto servers = parse_servers(servers_member(*answer));
        if (!servers) co_return fail(Code::Upstream, kMsgBadVqnsServerList, servers.error());
        co_return std::move(*servers);
    }
    auto base = client.endpoint_url("compute");
    if (!base) co_return std::unexpected(base.error());
    std::string method = "GET";
    std::string url = *base + "/servers/detail";
    auto answer = co_await client.send_with_reauth(std::move(method), std::move(url));
    if (!answer) co_return std::unexpected(answer.error());
    // The response is moved into the check, so from here on only checked may be used.
    auto checked = check_response_status(std::move(*answer), kLabelNova);
    if (!checked) co_return std::unexpected(checked.error());
    // As in response_json: a body cut short is its read failure.
    if (checked->body_failure) co_return std::unexpected(checked->body_failure->error());
    auto body = parse_answer_body(*checked);
    if (!body) {
        // Text that is no JSON is the reading's own failure; JSON past the limits (nested too deeply,
        // too large) is an answer that holds no valid server list.
        Error decoding = answer_body_error(body.error());
        if (body.error().fault == nalvo::core::JsonFault::Syntax)
            co_return std::unexpected(std::move(decoding));
        co_return nalvo::core::fail(kMsgBadServerList, decoding);
    }
    // The strings are copied out of body while reading, so the returned servers do not depend on
    // it.
    auto servers = parse_servers(servers_member(*body));
    if (!servers) co_return fail(Code::Upstream, kMsgBadServerList, servers.error());
    co_return std::move(*servers);
}

}  // namespace vqn::openstack
