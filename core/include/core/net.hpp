// Sockets that close on exec from the moment they are made. Asio opens sockets with socket(2) and
// accepts with accept(2), neither with SOCK_CLOEXEC, so a child started meanwhile (a web process
// that inherits descriptors, a restart into a new executable) would keep them: a listener that
// still accepts after its server stopped, a connection that never closes.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>
#include <tuple>

namespace nalvo::core::net {

using tcp = boost::asio::ip::tcp;

// Opens `socket` (closed) for `protocol`; connect() on it then uses this descriptor.
[[nodiscard]] boost::system::error_code open(tcp::socket& socket, const tcp& protocol);

// Opens `acceptor` (closed), binds it to `endpoint` with reuse_address and listens.
[[nodiscard]] boost::system::error_code listen(tcp::acceptor& acceptor, const tcp::endpoint& endpoint);

// Waits for the next connection on a blocking `acceptor` and puts it in `socket` (closed).
[[nodiscard]] boost::system::error_code accept(tcp::acceptor& acceptor, tcp::socket& socket);

// The next connection for a coroutine: waits until `acceptor` has one, then takes it without
// blocking (the acceptor is switched to non-blocking mode). The socket runs on `executor`. An error
// of the wait (operation_aborted once the acceptor is closed or cancelled) or of the accept comes
// with a closed socket.
[[nodiscard]] boost::asio::awaitable<std::tuple<boost::system::error_code, tcp::socket>> async_accept(
    tcp::acceptor& acceptor, boost::asio::any_io_executor executor);

}  // namespace nalvo::core::net
