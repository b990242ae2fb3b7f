// The system prompt: the service-mode part and the compliance paragraph filled from the facts.
#include "vqn-agent/prompt.hpp"

#include <fmt/format.h>

#include "core/unicode.hpp"

namespace vqn::agent {
namespace {

namespace unicode = nalvo::core::unicode;

// The two paragraphs of the compliance part; the placeholders are filled by name.
constexpr std::string_view kCompliancePrompt =
    "Nalvo phục vụ hệ thống thông tin tuân thủ TCVN 14423:2026, cấp độ {level}; nền tảng đám mây theo "
    "dự thảo TCVN Nền tảng đám mây: {platform}, phân tách {separation}. Khi thiết kế, triển khai, kiểm "
    "toán: tham chiếu số hiệu điều khoản đúng cấp độ {level} khi khuyến nghị; dùng tool compliance_check "
    "để xem hiện trạng tuân thủ trước khi đề xuất thay đổi; không mở cổng quản trị/cơ sở dữ liệu ra "
    "Internet{refs}; giữ phân vùng mạng; mọi thay đổi đi qua phê duyệt và được ghi nhật ký.{retention} "
    "Không khẳng định hệ thống \"đạt chuẩn\": kết quả của Nalvo là tự đánh giá, không thay thế đánh giá "
    "sự phù hợp.\n"
    "Bạn có toàn văn TCVN 14423:2026 qua tool tcvn_lookup (5 cấp độ, Phụ lục A, thuật ngữ). CHỈ tra khi "
    "người dùng hỏi về nội dung tiêu chuẩn hoặc cần trích đúng số hiệu/ngưỡng cho một khuyến nghị; khi "
    "đó gọi một lần với id cụ thể. KHÔNG tra hay in nguyên văn điều khoản trước khi thiết kế, triển khai "
    "hay thao tác (làm ngay, nhanh): hộp thoại duyệt đã hiển thị điều khoản cần đối chiếu và chính sách "
    "TCVN tự chặn thao tác vi phạm. Không trả lời điều khoản từ trí nhớ; nói rõ khi tiêu chuẩn không quy "
    "định. Cấu trúc cấp độ {level} (mục {section}): {structure}.";

// Stands in the platform placeholder when the facts give no platform level.
constexpr std::string_view kVoluntaryPlatform = "áp dụng tự nguyện";
// The trailing space is needed because the number is appended directly: level 3 reads "Mức 3".
constexpr std::string_view kPlatformLevelPrefix = "Mức ";
constexpr std::string_view kUnknownSection = "?";

// Domains are joined by "; ", each with its number, title and clause range. Number "5", title "T"
// and clauses a, b, c give "5 T (a–c)"; a single clause gives "(a)", and none leaves the brackets
// out. Clauses in between are dropped, so the range reads correctly just when the ids are in
// order.
std::string structure_text(const std::vector<PromptDomain>& domains) {
    std::string out;
    for (const auto& d : domains) {
        if (!out.empty()) out += "; ";
        out += d.no;
        out += ' ';
        out += d.title;
        if (d.clause_ids.size() == 1) {
            out += " (" + d.clause_ids.front() + ")";
        } else if (d.clause_ids.size() > 1) {
            out += " (" + d.clause_ids.front() + "\u2013" + d.clause_ids.back() + ")";
        }
    }
    return out;
}

}  // namespace

// The parts are appended in a fixed order, parted by blank lines: the base text, the service-mode
// part when asked for, then the compliance part, which is added in both modes.
std::string build_system_prompt(std::string_view base, bool service_mode, const PromptFacts& facts) {
    std::string out(base);
    if (service_mode) {
        out += "\n\n";
        out += kServiceModePrompt;
    }
    // Keeps what precedes the first semicolon, so "A; b" gives "A". Without one, find returns npos
    // and substr keeps the whole text.
    const std::string_view separation =
        std::string_view(facts.separation).substr(0, facts.separation.find(';'));
    const std::string platform =
        facts.platform_level ? std::string(kPlatformLevelPrefix) + std::to_string(*facts.platform_level)
                             : std::string(kVoluntaryPlatform);
    // The placeholder directly follows a word in the template, so the text brings its own leading
    // space and an absent clause leaves no gap. The retention sentence below works alike.
    const std::string refs = facts.access_control_clause
                                 ? " (TCVN 14423:2026 " + *facts.access_control_clause + ")"
                                 : std::string();
    const std::string retention =
        facts.retention_months ? fmt::format(" Nhật ký lưu tối thiểu {} tháng.", *facts.retention_months)
                               : std::string();
    out += "\n\n";
    // fmt::runtime moves the check of the template to run time: a placeholder without an argument
    // of the same name throws there instead of failing to compile.
    out += fmt::format(fmt::runtime(kCompliancePrompt), fmt::arg("level", facts.level),
                       fmt::arg("platform", platform), fmt::arg("separation", unicode::to_lower(separation)),
                       fmt::arg("refs", refs), fmt::arg("retention", retention),
                       fmt::arg("section", facts.section ? *facts.section : std::string(kUnknownSection)),
                       fmt::arg("structure", structure_text(facts.domains)));
    return out;
}

}  // namespace vqn::agent
