// The typed topology records read from OpenStack-shaped JSON (snake_case keys only), and the one
// typed listing of the client: the current project's servers.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/error.hpp"
#include "vqn-openstack/client.hpp"

namespace vqn::openstack {

inline constexpr const char* kMsgBadFieldPrefix = "trường '";  // + key
inline constexpr const char* kMsgBadFieldSuffix = "' không hợp lệ";

struct Address {
    std::string addr;
    friend bool operator==(const Address&, const Address&) = default;
};

struct Server {
    std::string id;
    std::string name;
    std::string status;
    // Network name to its addresses; nothing may rely on the order of the networks.
    std::unordered_map<std::string, std::vector<Address>> addresses;
    friend bool operator==(const Server&, const Server&) = default;
};

struct Network {
    std::string id;
    std::string name;
    bool external = false;  // "router:external"
    friend bool operator==(const Network&, const Network&) = default;
};

struct Subnet {
    std::string id;
    std::string name;
    std::string network_id;
    std::string cidr;
    friend bool operator==(const Subnet&, const Subnet&) = default;
};

struct Router {
    std::string id;
    std::string name;
    friend bool operator==(const Router&, const Router&) = default;
};

struct Port {
    std::string id;
    std::string network_id;
    std::string device_id;
    std::string device_owner;
    std::string status;
    friend bool operator==(const Port&, const Port&) = default;
};

// A JSON array of servers; the error is the reader's own diagnostic (the caller words the message).
[[nodiscard]] Result<std::vector<Server>> parse_servers(const json& value);
// The named member of an answer object as a list; failures read "trường '{key}' không hợp lệ".
[[nodiscard]] Result<std::vector<Network>> parse_networks(const json& answer);
[[nodiscard]] Result<std::vector<Subnet>> parse_subnets(const json& answer);
[[nodiscard]] Result<std::vector<Router>> parse_routers(const json& answer);
[[nodiscard]] Result<std::vector<Port>> parse_ports(const json& answer);

// The servers of the current project, unfiltered.
[[nodiscard]] boost::asio::awaitable<Result<std::vector<Server>>> list_servers(OpenStackClient& client);

}  // namespace vqn::openstack
