// The architecture diagram of a topology snapshot: one small snapshot against its JSON kept in a
// file, and a table of the derived texts, links and ids.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "core/json.hpp"
#include "vqn-openstack/topology.hpp"

namespace vqn::openstack {
namespace {

Server server(std::string id, std::string name, std::string status,
              std::vector<std::pair<std::string, std::vector<std::string>>> addresses = {}) {
    Server s{std::move(id), std::move(name), std::move(status), {}};
    for (auto& [net, addrs] : addresses) {
        std::vector<Address> list;
        for (auto& a : addrs) list.push_back(Address{std::move(a)});
        s.addresses.emplace(std::move(net), std::move(list));
    }
    return s;
}

// Two networks (one external), a router with a gateway and an interface, a server on two networks
// (one not in the snapshot) and one without addresses.
TopologySnapshot small_snapshot() {
    TopologySnapshot t;
    t.networks = {{"ext-0001-aaaa", "public", true}, {"c0ffee-11-22", "app net", false}};
    t.subnets = {{"s1", "app-a", "c0ffee-11-22", "10.0.0.0/24"},
                 {"s2", "app-b", "c0ffee-11-22", "10.0.1.0/24"}};
    t.routers = {{"R-9f8e7d6c5b", "edge"}};
    t.ports = {{"p1", "ext-0001-aaaa", "R-9f8e7d6c5b", "network:router_gateway", "ACTIVE"},
               {"p2", "c0ffee-11-22", "R-9f8e7d6c5b", "network:router_interface", "ACTIVE"},
               {"p3", "c0ffee-11-22", "srv-1", "compute:nova", "ACTIVE"}};
    t.servers = {
        server("srv-1", "web", "ACTIVE", {{"zeta", {"192.0.2.9"}}, {"app net", {"10.0.0.5", "10.0.1.7"}}}),
        server("srv-2", "batch", "")};
    return t;
}

TEST(Diagram, ASmallSnapshotGivesTheKeptJson) {
    const json got = architecture_ir_to_json(build_topology_ir(small_snapshot(), "Hạ tầng", "topology.html"));
    std::ifstream in(std::string(NALVO_SOURCE_DIR) + "/vqn-openstack/tests/data/topology_ir.json");
    ASSERT_TRUE(in) << "the kept diagram file is missing";
    std::stringstream kept;
    kept << in.rdbuf();
    EXPECT_EQ(nalvo::core::dump(got, 2) + "\n", kept.str());
}

TEST(Diagram, AnEmptySnapshotHasTheWholeMeta) {
    const ArchitectureIr ir = build_topology_ir({}, "t", "o.html");
    EXPECT_EQ(architecture_ir_to_json(ir),
              json::parse(R"({"boundaries":[],"components":[],"connections":[],"diagram_type":"architecture",
                  "meta":{"locale":"vi","output":"o.html","quality_profile":"showcase","title":"t",
                          "visual_preset":"signal-flow"},"schema_version":1})"));
}

const ArchitectureComponent* component(const ArchitectureIr& ir, std::string_view id) {
    for (const auto& c : ir.components) {
        if (c.id == id) return &c;
    }
    return nullptr;
}

TEST(Diagram, LabelsAndSublabels) {
    const std::string n24 = "Đà Nẵng Đà Nẵng Đà Nẵng ";   // 24 code points, multibyte
    const std::string n25 = "Đà Nẵng Đà Nẵng Đà Nẵng 9";  // 25
    const struct {
        std::string name;
        std::size_t subnets;
        std::string label;
        std::optional<std::string> sublabel;
    } cases[] = {
        {n24, 0, n24, std::nullopt},
        {n25, 1, "Đà Nẵng Đà Nẵ\u2026 Đà Nẵng 9", "10.0.0.0/24"},
        {"n", 3, "n", "10.0.0.0/24 +2"},
    };
    for (const auto& c : cases) {
        TopologySnapshot t;
        t.networks = {{"n1", c.name, false}};
        for (std::size_t i = 0; i < c.subnets; ++i)
            t.subnets.push_back({"s" + std::to_string(i), "", "n1", "10.0." + std::to_string(i) + ".0/24"});
        const ArchitectureIr ir = build_topology_ir(t, "t", "o");
        ASSERT_EQ(ir.components.size(), 1u);
        EXPECT_EQ(ir.components[0].label, c.label) << c.name;
        EXPECT_EQ(ir.components[0].sublabel, c.sublabel) << c.name;
    }
}

TEST(Diagram, LinksAndIds) {
    TopologySnapshot t;
    t.networks = {{"----", "dashes", false}, {"abcdefgh-1", "a", false}, {"abcdefgh-2", "a", false}};
    t.routers = {{"r1", "r"}};
    t.ports = {{"p1", "abcdefgh-1", "r1", "network:router_interface", ""},
               {"p2", "abcdefgh-1", "r1", "network:router_interface", ""},
               {"p3", "elsewhere-net", "r1", "network:router_gateway", ""},
               {"p4", "abcdefgh-1", "r1", "compute:nova", ""},
               {"p5", "abcdefgh-1", "other", "network:router_interface", ""}};
    t.servers = {server("s1", "vm", "BUILD", {{"a", {"10.0.0.1"}}, {"gone", {"10.9.9.9"}}})};
    const ArchitectureIr ir = build_topology_ir(t, "t", "o");

    // An id of dashes alone gives the bare prefix; ids that share their first eight letters and
    // digits collide.
    EXPECT_NE(component(ir, "net-"), nullptr);
    EXPECT_EQ(ir.components[1].id, "net-abcdefgh");
    EXPECT_EQ(ir.components[2].id, "net-abcdefgh");
    EXPECT_EQ(ir.components[1].pos, (std::pair{480.0, 190.0}));
    EXPECT_EQ(ir.components[2].pos, (std::pair{480.0, 290.0}));

    std::vector<ArchitectureConnection> want = {
        // Two interfaces on one network: two identical links.
        {std::nullopt, "rtr-r1", "net-abcdefgh", std::nullopt, std::nullopt},
        {std::nullopt, "rtr-r1", "net-abcdefgh", std::nullopt, std::nullopt},
        // A network outside the snapshot is still linked to.
        {std::nullopt, "rtr-r1", "net-elsewher", "gateway", "emphasis"},
        // The server's network "a" is the first of that name; "gone" gives no link.
        {std::nullopt, "srv-s1", "net-abcdefgh", std::nullopt, std::nullopt},
    };
    EXPECT_EQ(ir.connections, want);
    const ArchitectureComponent* vm = component(ir, "srv-s1");
    ASSERT_NE(vm, nullptr);
    EXPECT_EQ(vm->sublabel, "10.0.0.1 +1");
    EXPECT_EQ(vm->tag, "BUILD");
    EXPECT_EQ(vm->pos, (std::pair{700.0, 90.0}));
}

}  // namespace
}  // namespace vqn::openstack
