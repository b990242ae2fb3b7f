// A TLS front for a plain-HTTP peer on loopback: it accepts TLS on 127.0.0.1 with a test
// certificate and passes the bytes unchanged, both ways, to the peer's port, so a client that must
// speak https reaches a real service that only speaks http.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "core/testing/test_ca.hpp"

namespace nalvo::testing {

class TlsFront {
public:
    TlsFront(std::uint16_t upstream_port, const TestCertificates& certificates);
    ~TlsFront();  // closes every connection and joins its threads
    TlsFront(const TlsFront&) = delete;
    TlsFront& operator=(const TlsFront&) = delete;

    std::uint16_t port() const;
    // Connections accepted so far, whether or not their handshake succeeded.
    std::size_t connection_count() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace nalvo::testing
