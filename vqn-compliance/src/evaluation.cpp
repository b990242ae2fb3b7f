// The automatic checks of the controls, the manual rule of attestations, the summary and the JSON
// of a report.
#include "vqn-compliance/evaluation.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "core/text.hpp"

namespace vqn::compliance {
namespace {

using nlohmann::json;

// Milliseconds in one day: 24 * 60 * 60 * 1000. The timestamps in this file are in milliseconds,
// so days_since divides by this.
constexpr std::uint64_t kDayMs = 86'400'000;
// Months are counted as a flat 30 days, for log retention and review periods alike, so 12 months
// means 360 days and not 365.
constexpr std::uint64_t kMonthDays = 30;

// What one check or the manual rule decides, before evaluate_controls moves it into the finding. A
// default-constructed one is Unknown, so a result that is never filled in cannot read as a pass.
struct Outcome {
    Status status = Status::Unknown;
    std::string detail;
    std::vector<std::string> evidence;
};

// An empty list gives an empty string. The separator depends on text already being in `out`, so
// empty items at the front add no comma.
std::string joined(const std::vector<std::string>& items) {
    std::string out;
    for (const auto& item : items) {
        if (!out.empty()) out += ", ";
        out += item;
    }
    return out;
}

// Exact, case-sensitive comparison of whole items: "admin" does not match "Admin" or "admin_ro".
bool contains(const std::vector<std::string>& items, std::string_view value) {
    return std::find(items.begin(), items.end(), value) != items.end();
}

// The elapsed days from `from` to `now`, rounded down; 0 for a time in the future.
std::uint64_t days_since(std::uint64_t now, std::uint64_t from) {
    // The values are unsigned, so subtracting without the comparison would wrap to a huge age and
    // turn a slightly future attestation into an expired one. An age of 86,399,999 ms still counts
    // as 0 days.
    return now > from ? (now - from) / kDayMs : 0;
}

// The common result when a source could not be read: Unknown, so that absent data is never
// reported as a pass or a failure. `source` is both the key into the gaps and the name printed in
// the text, so it must equal the key under which the gap was recorded for the specific reason to
// appear.
Outcome missing(const ComplianceEvidence& ev, std::string_view source) {
    auto gap = ev.gaps.find(std::string(source));
    // The view points into the map held by `ev` or at a literal, and is used up by the format call
    // below before either could go away.
    const std::string_view reason = gap != ev.gaps.end() ? std::string_view(gap->second) : "không có dữ liệu";
    return Outcome{Status::Unknown, fmt::format("Không đọc được {}: {}", source, reason), {}};
}

Outcome not_applicable(std::uint8_t level) {
    return Outcome{Status::NotApplicable, fmt::format("Không áp dụng ở cấp độ {}.", level), {}};
}

// ---- exposure of security groups ----

bool open_to_everyone(const RuleFact& rule) {
    // A rule with a remote group admits only members of that group, so it is not open even though
    // it carries no address prefix. This test has to come first, because the next line takes a
    // missing prefix to mean every source.
    if (rule.remote_group_id) return false;
    return !rule.remote_ip_prefix || *rule.remote_ip_prefix == "0.0.0.0/0" ||
           *rule.remote_ip_prefix == "::/0";
}

// Counts the servers that use the group. nullopt means the server list was not read, which
// rule_lines treats differently from a count of 0.
std::optional<std::size_t> servers_using(const SecurityGroupFact& group, const ComplianceEvidence& ev) {
    if (!ev.servers) return std::nullopt;
    // The sum below adds a bool, 0 or 1 per server. A server may list the group by name or by id,
    // and one that lists both is still counted once.
    std::size_t n = 0;
    for (const auto& server : *ev.servers)
        n += contains(server.security_groups, group.name) || contains(server.security_groups, group.id);
    return n;
}

// The lines of the rules `what` names, and whether one of them lies on a group in use (or on one
// whose use is not known).
struct RuleLines {
    // Finished sentences, one per matching rule, which the callers move into the evidence as they
    // are.
    std::vector<std::string> lines;
    // Decides between Fail and Warn in both callers; it has meaning only when `lines` is not
    // empty.
    bool exposed = false;
};

// Walks the rules of each group and keeps the incoming ones open to everyone for which `what`
// returns text; nullopt from `what` skips the rule. `ev.security_groups` is dereferenced without a
// test, so callers must first return missing() when it is absent.
template <class What>
RuleLines rule_lines(const ComplianceEvidence& ev, What what) {
    RuleLines out;
    for (const auto& group : *ev.security_groups) {
        for (const auto& rule : group.rules) {
            if (rule.direction != "ingress" || !open_to_everyone(rule)) continue;
            const std::optional<std::string> text = what(rule);
            if (!text) continue;
            const auto count = servers_using(group, ev);
            // With the server list unread, the line says nothing about attachment instead of
            // claiming 0 servers.
            const std::string attachment = count ? fmt::format(", đang gắn cho {} máy ảo", *count) : "";
            const std::string_view remote = rule.remote_ip_prefix ? std::string_view(*rule.remote_ip_prefix)
                                                                  : std::string_view("mọi nguồn");
            out.lines.push_back(
                fmt::format("security group '{}': {} từ {}{}", group.name, *text, remote, attachment));
            // Unknown use counts as exposed: without the server list an open rule gives Fail, not
            // the milder Warn kept for groups known to be unattached. One exposed rule is enough
            // for the whole result.
            if (!count || *count >= 1) out.exposed = true;
        }
    }
    return out;
}

// "6" is the IP protocol number of TCP, since a rule may hold the number in place of the name.
// Only the name is compared without regard to case.
bool carries_tcp(const std::string& protocol) {
    return protocol == "any" || protocol == "6" || nalvo::core::text::ascii_iequal(protocol, "tcp");
}

// Names the listed services whose port falls within the rule's range. `rule.protocol` must be set,
// which check_sensitive_ports makes sure of before calling.
std::vector<std::string> sensitive_services(const RuleFact& rule) {
    std::vector<std::string> out;
    if (!carries_tcp(*rule.protocol)) return out;
    for (const auto& row : SENSITIVE_PORTS) {
        // Both bounds are inclusive and a missing one leaves that side open. With 3000 to 4000 a
        // row for port 3306 is kept; with only a minimum of 3000 a row for port 22 is dropped and
        // one for 5432 is kept.
        if (rule.port_range_min && row.port < *rule.port_range_min) continue;
        if (rule.port_range_max && row.port > *rule.port_range_max) continue;
        out.emplace_back(row.name);
    }
    return out;
}

// Looks for rules that open listed ports by an explicit range. No match is Pass, a match on a
// group in use or of unknown use is Fail, and matches only on unattached groups are Warn.
Outcome check_sensitive_ports(const ComplianceEvidence& ev) {
    if (!ev.security_groups) return missing(ev, "security_groups");
    RuleLines found = rule_lines(ev, [](const RuleFact& rule) -> std::optional<std::string> {
        // The protocol test protects the dereference in sensitive_services. Rules with no protocol
        // are reported by check_open_everything, as are "tcp" and "udp" rules with neither bound,
        // so one rule does not appear under both checks.
        if (!rule.protocol || (!rule.port_range_min && !rule.port_range_max)) return std::nullopt;
        const auto services = sensitive_services(rule);
        if (services.empty()) return std::nullopt;
        return fmt::format("mở {}", joined(services));
    });
    if (found.lines.empty())
        return Outcome{Status::Pass, "Không có cổng quản trị/cơ sở dữ liệu nào mở cho mọi nguồn.", {}};
    if (found.exposed) {
        // The count is taken before `found.lines` is moved into the outcome.
        std::string detail = fmt::format("{} quy tắc mở cổng nhạy cảm ra mọi nguồn.", found.lines.size());
        return Outcome{Status::Fail, std::move(detail), std::move(found.lines)};
    }
    return Outcome{Status::Warn, "Có quy tắc mở cổng nhạy cảm nhưng security group chưa gắn cho máy ảo nào.",
                   std::move(found.lines)};
}

// Looks for rules that limit neither protocol nor port, with the same Pass, Fail and Warn split as
// check_sensitive_ports.
Outcome check_open_everything(const ComplianceEvidence& ev) {
    if (!ev.security_groups) return missing(ev, "security_groups");
    RuleLines found = rule_lines(ev, [](const RuleFact& rule) -> std::optional<std::string> {
        // A rule without a protocol is reported whatever its port bounds say. This returns before
        // the comparisons below, which dereference the protocol.
        if (!rule.protocol) return std::string("cho phép mọi giao thức, mọi cổng");
        if ((*rule.protocol == "tcp" || *rule.protocol == "udp") && !rule.port_range_min &&
            !rule.port_range_max)
            return fmt::format("cho phép {} mọi cổng", *rule.protocol);
        return std::nullopt;
    });
    if (found.lines.empty()) return Outcome{Status::Pass, "Không có quy tắc mở toàn bộ từ mọi nguồn.", {}};
    if (found.exposed)
        return Outcome{Status::Fail, "Có quy tắc cho phép toàn bộ lưu lượng vào từ mọi nguồn.",
                       std::move(found.lines)};
    return Outcome{Status::Warn, "Có quy tắc mở toàn bộ nhưng chưa gắn cho máy ảo nào.",
                   std::move(found.lines)};
}

// ---- network and endpoints ----

Outcome check_zoning(const ComplianceEvidence& ev) {
    // An unread list is Unknown, while a list that was read but is empty goes on and ends as Warn
    // with zero counts.
    if (!ev.networks) return missing(ev, "networks");
    std::size_t external = 0;
    std::vector<std::string> internal;
    for (const auto& n : *ev.networks) {
        if (n.external) {
            ++external;
        } else {
            internal.push_back(n.name);
        }
    }
    std::vector<std::string> evidence{
        fmt::format("{} mạng ngoài, {} mạng nội bộ: {}", external, internal.size(), joined(internal))};
    // Only internal networks count towards separation: one external and two internal networks
    // pass, three external and one internal give Warn. The external count appears in the evidence
    // alone.
    if (internal.size() >= 2)
        return Outcome{Status::Pass, "Có nhiều vùng mạng nội bộ tách biệt.", std::move(evidence)};
    return Outcome{
        Status::Warn,
        "Hạ tầng chỉ có một mạng nội bộ: chưa tách vùng máy chủ ứng dụng, cơ sở dữ liệu, quản trị.",
        std::move(evidence)};
}

// Lists servers reachable through a floating address or through a direct place on an external
// network. A hit is Warn and not Fail, because such a server may rightly sit at the edge and
// someone has to confirm it.
Outcome check_public_addresses(const ComplianceEvidence& ev) {
    if (!ev.servers) return missing(ev, "servers");
    std::vector<std::string> external_names;
    // The network list is optional here. Without it the external names stay empty, so servers are
    // found by floating address only and the check still gives a result.
    if (ev.networks)
        for (const auto& n : *ev.networks)
            if (n.external) external_names.push_back(n.name);
    std::vector<std::string> lines;
    for (const auto& server : *ev.servers) {
        std::string reason;
        // The floating address is looked at first, so a server that has one and also sits on an
        // external network yields a single line, and `lines.size()` remains a count of servers.
        if (!server.floating.empty()) {
            reason = fmt::format("floating IP {}", joined(server.floating));
        } else if (std::any_of(server.networks.begin(), server.networks.end(),
                               [&](const std::string& name) { return contains(external_names, name); })) {
            reason = "nằm trên mạng ngoài";
        } else {
            continue;
        }
        lines.push_back(fmt::format("{} ({}): {}", server.name, server.status, reason));
    }
    if (lines.empty())
        return Outcome{Status::Pass,
                       fmt::format("Không máy ảo nào có địa chỉ công khai ({} máy ảo).", ev.servers->size()),
                       {}};
    std::string detail =
        fmt::format("{} máy ảo có địa chỉ công khai: xác nhận đúng là vùng DMZ/biên.", lines.size());
    return Outcome{Status::Warn, std::move(detail), std::move(lines)};
}

Outcome check_encrypted_endpoints(const ComplianceEvidence& ev) {
    // The endpoints are a plain list with no separate "not read" state, so an empty one is taken
    // as missing data. Otherwise zero endpoints would pass as all encrypted.
    if (ev.public_endpoints.empty()) return missing(ev, "service catalog");
    std::vector<std::string> lines;
    for (const auto& e : ev.public_endpoints)
        if (!e.url.starts_with("https://")) lines.push_back(fmt::format("{}: {}", e.service_type, e.url));
    if (lines.empty())
        return Outcome{
            Status::Pass, fmt::format("{} endpoint đều dùng HTTPS.", ev.public_endpoints.size()), {}};
    // For example, 2 plain endpoints out of 9 read "2/9". One is enough for Fail.
    std::string detail =
        fmt::format("{}/{} endpoint chưa mã hoá (HTTP).", lines.size(), ev.public_endpoints.size());
    return Outcome{Status::Fail, std::move(detail), std::move(lines)};
}

Outcome check_diagram(const ComplianceEvidence& ev) {
    // Absent means the topology was not read and gives Unknown; a count of 0 means it was read and
    // held nothing, which gives Warn.
    if (!ev.diagram_components) return missing(ev, "topology");
    if (*ev.diagram_components == 0)
        return Outcome{Status::Warn, "Sơ đồ rỗng: chưa đọc được tài nguyên nào.", {}};
    return Outcome{
        Status::Pass, fmt::format("Sơ đồ sinh từ hạ tầng thật: {} thành phần.", *ev.diagram_components), {}};
}

// ---- identity ----

Outcome check_least_privilege(const ComplianceEvidence& ev) {
    if (!ev.token) return missing(ev, "identity");
    const TokenFacts& t = *ev.token;
    std::vector<std::string> evidence{
        fmt::format("tài khoản {} · project {} · vai trò: {}", t.user, t.project, joined(t.roles))};
    // Looks for the exact role name "admin" among the roles of the token in use. Finding it is
    // Warn, not Fail.
    if (contains(t.roles, "admin"))
        return Outcome{Status::Warn, "Nalvo đang vận hành bằng tài khoản có vai trò admin.",
                       std::move(evidence)};
    return Outcome{Status::Pass, "Tài khoản vận hành không có vai trò admin.", std::move(evidence)};
}

Outcome check_second_factor(const ComplianceEvidence& ev) {
    if (!ev.token) return missing(ev, "identity");
    const TokenFacts& t = *ev.token;
    std::vector<std::string> evidence{fmt::format("phương thức xác thực: {}", joined(t.methods))};
    // More than one method counts as a second factor whatever the methods are; a single method
    // counts only if it is one of the three named. So ["password"] does not, while ["password",
    // "totp"] and ["application_credential"] do.
    const bool second = t.methods.size() > 1 || contains(t.methods, "totp") ||
                        contains(t.methods, "mapped") || contains(t.methods, "application_credential");
    if (second)
        return Outcome{Status::Pass, "Xác thực có yếu tố thứ hai hoặc thông tin xác thực ứng dụng.",
                       std::move(evidence)};
    // Reached only without a second factor. The role then decides: ["password"] with "admin" is
    // Fail, and the same login without that role is Pass.
    if (contains(t.roles, "admin"))
        return Outcome{Status::Fail, "Tài khoản có vai trò admin chỉ xác thực bằng mật khẩu.",
                       std::move(evidence)};
    return Outcome{Status::Pass, "Tài khoản không có quyền quản trị; MFA bắt buộc với tài khoản quản trị.",
                   std::move(evidence)};
}

// ---- the audit log and the agent ----

Outcome check_change_approval(const ComplianceEvidence& ev, std::uint8_t level) {
    const AuditFacts& a = ev.audit;
    if (!a.present) return Outcome{Status::Warn, "Chưa có nhật ký kiểm toán (chưa có thao tác nào).", {}};
    std::vector<std::string> evidence{fmt::format(
        "thay đổi đã chạy: {} duyệt từng lần, {} tin cậy trong phiên, {} không qua duyệt; {} bị từ chối",
        a.approved, a.trusted, a.auto_safe, a.blocked)};
    // Tested before the trusted count, so one unapproved change gives Fail at every level, even
    // where the next test would only warn.
    if (a.auto_safe > 0)
        return Outcome{Status::Fail, "Có thay đổi hạ tầng chạy mà không có quyết định duyệt.",
                       std::move(evidence)};
    // Session-wide trust matters only at levels 4 and 5: the same 3 trusted changes pass at level
    // 3 and give Warn at level 4.
    if (level >= 4 && a.trusted > 0)
        return Outcome{
            Status::Warn,
            "Có thay đổi được duyệt theo cơ chế tin cậy trong phiên; cấp độ 4-5 nên duyệt từng thao tác.",
            std::move(evidence)};
    return Outcome{Status::Pass, "Mọi thay đổi hạ tầng đều có quyết định duyệt và được ghi nhật ký.",
                   std::move(evidence)};
}

// Takes no evidence and returns the same Pass each time. The text describes how the agent behaves,
// so a change to that behaviour does not show up here by itself.
Outcome check_agent_safeguards() {
    return Outcome{
        Status::Pass,
        "Thao tác rủi ro cao luôn chờ người duyệt; Plan mode chặn mọi thao tác ghi; mọi lệnh vào nhật ký.",
        {}};
}

Outcome check_record_fields(const ComplianceEvidence& ev) {
    const AuditFacts& a = ev.audit;
    // Without the test for zero records the comparison below would be 0 == 0 and an empty log
    // would pass.
    if (!a.present || a.records == 0)
        return Outcome{Status::Warn, "Chưa có bản ghi kiểm toán để kiểm tra.", {}};
    std::vector<std::string> evidence{fmt::format("{} bản ghi; có tác nhân: {}; có địa chỉ nguồn: {}",
                                                  a.records, a.with_actor, a.with_source)};
    if (a.with_actor == a.records && a.with_source == a.records)
        return Outcome{Status::Pass, "Mọi bản ghi có thời điểm, tác nhân, địa chỉ nguồn, hành vi và kết quả.",
                       std::move(evidence)};
    // Some records name an actor but the set is incomplete: 10 records with 7 actors and 5 sources
    // give Warn. If no record has an actor, the result falls through to Fail.
    if (a.with_actor > 0)
        return Outcome{Status::Warn,
                       "Một phần bản ghi (thường là bản ghi cũ) thiếu tác nhân hoặc địa chỉ nguồn.",
                       std::move(evidence)};
    return Outcome{Status::Fail, "Bản ghi thiếu tác nhân và địa chỉ nguồn.", std::move(evidence)};
}

// Grades the hash chain from worst to best, and the order of the tests matters: a broken chain,
// then an anchor mismatch, then no hashed records, then no anchors, and only then an intact log.
// Moving a later test up would hide a failure behind a warning.
Outcome check_tamper_evidence(const ComplianceEvidence& ev, std::uint8_t level) {
    if (!ev.audit.chain) return Outcome{Status::Warn, "Chưa có nhật ký kiểm toán.", {}};
    const ChainCheck& c = *ev.audit.chain;
    std::vector<std::string> evidence{
        fmt::format("{} bản ghi trong chuỗi băm, {} bản ghi cũ chưa có băm", c.verified, c.legacy)};
    // The line about anchors is left out when they were not checked at all; a check that found
    // none still prints 0.
    if (c.anchors_checked) evidence.push_back(fmt::format("{} mốc neo", *c.anchors_checked));
    if (c.broken_line)
        return Outcome{Status::Fail,
                       fmt::format("Chuỗi băm gãy tại dòng {}: nhật ký đã bị sửa hoặc xoá.", *c.broken_line),
                       std::move(evidence)};
    if (c.anchor_mismatch_seq)
        return Outcome{Status::Fail,
                       fmt::format("Mốc neo #{} không còn khớp: phần cuối nhật ký đã bị cắt bỏ hoặc sửa.",
                                   *c.anchor_mismatch_seq),
                       std::move(evidence)};
    // Older records without hashes count as `legacy`, not `verified`, so a log made only of those
    // ends here with Warn.
    if (c.verified == 0) return Outcome{Status::Warn, "Nhật ký chưa có chuỗi băm.", std::move(evidence)};
    // No anchor checked is no anchor at all: a cut tail would go unseen either way.
    if (!c.anchors_checked || *c.anchors_checked == 0)
        return Outcome{
            Status::Warn,
            "Chuỗi băm nguyên vẹn nhưng chưa có mốc neo: không phát hiện được việc cắt bỏ phần cuối.",
            std::move(evidence)};
    // Level 5 does not reach Pass in this check: even with everything matching, the anchors still
    // have to be copied to an outside system, which the evidence does not record.
    if (level == 5)
        return Outcome{
            Status::Warn,
            "Chuỗi băm và mốc neo khớp. Mức 5: đồng bộ mốc neo (/api/compliance/anchor) ra hệ thống ngoài "
            "quyền vận hành.",
            std::move(evidence)};
    return Outcome{Status::Pass, "Chuỗi băm SHA-256 nguyên vẹn và khớp mốc neo.", std::move(evidence)};
}

Outcome check_retention(const ComplianceEvidence& ev, std::uint8_t level, std::uint64_t now_ms) {
    // No value means the level sets no retention period, which gives NotApplicable even when there
    // is no log.
    const auto months = log_retention_months(level);
    if (!months) return Outcome{Status::NotApplicable, "Cấp độ 1 không quy định thời gian lưu nhật ký.", {}};
    if (!ev.audit.first_ts_ms) return Outcome{Status::Warn, "Chưa có nhật ký kiểm toán.", {}};
    const std::uint64_t age = days_since(now_ms, *ev.audit.first_ts_ms);
    // Widened to 64 bits before multiplying. A requirement of 12 months becomes 360 days.
    const std::uint64_t required = std::uint64_t{*months} * kMonthDays;
    std::vector<std::string> evidence{
        fmt::format("bản ghi cũ nhất cách đây {} ngày; dung lượng {} KB", age, ev.audit.bytes / 1024)};
    // Both outcomes from here on are Pass and differ only in text: a log younger than the period
    // is still accumulating and is not held against the system. At 100 days of a required 360 the
    // text shows "100/360".
    if (age >= required)
        return Outcome{Status::Pass, fmt::format("Nhật ký đã lưu đủ {} tháng.", *months),
                       std::move(evidence)};
    return Outcome{
        Status::Pass,
        fmt::format("Nalvo không tự xoá nhật ký; đang tích luỹ ({}/{} ngày) tới mức tối thiểu {} tháng.", age,
                    required, *months),
        std::move(evidence)};
}

Outcome check_monitoring(const ComplianceEvidence& ev, std::uint64_t now_ms) {
    std::vector<std::string> evidence{
        fmt::format("{} mẫu, chu kỳ {} giây", ev.metrics_samples, ev.metrics_interval_s)};
    // A reported collector error wins over freshness, so recent samples do not hide it.
    if (ev.metrics_error)
        return Outcome{Status::Warn, fmt::format("Bộ thu thập chỉ số đang lỗi: {}", *ev.metrics_error),
                       std::move(evidence)};
    // Saturating: an interval read from outside cannot wrap the window into a small one.
    const std::uint64_t interval = std::max<std::uint64_t>(ev.metrics_interval_s, 1);
    // The window is three intervals in milliseconds: 60 seconds give 180,000 ms. The bound is
    // divided rather than the product tested, because an overflowed product would already have
    // wrapped.
    const std::uint64_t window = interval > UINT64_MAX / 3000 ? UINT64_MAX : 3 * interval * 1000;
    // No sample at all is not fresh. A sample stamped later than `now_ms` gets age 0 and is fresh,
    // which also keeps the unsigned subtraction from wrapping. An age equal to the window still
    // passes.
    const bool fresh = ev.last_sample_ts_ms &&
                       (now_ms > *ev.last_sample_ts_ms ? now_ms - *ev.last_sample_ts_ms : 0) <= window;
    if (fresh)
        return Outcome{Status::Pass, "Bộ thu thập chỉ số đang chạy, dữ liệu mới.", std::move(evidence)};
    return Outcome{Status::Warn, "Chưa có mẫu chỉ số mới.", std::move(evidence)};
}

// ---- storage, inventory and images ----

Outcome check_backups(const ComplianceEvidence& ev) {
    if (!ev.volumes) return missing(ev, "volumes");
    // Comes before the backup list is looked at: with no volumes there is nothing to back up, so
    // an unread backup list does not matter.
    if (ev.volumes->empty()) return Outcome{Status::NotApplicable, "Chưa có ổ đĩa dữ liệu (Cinder).", {}};
    if (!ev.backups) return missing(ev, "backups");
    // Only the total is compared; backups are not matched to individual volumes. With a count of 0
    // the evidence lists every volume.
    if (*ev.backups == 0) {
        std::vector<std::string> lines;
        for (const auto& v : *ev.volumes) lines.push_back(fmt::format("{} ({})", v.name, v.id));
        return Outcome{Status::Fail,
                       fmt::format("{} ổ đĩa nhưng chưa có bản sao lưu nào.", ev.volumes->size()),
                       std::move(lines)};
    }
    return Outcome{
        Status::Pass, fmt::format("{} ổ đĩa, {} bản sao lưu.", ev.volumes->size(), *ev.backups), {}};
}

Outcome check_storage_encryption(const ComplianceEvidence& ev, std::uint8_t level) {
    if (!ev.volumes) return missing(ev, "volumes");
    // Zero volumes must be caught here, or the empty `lines` below would read as all volumes
    // encrypted.
    if (ev.volumes->empty()) return Outcome{Status::NotApplicable, "Chưa có ổ đĩa dữ liệu (Cinder).", {}};
    std::vector<std::string> lines;
    for (const auto& v : *ev.volumes)
        if (!v.encrypted) lines.push_back(fmt::format("{} ({})", v.name, v.id));
    const std::size_t total = ev.volumes->size();
    if (lines.empty()) return Outcome{Status::Pass, fmt::format("{} ổ đĩa đều mã hoá.", total), {}};
    // Unencrypted volumes are Fail at levels 4 and 5 and Warn below. Reading `lines.size()` beside
    // the move is well defined, because braced initialisers are evaluated left to right and the
    // text is built first.
    if (level >= 4)
        return Outcome{Status::Fail, fmt::format("{}/{} ổ đĩa chưa mã hoá.", lines.size(), total),
                       std::move(lines)};
    std::string detail =
        fmt::format("{}/{} ổ đĩa chưa mã hoá; bắt buộc nếu chứa dữ liệu quan trọng.", lines.size(), total);
    return Outcome{Status::Warn, std::move(detail), std::move(lines)};
}

// Prints "?" for a list that was not read, so that the inventory text does not present it as 0
// items.
template <class List>
std::string count_or_unknown(const std::optional<List>& list) {
    return list ? std::to_string(list->size()) : std::string("?");
}

// Reports resources that may have no owner. Each source adds its lines only if it was read, so a
// partial reading still gives a result.
Outcome check_inventory(const ComplianceEvidence& ev) {
    std::vector<std::string> lines;
    if (ev.floating_ips) {
        std::vector<std::string> loose;
        for (const auto& f : *ev.floating_ips)
            if (!f.attached) loose.push_back(f.address);
        if (!loose.empty()) lines.push_back(fmt::format("floating IP chưa gắn: {}", joined(loose)));
    }
    if (ev.volumes) {
        // A volume is loose only if it is unattached and its status is "available"; an unattached
        // volume in another state, for example one still being created, is not listed.
        std::vector<std::string> loose;
        for (const auto& v : *ev.volumes)
            if (!v.attached && v.status == "available") loose.push_back(v.name);
        if (!loose.empty()) lines.push_back(fmt::format("ổ đĩa không gắn máy ảo: {}", joined(loose)));
    }
    if (ev.ports_down && *ev.ports_down > 0)
        lines.push_back(fmt::format("{} port không hoạt động", *ev.ports_down));
    const std::string inventory =
        fmt::format("Kiểm kê: {} máy ảo, {} network, {} ổ đĩa.", count_or_unknown(ev.servers),
                    count_or_unknown(ev.networks), count_or_unknown(ev.volumes));
    // Unknown only when floating addresses and servers are both absent. If one was read the check
    // goes on, and the other shows as missing through "?" or a lack of lines.
    if (!ev.floating_ips && !ev.servers) return missing(ev, "floating_ips");
    if (!lines.empty())
        return Outcome{Status::Warn, fmt::format("{} Có tài nguyên có thể vô chủ cần xác nhận.", inventory),
                       std::move(lines)};
    return Outcome{Status::Pass, fmt::format("{} Không có tài nguyên vô chủ.", inventory), {}};
}

Outcome check_signed_images(const ComplianceEvidence& ev) {
    if (!ev.images) return missing(ev, "images");
    std::size_t shared = 0;
    std::vector<std::string> lines;
    for (const auto& image : *ev.images) {
        // Only images offered beyond their own project are judged. Others are skipped before
        // `shared` is raised, so they affect neither the total nor the result.
        if (image.visibility != "public" && image.visibility != "community") continue;
        ++shared;
        if (!image.has_signature) lines.push_back(fmt::format("{} ({})", image.name, image.visibility));
    }
    // Separates "nothing shared" from "all signed": `lines` is empty in both cases, and only the
    // count tells them apart.
    if (shared == 0) return Outcome{Status::Pass, "Không có ảnh dùng chung.", {}};
    if (lines.empty())
        return Outcome{Status::Pass, fmt::format("{} ảnh dùng chung đều có chữ ký số.", shared), {}};
    std::string detail = fmt::format("{}/{} ảnh dùng chung chưa có chữ ký số.", lines.size(), shared);
    return Outcome{Status::Warn, std::move(detail), std::move(lines)};
}

// States what the level demands and judges nothing, hence Info. A level without a platform level
// prints that none is required.
Outcome check_scope(std::uint8_t level) {
    const Scope scope = level_scope(level);
    const std::string platform =
        scope.platform_level ? fmt::format("Mức {}", *scope.platform_level) : std::string("không bắt buộc");
    return Outcome{Status::Info,
                   fmt::format("Cấp độ {} → nền tảng {}, phân tách {}. {}", level, platform, scope.separation,
                               scope.cloud_applicability),
                   {}};
}

// Maps a control's check number to its function. The numbers are the link between the control
// table and this switch, so changing one here without the table runs the wrong check for that
// control.
Outcome run_check(std::uint8_t check, std::uint8_t level, const ComplianceEvidence& ev,
                  std::uint64_t now_ms) {
    switch (check) {
        case 0:
            return check_scope(level);
        case 1:
            return check_sensitive_ports(ev);
        case 2:
            return check_open_everything(ev);
        case 3:
            return check_zoning(ev);
        case 4:
            return check_public_addresses(ev);
        case 5:
            return check_encrypted_endpoints(ev);
        case 6:
            return check_diagram(ev);
        case 7:
            return check_least_privilege(ev);
        case 8:
            return check_second_factor(ev);
        case 9:
            return check_change_approval(ev, level);
        case 10:
            return check_agent_safeguards();
        case 11:
            return check_record_fields(ev);
        case 12:
            return check_tamper_evidence(ev, level);
        case 13:
            return check_retention(ev, level, now_ms);
        case 14:
            return check_monitoring(ev, now_ms);
        case 15:
            return check_backups(ev);
        case 16:
            return check_storage_encryption(ev, level);
        case 17:
            return check_inventory(ev);
        case 18:
            return check_signed_images(ev);
        // A number with no case becomes Unknown with empty text, so the control shows as not
        // assessed and does not pass.
        default:
            return Outcome{Status::Unknown, "", {}};
    }
}

// The manual rule: the control's attestation against its review period.
Outcome manual_outcome(const Control& control, const AttestationMap& attestations, std::uint64_t now_ms,
                       std::optional<Attestation>& attestation) {
    // No entry for the control gives Manual and leaves `attestation` unset.
    auto found = attestations.find(std::string(control.id));
    if (found == attestations.end())
        return Outcome{Status::Manual, "Chưa có xác nhận của người phụ trách.", {}};
    // Handed back before the age is judged, so an expired finding also carries the attestation
    // that ran out.
    attestation = found->second;
    const std::uint64_t days = days_since(now_ms, found->second.at_ms);
    // The last day is included: with a period of 6 months an attestation is valid through day 180
    // and expired from day 181.
    if (days <= std::uint64_t{control.review_months} * kMonthDays)
        return Outcome{
            Status::Attested,
            fmt::format("Xác nhận cách đây {} ngày (chu kỳ {} tháng).", days, control.review_months),
            {}};
    return Outcome{
        Status::Expired,
        fmt::format("Xác nhận cách đây {} ngày, quá chu kỳ rà soát {} tháng.", days, control.review_months),
        {}};
}

// Below its lowest level, or when none of its references into the standard exists at the level.
bool applies(const Control& control, std::uint8_t level, const std::vector<RefOut>& refs) {
    if (level < control.min_level) return false;
    // Looks at the control's own references, before resolution. The resolved list cannot answer
    // this, because there a reference that does not exist at the level looks the same as one never
    // written.
    const bool names_standard = std::any_of(control.refs.begin(), control.refs.end(), [](const StaticRef& r) {
        return !std::holds_alternative<DraftRef>(r);
    });
    // A control that cites only drafts, or nothing, has no clause that could be absent at a level,
    // so its lowest level alone decides.
    if (!names_standard) return true;
    // `refs` must have been resolved for this same level. One surviving reference into the
    // standard is enough.
    return std::any_of(refs.begin(), refs.end(), [](const RefOut& r) { return r.std_name == STANDARD_NAME; });
}

// Called once per finding with its final status. Each status has its own counter, so `total`
// equals the sum of the others.
void count(Summary& s, Status status) {
    ++s.total;
    switch (status) {
        case Status::Fail:
            ++s.fail;
            break;
        case Status::Warn:
            ++s.warn;
            break;
        case Status::Manual:
            ++s.manual;
            break;
        case Status::Expired:
            ++s.expired;
            break;
        case Status::Unknown:
            ++s.unknown;
            break;
        case Status::Pass:
            ++s.pass;
            break;
        case Status::Attested:
            ++s.attested;
            break;
        case Status::Info:
            ++s.info;
            break;
        case Status::NotApplicable:
            ++s.not_applicable;
            break;
    }
}

json string_array(const std::vector<std::string>& items) {
    // Starting from an explicit array makes an empty list come out as [] and not null.
    json out = json::array();
    for (const auto& item : items) out.push_back(item);
    return out;
}

}  // namespace

// The fixed words written to the JSON, so renaming one changes the output for its readers.
// summary_json uses the same words as its keys.
std::string_view status_name(Status status) {
    switch (status) {
        case Status::Fail:
            return "fail";
        case Status::Warn:
            return "warn";
        case Status::Manual:
            return "manual";
        case Status::Expired:
            return "expired";
        case Status::Unknown:
            return "unknown";
        case Status::Pass:
            return "pass";
        case Status::Attested:
            return "attested";
        case Status::Info:
            return "info";
        case Status::NotApplicable:
            return "not_applicable";
    }
    // Reached only by a value outside the enumerators. The switch has no default, which lets the
    // compiler warn when a new status is not handled.
    return "unknown";
}

// The Vietnamese wording for people. The JSON built in this file carries status_name instead.
std::string_view status_label(Status status) {
    switch (status) {
        case Status::Fail:
            return "Không đạt";
        case Status::Warn:
            return "Cần xem xét";
        case Status::Manual:
            return "Chờ xác nhận";
        case Status::Expired:
            return "Quá hạn rà soát";
        case Status::Unknown:
            return "Chưa đánh giá được";
        case Status::Pass:
            return "Đạt";
        case Status::Attested:
            return "Đã xác nhận";
        case Status::Info:
            return "Thông tin";
        case Status::NotApplicable:
            return "Không áp dụng";
    }
    return "Chưa đánh giá được";
}

bool is_open(Status status) {
    // Depends on the order in which the statuses are declared: everything up to and including
    // Unknown is open. Moving an enumerator across Unknown, or adding one before it, changes the
    // answer.
    return static_cast<std::uint8_t>(status) <= static_cast<std::uint8_t>(Status::Unknown);
}

// Limits the value while it is still 64 bits wide, then narrows it. Narrowing first would turn 257
// into 1, while this gives 5; 0 becomes 1.
std::uint8_t clamp_level(std::uint64_t level) {
    return static_cast<std::uint8_t>(std::clamp<std::uint64_t>(level, 1, 5));
}

// Builds one finding per control, in table order, and includes those that do not apply so that the
// report stays complete. The time is passed in and never read from a clock, so equal inputs give
// equal results.
Report evaluate_controls(std::uint8_t level_asked, const ComplianceEvidence& ev,
                         const AttestationMap& attestations, std::uint64_t now_ms) {
    const std::uint8_t level = clamp_level(level_asked);
    Report report;
    report.standard = STANDARD_NAME;
    report.cloud_standard = CLOUD_STANDARD_NAME;
    report.scope = level_scope(level);
    report.generated_ms = now_ms;
    report.cloud = ev.cloud;
    report.gaps = ev.gaps;
    report.findings.reserve(CONTROLS.size());
    for (const Control& control : CONTROLS) {
        Finding f;
        f.id = control.id;
        f.title = control.title;
        f.goal = control.goal;
        f.phases = control.phases;
        f.method = control.method;
        f.severity = control.severity;
        f.remediation = control.remediation;
        // Resolved before the status is decided, because applies() looks at which references
        // remain at this level.
        f.refs = resolve_refs(level, control.refs);
        // Only controls of the Manual method show a review period. One that is judged by hand
        // because it has no check number does not.
        if (control.method == Method::Manual) f.review_months = control.review_months;
        Outcome outcome;
        // Applicability comes first, so an attestation or a failing check has no effect on a
        // control outside the level.
        if (!applies(control, level, f.refs)) {
            outcome = not_applicable(level);
        } else if (control.check == kNoCheck || control.method == Method::Manual) {
            // Used when there is no check number, and also for a Manual control that has one: the
            // method wins and the check is not run.
            outcome = manual_outcome(control, attestations, now_ms, f.attestation);
        } else {
            outcome = run_check(control.check, level, ev, now_ms);
            // A low-severity control cannot fail, only warn. The status is lowered before it is
            // stored and counted, so the finding and the summary agree.
            if (control.severity == Severity::Low && outcome.status == Status::Fail)
                outcome.status = Status::Warn;
        }
        f.status = outcome.status;
        f.detail = std::move(outcome.detail);
        f.evidence = std::move(outcome.evidence);
        // Must stay after the status is final and before `f` is moved into the report.
        count(report.summary, f.status);
        report.findings.push_back(std::move(f));
    }
    return report;
}

json finding_json(const Finding& f) {
    json phases = json::array();
    for (Phase p : f.phases) phases.push_back(phase_name(p));
    json refs = json::array();
    for (const auto& r : f.refs) refs.push_back(ref_json(r));
    // A braced list of pairs that each start with a string becomes a JSON object. Its keys are
    // kept sorted by the library, so the order written here does not reach the output.
    json out = {
        {"id", f.id},
        {"title", f.title},
        {"goal", f.goal},
        {"phases", std::move(phases)},
        {"method", method_name(f.method)},
        {"severity", severity_name(f.severity)},
        {"status", status_name(f.status)},
        {"detail", f.detail},
        {"evidence", string_array(f.evidence)},
        {"remediation", f.remediation},
        {"refs", std::move(refs)},
    };
    // These two keys are left out when there is no value, not written as null, so readers must
    // test for their presence.
    if (f.attestation) out["attestation"] = serialize_attestation(*f.attestation);
    if (f.review_months) out["review_months"] = *f.review_months;
    return out;
}

json summary_json(const Summary& s) {
    return json{{"attested", s.attested}, {"expired", s.expired}, {"fail", s.fail},
                {"info", s.info},         {"manual", s.manual},   {"not_applicable", s.not_applicable},
                {"pass", s.pass},         {"total", s.total},     {"unknown", s.unknown},
                {"warn", s.warn}};
}

json report_json(const Report& r) {
    // Findings keep the order of the report; with none, the value is an empty array.
    json findings = json::array();
    for (const auto& f : r.findings) findings.push_back(finding_json(f));
    // Made an object from the start, so a run without gaps gives {} and not null.
    json gaps = json::object();
    for (const auto& [key, text] : r.gaps) gaps[key] = text;
    return json{
        {"cloud", r.cloud},        {"cloud_standard", r.cloud_standard}, {"findings", std::move(findings)},
        {"gaps", std::move(gaps)}, {"generated_ms", r.generated_ms},     {"scope", scope_json(r.scope)},
        {"standard", r.standard},  {"summary", summary_json(r.summary)},
    };
}

}  // namespace vqn::compliance
