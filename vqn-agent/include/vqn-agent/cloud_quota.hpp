// The quota pre-check over the cloud client: what a create call (or every step of a deploy plan)
// would add, compared with the current project's usage and limits, read anew on every check.
#pragma once

#include <memory>
#include <string_view>

#include "vqn-agent/quota.hpp"
#include "vqn-openstack/client.hpp"

namespace vqn::agent {

// "chưa đọc được hạ tầng để tính phần cần: {error}"
inline constexpr std::string_view kQuotaNoInfrastructure = "chưa đọc được hạ tầng để tính phần cần: ";
// "chưa đọc được quota: {error}"
inline constexpr std::string_view kQuotaUnread = "chưa đọc được quota: ";
inline constexpr std::string_view kQuotaNoFigures = "không có số liệu quota";
// "Vượt quota của project{ name}: {texts}. Chặn …"
inline constexpr std::string_view kQuotaOverPrefix = "Vượt quota của project";
inline constexpr std::string_view kQuotaOverSuffix =
    ". Chặn trước khi gửi (người duyệt cũng không mở được). Hãy giảm số máy ảo, chọn flavor nhỏ "
    "hơn hoặc dùng lại tài nguyên đã có rồi trình lại; nếu cần đúng quy mô này thì báo người dùng "
    "đề nghị quản trị tăng quota. Không lặp lại nguyên lệnh này.";
// The flavor a server without one is counted with.
inline constexpr std::string_view kDefaultFlavor = "m1.tiny";

// The Vietnamese display name of a quota key; the key itself for one without a label.
[[nodiscard]] std::string_view quota_label(std::string_view key);

// The guard the daemon hands every agent. It only reads; safe for concurrent checks.
[[nodiscard]] std::shared_ptr<const QuotaGuard> cloud_quota_guard(
    std::shared_ptr<openstack::OpenStackClient> client);

}  // namespace vqn::agent
