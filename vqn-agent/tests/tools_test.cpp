// The tool registry and its declarations, the write-tool list, the catalogue texts and the deploy
// plan tool.
#include <gtest/gtest.h>

#include "agent_fixtures.hpp"
#include "vqn-agent/catalogue.hpp"
#include "vqn-agent/deploy_plan.hpp"

namespace vqn::agent {
namespace {

using namespace vqn::agent::testing;

// Risk computed from the arguments the way a security-group rule would be: high unless the call
// names an egress rule.
class RuleLikeTool final : public Tool {
public:
    std::string_view name() const override { return "security_group_rule_create"; }
    std::string_view description() const override { return "rule"; }
    json parameters() const override { return {{"type", "object"}, {"properties", json::object()}}; }
    // Null or other non-object arguments give High, and is_object() must come first because
    // value() throws on them. An object without a direction, or with one other than "egress", is
    // High too.
    Risk risk(const json& a) const override {
        return a.is_object() && a.value("direction", "") == "egress" ? Risk::Medium : Risk::High;
    }
    // The result is a null value, since the tests here use only this tool's declaration and risk.
    boost::asio::awaitable<Result<json>> call(json) const override { co_return json(); }
};

// Keeps the order in which tool_specs returns the tools, so the tests can check order and
// filtering together.
std::vector<std::string> spec_names(const ToolRegistry& r, bool plan_mode) {
    std::vector<std::string> out;
    for (const auto& s : tool_specs(r, plan_mode)) out.push_back(s.name);
    return out;
}

TEST(ToolRegistry, DeclarationsInByteOrderAndThePlanModeFilter) {
    ToolRegistry r;
    EXPECT_TRUE(tool_specs(r, false).empty());
    // The names are registered out of order on purpose, so the sorted result can't come from
    // insertion order. Those ending in "list" are Safe and addon_deploy is Medium.
    for (const char* name : {"security_groups_list", "addon_list", "addon_deploy"})
        r.register_tool(std::make_shared<StubTool>(
            name, std::string_view(name).ends_with("list") ? Risk::Safe : Risk::Medium));
    r.register_tool(std::make_shared<StubTool>("security_group_rule_delete", Risk::Medium));
    r.register_tool(std::make_shared<RuleLikeTool>());
    // In byte order '_' (0x5f) comes before 's' (0x73), so the security_group_ names precede
    // security_groups_list.
    EXPECT_EQ(spec_names(r, false),
              (std::vector<std::string>{"addon_deploy", "addon_list", "security_group_rule_create",
                                        "security_group_rule_delete", "security_groups_list"}));
    // The filter asks about null arguments, so the rule tool is hidden although an egress rule is medium.
    EXPECT_EQ(RuleLikeTool().risk(json{{"direction", "egress"}}), Risk::Medium);
    // Plan mode keeps only tools whose risk is Safe. The Medium stubs are hidden along with the
    // rule tool.
    EXPECT_EQ(spec_names(r, true), (std::vector<std::string>{"addon_list", "security_groups_list"}));

    const auto specs = tool_specs(r, true);
    EXPECT_EQ(specs[0].description, "stub");
    EXPECT_EQ(specs[0].parameters, (json{{"type", "object"}, {"properties", json::object()}}));
}

TEST(ToolRegistry, ReplaceRemoveLookUp) {
    ToolRegistry r;
    auto first = std::make_shared<StubTool>("x", Risk::Safe);
    auto second = std::make_shared<StubTool>("x", Risk::High);
    r.register_tool(first);
    r.register_tool(second);
    EXPECT_EQ(r.size(), 1u);
    // Compares pointers, so it shows that the second object itself is held under the shared name.
    EXPECT_EQ(r.lookup("x"), second);
    // Only the test's own pointer is left, so the registry kept no hidden reference after the
    // replacement.
    EXPECT_EQ(first.use_count(), 1) << "the replaced tool is released";
    // Removing an unknown name does nothing and raises no error.
    r.unregister_tool("missing");
    EXPECT_EQ(r.size(), 1u);
    // Copying duplicates the table but not the tools: both registries point to the same objects,
    // and each can drop an entry without affecting the other.
    ToolRegistry copy = r;
    copy.unregister_tool("x");
    EXPECT_EQ(copy.lookup("x"), nullptr);
    EXPECT_EQ(r.lookup("x"), second) << "a copy's changes stay in the copy";
    EXPECT_EQ(r.lookup("X"), nullptr);
}

TEST(ToolRegistry, WriteToolsAreExactNames) {
    EXPECT_EQ(WRITE_TOOLS.size(), 9u);
    EXPECT_EQ(WRITE_TOOLS.front(), "project_create");
    EXPECT_EQ(WRITE_TOOLS.back(), "addon_deploy");
    for (auto name : WRITE_TOOLS) EXPECT_TRUE(is_write_tool(name)) << name;
    // Neither a capital letter nor a trailing blank is forgiven. deploy_plan has risk Medium and
    // still isn't in the list, so the list can't be derived from risk.
    for (const char* name : {"server_delete", "deploy_plan", "Server_create", "server_create ", ""})
        EXPECT_FALSE(is_write_tool(name)) << name;
}

TEST(Catalogue, TextsWithLineBreaks) {
    // Two descriptions carry a backslash followed by a real line feed; the diagram's has four
    // paragraphs; no other description breaks a line.
    EXPECT_NE(catalogue::kProjectInventory.find("có). \\\nGọi TRƯỚC"), std::string_view::npos);
    EXPECT_NE(catalogue::kProjectCreate.find("sau đó \\\nchạy TRONG"), std::string_view::npos);
    EXPECT_NE(catalogue::kProjectCreate.find("dùng lại. \\\nCần tài khoản"), std::string_view::npos);
    EXPECT_EQ(std::count(catalogue::kDiagramDesign.begin(), catalogue::kDiagramDesign.end(), '\n'), 3);
    EXPECT_TRUE(catalogue::kDiagramDesign.starts_with("Vẽ đề xuất thiết kế lên Sơ đồ"));
    EXPECT_TRUE(catalogue::kDiagramDesign.ends_with("không dùng type trang trí."));
    EXPECT_NE(catalogue::kTcvnLookup.find("id (\"5.12.2.4\" một yêu cầu;"), std::string_view::npos);
    for (auto text : {catalogue::kServersList, catalogue::kServerCreate, catalogue::kDeployPlan,
                      catalogue::kAddonRemove, catalogue::kAuditRecent}) {
        EXPECT_EQ(text.find('\n'), std::string_view::npos) << text;
        EXPECT_EQ(text.find('\\'), std::string_view::npos) << text;
    }
}

// The handle returned by deploy_plan_tool() is a temporary that lives until the end of the full
// expression. It therefore outlasts the coroutine, which run_task finishes before returning.
Result<json> plan(const json& arguments) {
    nalvo::core::Runtime runtime(1);
    return nalvo::testing::run_task(deploy_plan_tool()->call(arguments), runtime);
}

TEST(DeployPlan, AcceptsAnyNonEmptyStepList) {
    json many = json::array();
    // One more than the schema's maxItems of 40.
    for (int i = 0; i < 41; ++i) many.push_back({{"tool", "server_create"}, {"what", "vm"}});
    struct Case {
        const char* why;
        json arguments;
        std::optional<std::size_t> steps;  // none: refused
    };
    // Brace depth decides the JSON type in these rows: {{"tool", "x"}} is an object, and one more
    // pair of braces makes it a list holding that object. Only the presence of a non-empty list
    // matters. Its elements are counted and not inspected, so {1, "x", nullptr} gives 3.
    const Case cases[] = {
        {"41 steps: the schema's limit is not enforced", {{"steps", many}}, 41},
        {"a step the agent will not pre-approve", {{"steps", {{{"tool", "server_delete"}}}}}, 1},
        {"elements that are not objects count too", {{"steps", {1, "x", nullptr}}}, 3},
        {"an empty list", {{"steps", json::array()}}, std::nullopt},
        {"a summary without steps", {{"summary", "web"}}, std::nullopt},
        {"steps as an object", {{"steps", {{"tool", "x"}}}}, std::nullopt},
        {"null arguments", nullptr, std::nullopt},
        {"arguments that are a list", json::array({1}), std::nullopt},
    };
    for (const auto& c : cases) {
        // The risk stays Medium even for arguments the call then refuses, since it doesn't depend
        // on them.
        EXPECT_EQ(deploy_plan_tool()->risk(c.arguments), Risk::Medium) << c.why;
        auto r = plan(c.arguments);
        // An empty list, a wrong type and a missing member all share one message, so the caller
        // can't tell them apart.
        if (!c.steps) {
            ASSERT_FALSE(r) << c.why;
            EXPECT_EQ(r.error().message, "kế hoạch cần ít nhất một bước") << c.why;
            continue;
        }
        ASSERT_TRUE(r) << c.why;
        // The answer carries the number of steps, not the steps themselves. Whole-object equality
        // also rules out extra members.
        EXPECT_EQ(
            *r,
            (json{{"approved", true},
                  {"note", "kế hoạch đã được duyệt: thực hiện lần lượt các bước, rủi ro cao vẫn hỏi riêng"},
                  {"steps", *c.steps}}))
            << c.why;
    }
}

TEST(DeployPlan, SchemaAndDescription) {
    const ToolHandle tool = deploy_plan_tool();
    EXPECT_EQ(tool->name(), "deploy_plan");
    EXPECT_EQ(tool->description(), catalogue::kDeployPlan);
    // Comparing the dumped text works because the members are written in sorted order. The enum
    // holds nine names, from project_create to addon_deploy, the same size and ends as
    // WRITE_TOOLS. A new write tool would change this text. The limits here describe the arguments
    // to the model, and the call itself accepts 41 steps.
    EXPECT_EQ(
        tool->parameters().dump(),
        R"({"properties":{"steps":{"items":{"properties":{"params":{"type":"object"},"tool":{"enum":)"
        R"(["project_create","project_switch","network_create","subnet_create","router_create",)"
        R"("security_group_create","security_group_rule_create","server_create","addon_deploy"],)"
        R"("type":"string"},"what":{"type":"string"}},"required":["tool","what"],"type":"object"},)"
        R"("maxItems":40,"minItems":1,"type":"array"},"summary":{"type":"string"}},"required":["steps"],)"
        R"("type":"object"})");
}

}  // namespace
}  // namespace vqn::agent
