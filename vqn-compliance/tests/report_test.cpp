// Reports of one assessment: the JSON and Markdown forms of a fixed project against their goldens,
// the dates, the level of the query string, the Markdown download, the escaping of outside text
// as a real GFM renderer sees it, and the open rows of the compliance check.
#include "vqn-compliance/report.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "core/files.hpp"
#include "core/json.hpp"
#include "core/testing/child_process.hpp"
#include "core/testing/run_task.hpp"
#include "core/testing/temp_dir.hpp"
#include "core/unicode.hpp"
#include "report_fixture.hpp"

namespace vqn::compliance {
namespace {

namespace route = nalvo::core::route;
using nlohmann::json;
using testing::kReportNowMs;
using testing::report_attestations;
using testing::report_evidence;

// Built from the source directory given at compile time, so the tests do not depend on the working
// directory.
const std::filesystem::path kData = std::filesystem::path(NALVO_SOURCE_DIR) / "vqn-compliance/tests/data";

// A missing golden becomes a readable text that cannot match, so the comparison fails with the
// file's name and nothing throws.
std::string read_golden(const std::string& name) {
    return nalvo::core::read_file(kData / name).value_or("(missing " + name + ")");
}

// A mismatch leaves what was made beside the build, for a look at the difference.
void expect_golden(const std::string& name, const std::string& made) {
    const std::string golden = read_golden(name);
    EXPECT_EQ(made, golden) << name;
    // The stream is a temporary and closes at the end of the statement, so the file is complete
    // even if a later check ends the test.
    if (made != golden) std::ofstream(std::filesystem::path(NALVO_BINARY_DIR) / (name + ".actual")) << made;
}

// Evidence, attestations and the time are all passed in as constants, so the result is the same on
// each run.
TEST(Report, JsonOfAFixedProjectAtLevelTwo) {
    const Report report = evaluate_controls(2, report_evidence(), report_attestations(), kReportNowMs);
    const json value = report_json(report);
    expect_golden("report-level2.json", value.dump(2) + "\n");
    // The golden's members stand in the order of the answer's text.
    const auto ordered = nlohmann::ordered_json::parse(read_golden("report-level2.json"), nullptr, false);
    // Parsing into ordered_json keeps the golden's own order, so this compares member order and
    // compact form, which the indented comparison does not cover. Parsing without exceptions turns
    // a missing golden into a failed comparison.
    EXPECT_EQ(nalvo::core::dump(value), ordered.dump());
}

TEST(Report, MarkdownOfAFixedProjectAtLevelThree) {
    const Report report = evaluate_controls(3, report_evidence(), report_attestations(), kReportNowMs);
    expect_golden("report-level3.md", render_report_markdown(report));
}

TEST(Report, DatesAreUtcCalendarDays) {
    struct Case {
        std::uint64_t ms;
        std::string_view date;
    };
    // The pairs sit on either side of a change: one millisecond separates 2023-12-31 from
    // 2024-01-01. 2000 is a leap year, so a day after 951'782'400'000 comes March 1, while 2100 is
    // not one. Years beyond 9999 take five digits and are not cut.
    for (const Case c : {Case{0, "1970-01-01"}, Case{1'704'067'199'999, "2023-12-31"},
                         Case{1'704'067'200'000, "2024-01-01"}, Case{951'782'400'000, "2000-02-29"},
                         Case{951'868'800'000, "2000-03-01"}, Case{4'107'542'400'000, "2100-03-01"},
                         Case{253'402'300'799'999, "9999-12-31"}, Case{253'402'300'800'000, "10000-01-01"}})
        EXPECT_EQ(format_date_utc(c.ms), c.date) << c.ms;
}

// A daemon's compliance state without a cloud, its level stored as 4.
struct NoCloud {
    // Must be declared before the pointer below, which takes its address.
    ComplianceState state{nalvo::testing::test_runtime()};
    // The aliasing constructor with an empty owner gives a shared_ptr that owns nothing: the
    // handlers get the type they want, and the state is not deleted twice. It is valid only while
    // this object lives.
    std::shared_ptr<ComplianceState> shared{std::shared_ptr<ComplianceState>(), &state};

    NoCloud() {
        state.level = 4;
        // A fixed clock makes generated_ms and the age of attestations predictable.
        state.clock = [] { return kReportNowMs; };
        state.evidence.cloud_label = "lab";
    }
    // Both report routes get the same kind of request. The task is run to its end here, so it
    // cannot outlive the state that it reaches through the non-owning pointer.
    route::Answer get(bool markdown, std::string query) {
        route::Request request{.method = "GET", .query = std::move(query)};
        auto task = markdown ? compliance_report_md(shared, std::move(request))
                             : compliance_report(shared, std::move(request));
        return nalvo::testing::run_task(std::move(task), nalvo::testing::test_runtime());
    }
};

TEST(Report, TheQueryLevelOrTheFrameworksRefusal) {
    NoCloud daemon;
    struct Case {
        std::string query;
        int level;                  // 0: refused
        std::string_view reason{};  // after "Failed to deserialize query string: "
    };
    // Stricter than the standard lookup route: there an unreadable level is ignored, here it is
    // refused with 400, and so is a repeated one. Only readable numbers are clamped: 0 becomes 1
    // and 9 becomes 5, but 256 does not fit a byte and is refused before any clamping.
    const Case cases[] = {
        {"", 4},
        {"level=0", 1},
        {"level=9", 5},
        {"level=%2B3", 3},
        {"other=x&level=2", 2},
        {"level=x", 0, "level: invalid digit in \"x\""},
        {"level=", 0, "level: cannot read a number from empty text"},
        {"level=1&level=2", 0, "duplicate field `level`"},
        {"level=256", 0, "level: number \"256\" above 255"},
        {"level=+3", 0, "level: invalid digit in \" 3\""},
    };
    for (const auto& c : cases) {
        // Both forms must accept and refuse the same queries with the same words.
        for (bool markdown : {false, true}) {
            const route::Answer a = daemon.get(markdown, c.query);
            if (c.level == 0) {
                // Compares the whole answer, so the content type and headers of a refusal are
                // pinned along with its text.
                EXPECT_EQ(a, route::text_response(
                                 400, "Failed to deserialize query string: " + std::string(c.reason)))
                    << c.query;
                continue;
            }
            ASSERT_EQ(a.status, 200) << c.query << ": " << a.body;
            if (markdown) {
                // The Markdown has no member for the level, so it is read from the wording in
                // brackets.
                EXPECT_NE(a.body.find("(cấp độ " + std::to_string(c.level) + ")"), std::string::npos)
                    << c.query;
            } else {
                auto body = nalvo::core::parse_untrusted(a.body);
                ASSERT_TRUE(body) << a.body;
                EXPECT_EQ((*body)["scope"]["level"], c.level) << c.query;
            }
        }
    }
}

TEST(Report, WithoutACloudEveryControlIsStillReported) {
    NoCloud daemon;
    const route::Answer a = daemon.get(false, "");
    EXPECT_EQ(a.content_type, "application/json");
    auto body = nalvo::core::parse_untrusted(a.body);
    ASSERT_TRUE(body) << a.body;
    EXPECT_EQ((*body)["gaps"], (json{{"openstack", "chưa kết nối OpenStack"}}));
    // Controls whose data is missing still get a finding. Comparing with the table's size keeps
    // the test valid when controls are added.
    EXPECT_EQ((*body)["findings"].size(), CONTROLS.size());
    EXPECT_EQ((*body)["summary"]["total"], CONTROLS.size());
    EXPECT_EQ((*body)["cloud"], "lab");
    EXPECT_EQ((*body)["generated_ms"], kReportNowMs);
    // Parsing and dumping again normalises spacing and member order, so equality shows that the
    // body already had that form.
    EXPECT_EQ(a.body, nalvo::core::dump(*body)) << "compact, members in byte order";

    const route::Answer md = daemon.get(true, "level=1");
    EXPECT_EQ(md.content_type, "text/markdown; charset=utf-8");
    EXPECT_EQ(md.headers, (std::vector<std::pair<std::string, std::string>>{
                              {"Content-Disposition", "attachment; filename=\"bao-cao-tcvn.md\""}}));
    // The list of gaps closes the document; ends_with also proves that nothing follows it.
    EXPECT_TRUE(md.body.ends_with("## Dữ liệu chưa thu thập được\n\n- openstack: chưa kết nối OpenStack\n"));
    EXPECT_NE(md.body.find("- Nền tảng: không bắt buộc; mức phân tách: Lô-gic\n"), std::string::npos);
}

// GFM as Debian's cmark-gfm renders it, with the table and autolink extensions.
std::string render_gfm(const std::string& markdown) {
    // The directory holds the input file and must last until the renderer has finished, hence its
    // place before the process.
    nalvo::testing::TempDir dir;
    const auto input = dir.path() / "report.md";
    // The temporary stream closes with this statement, so the text is on disk before the renderer
    // opens it.
    std::ofstream(input, std::ios::binary) << markdown;
    // Both extensions are needed for the checks to mean something: without them pipes would make
    // no rows and bare addresses no links, and missing escapes would go unnoticed.
    nalvo::testing::ChildProcess renderer("/usr/bin/cmark-gfm",
                                          {"-e", "table", "-e", "autolink", input.string()}, {}, dir.path());
    const auto status = renderer.wait(std::chrono::seconds(30));
    // An empty status fails as well as a signal or a non-zero exit, and the renderer's error text
    // is shown with it.
    EXPECT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << renderer.stderr_text();
    return renderer.stdout_text();
}

std::size_t occurrences(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    // Moves on by one character and not by the length of the match, so overlapping matches count
    // too: "aa" occurs twice in "aaa".
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

TEST(Report, OutsideTextCannotAddLinksImagesHtmlOrRows) {
    // One string with each construct that GFM could act on: a link, an image, a cell separator, a
    // line break, an HTML tag and two bare addresses.
    const std::string hostile =
        "[x](http://a) ![i](http://a/p.png) a|b x\ny <b> https://evil.example www.evil.example";
    // The text goes into fields that reach different parts of the report, namely the title, an
    // evidence line, a detail, a gap and an attestation, since each is written in its own context.
    ComplianceEvidence ev = report_evidence();
    ev.cloud = hostile;
    ev.servers->front().name = hostile;  // in an evidence line
    ev.metrics_error = hostile;          // in a detail
    // The line break followed by a pipe tries to start a table row of its own.
    ev.gaps["images"] = hostile + "\r\n| VQN-X | injected | Đạt | |";
    // A byte that is never valid in UTF-8; the finished Markdown must be valid all the same.
    ev.gaps["servers"] = "bad \xFF byte";
    AttestationMap attestations = report_attestations();
    attestations["VQN-RISK-01"].by = hostile;
    attestations["VQN-RISK-01"].note = "<script>alert(1)</script> ops@example.com";
    const Report report = evaluate_controls(3, ev, attestations, kReportNowMs);
    const std::string markdown = render_report_markdown(report);
    EXPECT_TRUE(nalvo::core::unicode::is_valid_utf8(markdown));
    const std::string html = render_gfm(markdown);

    std::size_t shown = 0;
    // Findings that do not apply get no table row. With 20 others the HTML must hold 21 rows, the
    // header included, so an injected row would show.
    for (const auto& f : report.findings) shown += f.status != Status::NotApplicable;
    EXPECT_EQ(occurrences(html, "<tr>"), shown + 1) << "one row per finding and the header";
    EXPECT_EQ(occurrences(html, "<img"), 0u) << html;
    EXPECT_EQ(occurrences(html, "<b>"), 0u);
    EXPECT_EQ(occurrences(html, "<script"), 0u);
    // The one link GFM makes despite the escapes: an e-mail address.
    std::smatch m;
    std::string rest = html;
    std::vector<std::string> links;
    while (std::regex_search(rest, m, std::regex("<a href=\"([^\"]*)\""))) {
        // The match points into the searched string, so the link must be copied out before that
        // string is replaced by its remainder.
        links.push_back(m[1]);
        rest = m.suffix();
    }
    EXPECT_EQ(links, (std::vector<std::string>{"mailto:ops@example.com"})) << html;
    // What was written is shown as written, its line breaks as spaces.
    const std::string shown_text =
        "[x](http://a) ![i](http://a/p.png) a|b x y &lt;b&gt; https://evil.example www.evil.example";
    EXPECT_EQ(occurrences(html, "<h1>Báo cáo tự đánh giá tuân thủ TCVN — " + shown_text + "</h1>"), 1u)
        << html;
    // A lower bound, because the same text may be repeated in the summary and the details.
    EXPECT_GE(occurrences(html, shown_text), 4u);
    // Each line break character becomes one space: "\r\n" leaves two spaces before the pipe, and
    // the would-be row stays inside its list item.
    EXPECT_EQ(occurrences(html, "<li>images: " + shown_text + "  | VQN-X | injected | Đạt | |</li>"), 1u)
        << html;
    EXPECT_EQ(occurrences(html, "&lt;script&gt;alert(1)&lt;/script&gt;"), 1u);
    // The fixed texts are written as they are.
    EXPECT_NE(markdown.find("- Khuyến nghị: "), std::string::npos);
    EXPECT_EQ(occurrences(html, "<h2>Chi tiết</h2>"), 1u);
}

// ---- the check's open rows ----

TEST(ComplianceTool, OpenRowsOfThePhaseAsked) {
    const Report report = evaluate_controls(1, report_evidence(), report_attestations(), kReportNowMs);
    // Returns ids in the order of the rows, so the comparisons below also check that the findings'
    // order is kept.
    auto ids = [&](std::optional<Phase> phase) {
        std::vector<std::string> out;
        for (const auto& row : compliance_open_rows(report.findings, phase)) out.push_back(row["id"]);
        return out;
    };
    // The expected lists are derived from the findings themselves, so they follow the control
    // table when it changes.
    std::vector<std::string> open, design;
    for (const auto& f : report.findings) {
        if (!is_open(f.status)) continue;
        open.emplace_back(f.id);
        // A control can belong to several phases, so this searches its list.
        if (std::find(f.phases.begin(), f.phases.end(), Phase::Design) != f.phases.end())
            design.emplace_back(f.id);
    }
    // No phase means no filter: all open findings are returned.
    EXPECT_EQ(ids(std::nullopt), open);
    EXPECT_EQ(ids(Phase::Design), design);
    // Makes sure that the phase filter really drops something with this fixture; with equal lists
    // the comparison above would not show it.
    EXPECT_LT(design.size(), open.size());
    for (const auto& id : ids(std::nullopt)) {
        EXPECT_NE(id, "VQN-IMG-01") << "not applicable at level 1";
        EXPECT_NE(id, "VQN-RISK-01") << "attested";
        EXPECT_NE(id, "VQN-SCOPE-01") << "informational";
    }
    // Kept in a variable because the two references below point into it. The fixture must leave
    // both controls open at level 1, as the search results are used directly.
    const auto rows = compliance_open_rows(report.findings, std::nullopt);
    const json& bak02 =
        *std::find_if(rows.begin(), rows.end(), [](const json& r) { return r["id"] == "VQN-BAK-02"; });
    // Its attestation dates from millisecond 0, long expired in 2024, so the control is open again
    // and shown as overdue.
    EXPECT_EQ(bak02["status"], "Quá hạn rà soát");
    const json& enc =
        *std::find_if(rows.begin(), rows.end(), [](const json& r) { return r["id"] == "VQN-ENC-01"; });
    EXPECT_EQ(enc["status"], "Cần xem xét");
    // The fixture's single volume is not encrypted; evidence names it as name and id.
    EXPECT_EQ(enc["evidence"], (json{"data (v-1)"}));
    EXPECT_FALSE(enc["refs"].empty());
    EXPECT_TRUE(enc["refs"][0].get<std::string>().starts_with("TCVN 14423 ")) << enc["refs"];
    // Fixes the number of members in a row, so adding or removing one must be reflected here.
    EXPECT_EQ(enc.size(), 7u);
}

}  // namespace
}  // namespace vqn::compliance
