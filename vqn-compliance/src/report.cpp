// Reports of one assessment: the report itself, its JSON and Markdown answers, and the compliance
// check a model may call.
#include "vqn-compliance/report.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <utility>

#include "core/json_record.hpp"
#include "core/strict_json.hpp"
#include "core/text.hpp"
#include "core/unicode.hpp"

namespace vqn::compliance {
namespace {

namespace core = nalvo::core;
namespace route = nalvo::core::route;
namespace record = nalvo::core::json_record;
namespace sj = nalvo::core::strict_json;
using nlohmann::json;

// ---- the level of the query ----

struct LevelQuery {
    // Empty when the query names no level, which differs from a level of 0: query_level passes an
    // empty one on as it is and sends a 0 through clamp_level.
    std::optional<std::uint8_t> level;
};

// The 255 given to the reader is the largest std::uint8_t, which the narrowing cast relies on to
// keep the value.
[[nodiscard]] core::Result<std::optional<std::uint8_t>> read_level(const sj::Value& v) {
    auto n = route::read_query_unsigned(v, 255);
    if (!n) return std::unexpected(n.error());
    return static_cast<std::uint8_t>(*n);
}

constexpr std::array<record::Field<sj::Value, LevelQuery>, 1> kLevelQuery{
    record::optional_field<&LevelQuery::level, &read_level>("level"),
};

// The level a report route assesses: none means the stored one.
std::expected<std::optional<std::uint8_t>, route::Answer> query_level(const route::Request& request) {
    // The error is already a finished answer, so the routes return it without wrapping it again.
    auto query = route::extract_query(request, kLevelQuery);
    if (!query) return std::unexpected(std::move(query.error()));
    if (!query->level) return std::optional<std::uint8_t>();
    return std::optional<std::uint8_t>(clamp_level(*query->level));
}

// ---- Markdown ----

bool ascii_punctuation(char c) {
    // The gaps between the four ranges are the digits and the letters. Spaces, control characters
    // and the bytes of multi-byte characters lie outside them too, so Vietnamese text gets no
    // backslashes.
    return (c >= '!' && c <= '/') || (c >= ':' && c <= '@') || (c >= '[' && c <= '`') ||
           (c >= '{' && c <= '~');
}

// Every ASCII punctuation character is escaped (so none starts a link, image, emphasis, code, HTML,
// entity, heading, list or table cell, and neither "www." nor a scheme's ":" is seen as an
// autolink), each line break becomes a space and bytes that are not UTF-8 become U+FFFD.
std::string md_text(std::string_view raw) {
    // Done before the loop so that it can go byte by byte: the bytes of a longer character match
    // no branch and are copied unchanged, in order.
    const std::string text = core::unicode::to_valid_utf8(raw);
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        // A "\r\n" pair gives two spaces. Without this a detail or an evidence line could end its
        // paragraph or list item and start a new block.
        if (c == '\n' || c == '\r') {
            out += ' ';
        } else if (c == '\0') {
            // NUL is valid UTF-8 and so passes the conversion above; it is replaced here by the
            // three bytes of U+FFFD.
            out += "\xEF\xBF\xBD";
        } else {
            // "a|b" becomes "a\|b", which Markdown shows as the original text.
            if (ascii_punctuation(c)) out += '\\';
            out += c;
        }
    }
    return out;
}

std::string platform_text(const Scope& scope) {
    return scope.platform_level ? fmt::format("Mức {}", *scope.platform_level)
                                : std::string("không bắt buộc");
}

// Joined with "; " on one line because the result fills a single table cell; no references give an
// empty cell.
std::string ref_labels(const std::vector<RefOut>& refs) {
    std::string out;
    for (const auto& r : refs) {
        if (!out.empty()) out += "; ";
        out += ref_label(r);
    }
    return out;
}

// ---- the check ----

constexpr std::string_view kToolDescription =
    "Đánh giá tuân thủ TCVN 14423:2026 và dự thảo TCVN nền tảng đám mây trên hạ tầng thật theo cấp độ đã "
    "chọn. Trả các kiểm soát chưa đạt kèm số hiệu điều khoản và khuyến nghị. Tham số phase: design | deploy "
    "| "
    "audit (tuỳ chọn).";
constexpr std::string_view kToolNote = "Tự đánh giá của Nalvo, không thay thế đánh giá sự phù hợp.";

// A missing phase, one that is not text and an unknown name all turn the filter off instead of
// failing the call. The comparison is exact, so "Audit" does not match "audit".
std::optional<Phase> phase_filter(const json& arguments) {
    const std::string* phase = core::json_text(core::json_get(arguments, "phase"));
    if (!phase) return std::nullopt;
    for (Phase p : {Phase::Design, Phase::Deploy, Phase::Audit})
        if (*phase == phase_name(p)) return p;
    return std::nullopt;
}

}  // namespace

// The level, the attestations and the clock are read after the evidence has been gathered, so an
// attestation saved during the wait still counts. The state is held by reference across that wait:
// callers keep it alive through the shared pointer in their own frame. A given level is used as it
// is, so bringing it into range is the caller's job.
boost::asio::awaitable<Report> build_compliance_report(const ComplianceState& state,
                                                       std::optional<std::uint8_t> level) {
    auto gathered = gather_compliance_evidence(state);
    const ComplianceEvidence evidence = co_await std::move(gathered);
    const std::uint8_t assessed = level ? *level : compliance_level(state);
    const AttestationMap attestations = attestations_snapshot(state);
    const std::uint64_t now = state.clock();
    co_return evaluate_controls(assessed, evidence, attestations, now);
}

boost::asio::awaitable<route::Answer> compliance_report(std::shared_ptr<ComplianceState> state,
                                                        route::Request request) {
    auto level = query_level(request);
    if (!level) co_return std::move(level.error());
    // Only the outer expected is unwrapped here; what is passed on is still an optional, empty
    // when the stored level applies.
    auto built = build_compliance_report(*state, *level);
    const Report report = co_await std::move(built);
    co_return route::json_response(report_json(report));
}

boost::asio::awaitable<route::Answer> compliance_report_md(std::shared_ptr<ComplianceState> state,
                                                           route::Request request) {
    auto level = query_level(request);
    if (!level) co_return std::move(level.error());
    auto built = build_compliance_report(*state, *level);
    const Report report = co_await std::move(built);
    route::Answer answer;
    answer.content_type = std::string(kMarkdownType);
    answer.headers.emplace_back("Content-Disposition",
                                fmt::format("attachment; filename=\"{}\"", kReportFileName));
    answer.body = render_report_markdown(report);
    co_return answer;
}

// The time of day is dropped by the division. Traced for 0 ms: 719468 days give era 4, day 135080
// of the era, year 369 of the era and day 306 of that year, then month index 10 and day 1, hence
// 1970-01-01.
std::string format_date_utc(std::uint64_t ms) {
    // Days to the proleptic Gregorian civil date (eras of 400 years counted from 0000-03-01).
    const std::uint64_t days = ms / 86'400'000 + 719'468;
    const std::uint64_t era = days / 146'097;
    const std::uint64_t doe = days - era * 146'097;
    // The divisions take out the leap days before dividing by 365; otherwise the last days of a
    // long era would spill into the next year.
    const std::uint64_t yoe = (doe - doe / 1460 + doe / 36'524 - doe / 146'096) / 365;
    // Counted from 1 March, so a leap day comes last in its year and shifts no other month.
    const std::uint64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const std::uint64_t mp = (5 * doy + 2) / 153;
    const std::uint64_t day = doy - (153 * mp + 2) / 5 + 1;
    // Index 0 is March and 9 is December; 10 and 11 are January and February, which belong to the
    // next civil year, hence the 1 added below.
    const std::uint64_t month = mp < 10 ? mp + 3 : mp - 9;
    const std::uint64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
    return fmt::format("{:04}-{:02}-{:02}", year, month, day);
}

// The cloud name, details, evidence, attestations and gap texts go through md_text. Identifiers,
// titles, references and remediations are inserted as they are, so they must hold no line break,
// and those in the table no "|", or the layout breaks.
std::string render_report_markdown(const Report& r) {
    const Summary& s = r.summary;
    std::string out;
    out += fmt::format("# Báo cáo tự đánh giá tuân thủ TCVN — {}\n\n", md_text(r.cloud));
    out += fmt::format("- Ngày lập: {} (UTC)\n", format_date_utc(r.generated_ms));
    out += fmt::format("- Tiêu chuẩn: {} (cấp độ {}); {}\n", r.standard, r.scope.level, r.cloud_standard);
    out += fmt::format("- Nền tảng: {}; mức phân tách: {}\n", platform_text(r.scope), r.scope.separation);
    out += fmt::format("- Phạm vi áp dụng dự thảo: {}\n", r.scope.cloud_applicability);
    out += fmt::format(
        "- Tổng hợp: {} đạt, {} không đạt, {} cần xem xét, {} chờ xác nhận, {} đã xác nhận, {} quá hạn, {} "
        "chưa "
        "đánh giá được, {} không áp dụng\n\n",
        s.pass, s.fail, s.warn, s.manual, s.attested, s.expired, s.unknown, s.not_applicable);
    out +=
        "> Báo cáo do Nalvo tự động lập từ hạ tầng và nhật ký; là tài liệu tự đánh giá, không thay thế đánh "
        "giá "
        "sự phù hợp bởi tổ chức có thẩm quyền.\n\n";
    out += "| Mã | Kiểm soát | Kết quả | Điều khoản |\n|---|---|---|---|\n";
    for (const auto& f : r.findings) {
        // Findings that do not apply appear only in the totals. The detail loop skips the same
        // ones, so every table row has its section.
        if (f.status == Status::NotApplicable) continue;
        out +=
            fmt::format("| {} | {} | {} | {} |\n", f.id, f.title, status_label(f.status), ref_labels(f.refs));
    }
    out += "\n## Chi tiết\n\n";
    for (const auto& f : r.findings) {
        if (f.status == Status::NotApplicable) continue;
        out += fmt::format("### {} — {} ({})\n\n", f.id, f.title, status_label(f.status));
        out += md_text(f.detail);
        out += "\n\n";
        for (const auto& line : f.evidence) out += fmt::format("- {}\n", md_text(line));
        if (f.attestation)
            out += fmt::format("- Xác nhận: {} ngày {} — {}\n", md_text(f.attestation->by),
                               format_date_utc(f.attestation->at_ms), md_text(f.attestation->note));
        for (const auto& ref : f.refs) {
            out += fmt::format("- Tham chiếu {} — {}", ref_label(ref), ref.title);
            if (!ref.topic.empty()) out += fmt::format(": {}", ref.topic);
            out += "\n";
        }
        if (is_open(f.status)) out += fmt::format("- Khuyến nghị: {}\n", f.remediation);
        out += "\n";
    }
    if (!r.gaps.empty()) {
        out += "## Dữ liệu chưa thu thập được\n\n";
        for (const auto& [key, text] : r.gaps) out += fmt::format("- {}: {}\n", key, md_text(text));
    }
    return out;
}

// Keeps the order of the findings. One that belongs to several phases is kept when the wanted
// phase is among them, and without a phase every open finding is kept.
std::vector<json> compliance_open_rows(std::span<const Finding> findings, std::optional<Phase> phase) {
    std::vector<json> rows;
    for (const auto& f : findings) {
        if (!is_open(f.status)) continue;
        if (phase && std::find(f.phases.begin(), f.phases.end(), *phase) == f.phases.end()) continue;
        // Created as an array so that a finding without references gives [] and not null.
        json refs = json::array();
        for (const auto& r : f.refs) refs.push_back(ref_label(r));
        json evidence = json::array();
        for (const auto& e : f.evidence) evidence.push_back(e);
        rows.push_back(json{
            {"detail", f.detail},
            {"evidence", std::move(evidence)},
            {"id", f.id},
            {"refs", std::move(refs)},
            {"remediation", f.remediation},
            {"status", status_label(f.status)},
            {"title", f.title},
        });
    }
    return rows;
}

// The names in the enum must stay equal to those phase_filter compares with, or a phase offered
// here would silently filter nothing. No member is listed as required, so a call without arguments
// fits the schema.
QueryDescription compliance_check_description() {
    return QueryDescription{
        kComplianceToolName, kToolDescription,
        json{{"type", "object"},
             {"properties", {{"phase", {{"type", "string"}, {"enum", {"design", "deploy", "audit"}}}}}}}};
}

boost::asio::awaitable<json> compliance_check(std::shared_ptr<const ComplianceState> state, json arguments) {
    const std::optional<Phase> phase = phase_filter(arguments);
    auto built = build_compliance_report(*state, std::nullopt);
    const Report report = co_await std::move(built);
    json open = json::array();
    for (auto& row : compliance_open_rows(report.findings, phase)) open.push_back(std::move(row));
    // The summary covers the whole report, whatever the phase, so it can count more open controls
    // than "open" lists.
    co_return json{
        {"level", report.scope.level},
        {"note", kToolNote},
        {"open", std::move(open)},
        {"platform_level", report.scope.platform_level ? json(*report.scope.platform_level) : json(nullptr)},
        {"separation", report.scope.separation},
        {"summary", summary_json(report.summary)},
    };
}

}  // namespace vqn::compliance
