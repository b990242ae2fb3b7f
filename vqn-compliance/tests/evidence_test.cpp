// The evidence of an assessment against a scripted OpenStack: what each listing becomes, the
// project filter, every read in flight together, the gaps of failed or missing services and their
// cut texts, and a daemon without a cloud.
#include "vqn-compliance/evidence.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <set>

#include "core/testing/temp_dir.hpp"
#include "fixtures.hpp"

namespace vqn::compliance {
namespace {

namespace os = vqn::openstack;
using nalvo::testing::ScriptedAnswer;
using nalvo::testing::ScriptedPeer;
using nlohmann::json;
using Strings = std::vector<std::string>;

// Turns a body into a scripted answer with status 200. The value is serialised here, so each call
// yields a fixed text and a later change to the JSON value would not reach the peer.
ScriptedAnswer ok(json body) {
    return ScriptedAnswer::json(200, body.dump());
}

// Every listing an assessment reads: its path at the scripted cloud and the member it answers in.
constexpr std::pair<const char*, const char*> kListings[] = {
    {"/network/v2.0/security-groups", "security_groups"},
    {"/compute/servers/detail", "servers"},
    {"/network/v2.0/floatingips", "floatingips"},
    {"/network/v2.0/networks", "networks"},
    {"/network/v2.0/subnets", "subnets"},
    {"/network/v2.0/routers", "routers"},
    {"/network/v2.0/ports", "ports"},
    {"/image/v2/images", "images"},
    {"/volume/volumes/detail", "volumes"},
    {"/volume/backups/detail", "backups"},
};

// A cloud of compute, network, image and (unless left out) volumev3 on one peer; every listing
// answers empty until a test scripts it. The client acts in project p-1.
struct ScriptedCloud {
    // Stands before client because members are destroyed in reverse order: the struct lets go of
    // its client first, and the server that client talks to goes down after it. Tests keep the
    // same order by declaring the cloud before their Sources.
    ScriptedPeer peer;
    std::shared_ptr<os::OpenStackClient> client;

    // Builds the catalog first and the client from it, so the choice of volume_service has to be
    // made at construction. All services share one base URL and are told apart by the first piece
    // of their path, which is why the keys in kListings begin with /compute, /network, /image or
    // /volume.
    explicit ScriptedCloud(bool volume_service = true) {
        const std::string base = peer.base_url();
        std::vector<os::Service> catalog = {os::testing::public_service("compute", base + "/compute"),
                                            os::testing::public_service("network", base + "/network"),
                                            os::testing::public_service("image", base + "/image")};
        if (volume_service) catalog.push_back(os::testing::public_service("volumev3", base + "/volume"));
        // An entry with an internal endpoint and no public one. The evidence lists public
        // endpoints, so identity has to be absent from the expected public_endpoints below;
        // without this entry a reader that took every endpoint would still pass.
        catalog.push_back(os::Service{"identity", {os::Endpoint{"internal", base + "/v3", std::nullopt}}});
        client = os::testing::client_with(os::testing::credentials_for(base), catalog);
        // The volume paths are scripted even when the catalog has no volumev3. A request sent
        // there by mistake would thus get a normal empty answer, and has to be caught by looking
        // at paths() instead of at a failure.
        for (const auto& [path, key] : kListings) peer.on("GET", path, ok(json{{key, json::array()}}));
    }

    // The requests come back as a set, so a listing read twice, such as the servers, counts once
    // here. Use request_count() of the peer where the number of reads matters.
    std::set<std::string> paths() const {
        std::set<std::string> out;
        for (const auto& r : peer.requests()) out.insert(r.path());
        return out;
    }
};

// Owns what one gathering reads: a state wired to a client, and a fresh directory for the audit
// log. The directory is declared before the state, so it exists when the path is built and is
// removed last. A null client stands for a daemon without a cloud.
struct Sources {
    nalvo::testing::TempDir dir;
    ComplianceState state{nalvo::testing::test_runtime()};

    explicit Sources(std::shared_ptr<os::OpenStackClient> client) {
        state.evidence.cloud_label = "lab";
        state.evidence.cloud = std::move(client);
        // Sets the path without creating the file. A test that writes nothing there therefore sees
        // audit.present as false, and one that wants records has to write the file before
        // gather().
        state.audit_log_path = dir.path() / "audit.jsonl";
    }

    // Runs the task to its end and hands back its result, so it blocks the test thread. It may be
    // called again after changing the state: the last test does so to see the effect of a removed
    // metrics source.
    ComplianceEvidence gather() {
        return nalvo::testing::run_task(gather_compliance_evidence(state), nalvo::testing::test_runtime());
    }
};

TEST(Evidence, ListingsBecomeFactsOfTheCurrentProject) {
    ScriptedCloud cloud;
    // sg-1 belongs by project_id and sg-3 by the older tenant_id, while sg-2 is of p-2 and is
    // dropped. In the second rule the ports -1 and 2.5 are not usable port numbers and become
    // empty, as does the null protocol. Rules given as the text "none" leave sg-3 in place with an
    // empty list.
    cloud.peer.replace("GET", "/network/v2.0/security-groups", ok(json::parse(R"({"security_groups": [
        {"id": "sg-1", "name": "web", "project_id": "p-1", "security_group_rules": [
            {"direction": "ingress", "ethertype": "IPv4", "protocol": "tcp", "port_range_min": 22,
             "port_range_max": 22, "remote_ip_prefix": "0.0.0.0/0", "remote_group_id": null},
            {"direction": "ingress", "ethertype": "IPv6", "protocol": null, "port_range_min": -1,
             "port_range_max": 2.5, "remote_group_id": "sg-1"}]},
        {"id": "sg-2", "name": "theirs", "project_id": "p-2", "security_group_rules": []},
        {"id": "sg-3", "name": "old", "tenant_id": "p-1", "security_group_rules": "none"}]})")));
    // The server carries no project id and is still kept. A security group without a name gives an
    // empty string, so {"web", ""} has two members. The networks come out in name order, net-a
    // before net-b, though the answer gives them the other way round, and of the two addresses
    // just the floating one is recorded.
    cloud.peer.replace("GET", "/compute/servers/detail", ok(json::parse(R"({"servers": [
        {"id": "s-1", "name": "app", "status": "ACTIVE", "security_groups": [{"name": "web"}, {}],
         "addresses": {"net-b": [{"addr": "10.0.0.5", "OS-EXT-IPS:type": "fixed"},
                                 {"addr": "203.0.113.9", "OS-EXT-IPS:type": "floating"}],
                       "net-a": []}}]})")));
    // Whether an address is in use follows from port_id: pt-1 gives true, null gives false. The
    // third address is of p-2 and falls out.
    cloud.peer.replace("GET", "/network/v2.0/floatingips", ok(json::parse(R"({"floatingips": [
        {"floating_ip_address": "203.0.113.9", "port_id": "pt-1", "project_id": "p-1"},
        {"floating_ip_address": "203.0.113.10", "port_id": null, "project_id": "p-1"},
        {"floating_ip_address": "198.51.100.1", "port_id": null, "project_id": "p-2"}]})")));
    // Four ways to pass or fail the filter: n-1 is the project's own, n-2 is foreign but external,
    // n-3 is foreign but shared, and n-4 is foreign and neither, so it alone is dropped. An absent
    // router:external reads as false.
    cloud.peer.replace("GET", "/network/v2.0/networks", ok(json::parse(R"({"networks": [
        {"id": "n-1", "name": "net-a", "project_id": "p-1", "router:external": false},
        {"id": "n-2", "name": "public", "project_id": "admin", "router:external": true},
        {"id": "n-3", "name": "shared", "project_id": "p-2", "shared": true},
        {"id": "n-4", "name": "private", "project_id": "p-2"}]})")));
    // The status is compared exactly: "DOWN" counts, "down" and "ACTIVE" do not, which makes
    // ports_down 1 out of three ports.
    cloud.peer.replace("GET", "/network/v2.0/ports", ok(json::parse(R"({"ports": [
        {"id": "pt-1", "network_id": "n-1", "project_id": "p-1", "status": "DOWN"},
        {"id": "pt-2", "network_id": "n-1", "project_id": "p-1", "status": "down"},
        {"id": "pt-3", "network_id": "n-1", "project_id": "p-1", "status": "ACTIVE"}]})")));
    // Presence of the img_signature member decides, not its value: null still marks i-1 as signed,
    // while i-2 lacks the member. The images carry no project id and both are kept.
    cloud.peer.replace("GET", "/image/v2/images", ok(json::parse(R"({"images": [
        {"id": "i-1", "name": "signed", "visibility": "public", "img_signature": null},
        {"id": "i-2", "name": "plain", "visibility": "community"}]})")));
    // The encrypted flag needs a JSON true; the text "true" of v-2 reads as false. The last flag
    // of the expected fact says whether attachments has any element: false for v-1, true for v-2.
    cloud.peer.replace("GET", "/volume/volumes/detail", ok(json::parse(R"({"volumes": [
        {"id": "v-1", "name": "data", "status": "available", "encrypted": true, "attachments": []},
        {"id": "v-2", "name": "logs", "status": "in-use", "encrypted": "true",
         "attachments": [{"server_id": "s-1"}]}]})")));
    // Backups are counted without looking inside them, so three empty objects make 3.
    cloud.peer.replace("GET", "/volume/backups/detail", ok(json::parse(R"({"backups": [{}, {}, {}]})")));

    Sources sources(cloud.client);
    // The time of the last sample comes from the samples, 7, and not from now_ms, 9. The error
    // text travels into metrics_error and adds no entry to the gaps.
    sources.state.evidence.metrics_json = [] {
        return json::parse(R"({"interval_s": 30, "now_ms": 9, "samples": [{"ts_ms": 5}, {"ts_ms": 7}],
                               "error": "Nova trả 503"})");
    };
    const ComplianceEvidence ev = sources.gather();

    ComplianceEvidence expected;
    expected.ports_down = 1;
    expected.backups = 3;
    expected.last_sample_ts_ms = 7;
    expected.metrics_error = "Nova trả 503";
    expected.metrics_samples = 2;
    expected.metrics_interval_s = 30;
    expected.cloud = "lab";
    expected.public_endpoints = {{"compute", cloud.peer.base_url() + "/compute"},
                                 {"network", cloud.peer.base_url() + "/network"},
                                 {"image", cloud.peer.base_url() + "/image"},
                                 {"volumev3", cloud.peer.base_url() + "/volume"}};
    expected.token = TokenFacts{"alice", "demo", {}, {}};
    expected.security_groups = std::vector<SecurityGroupFact>{
        {"sg-1",
         "web",
         {RuleFact{"ingress", "IPv4", "tcp", 22, 22, "0.0.0.0/0", std::nullopt},
          RuleFact{"ingress", "IPv6", std::nullopt, std::nullopt, std::nullopt, std::nullopt, "sg-1"}}},
        {"sg-3", "old", {}}};
    expected.servers =
        std::vector<ServerFact>{{"s-1", "app", "ACTIVE", {"web", ""}, {"net-a", "net-b"}, {"203.0.113.9"}}};
    expected.networks =
        std::vector<NetworkFact>{{"n-1", "net-a", false}, {"n-2", "public", true}, {"n-3", "shared", false}};
    expected.floating_ips = std::vector<FloatingIpFact>{{"203.0.113.9", true}, {"203.0.113.10", false}};
    expected.volumes = std::vector<VolumeFact>{{"v-1", "data", "available", true, false},
                                               {"v-2", "logs", "in-use", false, true}};
    expected.images =
        std::vector<ImageFact>{{"i-1", "signed", "public", true}, {"i-2", "plain", "community", false}};
    // Field by field first, so that a failure names the field that differs; the comparison of the
    // whole value at the end then covers the remaining members.
    EXPECT_EQ(ev.gaps, expected.gaps);
    EXPECT_EQ(ev.security_groups, expected.security_groups);
    EXPECT_EQ(ev.servers, expected.servers);
    EXPECT_EQ(ev.networks, expected.networks);
    EXPECT_EQ(ev.floating_ips, expected.floating_ips);
    EXPECT_EQ(ev.volumes, expected.volumes);
    EXPECT_EQ(ev.images, expected.images);
    EXPECT_EQ(ev.public_endpoints, expected.public_endpoints);
    EXPECT_EQ(ev.token, expected.token);
    EXPECT_FALSE(ev.audit.present);
    // The audit and diagram facts are copied from the result because this test fixes no exact
    // value for them. They would otherwise make the comparison fail; what is known of them is
    // checked on its own before and after.
    expected.audit = ev.audit;
    expected.diagram_components = ev.diagram_components;
    EXPECT_EQ(ev, expected);
    EXPECT_GT(ev.diagram_components.value_or(0), 0u);
}

TEST(Evidence, OddMembersReadAsTheirPlainMeaning) {
    ScriptedCloud cloud;
    cloud.peer.replace("GET", "/network/v2.0/networks", ok(json::parse(R"({"networks": [
        {"id": "n-1", "name": "looks-external", "project_id": "p-1", "router:external": "true"}]})")));
    // A status that is a number reads as empty text, and addresses or groups of the wrong JSON
    // kind read as empty lists. The element 7 is not an object at all and still yields a server
    // fact with all fields empty, so the list has two.
    cloud.peer.replace("GET", "/compute/servers/detail", ok(json::parse(R"({"servers": [
        {"id": "s-1", "status": 3, "addresses": [1], "security_groups": {"name": "x"}}, 7]})")));
    // A listing of the wrong shape gives an empty list, not an unset one: the service did answer.
    // An unset field is kept for reads that failed.
    cloud.peer.replace("GET", "/volume/volumes/detail", ok(json::parse(R"({"volumes": {"v": 1}})")));
    cloud.peer.replace("GET", "/image/v2/images", ok(json::parse(R"([{"images": []}])")));
    Sources sources(cloud.client);
    const ComplianceEvidence ev = sources.gather();
    EXPECT_EQ(ev.networks, (std::vector<NetworkFact>{{"n-1", "looks-external", false}}));
    EXPECT_EQ(ev.servers, (std::vector<ServerFact>{{"s-1", "", "", {}, {}, {}}, {"", "", "", {}, {}, {}}}));
    EXPECT_EQ(ev.volumes, std::vector<VolumeFact>{});
    EXPECT_EQ(ev.images, std::vector<ImageFact>{});
    // What the topology's own reader refuses is its gap, and nothing else's.
    EXPECT_EQ(ev.gaps.size(), 1u);
    EXPECT_TRUE(ev.gaps.contains("topology"));
    EXPECT_FALSE(ev.ports_down);
    EXPECT_FALSE(ev.diagram_components);
}

TEST(Evidence, EveryReadIsInFlightTogether) {
    // Every answer is held until all twelve requests have come: the six listings, the topology's
    // five (its servers and networks are read a second time) and the volume service's two. Read
    // one after another, they would never all come.
    ScriptedCloud cloud;
    // One Hold is shared by all the answers, so a single release() lets every one of them go.
    auto hold = std::make_shared<nalvo::testing::Hold>();
    for (const auto& [path, key] : kListings) {
        ScriptedAnswer held = ok(json{{key, json::array()}});
        held.hold_head = hold;
        cloud.peer.replace("GET", path, held);
    }
    Sources sources(cloud.client);
    // Started and not run to its end, because this thread has to count the requests while the
    // answers are still held.
    auto running =
        nalvo::testing::start_task(gather_compliance_evidence(sources.state), nalvo::testing::test_runtime());
    // The ten paths of kListings plus the second read of servers and networks make 12. The outcome
    // is kept in a variable and checked after release(), since running.get() could not finish
    // while the answers are held.
    const bool all_came = cloud.peer.wait_for_requests(12);
    hold->release();
    const ComplianceEvidence ev = running.get();
    EXPECT_TRUE(all_came) << cloud.peer.request_count() << " requests while the answers were held";
    EXPECT_EQ(cloud.peer.request_count(), 12u);
    EXPECT_EQ(ev.gaps, (std::map<std::string, std::string>{}));
}

TEST(Evidence, AFailedListingIsItsOwnGapWithItsTextCut) {
    ScriptedCloud cloud;
    const std::string body(300, 'x');
    cloud.peer.replace("GET", "/image/v2/images", ScriptedAnswer::json(500, body));
    // Backups fail while volumes of the same service succeed, which shows that the gap belongs to
    // the listing and not to the service.
    cloud.peer.replace("GET", "/volume/backups/detail", ScriptedAnswer::json(503, "{}"));
    Sources sources(cloud.client);
    const ComplianceEvidence ev = sources.gather();
    EXPECT_FALSE(ev.images);
    EXPECT_TRUE(ev.security_groups && ev.servers && ev.networks && ev.floating_ips && ev.volumes);
    EXPECT_TRUE(ev.ports_down && ev.diagram_components);
    EXPECT_FALSE(ev.backups);
    ASSERT_EQ(ev.gaps.size(), 2u);
    const std::string full = "image trả 500 Internal Server Error: " + body;
    // "ả" is one scalar value of three bytes.
    EXPECT_EQ(ev.gaps.at("images"), full.substr(0, 162) + "…");
    EXPECT_EQ(ev.gaps.at("backups"), "volumev3 trả 503 Service Unavailable: {}");
}

TEST(Evidence, GapTextsAreCutAt160ScalarValues) {
    struct Case {
        std::string message;
        std::vector<std::string> causes;
        std::string expected;
    };
    const std::string viet160 = [] {
        std::string s;
        for (int i = 0; i < 160; ++i) s += "ệ";
        return s;
    }();
    // The pairs of 160 and 161 letters pin the limit from both sides, and the Vietnamese text of
    // 480 bytes shows that bytes are not what is counted. Causes are joined with ": " before the
    // cut: 150 letters and the 2 of the separator leave room for 8 digits, 01234567. An ill-formed
    // byte becomes U+FFFD.
    const Case cases[] = {
        {std::string(160, 'a'), {}, std::string(160, 'a')},
        {std::string(161, 'a'), {}, std::string(160, 'a') + "…"},
        {viet160, {}, viet160},
        {viet160 + "x", {}, viet160 + "…"},
        {"outer", {"middle", "inner"}, "outer: middle: inner"},
        {std::string(150, 'a'), {"0123456789"}, std::string(150, 'a') + ": 01234567…"},
        {"bad \xFF byte", {}, "bad \xEF\xBF\xBD byte"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(gap_text(nalvo::core::Error{c.message, c.causes}), c.expected) << c.message.substr(0, 20);
}

TEST(Evidence, WithoutAVolumeServiceNoBackupIsAsked) {
    ScriptedCloud cloud(false);
    Sources sources(cloud.client);
    const ComplianceEvidence ev = sources.gather();
    // One gap stands for the absent service. The backups are left unset without a gap of their
    // own, unlike the case where their listing fails.
    EXPECT_EQ(ev.gaps, (std::map<std::string, std::string>{{"volumes", std::string(kGapNoVolumeService)}}));
    EXPECT_FALSE(ev.volumes);
    EXPECT_FALSE(ev.backups);
    for (const auto& path : cloud.paths()) EXPECT_FALSE(path.starts_with("/volume")) << path;
}

TEST(Evidence, WithoutACloudOnlyTheLocalFactsAreRead) {
    Sources sources(nullptr);
    // The stream is a temporary, closed at the end of the statement, so the record is on disk
    // before gather() reads the log.
    std::ofstream(sources.dir.path() / "audit.jsonl")
        << R"({"ts_ms":5,"risk":"high","decision":"approved","ok":true})"
        << "\n";
    // A negative interval, a time given as text and an error that is a number are each left out of
    // the facts, yet the sample itself still counts: metrics_samples is 1.
    sources.state.evidence.metrics_json = [] {
        return json::parse(R"({"interval_s": -1, "samples": [{"ts_ms": "5"}], "error": 3})");
    };
    const ComplianceEvidence ev = sources.gather();
    ComplianceEvidence expected;
    expected.cloud = "lab";
    expected.metrics_samples = 1;
    // Without a client there is a single gap under "openstack" in place of one for each listing.
    expected.gaps = {{"openstack", "chưa kết nối OpenStack"}};
    expected.audit = ev.audit;
    EXPECT_EQ(ev, expected);
    EXPECT_TRUE(ev.audit.present);
    EXPECT_EQ(ev.audit.records, 1u);
    EXPECT_EQ(ev.audit.first_ts_ms, 5u);

    // An empty function is an accepted state and means no samples, not a call that fails.
    sources.state.evidence.metrics_json = nullptr;
    EXPECT_EQ(sources.gather().metrics_samples, 0u);
}

}  // namespace
}  // namespace vqn::compliance
