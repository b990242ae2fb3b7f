// The standard lookup for a model and the route, both over kb_query.
#include "vqn-compliance/lookup.hpp"

#include <string>

#include "vqn-compliance/query.hpp"

namespace vqn::compliance {
namespace {

namespace route = nalvo::core::route;
using nlohmann::json;

// Offers the knowledge base query to a model and to an HTTP route. The model gets a description
// with a JSON schema and calls standard_lookup with JSON arguments; the route first turns its
// query string into arguments of the same shape and then takes the same path. standard_lookup adds
// the level held in the state, which kb_query uses when the arguments carry none.
constexpr std::string_view kLookupDescription =
    "Tra cứu NGUYÊN VĂN TCVN 14423:2026 (An ninh mạng - Hệ thống thông tin - Yêu cầu cơ bản): phạm vi, thuật "
    "ngữ, chữ viết tắt, mọi yêu cầu của 5 cấp độ và Phụ lục A (an toàn vật lý). Dùng TRƯỚC khi tư vấn, thiết "
    "kế, đề xuất thay đổi hay kiểm toán để trích đúng điều khoản, ngưỡng và điều kiện; không trả lời điều "
    "khoản từ trí nhớ. Cùng một yêu cầu có số hiệu và ngưỡng khác nhau theo cấp độ. Tham số: id "
    "(\"5.12.2.4\" "
    "một yêu cầu; \"5.12\" cả nhóm; \"A.3.2\" hoặc \"A.3\" Phụ lục A; \"2.1.5\" thuật ngữ; \"SIEM\" viết "
    "tắt); "
    "id + compare=true để so cùng yêu cầu qua các cấp độ; query (từ khoá, không cần dấu) kèm level, "
    "all_levels, kind (clause|group|annex|term|abbr), limit, full; outline=true để xem mục lục cấp độ. Mặc "
    "định theo cấp độ hệ thống đang chọn.";

// These are the parameters kb_query reads with json_true. A new flag must be added here too, or
// the route passes it on as text instead of a boolean.
bool is_flag(std::string_view key) {
    return key == "compare" || key == "all_levels" || key == "full" || key == "outline";
}

// A decimal unsigned 64-bit number with an optional "+" in front; 0 when the text does not read.
std::uint64_t number_or_zero(std::string_view text) {
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty()) return 0;
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return 0;
        const auto d = static_cast<std::uint64_t>(c - '0');
        // Checks before multiplying, since unsigned arithmetic would wrap silently. For
        // 18446744073709551615 the last step compares 1844674407370955161 with the same number and
        // passes; with a final 6 the bound is one lower and the result is 0.
        if (value > (UINT64_MAX - d) / 10) return 0;
        value = value * 10 + d;
    }
    return value;
}

}  // namespace

// The schema marks no parameter as required, because kb_query answers an empty object with the
// outline of the current level. The 1 to 5 range for level agrees with the clamp in
// effective_level, which applies whether or not a caller keeps to the schema.
QueryDescription standard_lookup_description() {
    auto text = [](std::string_view type, std::string_view description) {
        return json{{"type", type}, {"description", description}};
    };
    json parameters{
        {"type", "object"},
        {"properties",
         {
             {"id", text("string", "Số hiệu điều khoản/thuật ngữ/chữ viết tắt cần tra nguyên văn")},
             {"compare", text("boolean", "Với id của một yêu cầu: trả cùng yêu cầu ở mọi cấp độ")},
             {"query", text("string", "Từ khoá tìm trong tiêu chuẩn")},
             {"level",
              {{"type", "integer"},
               {"minimum", 1},
               {"maximum", 5},
               {"description", "Cấp độ cần tra (mặc định: cấp độ hệ thống đang chọn)"}}},
             {"all_levels", text("boolean", "Tìm ở mọi cấp độ")},
             {"kind", {{"type", "string"}, {"enum", {"clause", "group", "annex", "term", "abbr", "front"}}}},
             {"limit", {{"type", "integer"}, {"minimum", 1}, {"maximum", 12}}},
             {"full", text("boolean", "Trả nguyên văn đầy đủ thay vì cắt ngắn (tối đa 4 kết quả)")},
             {"outline", text("boolean", "Mục lục các nhóm và yêu cầu của cấp độ")},
         }},
    };
    return QueryDescription{kLookupToolName, kLookupDescription, std::move(parameters)};
}

json standard_lookup(const ComplianceState& state, const json& arguments) {
    return kb_query(arguments, compliance_level(state));
}

json standard_query_params(std::string_view query) {
    json params = json::object();
    for (auto& [key, value] : route::uri_query(query)) {
        if (is_flag(key)) {
            // Only the exact texts "true" and "1" switch a flag on; "True" or an empty value gives
            // false.
            params[key] = value == "true" || value == "1";
        } else if (key == "level" || key == "limit") {
            // An unreadable limit becomes 0, which effective_limit raises to 1, so it doesn't act
            // like a missing limit.
            params[key] = number_or_zero(value);
        } else {
            params[key] = value;
        }
    }
    // Level 0 stands for an unreadable number as well as a literal 0. Removing it lets the level
    // from the state apply; left in, it would be clamped to level 1.
    if (auto it = params.find("level"); it != params.end() && *it == 0) params.erase(it);
    return params;
}

// Both parameters are taken by value so that the coroutine frame owns them and the state lives
// until the answer is built.
boost::asio::awaitable<route::Answer> compliance_standard(std::shared_ptr<ComplianceState> state,
                                                          route::Request request) {
    co_return route::json_response(standard_lookup(*state, standard_query_params(request.query)));
}

}  // namespace vqn::compliance
