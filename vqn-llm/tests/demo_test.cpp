// The model-less providers: the demo provider's rules and summaries, the lead's formations and
// summaries, each role agent's calls and summaries, and the helpers they share.
#include "vqn-llm/demo.hpp"

#include <gtest/gtest.h>

#include "core/runtime.hpp"
#include "core/testing/run_task.hpp"

namespace vqn::llm {
namespace {

// Runs one chat call to its end on a runtime of its own. A failed call is recorded by the
// non-fatal check and becomes an empty reply, so the caller's comparison still runs; a fatal
// ASSERT cannot be used in a function that returns a value.
LlmReply ask(const LlmProvider& provider, const std::vector<ChatMessage>& messages) {
    nalvo::core::Runtime runtime(1);
    auto r = nalvo::testing::run_task(provider.chat("ignored", messages, {}), runtime);
    EXPECT_TRUE(r);
    return r ? *r : LlmReply{};
}

// Has no tool calls, so comparing a reply with it also proves that the provider asked for no tool.
LlmReply text(std::string t) {
    return LlmReply{std::move(t), {}};
}
// The text defaults to empty, so an expected call also demands that nothing was said beside it,
// unless a case passes the sentence.
LlmReply call(std::string id, std::string name, json arguments, std::string t = {}) {
    return LlmReply{std::move(t), {ToolCall{std::move(id), std::move(name), std::move(arguments)}}};
}

// A conversation that asked `name` (call id "id-1") and got `content` back.
std::vector<ChatMessage> answered(std::string name, json content, bool is_error = false) {
    // A tool result carries only the id of its call, not the tool's name. The shared "id-1" is
    // what lets a provider go back to the assistant entry and learn which tool answered.
    return {UserMessage{"x"}, AssistantMessage{"", {ToolCall{"id-1", std::move(name), json::object()}}},
            ToolResultMessage{"id-1", std::move(content), is_error}};
}

json parse(const char* text) {
    return json::parse(text);
}

// Mixes upper-case and lower-case hex digits, so a provider that lower-cased the id along with the
// request would fail the deletion cases.
const char* const kUuid = "1C0F2A3B-1234-4abc-9def-0123456789AB";

TEST(DemoProvider, RequestsBecomeOneToolCall) {
    struct Case {
        const char* why;
        std::vector<ChatMessage> messages;
        LlmReply expected;
    };
    // Keywords match whatever their case, and some rows hold two of them to fix the precedence:
    // deletion before diagram, compliance before list. A deletion without a UUID gets a question
    // back instead of a call, so a server name such as web-01 is never passed on as an id.
    const Case cases[] = {
        {"an empty conversation", {}, text("[demo] Sẵn sàng.")},
        {"an assistant entry last", {UserMessage{"x"}, AssistantMessage{"y", {}}}, text("[demo] Sẵn sàng.")},
        {"upper-case XOÁ, a UUID with a comma: the id as written, comma gone",
         {UserMessage{std::string("XOÁ server ") + kUuid + ", nhé"}},
         call("demo-server_delete", "server_delete", {{"id", kUuid}})},
        {"xóa (the other accent placement) and an id in quotes",
         {UserMessage{std::string("xóa \"") + kUuid + "\""}},
         call("demo-server_delete", "server_delete", {{"id", kUuid}})},
        {"a server named only by its name",
         {UserMessage{"delete web-01"}},
         text("[demo] Cho tôi id máy ảo (UUID) cần xoá, ví dụ: xoá 1c0f…")},
        {"delete beats diagram",
         {UserMessage{"xoá sơ đồ"}},
         text("[demo] Cho tôi id máy ảo (UUID) cần xoá, ví dụ: xoá 1c0f…")},
        {"compliance beats the list",
         {UserMessage{"Danh sách TUÂN THỦ"}},
         call("demo-compliance_check", "compliance_check", json::object())},
        {"a diagram",
         {UserMessage{"vẽ Topology"}},
         call("demo-topology_diagram", "topology_diagram", json::object())},
        {"servers matches through server",
         {UserMessage{"show servers"}},
         call("demo-servers_list", "servers_list", json::object())},
        {"no keyword", {UserMessage{"xin chào"}}, text(std::string(kDemoHelp))},
    };
    // Compares whole replies, so the text, the call's id, its name and its arguments must all
    // match.
    for (const auto& c : cases) EXPECT_EQ(ask(DemoProvider(), c.messages), c.expected) << c.why;
    // Counts bytes, not characters: the accented Vietnamese letters take two or three bytes each
    // in UTF-8. Rewording the help text means updating this number.
    EXPECT_EQ(kDemoHelp.size(), 212u);
    EXPECT_TRUE(kDemoHelp.starts_with(
        "[demo] Chế độ không có LLM, chỉ hiểu vài lệnh: \"danh sách máy ảo\", \"sơ đồ\""));
}

TEST(DemoProvider, ResultsBecomeOneLineSummaries) {
    struct Case {
        const char* why;
        std::vector<ChatMessage> messages;
        std::string expected;
    };
    // Changing only the result's id leaves it without a matching call, so the summary has to fall
    // back to the word "tool".
    std::vector<ChatMessage> unmatched = answered("servers_list", json::array());
    std::get<ToolResultMessage>(unmatched.back()).tool_call_id = "other";
    // Two assistant entries reuse an id: the newest one names the tool.
    std::vector<ChatMessage> reused = answered("servers_list", json::object());
    // The older call goes to the front, giving old_tool, the request, servers_list and then the
    // result, with both calls under "id-1". A search from the oldest entry would find old_tool and
    // answer "[demo] old_tool xong." instead.
    reused.insert(reused.begin(), AssistantMessage{"", {ToolCall{"id-1", "old_tool", {}}}});
    // Missing or wrongly typed fields shorten or blank the sentence but do not make the call fail.
    // The server count is the length of the array, so three entries with two names give "3"
    // followed by "a, c". A numeric `deleted` gives "?", and a numeric `error` gives the generic
    // word for an error.
    const Case cases[] = {
        {"three servers, one without a name",
         answered("servers_list", parse(R"([{"name":"a"},{"id":1},{"name":"c"}])")),
         "[demo] Có 3 máy ảo: a, c."},
        {"no server", answered("servers_list", json::array()), "[demo] Chưa có máy ảo nào."},
        {"a list that is not one", answered("servers_list", json::object()), "[demo] Chưa có máy ảo nào."},
        {"a diagram", answered("topology_diagram", parse(R"({"components":[{},{}]})")),
         "[demo] Đã dựng sơ đồ gồm 2 thành phần; xem ở khung Sơ đồ."},
        {"a diagram without components", answered("topology_diagram", 5),
         "[demo] Đã dựng sơ đồ gồm 0 thành phần; xem ở khung Sơ đồ."},
        {"a deletion", answered("server_delete", {{"deleted", "vm-1"}}), "[demo] Đã xoá máy ảo vm-1."},
        {"a deletion without its id", answered("server_delete", {{"deleted", 1}}), "[demo] Đã xoá máy ảo ?."},
        {"a failure with its text", answered("servers_list", {{"error", "hỏng"}}, true),
         "[demo] servers_list không thực hiện được: hỏng"},
        {"a failure without text", answered("servers_list", {{"error", 3}}, true),
         "[demo] servers_list không thực hiện được: lỗi"},
        {"any other tool", answered("addon_list", json::array()), "[demo] addon_list xong."},
        {"an id no call had", unmatched, "[demo] tool xong."},
        {"the newest call of an id", reused, "[demo] Chưa có máy ảo nào."},
        {"compliance", answered("compliance_check", parse(R"({"level":2,"summary":{}})")),
         "[demo] Tuân thủ TCVN 14423:2026 cấp độ 2: null đạt, null không đạt, null cần xem xét, null chờ xác "
         "nhận.\n(Tự đánh giá, không thay thế đánh giá sự phù hợp.)"},
    };
    for (const auto& c : cases) EXPECT_EQ(ask(DemoProvider(), c.messages), text(c.expected)) << c.why;
}

TEST(ComplianceSummary, FindingLinesAndTheDisclaimer) {
    // The counts are printed as JSON text, which is why the string "1" keeps its quotes and, in
    // other tests, an absent count reads null. The entry with status "Đạt" is a pass and gets no
    // line of its own.
    EXPECT_EQ(
        compliance_summary_text(parse(R"({"level":3,"summary":{"pass":10,"fail":0,"warn":2,"manual":"1"},
                                               "open":[{"title":"x","status":"Đạt"}]})")),
        "Tuân thủ TCVN 14423:2026 cấp độ 3: 10 đạt, 0 không đạt, 2 cần xem xét, \"1\" chờ xác nhận.\n"
        "(Tự đánh giá, không thay thế đánh giá sự phù hợp.)");
    // Of the three findings, the failed one and the one to be looked at get a line, while the one
    // awaiting confirmation gets none. Fields of the wrong type become empty: the second finding
    // has no title, a numeric detail and a string for refs, which leaves two spaces after the
    // bullet and "[]" at the end. Inside a proper refs array only the number 7 is dropped.
    EXPECT_EQ(
        compliance_summary_text(parse(R"({"level":4,"summary":{"pass":1,"fail":1,"warn":1,"manual":0},"open":[
                  {"title":"Mã hoá","status":"Không đạt","detail":"thiếu TLS","refs":["TCVN 5.1",7,"TCVN 5.2"]},
                  {"status":"Cần xem xét","detail":1,"refs":"x"},
                  {"title":"bỏ","status":"Chờ xác nhận"}]})")),
        "Tuân thủ TCVN 14423:2026 cấp độ 4: 1 đạt, 1 không đạt, 1 cần xem xét, 0 chờ xác nhận.\n"
        "• Mã hoá (Không đạt): thiếu TLS [TCVN 5.1; TCVN 5.2]\n"
        "•  (Cần xem xét):  []\n"
        "(Tự đánh giá, không thay thế đánh giá sự phù hợp.)");
}

TEST(DemoLeadProvider, FormationsByKeyword) {
    // A single user message is the lead's opening turn, which it answers with exactly one call
    // proposing the team.
    auto formation = [](const char* request) {
        LlmReply r = ask(DemoLeadProvider(), {UserMessage{request}});
        EXPECT_EQ(r.tool_calls.size(), 1u);
        return r;
    };
    LlmReply deploy = formation("Triển khai web");
    EXPECT_EQ(deploy.text,
              "[demo] Đề xuất đội hình: Thiết kế · Triển khai · Giám sát · Kiểm toán. Chờ bạn duyệt "
              "trước khi giao việc.");
    EXPECT_EQ(deploy.tool_calls[0].id, "lead-propose");
    EXPECT_EQ(deploy.tool_calls[0].name, "propose_team");
    // JSON objects keep their keys sorted, so the dumped text is stable and can be compared as a
    // string. The numbers in `after` are positions in the formation counted from 1: the deployer
    // waits for entry 1, the designer, while monitor and auditor both wait for entry 2, the
    // deployer, and not for each other.
    EXPECT_EQ(
        deploy.tool_calls[0].arguments.dump(),
        R"({"formation":[{"after":[],"agent":"designer","task":"Đề xuất thiết kế cho yêu cầu: Triển khai web"},)"
        R"({"after":[1],"agent":"deployer","task":"Triển khai web"},)"
        R"({"after":[2],"agent":"monitor","task":"Kiểm tra trạng thái hạ tầng sau khi triển khai"},)"
        R"({"after":[2],"agent":"auditor","task":"Rà soát nhật ký thao tác vừa thực hiện"}]})");

    // The request opens with the word for "create", yet the compliance wording decides: no
    // deployer is proposed, and neither of the two members waits for the other.
    EXPECT_EQ(
        formation("tạo hệ thống tuân thủ TCVN").tool_calls[0].arguments.dump(),
        R"({"formation":[{"after":[],"agent":"designer","task":"Mô tả kiến trúc hiện tại làm cơ sở đánh giá"},)"
        R"({"after":[],"agent":"auditor","task":"Đánh giá tuân thủ TCVN 14423:2026 theo cấp độ đã chọn"}]})");
    // English keywords work too, in upper or lower case, and each adds its own member. The
    // designer's task quotes the request with its capitals intact. Without a deployment the
    // auditor is given recent operations to go through, not the ones just carried out.
    EXPECT_EQ(
        formation("Design and AUDIT").tool_calls[0].arguments.dump(),
        R"({"formation":[{"after":[],"agent":"designer","task":"Đề xuất thiết kế cho yêu cầu: Design and AUDIT"},)"
        R"({"after":[],"agent":"auditor","task":"Rà soát nhật ký thao tác gần đây"}]})");
    // Without a keyword the lead proposes three members who only describe, report and go through
    // logs. No deployer is among them, and the empty `after` lists let all three start at once.
    LlmReply fallback = formation("xin chào");
    EXPECT_EQ(fallback.text,
              "[demo] Đề xuất đội hình: Thiết kế · Giám sát · Kiểm toán. Chờ bạn duyệt trước khi giao "
              "việc.");
    EXPECT_EQ(fallback.tool_calls[0].arguments.dump(),
              R"({"formation":[{"after":[],"agent":"designer","task":"Mô tả topology hiện tại"},)"
              R"({"after":[],"agent":"monitor","task":"Báo cáo trạng thái và chỉ số hiện tại"},)"
              R"({"after":[],"agent":"auditor","task":"Rà soát nhật ký thao tác gần đây"}]})");
}

TEST(DemoLeadProvider, SummariesOfTheDecisionAndTheResults) {
    // Builds the turn after the decision. A second result follows it with an error that must not
    // show up in the summary, so the lead cannot simply read the newest message. The call is named
    // "x", which shows that the tool's name plays no part in finding the decision.
    auto after = [](json content) {
        return ask(DemoLeadProvider(),
                   {UserMessage{"tạo"}, AssistantMessage{"", {ToolCall{"lead-propose", "x", {}}}},
                    ToolResultMessage{"lead-propose", std::move(content), false},
                    ToolResultMessage{"second", {{"error", "ignored"}}, false}})
            .text;
    };
    struct Case {
        const char* why;
        json content;
        std::string expected;
    };
    // An explicit `approved: false` or an `error` ends the matter; anything else is summed up as
    // results. That is why an empty object, which has no `approved` at all, yields the bare
    // heading. In a result line a label that is not a string becomes "?", and a missing result
    // leaves the text after the colon empty.
    const Case cases[] = {
        {"rejected without feedback",
         {{"approved", false}},
         "[demo] Bạn chưa duyệt đội hình nên tôi không giao việc."},
        {"rejected with feedback",
         {{"approved", false}, {"feedback", "ít người hơn"}},
         "[demo] Bạn chưa duyệt đội hình nên tôi không giao việc. Phản hồi: ít người hơn"},
        {"an invalid formation", {{"error", "sai"}}, "[demo] Không đề xuất được đội hình: sai"},
        {"results, one without its text",
         parse(R"({"approved":true,"results":[{"label":"Thiết kế","result":"ok"},{"label":1}]})"),
         "[demo] Tổng hợp từ nhóm:\n• Thiết kế: ok\n• ?: "},
        {"no results", json::object(), "[demo] Tổng hợp từ nhóm:\n"},
    };
    for (const auto& c : cases) EXPECT_EQ(after(c.content), c.expected) << c.why;
    // With neither a request nor a tool result at the end of the conversation, the lead reports
    // that it is ready and proposes nothing.
    EXPECT_EQ(ask(DemoLeadProvider(), {}).text, "[demo] Sẵn sàng.");
    EXPECT_EQ(ask(DemoLeadProvider(), {AssistantMessage{"a", {}}}).text, "[demo] Sẵn sàng.");
}

TEST(DemoAgentProvider, EachRoleAsksItsTool) {
    struct Case {
        AgentRole role;
        const char* task;
        LlmReply expected;
    };
    // The designer and the monitor have one fixed tool, while the other two choose by the words of
    // the task. A deployer told to create something first asks for the inventory, the opening step
    // of the creation tested further down, and otherwise lists the servers. An auditor runs the
    // compliance check if the task mentions compliance, or else fetches recent log entries.
    const Case cases[] = {
        {AgentRole::Designer, "bất kỳ", call("demo-topology_diagram", "topology_diagram", json::object())},
        {AgentRole::Deployer, "TẠO máy web", call("demo-resources_list", "resources_list", json::object())},
        {AgentRole::Deployer, "kiểm tra", call("demo-servers_list", "servers_list", json::object())},
        {AgentRole::Monitor, "x", call("demo-metrics_snapshot", "metrics_snapshot", json::object())},
        {AgentRole::Auditor, "Đánh giá tuân thủ",
         call("demo-compliance_check", "compliance_check", {{"phase", "audit"}})},
        {AgentRole::Auditor, "rà soát", call("demo-audit_recent", "audit_recent", {{"limit", 50}})},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ask(DemoAgentProvider(c.role), {UserMessage{c.task}}), c.expected) << c.task;
    }
    // Role agents speak without the "[demo]" prefix that the other two providers put before their
    // texts.
    EXPECT_EQ(ask(DemoAgentProvider(AgentRole::Monitor), {}), text("Sẵn sàng."));
}

TEST(DemoAgentProvider, Summaries) {
    // With its id changed, the failed result belongs to no known call. Here the name is then left
    // empty between the parentheses, unlike DemoProvider, which says "tool".
    std::vector<ChatMessage> unmatched = answered("servers_list", {{"error", 1}}, true);
    std::get<ToolResultMessage>(unmatched.back()).tool_call_id = "other";
    // The middle component has no label, so it counts towards the 3 but is missing from the list
    // "Web, DB".
    const json components = parse(R"({"components":[{"label":"Web"},{"id":"x"},{"label":"DB"}]})");
    struct Case {
        const char* why;
        // Changes the wording for a diagram: the designer adds names and a suggestion, while
        // another role gives the count alone.
        AgentRole role;
        std::vector<ChatMessage> messages;
        std::string expected;
    };
    // The braces build different JSON: {1, 2} becomes an array of two servers, while pairs that
    // start with a string become an object. An id that is not a string shows as "?", so 7 is not
    // printed. The two audit breakdowns are inserted as raw JSON, and the absent `failed` reads
    // null.
    const Case cases[] = {
        {"the designer's diagram", AgentRole::Designer, answered("topology_diagram", components),
         "Hạ tầng hiện có 3 thành phần (Web, DB). Đề xuất: dùng network nội bộ sẵn có cho máy ảo mới, không "
         "cần đổi "
         "topology."},
        {"another role's diagram", AgentRole::Auditor, answered("topology_diagram", components),
         "Sơ đồ gồm 3 thành phần."},
        {"a creation", AgentRole::Deployer, answered("server_create", {{"name", "web"}, {"id", 7}}),
         "Đã gửi lệnh tạo máy ảo web (id ?)."},
        {"a server list", AgentRole::Deployer, answered("servers_list", {1, 2}), "Có 2 máy ảo."},
        {"no metrics yet", AgentRole::Monitor, answered("metrics_snapshot", {{"latest", nullptr}}),
         "Chưa có chỉ số nào."},
        {"metrics", AgentRole::Monitor,
         answered("metrics_snapshot", parse(R"({"latest":{"servers":3,"servers_active":2,"servers_error":1,
                  "cores_used":4,"cores_max":20,"ram_used_mb":4096,"ram_max_mb":51200,"ports_down":0}})")),
         "3 máy ảo (2 đang chạy, 1 lỗi); vCPU 4/20; RAM 4096/51200 MB; 0 port không hoạt động."},
        {"the audit without failed", AgentRole::Auditor,
         answered("audit_recent",
                  parse(R"({"count":2,"by_decision":{"approved":2},"by_risk":{"medium":2}})")),
         "2 bản ghi gần nhất: theo quyết định {\"approved\":2}, theo rủi ro {\"medium\":2}; null thao tác "
         "lỗi."},
        {"compliance without prefix", AgentRole::Auditor, answered("compliance_check", {{"level", 1}}),
         "Tuân thủ TCVN 14423:2026 cấp độ 1: null đạt, null không đạt, null cần xem xét, null chờ xác "
         "nhận.\n(Tự đánh "
         "giá, không thay thế đánh giá sự phù hợp.)"},
        {"any other tool", AgentRole::Monitor, answered("ports", json::array()), "ports xong."},
        {"an unmatched failure has an empty name", AgentRole::Monitor, unmatched,
         "Không thực hiện được (): lỗi"},
        {"a failure", AgentRole::Deployer, answered("server_create", {{"error", "quota"}}, true),
         "Không thực hiện được (server_create): quota"},
    };
    // Comparing with a text-only reply also proves that an agent stops after its summary and asks
    // for no further tool.
    for (const auto& c : cases)
        EXPECT_EQ(ask(DemoAgentProvider(c.role), c.messages), text(c.expected)) << c.why;
}

TEST(DemoAgentProvider, FromTheInventoryToAServerCreation) {
    // Each list holds entries to pass over. The queued image i0 loses to the active i1. The
    // smallest numeric RAM wins, so f1 beats f0 with 512 against 4096, beats f2 by coming first at
    // the same size, and f3 is ignored because its RAM is a string. The external network n0 is
    // skipped in favour of n1.
    const json inventory = parse(R"({
        "images": [{"id": "i0", "name": "old", "status": "queued"}, {"id": "i1", "name": "debian", "status": "active"}],
        "flavors": [{"id": "f0", "name": "big", "ram": 4096}, {"id": "f1", "name": "tiny", "ram": 512},
                    {"id": "f2", "name": "tiny2", "ram": 512}, {"id": "f3", "name": "odd", "ram": "1"}],
        "networks": [{"id": "n0", "name": "public", "router:external": true}, {"id": "n1", "name": "lan"}]
    })");
    // Replays the moment when the inventory has just arrived. The deployer needs both ends of this
    // history: the task supplies the server's name, and the result supplies the ids to create it
    // with.
    auto step = [](std::string task, json content) {
        return ask(DemoAgentProvider(AgentRole::Deployer),
                   {UserMessage{std::move(task)}, AssistantMessage{"", {ToolCall{"r", "resources_list", {}}}},
                    ToolResultMessage{"r", std::move(content), false}});
    };
    // The name is the word after "tên" with its punctuation stripped: "web_01!" becomes "web_01",
    // and the underscore survives. The call uses ids, while the sentence beside it shows the
    // readable names of the same choices.
    EXPECT_EQ(step("Tạo máy ảo tên web_01! cho tôi", inventory),
              call("demo-create", "server_create",
                   {{"flavor", "f1"}, {"image", "i1"}, {"name", "web_01"}, {"network", "n1"}},
                   "Sẽ tạo máy ảo với image \"debian\", flavor \"tiny\", network \"lan\"."));
    // "NAMED" is followed by "!!", which strips down to nothing, so the search goes on to "Name"
    // and takes "app-2". Using at(0) throws if no call came back, instead of reading past the end.
    EXPECT_EQ(step("create a server NAMED !! then Name app-2", inventory).tool_calls.at(0).arguments["name"],
              "app-2")
        << "a following word with nothing left is passed over";
    // The task contains no naming word, so the default name is used.
    EXPECT_EQ(step("tạo máy ảo", inventory).tool_calls.at(0).arguments["name"], "demo-vm");

    // Only the networks are replaced in this copy. Image and flavor can still be found, so the
    // refusal shows that one missing part is enough to stop the creation.
    json external_only = inventory;
    external_only["networks"] = parse(R"([{"id": "n0", "router:external": true}])");
    EXPECT_EQ(step("tạo", external_only), text("Thiếu image, flavor hoặc network phù hợp để tạo máy ảo."));
    // An inventory without any of the lists is treated like one with nothing suitable, and no call
    // is made.
    EXPECT_EQ(step("tạo", json::object()), text("Thiếu image, flavor hoặc network phù hợp để tạo máy ảo."));
}

TEST(TeamRoles, IdsAndLabelsInOrder) {
    std::vector<std::string> ids, names;
    // Both lists follow the order of kAgentRoles and are compared whole, so adding, removing or
    // reordering a role fails here. The ids are the values the lead writes into `agent`, and the
    // names are those in its proposal sentence.
    for (AgentRole role : kAgentRoles) {
        ids.emplace_back(team_agent_id(role));
        names.emplace_back(team_agent_name(role));
    }
    EXPECT_EQ(ids, (std::vector<std::string>{"designer", "deployer", "monitor", "auditor"}));
    EXPECT_EQ(names, (std::vector<std::string>{"Thiết kế", "Triển khai", "Giám sát", "Kiểm toán"}));
}

TEST(SplitWords, RunsOfUnicodeWhiteSpace) {
    struct Case {
        std::string text;
        // Splitting returns views and not copies. The text each view comes from sits in the table,
        // which outlives the loop, so the views stay valid while they are compared.
        std::vector<std::string_view> words;
    };
    // White space at either end gives no empty word, and a run of it counts as one separator. The
    // no-break space, the ideographic space and the line separator each take several bytes in
    // UTF-8, so a split that tested single bytes would miss them.
    const Case cases[] = {
        {"", {}},
        {" \t\n ", {}},
        {"  servers  create  web ", {"servers", "create", "web"}},
        {"a\u00a0b\u3000c\u2028d", {"a", "b", "c", "d"}},
        {"tên\u200bx", {"tên\u200bx"}},  // a zero-width space is not white space
    };
    for (const auto& c : cases) EXPECT_EQ(split_words(c.text), c.words) << c.text;
}

}  // namespace
}  // namespace vqn::llm
