// The text terminal over the websocket: its goldens, usage and unknown lines, tables padded by
// characters with control characters removed, plan mode, the catalog and the topology count.
#include <gtest/gtest.h>

#include "ws_fixture.hpp"

namespace vqn::daemon::testing {
namespace {

const std::string kRed = "\x1b[31m";
const std::string kEnd = "\x1b[0m";

// The term_out text of one line (empty when there was none) and the types of its events.
struct LineOut {
    std::string text;
    std::vector<std::string> types;
};

LineOut term(WsClient& c, const std::string& line) {
    send(c, json{{"type", "term"}, {"line", line}});
    LineOut out;
    for (const auto& e : until(c, "done")) {
        out.types.push_back(e["type"]);
        if (e["type"] == "term_out") out.text = e["text"];
    }
    return out;
}

TEST(WsTerminal, HelpUsageAndUnknownLines) {
    WsDaemon d;
    auto c = d.connect();
    const LineOut help = term(*c, "help");
    EXPECT_EQ(help.text.size(), 555u);
    EXPECT_EQ(help.text.rfind("Lệnh có sẵn (không phải shell):\r\n\x1b[1mcatalog\x1b[0m", 0), 0u);
    EXPECT_EQ(term(*c, " help ").text, help.text);
    EXPECT_EQ(term(*c, "?").text, help.text);

    struct Case {
        std::string line, text;
    };
    const std::string unknown_hint = "\x1b[2mgõ 'help' để xem danh sách\r\n" + kEnd;
    const std::vector<Case> cases = {
        {"Help", kRed + "không có lệnh: Help" + kEnd + "\r\n" + unknown_hint},
        {"servers list x", kRed + "không có lệnh: servers list x" + kEnd + "\r\n" + unknown_hint},
        {"  catalog now ", kRed + "không có lệnh: catalog now" + kEnd + "\r\n" + unknown_hint},
        {"servers delete", kRed + "dùng: servers delete <id>" + kEnd + "\r\n"},
        {"servers delete a b", kRed + "dùng: servers delete <id>" + kEnd + "\r\n"},
        {"servers create a b c",
         kRed + "dùng: servers create <name> <image> <flavor> <network>" + kEnd + "\r\n"},
        {"servers create a b c d e",
         kRed + "dùng: servers create <name> <image> <flavor> <network>" + kEnd + "\r\n"},
    };
    for (const auto& k : cases) EXPECT_EQ(term(*c, k.line).text, k.text) << k.line;
    // An empty line, or spaces alone: no output, still done.
    EXPECT_EQ(term(*c, "   ").types, (std::vector<std::string>{"done"}));
}

TEST(WsTerminal, ServerTablesPadByCharactersWithoutControlCharacters) {
    WsDaemon d;
    d.add_tool(stand_in("servers_list", agent::Risk::Safe, [](const json&) -> Result<json> {
        return json::array(
            {{{"id", "s1"},
              {"status", "ACT\x1b[2JIVE"},
              {"name", "máy-một\x07"},
              {"addresses", {{"b-net", {{{"addr", "10.0.0.2"}}}}, {"a-net", {{{"addr", "10.1.0.2"}}}}}}},
             {{"id", "s22"},
              {"status", "OFF"},
              {"name",
               "x\xc2\x9b"
               "y"}}});
    }));
    auto c = d.connect();
    // Widths count characters once the controls are gone: the status "ACT[2JIVE" is nine wide.
    const std::string expected = "\x1b[1mID   STATUS     NAME     ADDRESSES        " + kEnd + "\r\n" +
                                 "s1   ACT[2JIVE  máy-một  10.1.0.2,10.0.0.2\r\n" + "s22  OFF        xy" +
                                 std::string(24, ' ') + "\r\n";
    EXPECT_EQ(term(*c, "servers").text, expected);
}

TEST(WsTerminal, ToolCommandsThroughTheAgent) {
    WsDaemon d(2);
    int topology_calls = 0;
    d.add_tool(stand_in("topology_diagram", agent::Risk::Safe, [&](const json&) -> Result<json> {
        ++topology_calls;
        if (topology_calls == 1) return json{{"components", json::array({1, 2, 3})}};
        return json{{"components", "many"}};
    }));
    d.add_tool(stand_in("server_delete", agent::Risk::High, [](const json&) -> Result<json> {
        return nalvo::core::fail(nalvo::core::Code::Upstream, "không xoá được\x1b[0m");
    }));
    auto c = d.connect();
    EXPECT_EQ(term(*c, "topology").text, "sơ đồ gồm 3 thành phần\r\n");
    EXPECT_EQ(term(*c, "topology").text, "sơ đồ gồm 0 thành phần\r\n");
    // A delete asks approval under the terminal's own id; its failure is the red error line with
    // the escape removed.
    send(*c, json{{"type", "term"}, {"line", "servers delete s1"}});
    auto asked = until(*c, "approval_request");
    EXPECT_EQ(asked.back()["id"], "ap-4");  // the three lines drew 1 to 3
    send(*c, json{{"type", "approval"}, {"id", asked.back()["id"]}, {"allow", true}});
    std::string text;
    for (const auto& e : until(*c, "done"))
        if (e["type"] == "term_out") text = e["text"];
    EXPECT_EQ(text, kRed + "lỗi: không xoá được[0m" + kEnd + "\r\n");
    // Plan mode refuses a create with the red plan-mode text.
    send(*c, json{{"type", "plan_mode"}, {"on", true}});
    EXPECT_EQ(term(*c, "servers create a b c d").text,
              kRed + "lỗi: " + std::string(agent::kPlanModeRefusal) + kEnd + "\r\n");
}

TEST(WsTerminal, CatalogListsTheServiceEndpoint) {
    WsDaemon d;
    auto c = d.connect();
    const std::string text = term(*c, "catalog").text;
    EXPECT_NE(text.find("vqns"), std::string::npos) << text;
    EXPECT_NE(text.find("Nalvo Service"), std::string::npos) << text;
}

TEST(WsTerminal, HelpDrawsAnIdSoTheNextApprovalIsTheSecond) {
    WsDaemon d(2);
    d.add_tool(stand_in("server_delete", agent::Risk::High));
    d.model->script({call_tool("c1", "server_delete", {{"id", "s1"}}), say("xong")});
    auto c = d.connect();
    term(*c, "help");
    send(*c, chat("xoá"));
    EXPECT_EQ(until(*c, "approval_request").back()["id"], "ap-2");
}

}  // namespace
}  // namespace vqn::daemon::testing
