// Throwaway TLS certificates for loopback peers: a CA made with `openssl req -x509` when the test
// runs, and a server certificate it issues for the names the peer answers to.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace nalvo::testing {

struct TestCertificates {
    std::string ca_pem;    // the CA's certificate: the anchor a client is told to trust
    std::string cert_pem;  // the server's certificate, issued by that CA
    std::string key_pem;   // the server's private key
};

// A new CA and a server certificate for `dns_names` and 127.0.0.1, both valid for two days, made by
// the openssl program in a temporary folder that is removed afterwards. Fails with openssl's own
// output, or with the package to install when openssl is missing.
[[nodiscard]] core::Result<TestCertificates> make_test_certificates(
    const std::vector<std::string>& dns_names);

}  // namespace nalvo::testing
