// The standard query: look-up by id, comparison across levels, keyword search, outline and usage,
// answered as JSON; and json_get, the never-failing member lookup on loosely typed JSON.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "vqn-compliance/kb.hpp"

namespace vqn::compliance {

inline constexpr std::string_view kQueryNote =
    "Nguyên văn TCVN 14423:2026. Kết quả tự đánh giá của Nalvo không thay thế đánh giá sự phù hợp.";
inline constexpr std::string_view kQueryHint =
    "Nội dung dài bị cắt (truncated); gọi lại với id để lấy nguyên văn. Đặt all_levels=true để tìm ở mọi cấp "
    "độ.";
inline constexpr std::string_view kQueryUsage =
    "id=\"5.12.2.4\" (yêu cầu) | id=\"5.12\" (cả nhóm) | id=\"A.3.2\" (Phụ lục A) | id=\"2.1.5\" (thuật ngữ) "
    "| "
    "id=\"SIEM\" (viết tắt); id + compare=true: cùng yêu cầu ở các cấp độ; query=\"từ khoá\" (level, "
    "all_levels, "
    "kind, limit, full); outline=true: mục lục cấp độ.";
// Not-found answer: the id goes between the two parts, exactly as the caller gave it.
inline constexpr std::string_view kNotFoundBefore = "không có mục \"";
inline constexpr std::string_view kNotFoundAfter =
    "\"; dùng query để tìm theo từ khoá hoặc outline=true để xem mục lục";

inline constexpr std::size_t kCutChars = 700;
inline constexpr std::size_t kDefaultLimit = 6;
inline constexpr std::size_t kMaxLimit = 12;
inline constexpr std::size_t kMaxFullLimit = 4;

// The member `key` (compared byte for byte) of an object, or a shared read-only null for anything
// else. Never inserts, copies or fails. It is the JSON layer's own, read here by name.
using nalvo::core::json_get;

// Answers one question to the standard; `current_level` applies when the parameters name none.
nlohmann::json kb_query(const nlohmann::json& params, unsigned current_level);

// One result object per entry, in order; with `cut`, texts over 700 characters are shortened.
nlohmann::json kb_results_json(const std::vector<KbEntry>& entries, bool cut);

// The table of contents of a level, or nullopt when the knowledge base has no such level.
std::optional<nlohmann::json> kb_outline(unsigned level);

}  // namespace vqn::compliance
