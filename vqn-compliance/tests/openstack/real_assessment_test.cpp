// The assessment of a fresh project against the real Keystone, Neutron, Nova, Glance and Cinder:
// what the member user made there shows as findings, what admin made in its own project does not,
// and the member and admin tokens are judged as what they are.
#include <gtest/gtest.h>

#include "lab.hpp"
#include "services.hpp"
#include "vqn-compliance/report.hpp"
#include "vqn-openstack/identity.hpp"
#include "vqn-openstack/writes.hpp"

namespace vqn::compliance {
namespace {

using nlohmann::json;
using openstack::OpenStackClient;
using openstack::RealServices;
using openstack::unique_name;
using openstack::testing::run;
using Strings = std::vector<std::string>;

// Unwraps a result, or records the service's full error and returns null. The failure is
// non-fatal, but taking an id from that null throws a JSON type error, so the test ends at the
// first resource whose id it needs.
json made(openstack::Result<json> r) {
    EXPECT_TRUE(r) << r.error().full();
    return r.value_or(json());
}

// Answers wrap the resource under its kind, as {"port": {"id": ...}}. The wrapper key must be
// there, since a const lookup does not check for it; a missing "id" gives an empty string.
std::string id_of(const json& answer, const char* key) {
    return answer[key].value("id", "");
}

// A failed delete is recorded without stopping, so the remaining deletes still run.
void drop(OpenStackClient& client, const std::string& service, const std::string& path) {
    auto done = run(openstack::service_delete(client, service, path));
    if (!done) ADD_FAILURE() << path << ": " << done.error().full();
}

// Returns a reference into the report, so the report must outlive it. A call on a temporary report
// is fine only when the result is used within the same expression, as the status checks do. An
// unknown id throws and thereby fails the test with its name.
const Finding& finding(const Report& report, std::string_view id) {
    for (const auto& f : report.findings)
        if (f.id == id) return f;
    throw std::runtime_error("no finding " + std::string(id));
}

// Compares the whole line, for evidence whose text is fully known beforehand.
bool has_line(const Finding& f, const std::string& line) {
    return std::find(f.evidence.begin(), f.evidence.end(), line) != f.evidence.end();
}

// For lines whose tail the cloud decides, such as the address of a floating IP.
bool has_line_starting(const Finding& f, const std::string& start) {
    return std::any_of(f.evidence.begin(), f.evidence.end(),
                       [&](const std::string& l) { return l.starts_with(start); });
}

// Takes the rule by value, so one template serves several groups and stays without a group id
// itself.
json in_group(json rule, const std::string& group) {
    rule["security_group_id"] = group;
    return rule;
}

class RealAssessment : public RealServices {
protected:
    // Each assessment gets a state of its own, so a later call sees the project as it then is. run
    // finishes the task before the local state goes out of scope.
    Report assess(std::shared_ptr<OpenStackClient> client, std::uint8_t level) {
        ComplianceState state(nalvo::testing::test_runtime());
        state.evidence.cloud_label = "lab";
        state.evidence.cloud = std::move(client);
        return run(build_compliance_report(state, level));
    }
};

// The project is new, so exact evidence lists and counts can be expected. The steps are: make the
// project and give the member its role, create resources as member and as admin, assess, change
// one thing and assess again, then delete in dependency order.
TEST_F(RealAssessment, AFreshProjectAsItsMemberSeesIt) {
    auto root = connect(admin());
    ASSERT_TRUE(root);
    // A project of its own, with the fixture's member user in it as member.
    const std::string project = unique_name("assess");
    const json made_project = made(run(openstack::identity_request(
        *root, "POST", "/projects", json{{"project", {{"name", project}, {"domain_id", "default"}}}})));
    const std::string project_id = id_of(made_project, "project");
    const json users =
        made(run(openstack::identity_request(*root, "GET", "/users?name=" + env_.at("OS_USERNAME"))));
    const json roles = made(run(openstack::identity_request(*root, "GET", "/roles?name=member")));
    // Both lists are indexed at 0 below, which needs them non-empty.
    ASSERT_FALSE(users["users"].empty() || roles["roles"].empty());
    // The role must be assigned before the member connects, because Keystone issues a
    // project-scoped token only to a user with a role in that project.
    ASSERT_TRUE(run(openstack::identity_request(*root, "PUT",
                                                "/projects/" + project_id + "/users/" +
                                                    users["users"][0]["id"].get<std::string>() + "/roles/" +
                                                    roles["roles"][0]["id"].get<std::string>())));
    // The same user as the fixture's, with only the project changed.
    openstack::OsCredentials in_project = alice();
    in_project.project_name = project;
    auto member = connect(in_project);
    ASSERT_TRUE(member);

    auto group = [](OpenStackClient& c, const std::string& name) {
        return id_of(made(run(openstack::service_post(c, "network", "/v2.0/security-groups",
                                                      json{{"security_group", {{"name", name}}}}))),
                     "security_group");
    };
    auto rule = [](OpenStackClient& c, json body) {
        return id_of(made(run(openstack::service_post(c, "network", "/v2.0/security-group-rules",
                                                      json{{"security_group_rule", std::move(body)}}))),
                     "security_group_rule");
    };
    // One port from any IPv4 address. It has no group yet; in_group adds one for the member's and
    // one for admin's copy.
    const json ssh_rule = {{"direction", "ingress"}, {"ethertype", "IPv4"},
                           {"protocol", "tcp"},      {"port_range_min", 22},
                           {"port_range_max", 22},   {"remote_ip_prefix", "0.0.0.0/0"}};
    const std::string ssh_open = group(*member, "ssh-open");
    const std::string ssh_rule_id = rule(*member, in_group(ssh_rule, ssh_open));
    const std::string any_v6 = group(*member, "any-v6");
    // Without protocol and port range a rule covers all protocols and ports. It is expected under
    // VQN-NET-03, and VQN-NET-02 must not list it.
    rule(*member, {{"direction", "ingress"},
                   {"ethertype", "IPv6"},
                   {"remote_ip_prefix", "::/0"},
                   {"security_group_id", any_v6}});
    // The same group in admin's own project.
    const std::string theirs = group(*root, "ssh-open");
    // Same name and same rule as the member's group: if the assessment took in other projects,
    // VQN-NET-02 would show a second line and the exact comparison below would fail.
    rule(*root, in_group(ssh_rule, theirs));

    auto network = [](OpenStackClient& c, json body) {
        return id_of(
            made(run(openstack::service_post(c, "network", "/v2.0/networks", json{{"network", body}}))),
            "network");
    };
    const std::string net_a = network(*member, {{"name", "net-a"}});
    const std::string net_b = network(*member, {{"name", "net-b"}});
    // Bound to no server, so it never becomes active; the inventory finding counts it as an idle
    // port.
    const std::string port =
        id_of(made(run(openstack::service_post(*member, "network", "/v2.0/ports",
                                               json{{"port", {{"network_id", net_a}}}}))),
              "port");
    // The run's external network, which other test programs share.
    const std::string external = openstack::testing::external_network(*root);
    // Requested without a port, so it stays unattached and must turn up in the inventory finding.
    const std::string fip =
        id_of(made(run(openstack::service_post(*member, "network", "/v2.0/floatingips",
                                               json{{"floatingip", {{"floating_network_id", external}}}}))),
              "floatingip");
    // Nothing waits for the volume to become available: the check below relies on it still being
    // created when the first assessment reads it.
    made(run(openstack::service_post(*member, "volumev3", "/volumes",
                                     json{{"volume", {{"size", 1}, {"name", "data"}}}})));
    // Made by admin, as Glance by default lets only admins publish an image. Apart from the name,
    // the img_signature property is the one difference between the two images.
    auto image = [&](const std::string& name, bool with_signature) {
        json body = {
            {"name", name}, {"visibility", "public"}, {"disk_format", "raw"}, {"container_format", "bare"}};
        if (with_signature) body["img_signature"] = "c2lnbmF0dXJl";
        // Glance returns the image's members at the top level without a wrapper, so id_of does not
        // fit here.
        return made(run(openstack::service_post(*root, "image", "/v2/images", body))).value("id", "");
    };
    // Public images are visible across projects, so the names must not collide with those of other
    // tests or runs.
    const std::string unsigned_name = unique_name("plain");
    const std::string signed_name = unique_name("signed");
    const std::string unsigned_image = image(unsigned_name, false);
    const std::string signed_image = image(signed_name, true);

    const Report report = assess(member, 3);
    // No gaps means that no service failed to answer; otherwise the findings below could rest on
    // missing data.
    EXPECT_EQ(report.gaps, (std::map<std::string, std::string>{}));
    const Finding& net02 = finding(report, "VQN-NET-02");
    EXPECT_EQ(net02.status, Status::Warn) << net02.detail;
    EXPECT_EQ(net02.evidence,
              (Strings{"security group 'ssh-open': mở SSH từ 0.0.0.0/0, đang gắn cho 0 máy ảo"}))
        << "admin's group of the same name is not the member's";
    const Finding& net03 = finding(report, "VQN-NET-03");
    EXPECT_EQ(net03.status, Status::Warn);
    EXPECT_TRUE(has_line(
        net03, "security group 'any-v6': cho phép mọi giao thức, mọi cổng từ ::/0, đang gắn cho 0 máy ảo"))
        << ::testing::PrintToString(net03.evidence);
    const Finding& net01 = finding(report, "VQN-NET-01");
    EXPECT_EQ(net01.status, Status::Pass) << ::testing::PrintToString(net01.evidence);
    // at(0) throws if there is no evidence, where an unchecked index would be undefined.
    EXPECT_NE(net01.evidence.at(0).find("net-a"), std::string::npos);
    EXPECT_EQ(finding(report, "VQN-DOC-01").status, Status::Pass);
    const Finding& inv = finding(report, "VQN-INV-01");
    EXPECT_EQ(inv.status, Status::Warn);
    EXPECT_TRUE(has_line_starting(inv, "floating IP chưa gắn: 203.0.113."))
        << ::testing::PrintToString(inv.evidence);
    // The line starts with a count, so only its ending is compared.
    EXPECT_TRUE(std::any_of(inv.evidence.begin(), inv.evidence.end(),
                            [](const std::string& l) { return l.ends_with(" port không hoạt động"); }));
    EXPECT_FALSE(has_line_starting(inv, "ổ đĩa không gắn máy ảo")) << "a volume still creating is no orphan";
    EXPECT_EQ(finding(report, "VQN-BAK-01").status, Status::Fail);
    EXPECT_EQ(finding(report, "VQN-BAK-01").evidence.size(), 1u);
    EXPECT_EQ(finding(report, "VQN-ENC-01").status, Status::Warn);
    const Finding& img = finding(report, "VQN-IMG-01");
    // Other public images of the cloud may be listed as well, so this looks for single lines and
    // not for an exact list.
    EXPECT_TRUE(has_line(img, unsigned_name + " (public)")) << ::testing::PrintToString(img.evidence);
    EXPECT_FALSE(has_line(img, signed_name + " (public)"));
    const Finding& net05 = finding(report, "VQN-NET-05");
    EXPECT_EQ(net05.status, Status::Fail);
    // How many endpoints there are depends on the deployment, so the number comes from the
    // evidence. With 5 lines the detail must read "5/5": each counted endpoint is plain HTTP.
    const std::string n = std::to_string(net05.evidence.size());
    EXPECT_EQ(net05.detail, n + "/" + n + " endpoint chưa mã hoá (HTTP).");
    EXPECT_EQ(finding(report, "VQN-ACC-01").status, Status::Pass);
    EXPECT_EQ(finding(report, "VQN-ACC-02").status, Status::Pass);

    // The same resources one level higher: what was a warning at level 3 fails at level 4.
    EXPECT_EQ(finding(assess(member, 4), "VQN-ENC-01").status, Status::Fail);
    // The same cloud with admin's token: the two access findings that passed for the member now
    // give a warning and a failure.
    const Report as_admin = assess(root, 3);
    EXPECT_EQ(finding(as_admin, "VQN-ACC-01").status, Status::Warn);
    EXPECT_EQ(finding(as_admin, "VQN-ACC-02").status, Status::Fail);

    // Removes only the rule and keeps the group, which shows that the finding came from the open
    // rule and not from the group's name or existence.
    drop(*member, "network", "/v2.0/security-group-rules/" + ssh_rule_id);
    EXPECT_EQ(finding(assess(member, 3), "VQN-NET-02").status, Status::Pass);

    // The port goes before the networks, since Neutron refuses to delete a network that still has
    // ports in use. The external network is shared and stays.
    drop(*member, "network", "/v2.0/floatingips/" + fip);
    drop(*member, "network", "/v2.0/ports/" + port);
    for (const auto& id : {net_a, net_b}) drop(*member, "network", "/v2.0/networks/" + id);
    for (const auto& id : {ssh_open, any_v6}) drop(*member, "network", "/v2.0/security-groups/" + id);
    // Deleted with admin's client, because the group belongs to admin's project.
    drop(*root, "network", "/v2.0/security-groups/" + theirs);
    for (const auto& id : {unsigned_image, signed_image}) drop(*root, "image", "/v2/images/" + id);
}

}  // namespace
}  // namespace vqn::compliance
