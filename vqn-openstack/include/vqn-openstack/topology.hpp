// What the current project has running, read in one pass in either mode, and the architecture
// diagram drawn from it: networks, routers and servers as boxes in four columns with their links.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "vqn-openstack/client.hpp"
#include "vqn-openstack/records.hpp"

namespace vqn::openstack {

// Every list keeps the order of the answer it was read from.
struct TopologySnapshot {
    std::vector<Server> servers;
    std::vector<Network> networks;  // the project's, and every shared or external one
    std::vector<Subnet> subnets;    // those on one of `networks`
    std::vector<Router> routers;
    std::vector<Port> ports;

    friend bool operator==(const TopologySnapshot&, const TopologySnapshot&) = default;
};

// Servers, networks, subnets, routers and ports, the five requests sent together; the first
// failure in that order is the answer and nothing partial is returned.
[[nodiscard]] boost::asio::awaitable<Result<TopologySnapshot>> fetch_topology(OpenStackClient& client);

// ---- the diagram model ----------------------------------------------------------------------------

enum class ComponentType { Frontend, Backend, Database, Cloud, Security, MessageBus, External };

struct ArchitectureMeta {
    std::string title;
    std::string output;
    std::optional<std::string> subtitle;
    std::optional<std::string> locale;
    std::optional<std::string> quality_profile;
    std::optional<std::string> visual_preset;
    friend bool operator==(const ArchitectureMeta&, const ArchitectureMeta&) = default;
};

struct ArchitectureComponent {
    std::string id;
    ComponentType type = ComponentType::Backend;
    std::string label;
    std::optional<std::string> sublabel;
    std::optional<std::string> tag;
    std::optional<std::pair<double, double>> pos;   // x, y
    std::optional<std::pair<double, double>> size;  // w, h
    friend bool operator==(const ArchitectureComponent&, const ArchitectureComponent&) = default;
};

struct ArchitectureBoundary {
    std::string id;
    std::string kind;
    std::string label;
    std::vector<std::string> wraps;  // component ids
    friend bool operator==(const ArchitectureBoundary&, const ArchitectureBoundary&) = default;
};

struct ArchitectureConnection {
    std::optional<std::string> id;
    std::string from;
    std::string to;
    std::optional<std::string> label;
    std::optional<std::string> variant;
    friend bool operator==(const ArchitectureConnection&, const ArchitectureConnection&) = default;
};

struct ArchitectureIr {
    std::uint32_t schema_version = 1;
    std::string diagram_type = "architecture";
    ArchitectureMeta meta;
    std::vector<ArchitectureComponent> components;
    std::vector<ArchitectureBoundary> boundaries;
    std::vector<ArchitectureConnection> connections;
    friend bool operator==(const ArchitectureIr&, const ArchitectureIr&) = default;
};

// The diagram of a snapshot: networks, then routers, then servers; the router links, then the
// server links. Sends nothing and cannot fail.
[[nodiscard]] ArchitectureIr build_topology_ir(const TopologySnapshot& snapshot, std::string title,
                                               std::string output);
// The model as a JSON value (members in key order, absent optional members left out).
[[nodiscard]] json architecture_ir_to_json(const ArchitectureIr& ir);

}  // namespace vqn::openstack
