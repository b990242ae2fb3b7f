// The checklist tables of the write tools and their resolution at a level.
#include "vqn-compliance/checklist.hpp"

#include <span>

#include "vqn-compliance/kb.hpp"

namespace vqn::compliance {
namespace {

// Turns a write tool's name and a protection level into the points a person confirms before the
// change runs. tool_checklist picks a constant table by name and walks it in order; each row pairs
// one reference with one sentence. checklist_clause resolves the reference through resolve_refs at
// the level, and requirement_text then looks up the wording of the clause that was found. A row
// whose reference resolves to nothing is dropped, so one tool can give lists of different length
// at different levels. The tables are constants and nothing is kept between calls.
struct ChecklistSource {
    StaticRef ref;
    std::string_view check;
};

constexpr std::string_view kNetwork = "network";
// Matched as the beginning of a clause title in the standard's index, byte for byte with its
// diacritics. A changed letter makes every row that uses it vanish from the lists without an
// error.
constexpr std::string_view kChangeTitle = "Quản lý an toàn cơ sở hạ tầng mạng";
// A topic takes no part in the lookup; it is copied into the result to say which point of the
// clause is meant.
constexpr std::string_view kChangeTopic = "thực hiện quản lý thay đổi";
constexpr std::string_view kAccessTitle = "Kiểm soát truy cập";
constexpr std::string_view kDiagramTitle = "Thiết lập, duy trì các sơ đồ kiến trúc";
constexpr std::string_view kDiagramTopic = "cập nhật sơ đồ khi có thay đổi";
constexpr std::string_view kBlockUnauthorised = "chặn mọi truy cập không được phép";

constexpr ChecklistSource kServerCreate[] = {
    {ClauseRef{kNetwork, kChangeTitle, kChangeTopic},
     "Thay đổi có mục đích rõ ràng và nằm trong kế hoạch đã duyệt."},
    {ClauseRef{kNetwork, kAccessTitle, kBlockUnauthorised},
     "Máy ảo mới đặt đúng vùng mạng; security group không mở cổng quản trị ra Internet."},
    {ClauseRef{"config", "Thiết lập và duy trì quy định, quy trình cấu hình an toàn",
               "cấu hình tăng cường bảo mật trước khi đưa vào vận hành"},
     "Image thuộc danh sách được phép, đã tăng cường bảo mật."},
    {ClauseRef{kNetwork, kDiagramTitle, kDiagramTopic}, "Sơ đồ kiến trúc sẽ được cập nhật sau thay đổi."},
};

// The last row needs level 3, so levels 1 and 2 get at most two rows here and levels 3 to 5 at
// most three.
constexpr ChecklistSource kServerDelete[] = {
    {ClauseRef{kNetwork, kChangeTitle, kChangeTopic},
     "Thao tác xoá không hoàn tác được: xác nhận đúng máy ảo và người yêu cầu."},
    {ClauseRef{"backup", "Xây dựng và tuân thủ quy định sao lưu", "sao lưu dữ liệu trước khi thay đổi"},
     "Dữ liệu cần giữ đã được sao lưu."},
    {DraftRef{3, "5.6.6.1", "Thời gian giữ lại đối với tài nguyên xoá tạm thời"},
     "Nền tảng có thời gian giữ lại tài nguyên đã xoá để khôi phục khi nhầm."},
};

// The wording is the same at every level, also where it speaks of level 3. These rows are text to
// confirm and block nothing themselves.
constexpr ChecklistSource kRuleCreate[] = {
    {ClauseRef{kNetwork, kChangeTitle, kChangeTopic},
     "Quy tắc mới có mục đích rõ ràng (dịch vụ nào, ai cần truy cập)."},
    {ClauseRef{kNetwork, kAccessTitle, "kiểm soát truy cập theo từng dịch vụ"},
     "Chỉ mở đúng cổng dịch vụ, nguồn hẹp nhất có thể. Cổng quản trị/CSDL mở ra Internet bị Nalvo chặn từ "
     "cấp độ 3."},
};

constexpr ChecklistSource kDeployPlan[] = {
    {ClauseRef{kNetwork, kChangeTitle, kChangeTopic},
     "Kế hoạch có mục đích rõ ràng, đúng thứ tự và bám sát thiết kế đã duyệt; các bước rủi ro cao vẫn được "
     "hỏi riêng."},
    {ClauseRef{kNetwork, kDiagramTitle, kDiagramTopic},
     "Sơ đồ kiến trúc là căn cứ của kế hoạch và sẽ được cập nhật sau triển khai."},
};

constexpr ChecklistSource kAddonDeploy[] = {
    {ClauseRef{kNetwork, kChangeTitle, kChangeTopic},
     "Add-on bảo mật có mục đích rõ ràng, đúng phạm vi (regional/tenant/project)."},
    {ClauseRef{kNetwork, kAccessTitle, kBlockUnauthorised},
     "Firewall/WAF đặt đúng biên vùng mạng theo thiết kế."},
};

constexpr ChecklistSource kRuleDelete[] = {
    {ClauseRef{kNetwork, kChangeTitle, kChangeTopic},
     "Xác nhận quy tắc bị xoá không còn dịch vụ nào phụ thuộc."},
};

constexpr ChecklistSource kDefault[] = {
    {ClauseRef{kNetwork, kChangeTitle, kChangeTopic}, "Thay đổi có mục đích rõ ràng và được ghi nhật ký."},
};

// Names are compared exactly, case included. A tool without a table of its own gets the single
// general row of kDefault, so a new write tool still shows a checklist before it has one written
// for it.
std::span<const ChecklistSource> table_for(std::string_view tool) {
    if (tool == "server_create") return kServerCreate;
    if (tool == "server_delete") return kServerDelete;
    if (tool == "security_group_rule_create") return kRuleCreate;
    if (tool == "deploy_plan") return kDeployPlan;
    if (tool == "addon_deploy") return kAddonDeploy;
    if (tool == "security_group_rule_delete") return kRuleDelete;
    return kDefault;
}

// The requirement's own text: the entry whose id is exactly the clause, when it has a text.
std::optional<std::string> requirement_text(const RefOut& ref) {
    // A draft reference carries a clause number of the other standard; looked up here, it could
    // pick up the text of an unrelated clause with the same number.
    if (ref.std_name != STANDARD_NAME) return std::nullopt;
    for (auto& entry : entries_by_id(ref.clause)) {
        if (entry.id != ref.clause) continue;
        // The first exact match decides: if its text is empty the answer is none, and later
        // entries are not tried.
        if (entry.text.empty()) return std::nullopt;
        return std::move(entry.text);
    }
    return std::nullopt;
}

// The entry of one item at the level; none when its reference does not resolve there.
std::optional<ChecklistEntry> checklist_clause(std::uint8_t level, const ChecklistSource& source) {
    // Views the one reference in place as a span of length one, so the result holds zero or one
    // element.
    auto resolved = resolve_refs(level, std::span(&source.ref, 1));
    if (resolved.empty()) return std::nullopt;
    RefOut& ref = resolved.back();
    // Must come before the moves below, because the lookup reads ref.clause.
    std::optional<std::string> text = requirement_text(ref);
    return ChecklistEntry{ref.std_name,         std::move(ref.clause), std::move(ref.title),
                          std::move(ref.topic), source.check,          std::move(text)};
}

}  // namespace

// The reverse of the field order used above: RefOut takes the standard's name last, ChecklistEntry
// takes it first. The check and the requirement text are dropped.
RefOut checklist_ref(const ChecklistEntry& entry) {
    return RefOut{entry.clause, entry.title, entry.topic, entry.std_name};
}

// The "text" member is present even without a requirement text and is then null, so a reader can
// rely on the key.
nlohmann::json checklist_entry_json(const ChecklistEntry& entry) {
    return nlohmann::json{
        {"check", entry.check},  {"clause", entry.clause},
        {"std", entry.std_name}, {"text", entry.text ? nlohmann::json(*entry.text) : nlohmann::json(nullptr)},
        {"title", entry.title},  {"topic", entry.topic},
    };
}

std::vector<ChecklistEntry> tool_checklist(std::uint8_t level, std::string_view tool) {
    std::vector<ChecklistEntry> out;
    for (const auto& source : table_for(tool))
        if (auto entry = checklist_clause(level, source)) out.push_back(std::move(*entry));
    return out;
}

}  // namespace vqn::compliance
