// The bare baseline of the daemon's HTTP benchmark: a Beast coroutine server on loopback that
// answers every request with a short text over keep-alive, with as many io threads as asked.
// Prints its port, then serves until it is killed.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

// With as_tuple an awaited operation returns its error code as the first tuple element instead of
// throwing, so the loops below test ec and write_ec.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// The socket is taken by value and moved into the stream, so the coroutine owns the connection and
// each co_return closes it.
asio::awaitable<void> serve(tcp::socket socket) {
    beast::tcp_stream stream(std::move(socket));
    // Kept outside the loop because a read may take in bytes of the next request, which the next
    // pass must find here.
    beast::flat_buffer buffer;
    for (;;) {
        // A parser holds one message, so each request gets a new one.
        http::request_parser<http::string_body> parser;
        parser.body_limit(2'097'152);
        auto [ec, n] = co_await http::async_read(stream, buffer, parser, kTuple);
        if (ec) co_return;
        http::response<http::string_body> res{http::status::ok, parser.get().version()};
        res.set(http::field::content_type, "text/plain; charset=utf-8");
        res.body() = "hello";
        res.keep_alive(parser.get().keep_alive());
        // Sets Content-Length from the body, so it must follow the body assignment; a keep-alive
        // client needs it to find the end of the reply.
        res.prepare_payload();
        auto [write_ec, w] = co_await http::async_write(stream, res, kTuple);
        if (write_ec || !res.keep_alive()) co_return;
    }
}

asio::awaitable<void> accept(tcp::acceptor& acceptor, asio::io_context& io) {
    for (;;) {
        auto [ec, socket] = co_await acceptor.async_accept(kTuple);
        if (ec) continue;
        // Several threads may run io; the strand keeps one connection's steps from overlapping.
        asio::co_spawn(asio::make_strand(io), serve(std::move(socket)), asio::detached);
    }
}

}  // namespace

int main(int argc, char** argv) {
    const int threads = argc > 1 ? std::max(1, std::atoi(argv[1])) : 2;
    asio::io_context io(threads);
    tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
    std::printf("%u\n", static_cast<unsigned>(acceptor.local_endpoint().port()));
    std::fflush(stdout);
    asio::co_spawn(io, accept(acceptor, io), asio::detached);
    std::vector<std::thread> pool;
    // Starts at 1 because the main thread also runs io: 4 threads means 3 here plus main.
    for (int i = 1; i < threads; ++i) pool.emplace_back([&] { io.run(); });
    io.run();
}
