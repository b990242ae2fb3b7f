// The judgement of the controls from handed-in facts: the exposure rules of security groups, the
// identity, audit-log, monitoring, storage and inventory checks, the manual rule of attestations,
// the level rule and the summary.
#include "vqn-compliance/evaluation.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

namespace vqn::compliance {
namespace {

using Strings = std::vector<std::string>;

// Milliseconds in one day, 24 × 60 × 60 × 1000. The evidence stores times in milliseconds, so a
// test writes an age as kNow minus a number of days.
constexpr std::uint64_t kDay = 86'400'000;
// A fixed clock handed to every evaluation, so ages and day counts come out the same on each run.
// All timestamps here are offsets from it. The type is unsigned, so an offset larger than kNow
// would wrap around.
constexpr std::uint64_t kNow = 1'760'000'000'000;

RuleFact ingress(std::optional<std::string> protocol, std::optional<std::uint64_t> lo,
                 std::optional<std::uint64_t> hi, std::optional<std::string> prefix = "0.0.0.0/0") {
    return RuleFact{"ingress", "IPv4", std::move(protocol), lo, hi, std::move(prefix), std::nullopt};
}

// Facts on which every automatic check passes at level 3.
ComplianceEvidence sound() {
    // Each test changes one or two of these facts and expects the rest to stay good, so a value
    // altered here can shift results in cases that never mention it.
    ComplianceEvidence ev;
    ev.cloud = "lab";
    ev.ports_down = 0;
    ev.backups = 2;
    ev.diagram_components = 5;
    ev.audit.present = true;
    ev.audit.records = 4;
    ev.audit.bytes = 4096;
    // 400 days is beyond both retention minimums exercised below, 90 days at level 3 and six
    // months at level 4.
    ev.audit.first_ts_ms = kNow - 400 * kDay;
    ev.audit.approved = 3;
    ev.audit.with_actor = 4;
    ev.audit.with_source = 4;
    // The fields are, in order: the first broken line, records in the hash chain, older records
    // without a hash, anchors checked, and the number of an anchor that no longer matches. An
    // empty first and last field means an intact log.
    ev.audit.chain = ChainCheck{std::nullopt, 4, 0, 4, std::nullopt};
    // One second old, well inside the freshness limit of three 30-second intervals.
    ev.last_sample_ts_ms = kNow - 1000;
    ev.metrics_samples = 10;
    ev.metrics_interval_s = 30;
    ev.public_endpoints = {{"compute", "https://nova.example"}, {"network", "https://neutron.example"}};
    // Password alone passes the second-factor check only because the roles do not include admin.
    ev.token = TokenFacts{"alice", "demo", {"member"}, {"password"}};
    ev.security_groups = std::vector<SecurityGroupFact>{
        {"sg-1", "web", {ingress("tcp", 443, 443), ingress("tcp", 22, 22, "10.0.0.0/8")}}};
    ev.servers = std::vector<ServerFact>{{"s-1", "app", "ACTIVE", {"web"}, {"app-net"}, {}}};
    // Two internal networks are needed, since a single one makes the zone separation check warn.
    ev.networks = std::vector<NetworkFact>{{"n-1", "app-net", false}, {"n-2", "db-net", false}};
    ev.floating_ips = std::vector<FloatingIpFact>{{"203.0.113.5", true}};
    ev.volumes = std::vector<VolumeFact>{{"v-1", "data", "in-use", true, true}};
    ev.images = std::vector<ImageFact>{{"i-1", "debian", "public", true}};
    return ev;
}

// Returns a reference into the report, so the report must outlive its use. Throwing on an unknown
// id makes a mistyped or removed control fail the test with its name instead of reading a finding
// that does not exist.
const Finding& finding(const Report& report, std::string_view id) {
    for (const auto& f : report.findings)
        if (f.id == id) return f;
    throw std::runtime_error("no finding " + std::string(id));
}

TEST(Evaluation, SoundFactsPassEveryAutomaticCheck) {
    const Report report = evaluate_controls(3, sound(), {}, kNow);
    // With no attestations passed in, manual controls can only report Manual, and the scope
    // finding is informational. Everything else has to be Pass, and the detail is printed because
    // it tells which fact was judged badly.
    for (const auto& f : report.findings) {
        if (f.method == Method::Manual) {
            EXPECT_EQ(f.status, Status::Manual) << f.id;
        } else if (f.id == "VQN-SCOPE-01") {
            EXPECT_EQ(f.status, Status::Info);
        } else {
            EXPECT_EQ(f.status, Status::Pass) << f.id << ": " << f.detail;
        }
    }
}

// One row of a table test: a change to the sound evidence, the level to judge at, and the finding
// expected from one control. The other findings of that evaluation are not looked at.
struct Case {
    std::string_view why;
    std::function<void(ComplianceEvidence&)> change;
    std::uint8_t level;
    std::string_view control;
    Status status;
    std::string_view detail;  // empty: not compared
    // Leaving this out skips the comparison, whereas an empty list demands that the finding
    // carries no evidence. The two are easily confused when adding a case.
    std::optional<Strings> evidence = std::nullopt;
};

// Every case starts from a new copy of the sound evidence, so changes never leak from one row to
// the next. The expectations do not abort, so later rows still run after a mismatch, but a missing
// control throws and ends the whole table.
void run_cases(const std::vector<Case>& cases) {
    for (const auto& c : cases) {
        ComplianceEvidence ev = sound();
        c.change(ev);
        const Report report = evaluate_controls(c.level, ev, {}, kNow);
        const Finding& f = finding(report, c.control);
        EXPECT_EQ(f.status, c.status) << c.why << ": " << f.detail;
        if (!c.detail.empty()) {
            EXPECT_EQ(f.detail, c.detail) << c.why;
        }
        if (c.evidence) {
            EXPECT_EQ(f.evidence, *c.evidence) << c.why;
        }
    }
}

// Replaces all groups, including the sound one named web. The sound server lists only web, so this
// group counts as attached to 0 servers unless the case adds one.
void one_group(ComplianceEvidence& ev, std::vector<RuleFact> rules) {
    ev.security_groups = std::vector<SecurityGroupFact>{{"sg-9", "g", std::move(rules)}};
}

// A rule counts when it is inbound, open to every source, carries TCP and its port range covers a
// sensitive port. A missing bound leaves that side open: from 6000 up the list starts at
// Kubernetes API, and VNC and PostgreSQL drop out. Ranges without any bound, and rules without a
// protocol, belong to VQN-NET-03. Whether a counted rule warns or fails then depends on whether a
// server uses the group.
TEST(Evaluation, ExposedAdministrationAndDatabasePorts) {
    run_cases({
        {"tcp 20-25 on a group no server uses", [](auto& ev) { one_group(ev, {ingress("tcp", 20, 25)}); }, 3,
         "VQN-NET-02", Status::Warn,
         "Có quy tắc mở cổng nhạy cảm nhưng security group chưa gắn cho máy ảo nào.",
         Strings{"security group 'g': mở SSH, Telnet từ 0.0.0.0/0, đang gắn cho 0 máy ảo"}},
        {"the same when the servers were not read",
         [](auto& ev) {
             one_group(ev, {ingress("tcp", 20, 25)});
             // Without the server list, usage cannot be counted. The check then takes the stricter
             // result, Fail instead of Warn, and leaves the server count out of the evidence.
             ev.servers.reset();
         },
         3, "VQN-NET-02", Status::Fail, "1 quy tắc mở cổng nhạy cảm ra mọi nguồn.",
         Strings{"security group 'g': mở SSH, Telnet từ 0.0.0.0/0"}},
        {"a group in use, by name or by id",
         [](auto& ev) {
             one_group(ev, {ingress("tcp", 3306, 3306)});
             // One server names the group by id and the other by name. Both must match, which
             // gives the count of 2 and turns the warning into a failure.
             ev.servers->push_back({"s-2", "db", "ACTIVE", {"sg-9"}, {}, {}});
             ev.servers->push_back({"s-3", "db2", "ACTIVE", {"g"}, {}, {}});
         },
         3, "VQN-NET-02", Status::Fail, "1 quy tắc mở cổng nhạy cảm ra mọi nguồn.",
         Strings{"security group 'g': mở MySQL từ 0.0.0.0/0, đang gắn cho 2 máy ảo"}},
        {"protocol in capitals, by number and any",
         [](auto& ev) {
             // Letter case is ignored, 6 is the IP protocol number of TCP, and any includes TCP.
             // Each rule yields its own evidence line even when the text is identical, hence three
             // equal strings.
             one_group(ev, {ingress("TCP", 22, 22), ingress("6", 22, 22), ingress("any", 22, 22)});
         },
         3, "VQN-NET-02", Status::Warn, "",
         Strings(3, "security group 'g': mở SSH từ 0.0.0.0/0, đang gắn cho 0 máy ảo")},
        {"udp by number does not carry the services",
         [](auto& ev) { one_group(ev, {ingress("17", 22, 22)}); }, 3, "VQN-NET-02", Status::Pass, "",
         Strings{}},
        {"only a lower bound opens every sensitive port from it up",
         [](auto& ev) { one_group(ev, {ingress("tcp", 6000, std::nullopt)}); }, 3, "VQN-NET-02", Status::Warn,
         "",
         Strings{
             "security group 'g': mở Kubernetes API, MongoDB, Redis, Elasticsearch, Memcached từ 0.0.0.0/0, "
             "đang gắn cho 0 máy ảo"}},
        {"only a lower bound of 22 opens every sensitive service",
         [](auto& ev) { one_group(ev, {ingress("tcp", 22, std::nullopt)}); }, 3, "VQN-NET-02", Status::Warn,
         "",
         Strings{
             "security group 'g': mở SSH, Telnet, RDP, VNC, Docker API, Docker API (TLS), Kubernetes API, "
             "MySQL, PostgreSQL, SQL Server, Oracle, MongoDB, Redis, Elasticsearch, Memcached từ 0.0.0.0/0, "
             "đang gắn cho 0 máy ảo"}},
        {"only an upper bound is open below",
         [](auto& ev) { one_group(ev, {ingress("tcp", std::nullopt, 23)}); }, 3, "VQN-NET-02", Status::Warn,
         "", Strings{"security group 'g': mở SSH, Telnet từ 0.0.0.0/0, đang gắn cho 0 máy ảo"}},
        {"no bounds is left to the other check",
         [](auto& ev) { one_group(ev, {ingress("tcp", std::nullopt, std::nullopt)}); }, 3, "VQN-NET-02",
         Status::Pass, "", Strings{}},
        {"no protocol is left to the other check",
         [](auto& ev) { one_group(ev, {ingress(std::nullopt, 22, 22)}); }, 3, "VQN-NET-02", Status::Pass, "",
         Strings{}},
        {"a remote group, egress and a prefix with a space are not open to everyone",
         [](auto& ev) {
             // The empty prefix alone would mean every source, as a later case shows. Naming a
             // remote group narrows the source to that group's members, so the rule no longer
             // counts as open.
             RuleFact from_group = ingress("tcp", 22, 22, std::nullopt);
             from_group.remote_group_id = "sg-1";
             RuleFact egress = ingress("tcp", 22, 22);
             egress.direction = "egress";
             // The trailing space is deliberate: the prefix is matched as exact text and is not
             // trimmed.
             one_group(ev, {from_group, egress, ingress("tcp", 22, 22, "0.0.0.0/0 ")});
         },
         3, "VQN-NET-02", Status::Pass, "Không có cổng quản trị/cơ sở dữ liệu nào mở cho mọi nguồn.",
         Strings{}},
        {"no prefix at all is every source",
         [](auto& ev) { one_group(ev, {ingress("tcp", 22, 22, std::nullopt)}); }, 3, "VQN-NET-02",
         Status::Warn, "", Strings{"security group 'g': mở SSH từ mọi nguồn, đang gắn cho 0 máy ảo"}},
        {"groups not read", [](auto& ev) { ev.security_groups.reset(); }, 3, "VQN-NET-02", Status::Unknown,
         "Không đọc được security_groups: không có dữ liệu", Strings{}},
        {"groups not read, with the gathering's reason",
         [](auto& ev) {
             ev.security_groups.reset();
             // A reason stored under the name of the unread fact replaces the default text about
             // having no data. The key must equal the name shown in the detail.
             ev.gaps["security_groups"] = "Neutron trả 500";
         },
         3, "VQN-NET-02", Status::Unknown, "Không đọc được security_groups: Neutron trả 500", Strings{}},
    });
}

// A rule without a protocol opens everything whatever its ports say, so the bounds 22 to 22 are
// ignored in the first case. A rule with a protocol counts only when both bounds are absent, so
// tcp from port 1 up passes here. As with sensitive ports, an unused group warns and a used one
// fails.
TEST(Evaluation, RulesThatOpenEverything) {
    run_cases({
        {"no protocol from ::/0", [](auto& ev) { one_group(ev, {ingress(std::nullopt, 22, 22, "::/0")}); }, 3,
         "VQN-NET-03", Status::Warn, "Có quy tắc mở toàn bộ nhưng chưa gắn cho máy ảo nào.",
         Strings{"security group 'g': cho phép mọi giao thức, mọi cổng từ ::/0, đang gắn cho 0 máy ảo"}},
        {"udp without ports on a group in use",
         [](auto& ev) {
             one_group(ev, {ingress("udp", std::nullopt, std::nullopt)});
             ev.servers->push_back({"s-2", "x", "ACTIVE", {"g"}, {}, {}});
         },
         3, "VQN-NET-03", Status::Fail, "Có quy tắc cho phép toàn bộ lưu lượng vào từ mọi nguồn.",
         Strings{"security group 'g': cho phép udp mọi cổng từ 0.0.0.0/0, đang gắn cho 1 máy ảo"}},
        {"TCP in capitals without ports",
         [](auto& ev) { one_group(ev, {ingress("TCP", std::nullopt, std::nullopt)}); }, 3, "VQN-NET-03",
         Status::Pass, "Không có quy tắc mở toàn bộ từ mọi nguồn.", Strings{}},
        {"tcp with a bound", [](auto& ev) { one_group(ev, {ingress("tcp", 1, std::nullopt)}); }, 3,
         "VQN-NET-03", Status::Pass, "", Strings{}},
    });
}

TEST(Evaluation, NetworksServersAndEndpoints) {
    run_cases({
        {"one internal network beside an external one",
         [](auto& ev) {
             // The flag marks an external network. Only internal ones count as zones, so two
             // networks in total still warn when one of them is external.
             ev.networks = std::vector<NetworkFact>{{"n-1", "app", false}, {"n-x", "public", true}};
         },
         3, "VQN-NET-01", Status::Warn,
         "Hạ tầng chỉ có một mạng nội bộ: chưa tách vùng máy chủ ứng dụng, cơ sở dữ liệu, quản trị.",
         Strings{"1 mạng ngoài, 1 mạng nội bộ: app"}},
        {"two internal networks", [](auto&) {}, 3, "VQN-NET-01", Status::Pass,
         "Có nhiều vùng mạng nội bộ tách biệt.", Strings{"0 mạng ngoài, 2 mạng nội bộ: app-net, db-net"}},
        {"floating addresses and an external network",
         [](auto& ev) {
             ev.networks->push_back({"n-x", "public", true});
             // Two ways of being public: web has floating addresses, which share one evidence
             // line, and edge sits on a network marked external. A stopped server counts as well.
             // The database server has neither, so the result is 2 of 3.
             ev.servers = std::vector<ServerFact>{
                 {"s-1", "web", "ACTIVE", {}, {"app-net"}, {"203.0.113.7", "203.0.113.8"}},
                 {"s-2", "edge", "SHUTOFF", {}, {"public"}, {}},
                 {"s-3", "db", "ACTIVE", {}, {"db-net"}, {}}};
         },
         3, "VQN-NET-04", Status::Warn, "2 máy ảo có địa chỉ công khai: xác nhận đúng là vùng DMZ/biên.",
         Strings{"web (ACTIVE): floating IP 203.0.113.7, 203.0.113.8",
                 "edge (SHUTOFF): nằm trên mạng ngoài"}},
        {"without networks an external one is not recognised",
         [](auto& ev) {
             ev.networks.reset();
             ev.servers = std::vector<ServerFact>{{"s-2", "edge", "ACTIVE", {}, {"public"}, {}}};
         },
         3, "VQN-NET-04", Status::Pass, "Không máy ảo nào có địa chỉ công khai (1 máy ảo).", Strings{}},
        {"an http endpoint",
         [](auto& ev) {
             // The scheme is compared with its letter case, so this address is not counted as
             // https. Together with the two sound endpoints that gives 1/3.
             ev.public_endpoints.push_back({"image", "HTTPS://glance.example"});
         },
         3, "VQN-NET-05", Status::Fail, "1/3 endpoint chưa mã hoá (HTTP).",
         Strings{"image: HTTPS://glance.example"}},
        {"every endpoint https", [](auto&) {}, 3, "VQN-NET-05", Status::Pass, "2 endpoint đều dùng HTTPS.",
         Strings{}},
        {"an empty catalog", [](auto& ev) { ev.public_endpoints.clear(); }, 3, "VQN-NET-05", Status::Unknown,
         "Không đọc được service catalog: không có dữ liệu", Strings{}},
        {"an empty diagram", [](auto& ev) { ev.diagram_components = 0; }, 3, "VQN-DOC-01", Status::Warn,
         "Sơ đồ rỗng: chưa đọc được tài nguyên nào.", Strings{}},
        {"no topology", [](auto& ev) { ev.diagram_components.reset(); }, 3, "VQN-DOC-01", Status::Unknown,
         "Không đọc được topology: không có dữ liệu", Strings{}},
    });
}

TEST(Evaluation, PrivilegeAndSecondFactor) {
    // The returned lambda copies its captures because it runs later, inside run_cases, when the
    // parameters of this helper are gone. Role names are matched exactly: admin is privileged,
    // Admin is not.
    auto token = [](Strings roles, Strings methods) {
        return [=](ComplianceEvidence& ev) { ev.token = TokenFacts{"bob", "ops", roles, methods}; };
    };
    run_cases({
        {"password and totp", token({"admin"}, {"password", "totp"}), 3, "VQN-ACC-02", Status::Pass,
         "Xác thực có yếu tố thứ hai hoặc thông tin xác thực ứng dụng.",
         Strings{"phương thức xác thực: password, totp"}},
        {"an application credential", token({"admin"}, {"application_credential"}), 3, "VQN-ACC-02",
         Status::Pass, "Xác thực có yếu tố thứ hai hoặc thông tin xác thực ứng dụng."},
        {"password only, admin", token({"member", "admin"}, {"password"}), 3, "VQN-ACC-02", Status::Fail,
         "Tài khoản có vai trò admin chỉ xác thực bằng mật khẩu."},
        {"password only, no admin", token({"Admin"}, {"password"}), 3, "VQN-ACC-02", Status::Pass,
         "Tài khoản không có quyền quản trị; MFA bắt buộc với tài khoản quản trị."},
        {"admin role", token({"member", "admin"}, {"password"}), 3, "VQN-ACC-01", Status::Warn,
         "Nalvo đang vận hành bằng tài khoản có vai trò admin.",
         Strings{"tài khoản bob · project ops · vai trò: member, admin"}},
        {"no identity", [](auto& ev) { ev.token.reset(); }, 3, "VQN-ACC-01", Status::Unknown,
         "Không đọc được identity: không có dữ liệu", Strings{}},
    });
}

TEST(Evaluation, ChangeApprovalAndTheAuditLog) {
    // The checks on approval look at the worst kind of change first: one write without approval
    // fails even at level 1, while session trust passes at level 3 and warns at level 4. An absent
    // log is a warning, not Unknown.
    auto chain = [](ChainCheck c) { return [=](ComplianceEvidence& ev) { ev.audit.chain = c; }; };
    // Intact, with one older record that has no hash, which does not spoil the result. The same
    // facts pass at level 4 but warn at level 5, where the anchors must also be copied to an
    // outside system.
    const ChainCheck intact{std::nullopt, 4, 1, 4, std::nullopt};
    run_cases({
        {"one auto_safe write at level 1", [](auto& ev) { ev.audit.auto_safe = 1; }, 1, "VQN-CHG-01",
         Status::Fail, "Có thay đổi hạ tầng chạy mà không có quyết định duyệt.",
         Strings{
             "thay đổi đã chạy: 3 duyệt từng lần, 0 tin cậy trong phiên, 1 không qua duyệt; 0 bị từ chối"}},
        {"trusted at 3", [](auto& ev) { ev.audit.trusted = 2; }, 3, "VQN-CHG-01", Status::Pass,
         "Mọi thay đổi hạ tầng đều có quyết định duyệt và được ghi nhật ký."},
        {"trusted at 4", [](auto& ev) { ev.audit.trusted = 2; }, 4, "VQN-CHG-01", Status::Warn,
         "Có thay đổi được duyệt theo cơ chế tin cậy trong phiên; cấp độ 4-5 nên duyệt từng thao tác."},
        {"no log", [](auto& ev) { ev.audit = AuditFacts{}; }, 3, "VQN-CHG-01", Status::Warn,
         "Chưa có nhật ký kiểm toán (chưa có thao tác nào).", Strings{}},
        {"records without actor or source",
         [](auto& ev) {
             // No record with an actor or a source is a failure, while a partial count, such as 3
             // of 4 with a source, is only a warning.
             ev.audit.with_actor = 0;
             ev.audit.with_source = 0;
         },
         3, "VQN-LOG-01", Status::Fail, "Bản ghi thiếu tác nhân và địa chỉ nguồn.",
         Strings{"4 bản ghi; có tác nhân: 0; có địa chỉ nguồn: 0"}},
        {"some records with an actor", [](auto& ev) { ev.audit.with_source = 3; }, 3, "VQN-LOG-01",
         Status::Warn, "Một phần bản ghi (thường là bản ghi cũ) thiếu tác nhân hoặc địa chỉ nguồn."},
        {"intact chain at 5", chain(intact), 5, "VQN-LOG-02", Status::Warn,
         "Chuỗi băm và mốc neo khớp. Mức 5: đồng bộ mốc neo (/api/compliance/anchor) ra hệ thống ngoài quyền "
         "vận "
         "hành.",
         Strings{"4 bản ghi trong chuỗi băm, 1 bản ghi cũ chưa có băm", "4 mốc neo"}},
        {"intact chain at 4", chain(intact), 4, "VQN-LOG-02", Status::Pass,
         "Chuỗi băm SHA-256 nguyên vẹn và khớp mốc neo."},
        {"no anchor path", chain({std::nullopt, 4, 0, std::nullopt, std::nullopt}), 4, "VQN-LOG-02",
         Status::Warn,
         "Chuỗi băm nguyên vẹn nhưng chưa có mốc neo: không phát hiện được việc cắt bỏ phần cuối.",
         Strings{"4 bản ghi trong chuỗi băm, 0 bản ghi cũ chưa có băm"}},
        {"zero anchors checked", chain({std::nullopt, 4, 0, 0, std::nullopt}), 4, "VQN-LOG-02", Status::Warn,
         "Chuỗi băm nguyên vẹn nhưng chưa có mốc neo: không phát hiện được việc cắt bỏ phần cuối.",
         Strings{"4 bản ghi trong chuỗi băm, 0 bản ghi cũ chưa có băm", "0 mốc neo"}},
        {"a broken chain", chain({7, 2, 0, 4, 3}), 4, "VQN-LOG-02", Status::Fail,
         "Chuỗi băm gãy tại dòng 7: nhật ký đã bị sửa hoặc xoá."},
        {"an anchor the log no longer backs", chain({std::nullopt, 4, 0, 4, 3}), 4, "VQN-LOG-02",
         Status::Fail, "Mốc neo #3 không còn khớp: phần cuối nhật ký đã bị cắt bỏ hoặc sửa."},
        {"legacy records only", chain({std::nullopt, 0, 5, 0, std::nullopt}), 4, "VQN-LOG-02", Status::Warn,
         "Nhật ký chưa có chuỗi băm."},
        {"a young log still passes", [](auto& ev) { ev.audit.first_ts_ms = kNow - 10 * kDay - 1; }, 3,
         "VQN-LOG-03", Status::Pass,
         "Nalvo không tự xoá nhật ký; đang tích luỹ (10/90 ngày) tới mức tối thiểu 3 tháng.",
         Strings{"bản ghi cũ nhất cách đây 10 ngày; dung lượng 4 KB"}},
        {"an old log", [](auto&) {}, 4, "VQN-LOG-03", Status::Pass, "Nhật ký đã lưu đủ 6 tháng."},
        {"retention at level 1", [](auto&) {}, 1, "VQN-LOG-03", Status::NotApplicable,
         "Cấp độ 1 không quy định thời gian lưu nhật ký.", Strings{}},
    });
}

TEST(Evaluation, MonitoringFreshness) {
    // Samples stay fresh for three intervals, the limit included: at 30 seconds, 90,000 ms passes
    // and 90,001 ms warns. An interval of 0 behaves like one second, giving a limit of 3,000 ms. A
    // sampler error warns even when the newest sample is fresh.
    auto sample = [](std::uint64_t interval_s, std::uint64_t age_ms) {
        return [=](ComplianceEvidence& ev) {
            ev.metrics_interval_s = interval_s;
            ev.last_sample_ts_ms = kNow - age_ms;
        };
    };
    run_cases({
        {"30 s, 90,000 ms old", sample(30, 90'000), 3, "VQN-MON-01", Status::Pass,
         "Bộ thu thập chỉ số đang chạy, dữ liệu mới.", Strings{"10 mẫu, chu kỳ 30 giây"}},
        {"30 s, 90,001 ms old", sample(30, 90'001), 3, "VQN-MON-01", Status::Warn, "Chưa có mẫu chỉ số mới."},
        {"interval 0, 3,000 ms old", sample(0, 3'000), 3, "VQN-MON-01", Status::Pass, ""},
        {"interval 0, 3,001 ms old", sample(0, 3'001), 3, "VQN-MON-01", Status::Warn, ""},
        {"a sample from the future", sample(30, 0), 3, "VQN-MON-01", Status::Pass, ""},
        {"no sample", [](auto& ev) { ev.last_sample_ts_ms.reset(); }, 3, "VQN-MON-01", Status::Warn,
         "Chưa có mẫu chỉ số mới."},
        {"a failing sampler", [](auto& ev) { ev.metrics_error = "Nova trả 503"; }, 3, "VQN-MON-01",
         Status::Warn, "Bộ thu thập chỉ số đang lỗi: Nova trả 503", Strings{"10 mẫu, chu kỳ 30 giây"}},
    });
}

TEST(Evaluation, VolumesBackupsInventoryAndImages) {
    auto three_volumes = [](ComplianceEvidence& ev) {
        // The two flags are encrypted and attached. Volume b is neither, and it is the only one
        // reported as unencrypted or as having no owner. Volume c is unattached too, but it is
        // still being created, so the inventory leaves it out.
        ev.volumes = std::vector<VolumeFact>{{"v-1", "a", "in-use", true, true},
                                             {"v-2", "b", "available", false, false},
                                             {"v-3", "c", "creating", true, false}};
    };
    run_cases({
        {"1 of 3 unencrypted at 3", three_volumes, 3, "VQN-ENC-01", Status::Warn,
         "1/3 ổ đĩa chưa mã hoá; bắt buộc nếu chứa dữ liệu quan trọng.", Strings{"b (v-2)"}},
        {"1 of 3 unencrypted at 4", three_volumes, 4, "VQN-ENC-01", Status::Fail, "1/3 ổ đĩa chưa mã hoá.",
         Strings{"b (v-2)"}},
        {"no volumes", [](auto& ev) { ev.volumes->clear(); }, 3, "VQN-ENC-01", Status::NotApplicable,
         "Chưa có ổ đĩa dữ liệu (Cinder).", Strings{}},
        {"volumes without backup",
         [&](auto& ev) {
             three_volumes(ev);
             // Zero is a count that was read, so the control fails. An unset count, as in the next
             // case, gives Unknown instead.
             ev.backups = 0;
         },
         3, "VQN-BAK-01", Status::Fail, "3 ổ đĩa nhưng chưa có bản sao lưu nào.",
         Strings{"a (v-1)", "b (v-2)", "c (v-3)"}},
        {"backups not read",
         [](auto& ev) {
             ev.backups.reset();
             ev.gaps["backups"] = "VQNS trả 500 ERROR: x";
         },
         3, "VQN-BAK-01", Status::Unknown, "Không đọc được backups: VQNS trả 500 ERROR: x"},
        {"volumes not read, backups neither",
         [](auto& ev) {
             // When both facts are missing, volumes is the one named in the detail.
             ev.volumes.reset();
             ev.backups.reset();
         },
         3, "VQN-BAK-01", Status::Unknown, "Không đọc được volumes: không có dữ liệu"},
        {"backups there", [](auto&) {}, 3, "VQN-BAK-01", Status::Pass, "1 ổ đĩa, 2 bản sao lưu."},
        {"orphans: a loose floating IP, an available volume, down ports",
         [&](auto& ev) {
             three_volumes(ev);
             // Both loose addresses are joined in one evidence line, and the attached address from
             // the sound evidence is not listed.
             ev.floating_ips->push_back({"203.0.113.9", false});
             ev.floating_ips->push_back({"203.0.113.10", false});
             ev.ports_down = 2;
         },
         3, "VQN-INV-01", Status::Warn,
         "Kiểm kê: 1 máy ảo, 2 network, 3 ổ đĩa. Có tài nguyên có thể vô chủ cần xác nhận.",
         Strings{"floating IP chưa gắn: 203.0.113.9, 203.0.113.10", "ổ đĩa không gắn máy ảo: b",
                 "2 port không hoạt động"}},
        {"servers and floating IPs not read",
         [](auto& ev) {
             ev.servers.reset();
             ev.floating_ips.reset();
             ev.gaps["floating_ips"] = "Neutron trả 403";
         },
         3, "VQN-INV-01", Status::Unknown, "Không đọc được floating_ips: Neutron trả 403", Strings{}},
        {"only servers read",
         [](auto& ev) {
             // With the servers read, the other lists may be missing: their counts print as a
             // question mark and they add no suspected orphans, so the control still passes.
             ev.floating_ips.reset();
             ev.networks.reset();
             ev.volumes.reset();
         },
         3, "VQN-INV-01", Status::Pass, "Kiểm kê: 1 máy ảo, ? network, ? ổ đĩa. Không có tài nguyên vô chủ.",
         Strings{}},
        {"shared images with and without signature",
         [](auto& ev) {
             // Only public and community images count as shared, so the private one is left out of
             // the total and the result is 1/2, not 2/3. The next case shows that an image whose
             // visibility is shared is not counted either.
             ev.images = std::vector<ImageFact>{{"i-1", "signed", "public", true},
                                                {"i-2", "plain", "community", false},
                                                {"i-3", "mine", "private", false}};
         },
         3, "VQN-IMG-01", Status::Warn, "1/2 ảnh dùng chung chưa có chữ ký số.",
         Strings{"plain (community)"}},
        {"no shared image",
         [](auto& ev) {
             ev.images = std::vector<ImageFact>{{"i-3", "mine", "shared", false}};
         },
         3, "VQN-IMG-01", Status::Pass, "Không có ảnh dùng chung.", Strings{}},
    });
}

TEST(Evaluation, AttestationsAgainstTheReviewPeriod) {
    const Control* control = find_control("VQN-BAK-02");
    // Stops the test before the pointer is used below if the control is gone or is no longer
    // manual.
    ASSERT_TRUE(control && control->method == Method::Manual);
    // The review period counts a month as 30 days and comes from the control table, so the test
    // follows a changed period. Widening first keeps the product in 64 bits: six months would be
    // 15,552,000,000 ms, more than 32 bits can hold.
    const std::uint64_t period = std::uint64_t{control->review_months} * 30 * kDay;
    struct AttestCase {
        std::string_view why;
        std::uint64_t at_ms;
        Status status;
        std::string detail;
    };
    // The limit itself still counts as attested, and one day more expires it. A time in the future
    // is shown as 0 days old; a plain unsigned subtraction would wrap to a huge age and expire it.
    const AttestCase cases[] = {
        {"exactly the period ago", kNow - period, Status::Attested,
         fmt::format("Xác nhận cách đây {} ngày (chu kỳ {} tháng).", period / kDay, control->review_months)},
        {"a day later", kNow - period - kDay, Status::Expired,
         fmt::format("Xác nhận cách đây {} ngày, quá chu kỳ rà soát {} tháng.", period / kDay + 1,
                     control->review_months)},
        {"in the future", kNow + 5 * kDay, Status::Attested,
         fmt::format("Xác nhận cách đây 0 ngày (chu kỳ {} tháng).", control->review_months)},
    };
    for (const auto& c : cases) {
        const Attestation a{"Lan", "diễn tập quý 3", c.at_ms};
        // One attestation is used for a manual control, an automatic control and an id that does
        // not exist. Only the first may have an effect.
        const AttestationMap attestations{{"VQN-BAK-02", a}, {"VQN-NET-02", a}, {"VQN-NOPE", a}};
        const Report report = evaluate_controls(3, sound(), attestations, kNow);
        const Finding& f = finding(report, "VQN-BAK-02");
        EXPECT_EQ(f.status, c.status) << c.why;
        EXPECT_EQ(f.detail, c.detail) << c.why;
        EXPECT_EQ(f.attestation, a) << c.why;
        EXPECT_EQ(f.review_months, control->review_months);
        // Attestations of automatic controls and of unknown ids change nothing.
        const Finding& automatic = finding(report, "VQN-NET-02");
        EXPECT_EQ(automatic.status, Status::Pass) << c.why;
        EXPECT_EQ(automatic.attestation, std::nullopt);
        EXPECT_EQ(automatic.review_months, std::nullopt);
        // An equal summary with just the valid entry shows that the other two are not counted
        // anywhere.
        EXPECT_EQ(report.summary, evaluate_controls(3, sound(), {{"VQN-BAK-02", a}}, kNow).summary);
    }
    const Report unattested = evaluate_controls(3, sound(), {}, kNow);
    const Finding& none = finding(unattested, "VQN-BAK-02");
    EXPECT_EQ(none.status, Status::Manual);
    EXPECT_EQ(none.detail, "Chưa có xác nhận của người phụ trách.");
    EXPECT_EQ(none.attestation, std::nullopt);
}

TEST(Evaluation, LevelsAndTheNotApplicableRule) {
    const Report one = evaluate_controls(1, sound(), {}, kNow);
    // The views point into the report above, which is declared first and therefore outlives this
    // set.
    std::set<std::string_view> not_applicable;
    for (const auto& f : one.findings) {
        if (f.status != Status::NotApplicable) continue;
        not_applicable.insert(f.id);
        // The retention control has its own wording for level 1, tested with the audit log cases.
        // The others share the general sentence.
        if (f.id != "VQN-LOG-03") {
            EXPECT_EQ(f.detail, "Không áp dụng ở cấp độ 1.") << f.id;
        }
    }
    // Comparing whole sets catches both a control wrongly dropped at level 1 and one wrongly kept.
    EXPECT_EQ(not_applicable, (std::set<std::string_view>{"VQN-LOG-03", "VQN-LOG-04", "VQN-RESP-01",
                                                          "VQN-PEN-01", "VQN-TIME-01", "VQN-IMG-01"}));
    // Looping over a data member of the temporary report keeps the whole report alive for the
    // loop. The level is cast when printed because a std::uint8_t would be written as a character.
    for (std::uint8_t level = 3; level <= 5; ++level)
        for (const auto& f : evaluate_controls(level, sound(), {}, kNow).findings)
            EXPECT_NE(f.status, Status::NotApplicable) << f.id << " at " << int(level);

    struct LevelCase {
        std::uint8_t asked, assessed;
    };
    // Levels outside 1 to 5 are clamped to the nearest end: 0 becomes 1, and 9 and 255 become 5. A
    // valid 2 is left alone. Both the scope and the text must use the clamped level.
    for (const LevelCase c : {LevelCase{0, 1}, LevelCase{9, 5}, LevelCase{255, 5}, LevelCase{2, 2}}) {
        const Report r = evaluate_controls(c.asked, sound(), {}, kNow);
        EXPECT_EQ(r.scope, level_scope(c.assessed)) << int(c.asked);
        // Searching backwards from position 0 can only match at the start, so this tests the
        // prefix and leaves the rest of the sentence free to change.
        EXPECT_EQ(
            finding(r, "VQN-SCOPE-01").detail.rfind(fmt::format("Cấp độ {} → nền tảng ", c.assessed), 0), 0u);
    }
    EXPECT_EQ(finding(one, "VQN-SCOPE-01")
                  .detail.rfind("Cấp độ 1 → nền tảng không bắt buộc, phân tách Lô-gic. ", 0),
              0u);
    EXPECT_EQ(finding(evaluate_controls(3, sound(), {}, kNow), "VQN-SCOPE-01")
                  .detail.rfind("Cấp độ 3 → nền tảng Mức 3, ", 0),
              0u);
}

TEST(Evaluation, TheSummaryCountsEveryFindingOnce) {
    ComplianceEvidence ev = sound();
    // Makes the two controls that judge group rules Unknown. Both apply at level 1, which gives
    // the count of 2 below.
    ev.security_groups.reset();
    ev.audit.auto_safe = 1;
    // An attestation made at this very moment with an empty note still counts as attested.
    const Report r = evaluate_controls(1, ev, {{"VQN-MAL-01", {"a", "", kNow}}}, kNow);
    const Summary& s = r.summary;
    EXPECT_EQ(s.total, CONTROLS.size());
    // The statuses must add up to the total, so a finding counted twice or not at all shows here.
    // A new status needs its own counter in this sum.
    EXPECT_EQ(
        s.pass + s.fail + s.warn + s.manual + s.attested + s.expired + s.unknown + s.info + s.not_applicable,
        s.total);
    EXPECT_EQ(s.unknown, 2u);
    EXPECT_EQ(s.attested, 1u);
    EXPECT_EQ(s.info, 1u);
    EXPECT_EQ(s.not_applicable, 6u);
    // The gaps are passed through as gathered: the unread groups lead to Unknown findings but add
    // no entry here.
    EXPECT_EQ(r.gaps, ev.gaps);
    EXPECT_EQ(r.cloud, "lab");
    EXPECT_EQ(r.generated_ms, kNow);
}

}  // namespace
}  // namespace vqn::compliance
