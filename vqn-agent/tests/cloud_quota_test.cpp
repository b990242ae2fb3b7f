// The quota pre-check in OpenStack mode against a scripted Nova and Neutron: which calls it reads
// for, what each needs, the rows from Nova's limits and Neutron's quota details, and its texts.
#include "vqn-agent/cloud_quota.hpp"

#include <gtest/gtest.h>

#include "cloud_fixtures.hpp"

namespace vqn::agent {
namespace {

using testing::Cloud;
using testing::run;
using testing::ScriptedAnswer;

// Runs the quota guard on scripted answers and compares whole outcomes: not applicable, fits,
// shortfall or unknown. The guard first works out what a call needs, reading flavors and existing
// resources where it has to, and turns to the quotas once something is needed. Each case has its
// own Cloud, filled by script before check runs, so answers and request counts do not carry over.
// The third flavor has a negative and a non-numeric size, for the case where its numbers cannot be
// used.
const json kFlavors = {{"flavors",
                        {{{"id", "1"}, {"name", "m1.tiny"}, {"vcpus", 1}, {"ram", 512}},
                         {{"id", "2"}, {"name", "m1.small"}, {"vcpus", 2}, {"ram", 2048}},
                         {{"id", "3"}, {"name", "odd"}, {"vcpus", -1}, {"ram", "x"}}}}};

// Only the instance numbers vary. Cores stay at 4 of 20 and memory at 1024 of 51200, far enough
// from their limits that instances alone decide the Nova side of a shortfall.
json limits(std::int64_t max_instances, std::int64_t used_instances) {
    return {{"limits",
             {{"absolute",
               {{"maxTotalInstances", max_instances},
                {"totalInstancesUsed", used_instances},
                {"maxTotalCores", 20},
                {"totalCoresUsed", 4},
                {"maxTotalRAMSize", 51200},
                {"totalRAMUsed", 1024}}}}}};
}

// A cloud with the given servers and networks, Nova's limits and Neutron's quota details.
void script(Cloud& cloud, json limits_answer, unsigned neutron_status = 200) {
    cloud.on("GET", "/compute/flavors/detail", 200, kFlavors);
    // The existing server "web" makes a request to create that name need nothing.
    cloud.on("GET", "/compute/servers/detail", 200,
             json{{"servers",
                   {{{"id", "s-1"}, {"name", "web"}, {"status", "ACTIVE"}, {"addresses", json::object()}}}}});
    for (const char* kind : {"networks", "subnets", "routers", "security-groups"}) {
        // The path spells the kind with a hyphen, but the member in the answer has an underscore.
        const std::string key = std::string(kind) == "security-groups" ? "security_groups" : kind;
        // "taken" belongs to the client's project p-1 and "other" to another one, so the tests can
        // show that a name counts as existing within its own project.
        cloud.on(
            "GET", std::string("/network/v2.0/") + kind, 200,
            json{{key,
                  {{{"name", "taken"}, {"project_id", "p-1"}}, {{"name", "other"}, {"project_id", "p-x"}}}}});
    }
    cloud.on("GET", "/compute/limits", 200, limits_answer);
    // Each entry tries one reading rule. Network use is 9 plus 1 reserved, so 10; a port limit of
    // -1 means no limit; a subnet limit given as text yields no row; and a reserved value that is
    // no number is left out, which keeps security groups at 2. The body is the same for a failing
    // status, whose numbers must then be ignored.
    cloud.on("GET", "/network/v2.0/quotas/p-1/details", neutron_status,
             json{{"quota",
                   {{"network", {{"limit", 10}, {"used", 9}, {"reserved", 1}}},
                    {"port", {{"limit", -1}, {"used", 50}}},
                    {"subnet", {{"limit", "10"}, {"used", 0}}},
                    {"security_group", {{"limit", 10}, {"used", 2}, {"reserved", "x"}}},
                    {"security_group_rule", {{"limit", 100}, {"used", 20}}}}}});
}

QuotaOutcome check(Cloud& cloud, std::string_view tool, const json& arguments) {
    // Builds a new guard for each call, so nothing a guard might keep can affect the next check.
    return run(cloud_quota_guard(cloud.client)->check(tool, arguments));
}

QuotaRow row(const char* key, std::int64_t used, std::int64_t limit, std::int64_t need, bool over = false) {
    // Takes the label from the code under test, so these rows pin keys and numbers but not label
    // texts; the shortfall messages pin some of those.
    return {key, std::string(quota_label(key)), used, limit, need, over};
}

TEST(QuotaGuardOpenStack, CallsThatNeedNothing) {
    const struct {
        const char* tool;
        json arguments;
        // Counts show how early the guard stops. Creating a network that exists costs one read and
        // no quota read, and a plan whose steps are unusable or need nothing costs none.
        std::size_t reads;  // the reads made before nothing was found to be needed
    } cases[] = {
        {"server_delete", {{"id", "s-1"}}, 0},
        {"addon_deploy", {{"name", "x"}}, 0},
        {"servers_list", json(), 0},
        {"project_create", {{"name", "lab"}}, 0},
        {"server_create", {{"name", " web "}}, 2},  // exists, once trimmed
        {"network_create", {{"name", "taken"}}, 1},
        {"deploy_plan", {{"steps", {{{"tool", "addon_deploy"}}, 5, {{"tool", 5}}}}}, 0},
    };
    for (const auto& c : cases) {
        Cloud cloud;
        script(cloud, limits(10, 1));
        EXPECT_EQ(check(cloud, c.tool, c.arguments), QuotaOutcome(QuotaNotApplicable{})) << c.tool;
        EXPECT_EQ(cloud.peer.request_count(), c.reads) << c.tool;
    }
}

TEST(QuotaGuardOpenStack, NeedsAndRows) {
    const struct {
        const char* what;
        const char* tool;
        json arguments;
        // Rows are expected in key order. In the plan, the step with "not an object" as params
        // still counts as a default server, while the one whose tool is a number is dropped. That
        // makes 3 instances, 2 + 1 + 1 = 4 cores and 2048 + 512 + 512 = 3072 of memory. A flavor
        // that is unknown or unusable drops the cores and ram rows but still counts the instance
        // and its port.
        std::vector<QuotaRow> rows;
    } cases[] = {
        {"no flavor counts m1.tiny",
         "server_create",
         {{"name", "db"}},
         {row("cores", 4, 20, 1), row("instances", 1, 10, 1), row("port", 50, -1, 1),
          row("ram", 1024, 51200, 512)}},
        {"a flavor by id",
         "server_create",
         {{"name", "db"}, {"flavor", "2"}},
         {row("cores", 4, 20, 2), row("instances", 1, 10, 1), row("port", 50, -1, 1),
          row("ram", 1024, 51200, 2048)}},
        {"an unknown flavor",
         "server_create",
         {{"name", "db"}, {"flavor", "huge"}},
         {row("instances", 1, 10, 1), row("port", 50, -1, 1)}},
        {"a flavor with unusable numbers",
         "server_create",
         {{"name", "db"}, {"flavor", "odd"}},
         {row("instances", 1, 10, 1), row("port", 50, -1, 1)}},
        {"a group needs two rules",
         "security_group_create",
         {{"name", "new"}},
         {row("security_group", 2, 10, 1), row("security_group_rule", 20, 100, 2)}},
        {"a subnet quota that is no integer gives no row", "subnet_create", {{"name", "new"}}, {}},
        {"another project's name is free", "router_create", {{"name", "other"}}, {}},
        {"a plan sums its steps",
         "deploy_plan",
         {{"steps",
           {{{"tool", "server_create"}, {"params", {{"name", "a"}, {"flavor", "m1.small"}}}},
            {{"tool", "server_create"}, {"params", {{"name", "b"}}}},
            {{"tool", 5}, {"params", {{"name", "c"}}}},
            {{"tool", "server_create"}, {"params", "not an object"}},
            {{"tool", "security_group_rule_create"}}}}},
         {row("cores", 4, 20, 4), row("instances", 1, 10, 3), row("port", 50, -1, 3),
          row("ram", 1024, 51200, 3072), row("security_group_rule", 20, 100, 1)}},
    };
    for (const auto& c : cases) {
        Cloud cloud;
        script(cloud, limits(10, 1));
        EXPECT_EQ(check(cloud, c.tool, c.arguments), QuotaOutcome(QuotaFits{c.rows})) << c.what;
    }
}

TEST(QuotaGuardOpenStack, ShortfallAndItsText) {
    const std::string tail =
        ". Chặn trước khi gửi (người duyệt cũng không mở được). Hãy giảm số máy ảo, chọn flavor nhỏ hơn hoặc "
        "dùng "
        "lại tài nguyên đã có rồi trình lại; nếu cần đúng quy mô này thì báo người dùng đề nghị quản trị "
        "tăng quota. "
        "Không lặp lại nguyên lệnh này.";
    {
        Cloud cloud;
        // The boundary that still fits: 9 used plus 1 needed equals the limit of 10.
        script(cloud, limits(10, 9));
        EXPECT_TRUE(std::holds_alternative<QuotaFits>(check(cloud, "server_create", {{"name", "db"}})));
    }
    {
        Cloud cloud;
        script(cloud, limits(10, 10));
        // Two steps run short at once: instances are at 10 of 10, and networks are too once the
        // reserved one is counted. The reason joins both with a semicolon and leaves out the rows
        // that fit.
        auto got = check(cloud, "deploy_plan",
                         {{"steps",
                           {{{"tool", "network_create"}, {"params", {{"name", "n"}}}},
                            {{"tool", "server_create"}, {"params", {{"name", "db"}}}}}}});
        ASSERT_TRUE(std::holds_alternative<QuotaShortfall>(got));
        const auto& s = std::get<QuotaShortfall>(got);
        EXPECT_EQ(s.reason,
                  "Vượt quota của project demo: Máy ảo cần 1, còn 0 (đã dùng 10/10); Network cần 1, còn 0 "
                  "(đã dùng 10/10)" +
                      tail);
        // The rows hold everything needed, not just what is over. In key order they are cores,
        // instances, network, port and ram, so the two short ones are at 1 and 2.
        EXPECT_EQ(s.rows[1], row("instances", 10, 10, 1, true));
        EXPECT_EQ(s.rows[2], row("network", 10, 10, 1, true));  // used plus reserved
    }
    {
        // A token project without a name: the colon follows "project" at once.
        Cloud cloud("");
        // Use is above the limit here, and the text says 0 remaining instead of -3. A limit of 0
        // is a real limit, unlike -1.
        script(cloud, limits(0, 3));
        auto got = check(cloud, "server_create", {{"name", "db"}});
        ASSERT_TRUE(std::holds_alternative<QuotaShortfall>(got));
        EXPECT_EQ(std::get<QuotaShortfall>(got).reason,
                  "Vượt quota của project: Máy ảo cần 1, còn 0 (đã dùng 3/0)" + tail);
    }
}

TEST(QuotaGuardOpenStack, ReadFailuresAreUnknown) {
    {
        Cloud cloud;
        script(cloud, limits(10, 1));
        // Replaces an answer that script has already set. The servers are read to work out the
        // need, so the message speaks of the infrastructure and not of the quota.
        cloud.peer.replace("GET", "/compute/servers/detail", ScriptedAnswer::json(500, "down"));
        auto got = check(cloud, "server_create", {{"name", "db"}});
        ASSERT_TRUE(std::holds_alternative<QuotaUnknown>(got));
        // Checks just the start of the reason, leaving the text after the status free to change.
        EXPECT_TRUE(std::get<QuotaUnknown>(got).reason.starts_with(
            "chưa đọc được hạ tầng để tính phần cần: Nova trả 500"))
            << std::get<QuotaUnknown>(got).reason;
    }
    {
        Cloud cloud;
        script(cloud, limits(10, 1));
        // A failed read of Nova's limits makes the outcome unknown even for a network, whose own
        // row would come from Neutron.
        cloud.peer.replace("GET", "/compute/limits", ScriptedAnswer::json(503, "busy"));
        auto got = check(cloud, "network_create", {{"name", "n"}});
        ASSERT_TRUE(std::holds_alternative<QuotaUnknown>(got));
        EXPECT_TRUE(std::get<QuotaUnknown>(got).reason.starts_with("chưa đọc được quota: compute trả 503"))
            << std::get<QuotaUnknown>(got).reason;
    }
    {
        // Neutron's quotas fail: only Nova's rows, so a network need has no row and is not over.
        Cloud cloud;
        script(cloud, limits(10, 1), 404);
        EXPECT_EQ(check(cloud, "network_create", {{"name", "n"}}), QuotaOutcome(QuotaFits{}));
    }
    {
        Cloud cloud;
        // The limit is text, so Nova yields no row, and Neutron's quotas fail as well. With no
        // figures at all the outcome is unknown, whereas the block above still had Nova's rows and
        // came out as a fit.
        script(cloud, json{{"limits", {{"absolute", {{"maxTotalInstances", "10"}}}}}}, 404);
        EXPECT_EQ(check(cloud, "network_create", {{"name", "n"}}),
                  QuotaOutcome(QuotaUnknown{"chưa đọc được quota: không có số liệu quota"}));
    }
}

}  // namespace
}  // namespace vqn::agent
