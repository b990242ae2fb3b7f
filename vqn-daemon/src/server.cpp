// The daemon's HTTP server: one task per connection on the daemon's task group, a fresh parser per
// request with the body limit, keep-alive, read and write limits on the timing object (none while
// a handler runs), the Host, key and Origin checks, and a stop that closes everything.
#include "server.hpp"

#include <unistd.h>

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <cerrno>
#include <map>
#include <mutex>

#include "core/log.hpp"
#include "core/net.hpp"
#include "core/task_group.hpp"
#include "session.hpp"
#include "vqn-daemon/daemon.hpp"
#include "vqn-daemon/parts.hpp"
#include "vqn-daemon/router.hpp"

namespace vqn::daemon {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using nalvo::core::fail;

namespace {

constexpr std::size_t kHeaderLimit = 16 * 1024;
// What a closing connection still reads and drops of a body it refused.
constexpr std::size_t kDrainLimit = 2 * kBodyLimit + 65536;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::string_view kMsgBodyTooLarge = "request body larger than 2097152 bytes";
constexpr std::string_view kMsgHandlerFailed = "lỗi nội bộ của daemon";

using Clock = nalvo::core::Timing::Clock;

}  // namespace

// One accepted connection. Its members are touched only on the strand of its task.
struct Connection {
    Connection(tcp::socket socket, asio::any_io_executor executor)
        : stream(std::move(socket)), strand(std::move(executor)) {}

    beast::tcp_stream stream;
    asio::any_io_executor strand;
    // When the read or write under way must have ended; none while a handler runs.
    std::optional<Clock::time_point> deadline;
    bool closed = false;
    // Set once the connection carries a websocket session: a stop then closes it as going away.
    std::shared_ptr<Session> session;

    void close() {
        if (closed) return;
        closed = true;
        beast::error_code ec;
        stream.socket().shutdown(tcp::socket::shutdown_both, ec);
        stream.socket().close(ec);
    }
};

struct DaemonHandle::Server : std::enable_shared_from_this<DaemonHandle::Server> {
    Server(std::shared_ptr<const DaemonParts> p, ServeOptions o, std::unique_ptr<nalvo::core::TaskGroup> g)
        : parts(std::move(p)),
          sessions(std::make_shared<const SessionParts>(
              SessionParts{parts->runtime, parts->timing, parts->agents, parts->models, parts->audit,
                           parts->compliance, parts->metrics, parts->projects})),
          options(std::move(o)),
          group(std::move(g)),
          acceptor(parts->runtime.io()) {}

    std::shared_ptr<const DaemonParts> parts;
    // What the websocket route hands each session.
    std::shared_ptr<const SessionParts> sessions;
    ServeOptions options;
    std::unique_ptr<nalvo::core::TaskGroup> group;
    tcp::acceptor acceptor;
    std::uint16_t port = 0;
    std::string url;
    std::shared_ptr<std::atomic<bool>> alive = std::make_shared<std::atomic<bool>>(true);
    std::atomic<bool> stopping{false};

    std::mutex connections_mutex;
    std::map<std::uint64_t, std::weak_ptr<Connection>> connections;
    std::uint64_t next_connection = 0;

    std::once_flag stopped;

    void stop();
};

namespace {

ApiRequest to_api_request(const http::request_header<>& header, std::string peer) {
    ApiRequest r;
    r.method = std::string(header.method_string());
    r.target = std::string(header.target());
    for (const auto& field : header)
        r.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    r.peer = std::move(peer);
    return r;
}

std::string peer_text(const tcp::socket& socket) {
    beast::error_code ec;
    auto ep = socket.remote_endpoint(ec);
    if (ec) return {};
    auto address = ep.address();
    std::string host = address.is_v6() ? "[" + address.to_string() + "]" : address.to_string();
    return host + ":" + std::to_string(ep.port());
}

http::response<http::string_body> to_beast(const route::Answer& answer, unsigned version, bool keep_alive) {
    http::response<http::string_body> res{static_cast<http::status>(answer.status), version};
    if (!answer.content_type.empty()) res.set(http::field::content_type, answer.content_type);
    for (const auto& [name, value] : answer.headers) res.set(name, value);
    res.body() = answer.body;
    res.keep_alive(keep_alive);
    res.prepare_payload();
    return res;
}

// Ends a read or write that outlives its deadline by closing the connection. Between requests'
// phases (a handler running) there is no deadline and it only waits.
asio::awaitable<void> watchdog(std::shared_ptr<DaemonHandle::Server> server,
                               std::shared_ptr<Connection> conn) {
    nalvo::core::Timing& timing = *server->parts->timing;
    const auto idle_pause = server->options.timeouts.read;
    for (;;) {
        std::chrono::nanoseconds pause = idle_pause;
        if (conn->deadline) {
            const auto now = timing.now();
            if (now >= *conn->deadline) {
                conn->close();
                co_return;
            }
            pause = *conn->deadline - now;
        }
        auto slept = co_await timing.sleep(pause);
        if (!slept || conn->closed) co_return;
    }
}

// Admits GET /api/ws once its Origin passed: the websocket layer's own checks, then 101, then the
// session. The websocket layer keeps its own time: Beast's suggested server limits with keep-alive
// pings, so a page idle over a long approval stays connected and a dead peer is dropped.
asio::awaitable<void> serve_websocket(DaemonHandle::Server& server, Connection& conn,
                                      http::request<http::string_body> request, std::string peer) {
    WsStream ws(conn.stream.socket());
    auto limits = websocket::stream_base::timeout::suggested(beast::role_type::server);
    IdleLimit idle_limit = limits.idle_timeout;
    if (server.options.ws_idle_timeout_for_test)
        idle_limit = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
            *server.options.ws_idle_timeout_for_test);
    // The session keeps the idle limit and its pings itself (Beast re-arms a timer at every read).
    limits.idle_timeout = websocket::stream_base::none();
    ws.set_option(limits);
    ws.read_message_max(kMaxClientMessage);
    conn.deadline = server.parts->timing->now() + server.options.timeouts.write;
    auto [ec] = co_await ws.async_accept(request, kTuple);
    conn.deadline.reset();
    if (ec) co_return;
    // The session ends by its socket alone: a stopping daemon tells it to close as going away and
    // it ends once the close is done, so the group's cancellation does not cut it short.
    co_await asio::this_coro::reset_cancellation_state(
        [](asio::cancellation_type) { return asio::cancellation_type::none; });
    std::optional<std::string> source;
    if (!peer.empty()) source = std::move(peer);
    conn.session =
        std::make_shared<Session>(ws, server.sessions, std::move(source), *server.group, idle_limit);
    if (server.stopping.load()) conn.session->going_away();
    auto running = conn.session->run();
    co_await std::move(running);
}

// Ends a connection whose peer may still be sending (a body we refused to read): our side is shut
// for sending, and what still arrives is read and dropped for up to the read limit and a bounded
// amount, so the peer sees the answer instead of a reset.
asio::awaitable<void> drain_and_close(DaemonHandle::Server& server, Connection& conn) {
    beast::error_code ec;
    conn.stream.socket().shutdown(tcp::socket::shutdown_send, ec);
    conn.deadline = server.parts->timing->now() + server.options.timeouts.read;
    std::array<char, 16384> scratch;
    std::size_t drained = 0;
    while (drained < kDrainLimit) {
        auto [read_ec, n] = co_await conn.stream.async_read_some(asio::buffer(scratch), kTuple);
        if (read_ec) break;
        drained += n;
    }
    conn.deadline.reset();
    conn.close();
}

asio::awaitable<void> serve_requests(std::shared_ptr<DaemonHandle::Server> server,
                                     std::shared_ptr<Connection> conn) {
    DaemonHandle::Server& s = *server;
    nalvo::core::Timing& timing = *s.parts->timing;
    const std::string peer = peer_text(conn->stream.socket());
    beast::flat_buffer buffer;
    for (;;) {
        http::request_parser<http::string_body> parser;
        parser.header_limit(kHeaderLimit);
        // The body limit is applied once the request passed its checks: a refused request is
        // answered for what it is, whatever length it announces.
        parser.body_limit(boost::none);
        conn->deadline = timing.now() + s.options.timeouts.read;
        auto [ec, n] = co_await http::async_read_header(conn->stream, buffer, parser, kTuple);
        if (ec) co_return;
        ApiRequest request = to_api_request(parser.get().base(), peer);
        const unsigned version = parser.get().version();
        bool keep_alive = parser.get().keep_alive();

        std::optional<route::Answer> answer;
        RouteMatch match;
        if (!host_allowed(request, s.port) || !origin_allowed(request)) {
            answer = route::api_error_response(route::ApiError{401, std::string(kMsgBadKey)});
        } else {
            match = match_route(request, s.parts->access_key);
            switch (match.kind) {
                case RouteMatch::Kind::NotFound:
                    answer = route::Answer{.status = 404};
                    break;
                case RouteMatch::Kind::BadKey:
                    answer = route::api_error_response(route::ApiError{401, std::string(kMsgBadKey)});
                    break;
                case RouteMatch::Kind::MethodNotAllowed:
                    answer = route::Answer{.status = 405};
                    answer->headers.emplace_back("Allow", match.allow);
                    break;
                case RouteMatch::Kind::Found:
                    break;
            }
        }

        if (!answer) {
            // The body is read only for a request that passed every check.
            auto length = parser.content_length();
            if (length && *length > kBodyLimit) {
                answer = route::text_response(413, std::string(kMsgBodyTooLarge));
                keep_alive = false;
            } else if (!parser.is_done()) {
                parser.body_limit(kBodyLimit);
                auto [body_ec, m] = co_await http::async_read(conn->stream, buffer, parser, kTuple);
                if (body_ec == http::error::body_limit) {
                    answer = route::text_response(413, std::string(kMsgBodyTooLarge));
                    keep_alive = false;
                } else if (body_ec) {
                    co_return;
                }
            }
        } else if (!parser.is_done()) {
            // Answered before its body was read: the connection cannot carry another request.
            keep_alive = false;
        }
        conn->deadline.reset();

        if (!answer && match.route->websocket) {
            auto upgrade = parser.release();
            auto serving = serve_websocket(s, *conn, std::move(upgrade), peer);
            co_await std::move(serving);
            co_return;
        }
        if (!answer) {
            request.body = std::move(parser.get().body());
            try {
                auto handling = match.route->handler(
                    *s.parts, to_route_request(std::move(request), std::move(match.params)));
                answer = co_await std::move(handling);
            } catch (...) {
                answer = route::api_error_response(route::ApiError{500, std::string(kMsgHandlerFailed)});
            }
        }

        auto res = to_beast(*answer, version, keep_alive);
        conn->deadline = timing.now() + s.options.timeouts.write;
        auto [write_ec, w] = co_await http::async_write(conn->stream, res, kTuple);
        conn->deadline.reset();
        if (write_ec) co_return;
        if (!keep_alive) {
            co_await drain_and_close(s, *conn);
            co_return;
        }
    }
}

// The accepted socket moved onto the connection's strand: the completions of its reads and writes,
// and the steps Beast takes between them, then run where the connection's task runs, with no hop
// to another io thread and back for each. Closed when the move fails.
tcp::socket on_strand(tcp::socket socket, const asio::any_io_executor& strand) {
    beast::error_code ec;
    const tcp::endpoint local = socket.local_endpoint(ec);
    tcp::socket moved(strand);
    if (ec) return moved;
    const auto fd = socket.release(ec);
    if (ec) return moved;
    moved.assign(local.protocol(), fd, ec);
    if (ec) ::close(fd);
    return moved;
}

asio::awaitable<void> run_connection(std::shared_ptr<DaemonHandle::Server> server, tcp::socket socket) {
    using namespace asio::experimental::awaitable_operators;
    auto strand = co_await asio::this_coro::executor;
    auto conn = std::make_shared<Connection>(on_strand(std::move(socket), strand), strand);
    std::uint64_t id = 0;
    {
        std::lock_guard lock(server->connections_mutex);
        id = server->next_connection++;
        server->connections.emplace(id, conn);
    }
    // A stop that ran before this connection was registered still closes it.
    if (server->stopping.load()) conn->close();
    if (!conn->closed) {
        auto serving = serve_requests(server, conn);
        auto watching = watchdog(server, conn);
        co_await (std::move(serving) || std::move(watching));
    }
    conn->close();
    std::lock_guard lock(server->connections_mutex);
    server->connections.erase(id);
}

bool out_of_descriptors(const beast::error_code& ec) {
    const int v = ec.value();
    return ec.category() == asio::error::get_system_category() &&
           (v == EMFILE || v == ENFILE || v == ENOBUFS || v == ENOMEM);
}

// Failures of one pending connection, not of the listener: the next one is taken at once.
bool connection_gone(const beast::error_code& ec) {
    const int v = ec.value();
    return ec.category() == asio::error::get_system_category() &&
           (v == ECONNABORTED || v == EINTR || v == EPROTO);
}

// Connections are taken close-on-exec from the moment they exist (core::net), like the listener.
asio::awaitable<void> accept_loop(std::shared_ptr<DaemonHandle::Server> server) {
    for (;;) {
        auto [ec, socket] =
            co_await nalvo::core::net::async_accept(server->acceptor, server->acceptor.get_executor());
        if (server->stopping.load() || ec == asio::error::operation_aborted) break;
        if (connection_gone(ec)) continue;
        if (ec) {
            if (out_of_descriptors(ec)) {
                // Connections that end give their descriptors back: wait for that instead of ending.
                auto slept = co_await server->parts->timing->sleep(server->options.timeouts.accept_backoff);
                if (!slept) break;
                continue;
            }
            nalvo::core::log::warn(kLogTarget, "{}{}", kMsgStopped, ec.message());
            server->alive->store(false);
            break;
        }
        auto task = run_connection(server, std::move(socket));
        if (!server->group->spawn(std::move(task))) break;
    }
    beast::error_code ignored;
    server->acceptor.close(ignored);
}

}  // namespace

void DaemonHandle::Server::stop() {
    std::call_once(stopped, [this] {
        stopping.store(true);
        group->cancel();
        std::vector<std::shared_ptr<Connection>> live;
        {
            std::lock_guard lock(connections_mutex);
            for (auto& [id, weak] : connections) {
                if (auto c = weak.lock()) live.push_back(std::move(c));
            }
        }
        for (auto& c : live) {
            asio::post(c->strand, [c] {
                if (c->session) {
                    c->session->going_away();
                } else {
                    c->close();
                }
            });
        }
        group->join_blocking();
    });
}

Result<DaemonHandle> serve_parts(std::shared_ptr<const DaemonParts> parts, ServeOptions options,
                                 std::unique_ptr<nalvo::core::TaskGroup> group) {
    // Every part but the add-on store is there: a missing one is a wiring fault of the caller.
    if (!parts || !parts->timing || !parts->models || !parts->projects || !parts->metrics ||
        !parts->compliance || !parts->prefs || !parts->audit || !parts->agents)
        std::abort();
    auto server =
        std::make_shared<DaemonHandle::Server>(std::move(parts), std::move(options), std::move(group));
    beast::error_code ec;
    auto address = asio::ip::make_address(server->options.bind_address_for_test, ec);
    if (ec) return fail(nalvo::core::Code::Unavailable, ec.message());
    tcp::endpoint endpoint(address, 0);
    // Close-on-exec from the call that makes it: a child started meanwhile (a web process of a
    // console window, a terminal's shell) inherits no descriptor of it, so once the daemon stops its
    // port refuses instead of accepting into a backlog nobody reads.
    ec = nalvo::core::net::listen(server->acceptor, endpoint);
    tcp::endpoint local;
    if (!ec) local = server->acceptor.local_endpoint(ec);
    if (ec) return fail(nalvo::core::Code::Unavailable, ec.message());
    server->port = local.port();
    server->url = "http://" + local.address().to_string() + ":" + std::to_string(server->port);
    auto loop = accept_loop(server);
    if (!server->group->spawn(std::move(loop))) return fail(nalvo::core::Code::Unavailable, "stopped");
    return DaemonHandle(std::move(server));
}

DaemonHandle::DaemonHandle(std::shared_ptr<Server> server) : server_(std::move(server)) {}
DaemonHandle::DaemonHandle(DaemonHandle&&) noexcept = default;
DaemonHandle& DaemonHandle::operator=(DaemonHandle&& other) noexcept {
    if (this != &other) {
        stop();
        server_ = std::move(other.server_);
    }
    return *this;
}
DaemonHandle::~DaemonHandle() {
    stop();
}

void DaemonHandle::stop() {
    if (server_) server_->stop();
}

const std::string& DaemonHandle::url() const {
    return server_->url;
}
std::uint16_t DaemonHandle::port() const {
    return server_->port;
}
const std::string& DaemonHandle::key() const {
    return server_->parts->access_key;
}
const std::shared_ptr<openstack::VqnsBackend>& DaemonHandle::backend() const {
    return server_->parts->projects->backend();
}
const std::shared_ptr<std::atomic<bool>>& DaemonHandle::alive() const {
    return server_->alive;
}
const DaemonParts& DaemonHandle::parts_for_test() const {
    return *server_->parts;
}

}  // namespace vqn::daemon
