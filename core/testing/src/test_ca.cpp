// The openssl runs behind make_test_certificates: one self-signed CA, one server certificate it
// signs, both with P-256 keys and the extensions a verifying client insists on.
#include "core/testing/test_ca.hpp"

#include <sys/wait.h>

#include "core/files.hpp"
#include "core/testing/child_process.hpp"
#include "core/testing/temp_dir.hpp"
#include "core/testing/tools.hpp"

namespace nalvo::testing {
namespace {

// Runs the openssl program in a temporary folder to make a CA and a server certificate signed by
// it, and returns both with the server's key as PEM text. make_test_certificates writes one
// configuration, then calls run_openssl twice; the CA comes first because the second run signs
// with its files. The results are read into memory before the folder is removed. A failed run
// comes back as an error carrying openssl's own messages.
core::Result<void> run_openssl(const std::string& openssl, const std::vector<std::string>& args,
                               const std::filesystem::path& dir) {
    // HOME points into the temporary folder, so anything openssl keeps under it goes away with the
    // folder.
    std::map<std::string, std::string> env{{"PATH", "/usr/bin:/bin"}, {"HOME", dir.string()}};
    ChildProcess child(openssl, args, env, dir);
    const auto status = child.wait(std::chrono::seconds(60));
    // The exit code has a meaning only after a normal exit, so WIFEXITED is tested first; death by
    // a signal counts as failure.
    if (!status || !WIFEXITED(*status) || WEXITSTATUS(*status) != 0)
        return core::fail("openssl " + args.front() + " failed: " + child.stderr_text());
    return {};
}

}  // namespace

core::Result<TestCertificates> make_test_certificates(const std::vector<std::string>& dns_names) {
    const auto openssl = find_program("openssl");
    if (!openssl) return core::fail(missing_program("openssl", "openssl"));
    TempDir dir;
    std::string names;
    for (const auto& n : dns_names) names += "DNS:" + n + ",";
    names += "IP:127.0.0.1";
    const auto config = dir / "openssl.cnf";
    // The two extension sections keep the roles apart: only the CA may sign certificates. The CN
    // under [dn] has no effect, because both runs pass -subj.
    const std::string config_text =
        "[req]\n"
        "distinguished_name = dn\n"
        "prompt = no\n"
        "[dn]\n"
        "CN = ignored\n"
        "[ca_ext]\n"
        "basicConstraints = critical,CA:TRUE\n"
        "keyUsage = critical,keyCertSign,cRLSign\n"
        "subjectKeyIdentifier = hash\n"
        "[server_ext]\n"
        "basicConstraints = critical,CA:FALSE\n"
        "keyUsage = critical,digitalSignature\n"
        "extendedKeyUsage = serverAuth\n"
        "subjectKeyIdentifier = hash\n"
        "authorityKeyIdentifier = keyid\n"
        "subjectAltName = " +
        names + "\n";
    if (auto written = core::replace_file(config, config_text); !written)
        return std::unexpected(written.error());
    // Each run makes a new key. -nodes leaves it unencrypted, so openssl asks for no pass phrase
    // and the server can load the key directly.
    const std::vector<std::string> key{"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes"};
    // The key options go between head and tail. The head stays in front because its first word is
    // the openssl command, which run_openssl also names in its error.
    auto with = [&](std::vector<std::string> head, const std::vector<std::string>& tail) {
        head.insert(head.end(), key.begin(), key.end());
        head.insert(head.end(), tail.begin(), tail.end());
        return head;
    };
    const std::string cnf = config.string();
    // Without -CA, -x509 signs the certificate with its own new key, which makes this the root.
    // Two days of validity are enough for a test run.
    if (auto r = run_openssl(*openssl,
                             with({"req", "-x509", "-config", cnf, "-extensions", "ca_ext"},
                                  {"-subj", "/CN=Nalvo loopback test CA", "-days", "2", "-keyout",
                                   (dir / "ca.key").string(), "-out", (dir / "ca.crt").string()}),
                             dir.path());
        !r)
        return std::unexpected(r.error());
    // The subject takes the first DNS name, or the loopback address if there is none. Every name
    // is in subjectAltName, which clients match against.
    const std::string subject = "/CN=" + (dns_names.empty() ? std::string("127.0.0.1") : dns_names.front());
    // -CA and -CAkey make the CA the issuer instead of the new key itself.
    if (auto r = run_openssl(*openssl,
                             with({"req", "-x509", "-config", cnf, "-extensions", "server_ext", "-CA",
                                   (dir / "ca.crt").string(), "-CAkey", (dir / "ca.key").string()},
                                  {"-subj", subject, "-days", "2", "-keyout", (dir / "server.key").string(),
                                   "-out", (dir / "server.crt").string()}),
                             dir.path());
        !r)
        return std::unexpected(r.error());
    TestCertificates out;
    auto ca = core::read_file(dir / "ca.crt");
    auto cert = core::read_file(dir / "server.crt");
    auto pkey = core::read_file(dir / "server.key");
    // An exit status of 0 is not taken as proof that the files exist, so each read is checked.
    if (!ca || !cert || !pkey) return core::fail("openssl left no certificates behind");
    // The CA's private key is not returned and goes with the folder, so no further certificates
    // can be signed by this CA.
    out.ca_pem = std::move(*ca);
    out.cert_pem = std::move(*cert);
    out.key_pem = std::move(*pkey);
    return out;
}

}  // namespace nalvo::testing
