// A plain HTTP/1.1 client for tests of our own servers: one loopback connection on which a test
// writes exactly the bytes it wants (raw headers, a header in pieces, many requests over one
// keep-alive connection) and reads answers back. Reads give up after a generous limit, so a
// server that never answers fails the test instead of hanging it.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/http.hpp"

namespace nalvo::testing {

struct ProbeAnswer {
    unsigned status = 0;
    std::vector<core::http::Header> headers;
    std::string body;
    bool keep_alive = false;

    std::optional<std::string> header(std::string_view name) const;  // first, any letter case
};

class HttpProbe {
public:
    explicit HttpProbe(std::uint16_t port, std::string address = "127.0.0.1");
    ~HttpProbe();
    HttpProbe(const HttpProbe&) = delete;
    HttpProbe& operator=(const HttpProbe&) = delete;

    // False when the connection failed.
    bool connected() const;
    std::uint16_t port() const { return port_; }

    // Writes the bytes as they are; false when the write failed.
    bool send_raw(std::string_view bytes);
    // One answer, or nothing when the connection ended (or broke) before a whole one arrived.
    std::optional<ProbeAnswer> read_answer();
    // True when the server closed the connection: the next read ends without any byte.
    bool closed_by_server();

    // A request with Host "127.0.0.1:{port}" unless `headers` names a Host, and Content-Length
    // when there is a body; its answer.
    std::optional<ProbeAnswer> request(std::string_view method, std::string_view target,
                                       std::vector<core::http::Header> headers = {}, std::string body = {});

    // The request's bytes as request() would send them.
    std::string format_request(std::string_view method, std::string_view target,
                               const std::vector<core::http::Header>& headers, const std::string& body) const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
    std::uint16_t port_;
};

}  // namespace nalvo::testing
