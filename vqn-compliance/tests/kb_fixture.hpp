// A small knowledge-base document for reader and entry tests: two levels (one under the key "+4"),
// a domain with its own text and one with requirements, a term and an abbreviation without English.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "vqn-compliance/kb.hpp"

namespace vqn::compliance::testing {

inline const std::string kFixtureKb = R"({
  "standard": "S", "title": "T", "foreword": "F", "introduction": "I", "scope": "Sc",
  "unknown": [1, 2],
  "terms": [{"no": "2.1.1", "vi": "Thuật ngữ", "en": "Term", "definition": "Định nghĩa"},
            {"no": "2.1.2", "vi": "Không dịch", "definition": "Chỉ tiếng Việt"}],
  "abbreviations": [{"abbr": "SIEM", "vi": "Hệ thống", "en": "System"},
                    {"abbr": "ACL", "vi": "Danh sách", "en": null}],
  "levels": {
    "3": {"section": "5", "title": "Cấp độ 3", "domains": [
      {"no": "5.1", "key": "risk", "title": "Rủi ro", "overview": "", "text": "Riêng", "clauses": []},
      {"no": "5.12", "key": "network", "title": "Quản lý hạ tầng mạng", "overview": "Tổng quan mạng", "text": "",
       "clauses": [{"id": "5.12.2.1", "title": "Kiểm soát truy cập mạng", "text": "Văn bản một."},
                   {"id": "5.12.2.2", "title": "Sao lưu", "text": "Văn bản hai."}]}]},
    "+4": {"section": "6", "title": "Cấp độ 4", "domains": [
      {"no": "6.1", "key": "risk", "title": "Rủi ro", "overview": "", "text": "R4", "clauses": []}]}
  },
  "annex_a": [{"level": 3, "items": [{"id": "A.3.1", "title": "Ra vào", "text": "Kiểm soát ra vào."},
                                     {"id": "A.3.2", "title": "Nguồn điện", "text": "UPS."}]}],
  "references": []
}
)";

inline Kb fixture_kb() {
    auto kb = parse_kb(kFixtureKb);
    EXPECT_TRUE(kb.has_value()) << kb.error().message;
    return kb ? std::move(*kb) : Kb{};
}

}  // namespace vqn::compliance::testing
