// The approval checklists of the write tools: their clauses at a level, the requirement texts, the
// draft clause that binds only from level 3, the default list and the JSON an approval carries.
#include "vqn-compliance/checklist.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vqn-compliance/kb.hpp"

namespace vqn::compliance {
namespace {

using nlohmann::json;
using Strings = std::vector<std::string>;

// Keeps the order of the entries, so one comparison with an expected list checks which clauses are
// present and in what sequence.
Strings clauses(const std::vector<ChecklistEntry>& entries) {
    Strings out;
    for (const auto& e : entries) out.push_back(e.clause);
    return out;
}

// Gives the text of the entry whose id equals the clause exactly, and an empty string when there
// is none.
std::string kb_text(const std::string& clause) {
    for (const auto& e : entries_by_id(clause))
        if (e.id == clause) return e.text;
    return {};
}

TEST(ToolChecklist, ServerCreateAtLevelThreeCarriesTheRequirementTexts) {
    const auto entries = tool_checklist(3, "server_create");
    EXPECT_EQ(clauses(entries), (Strings{"5.12.2.2", "5.12.2.4", "5.5.2.1", "5.12.2.1"}));
    // Stops the test before the fixed indexes below, which reach up to entries[3].
    ASSERT_EQ(entries.size(), 4u);
    for (const auto& e : entries) {
        EXPECT_EQ(e.std_name, STANDARD_NAME) << e.clause;
        ASSERT_TRUE(e.text.has_value()) << e.clause;
        // Needed beside the next comparison: for an unknown clause kb_text returns an empty
        // string, which an empty checklist text would equal.
        EXPECT_FALSE(e.text->empty()) << e.clause;
        EXPECT_EQ(*e.text, kb_text(e.clause)) << e.clause;
    }
    EXPECT_EQ(entries[0].topic, "thực hiện quản lý thay đổi");
    EXPECT_EQ(entries[1].check,
              "Máy ảo mới đặt đúng vùng mạng; security group không mở cổng quản trị ra Internet.");
    // A search that may only start at position 0 is a prefix test; the rest of the title is left
    // open.
    EXPECT_EQ(entries[1].title.rfind("Kiểm soát truy cập", 0), 0u) << entries[1].title;
    EXPECT_EQ(entries[3].check, "Sơ đồ kiến trúc sẽ được cập nhật sau thay đổi.");
}

// Level 1 gives two entries and level 3 gives three. The draft clause comes last, so the entries
// before it keep their positions at both levels.
TEST(ToolChecklist, TheDraftClauseOfServerDeleteBindsFromLevelThree) {
    EXPECT_EQ(tool_checklist(1, "server_delete").size(), 2u);
    const auto entries = tool_checklist(3, "server_delete");
    ASSERT_EQ(entries.size(), 3u);
    const ChecklistEntry& draft = entries[2];
    EXPECT_EQ(draft.clause, "5.6.6.1");
    EXPECT_EQ(draft.std_name, CLOUD_STANDARD_NAME);
    EXPECT_EQ(draft.title, "Thời gian giữ lại đối với tài nguyên xoá tạm thời");
    EXPECT_EQ(draft.topic, "");
    // A draft clause has a title but no quoted text, and its topic is an empty string rather than
    // a missing value.
    EXPECT_EQ(draft.text, std::nullopt);
    EXPECT_EQ(draft.check, "Nền tảng có thời gian giữ lại tài nguyên đã xoá để khôi phục khi nhầm.");
    // The label uses a shorter name of the draft than CLOUD_STANDARD_NAME, followed by the clause
    // number.
    EXPECT_EQ(ref_label(checklist_ref(draft)), "Dự thảo TCVN Nền tảng đám mây 5.6.6.1");
}

TEST(ToolChecklist, NamesWithoutATableGetTheDefaultItem) {
    // This tool resolves to a single entry, whose clause serves as the expected default, so no
    // clause number is fixed here.
    const auto expected = tool_checklist(3, "security_group_rule_delete");
    ASSERT_EQ(expected.size(), 1u);
    // Tool names are matched exactly: another letter case, a trailing space or an empty name falls
    // back to the default item instead of failing.
    for (std::string_view name : {"network_create", "router_create", "Server_create", "", "server_create "}) {
        const auto entries = tool_checklist(3, name);
        ASSERT_EQ(entries.size(), 1u) << name;
        EXPECT_EQ(entries[0].check, "Thay đổi có mục đích rõ ràng và được ghi nhật ký.") << name;
        EXPECT_EQ(entries[0].clause, expected[0].clause) << name;
    }
}

TEST(ToolChecklist, AccessControlItemsFollowTheLevelsOwnClauseList) {
    struct Case {
        std::string_view tool;
        std::size_t index;
    };
    for (const Case c :
         {Case{"server_create", 1}, Case{"security_group_rule_create", 1}, Case{"addon_deploy", 1}}) {
        const auto entries = tool_checklist(5, c.tool);
        ASSERT_GT(entries.size(), c.index) << c.tool;
        EXPECT_EQ(entries[c.index].clause, "7.12.2.5") << c.tool;
    }
}

TEST(ToolChecklist, EveryTableResolvesWholeAtEveryLevel) {
    struct Case {
        std::string_view tool;
        // Expected entry counts at levels 1 and 2, and at levels 3 to 5. They differ only for
        // server_delete, whose draft clause joins at level 3 and raises 2 to 3.
        std::size_t below_three, from_three;
    };
    for (const Case c :
         {Case{"server_create", 4, 4}, Case{"server_delete", 2, 3}, Case{"security_group_rule_create", 2, 2},
          Case{"deploy_plan", 2, 2}, Case{"addon_deploy", 2, 2}, Case{"security_group_rule_delete", 1, 1}}) {
        for (std::uint8_t level = 1; level <= 5; ++level) {
            const auto entries = tool_checklist(level, c.tool);
            // A reference that finds no requirement at some level would leave the list short, so
            // the count shows that each one resolved. The cast to int prints the level as a
            // number, not as a character.
            EXPECT_EQ(entries.size(), level < 3 ? c.below_three : c.from_three)
                << c.tool << " at " << int(level);
            for (const auto& e : entries) {
                // Draft entries are exempt because they carry no text.
                if (e.std_name == STANDARD_NAME) {
                    EXPECT_TRUE(e.text.has_value()) << c.tool << " " << e.clause;
                }
            }
        }
    }
}

TEST(ToolChecklist, JsonWritesAMissingTextAsNull) {
    const auto entries = tool_checklist(3, "server_delete");
    ASSERT_EQ(entries.size(), 3u);
    // Parsed values are compared, so key order and the line breaks in the literal do not matter.
    // The "text" key must be present with null; leaving it out would make the objects differ.
    EXPECT_EQ(
        checklist_entry_json(entries[2]),
        json::parse(R"({"check":"Nền tảng có thời gian giữ lại tài nguyên đã xoá để khôi phục khi nhầm.",
                  "clause":"5.6.6.1","std":"Dự thảo TCVN An ninh mạng - Nền tảng đám mây phục vụ hạ tầng số trọng yếu",
                  "text":null,"title":"Thời gian giữ lại đối với tài nguyên xoá tạm thời","topic":""})"));
    const json first = checklist_entry_json(entries[0]);
    EXPECT_TRUE(first["text"].is_string());
    // Spells the standard's name out, where the other tests compare with the constant, so a change
    // of the constant shows up here.
    EXPECT_EQ(first["std"], "TCVN 14423:2026");
}

}  // namespace
}  // namespace vqn::compliance
