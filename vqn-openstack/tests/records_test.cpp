// The typed topology readers: what may be missing, what may not be null, and the message that
// names the failing list.
#include "vqn-openstack/records.hpp"

#include <gtest/gtest.h>

namespace vqn::openstack {
namespace {

// Answers that leave out optional members still parse, and the expected records spell out the
// value each gap becomes. Comparing whole vectors also fixes the order of the records.
TEST(TopologyReaders, ReadCompleteAnswers) {
    auto nets = parse_networks(json::parse(
        R"({"networks":[{"id":"n1","name":"a","router:external":true,"shared":false},{"id":"n2","name":"b"}]})"));
    ASSERT_TRUE(nets);
    // n1 carries router:external true. n2 leaves it out and is expected as false, so a missing
    // flag is no error here.
    EXPECT_EQ(*nets, (std::vector<Network>{{"n1", "a", true}, {"n2", "b", false}}));

    auto subnets = parse_subnets(json::parse(R"({"subnets":[{"id":"s","name":"","network_id":"n1"}]})"));
    ASSERT_TRUE(subnets);
    // An empty name is accepted, because the member is present. The last text has no counterpart
    // in the answer and comes out empty.
    EXPECT_EQ(*subnets, (std::vector<Subnet>{{"s", "", "n1", ""}}));

    auto routers = parse_routers(json::parse(R"({"routers":[{"id":"r","name":"gw","routes":[]}]})"));
    ASSERT_TRUE(routers);
    EXPECT_EQ(*routers, (std::vector<Router>{{"r", "gw"}}));

    auto ports = parse_ports(json::parse(R"({"ports":[{"id":"p","network_id":"n1","status":"DOWN"}]})"));
    ASSERT_TRUE(ports);
    // The two texts between network_id and status are missing from the answer and read as "". A
    // null device_owner, by contrast, fails the list in the next test.
    EXPECT_EQ(*ports, (std::vector<Port>{{"p", "n1", "", "", "DOWN"}}));

    // Unlike the four readers above, this one takes the bare array, with no "servers" member
    // around it.
    auto servers = parse_servers(json::parse(R"([{"id":"s","name":"vm","status":"ACTIVE"}])"));
    ASSERT_TRUE(servers);
    EXPECT_TRUE((*servers)[0].addresses.empty());
}

TEST(TopologyReaders, RefuseTheWholeListForOneBadRecord) {
    struct Case {
        const char* why;
        const char* key;
        const char* body;
    } cases[] = {
        {"null device_owner", "ports", R"({"ports":[{"id":"p","network_id":"n","device_owner":null}]})"},
        {"port without network_id", "ports", R"({"ports":[{"id":"p"}]})"},
        {"external as text", "networks", R"({"networks":[{"id":"n","name":"a","router:external":"true"}]})"},
        {"network without name", "networks", R"({"networks":[{"id":"n"}]})"},
        {"null cidr", "subnets", R"({"subnets":[{"id":"s","name":"a","network_id":"n","cidr":null}]})"},
        {"router id as number", "routers", R"({"routers":[{"id":5,"name":"r"}]})"},
        {"member missing", "routers", R"({"other":[]})"},
        {"member not a list", "networks", R"({"networks":{"id":"n"}})"},
        {"member null", "subnets", R"({"subnets":null})"},
        {"record not an object", "ports", R"({"ports":["p"]})"},
        {"answer not an object", "networks", R"([1])"},
    };
    for (const auto& c : cases) {
        json answer = json::parse(c.body);
        // The readers return vectors of different record types. The lambda reduces each outcome to
        // a count or the unchanged error, so one set of checks serves the whole table.
        Result<std::size_t> n = [&]() -> Result<std::size_t> {
            std::string key = c.key;
            if (key == "ports") {
                auto r = parse_ports(answer);
                if (!r) return std::unexpected(r.error());
                return r->size();
            }
            if (key == "networks") {
                auto r = parse_networks(answer);
                if (!r) return std::unexpected(r.error());
                return r->size();
            }
            if (key == "subnets") {
                auto r = parse_subnets(answer);
                if (!r) return std::unexpected(r.error());
                return r->size();
            }
            // Any key not matched above ends up here, so a table row with a new key needs its own
            // branch or it is read as routers.
            auto r = parse_routers(answer);
            if (!r) return std::unexpected(r.error());
            return r->size();
        }();
        // An accepted body ends the test at once, since the checks below read an error that a
        // successful result does not hold.
        ASSERT_FALSE(n) << c.why;
        // The message names the list and not the faulty member: the null cidr case expects
        // 'subnets'. The one cause checked next leaves room for the detail.
        EXPECT_EQ(n.error().message, std::string("trường '") + c.key + "' không hợp lệ") << c.why;
        EXPECT_EQ(n.error().causes.size(), 1u) << c.why;
    }
}

// Missing addresses are fine, as the first test shows, but a null or wrongly shaped map is
// refused. In the fifth body "n" holds an object where a list of addresses is needed.
TEST(TopologyReaders, ServersNeedTheirTextsAndAddresses) {
    for (const char* body : {
             R"([{"id":"s","name":"vm"}])",                                      // no status
             R"([{"id":"s","name":"vm","status":null}])",                        // null text
             R"([{"id":"s","name":"vm","status":"A","addresses":null}])",        // null map
             R"([{"id":"s","name":"vm","status":"A","addresses":{"n":[{}]}}])",  // address without addr
             R"([{"id":"s","name":"vm","status":"A","addresses":{"n":{"addr":"x"}}}])",
             R"({"servers":[]})",  // not a list
             "null",
         }) {
        EXPECT_FALSE(parse_servers(json::parse(body))) << body;
    }
}

}  // namespace
}  // namespace vqn::openstack
