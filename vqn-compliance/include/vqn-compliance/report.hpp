// One assessment as the pages and a model get it: the report built from fresh evidence, its JSON
// and Markdown routes, and the compliance check a model may call, with its open rows.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/route.hpp"
#include "vqn-compliance/evaluation.hpp"
#include "vqn-compliance/query_description.hpp"
#include "vqn-compliance/settings.hpp"

namespace vqn::compliance {

inline constexpr std::string_view kComplianceToolName = "compliance_check";
inline constexpr std::string_view kReportFileName = "bao-cao-tcvn.md";
inline constexpr std::string_view kMarkdownType = "text/markdown; charset=utf-8";

// Gathers the evidence, then takes the level (the given one, else the stored one), a copy of the
// attestations and the time, and evaluates. Never fails.
[[nodiscard]] boost::asio::awaitable<Report> build_compliance_report(const ComplianceState& state,
                                                                     std::optional<std::uint8_t> level);

// GET /compliance?level=0..255 ("+" in front allowed; 0 reads as 1, above 5 as 5; none: the stored
// level): 200 with the report's JSON. A level that does not read, or given twice, is refused 400
// in plain text "Failed to deserialize query string: " and the reason.
[[nodiscard]] boost::asio::awaitable<nalvo::core::route::Answer> compliance_report(
    std::shared_ptr<ComplianceState> state, nalvo::core::route::Request request);
// GET /compliance/report.md with the same query: the report as a Markdown download.
[[nodiscard]] boost::asio::awaitable<nalvo::core::route::Answer> compliance_report_md(
    std::shared_ptr<ComplianceState> state, nalvo::core::route::Request request);

// The UTC calendar date of milliseconds since the Unix epoch, "YYYY-MM-DD".
[[nodiscard]] std::string format_date_utc(std::uint64_t ms);

// The report as a Vietnamese Markdown document. Not-applicable findings are left out but counted.
// Text from outside (the cloud label, details, evidence, attestations, gap texts) is escaped and
// its line breaks made spaces, so it cannot add links, images, raw HTML, headings or table rows.
[[nodiscard]] std::string render_report_markdown(const Report& report);

// The rows of the open findings (fail, warn, manual, expired, unknown) of a phase (all without
// one), in report order: {"detail", "evidence", "id", "refs" (labels), "remediation", "status"
// (the Vietnamese label), "title"}.
[[nodiscard]] std::vector<nlohmann::json> compliance_open_rows(std::span<const Finding> findings,
                                                               std::optional<Phase> phase);

// The check as a model sees it: named kComplianceToolName, with an optional "phase" argument.
[[nodiscard]] QueryDescription compliance_check_description();

// The check's answer: assesses the stored level and answers {"level", "note", "open" (the rows of
// the phase the arguments name, all of them for any other value), "platform_level", "separation",
// "summary"}. Never fails.
[[nodiscard]] boost::asio::awaitable<nlohmann::json> compliance_check(
    std::shared_ptr<const ComplianceState> state, nlohmann::json arguments);

}  // namespace vqn::compliance
