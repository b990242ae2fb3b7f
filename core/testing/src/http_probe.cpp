// The test HTTP client: Beast's synchronous reads over a blocking loopback socket with a receive
// limit.
#include "core/testing/http_probe.hpp"

#include <sys/socket.h>
#include <sys/time.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "core/net.hpp"
#include "core/text.hpp"

namespace nalvo::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

// Keeps one blocking connection and its read buffer for the life of the probe. A request is
// formatted as text, written whole, and answered by one parsed response; send_raw and read_answer
// do the two halves separately, so a test can send several requests before reading. Answers come
// back in the order they arrive on the connection.
struct HttpProbe::Impl {
    asio::io_context io;
    asio::ip::tcp::socket socket{io};
    // Must outlive each read: a read can take in the start of the next answer, and those bytes
    // wait here for the next read_answer.
    beast::flat_buffer buffer;
    bool ok = false;
};

std::optional<std::string> ProbeAnswer::header(std::string_view name) const {
    for (const auto& h : headers) {
        if (core::text::ascii_iequal(h.name, name)) return h.value;
    }
    return std::nullopt;
}

// Throws nothing on a bad address or a refused connection: each early return leaves ok false,
// which connected() reports.
HttpProbe::HttpProbe(std::uint16_t port, std::string address) : impl_(std::make_unique<Impl>()), port_(port) {
    beast::error_code ec;
    auto ip = asio::ip::make_address(address, ec);
    if (ec) return;
    const asio::ip::tcp::endpoint endpoint(ip, port);
    if (core::net::open(impl_->socket, endpoint.protocol())) return;
    impl_->socket.connect(endpoint, ec);
    if (ec) return;
    // A limit on every read, so a silent server ends the test's wait with a failure.
    timeval limit{30, 0};
    ::setsockopt(impl_->socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    impl_->ok = true;
}

HttpProbe::~HttpProbe() {
    beast::error_code ec;
    impl_->socket.close(ec);
}

bool HttpProbe::connected() const {
    return impl_->ok;
}

bool HttpProbe::send_raw(std::string_view bytes) {
    beast::error_code ec;
    asio::write(impl_->socket, asio::buffer(bytes.data(), bytes.size()), ec);
    return !ec;
}

std::optional<ProbeAnswer> HttpProbe::read_answer() {
    http::response_parser<http::string_body> parser;
    // 64 MiB of body and, below, 64 KiB of header; a larger answer fails the read and gives
    // nothing, just like a broken connection.
    parser.body_limit(64u << 20);
    parser.header_limit(64u << 10);
    beast::error_code ec;
    http::read(impl_->socket, impl_->buffer, parser, ec);
    if (ec) return std::nullopt;
    auto& res = parser.get();
    ProbeAnswer out;
    out.status = res.result_int();
    // A repeated header gets one entry per occurrence, in the order received, with the name's
    // letter case kept.
    for (const auto& f : res) out.headers.push_back({std::string(f.name_string()), std::string(f.value())});
    out.body = std::move(res.body());
    out.keep_alive = res.keep_alive();
    return out;
}

bool HttpProbe::closed_by_server() {
    // Bytes left over from an earlier read mean there is still something to read, even if the
    // server has closed since.
    if (impl_->buffer.size() > 0) return false;
    char byte = 0;
    beast::error_code ec;
    std::size_t n = impl_->socket.read_some(asio::buffer(&byte, 1), ec);
    // This byte is consumed and not put into the buffer, so call this only when no further answer
    // is to be read.
    if (n > 0) return false;
    // A reset counts as closed too: a server that closes with unread input may send one instead of
    // an orderly end. Other errors give false.
    return ec == asio::error::eof || ec == asio::error::connection_reset;
}

std::string HttpProbe::format_request(std::string_view method, std::string_view target,
                                      const std::vector<core::http::Header>& headers,
                                      const std::string& body) const {
    std::string out;
    out.append(method).append(" ").append(target).append(" HTTP/1.1\r\n");
    bool has_host = false;
    // Looked up before anything is written, so that a caller's own Host, in any letter case,
    // replaces the default one.
    for (const auto& h : headers) has_host = has_host || core::text::ascii_iequal(h.name, "host");
    if (!has_host) out += "Host: 127.0.0.1:" + std::to_string(port_) + "\r\n";
    for (const auto& h : headers) out += h.name + ": " + h.value + "\r\n";
    // Added even if the caller's headers already name a length. A body of "abc" gives 3; an empty
    // body gets no such header, whatever the method.
    if (!body.empty()) out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    out += "\r\n";
    out += body;
    return out;
}

std::optional<ProbeAnswer> HttpProbe::request(std::string_view method, std::string_view target,
                                              std::vector<core::http::Header> headers, std::string body) {
    if (!send_raw(format_request(method, target, headers, body))) return std::nullopt;
    // Reads the oldest unread answer, so answers to earlier send_raw calls must be read before
    // this one is asked for.
    return read_answer();
}

}  // namespace nalvo::testing
