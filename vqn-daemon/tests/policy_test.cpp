// The compliance policy over the websocket: the change limit of a turn and the rules on security
// group rules open to the world, each case one turn of a session at its level.
#include <gtest/gtest.h>

#include "vqn-agent/cloud_tools.hpp"
#include "ws_fixture.hpp"

namespace vqn::daemon::testing {
namespace {

// Allows an approval with every clause it shows ticked, so the gate lets it through.
json allow_all(const json& request) {
    json ticked = json::array();
    for (const auto& ref : request["refs"]) ticked.push_back({{"clause", ref["clause"]}, {"checked", true}});
    return json{{"type", "approval"}, {"id", request["id"]}, {"allow", true}, {"checklist", ticked}};
}

// Runs one turn that calls `tool` with `arguments`, allowing any approval asked; the blocked
// reason, or nothing when the call ran.
std::optional<std::string> one_call(WsDaemon& d, WsClient& c, const std::string& tool,
                                    const json& arguments) {
    d.model->script({call_tool("c", tool, arguments), say("xong")});
    send(c, chat("làm"));
    for (;;) {
        auto e = c.next_json();
        if (!e) {
            ADD_FAILURE() << "the turn did not end";
            return std::nullopt;
        }
        const std::string type = (*e)["type"];
        if (type == "approval_request") send(c, allow_all(*e));
        if (type == "blocked") {
            until(c, "done");
            return (*e)["reason"].get<std::string>();
        }
        if (type == "tool_start") {
            until(c, "done");
            return std::nullopt;
        }
        if (type == "done" || type == "error") {
            ADD_FAILURE() << "no call: " << e->dump();
            return std::nullopt;
        }
    }
}

agent::ToolHandle rule_create() {
    return std::make_shared<const StandInTool>("security_group_rule_create",
                                               agent::security_group_rule_create_risk);
}

const std::string kAllPorts =
    "Bị chặn theo chính sách tuân thủ (TCVN 14423 4.12.2.4): quy tắc mở toàn bộ cổng từ mọi nguồn. Chỉ mở "
    "đúng cổng "
    "dịch vụ cần thiết.";

TEST(WsPolicy, OpenRulesAreRefusedByLevel) {
    struct Case {
        const char* name;
        int level;
        json rule;
        std::optional<std::string> names;  // "all" for the all-ports rule, else the sensitive services
    };
    const std::vector<Case> cases = {
        {"level 2, no protocol, no prefix", 2, json::object(), "all"},
        {"remote group", 2, {{"remote_group_id", "g1"}}, std::nullopt},
        {"egress", 2, {{"direction", "egress"}}, std::nullopt},
        {"private range", 2, {{"remote_ip_prefix", "10.0.0.0/8"}}, std::nullopt},
        // Prefixes that read as the whole world, or not at all.
        {"::0/0", 2, {{"remote_ip_prefix", "::0/0"}}, "all"},
        {"0::/0", 2, {{"remote_ip_prefix", "0::/0"}}, "all"},
        {"10.0.0.0/0", 2, {{"remote_ip_prefix", "10.0.0.0/0"}}, "all"},
        {"trailing space", 2, {{"remote_ip_prefix", "0.0.0.0/0 "}}, "all"},
        {"not an address", 2, {{"remote_ip_prefix", "x"}}, "all"},
        // A bare address is one host.
        {"one host", 2, {{"remote_ip_prefix", "10.0.0.5"}}, std::nullopt},
        {"tcp 22",
         3,
         {{"protocol", "tcp"},
          {"port_range_min", 22},
          {"port_range_max", 22},
          {"remote_ip_prefix", "0.0.0.0/0"}},
         "SSH"},
        {"udp 53", 3, {{"protocol", "udp"}, {"port_range_min", 53}, {"port_range_max", 53}}, std::nullopt},
        {"tcp up to 100", 3, {{"protocol", "TCP"}, {"port_range_max", "+100"}}, "SSH, Telnet"},
        {"tcp from 3389 alone", 3, {{"protocol", "6"}, {"port_range_min", 3389}}, "RDP"},
        {"level 1", 1, json::object(), std::nullopt},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        WsDaemon d(k.level);
        d.add_tool(rule_create());
        auto c = d.connect();
        auto refused = one_call(d, *c, "security_group_rule_create", k.rule);
        if (!k.names) {
            EXPECT_EQ(refused, std::nullopt);
        } else if (*k.names == "all") {
            EXPECT_EQ(refused, kAllPorts);
        } else {
            ASSERT_TRUE(refused);
            const std::string prefix = k.rule.contains("remote_ip_prefix") ? "0.0.0.0/0" : "không giới hạn";
            EXPECT_NE(refused->find("): mở " + *k.names + " ra mọi nguồn (" + prefix + ")."),
                      std::string::npos)
                << *refused;
        }
    }
}

TEST(WsPolicy, TheChangeLimitCountsTheCallsOfOneTurn) {
    WsDaemon d(4);
    d.add_tool(stand_in("net_write", agent::Risk::Medium));
    auto c = d.connect();
    std::vector<Scripted> script;
    for (int i = 0; i < 6; ++i) script.push_back(call_tool("w" + std::to_string(i), "net_write"));
    script.push_back(say("xong"));
    d.model->script(script);
    send(*c, chat("sáu thay đổi"));
    std::vector<json> blocked;
    int started = 0;
    for (;;) {
        auto e = c->next_json();
        ASSERT_TRUE(e);
        const std::string type = (*e)["type"];
        if (type == "approval_request") send(*c, allow_all(*e));
        if (type == "tool_start") ++started;
        if (type == "blocked") blocked.push_back(*e);
        if (type == "done") break;
    }
    EXPECT_EQ(started, 5);
    ASSERT_EQ(blocked.size(), 1u);
    const std::string reason = blocked[0]["reason"];
    EXPECT_NE(reason.find("): đã thực hiện 5 thay đổi trong lượt này, ngưỡng ở cấp độ 4 là 5. Hãy dừng lại"),
              std::string::npos)
        << reason;
    // A new turn starts from no changes.
    EXPECT_EQ(one_call(d, *c, "net_write", json::object()), std::nullopt);
}

}  // namespace
}  // namespace vqn::daemon::testing
