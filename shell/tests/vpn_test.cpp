// The VPN peer profile command against the scripted service: the registration it sends, the
// profile it writes, every answer rule and the roll-back DELETE.
#include "shell/commands/vpn.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "credential_tools.hpp"
#include "shell/commands/csr.hpp"
#include "user_folders.hpp"
#include "vqns_fixture.hpp"

namespace {

using namespace vqns_test;
using namespace credential_test;
using nalvo::shell::commands::profile_slug;
using nalvo::shell::commands::vpn_peer_config_blocking;
using nalvo::shell::testing::names_in;
using nalvo::shell::testing::UserFolders;

constexpr const char* kGateway = "/api/v1/projects/p1/regions/r1/vpn-gateways/g1";
const std::string kPath = std::string(kGateway) + "/peers";
const std::string kSeen = "/cloud" + kPath;
const std::string kDeleteSeen = "/cloud" + std::string(kGateway) + "/peers/peer-1";
const std::string kToken43(43, 'T');

std::string static_key() {
    std::string k = "-----BEGIN OpenVPN Static key V1-----\n";
    for (int i = 0; i < 16; ++i) k += "0123456789abcdef0123456789abcdef\n";
    return k + "-----END OpenVPN Static key V1-----\n";
}

json good_answer() {
    return {
        {"config",
         {{"protocol", "openvpn"},
          {"remoteHost", "vpn.example.com"},
          {"remotePort", 1194},
          {"serverName", "vpn-server"},
          {"caCertificate", test_certificate().pem},
          {"clientCertificate", test_certificate().pem},
          {"tlsCryptKey", static_key()},
          {"username", "alice"}}},
        {"peer",
         {{"id", "peer-1"},
          {"status", "pending_activation"},
          {"activationExpiresAt", "2026-12-20T10:00:00Z"},
          {"keyExpiresAt", "2027-12-19T10:00:00Z"}}},
        {"sessionUrl", "https://portal.example.com:8443/app/vpn/activate/" + kToken43},
        {"systemName", "Hệ thống Alpha"},
        {"accountName", "Kế toán"},
        {"otpSetup",
         {{"secret", "JBSWY3DPEHPK3PXP"}, {"uri", "otpauth://totp/Nalvo:alice?secret=JBSWY3DPEHPK3PXP"}}}};
}

class VpnTest : public VqnsTest {
protected:
    void SetUp() override {
        VqnsTest::SetUp();
        sign_in_as(token());
        peer.on("DELETE", kDeleteSeen, ScriptedAnswer::json(204, ""));
    }
    auto call(const std::string& device = "Laptop 1", const std::string& path = kPath) {
        return vpn_peer_config_blocking(path, device, "k-1");
    }
    void answer_with(const json& a, unsigned status = 201) {
        peer.replace("POST", kSeen, ScriptedAnswer::json(status, a.dump(), {{"X-Request-Id", "rq-1"}}));
    }
    std::size_t deletes() const { return requests_to(kDeleteSeen); }
    UserFolders folders;
};

TEST_F(VpnTest, RegistersThePublicKeyAndWritesTheProfile) {
    answer_with(good_answer());
    auto r = call();
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->status, 201);
    EXPECT_EQ(r->request_id, "rq-1");
    EXPECT_EQ(r->date, std::nullopt);
    const auto file = folders.downloads() / "nalvo-k-to-n.ovpn";
    const json want_body = {{"accessExpiresAt", nullptr},
                            {"activationExpiresAt", "2026-12-20T10:00:00Z"},
                            {"file", file.string()},
                            {"keyExpiresAt", "2027-12-19T10:00:00Z"},
                            {"otpSetup", good_answer()["otpSetup"]},
                            {"peerId", "peer-1"},
                            {"sessionUrl", good_answer()["sessionUrl"]},
                            {"status", "pending_activation"},
                            {"username", "alice"}};
    EXPECT_EQ(r->body, want_body.dump());
    EXPECT_EQ(deletes(), 0u);

    const auto sent = requests_for(kSeen);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].header("Idempotency-Key"), "k-1");
    const json body = json::parse(sent[0].body);
    EXPECT_TRUE(sent[0].body.starts_with(R"({"deviceName":"Laptop 1","publicKey":")")) << sent[0].body;
    const std::string public_key = body.at("publicKey");
    EXPECT_EQ(public_key.size(), 88u);
    EXPECT_TRUE(public_key.ends_with("=") && !public_key.ends_with("=="));

    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    const std::string text = nalvo::shell::testing::read_all(file);
    EXPECT_EQ(text.find('\r'), std::string::npos);
    const std::string cert = test_certificate().pem.substr(0, test_certificate().pem.size() - 1);
    const std::string head =
        "# Nalvo VPN: h-th-ng-alpha / k-to-n, device laptop-1\n"
        "# Username: alice; password: the 6-digit code of your authenticator app, at each connection\n"
        "# Activate with your OTP code by 2026-12-20T10:00:00Z, key until 2027-12-19T10:00:00Z\n"
        "client\ndev tun\nproto udp\nremote vpn.example.com 1194\nnobind\npersist-key\npersist-tun\n"
        "remote-cert-tls server\nverify-x509-name vpn-server name\nauth-user-pass\nauth-nocache\n"
        "auth-retry interact\ndata-ciphers AES-256-GCM:CHACHA20-POLY1305\ntls-version-min 1.2\n"
        "<ca>\n" +
        cert + "\n</ca>\n<cert>\n" + cert + "\n</cert>\n<key>\n-----BEGIN PRIVATE KEY-----\n";
    ASSERT_TRUE(text.starts_with(head)) << text;
    const std::string tail = "-----END PRIVATE KEY-----\n</key>\n<tls-crypt>\n" +
                             static_key().substr(0, static_key().size() - 1) + "\n</tls-crypt>\n";
    ASSERT_TRUE(text.ends_with(tail)) << text;

    // The key in the profile is the one whose public point was registered.
    const std::size_t kb = text.find("<key>\n") + 6;
    const std::size_t ke = text.find("\n</key>");
    write_text(dir.path() / "key.pem", text.substr(kb, ke - kb) + "\n");
    const auto der = run_tool("openssl pkey -in " + quoted(dir.path() / "key.pem") +
                              " -pubout -outform DER | " + "tail -c 65 | openssl base64 -A");
    EXPECT_EQ(der.output, public_key);
}

TEST_F(VpnTest, TitlesFileNamesAndExpiryLines) {
    struct Case {
        const char* why;
        json system, account, access, activation;
        std::string device, title, file, line3;
    };
    const std::string key_until = "key until 2027-12-19T10:00:00Z";
    const Case cases[] = {
        {"system only", "Alpha Cloud", nullptr, nullptr, nullptr, "Laptop", "alpha-cloud, device laptop",
         "nalvo-alpha-cloud.ovpn", "# Key until 2027-12-19T10:00:00Z"},
        {"no names", nullptr, 7, "2026-12-20T10:00:00Z", nullptr, "Laptop", ", device laptop",
         "nalvo-vpn.ovpn", "# Access until 2026-12-20T10:00:00Z, " + key_until},
        {"account only", "", "Acct", "2026-12-20T10:00:00Z", "2026-12-21T10:00:00Z", "Máy tính",
         " / acct, device m-y-t-nh", "nalvo-acct.ovpn", "# Access until 2026-12-20T10:00:00Z, " + key_until},
        {"device without ASCII", "S", nullptr, nullptr, "2026-12-21T10:00:00Z", "Điện", "s, device i-n",
         "nalvo-s.ovpn", "# Activate with your OTP code by 2026-12-21T10:00:00Z, " + key_until},
        {"device slug empty", "S", nullptr, "", "", "ĐƯỜ", "s", "nalvo-s (2).ovpn",
         "# Key until 2027-12-19T10:00:00Z"},
    };
    for (const auto& c : cases) {
        json a = good_answer();
        a["systemName"] = c.system;
        a["accountName"] = c.account;
        a["peer"]["accessExpiresAt"] = c.access;
        a["peer"]["activationExpiresAt"] = c.activation;
        answer_with(a);
        auto r = call(c.device);
        ASSERT_TRUE(r) << c.why << ": " << r.error().message;
        const std::string file = json::parse(r->body).at("file");
        EXPECT_EQ(std::filesystem::path(file).filename().string(), c.file) << c.why;
        const std::string text = nalvo::shell::testing::read_all(file);
        EXPECT_TRUE(text.starts_with("# Nalvo VPN: " + c.title + "\n")) << c.why << "\n"
                                                                        << text.substr(0, 80);
        const std::size_t l3 = text.find('\n', text.find('\n') + 1) + 1;
        EXPECT_EQ(text.substr(l3, text.find('\n', l3) - l3), c.line3) << c.why;
    }
}

TEST(ProfileSlug, Table) {
    const std::pair<std::string, std::string> cases[] = {
        {"Hello World", "hello-world"},
        {"--a__b--", "a-b"},
        {"Tiếng Việt", "ti-ng-vi-t"},
        {"", ""},
        {"日本", ""},
        {std::string(59, 'a') + "-b", std::string(59, 'a')},
        {std::string(70, 'X'), std::string(60, 'x')},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(profile_slug(in), out) << in;
}

TEST_F(VpnTest, RefusedBeforeAnythingIsSent) {
    struct Case {
        std::string path, device, error;
    };
    const std::string g = kGateway;
    const Case cases[] = {
        {g + "/x/peers", "d", "path not allowed"},
        {g + "/peer", "d", "path not allowed"},
        {kPath + "/", "d", "path not allowed"},
        {kPath + "?a=1", "d", "path not allowed"},
        {"/api/v1/projects/p1/regions/r1/vpn-gateways/.g/peers", "d", "path not allowed"},
        {g + "/accounts/.a/peers", "d", "path not allowed"},
        {g + "/users/a/peers", "d", "path not allowed"},
        {"api/v1/projects/p1/regions/r1/vpn-gateways/g1/peers", "d", "path not allowed"},
        {kPath, " d", "invalid device name"},
        {kPath, "d ", "invalid device name"},
        {kPath, "a\tb", "invalid device name"},
        {kPath, "phone 📱", "invalid device name"},
        {kPath, "", "invalid device name"},
        {kPath, std::string(65, 'd'), "invalid device name"},
        {kPath, "a/b", "invalid device name"},
    };
    for (const auto& c : cases) {
        auto r = vpn_peer_config_blocking(c.path, c.device, "k");
        ASSERT_FALSE(r) << c.path << " [" << c.device << "]";
        EXPECT_EQ(r.error().message, c.error) << c.path << " [" << c.device << "]";
    }
    EXPECT_EQ(peer.request_count(), 0u);
}

TEST_F(VpnTest, AccountPathsAndLongVietnameseDeviceNamesAreSent) {
    const std::string account_path = std::string(kGateway) + "/accounts/a1/peers";
    peer.on("POST", "/cloud" + account_path, ScriptedAnswer::json(200, good_answer().dump()));
    std::string vietnamese;
    for (int i = 0; i < 64; ++i) vietnamese += "ệ";
    auto r = vpn_peer_config_blocking(account_path, vietnamese, "k");
    ASSERT_TRUE(r) << r.error().message;

    // A failure on the account form deletes the peer under the gateway.
    json bad = good_answer();
    bad["config"]["remotePort"] = 0;
    peer.replace("POST", "/cloud" + account_path, ScriptedAnswer::json(200, bad.dump()));
    auto failed = vpn_peer_config_blocking(account_path, "d", "k");
    ASSERT_FALSE(failed);
    EXPECT_EQ(deletes(), 1u);
}

TEST_F(VpnTest, AnswerRulesRollBackThePeer) {
    struct Case {
        const char* why;
        std::string pointer;  // in the answer
        json value;           // null with `remove` set drops the member
        bool remove = false;
        bool deleted = true;
    };
    const std::string pem = test_certificate().pem;
    std::string crlf;
    for (char c : pem) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
    std::string upper_key = static_key();
    upper_key.replace(upper_key.find("abcdef"), 6, "ABCDEF");
    const Case cases[] = {
        {"no config", "/config", nullptr, true},
        {"config not an object", "/config", "x"},
        {"no peer", "/peer", nullptr, true, false},
        {"peer not an object", "/peer", "peer-1", false, false},
        {"other protocol", "/config/protocol", "wireguard"},
        {"host with a space", "/config/remoteHost", "vpn.example.com x"},
        {"host with a trailing dot", "/config/remoteHost", "vpn.example.com."},
        {"host label with leading -", "/config/remoteHost", "-vpn.example.com"},
        {"host with a newline", "/config/remoteHost", "h\nremote evil 1"},
        {"port 0", "/config/remotePort", 0},
        {"port 65536", "/config/remotePort", 65536},
        {"port as a string", "/config/remotePort", "1194"},
        {"port negative", "/config/remotePort", -1},
        {"port fraction", "/config/remotePort", 1194.5},
        {"server name with a space", "/config/serverName", "a b"},
        {"server name of 65 bytes", "/config/serverName", std::string(65, 's')},
        {"CA with CRLF", "/config/caCertificate", crlf},
        {"two CA certificates", "/config/caCertificate", pem + pem},
        {"CA that is not a certificate", "/config/caCertificate",
         "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n"},
        {"client certificate too long", "/config/clientCertificate", std::string(5000, 'A')},
        {"static key upper case", "/config/tlsCryptKey", upper_key},
        {"static key of 15 lines", "/config/tlsCryptKey",
         static_key().substr(0, 38) + static_key().substr(38 + 33)},
        {"username with a space", "/config/username", "al ice"},
        {"username empty", "/config/username", ""},
        {"peer id starting with a dot", "/peer/id", ".x", false, false},
        {"status upper case", "/peer/status", "Active"},
        {"status a number", "/peer/status", 3},
        {"access time with letters", "/peer/accessExpiresAt", "tomorrow-ish-time"},
        {"activation time too short", "/peer/activationExpiresAt", "2026"},
        {"key expiry missing", "/peer/keyExpiresAt", nullptr, true},
        {"session link over http", "/sessionUrl", "http://portal.example.com/vpn/activate/" + kToken43},
        {"session token of 42", "/sessionUrl",
         "https://portal.example.com/vpn/activate/" + kToken43.substr(1)},
        {"session query after the token", "/sessionUrl",
         "https://portal.example.com/vpn/activate/" + kToken43 + "?x=1"},
        {"session dot-dot segment", "/sessionUrl",
         "https://portal.example.com/a/../vpn/activate/" + kToken43},
        {"session without a path slash", "/sessionUrl", "https://portal.example.com"},
        {"session port 0", "/sessionUrl", "https://portal.example.com:0/vpn/activate/" + kToken43},
    };
    for (const auto& c : cases) {
        json a = good_answer();
        if (c.remove) {
            const json::json_pointer ptr(c.pointer);
            a[ptr.parent_pointer()].erase(ptr.back());
        } else {
            a[json::json_pointer(c.pointer)] = c.value;
        }
        answer_with(a, 200);
        peer.clear_requests();
        auto r = call();
        ASSERT_FALSE(r) << c.why;
        EXPECT_EQ(r.error().message, "unexpected answer") << c.why;
        const auto sent = requests_for(kDeleteSeen);
        ASSERT_EQ(sent.size(), c.deleted ? 1u : 0u) << c.why;
        if (c.deleted) {
            EXPECT_TRUE(sent[0].body.empty());
            const auto key = sent[0].header("Idempotency-Key").value_or("");
            EXPECT_EQ(key.size(), 32u);
            EXPECT_EQ(key.find_first_not_of("0123456789abcdef"), std::string::npos) << key;
            EXPECT_NE(key, "k-1");
        }
    }
    EXPECT_TRUE(names_in(folders.downloads()).empty());
}

TEST_F(VpnTest, OptionalMembersAndEnrolment) {
    struct Case {
        const char* why;
        std::string pointer;
        json value;
        bool otp_kept = true;
        bool session_kept = true;
    };
    const Case cases[] = {
        {"IPv6 remote", "/config/remoteHost", "2001:db8::1"},
        {"IPv4 remote", "/config/remoteHost", "203.0.113.7"},
        {"empty session link", "/sessionUrl", "", true, false},
        {"null session link", "/sessionUrl", nullptr, true, false},
        {"session at the path start", "/sessionUrl", "https://[2001:db8::2]:443/vpn/activate/" + kToken43},
        {"lower-case OTP secret", "/otpSetup/secret", "jbswy3dpehpk3pxp", false},
        {"OTP of another kind", "/otpSetup/uri", "otpauth://hotp/x", false},
        {"OTP not an object", "/otpSetup", "x", false},
        {"empty peer id", "/peer/id", ""},
    };
    for (const auto& c : cases) {
        json a = good_answer();
        a[json::json_pointer(c.pointer)] = c.value;
        answer_with(a);
        auto r = call();
        ASSERT_TRUE(r) << c.why << ": " << r.error().message;
        const json body = json::parse(r->body);
        EXPECT_EQ(body.contains("otpSetup"), c.otp_kept) << c.why;
        EXPECT_EQ(body.contains("sessionUrl"), c.session_kept) << c.why;
    }
    EXPECT_EQ(deletes(), 0u);
}

TEST_F(VpnTest, AFailureWithoutAPeerIdSendsNoDelete) {
    json a = good_answer();
    a["peer"].erase("id");
    a["config"]["protocol"] = "x";
    answer_with(a);
    auto r = call();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "unexpected answer");
    EXPECT_EQ(peer.request_count(), 1u);
}

TEST_F(VpnTest, NotJsonAndNonTwoHundredsAreNotRolledBack) {
    peer.on("POST", kSeen, ScriptedAnswer::json(200, "{not json"));
    auto r = call();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "unexpected answer");

    peer.replace("POST", kSeen,
                 ScriptedAnswer::json(409, R"({"error":"exists"})", {{"X-Request-Id", "rq-2"}}));
    auto refused = call();
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 409);
    EXPECT_EQ(refused->body, R"({"error":"exists"})");
    EXPECT_EQ(refused->request_id, "rq-2");
    EXPECT_EQ(deletes(), 0u);
    EXPECT_TRUE(names_in(folders.downloads()).empty());
}

TEST_F(VpnTest, AProfileThatCannotBeWrittenRollsBack) {
    answer_with(good_answer());
    {
        nalvo::shell::testing::FileSizeLimit limit(100);
        auto r = call();
        ASSERT_FALSE(r);
        EXPECT_NE(r.error().message, "unexpected answer");
        EXPECT_FALSE(r.error().message.empty());
    }
    EXPECT_EQ(deletes(), 1u);
    EXPECT_TRUE(names_in(folders.downloads()).empty());
}

TEST_F(VpnTest, TheDownloadsFolderIsMadeOrFoundUnwritableBeforeThePeerIsRegistered) {
    answer_with(good_answer());
    std::filesystem::remove(folders.downloads());
    auto made = call();
    ASSERT_TRUE(made) << made.error().message;
    EXPECT_EQ(names_in(folders.downloads()), std::vector<std::string>{"nalvo-k-to-n.ovpn"});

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

TEST_F(VpnTest, TheGatesRefusalIsPassedOn) {
    reset_slots();
    auto r = call();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "no session");
}

}  // namespace

namespace {

TEST_F(VpnTest, ARefusedRollBackStillReportsTheFirstFailure) {
    peer.replace("DELETE", kDeleteSeen, ScriptedAnswer::json(500, "{}"));
    json a = good_answer();
    a["config"]["serverName"] = "";
    answer_with(a);
    auto r = call();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "unexpected answer");
    EXPECT_EQ(deletes(), 1u);
}

}  // namespace
