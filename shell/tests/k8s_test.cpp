// The kubeconfig command against the scripted service: the request it signs, the file kubectl reads
// back, and every refusal.
#include "shell/commands/k8s.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "core/codec.hpp"
#include "core/testing/tools.hpp"
#include "credential_tools.hpp"
#include "shell/commands/csr.hpp"
#include "user_folders.hpp"
#include "vqns_fixture.hpp"

namespace {

using namespace vqns_test;
using namespace credential_test;
using nalvo::shell::commands::k8s_kubeconfig_blocking;
using nalvo::shell::commands::yaml_quote;
using nalvo::shell::testing::names_in;
using nalvo::shell::testing::UserFolders;

constexpr const char* kPath = "/api/v1/projects/p1/regions/r1/kubernetes-clusters/c1/certificates";
const std::string kSeen = std::string("/cloud") + kPath;

std::string issued(json extra = json::object()) {
    json a = {{"certificatePem", test_certificate().pem},
              {"caPem", test_certificate().pem},
              {"apiAddress", "https://k8s.example.com:6443"},
              {"clusterName", "prod"}};
    for (auto& [k, v] : extra.items()) {
        if (v.is_null() && k.starts_with("-"))
            a.erase(k.substr(1));
        else
            a[k] = v;
    }
    return a.dump();
}

class K8sTest : public VqnsTest {
protected:
    void SetUp() override {
        VqnsTest::SetUp();
        ASSERT_EQ(nalvo::testing::missing_program("openssl", "openssl"), "");
        sign_in_as(token());
    }
    auto call(const std::string& user = "alice@example.com", const std::string& group = "devs",
              const std::string& path = kPath, const std::string& key = "k-1") {
        return k8s_kubeconfig_blocking(*service, path, user, group, key);
    }
    std::string file_of(const nalvo::shell::vqns::VqnsResponse& r) { return json::parse(r.body).at("file"); }
    UserFolders folders;
};

TEST_F(K8sTest, WritesAKubeconfigThatKubectlReadsAndWhoseKeyMatchesTheRequest) {
    ASSERT_EQ(nalvo::testing::missing_program("kubectl", "kubernetes-client"), "");
    peer.on("POST", kSeen,
            ScriptedAnswer::json(201, issued({{"clusterName", "prod/x y"}}), {{"X-Request-Id", "rq-7"}}));
    auto r = call();
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->status, 201);
    EXPECT_EQ(r->request_id, "rq-7");
    EXPECT_EQ(r->date, std::nullopt);
    const auto file = folders.downloads() / "prod-x-y-kubeconfig.yaml";
    EXPECT_EQ(r->body, (json{{"file", file.string()}}.dump()));
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    const auto sent = requests_for(kSeen);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].header("Idempotency-Key"), "k-1");
    const json body = json::parse(sent[0].body);
    ASSERT_EQ(body.size(), 1u);
    const auto csr = dir.path() / "sent.csr";
    write_text(csr, body.at("csrPem"));
    EXPECT_EQ(run_tool("openssl req -verify -noout -in " + quoted(csr)).exit, 0);
    EXPECT_EQ(run_tool("openssl x509 -req -in " + quoted(csr) + " -key " +
                       quoted(test_certificate().key_file) + " -days 1 -out /dev/null")
                  .exit,
              0);
    EXPECT_EQ(run_tool("openssl req -noout -subject -in " + quoted(csr)).output,
              "subject=O = devs, CN = alice@example.com\n");

    const auto view =
        run_tool("kubectl config view --minify --flatten --kubeconfig " + quoted(file) + " -o json");
    ASSERT_EQ(view.exit, 0) << view.output;
    const json config = json::parse(view.output);
    EXPECT_EQ(config["current-context"], "alice@example.com@prod/x y");
    EXPECT_EQ(config["clusters"][0]["name"], "prod/x y");
    EXPECT_EQ(config["clusters"][0]["cluster"]["server"], "https://k8s.example.com:6443");
    EXPECT_EQ(config["contexts"][0]["context"]["cluster"], "prod/x y");
    EXPECT_EQ(config["contexts"][0]["context"]["user"], "alice@example.com@prod/x y");
    EXPECT_EQ(config["users"][0]["name"], "alice@example.com@prod/x y");
    const std::string ca_data = config["clusters"][0]["cluster"]["certificate-authority-data"];
    EXPECT_EQ(ca_data, nalvo::core::codec::base64_encode(test_certificate().pem));

    // The private key in the file belongs to the public key of the request.
    const std::string key_data = config["users"][0]["user"]["client-key-data"];
    write_text(dir.path() / "key.b64", key_data);
    const auto key_pem = run_tool("openssl base64 -d -A -in " + quoted(dir.path() / "key.b64"));
    ASSERT_TRUE(key_pem.output.starts_with("-----BEGIN PRIVATE KEY-----\n")) << key_pem.output;
    write_text(dir.path() / "key.pem", key_pem.output);
    const auto from_key = run_tool("openssl pkey -pubout -in " + quoted(dir.path() / "key.pem"));
    const auto from_csr = run_tool("openssl req -noout -pubkey -in " + quoted(csr));
    EXPECT_EQ(from_key.exit, 0);
    EXPECT_EQ(from_key.output, from_csr.output);
}

TEST_F(K8sTest, EmptyGroupGivesTheCommonNameAloneAndTheDefaultClusterName) {
    peer.on("POST", kSeen, ScriptedAnswer::json(200, issued({{"-clusterName", nullptr}})));
    auto r = call("bob", "");
    ASSERT_TRUE(r) << r.error().message;
    const auto file = folders.downloads() / "cluster-kubeconfig.yaml";
    EXPECT_EQ(file_of(*r), file.string());
    const auto csr = dir.path() / "sent.csr";
    write_text(csr, json::parse(requests_for(kSeen).at(0).body).at("csrPem"));
    EXPECT_EQ(run_tool("openssl req -noout -subject -in " + quoted(csr)).output, "subject=CN = bob\n");
    const auto text = nalvo::shell::testing::read_all(file);
    EXPECT_NE(text.find("- name: \"cluster\"\n"), std::string::npos);
    EXPECT_NE(text.find("current-context: \"bob@cluster\"\n"), std::string::npos);
}

TEST_F(K8sTest, FixedLayoutAndQuotedNamesThatCannotBreakTheYaml) {
    ASSERT_EQ(nalvo::testing::missing_program("kubectl", "kubernetes-client"), "");
    const std::string name = "a\"b\nc: d";
    peer.on("POST", kSeen, ScriptedAnswer::json(200, issued({{"clusterName", name}})));
    auto r = call("u", "");
    ASSERT_TRUE(r) << r.error().message;
    const std::string text = nalvo::shell::testing::read_all(file_of(*r));
    std::vector<std::string> lines;
    for (std::size_t s = 0, e; s < text.size(); s = e + 1) {
        e = text.find('\n', s);
        lines.push_back(text.substr(s, e - s));
    }
    ASSERT_EQ(lines.size(), 18u);
    EXPECT_TRUE(text.ends_with("\n"));
    EXPECT_EQ(lines[0], "apiVersion: v1");
    EXPECT_EQ(lines[3], R"(- name: "a\"b\nc: d")");
    EXPECT_EQ(lines[4], "  cluster:");
    EXPECT_EQ(lines[5], "    server: \"https://k8s.example.com:6443\"");
    EXPECT_EQ(lines[17], R"(current-context: "u@a\"b\nc: d")");
    EXPECT_EQ(file_of(*r), (folders.downloads() / "a-b-c--d-kubeconfig.yaml").string());
    const auto view = run_tool("kubectl config view --minify --flatten --kubeconfig " +
                               quoted(std::filesystem::path(file_of(*r))) + " -o json");
    ASSERT_EQ(view.exit, 0) << view.output;
    EXPECT_EQ(json::parse(view.output)["clusters"][0]["name"], name);

    // Characters a YAML reader would take as breaks or drop come back as they were sent.
    const std::string unusual = "a\u2028b\u2029c\uFEFFd\u0085e";
    peer.replace("POST", kSeen, ScriptedAnswer::json(200, issued({{"clusterName", unusual}})));
    auto odd = call("u", "");
    ASSERT_TRUE(odd) << odd.error().message;
    const auto odd_view = run_tool("kubectl config view --minify --flatten --kubeconfig " +
                                   quoted(std::filesystem::path(file_of(*odd))) + " -o json");
    ASSERT_EQ(odd_view.exit, 0) << odd_view.output;
    EXPECT_EQ(json::parse(odd_view.output)["clusters"][0]["name"], unusual);
}

TEST_F(K8sTest, ASecondDownloadIsNumberedAndALongNameIsCut) {
    peer.on("POST", kSeen, ScriptedAnswer::json(200, issued()));
    ASSERT_TRUE(call());
    auto second = call();
    ASSERT_TRUE(second);
    EXPECT_EQ(file_of(*second), (folders.downloads() / "prod-kubeconfig (2).yaml").string());

    peer.replace("POST", kSeen, ScriptedAnswer::json(200, issued({{"clusterName", std::string(110, 'n')}})));
    auto cut = call();
    ASSERT_TRUE(cut);
    // The cut to 120 characters takes from the stem: the extension stays.
    EXPECT_EQ(std::filesystem::path(file_of(*cut)).filename().string(), std::string(110, 'n') + "-kube.yaml");
}

TEST_F(K8sTest, AnAnswerOutsideTwoHundredsComesBackUnchanged) {
    peer.on(
        "POST", kSeen,
        ScriptedAnswer::json(403, R"({"error":"forbidden"})", {{"X-Request-Id", "rq-9"}, {"Date", "Mon"}}));
    auto r = call();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 403);
    EXPECT_EQ(r->body, R"({"error":"forbidden"})");
    EXPECT_EQ(r->request_id, "rq-9");
    EXPECT_EQ(r->date, "Mon");
    EXPECT_TRUE(names_in(folders.downloads()).empty());
}

TEST_F(K8sTest, RefusedBeforeAnythingIsSent) {
    struct Case {
        std::string path, user, group, key, error;
    };
    const std::string p = kPath;
    const Case cases[] = {
        {p + "?x=1", "u", "", "k", "path not allowed"},
        {"/api/v1/projects/p1/clusters/c1/certificates", "u", "", "k", "path not allowed"},
        {"/api/v2/projects/p1/kubernetes-clusters/c1/certificates", "u", "", "k", "path not allowed"},
        {p + "/", "u", "", "k", "path not allowed"},
        {p, "", "", "k", "invalid user"},
        {p, "SyStEm:admin", "", "k", "invalid user"},
        {p, "a b", "", "k", "invalid user"},
        {p, std::string(65, 'u'), "", "k", "invalid user"},
        {p, "ü", "", "k", "invalid user"},
        {p, "u", "de vs", "k", "invalid group"},
        {p, "u", std::string(65, 'g'), "k", "invalid group"},
        {p, "u", "", "", "invalid Idempotency-Key"},
    };
    for (const auto& c : cases) {
        auto r = k8s_kubeconfig_blocking(*service, c.path, c.user, c.group, c.key);
        ASSERT_FALSE(r) << c.path << " " << c.user;
        EXPECT_EQ(r.error().message, c.error) << c.path << " " << c.user << " " << c.group;
    }
    EXPECT_EQ(peer.request_count(), 0u);
    EXPECT_TRUE(names_in(folders.downloads()).empty());
}

TEST_F(K8sTest, SubjectNamesAtTheEdgesAreSent) {
    peer.on("POST", kSeen, ScriptedAnswer::json(200, issued()));
    const std::pair<std::string, std::string> cases[] = {
        {std::string(64, 'u'), ""}, {"a@b.c_d:e-f", "system:masters"}, {"u", std::string(64, 'g')}};
    for (const auto& [user, group] : cases) {
        auto r = call(user, group);
        EXPECT_TRUE(r) << user << " " << (r ? "" : r.error().message);
    }
}

TEST_F(K8sTest, TheDownloadsFolderIsMadeOrFoundUnwritableBeforeTheServiceIsAsked) {
    peer.on("POST", kSeen, ScriptedAnswer::json(200, issued()));
    std::filesystem::remove(folders.downloads());
    auto made = call();
    ASSERT_TRUE(made) << made.error().message;
    EXPECT_EQ(file_of(*made), (folders.downloads() / "prod-kubeconfig.yaml").string());

    // A folder that cannot be made: the command fails before a certificate is issued and lost.
    std::ofstream(folders.home() / "file") << "x";
    std::ofstream(folders.home() / ".config/user-dirs.dirs") << "XDG_DOWNLOAD_DIR=\"$HOME/file/Downloads\"\n";
    peer.clear_requests();
    auto refused = call();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "cannot create the Downloads folder " +
                                           (folders.home() / "file/Downloads").string() +
                                           ": Not a directory");
    EXPECT_EQ(peer.request_count(), 0u);
}

TEST_F(K8sTest, NoSessionIsTheGatesText) {
    fresh_session();
    auto r = call();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "no session");
}

TEST_F(K8sTest, AnswersThatAreNotUsable) {
    const std::string pem = test_certificate().pem;
    std::string crlf;
    for (char c : pem) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
    const std::string answers[] = {
        "not json",
        "[1]",
        issued({{"-certificatePem", nullptr}}),
        issued({{"certificatePem", ""}}),
        issued({{"caPem", nullptr}}),
        issued({{"apiAddress", 443}}),
        issued({{"apiAddress", "http://k8s.example.com"}}),
        issued({{"apiAddress", "https://"}}),
        issued({{"apiAddress", "https://u:p@k8s.example.com"}}),
        issued({{"apiAddress", "https://k8s.example.com\n  insecure-skip-tls-verify: true"}}),
        issued({{"caPem", "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n"}}),
        issued({{"caPem", crlf}}),
        issued({{"certificatePem", pem + "garbage"}}),
    };
    for (const auto& a : answers) {
        peer.replace("POST", kSeen, ScriptedAnswer::json(200, a));
        auto r = call();
        ASSERT_FALSE(r) << a;
        EXPECT_EQ(r.error().message, "unexpected answer") << a;
    }
    EXPECT_TRUE(names_in(folders.downloads()).empty());

    // A CA bundle of two certificates is a valid CA.
    peer.replace("POST", kSeen, ScriptedAnswer::json(200, issued({{"caPem", pem + pem}})));
    EXPECT_TRUE(call());
}

TEST_F(K8sTest, AFileThatCannotBeWrittenLeavesNothing) {
    peer.on("POST", kSeen, ScriptedAnswer::json(200, issued()));
    {
        nalvo::shell::testing::FileSizeLimit limit(100);
        auto r = call();
        ASSERT_FALSE(r);
        EXPECT_FALSE(r.error().message.empty());
    }
    EXPECT_TRUE(names_in(folders.downloads()).empty());
}

TEST(YamlQuote, JsonStringLiterals) {
    const std::pair<std::string, std::string> cases[] = {
        {"plain", "\"plain\""},
        {"a\"b\\c", R"("a\"b\\c")"},
        {"tab\tnl\n", R"("tab\tnl\n")"},
        {"\x01", R"("\u0001")"},
        {"é日", "\"é日\""},
        {"\x7F", R"("\u007f")"},
        {"\xC2\x85", R"("\u0085")"},
        // Line and paragraph separators would break the line for a YAML reader; the byte-order mark
        // would be dropped by one.
        {"a\u2028b", R"("a\u2028b")"},
        {"\u2029", R"("\u2029")"},
        {"\uFEFFx", R"("\ufeffx")"},
        {"\u2027\u202A", "\"\u2027\u202A\""},
        {"\xFF", "\"\""},
        {"", "\"\""},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(yaml_quote(in), out) << in;
}

}  // namespace
