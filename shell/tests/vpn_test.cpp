// The VPN peer profile command against the scripted service: the registration it sends, the
// profile it writes, every answer rule and the roll-back DELETE.
#include "shell/commands/vpn.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include "core/testing/child_process.hpp"
#include "core/testing/tools.hpp"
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
        ASSERT_EQ(nalvo::testing::missing_program("openssl", "openssl"), "");
        sign_in_as(token());
        peer.on("DELETE", kDeleteSeen, ScriptedAnswer::json(204, ""));
    }
    auto call(const std::string& device = "Laptop 1", const std::string& path = kPath) {
        return vpn_peer_config_blocking(*service, path, device, "k-1");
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
        auto r = vpn_peer_config_blocking(*service, c.path, c.device, "k");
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
    auto r = vpn_peer_config_blocking(*service, account_path, vietnamese, "k");
    ASSERT_TRUE(r) << r.error().message;

    // A failure on the account form deletes the peer under the gateway.
    json bad = good_answer();
    bad["config"]["remotePort"] = 0;
    peer.replace("POST", "/cloud" + account_path, ScriptedAnswer::json(200, bad.dump()));
    auto failed = vpn_peer_config_blocking(*service, account_path, "d", "k");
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

// A loopback OpenVPN server from the test CA, its tls-crypt key and what the service would sign
// with, made once per run.
struct VpnServerFiles {
    nalvo::testing::TempDir dir;
    std::filesystem::path cert, key, tls_crypt, client_request, client_extensions;
    std::string tls_crypt_text;  // in the form the service sends: without openvpn's comment lines
};

const VpnServerFiles& vpn_server_files() {
    static VpnServerFiles files;
    static std::once_flag once;
    std::call_once(once, [] {
        VpnServerFiles* f = &files;
        const auto& ca = test_certificate();
        const auto ca_pem = f->dir / "ca.pem";
        write_text(ca_pem, ca.pem);
        f->cert = f->dir / "server.pem";
        f->key = f->dir / "server-key.pem";
        f->tls_crypt = f->dir / "ta.key";
        f->client_request = f->dir / "alice.csr";
        f->client_extensions = f->dir / "client.ext";
        const auto server_request = f->dir / "server.csr";
        const auto server_extensions = f->dir / "server.ext";
        write_text(server_extensions,
                   "basicConstraints=CA:FALSE\nkeyUsage=digitalSignature,keyAgreement\n"
                   "extendedKeyUsage=serverAuth\n");
        write_text(f->client_extensions,
                   "basicConstraints=CA:FALSE\nkeyUsage=digitalSignature\nextendedKeyUsage=clientAuth\n");
        run_tool(
            "openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=vpn-server "
            "-keyout " +
            quoted(f->key) + " -out " + quoted(server_request));
        run_tool("openssl x509 -req -in " + quoted(server_request) + " -CA " + quoted(ca_pem) + " -CAkey " +
                 quoted(ca.key_file) + " -set_serial 2 -days 2 -extfile " + quoted(server_extensions) +
                 " -out " + quoted(f->cert));
        // The service signs the registered point; any request supplies the subject.
        run_tool("openssl req -new -key " + quoted(ca.key_file) + " -subj /CN=alice -out " +
                 quoted(f->client_request));
        const auto openvpn = nalvo::testing::find_program("openvpn");
        if (openvpn) run_tool(*openvpn + " --genkey secret " + quoted(f->tls_crypt));
        std::string text = nalvo::shell::testing::read_all(f->tls_crypt);
        for (std::size_t s = 0, e; s < text.size(); s = e + 1) {
            e = text.find('\n', s);
            if (e == std::string::npos) e = text.size();
            if (text[s] != '#') f->tls_crypt_text += text.substr(s, e - s) + "\n";
        }
    });
    return files;
}

// The client certificate the service would issue for the request's public point.
std::string issue_client_certificate(const nalvo::testing::RecordedRequest& request,
                                     const std::filesystem::path& work) {
    const auto& files = vpn_server_files();
    write_text(work / "point.b64", json::parse(request.body).at("publicKey").get<std::string>());
    run_tool("openssl base64 -d -A -in " + quoted(work / "point.b64") + " -out " +
             quoted(work / "point.bin"));
    // A P-256 SubjectPublicKeyInfo is a fixed header followed by the uncompressed point.
    static const unsigned char kHeader[] = {0x30, 0x59, 0x30, 0x13, 0x06, 0x07, 0x2a, 0x86, 0x48,
                                            0xce, 0x3d, 0x02, 0x01, 0x06, 0x08, 0x2a, 0x86, 0x48,
                                            0xce, 0x3d, 0x03, 0x01, 0x07, 0x03, 0x42, 0x00};
    write_text(work / "spki.der", std::string(reinterpret_cast<const char*>(kHeader), sizeof kHeader) +
                                      nalvo::shell::testing::read_all(work / "point.bin"));
    run_tool("openssl pkey -pubin -inform DER -in " + quoted(work / "spki.der") + " -out " +
             quoted(work / "client-pub.pem"));
    write_text(work / "ca.pem", test_certificate().pem);
    run_tool("openssl x509 -req -in " + quoted(files.client_request) + " -CA " + quoted(work / "ca.pem") +
             " -CAkey " + quoted(test_certificate().key_file) + " -set_serial 3 -days 2 -force_pubkey " +
             quoted(work / "client-pub.pem") + " -extfile " + quoted(files.client_extensions) + " -out " +
             quoted(work / "client.pem"));
    return nalvo::shell::testing::read_all(work / "client.pem");
}

std::uint16_t free_udp_port() {
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    return ntohs(address.sin_port);
}

// Waits (briefly, for real processes) until `text` shows up in the child's output.
bool output_shows(const nalvo::testing::ChildProcess& child, std::string_view text) {
    for (int i = 0; i < 1200; ++i) {
        if (child.stdout_text().find(text) != std::string::npos) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

// The profile holds all a real client needs for the TLS handshake with the gateway: the CA, the
// certificate issued for the registered key, the key itself, the tls-crypt key and the server-name
// pin. Both ends run on loopback without a network device (--dev null).
TEST_F(VpnTest, OpenvpnCompletesAHandshakeWithTheWrittenProfile) {
    ASSERT_EQ(nalvo::testing::missing_program("openvpn", "openvpn"), "");
    const std::string openvpn = *nalvo::testing::find_program("openvpn");
    const auto& files = vpn_server_files();
    ASSERT_FALSE(files.tls_crypt_text.empty()) << "openvpn --genkey made no key";
    struct Case {
        const char* why;
        std::string server_name;
        std::string client_says;
    };
    const Case cases[] = {
        {"the gateway the profile names", "vpn-server", "[vpn-server] Peer Connection Initiated"},
        // The pin is in force: a gateway with another name is refused.
        {"another server name", "other-server", "VERIFY X509NAME ERROR"},
    };
    for (const auto& c : cases) {
        const auto work = dir.path() / c.server_name;
        std::filesystem::create_directories(work / "server");
        std::filesystem::create_directories(work / "client");
        const std::uint16_t port = free_udp_port();
        ScriptedAnswer issue;
        issue.respond = [port, name = c.server_name, work](const nalvo::testing::RecordedRequest& request) {
            json a = good_answer();
            a["config"]["remoteHost"] = "127.0.0.1";
            a["config"]["remotePort"] = port;
            a["config"]["serverName"] = name;
            a["config"]["clientCertificate"] = issue_client_certificate(request, work);
            a["config"]["tlsCryptKey"] = vpn_server_files().tls_crypt_text;
            return ScriptedAnswer::json(201, a.dump());
        };
        peer.replace("POST", kSeen, issue);
        auto r = call();
        ASSERT_TRUE(r) << c.why << ": " << r.error().message;
        const std::string profile = json::parse(r->body).at("file");

        const std::map<std::string, std::string> env = {{"PATH", "/usr/sbin:/usr/bin:/sbin:/bin"}};
        write_text(work / "ca.pem", test_certificate().pem);
        nalvo::testing::ChildProcess server(openvpn,
                                            {"--dev",
                                             "null",
                                             "--tls-server",
                                             "--proto",
                                             "udp4",
                                             "--local",
                                             "127.0.0.1",
                                             "--lport",
                                             std::to_string(port),
                                             "--ca",
                                             (work / "ca.pem").string(),
                                             "--cert",
                                             files.cert.string(),
                                             "--key",
                                             files.key.string(),
                                             "--dh",
                                             "none",
                                             "--tls-crypt",
                                             files.tls_crypt.string(),
                                             "--verb",
                                             "3"},
                                            env, work / "server");
        write_text(work / "credentials", "alice\n123456\n");
        ::chmod((work / "credentials").c_str(), 0600);
        nalvo::testing::ChildProcess client(openvpn,
                                            {"--config", profile, "--dev", "null", "--auth-user-pass",
                                             (work / "credentials").string(), "--verb", "3"},
                                            env, work / "client");
        EXPECT_TRUE(output_shows(client, c.client_says)) << c.why << "\nclient:\n"
                                                         << client.stdout_text() << "\nserver:\n"
                                                         << server.stdout_text();
        if (c.server_name == "vpn-server") {
            // The server saw the certificate issued for the registered key.
            EXPECT_TRUE(output_shows(server, "[alice] Peer Connection Initiated")) << server.stdout_text();
        }
    }
}

TEST_F(VpnTest, TheGatesRefusalIsPassedOn) {
    fresh_session();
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
