// The compliance assessment in service mode through the shell's real gate: the signed-in user as
// the identity facts, the service's configured base URLs as the endpoints judged, and a failed
// service read as a gap of its own.
#include <gtest/gtest.h>

#include "gate_service.hpp"
#include "vqn-compliance/report.hpp"

namespace service_mode_test {
namespace {

namespace compliance = vqn::compliance;

struct ComplianceGate : GateService {
    compliance::ComplianceState state{nalvo::testing::test_runtime()};

    // The fallback answers a resource the test leaves unscripted with an empty list, so a gap in
    // the report comes from a failure the test scripts itself. The claims are replaced as a whole:
    // a test that passes its own has to repeat aud and sub.
    explicit ComplianceGate(json claims = {{"aud", "nalvo"}, {"sub", "u-1"}}) {
        sign_in(*session, peer, std::move(claims));
        peer.set_fallback(ScriptedAnswer::json(200, R"({"items":[]})"));
        // A fixed clock keeps the report independent of the day the test runs.
        state.clock = [] { return std::uint64_t{1'704'067'200'000}; };
        state.evidence.cloud_label = "Nalvo";
        state.evidence.cloud = client;
        state.evidence.service_base_urls.iam = peer.base_url();
        state.evidence.service_base_urls.cloud = peer.base_url();
    }

    // Each call builds a new report from the state as it stands, so a test may change
    // state.evidence between two calls.
    compliance::Report report() { return run(compliance::build_compliance_report(state, std::nullopt)); }
};

// The reference points into the report, so the report has to outlive it. An unknown id throws,
// which fails the test with the id in the message instead of handing back an empty finding.
const compliance::Finding& finding(const compliance::Report& report, std::string_view id) {
    for (const auto& f : report.findings)
        if (f.id == id) return f;
    throw std::runtime_error("no finding " + std::string(id));
}

TEST(GateCompliance, AFullReportOfTheSignedInUsersProject) {
    // The evidence expected below joins roles and org_roles in that order, giving "member, admin",
    // and names the account by its email. With the single amr entry VQN-ACC-02 fails; with two
    // entries it passes in the next test.
    ComplianceGate gate({{"aud", "nalvo"},
                         {"sub", "u-1"},
                         {"email", "an@example.test"},
                         {"roles", {"member"}},
                         {"org_roles", {"admin"}},
                         {"amr", {"pwd"}}});
    gate.list("volumes", json::array({{{"id", "v-1"}, {"name", "data"}, {"status", "available"}}}));
    // The one read scripted to fail. It has to end as one gap and an Unknown finding, while the
    // report still holds as many findings as there are controls.
    gate.answer("volume-backups", 500, R"({"errorCode":"INTERNAL","errorMessage":"backups down"})");
    gate.list("floating-ips", json::array({{{"id", "f-1"}, {"floatingIp", "203.0.113.4"}}}));
    const compliance::Report report = gate.report();

    EXPECT_EQ(report.cloud, "Nalvo");
    EXPECT_EQ(report.scope.level, 3);
    EXPECT_EQ(report.findings.size(), compliance::CONTROLS.size());
    ASSERT_EQ(report.gaps.size(), 1u);
    EXPECT_TRUE(report.gaps.at("backups").starts_with("VQNS trả 500")) << report.gaps.at("backups");
    EXPECT_EQ(finding(report, "VQN-BAK-01").status, compliance::Status::Unknown);
    EXPECT_EQ(finding(report, "VQN-BAK-01").detail, "Không đọc được backups: " + report.gaps.at("backups"));

    const auto& acc01 = finding(report, "VQN-ACC-01");
    EXPECT_EQ(acc01.status, compliance::Status::Warn);
    EXPECT_EQ(acc01.evidence,
              (std::vector<std::string>{
                  "tài khoản an@example.test · project Project One · vai trò: member, admin"}));
    EXPECT_EQ(finding(report, "VQN-ACC-02").status, compliance::Status::Fail);

    // The catalog of service mode names no address; the base URLs the session uses are judged.
    const auto& net05 = finding(report, "VQN-NET-05");
    EXPECT_EQ(net05.status, compliance::Status::Fail);
    // The fixture sets two URLs, iam and cloud, both to the peer's own address, hence 2 of 2; URLs
    // left unset are not counted.
    EXPECT_EQ(net05.detail, "2/2 endpoint chưa mã hoá (HTTP).");
    EXPECT_EQ(net05.evidence,
              (std::vector<std::string>{"iam: " + gate.peer.base_url(), "cloud: " + gate.peer.base_url()}));
    for (const auto& line : net05.evidence) EXPECT_EQ(line.find("Nalvo Service"), std::string::npos);

    EXPECT_EQ(finding(report, "VQN-DOC-01").status, compliance::Status::Warn) << "an empty project";
    EXPECT_EQ(finding(report, "VQN-ENC-01").status, compliance::Status::Warn);
    for (const auto& path : gate.paths()) EXPECT_TRUE(path.starts_with(kScope)) << path;
}

TEST(GateCompliance, TwoMethodsAreASecondFactor) {
    // Without an email claim the account is named by sub, which is u-1 in the evidence below.
    ComplianceGate gate({{"aud", "nalvo"}, {"sub", "u-1"}, {"roles", {"admin"}}, {"amr", {"pwd", "otp"}}});
    const auto report = gate.report();
    const auto& acc02 = finding(report, "VQN-ACC-02");
    EXPECT_EQ(acc02.status, compliance::Status::Pass);
    EXPECT_EQ(acc02.evidence, (std::vector<std::string>{"phương thức xác thực: pwd, otp"}));
    EXPECT_EQ(finding(report, "VQN-ACC-01").evidence,
              (std::vector<std::string>{"tài khoản u-1 · project Project One · vai trò: admin"}));
}

TEST(GateCompliance, TheConfiguredBaseUrlsAreTheEndpoints) {
    ComplianceGate gate;
    gate.state.evidence.service_base_urls = {"https://iam.example.test", "https://cloud.example.test",
                                             "https://audit.example.test", "https://mig.example.test",
                                             "https://biz.example.test"};
    const auto all_https = gate.report();
    EXPECT_EQ(finding(all_https, "VQN-NET-05").status, compliance::Status::Pass);
    EXPECT_EQ(finding(all_https, "VQN-NET-05").detail, "5 endpoint đều dùng HTTPS.");

    // With no URL at all the finding is Unknown, not Pass: zero endpoints must not read as all of
    // them using HTTPS.
    gate.state.evidence.service_base_urls = {};
    const auto none = gate.report();
    EXPECT_EQ(finding(none, "VQN-NET-05").status, compliance::Status::Unknown);
    EXPECT_EQ(finding(none, "VQN-NET-05").detail, "Không đọc được service catalog: không có dữ liệu");
}

}  // namespace
}  // namespace service_mode_test
