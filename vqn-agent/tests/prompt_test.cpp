// The system prompt: goldens at protection levels 1, 3 and 5, with and without service mode, from
// facts shaped like those of the embedded standard.
#include "vqn-agent/prompt.hpp"

#include <gtest/gtest.h>

namespace vqn::agent {
namespace {

// Feeds made-up facts about a security level through build_system_prompt and checks the text that
// comes out. Level 3 is compared whole, so one changed character fails it, while levels 1, 5 and 4
// are checked at the places where their facts change the wording. The builder joins the caller's
// opening text, an optional service-mode block and the level paragraph, with a blank line between
// the parts. The tests share no changing state and may run in any order.
PromptFacts level3() {
    // The separation text is capitalised here but comes out as "lô-gic" in the middle of a
    // sentence. Of each id list only the two ends are printed.
    return PromptFacts{
        .level = 3,
        .platform_level = 3,
        .separation = "Lô-gic",
        .access_control_clause = "5.12.2.4",
        .retention_months = 3,
        .section = "5",
        .domains = {{"5.1",
                     "Quản lý rủi ro an ninh mạng",
                     {"5.1.2.1", "5.1.2.2", "5.1.2.3", "5.1.2.4", "5.1.2.5", "5.1.2.6"}},
                    {"5.2", "Quản lý tài sản phần cứng", {"5.2.2.1", "5.2.2.2", "5.2.2.3", "5.2.2.4"}}},
    };
}

// The adjacent literals join into one string, so the breaks between them carry no meaning. The
// only line feed in the result is the \n after "phù hợp.". The domains at the end are joined by ";
// " and closed by a single full stop, with id ranges written with an en dash, not a hyphen.
const char* const kLevel3Paragraph =
    "Nalvo phục vụ hệ thống thông tin tuân thủ TCVN 14423:2026, cấp độ 3; nền tảng đám mây theo dự thảo TCVN "
    "Nền tảng đám mây: Mức 3, phân tách lô-gic. Khi thiết kế, triển khai, kiểm toán: tham chiếu số hiệu điều "
    "khoản đúng cấp độ 3 khi khuyến nghị; dùng tool compliance_check để xem hiện trạng tuân thủ trước khi đề "
    "xuất thay đổi; không mở cổng quản trị/cơ sở dữ liệu ra Internet (TCVN 14423:2026 5.12.2.4); giữ phân "
    "vùng "
    "mạng; mọi thay đổi đi qua phê duyệt và được ghi nhật ký. Nhật ký lưu tối thiểu 3 tháng. Không khẳng "
    "định "
    "hệ thống \"đạt chuẩn\": kết quả của Nalvo là tự đánh giá, không thay thế đánh giá sự phù hợp.\n"
    "Bạn có toàn văn TCVN 14423:2026 qua tool tcvn_lookup (5 cấp độ, Phụ lục A, thuật ngữ). CHỈ tra khi "
    "người "
    "dùng hỏi về nội dung tiêu chuẩn hoặc cần trích đúng số hiệu/ngưỡng cho một khuyến nghị; khi đó gọi một "
    "lần với id cụ thể. KHÔNG tra hay in nguyên văn điều khoản trước khi thiết kế, triển khai hay thao tác "
    "(làm ngay, nhanh): hộp thoại duyệt đã hiển thị điều khoản cần đối chiếu và chính sách TCVN tự chặn thao "
    "tác vi phạm. Không trả lời điều khoản từ trí nhớ; nói rõ khi tiêu chuẩn không quy định. Cấu trúc cấp độ "
    "3 "
    "(mục 5): 5.1 Quản lý rủi ro an ninh mạng (5.1.2.1–5.1.2.6); 5.2 Quản lý tài sản phần cứng "
    "(5.2.2.1–5.2.2.4).";

TEST(SystemPrompt, Level3WithAndWithoutServiceMode) {
    const std::string service =
        "CHẾ ĐỘ APP NALVO: mọi thao tác đi qua Nalvo Service trong project › khu vực người dùng đang chọn ở "
        "app. "
        "KHÔNG tạo hay chuyển project (không có project_create / project_switch, bỏ qua mọi hướng dẫn tạo "
        "project "
        "riêng): tạo tài nguyên ngay trong project đang chọn, đặt tên theo id thành phần để không trùng với "
        "hạ tầng "
        "đang chạy. RULE QUOTA: lệnh tạo (và deploy_plan) vượt phần quota còn lại của project bị chặn trước "
        "khi hỏi "
        "duyệt; khi bị chặn, đọc lý do, thu nhỏ kế hoạch (ít máy hơn, flavor nhỏ hơn, dùng lại tài nguyên có "
        "sẵn) rồi "
        "trình lại, hoặc báo người dùng xin tăng quota; không lặp lại nguyên lệnh.";
    // The explicit std::string is needed because two character pointers can't be added.
    EXPECT_EQ(build_system_prompt("Bạn là agent.", false, level3()),
              std::string("Bạn là agent.\n\n") + kLevel3Paragraph);
    // Service mode puts its block between the opening text and the level paragraph and leaves both
    // unchanged.
    EXPECT_EQ(build_system_prompt("Bạn là agent.", true, level3()),
              "Bạn là agent.\n\n" + service + "\n\n" + kLevel3Paragraph);
}

TEST(SystemPrompt, Levels1And5AndAMissingLevel) {
    // platform_level and retention_months are left unset to reach the wording for absent values.
    // The three domains hold no id, one id and several ids, one for each way of printing a list.
    PromptFacts one{
        .level = 1,
        .separation = "Lô-gic",
        .access_control_clause = "3.12.2.4",
        .section = "3",
        .domains = {{"3.1", "Quản lý rủi ro an ninh mạng", {}},
                    {"3.8", "Quản lý nhật ký an ninh mạng", {"3.8.2.1"}},
                    {"3.12", "Quản lý hạ tầng mạng", {"3.12.2.1", "3.12.2.2", "3.12.2.5"}}},
    };
    // An empty opening text doesn't drop the separator, so the prompt begins with two line feeds.
    const std::string p1 = build_system_prompt("", false, one);
    EXPECT_TRUE(
        p1.starts_with("\n\nNalvo phục vụ hệ thống thông tin tuân thủ TCVN 14423:2026, cấp độ 1; nền tảng "
                       "đám mây theo dự thảo TCVN Nền tảng đám mây: áp dụng tự nguyện, phân tách lô-gic. "))
        << p1;
    EXPECT_NE(
        p1.find(
            "(TCVN 14423:2026 3.12.2.4); giữ phân vùng mạng; mọi thay đổi đi qua phê duyệt và được ghi nhật "
            "ký. Không khẳng định"),
        std::string::npos)
        << "no retention sentence at level 1";
    EXPECT_TRUE(
        p1.ends_with("Cấu trúc cấp độ 1 (mục 3): 3.1 Quản lý rủi ro an ninh mạng; 3.8 Quản lý nhật ký an "
                     "ninh mạng (3.8.2.1); 3.12 Quản lý hạ tầng mạng (3.12.2.1–3.12.2.5)."))
        << p1;

    // This separation text has two clauses split by a semicolon. Only the first one reaches the
    // prompt, with its first letter in lower case.
    PromptFacts five{
        .level = 5,
        .platform_level = 5,
        .separation =
            "Vật lý đối với chính hệ thống thông tin đó (5.3.3); lô-gic với các hệ thống khác trên cùng "
            "nền tảng",
        .access_control_clause = "7.12.2.5",
        .retention_months = 12,
        .section = "7",
        .domains = {{"7.1", "Quản lý rủi ro an ninh mạng", {"7.1.2.1", "7.1.2.6"}}},
    };
    const std::string p5 = build_system_prompt("B", false, five);
    EXPECT_TRUE(
        p5.starts_with("B\n\nNalvo phục vụ hệ thống thông tin tuân thủ TCVN 14423:2026, cấp độ 5; nền tảng "
                       "đám mây theo dự thảo TCVN Nền tảng đám mây: Mức 5, phân tách vật lý đối với chính hệ "
                       "thống thông tin đó (5.3.3). Khi thiết kế"))
        << p5;
    // The neighbouring sentences are part of the search text, so the retention sentence must also
    // stand in the right place.
    EXPECT_NE(p5.find("được ghi nhật ký. Nhật ký lưu tối thiểu 12 tháng. Không khẳng định"),
              std::string::npos);
    EXPECT_TRUE(p5.ends_with("Cấu trúc cấp độ 5 (mục 7): 7.1 Quản lý rủi ro an ninh mạng (7.1.2.1–7.1.2.6)."))
        << p5;

    // A level the standard does not hold, and a reference that does not resolve.
    PromptFacts missing{.level = 4, .platform_level = 4, .separation = "Lô-gic"};
    const std::string p4 = build_system_prompt("", false, missing);
    // With no clause id the whole bracket goes, including the standard's name, and the semicolon
    // follows "Internet" directly.
    EXPECT_NE(p4.find("ra Internet; giữ phân vùng mạng"), std::string::npos);
    // An empty section prints as "?" and an empty domain list leaves nothing between the colon and
    // the full stop. The builder still returns a full prompt and reports no error.
    EXPECT_TRUE(p4.ends_with("Cấu trúc cấp độ 4 (mục ?): .")) << p4;
}

}  // namespace
}  // namespace vqn::agent
