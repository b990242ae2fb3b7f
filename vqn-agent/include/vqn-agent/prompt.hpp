// The system prompt of the daemon's agents: the agent's own base text, the service-mode part and
// the compliance paragraph for the protection level currently selected.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vqn::agent {

// One domain of the level in the embedded standard, with the ids of its clauses in order.
struct PromptDomain {
    std::string no;
    std::string title;
    std::vector<std::string> clause_ids;
};

// The compliance facts the paragraph quotes, filled by whoever knows the standard.
struct PromptFacts {
    unsigned level = 3;
    std::optional<unsigned> platform_level;            // the cloud-platform level, levels 3 to 5
    std::string separation;                            // the level scope's separation text, as written
    std::optional<std::string> access_control_clause;  // the clause id of network access control
    std::optional<unsigned> retention_months;          // the minimum log retention
    std::optional<std::string> section;  // the level's section; absent when the level is missing
    std::vector<PromptDomain> domains;   // empty when the level is missing
};

inline constexpr std::string_view kServiceModePrompt =
    "CHẾ ĐỘ APP NALVO: mọi thao tác đi qua Nalvo Service trong project › khu vực người dùng đang chọn ở "
    "app. KHÔNG tạo hay chuyển project (không có project_create / project_switch, bỏ qua mọi hướng dẫn "
    "tạo project riêng): tạo tài nguyên ngay trong project đang chọn, đặt tên theo id thành phần để "
    "không trùng với hạ tầng đang chạy. RULE QUOTA: lệnh tạo (và deploy_plan) vượt phần quota còn lại "
    "của project bị chặn trước khi hỏi duyệt; khi bị chặn, đọc lý do, thu nhỏ kế hoạch (ít máy hơn, "
    "flavor nhỏ hơn, dùng lại tài nguyên có sẵn) rồi trình lại, hoặc báo người dùng xin tăng quota; "
    "không lặp lại nguyên lệnh.";

// base + (two line feeds + the service-mode part, in service mode) + two line feeds + the
// compliance paragraph.
[[nodiscard]] std::string build_system_prompt(std::string_view base, bool service_mode,
                                              const PromptFacts& facts);

}  // namespace vqn::agent
