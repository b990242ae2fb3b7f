// What the quota pre-check answers about one call, and the interface through which the agent asks
// it. The check itself reads the cloud and lives with the cloud tools.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "vqn-agent/tool.hpp"

namespace vqn::agent {

// One compared quota.
struct QuotaRow {
    std::string key;
    std::string label;
    std::int64_t used = 0;
    std::int64_t limit = 0;  // negative: unlimited
    std::int64_t need = 0;
    bool over = false;

    friend bool operator==(const QuotaRow&, const QuotaRow&) = default;
};

struct QuotaNotApplicable {
    friend bool operator==(const QuotaNotApplicable&, const QuotaNotApplicable&) = default;
};
struct QuotaUnknown {
    std::string reason;
    friend bool operator==(const QuotaUnknown&, const QuotaUnknown&) = default;
};
struct QuotaFits {
    std::vector<QuotaRow> rows;
    friend bool operator==(const QuotaFits&, const QuotaFits&) = default;
};
// The only outcome that blocks the call.
struct QuotaShortfall {
    std::vector<QuotaRow> rows;
    std::string reason;
    friend bool operator==(const QuotaShortfall&, const QuotaShortfall&) = default;
};

using QuotaOutcome = std::variant<QuotaNotApplicable, QuotaUnknown, QuotaFits, QuotaShortfall>;

// The JSON forms, as values (members in key order): a row has "key", "label", "used", "limit",
// "need" and "over"; an outcome is null, {"unknown": reason}, {"rows": [...]} or {"rows": [...],
// "reason": reason}.
[[nodiscard]] json quota_row_json(const QuotaRow& row);
[[nodiscard]] json quota_outcome_json(const QuotaOutcome& outcome);

// The pre-check the agent runs before every call that is not safe. Safe for concurrent use.
class QuotaGuard {
public:
    virtual ~QuotaGuard() = default;
    virtual boost::asio::awaitable<QuotaOutcome> check(std::string_view tool,
                                                       const json& arguments) const = 0;
};

}  // namespace vqn::agent
