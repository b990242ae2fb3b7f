// The cloud tools in OpenStack mode against a scripted Keystone, Nova, Neutron and Glance: what they
// send, what they find before creating, the build wait, and the refusals that send nothing.
#include <gtest/gtest.h>

#include "argument_cases.hpp"
#include "cloud_fixtures.hpp"

namespace vqn::agent {
namespace {

using testing::Cloud;
using testing::tool_named;

// Builds one entry of Nova's detailed server listing. It carries no fault, so a tool that wants
// the reason behind an ERROR entry has to read that server by its id.
json server(const std::string& id, const std::string& name, const std::string& status) {
    return {{"id", id}, {"name", name}, {"status", status}, {"addresses", json::object()}};
}

TEST(CloudToolsOpenStack, ArgumentRefusalsSendNothing) {
    for (const auto& c : testing::argument_refusals()) {
        Cloud cloud;
        auto got = cloud.call(tool_named(cloud.client, c.tool), c.arguments);
        ASSERT_FALSE(got) << c.tool << " " << c.arguments.dump();
        EXPECT_EQ(got.error().message, c.error) << c.tool << " " << c.arguments.dump();
        EXPECT_EQ(cloud.peer.request_count(), 0u) << c.tool << " " << c.arguments.dump();
    }
    // Without a subnet list the router's interfaces are not read; an external network of another
    // type than text is ignored.
    Cloud cloud;
    // The empty listing is what leads the tool on to the POST. The listing is requested with a
    // query such as ?name=edge, yet the answer is scripted under the bare path: the peer matches
    // without the query.
    cloud.on("GET", "/network/v2.0/routers", 200, json{{"routers", json::array()}});
    cloud.on("POST", "/network/v2.0/routers", 201, json{{"router", {{"id", "r-9"}}}});
    auto made = cloud.call(tool_named(cloud.client, "router_create"),
                           {{"name", "edge"}, {"external_network_id", 42}, {"subnet_ids", "s-1"}});
    ASSERT_TRUE(made) << made.error().full();
    EXPECT_EQ(*made, json::parse(R"({"attached_subnets":[],"existing":false,"id":"r-9","name":"edge"})"));
    // Bodies are compared as text. This works because the json type writes object keys in
    // alphabetical order and without spaces, whatever order the tool sets them in. The numeric
    // network id leaves no external_gateway_info behind, not even a null.
    EXPECT_EQ(cloud.peer.requests().back().body, R"({"router":{"name":"edge"}})");
}

TEST(CloudToolsOpenStack, NetworksAreFoundByNameInTheProjectOnly) {
    Cloud cloud;
    // The order matters: the other project's network comes first, so code that took the first
    // match by name would answer n-shared. The second entry has only tenant_id, which must count
    // as the owner just as project_id does. The signed-in project here is p-1.
    const json listing = {
        {"networks",
         {{{"id", "n-shared"}, {"name", "web"}, {"project_id", "p-other"}, {"shared", true}},
          {{"id", "n-web"}, {"name", "web"}, {"tenant_id", "p-1"}}}}};
    cloud.on("GET", "/network/v2.0/networks", 200, listing);
    // The spaces around the name are trimmed before it is used, so both the query below and the
    // answer hold plain "web".
    auto found = cloud.call(tool_named(cloud.client, "network_create"), {{"name", "  web  "}});
    ASSERT_TRUE(found) << found.error().full();
    EXPECT_EQ(*found, json::parse(R"({"existing":true,"id":"n-web","name":"web"})"));
    EXPECT_EQ(cloud.seen(), std::vector<std::string>{"GET /network/v2.0/networks?name=web"});

    // Only another project's shared network of that name: it does not count.
    Cloud other;
    other.on("GET", "/network/v2.0/networks", 200,
             json{{"networks",
                   {{{"id", "n-shared"}, {"name", "app net"}, {"project_id", "p-x"}, {"shared", true}}}}});
    other.on("POST", "/network/v2.0/networks", 201, json{{"network", {{"id", "n-new"}}}});
    auto made = other.call(tool_named(other.client, "network_create"), {{"name", "app net"}});
    ASSERT_TRUE(made) << made.error().full();
    // A created network is answered without an "existing" key, which is how a caller tells it from
    // a found one. The POST answer holds nothing but an id, so the name here comes from the
    // request.
    EXPECT_EQ(*made, json::parse(R"({"id":"n-new","name":"app net"})"));
    // The space inside the name is kept and percent-encoded in the query, while the body of the
    // POST carries it as it is.
    EXPECT_EQ(other.seen(), (std::vector<std::string>{"GET /network/v2.0/networks?name=app%20net",
                                                      "POST /network/v2.0/networks"}));
    EXPECT_EQ(other.peer.requests().back().body, R"({"network":{"name":"app net"}})");
}

TEST(CloudToolsOpenStack, SubnetsByNameThenByCidrThenCreated) {
    {
        // Found by name on any network of the project: its CIDR, the requested name.
        Cloud cloud;
        cloud.on("GET", "/network/v2.0/subnets", 200,
                 json{{"subnets",
                       {{{"id", "s-1"}, {"name", "a"}, {"cidr", "10.9.0.0/24"}, {"project_id", "p-1"}}}}});
        auto got = cloud.call(tool_named(cloud.client, "subnet_create"),
                              {{"network_id", "n-1"}, {"cidr", "10.0.1.0/24"}, {"name", " a "}});
        ASSERT_TRUE(got) << got.error().full();
        EXPECT_EQ(*got, json::parse(R"({"cidr":"10.9.0.0/24","existing":true,"id":"s-1","name":"a"})"));
        EXPECT_EQ(cloud.seen(), std::vector<std::string>{"GET /network/v2.0/subnets?name=a"});
    }
    {
        // Without a name: the network's subnet of that CIDR, with its own name.
        Cloud cloud;
        cloud.on("GET", "/network/v2.0/subnets", 200,
                 json{{"subnets",
                       {{{"id", "s-2"}, {"name", "old"}, {"cidr", "10.0.1.5/24"}, {"project_id", "p-1"}}}}});
        // A name made of spaces trims to nothing and counts as no name. The lookup then asks by
        // network_id in place of name, and the CIDR picks the subnet from that network's list.
        auto got = cloud.call(tool_named(cloud.client, "subnet_create"),
                              {{"network_id", "n-1"}, {"cidr", "10.0.1.5/24"}, {"name", "  "}});
        ASSERT_TRUE(got) << got.error().full();
        EXPECT_EQ(*got, json::parse(R"({"cidr":"10.0.1.5/24","existing":true,"id":"s-2","name":"old"})"));
        EXPECT_EQ(cloud.seen(), std::vector<std::string>{"GET /network/v2.0/subnets?network_id=n-1"});
    }
    {
        Cloud cloud;
        cloud.on("GET", "/network/v2.0/subnets", 200, json{{"subnets", json::array()}});
        cloud.on("POST", "/network/v2.0/subnets", 201, json{{"subnet", {{"id", "s-3"}}}});
        // With neither a name nor a match, the subnet is created. The CIDR goes out exactly as it
        // was given, the missing name is left out of the body, and the answer shows it as null.
        auto got = cloud.call(tool_named(cloud.client, "subnet_create"),
                              {{"network_id", "n-1"}, {"cidr", "10.0.1.0/+24"}});
        ASSERT_TRUE(got) << got.error().full();
        EXPECT_EQ(*got, json::parse(R"({"cidr":"10.0.1.0/+24","id":"s-3","name":null})"));
        EXPECT_EQ(cloud.peer.requests().back().body,
                  R"({"subnet":{"cidr":"10.0.1.0/+24","ip_version":4,"network_id":"n-1"}})");
    }
}

TEST(CloudToolsOpenStack, AFoundRouterSkipsOnlyAnAttachmentAnswered400) {
    const json found = {{"routers", {{{"id", "r-1"}, {"name", "edge"}, {"project_id", "p-1"}}}}};
    {
        // Two answers on one route are given out in the order they were scripted: s-1 receives the
        // 400 and s-2 the 200. The tool takes the 400 as "already attached", goes on to the next
        // subnet, and lists just s-2 as attached.
        Cloud cloud;
        cloud.on("GET", "/network/v2.0/routers", 200, found);
        cloud.on("PUT", "/network/v2.0/routers/r-1/add_router_interface", 400,
                 R"({"NeutronError":{"message":"Router already has a port on subnet s-1"}})");
        cloud.on("PUT", "/network/v2.0/routers/r-1/add_router_interface", 200, R"({"id":"r-1"})");
        // "x y" is not a valid id, yet this call succeeds: for a router that is found, the gateway
        // argument is not looked at. The third block below sends the same value where no router
        // exists and is refused.
        auto got =
            cloud.call(tool_named(cloud.client, "router_create"),
                       {{"name", "edge"}, {"subnet_ids", {"s-1", "s-2"}}, {"external_network_id", "x y"}});
        ASSERT_TRUE(got) << got.error().full();
        EXPECT_EQ(*got,
                  json::parse(R"({"attached_subnets":["s-2"],"existing":true,"id":"r-1","name":"edge"})"));
    }
    {
        // Any other status fails, even when its text holds "400".
        Cloud cloud;
        cloud.on("GET", "/network/v2.0/routers", 200, found);
        // The decision must rest on the HTTP status and not on a search through the error text.
        // Here the text holds "400" while the status is 409, so the call has to fail and keep 409.
        cloud.on("PUT", "/network/v2.0/routers/r-1/add_router_interface", 409,
                 R"({"message":"code 400 conflict"})");
        auto got = cloud.call(tool_named(cloud.client, "router_create"),
                              {{"name", "edge"}, {"subnet_ids", {"s-1"}}});
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().http_status, 409);
    }
    {
        // The gateway network is read only for a router to be made, and checked before the POST.
        Cloud cloud;
        cloud.on("GET", "/network/v2.0/routers", 200, json{{"routers", json::array()}});
        auto got = cloud.call(tool_named(cloud.client, "router_create"),
                              {{"name", "edge"}, {"external_network_id", "x y"}});
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().message, "tham số 'external_network_id' không phải ID hợp lệ");
        // The lookup is the sole request. If the gateway were checked after the POST, a refused
        // call would leave a router behind.
        EXPECT_EQ(cloud.seen(), std::vector<std::string>{"GET /network/v2.0/routers?name=edge"});
    }
    {
        // A router made by this call has no interface yet: a 400 is a real failure.
        Cloud cloud;
        // Same status as in the first block, opposite outcome. Skipping a 400 is allowed just when
        // the router was found, because a new router cannot already hold a port on the subnet.
        cloud.on("GET", "/network/v2.0/routers", 200, json{{"routers", json::array()}});
        cloud.on("POST", "/network/v2.0/routers", 201, json{{"router", {{"id", "r-2"}}}});
        cloud.on("PUT", "/network/v2.0/routers/r-2/add_router_interface", 400, R"({"message":"bad"})");
        auto got = cloud.call(tool_named(cloud.client, "router_create"),
                              {{"name", "edge"}, {"external_network_id", "ext-1"}, {"subnet_ids", {"s-1"}}});
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().http_status, 400);
        // Request 0 is the lookup, 1 the creation and 2 the attachment. The router has therefore
        // been created by the time the call fails, with the gateway network set in the same POST.
        EXPECT_EQ(cloud.peer.requests()[1].body,
                  R"({"router":{"external_gateway_info":{"network_id":"ext-1"},"name":"edge"}})");
    }
}

TEST(CloudToolsOpenStack, SecurityGroupsAndRules) {
    Cloud cloud;
    // The listed group has the wanted name but belongs to another project, so being shared does
    // not help it and the tool goes on to create one.
    cloud.on("GET", "/network/v2.0/security-groups", 200,
             json{{"security_groups",
                   {{{"id", "g-x"}, {"name", "web"}, {"project_id", "p-x"}, {"shared", true}}}}});
    cloud.on("POST", "/network/v2.0/security-groups", 201, json{{"security_group", {{"id", "g-1"}}}});
    // The rule route gets two answers used in turn: the first call creates the rule, and the
    // second, with the same arguments, is told that it exists. Swapping these two lines would
    // break both expectations below.
    cloud.on("POST", "/network/v2.0/security-group-rules", 201,
             json{{"security_group_rule", {{"id", "rule-1"}, {"x", 1}}}});
    cloud.on(
        "POST", "/network/v2.0/security-group-rules", 409,
        R"({"NeutronError":{"type":"SecurityGroupRuleExists","message":"Security group rule already exists."}})");
    cloud.on("DELETE", "/network/v2.0/security-group-rules/rule-1", 204, "");

    // A description that is not text is sent as an empty string and does not fail the call. The
    // key stays in the body, unlike optional router fields, which are left out.
    auto group =
        cloud.call(tool_named(cloud.client, "security_group_create"), {{"name", "web"}, {"description", 5}});
    ASSERT_TRUE(group) << group.error().full();
    EXPECT_EQ(*group, json::parse(R"({"id":"g-1","name":"web"})"));
    EXPECT_EQ(cloud.peer.requests()[1].body, R"({"security_group":{"description":"","name":"web"}})");

    // The null lower port must disappear from the body, while the upper port stays even without
    // it. The tool adds direction "ingress" and ethertype "IPv4" when the caller gives neither.
    const json rule = {{"security_group_id", "g-1"},
                       {"port_range_min", nullptr},
                       {"port_range_max", 22},
                       {"protocol", "tcp"}};
    auto created = cloud.call(tool_named(cloud.client, "security_group_rule_create"), rule);
    ASSERT_TRUE(created) << created.error().full();
    EXPECT_EQ(*created, json::parse(R"({"created":"rule-1","rule":{"id":"rule-1","x":1}})"));
    EXPECT_EQ(cloud.peer.requests()[2].body,
              R"({"security_group_rule":{"direction":"ingress","ethertype":"IPv4","port_range_max":22,)"
              R"("protocol":"tcp","security_group_id":"g-1"}})");
    // A 409 saying that the rule exists becomes a success, so repeating a rule creation does no
    // harm. The answer has no id, since the conflict does not tell which rule it was.
    EXPECT_EQ(cloud.call(tool_named(cloud.client, "security_group_rule_create"), rule).value(),
              json::parse(R"({"existing":true})"));
    // The 204 has an empty body, so the deleted id in the answer is the one that was asked for.
    EXPECT_EQ(cloud.call(tool_named(cloud.client, "security_group_rule_delete"), {{"id", "rule-1"}}).value(),
              json::parse(R"({"deleted":"rule-1"})"));
    // No answer is scripted for rule-2, and the resulting 404 reaches the caller as a failure.
    // Deleting is thus not forgiving in the way that creating is.
    auto gone = cloud.call(tool_named(cloud.client, "security_group_rule_delete"), {{"id", "rule-2"}});
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().http_status, 404);
}

// ---- servers ------------------------------------------------------------------------------------

// A cloud with no server yet whose Nova accepts the creation of "web" as s-1.
void accepting_nova(Cloud& cloud) {
    // The status route of s-1 is left open: each test must script GET /compute/servers/s-1 itself,
    // because the tool starts reading it as soon as the POST is accepted.
    cloud.on("GET", "/compute/servers/detail", 200, json{{"servers", json::array()}});
    cloud.on("POST", "/compute/servers", 202, json{{"server", {{"id", "s-1"}}}});
}

// The four arguments a creation is given in these tests. The value is const and shared, so a test
// that needs another argument copies it first, as the security group case does.
const json kWeb = {{"name", "web"}, {"image", "img"}, {"flavor", "1"}, {"network", "n-1"}};

// Counts how often the build wait asked for the server. The target must match exactly, so the
// detailed listing and the creation are left out. Each comparison adds 0 or 1.
std::size_t status_reads(const Cloud& cloud) {
    std::size_t n = 0;
    for (const auto& r : cloud.peer.requests()) n += r.method == "GET" && r.target == "/compute/servers/s-1";
    return n;
}

TEST(CloudToolsOpenStack, TheBuildWait) {
    // Writes the body of one status answer. Without a fault text the "fault" key is absent, which
    // is what makes the tool fall back on its "reason unknown" wording.
    const auto status = [](const char* s, const char* fault = nullptr) {
        json server = {{"id", "s-1"}, {"status", s}};
        if (fault) server["fault"] = {{"message", fault}};
        return json{{"server", server}}.dump();
    };
    // Each case gives Nova's successive answers and how the wait must end. ACTIVE on the third
    // read ends it there. A status that keeps saying BUILDING is given up on after 21 reads and 20
    // pauses of two seconds, 40 seconds in all, and is still a success that reports BUILDING.
    // ERROR ends the wait at once as a failure, and an answer without a status ends it as UNKNOWN.
    const struct {
        std::vector<std::string> answers;  // the last repeats
        std::size_t reads;
        std::optional<std::string> status;  // else the error
        std::string error;
    } cases[] = {
        {{status("BUILD"), status("BUILD"), status("ACTIVE")}, 3, "ACTIVE", ""},
        {{status("BUILDING")}, 21, "BUILDING", ""},
        {{status("BUILD"), status("ERROR", "No valid host")},
         2,
         std::nullopt,
         "máy ảo 'web' (id s-1) vào trạng thái ERROR: No valid host. Dừng triển khai và báo lỗi cho người "
         "dùng; "
         "KHÔNG tạo lại, đổi tên hay tạo project mới để thử lại"},
        {{status("ERROR")},
         1,
         std::nullopt,
         "máy ảo 'web' (id s-1) vào trạng thái ERROR: không rõ lý do (xem hypervisor/image/flavor). Dừng "
         "triển khai "
         "và báo lỗi cho người dùng; KHÔNG tạo lại, đổi tên hay tạo project mới để thử lại"},
        {{json{{"server", {{"id", "s-1"}}}}.dump()}, 1, "UNKNOWN", ""},
    };
    for (const auto& c : cases) {
        Cloud cloud;
        accepting_nova(cloud);
        // The answers queue up on one route, and the last one keeps being served. That is how a
        // single BUILDING can answer all 21 reads.
        for (const auto& a : c.answers) cloud.on("GET", "/compute/servers/s-1", 200, a);
        auto got = cloud.call(tool_named(cloud.client, "server_create"), kWeb);
        EXPECT_EQ(status_reads(cloud), c.reads) << c.answers.front();
        if (c.status) {
            ASSERT_TRUE(got) << got.error().full();
            EXPECT_EQ(*got, (json{{"id", "s-1"}, {"name", "web"}, {"status", *c.status}}));
        } else {
            ASSERT_FALSE(got);
            EXPECT_EQ(got.error().message, c.error);
        }
        for (auto pause : cloud.timing->pauses()) EXPECT_EQ(pause, std::chrono::seconds(2));
        // One pause fewer than reads: the first read follows the creation directly, and nothing is
        // waited for after the last. The subtraction cannot wrap below zero, because each case has
        // at least one read.
        EXPECT_EQ(cloud.timing->pauses().size(), c.reads - 1);
    }

    // A failed status read fails the call; the machine stays.
    Cloud cloud;
    accepting_nova(cloud);
    // By now the POST has been answered with 202, so the error concerns a machine that was
    // accepted. The status the caller sees is that of the read, 500.
    cloud.on("GET", "/compute/servers/s-1", 500, "boom");
    auto got = cloud.call(tool_named(cloud.client, "server_create"), kWeb);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().http_status, 500);
}

TEST(CloudToolsOpenStack, CreationRequestAndItsAnswers) {
    {
        // A 401 leads to one sign-in and one resend with the new token.
        Cloud cloud;
        cloud.on("GET", "/compute/servers/detail", 200, json{{"servers", json::array()}});
        cloud.on("POST", "/compute/servers", 401, "expired");
        cloud.on("POST", "/compute/servers", 202, json{{"server", {{"id", "s-1"}}}});
        cloud.on("GET", "/compute/servers/s-1", 200, json{{"server", {{"status", "ACTIVE"}}}});
        cloud.sign_in_answers();
        json arguments = kWeb;
        // Unlike the server's own name elsewhere, the security group is passed on with its spaces,
        // as the expected body shows.
        arguments["security_group"] = " web ";
        auto got = cloud.call(tool_named(cloud.client, "server_create"), arguments);
        ASSERT_TRUE(got) << got.error().full();
        EXPECT_EQ(cloud.seen(),
                  (std::vector<std::string>{"GET /compute/servers/detail", "POST /compute/servers",
                                            "POST /v3/auth/tokens", "POST /compute/servers",
                                            "GET /compute/servers/s-1"}));
        const auto requests = cloud.peer.requests();
        // Request 3 is the resend: 0 is the listing, 1 the refused POST and 2 the sign-in. The new
        // token must be on the resend, or Nova would refuse it for the same reason again.
        EXPECT_EQ(requests[3].header("X-Auth-Token"), "tok-2");
        EXPECT_EQ(requests[3].body,
                  R"({"server":{"flavorRef":"1","imageRef":"img","name":"web","networks":[{"uuid":"n-1"}],)"
                  R"("security_groups":[{"name":" web "}]}})");
    }
    {
        Cloud cloud;
        cloud.on("GET", "/compute/servers/detail", 200, json{{"servers", json::array()}});
        // This one answer repeats, so the resend after the sign-in is refused as well. The second
        // 401 must end the call with Nova's own text and not start another round of signing in.
        cloud.on("POST", "/compute/servers", 401, "still no");
        cloud.sign_in_answers();
        auto got = cloud.call(tool_named(cloud.client, "server_create"), kWeb);
        ASSERT_FALSE(got);
        EXPECT_TRUE(got.error().message.starts_with("Nova trả 401")) << got.error().message;
        EXPECT_TRUE(got.error().message.ends_with(": still no")) << got.error().message;
    }
    {
        Cloud cloud;
        cloud.on("GET", "/compute/servers/detail", 200, json{{"servers", json::array()}});
        // An id that is a number counts as no id. Without a usable id there is no status route to
        // read, so the call fails right after the creation.
        cloud.on("POST", "/compute/servers", 202, json{{"server", {{"id", 7}}}});
        auto got = cloud.call(tool_named(cloud.client, "server_create"), kWeb);
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().message, kMsgNovaNoId);
    }
}

TEST(CloudToolsOpenStack, AServerOfTheSameName) {
    {
        // ACTIVE: answered as it is, without a create request and without the other arguments.
        Cloud cloud;
        // Names are compared with case. "Web" stands first, so a comparison that ignored case
        // would answer s-0 and not s-9.
        cloud.on("GET", "/compute/servers/detail", 200,
                 json{{"servers", {server("s-0", "Web", "ACTIVE"), server("s-9", "web", "ACTIVE")}}});
        auto got = cloud.call(tool_named(cloud.client, "server_create"), {{"name", "web"}});
        ASSERT_TRUE(got) << got.error().full();
        EXPECT_EQ(*got, json::parse(R"({"existing":true,"id":"s-9","name":"web","status":"ACTIVE"})"));
        EXPECT_EQ(cloud.peer.request_count(), 1u);
    }
    {
        // "Web" is not "web": without the other arguments nothing is created.
        Cloud cloud;
        cloud.on("GET", "/compute/servers/detail", 200, json{{"servers", {server("s-0", "Web", "ACTIVE")}}});
        // The same arguments as in the block above, but now nothing matches, so the other
        // arguments are needed. They are checked after the lookup, and the image is the one
        // reported first.
        auto got = cloud.call(tool_named(cloud.client, "server_create"), {{"name", "web"}});
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().message, "thiếu tham số 'image'");
    }
    // The end of the ERROR message, shared by both rounds. It begins with the parenthesis that
    // closes the reason.
    const std::string advice =
        "). Dừng và báo người dùng xử lý nguyên nhân (hoặc xoá bằng server_delete); KHÔNG tạo trùng hay đổi "
        "tên "
        "để thử lại";
    // In one round the server's detail can be read and gives the reason, in the other that read
    // fails with 503. A failed read must not replace the real message: the caller still learns
    // that the machine is in ERROR, with the reason given as unknown.
    for (const bool readable : {true, false}) {
        Cloud cloud;
        cloud.on("GET", "/compute/servers/detail", 200, json{{"servers", {server("s-9", "web", "ERROR")}}});
        if (readable)
            cloud.on("GET", "/compute/servers/s-9", 200,
                     json{{"server", {{"status", "ERROR"}, {"fault", {{"message", "disk full"}}}}}});
        else
            cloud.on("GET", "/compute/servers/s-9", 503, "down");
        auto got = cloud.call(tool_named(cloud.client, "server_create"), kWeb);
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().message, "máy ảo 'web' đã có nhưng đang ERROR (" +
                                           std::string(readable ? "disk full" : "không rõ lý do") + advice);
        // The listing and the detail read, and no POST: a broken machine of the same name blocks
        // the creation and is not replaced.
        EXPECT_EQ(cloud.peer.request_count(), 2u);
    }
}

TEST(CloudToolsOpenStack, ServerDeletion) {
    Cloud cloud;
    // The slash inside the id is sent as %2F. Left as it is, it would split the id into two path
    // segments and address another resource. The answer below shows the id as the caller wrote it.
    cloud.on("DELETE", "/compute/servers/a%2Fb", 204, "");
    cloud.on("DELETE", "/compute/servers/gone", 404, R"({"itemNotFound":{}})");
    auto tool = tool_named(cloud.client, "server_delete");
    EXPECT_EQ(cloud.call(tool, {{"id", "a/b"}}).value(), json::parse(R"({"deleted":"a/b"})"));
    auto gone = cloud.call(tool, {{"id", "gone"}});
    ASSERT_FALSE(gone);
    EXPECT_TRUE(gone.error().message.starts_with("Nova trả 404")) << gone.error().message;
    EXPECT_EQ(cloud.peer.request_count(), 2u);
    // An id of dots alone would be a dot segment of the path: refused before sending.
    for (const char* dots : {"..", ".", ""}) {
        auto refused = cloud.call(tool, {{"id", dots}});
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().message, "ID không hợp lệ: '" + std::string(dots) + "'");
    }
    // The count is unchanged since the two deletions above, so none of the three refused ids
    // reached Nova. The empty one is refused under the same message.
    EXPECT_EQ(cloud.peer.request_count(), 2u);
}

// ---- reads --------------------------------------------------------------------------------------

TEST(CloudToolsOpenStack, InventoryReads) {
    Cloud cloud;
    // An answer without an "images" key reads as an empty list and not as a failure.
    cloud.on("GET", "/image/v2/images", 200, json{{"other", 1}});
    cloud.on("GET", "/compute/flavors/detail", 200,
             json{{"flavors", {{{"id", "1"}, {"name", "m1.tiny"}, {"vcpus", 1}, {"ram", 512}, {"x", 0}}}}});
    // One network for each reason to be listed: owned, shared, and external. The fourth has none
    // of these and must be missing from the result. This is wider than the lookup in
    // network_create, which counts the project's own networks alone.
    cloud.on("GET", "/network/v2.0/networks", 200,
             json{{"networks",
                   {{{"id", "n-own"}, {"name", "a"}, {"project_id", "p-1"}},
                    {{"id", "n-shared"}, {"project_id", "p-x"}, {"shared", true}},
                    {{"id", "n-ext"}, {"project_id", "p-x"}, {"router:external", true}},
                    {{"id", "n-private"}, {"project_id", "p-x"}}}}});
    auto resources = cloud.call(tool_named(cloud.client, "resources_list"), {{"limit", 5}});
    ASSERT_TRUE(resources) << resources.error().full();
    // Entries are cut down to a fixed set of fields. Unknown ones such as "x" are dropped, and
    // known ones that Nova left out, such as "disk", appear as null, so each entry has the same
    // shape.
    EXPECT_EQ(*resources,
              json::parse(R"({"flavors":[{"disk":null,"id":"1","name":"m1.tiny","ram":512,"vcpus":1}],)"
                          R"("images":[],"networks":[{"id":"n-own","name":"a","router:external":null},)"
                          R"({"id":"n-shared","name":null,"router:external":null},)"
                          R"({"id":"n-ext","name":null,"router:external":true}]})"));

    // Sharing does not help here: g-x is left out although it is shared. Rules are read from
    // "security_group_rules" alone, so the "rules" key of g-2 is ignored and its list comes back
    // empty.
    cloud.on("GET", "/network/v2.0/security-groups", 200,
             json{{"security_groups",
                   {{{"id", "g-1"},
                     {"name", "default"},
                     {"project_id", "p-1"},
                     {"security_group_rules", {{{"id", "r-1"}, {"direction", "ingress"}, {"extra", 1}}}}},
                    {{"id", "g-2"}, {"tenant_id", "p-1"}, {"rules", {{{"id", "r-2"}}}}},
                    {{"id", "g-x"}, {"project_id", "p-x"}, {"shared", true}}}}});
    auto groups = cloud.call(tool_named(cloud.client, "security_groups_list"), json());
    ASSERT_TRUE(groups) << groups.error().full();
    EXPECT_EQ(*groups,
              json::parse(R"([{"id":"g-1","name":"default","rules":[{"direction":"ingress",)"
                          R"("ethertype":null,"id":"r-1","port_range_max":null,"port_range_min":null,)"
                          R"("protocol":null,"remote_group_id":null,"remote_ip_prefix":null}]},)"
                          R"({"id":"g-2","name":null,"rules":[]}])"));

    cloud.on("GET", "/compute/servers/detail", 200,
             json{{"servers",
                   {{{"id", "s-1"},
                     {"name", "vm"},
                     {"status", "ACTIVE"},
                     {"addresses",
                      {{"a", {{{"addr", "10.0.0.5"}}}},
                       {"b", {{{"addr", "10.1.0.5"}}, {{"addr", "1.2.3.4"}}}}}}}}}});
    auto servers = cloud.call(tool_named(cloud.client, "servers_list"), json());
    ASSERT_TRUE(servers) << servers.error().full();
    EXPECT_EQ(*servers, json::parse(R"([{"addresses":{"a":[{"addr":"10.0.0.5"}],"b":[{"addr":"10.1.0.5"},)"
                                    R"({"addr":"1.2.3.4"}]},"id":"s-1","name":"vm","status":"ACTIVE"}])"));

    // The image listing fails: the flavors and networks are not asked for.
    Cloud failing;
    failing.on("GET", "/image/v2/images", 500, "no");
    // The three listings run one after another, images first. The first failure therefore saves
    // the remaining requests, as the single entry in seen() confirms.
    ASSERT_FALSE(failing.call(tool_named(failing.client, "resources_list"), json()));
    EXPECT_EQ(failing.seen(), std::vector<std::string>{"GET /image/v2/images"});
}

TEST(CloudToolsOpenStack, ProjectCreation) {
    {
        // A project of this application's: reused and switched to, without a grant.
        Cloud cloud;
        // The "[Nalvo]" tag at the start of the description is what marks a project as this
        // application's. The answer serves both the lookup by name and the full listing that
        // follows, since the query plays no part in matching.
        cloud.on("GET", "/v3/projects", 200,
                 json{{"projects", {{{"id", "x-1"}, {"name", "lab"}, {"description", "[Nalvo] lab one"}}}}});
        cloud.peer.on(
            "POST", "/v3/auth/tokens",
            openstack::testing::token_answer(
                "tok-2", openstack::testing::token_body("lab", "x-1", cloud.peer.base_url(),
                                                        {"identity", "compute", "network", "image"})));
        auto got = cloud.call(tool_named(cloud.client, "project_create"), {{"name", "lab"}});
        ASSERT_TRUE(got) << got.error().full();
        EXPECT_EQ(*got, (json{{"active", "lab"},
                              {"existing", true},
                              {"id", "x-1"},
                              {"name", "lab"},
                              {"note", kProjectCreatedNote}}));
        EXPECT_EQ(cloud.seen(), (std::vector<std::string>{"GET /v3/projects?name=lab", "GET /v3/projects",
                                                          "POST /v3/auth/tokens"}));
    }
    {
        Cloud cloud;
        // The description holds the word but not the bracketed tag, so the project counts as
        // somebody else's. The call stops after the lookup, with no creation and no switch.
        cloud.on("GET", "/v3/projects", 200,
                 json{{"projects", {{{"id", "x"}, {"name", "lab"}, {"description", "Nalvo lab"}}}}});
        auto got = cloud.call(tool_named(cloud.client, "project_create"), {{"name", " lab "}});
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().message, "đã có project 'lab' không do Nalvo tạo: chọn tên khác");
        EXPECT_EQ(cloud.seen(), std::vector<std::string>{"GET /v3/projects?name=lab"});
    }
    {
        Cloud cloud;
        cloud.on("GET", "/v3/projects", 200, json{{"projects", json::array()}});
        cloud.on("POST", "/v3/projects", 201, json{{"project", {{"name", "lab"}}}});
        // The description is cleaned before it is sent: the tab and the line break are removed and
        // the rest is cut to 200 characters. "ab" and 300 x therefore become "ab" and 198 x, and
        // the tag is added in front without counting towards the 200.
        auto got = cloud.call(tool_named(cloud.client, "project_create"),
                              {{"name", "lab"}, {"description", "a\tb\n" + testing::repeated("x", 300)}});
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().message, kMsgKeystoneNoProjectId);
        EXPECT_EQ(cloud.peer.requests()[1].body,
                  json({{"project",
                         {{"description", "[Nalvo] ab" + testing::repeated("x", 198)},
                          {"domain_id", "default"},
                          {"enabled", true},
                          {"name", "lab"}}}})
                      .dump());
    }
    {
        // The first refused grant ends the call: the second role is not granted, nothing switches.
        Cloud cloud;
        cloud.on("GET", "/v3/projects", 200, json{{"projects", json::array()}});
        cloud.on("POST", "/v3/projects", 201, json{{"project", {{"id", "new-1"}}}});
        cloud.on("PUT", "/v3/projects/new-1/users/u-1/roles/r-1", 403, R"({"error":"no"})");
        auto got = cloud.call(tool_named(cloud.client, "project_create"), {{"name", "lab"}});
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().http_status, 403);
        // Lookup, creation and the first grant. No deletion follows, so the new project stays in
        // Keystone while the client keeps working in "demo".
        EXPECT_EQ(cloud.peer.request_count(), 3u);
        EXPECT_EQ(cloud.client->current_project_name(), "demo");
    }
}

}  // namespace
}  // namespace vqn::agent
