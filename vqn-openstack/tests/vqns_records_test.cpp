// The service-to-OpenStack converters, one table per converter, and the member rules they share.
// Each case gives the service record and the members of the converted record it is about.
#include "vqn-openstack/vqns_records.hpp"

#include <gtest/gtest.h>

#include "vqns_peer.hpp"

namespace vqn::openstack {
namespace {

using testing::ServicePeer;

// The converted record holds `expected`'s members with those values (null included).
void expect_members(const json& converted, const json& expected, const std::string& why) {
    // Only members named in `expected` are compared, so extra ones in the converted record go
    // unnoticed. The "<missing>" placeholder keeps an absent member apart from a null one: a case
    // expecting null fails if the converter leaves the member out.
    for (const auto& [key, value] : expected.items())
        EXPECT_EQ(converted.value(key, json("<missing>")), value) << why << ": member " << key;
}

// Both records are written as brace lists, which the JSON library reads by shape. A list made up
// solely of pairs that start with a text becomes an object, and anything else becomes an array.
// That is why a list holding one object needs an extra pair of braces, and why some tables spell
// out json::array() or json::object().
struct Case {
    const char* why;
    json in;
    json expected;  // members of the result checked
};

// Text is read with an optional single sign followed by digits, and the whole text must fit that
// form: " 1", "+-1" and "0x10" all fail. The limits are those of a signed 64-bit number, so
// 9223372036854775807 passes and one more is refused, both as text and as an unsigned JSON number.
TEST(IntegerReading, TakesIntegersAndSignedDigitTextsOnly) {
    const struct {
        json in;
        std::optional<std::int64_t> out;
    } cases[] = {
        {22, 22},
        {-1, -1},
        {"22", 22},
        {"+22", 22},
        {"-22", -22},
        {"-9223372036854775808", INT64_MIN},
        {json(9223372036854775807LL), INT64_MAX},
        {"9223372036854775808", std::nullopt},         // overflow
        {json(9223372036854775808ULL), std::nullopt},  // beyond signed 64 bits
        {22.5, std::nullopt},
        {json::parse("1e3"), std::nullopt},  // an exponent is no integer
        {json::parse("20.0"), std::nullopt},
        {"1e3", std::nullopt},
        {"", std::nullopt},
        {"+", std::nullopt},
        {"+-1", std::nullopt},
        {" 1", std::nullopt},
        {"0x10", std::nullopt},
        {true, std::nullopt},
        {nullptr, std::nullopt},
    };
    // The parsed numbers 1e3 and 20.0 have whole values, but the JSON library stores them as
    // floating point. The stored type decides, not the value, so both give nothing.
    for (const auto& c : cases) EXPECT_EQ(json_i64(c.in), c.out) << c.in.dump();
}

// A Nova server record is joined from several lists. Ports are found by deviceId equal to the
// server's id, each port's networkId leads to the name used as address key, floating IPs attach
// through portId, and securityGroupIds are looked up among the groups.
TEST(ServerToNova, SoftDeletedAddressesGroupsAndFaults) {
    const json networks = json::array({{{"id", "n1"}, {"name", "web"}},
                                       {{"id", "n2"}, {"name", "web"}},  // a second network of the same name
                                       {{"id", "n3"}, {"name", ""}}});
    // g2 is listed with an empty name, while g9, used by a port below, is not listed at all. The
    // two are treated differently: the empty name is kept, the unknown id stands for itself.
    const json groups = json::array({{{"id", "g1"}, {"name", "default"}}, {{"id", "g2"}, {"name", ""}}});
    // The second floating IP belongs to a port outside the list below, so its address must not
    // appear on any server.
    const json fips = json::array({{{"portId", "pt1"}, {"floatingIpAddress", "203.0.113.5"}},
                                   {{"portId", "elsewhere"}, {"floatingIpAddress", "203.0.113.6"}}});
    // pt1 and pt2 belong to s1, pt3 to s2 and pt4 to s3. Servers s4 and s5 have no port, which is
    // what sends them to their own bare address list.
    const json ports = json::array({
        {{"id", "pt1"},
         {"deviceId", "s1"},
         {"networkId", "n1"},
         {"fixedIps", {{{"ipAddress", "10.0.0.5"}}, {{"ipAddress", "fd00::5"}}}},
         {"securityGroupIds", {"g1", "g9"}}},
        {{"id", "pt2"},
         {"deviceId", "s1"},
         {"networkId", "n2"},
         {"fixedIps", {{{"ipAddress", "10.0.1.5"}}}},
         {"securityGroupIds", {"g1", "g2"}}},
        {{"id", "pt3"},
         {"deviceId", "s2"},
         {"networkId", "n-gone"},
         {"fixedIps", {{{"ipAddress", "10.9.0.1"}}}}},
        {{"id", "pt4"}, {"deviceId", "s3"}, {"networkId", "n3"}, {"fixedIps", "not a list"}},
    });
    // The version is fixed at 4 because the converter is expected to write 4 for fd00::5 as well.
    auto fixed = [](const char* a) {
        return json{{"OS-EXT-IPS:type", "fixed"}, {"addr", a}, {"version", 4}};
    };
    auto floating = [](const char* a) {
        return json{{"OS-EXT-IPS:type", "floating"}, {"addr", a}, {"version", 4}};
    };

    const Case cases[] = {
        {"two ports on two networks named alike share one key; IPv6 keeps version 4; a group id "
         "named twice is listed once, one without a group by its id, an empty group name kept",
         {{"id", "s1"}, {"name", "vm"}, {"status", "ACTIVE"}, {"flavorId", "f1"}, {"imageId", "i1"}},
         {{"addresses",
           {{"web", {fixed("10.0.0.5"), fixed("fd00::5"), floating("203.0.113.5"), fixed("10.0.1.5")}}}},
          {"security_groups", json::array({{{"name", "default"}}, {{"name", "g9"}}, {{"name", ""}}})},
          {"flavor", {{"id", "f1"}}},
          {"image", {{"id", "i1"}}},
          {"OS-EXT-STS:task_state", nullptr},
          {"fault", nullptr}}},
        {"a port on a network not listed files under the raw networkId",
         {{"id", "s2"},
          {"status", "soft_deleted_not"},
          {"taskState", "spawning"},
          {"fault", {{"code", 500}}}},
         {{"addresses", {{"n-gone", {fixed("10.9.0.1")}}}},
          {"OS-EXT-STS:task_state", "spawning"},
          {"fault", {{"code", 500}}},
          {"name", nullptr}}},
        {"a network with an empty name files under its id; no fixed addresses still makes the key",
         {{"id", "s3"}, {"status", 7}, {"fault", "disk full"}, {"addresses", {"192.0.2.1"}}},
         {{"addresses", {{"n3", json::array()}}}, {"fault", {{"message", "disk full"}}}, {"status", 7}}},
        {"no ports: bare addresses under \"network\"",
         {{"id", "s4"}, {"addresses", {"192.0.2.1", 5}}, {"fault", ""}, {"taskState", ""}},
         {{"addresses",
           {{"network", {fixed("192.0.2.1"), {{"OS-EXT-IPS:type", "fixed"}, {"addr", 5}, {"version", 4}}}}}},
          {"fault", nullptr},
          {"OS-EXT-STS:task_state", nullptr},
          {"security_groups", json::array()}}},
        {"no ports and an empty address list: no addresses",
         {{"id", "s5"}, {"addresses", json::array()}},
         {{"addresses", json::object()}}},
    };
    for (const auto& c : cases) {
        // All four lists are plain json values here, so the compiler cannot catch two of them
        // swapped; the order is ports, networks, floating IPs, groups.
        auto out = vqns_server_to_nova({c.in}, ports, networks, fips, groups);
        // The first element is read next, so a server dropped by mistake must end the test here.
        ASSERT_EQ(out.size(), 1u) << c.why;
        expect_members(out[0], c.expected, c.why);
    }

    // Left out in any letter case; kept when the status only begins with it or is no text.
    for (const char* status : {"SOFT_DELETED", "soft_deleted", "Soft_Deleted"})
        EXPECT_TRUE(vqns_server_to_nova({{{"id", "x"}, {"status", status}}}, {}, {}, {}, {}).empty())
            << status;
    // Both records stay, hence 2: one status merely starts with the deleted marker, the other is
    // null.
    EXPECT_EQ(vqns_server_to_nova({{{"status", "SOFT_DELETED_LATER"}}, {{"status", nullptr}}}, {}, {}, {}, {})
                  .size(),
              2u);
}

// The peer is needed only for its backend, whose default context supplies the "p1" expected as
// project_id. No answer is scripted, as the converters work on records already at hand.
TEST(PortToOpenstack, MembersAndTheirRules) {
    ServicePeer service;
    // The stray network_id in the first record must not replace the value taken from networkId. In
    // the second, deviceId 5 is no text and becomes "", while a missing id stays null. Its
    // fixedIps is a single object and not a list, so it gives an empty list; missing security
    // groups, however, give null.
    const Case cases[] = {
        {"a whole port",
         {{"id", "pt1"},
          {"name", "p"},
          {"networkId", "n1"},
          {"status", "ACTIVE"},
          {"macAddress", "fa:16:3e:00:00:01"},
          {"deviceId", "s1"},
          {"deviceOwner", "compute:nova"},
          {"fixedIps", {{{"subnetId", "sn1"}, {"ipAddress", "10.0.0.5"}}}},
          {"securityGroupIds", {"g1"}},
          {"network_id", "snake-case keys are never read"}},
         {{"id", "pt1"},
          {"name", "p"},
          {"network_id", "n1"},
          {"status", "ACTIVE"},
          {"mac_address", "fa:16:3e:00:00:01"},
          {"device_id", "s1"},
          {"device_owner", "compute:nova"},
          {"fixed_ips", {{{"ip_address", "10.0.0.5"}, {"subnet_id", "sn1"}}}},
          {"security_groups", {"g1"}},
          {"project_id", "p1"}}},
        {"missing members: null, empty texts, no addresses",
         {{"deviceId", 5}, {"fixedIps", {{"subnetId", "x"}}}},
         {{"id", nullptr},
          {"network_id", nullptr},
          {"device_id", ""},
          {"device_owner", ""},
          {"fixed_ips", json::array()},
          {"security_groups", nullptr}}},
    };
    // This converter works on a list, so each record is wrapped on its own and the first result
    // taken.
    for (const auto& c : cases)
        expect_members(vqns_port_to_openstack(*service.backend, {c.in})[0], c.expected, c.why);
}

TEST(FlavorImageVolumeBackup, MembersAndTheirRules) {
    // This wraps the converters that take a list and need no backend, so a case can hand over one
    // record and get one back. It indexes the result directly and therefore relies on one output
    // per input.
    auto one = [](std::vector<json> (*convert)(const std::vector<json>&), json in) {
        return convert({std::move(in)})[0];
    };
    // Only the member names change. The figures are carried over without scaling, so ramMiB 2048
    // is still 2048 under "ram".
    expect_members(one(vqns_flavor_to_openstack, {{"id", "f1"},
                                                  {"name", "m1"},
                                                  {"vcpus", 2},
                                                  {"ramMiB", 2048},
                                                  {"diskGiB", 20},
                                                  {"isPublic", true}}),
                   {{"id", "f1"},
                    {"name", "m1"},
                    {"vcpus", 2},
                    {"ram", 2048},
                    {"disk", 20},
                    {"os-flavor-access:is_public", true}},
                   "flavor");

    // The size must come out as a number, so it follows the rules of the integer test above:
    // "1000" becomes 1000, while "1e3", 22.5 and a missing size become 0. Other members are not
    // defaulted this way, as the null id in the last case shows.
    const Case images[] = {
        {"a whole image",
         {{"id", "i1"},
          {"name", "ubuntu"},
          {"status", "active"},
          {"visibility", "public"},
          {"minDiskGiB", 10},
          {"minRamMiB", 512},
          {"sizeBytes", 1000},
          {"osDistro", "ubuntu"},
          {"osVersion", "22.04"}},
         {{"min_disk", 10},
          {"min_ram", 512},
          {"size", 1000},
          {"os_distro", "ubuntu"},
          {"os_version", "22.04"}}},
        {"digits as text become a number", {{"sizeBytes", "1000"}}, {{"size", 1000}}},
        {"an exponent text is no integer", {{"sizeBytes", "1e3"}}, {{"size", 0}}},
        {"a fraction is no integer", {{"sizeBytes", 22.5}}, {{"size", 0}}},
        {"missing", json::object(), {{"size", 0}, {"id", nullptr}}},
    };
    for (const auto& c : images) expect_members(one(vqns_image_to_openstack, c.in), c.expected, c.why);

    // "bootable" comes out as the JSON text of whatever came in: true gives "true", a missing
    // member gives "null", and the text yes keeps its quotes. "encrypted" stays a boolean and is
    // true only for a real true, so the text "true" counts as false. In the last case the byte ff
    // is replaced by the three bytes of U+FFFD.
    const Case volumes[] = {
        {"a whole volume",
         {{"id", "v1"},
          {"name", "data"},
          {"status", "in-use"},
          {"sizeGiB", 10},
          {"bootable", true},
          {"encrypted", true},
          {"attachments", {{{"serverId", "s1"}, {"device", "/dev/vdb"}}}}},
         {{"size", 10},
          {"bootable", "true"},
          {"encrypted", true},
          {"attachments", {{{"device", "/dev/vdb"}, {"server_id", "s1"}}}}}},
        {"bootable false", {{"bootable", false}}, {{"bootable", "false"}}},
        {"bootable missing",
         json::object(),
         {{"bootable", "null"}, {"encrypted", false}, {"attachments", json::array()}}},
        {"bootable as text keeps its quotes; encrypted as text is false",
         {{"bootable", "yes"}, {"encrypted", "true"}},
         {{"bootable", "\"yes\""}, {"encrypted", false}}},
        {"bootable with invalid UTF-8 is written with a replacement, not thrown",
         {{"bootable", std::string("\xff")}},
         {{"bootable", "\"\xef\xbf\xbd\""}}},
    };
    for (const auto& c : volumes) expect_members(one(vqns_volume_to_openstack, c.in), c.expected, c.why);

    // "incremental" is passed on as it came, even as text, unlike "encrypted" on a volume, which
    // turns text into false.
    expect_members(one(vqns_backup_to_openstack, {{"id", "b1"},
                                                  {"name", "nightly"},
                                                  {"status", "available"},
                                                  {"volumeId", "v1"},
                                                  {"sizeGiB", 10},
                                                  {"incremental", "yes"}}),
                   {{"volume_id", "v1"}, {"size", 10}, {"is_incremental", "yes"}, {"status", "available"}},
                   "backup");
}

TEST(NetworkSubnetRouter, MembersAndTheirRules) {
    ServicePeer service;
    // A const reference is enough for these converters; what the expected records show of the
    // backend is its project id.
    const VqnsBackend& b = *service.backend;
    // Only a real false in "owned" clears the project; missing or the text "false" still gives p1.
    // "shared" and "external" lean the other way: only a real true counts, so the text "true"
    // becomes false.
    const Case networks[] = {
        {"a whole network",
         {{"id", "n1"},
          {"name", "web"},
          {"status", "ACTIVE"},
          {"mtu", 1450},
          {"description", "d"},
          {"subnetIds", {"sn1"}},
          {"shared", true},
          {"external", true},
          {"owned", true}},
         {{"subnets", {"sn1"}},
          {"shared", true},
          {"router:external", true},
          {"project_id", "p1"},
          {"mtu", 1450}}},
        {"not owned: no project",
         {{"owned", false}, {"shared", "true"}},
         {{"project_id", ""}, {"shared", false}}},
        {"owned missing counts as owned", json::object(), {{"project_id", "p1"}, {"router:external", false}}},
        {"owned as text counts as owned", {{"owned", "false"}}, {{"project_id", "p1"}}},
    };
    for (const auto& c : networks) expect_members(vqns_network_to_openstack(b, c.in), c.expected, c.why);

    // The gateway has to be a non-empty text, and anything else becomes null, even a list holding
    // one valid address. A missing cidr is likewise null and not "".
    const Case subnets[] = {
        {"a whole subnet",
         {{"id", "sn1"},
          {"name", "a"},
          {"cidr", "10.0.0.0/24"},
          {"networkId", "n1"},
          {"ipVersion", 4},
          {"gatewayIp", "10.0.0.1"},
          {"enableDhcp", true},
          {"dnsNameservers", {"1.1.1.1"}},
          {"allocationPools", {{{"start", "10.0.0.2"}}}}},
         {{"network_id", "n1"},
          {"ip_version", 4},
          {"gateway_ip", "10.0.0.1"},
          {"enable_dhcp", true},
          {"dns_nameservers", {"1.1.1.1"}},
          {"allocation_pools", {{{"start", "10.0.0.2"}}}},
          {"project_id", "p1"}}},
        {"an empty gateway is null", {{"gatewayIp", ""}}, {{"gateway_ip", nullptr}, {"cidr", nullptr}}},
        {"a gateway list is null", {{"gatewayIp", {"10.0.0.1"}}}, {{"gateway_ip", nullptr}}},
    };
    for (const auto& c : subnets) expect_members(vqns_subnet_to_openstack(b, c.in), c.expected, c.why);

    // A non-empty networkId decides whether there is a gateway at all; without one, enableSnat is
    // dropped along with the rest. Once there is a network, faults in the other members do not
    // remove it: a missing enableSnat becomes null and an address list of the wrong type becomes
    // an empty list. Each plain address is turned into an object with ip_address.
    const Case routers[] = {
        {"a gateway with a network",
         {{"id", "r1"},
          {"externalGateway", {{"networkId", "ext"}, {"enableSnat", true}, {"externalIps", {"203.0.113.1"}}}},
          {"routes", json::array()}},
         {{"external_gateway_info",
           {{"network_id", "ext"},
            {"enable_snat", true},
            {"external_fixed_ips", {{{"ip_address", "203.0.113.1"}}}}}},
          {"routes", json::array()},
          {"project_id", "p1"}}},
        {"a gateway whose ip list is no list",
         {{"externalGateway", {{"networkId", "ext"}, {"externalIps", "203.0.113.1"}}}},
         {{"external_gateway_info",
           {{"network_id", "ext"}, {"enable_snat", nullptr}, {"external_fixed_ips", json::array()}}}}},
        {"an empty network id: no gateway, whatever else is set",
         {{"externalGateway", {{"networkId", ""}, {"enableSnat", true}}}},
         {{"external_gateway_info", nullptr}}},
        {"no network id",
         {{"externalGateway", {{"enableSnat", true}}}},
         {{"external_gateway_info", nullptr}}},
        {"a gateway that is no object", {{"externalGateway", "ext"}}, {{"external_gateway_info", nullptr}}},
    };
    for (const auto& c : routers) expect_members(vqns_router_to_openstack(b, c.in), c.expected, c.why);
}

TEST(SecurityGroupRuleFloatingIp, MembersAndTheirRules) {
    ServicePeer service;
    const VqnsBackend& b = *service.backend;
    // Port limits are checked as integers but passed on in the form they came in, so 22 stays a
    // number and "22" stays text. Zero, negative, fractional and non-numeric limits become null.
    // The protocol may be a number, here 6, and only its empty text is turned into null. A
    // remoteCidr that is a list becomes null.
    const Case rules[] = {
        {"a whole rule",
         {{"id", "rule1"},
          {"securityGroupId", "g2"},
          {"direction", "ingress"},
          {"ethertype", "IPv4"},
          {"protocol", "tcp"},
          {"portRangeMin", 22},
          {"portRangeMax", "22"},
          {"remoteCidr", "0.0.0.0/0"},
          {"remoteSecurityGroupId", "g3"}},
         {{"security_group_id", "g2"},
          {"protocol", "tcp"},
          {"port_range_min", 22},
          {"port_range_max", "22"},
          {"remote_ip_prefix", "0.0.0.0/0"},
          {"remote_group_id", "g3"},
          {"project_id", "p1"}}},
        {"an empty group id takes the caller's; zero and negative ports are null",
         {{"securityGroupId", ""}, {"portRangeMin", 0}, {"portRangeMax", -1}, {"protocol", ""}},
         {{"security_group_id", "g1"},
          {"port_range_min", nullptr},
          {"port_range_max", nullptr},
          {"protocol", nullptr}}},
        {"a fraction and letters are null",
         {{"portRangeMin", 22.5}, {"portRangeMax", "ssh"}, {"protocol", 6}, {"remoteCidr", json::array()}},
         {{"port_range_min", nullptr},
          {"port_range_max", nullptr},
          {"protocol", 6},
          {"remote_ip_prefix", nullptr},
          {"security_group_id", "g1"}}},
    };
    // "g1" is the fallback group id. The whole rule keeps its own g2, and the cases with an empty
    // or missing id get g1.
    for (const auto& c : rules) expect_members(vqns_rule_to_openstack(b, c.in, "g1"), c.expected, c.why);

    // A group's rules take the group's own id; rules that are no list give none.
    const json group = vqns_security_group_to_openstack(
        b, {{"id", "g7"},
            {"name", "web"},
            {"description", "d"},
            {"rules", {{{"id", "r1"}}, {{"id", "r2"}, {"securityGroupId", "gx"}}}}});
    ASSERT_EQ(group["security_group_rules"].size(), 2u);
    EXPECT_EQ(group["security_group_rules"][0]["security_group_id"], "g7");
    // A rule that names its own group keeps that name, even when it is nested inside another
    // group.
    EXPECT_EQ(group["security_group_rules"][1]["security_group_id"], "gx");
    EXPECT_EQ(group["project_id"], "p1");
    EXPECT_EQ(vqns_security_group_to_openstack(b, {{"rules", "none"}})["security_group_rules"],
              json::array());
    // The group's id is the number 5, which is no text, so the fallback handed to its rule is ""
    // and neither 5 nor null.
    EXPECT_EQ(
        vqns_security_group_to_openstack(
            b, {{"id", 5}, {"rules", {json::object()}}})["security_group_rules"][0]["security_group_id"],
        "");

    // Floating IPs mark "not attached" with null. The service may send an empty portId for that,
    // and it must not pass through as "".
    const Case fips[] = {
        {"a whole floating IP",
         {{"id", "f1"},
          {"floatingIpAddress", "203.0.113.5"},
          {"externalNetworkId", "ext"},
          {"portId", "pt1"},
          {"fixedIpAddress", "10.0.0.5"},
          {"status", "ACTIVE"},
          {"description", ""}},
         {{"floating_ip_address", "203.0.113.5"},
          {"floating_network_id", "ext"},
          {"port_id", "pt1"},
          {"fixed_ip_address", "10.0.0.5"},
          {"status", "ACTIVE"},
          {"description", ""},
          {"project_id", "p1"}}},
        {"an unattached one",
         {{"portId", ""}, {"fixedIpAddress", nullptr}},
         {{"port_id", nullptr}, {"fixed_ip_address", nullptr}}},
    };
    for (const auto& c : fips) expect_members(vqns_floating_ip_to_openstack(b, c.in), c.expected, c.why);

    // The project is read when converting: a new scope shows at once, none chosen gives "".
    set_vqns_context(*service.backend, {});
    // `b` refers to the same backend whose context was just cleared. This check has to stay last,
    // since the cases above expect p1.
    EXPECT_EQ(vqns_floating_ip_to_openstack(b, json::object())["project_id"], "");
}

}  // namespace
}  // namespace vqn::openstack
