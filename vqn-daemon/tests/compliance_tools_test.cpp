// The compliance engine's queries as the agents' tools, and the compliance facts of their system
// prompt: what the model is told, the risk, the answers at the stored level, and the facts of
// each level.
#include "vqn-daemon/compliance_tools.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/testing/run_task.hpp"
#include "vqn-compliance/controls.hpp"
#include "vqn-compliance/query.hpp"
#include "vqn-llm/demo.hpp"

namespace vqn::daemon {
namespace {

using compliance::ComplianceState;
using compliance::CONTROLS;
using compliance::kb_query;
using nalvo::testing::run_task;
using nalvo::testing::test_runtime;
using nlohmann::json;

// Returns the shared state and not just a tool, so a test can change the level after the tool was
// made.
std::shared_ptr<ComplianceState> state_at(std::uint8_t level) {
    auto state = std::make_shared<ComplianceState>(test_runtime());
    state->level = level;
    return state;
}

// A daemon's compliance state without a cloud, its level stored as 4.
struct NoCloud {
    ComplianceState state{test_runtime()};
    // Built with an empty owner, so it points at `state` without keeping it alive. Tools made from
    // it must not outlive this object, and a copy of the struct would still point at the state of
    // the first.
    std::shared_ptr<ComplianceState> shared{std::shared_ptr<ComplianceState>(), &state};

    NoCloud() {
        state.level = 4;
        // A fixed time keeps the assessment from depending on the day the test runs.
        state.clock = [] { return std::uint64_t{1'704'067'200'000}; };  // 2024-01-01T00:00:00Z
        state.evidence.cloud_label = "lab";
    }
};

// ---- the tools ----

TEST(LookupTool, SafeAndNeverFailing) {
    auto state = state_at(5);
    const agent::ToolHandle tool = tcvn_lookup_tool(state);
    EXPECT_EQ(tool->name(), "tcvn_lookup");
    EXPECT_TRUE(tool->description().starts_with("Tra cứu NGUYÊN VĂN TCVN 14423:2026"));
    // The risk is asked for arguments of any shape, because a model may send null, an array or a
    // wrong type, and none of these may raise it or throw.
    for (const json& args : {json::object(), json(nullptr), json{{"level", "x"}}, json::array({1})})
        EXPECT_EQ(tool->risk(args), agent::Risk::Safe) << args;

    const json schema = tool->parameters();
    EXPECT_EQ(schema["type"], "object");
    // Nothing is required, so an empty object is a valid call; it is the one used below.
    EXPECT_FALSE(schema.contains("required"));
    std::vector<std::string> names;
    for (const auto& [name, property] : schema["properties"].items()) names.push_back(name);
    // JSON objects iterate by sorted key, so this list is alphabetical whatever order the schema
    // was written in. A new parameter has to be added at its sorted place.
    EXPECT_EQ(names, (std::vector<std::string>{"all_levels", "compare", "full", "id", "kind", "level",
                                               "limit", "outline", "query"}));
    EXPECT_EQ(schema["properties"]["level"],
              (json{{"type", "integer"},
                    {"minimum", 1},
                    {"maximum", 5},
                    {"description", "Cấp độ cần tra (mặc định: cấp độ hệ thống đang chọn)"}}));
    EXPECT_EQ(schema["properties"]["kind"]["enum"].size(), 6u);
    EXPECT_FALSE(schema["properties"]["limit"].contains("description"));

    auto usage = run_task(tool->call(json::object()), test_runtime());
    ASSERT_TRUE(usage);
    // The tool must give exactly what the engine gives for the same arguments at the stored level
    // 5, adding nothing of its own.
    EXPECT_EQ(*usage, kb_query(json::object(), 5));
    EXPECT_EQ((*usage)["level"], 5);
    auto missing = run_task(tool->call(json{{"id", "99.99"}}), test_runtime());
    ASSERT_TRUE(missing) << "an unknown id is an answer, not a failure";
    state->level = 1;
    // The same tool now answers for level 1, so it reads the level at each call and keeps no copy
    // from when it was made.
    EXPECT_EQ((*run_task(tool->call(json::object()), test_runtime()))["level"], 1);
}

TEST(ComplianceTool, DeclaresItselfAsSafe) {
    ComplianceState state(nalvo::testing::test_runtime());
    // The pointer has no owner, so the state must outlive the tool. It does, as it is declared
    // first and locals are destroyed in reverse order.
    auto tool =
        compliance_check_tool(std::shared_ptr<const ComplianceState>(std::shared_ptr<void>(), &state));
    EXPECT_EQ(tool->name(), "compliance_check");
    EXPECT_TRUE(tool->description().starts_with("Đánh giá tuân thủ TCVN 14423:2026"));
    // Parsed before comparing, so the order of keys does not matter, but any extra member, such as
    // a description, would fail.
    EXPECT_EQ(
        tool->parameters(),
        json::parse(
            R"({"type":"object","properties":{"phase":{"type":"string","enum":["design","deploy","audit"]}}})"));
    for (const json& args : {json(), json::object(), json{{"phase", 5}}, json::array()})
        EXPECT_EQ(tool->risk(args), agent::Risk::Safe);
}

TEST(ComplianceTool, AssessesTheStoredLevelAndSummarisesForTheModel) {
    NoCloud daemon;
    // Replaces the fixture's level 4, so an answer of 2 can only come from the stored state.
    daemon.state.level = 2;
    auto tool = compliance_check_tool(daemon.shared);
    struct Case {
        json arguments;
        bool all_phases;
    };
    // Holds the number of open items of the first case that covers all phases. The later ones must
    // equal it, so the case for a single phase has to stay last in the list.
    std::optional<std::size_t> all;
    // An unknown phase and one that is not a string fall back to all phases and do not fail; only
    // "audit" narrows the list.
    for (const Case& c : {Case{json::object(), true}, Case{json{{"phase", "build"}}, true},
                          Case{json{{"phase", 5}}, true}, Case{json{{"phase", "audit"}}, false}}) {
        auto answer = nalvo::testing::run_task(tool->call(c.arguments), nalvo::testing::test_runtime());
        ASSERT_TRUE(answer) << answer.error().full();
        EXPECT_EQ((*answer)["level"], 2);
        EXPECT_EQ((*answer)["platform_level"], nullptr);
        EXPECT_EQ((*answer)["separation"], "Lô-gic");
        EXPECT_EQ((*answer)["note"], "Tự đánh giá của Nalvo, không thay thế đánh giá sự phù hợp.");
        // Holds for the audit case too: the phase narrows the open items but not the total of the
        // summary.
        EXPECT_EQ((*answer)["summary"]["total"], CONTROLS.size());
        const std::size_t n = (*answer)["open"].size();
        if (c.all_phases) {
            if (!all) all = n;
            EXPECT_EQ(n, *all) << c.arguments;
        } else {
            // With no earlier count the fallback is 0, and an unsigned size is never below 0, so a
            // wrong order of cases fails here.
            EXPECT_LT(n, all.value_or(0));
        }
        // The agent's summary reads the same answer.
        const std::string summary = llm::compliance_summary_text(*answer);
        EXPECT_TRUE(summary.starts_with("Tuân thủ TCVN 14423:2026 cấp độ 2: ")) << summary;
        EXPECT_NE(summary.find(" (Cần xem xét): "), std::string::npos) << summary;
    }
}

// ---- the prompt facts ----

TEST(PromptFacts, TheAgentPromptAtLevels1To5) {
    const agent::PromptFacts three = *compliance_prompt_facts(3);
    EXPECT_EQ(three.platform_level, 3u);
    EXPECT_EQ(three.access_control_clause, "5.12.2.4");
    EXPECT_EQ(three.retention_months, 3u);
    EXPECT_EQ(three.section, "5");
    ASSERT_GE(three.domains.size(), 2u);
    EXPECT_EQ(three.domains[0].no, "5.1");
    EXPECT_EQ(three.domains[0].title, "Quản lý rủi ro an ninh mạng");
    const std::string p3 = agent::build_system_prompt("", false, three);
    EXPECT_NE(
        p3.find("cấp độ 3; nền tảng đám mây theo dự thảo TCVN Nền tảng đám mây: Mức 3, phân tách lô-gic."),
        std::string::npos)
        << p3;
    EXPECT_NE(p3.find("ra Internet (TCVN 14423:2026 5.12.2.4); giữ phân vùng mạng"), std::string::npos);
    EXPECT_NE(p3.find(" Nhật ký lưu tối thiểu 3 tháng. "), std::string::npos);
    EXPECT_NE(p3.find("Cấu trúc cấp độ 3 (mục 5): 5.1 Quản lý rủi ro an ninh mạng (5.1.2.1–"),
              std::string::npos);

    const agent::PromptFacts one = *compliance_prompt_facts(1);
    // Level 1 has neither a platform level nor a retention time, so the prompt must use the
    // wording for voluntary use in place of a platform level.
    EXPECT_EQ(one.platform_level, std::nullopt);
    EXPECT_EQ(one.access_control_clause, "3.12.2.4");
    EXPECT_EQ(one.retention_months, std::nullopt);
    const std::string p1 = agent::build_system_prompt("", false, one);
    EXPECT_NE(p1.find(": áp dụng tự nguyện, phân tách lô-gic. "), std::string::npos) << p1;
    // The text runs straight from the logging sentence into the next one, which proves that no
    // retention sentence with an empty number was put between them.
    EXPECT_NE(p1.find("(TCVN 14423:2026 3.12.2.4); giữ phân vùng mạng; mọi thay đổi đi qua phê duyệt và được "
                      "ghi nhật ký. Không khẳng định"),
              std::string::npos);
    EXPECT_NE(p1.find("Cấu trúc cấp độ 1 (mục 3): 3.1 "), std::string::npos);

    const agent::PromptFacts five = *compliance_prompt_facts(5);
    EXPECT_EQ(five.access_control_clause, "7.12.2.5");
    EXPECT_EQ(five.retention_months, 12u);
    const std::string p5 = agent::build_system_prompt("B", false, five);
    // The base prompt "B" must come first, then one blank line, then the facts. Checking the start
    // of the text pins that order as well as the wording on physical separation.
    EXPECT_TRUE(
        p5.starts_with("B\n\nNalvo phục vụ hệ thống thông tin tuân thủ TCVN 14423:2026, cấp độ 5; nền "
                       "tảng đám mây theo dự thảo TCVN Nền tảng đám mây: Mức 5, phân tách vật lý đối "
                       "với chính hệ thống thông tin đó (5.3.3). Khi thiết kế"))
        << p5;
    EXPECT_NE(p5.find("Cấu trúc cấp độ 5 (mục 7): 7.1 "), std::string::npos);

    // A level outside 1 to 5 still gives an object that can be dereferenced, with its section,
    // domains and clause empty.
    const agent::PromptFacts missing = *compliance_prompt_facts(0);
    EXPECT_EQ(missing.section, std::nullopt);
    EXPECT_TRUE(missing.domains.empty());
    EXPECT_EQ(missing.access_control_clause, std::nullopt);
}

TEST(PromptFacts, EachLevelsFactsAreMadeOnce) {
    for (std::uint8_t level = 1; level <= 5; ++level) {
        const auto facts = compliance_prompt_facts(level);
        EXPECT_EQ(facts->level, level);
        // Compares the handles and not what they hold, so a second object with equal facts would
        // fail.
        EXPECT_EQ(compliance_prompt_facts(level), facts) << "a turn shares what the first one made";
    }
}

}  // namespace
}  // namespace vqn::daemon
