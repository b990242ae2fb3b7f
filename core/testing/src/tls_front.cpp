// The TLS front on Asio coroutines: one io_context on two threads, one task per direction of each
// connection, 256 KiB buffers so a large transfer is not held back by the front itself.
#include "core/testing/tls_front.hpp"

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <thread>
#include <vector>

#include "core/net.hpp"

namespace nalvo::testing {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

constexpr std::size_t kBufferBytes = 256 * 1024;
constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);

using TlsStream = asio::ssl::stream<tcp::socket>;

struct Connection {
    explicit Connection(TlsStream s) : client(std::move(s)), upstream(client.get_executor()) {}
    TlsStream client;
    tcp::socket upstream;
};

// Client to peer. At the client's end (or a failure) the peer is told no more is coming.
asio::awaitable<void> client_to_upstream(std::shared_ptr<Connection> c) {
    std::vector<char> buffer(kBufferBytes);
    for (;;) {
        auto [ec, n] = co_await c->client.async_read_some(asio::buffer(buffer), kNoThrow);
        if (n > 0) {
            auto [wec, w] = co_await asio::async_write(c->upstream, asio::buffer(buffer.data(), n), kNoThrow);
            if (wec) break;
        }
        if (ec) break;
    }
    boost::system::error_code ignored;
    c->upstream.shutdown(tcp::socket::shutdown_send, ignored);
}

// Peer to client. When the peer closes, so does the client's connection.
asio::awaitable<void> upstream_to_client(std::shared_ptr<Connection> c) {
    std::vector<char> buffer(kBufferBytes);
    for (;;) {
        auto [ec, n] = co_await c->upstream.async_read_some(asio::buffer(buffer), kNoThrow);
        if (n > 0) {
            auto [wec, w] = co_await asio::async_write(c->client, asio::buffer(buffer.data(), n), kNoThrow);
            if (wec) break;
        }
        if (ec) break;
    }
    boost::system::error_code ignored;
    c->client.next_layer().shutdown(tcp::socket::shutdown_both, ignored);
    c->upstream.close(ignored);
}

asio::awaitable<void> serve(std::shared_ptr<Connection> c, tcp::endpoint upstream) {
    auto [hec] = co_await c->client.async_handshake(asio::ssl::stream_base::server, kNoThrow);
    if (hec) co_return;
    if (core::net::open(c->upstream, upstream.protocol())) co_return;
    auto [cec] = co_await c->upstream.async_connect(upstream, kNoThrow);
    if (cec) co_return;
    c->upstream.set_option(tcp::no_delay(true));
    auto ex = co_await asio::this_coro::executor;
    asio::co_spawn(ex, client_to_upstream(c), asio::detached);
    asio::co_spawn(ex, upstream_to_client(c), asio::detached);
}

}  // namespace

struct TlsFront::Impl {
    asio::io_context io;
    asio::ssl::context tls{asio::ssl::context::tls_server};
    tcp::acceptor acceptor{io};
    tcp::endpoint upstream;
    std::atomic<std::size_t> connections{0};
    std::vector<std::thread> threads;

    asio::awaitable<void> accept_loop() {
        for (;;) {
            // Each connection's two directions share one TLS engine: a strand keeps them apart.
            // Named first: no temporary of the co_await expression lives across its suspension.
            const asio::any_io_executor strand = asio::make_strand(io);
            auto [ec, sock] = co_await core::net::async_accept(acceptor, strand);
            if (ec) {
                if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;
                continue;
            }
            ++connections;
            sock.set_option(tcp::no_delay(true));
            auto c = std::make_shared<Connection>(TlsStream(std::move(sock), tls));
            asio::co_spawn(c->client.get_executor(), serve(c, upstream), asio::detached);
        }
    }
};

TlsFront::TlsFront(std::uint16_t upstream_port, const TestCertificates& certificates)
    : impl_(std::make_unique<Impl>()) {
    impl_->tls.use_certificate_chain(asio::buffer(certificates.cert_pem));
    impl_->tls.use_private_key(asio::buffer(certificates.key_pem), asio::ssl::context::pem);
    impl_->upstream = tcp::endpoint(asio::ip::make_address("127.0.0.1"), upstream_port);
    tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
    if (auto ec = core::net::listen(impl_->acceptor, ep)) throw boost::system::system_error(ec);
    asio::co_spawn(impl_->io, impl_->accept_loop(), asio::detached);
    for (int i = 0; i < 2; ++i) impl_->threads.emplace_back([this] { impl_->io.run(); });
}

TlsFront::~TlsFront() {
    impl_->io.stop();
    for (auto& t : impl_->threads) t.join();
}

std::uint16_t TlsFront::port() const {
    return impl_->acceptor.local_endpoint().port();
}

std::size_t TlsFront::connection_count() const {
    return impl_->connections.load();
}

}  // namespace nalvo::testing
