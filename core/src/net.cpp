// Close-on-exec sockets under Asio's objects: the descriptor is made with the flag and then handed
// to the socket or acceptor, which owns it from there.
#include "core/net.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>

namespace nalvo::core::net {
namespace {

// I/O errors come back as values.
constexpr auto kNoThrow = boost::asio::as_tuple(boost::asio::use_awaitable);

boost::system::error_code last_error() {
    return {errno, boost::system::system_category()};
}

// An accept4 with the flag; an interrupted or aborted attempt is tried again. Gives the descriptor,
// or -1 with errno set.
int accept_one(int listener) {
    for (;;) {
        const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0 || (errno != EINTR && errno != ECONNABORTED)) return fd;
    }
}

// Hands `fd` to `socket`; the descriptor is closed when that fails.
boost::system::error_code adopt(tcp::socket& socket, const tcp& protocol, int fd) {
    boost::system::error_code ec;
    socket.assign(protocol, fd, ec);
    if (ec) ::close(fd);
    return ec;
}

}  // namespace

boost::system::error_code open(tcp::socket& socket, const tcp& protocol) {
    const int fd = ::socket(protocol.family(), protocol.type() | SOCK_CLOEXEC, protocol.protocol());
    if (fd < 0) return last_error();
    return adopt(socket, protocol, fd);
}

boost::system::error_code listen(tcp::acceptor& acceptor, const tcp::endpoint& endpoint) {
    const tcp protocol = endpoint.protocol();
    const int fd = ::socket(protocol.family(), protocol.type() | SOCK_CLOEXEC, protocol.protocol());
    if (fd < 0) return last_error();
    boost::system::error_code ec;
    acceptor.assign(protocol, fd, ec);
    if (ec) {
        ::close(fd);
        return ec;
    }
    acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor.bind(endpoint, ec);
    if (!ec) acceptor.listen(tcp::acceptor::max_listen_connections, ec);
    return ec;
}

boost::system::error_code accept(tcp::acceptor& acceptor, tcp::socket& socket) {
    boost::system::error_code ec;
    const tcp::endpoint local = acceptor.local_endpoint(ec);
    if (ec) return ec;
    const int fd = accept_one(acceptor.native_handle());
    if (fd < 0) return last_error();
    return adopt(socket, local.protocol(), fd);
}

boost::asio::awaitable<std::tuple<boost::system::error_code, tcp::socket>> async_accept(
    tcp::acceptor& acceptor, boost::asio::any_io_executor executor) {
    tcp::socket socket(executor);
    boost::system::error_code ec;
    const tcp::endpoint local = acceptor.local_endpoint(ec);
    if (!ec) acceptor.non_blocking(true, ec);
    while (!ec) {
        auto [waited] = co_await acceptor.async_wait(tcp::acceptor::wait_read, kNoThrow);
        if (waited) {
            ec = waited;
            break;
        }
        const int fd = accept_one(acceptor.native_handle());
        if (fd >= 0) {
            ec = adopt(socket, local.protocol(), fd);
            break;
        }
        // Another waiter took the connection, or the peer gave up before it was taken.
        if (errno != EAGAIN && errno != EWOULDBLOCK) ec = last_error();
    }
    co_return std::make_tuple(ec, std::move(socket));
}

}  // namespace nalvo::core::net
