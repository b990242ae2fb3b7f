// The JSON forms of the quota pre-check's answers.
#include "vqn-agent/quota.hpp"

namespace vqn::agent {

// Quota rows and the outcome of a quota check are turned into JSON, with quota_outcome_json
// choosing the shape by the outcome's variant and building its rows through quota_row_json.
json quota_row_json(const QuotaRow& row) {
    return {{"key", row.key},     {"label", row.label}, {"used", row.used},
            {"limit", row.limit}, {"need", row.need},   {"over", row.over}};
}

namespace {

json rows_json(const std::vector<QuotaRow>& rows) {
    json out = json::array();
    for (const auto& r : rows) out.push_back(quota_row_json(r));
    return out;
}

// Inherits the call operators of several lambdas, so that std::visit can pick one by type.
template <class... Fs>
struct Overloaded : Fs... {
    using Fs::operator()...;
};

}  // namespace

json quota_outcome_json(const QuotaOutcome& outcome) {
    // An outcome type without a matching lambda does not compile. Null means not applicable, and
    // "reason" beside the rows marks a shortfall.
    return std::visit(Overloaded{
                          [](const QuotaNotApplicable&) { return json(); },
                          [](const QuotaUnknown& u) {
                              return json{{"unknown", u.reason}};
                          },
                          [](const QuotaFits& f) {
                              return json{{"rows", rows_json(f.rows)}};
                          },
                          [](const QuotaShortfall& s) {
                              return json{{"rows", rows_json(s.rows)}, {"reason", s.reason}};
                          },
                      },
                      outcome);
}

}  // namespace vqn::agent
