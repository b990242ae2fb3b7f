// One websocket session of the daemon: its reader, its writer, the link it shares with the work it
// starts (the outgoing queue, the pending replies, the conversation) and that work.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <boost/beast/websocket/teardown.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "core/task_group.hpp"
#include "link.hpp"
#include "work.hpp"

namespace vqn::daemon {

// The longest message a session reads; a longer one ends that session.
inline constexpr std::size_t kMaxClientMessage = 2u << 20;

// A read of the connection's socket that marks `*heard` when it brought bytes.
template <class Handler>
struct MarkingHandler {
    Handler handler;
    bool* heard;

    void operator()(boost::system::error_code ec, std::size_t n) {
        if (n > 0) *heard = true;
        std::move(handler)(ec, n);
    }
};

// The connection's socket as a session's websocket reads and writes it, noting when bytes arrive:
// the session keeps the idle limit itself (see Session::watch_idle).
class HeardSocket {
public:
    using executor_type = boost::asio::ip::tcp::socket::executor_type;

    explicit HeardSocket(boost::asio::ip::tcp::socket& socket) : socket_(socket) {}

    executor_type get_executor() noexcept { return socket_.get_executor(); }
    boost::asio::ip::tcp::socket& next_layer() noexcept { return socket_; }
    // Whether bytes arrived since the last call.
    bool take_heard() noexcept { return std::exchange(heard_, false); }

    template <class Buffers, class Token>
    auto async_read_some(const Buffers& buffers, Token&& token) {
        return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
            [this](auto handler, const Buffers& b) {
                socket_.async_read_some(
                    b, MarkingHandler<std::decay_t<decltype(handler)>>{std::move(handler), &heard_});
            },
            token, buffers);
    }
    template <class Buffers, class Token>
    auto async_write_some(const Buffers& buffers, Token&& token) {
        return socket_.async_write_some(buffers, std::forward<Token>(token));
    }

    // The websocket's close ends the connection as it would on the socket itself.
    friend void teardown(boost::beast::role_type role, HeardSocket& s, boost::system::error_code& ec) {
        boost::beast::websocket::teardown(role, s.socket_, ec);
    }
    template <class Handler>
    friend void async_teardown(boost::beast::role_type role, HeardSocket& s, Handler&& handler) {
        boost::beast::websocket::async_teardown(role, s.socket_, std::forward<Handler>(handler));
    }

private:
    boost::asio::ip::tcp::socket& socket_;
    bool heard_ = false;
};

using WsStream = boost::beast::websocket::stream<HeardSocket>;

// How long a peer may stay silent, with a ping after half of it.
using IdleLimit = std::optional<std::chrono::steady_clock::duration>;

class ClientMessage;

// Lives from the accepted upgrade until its reading side ends. The reader handles one message at a
// time and never waits for the work it starts; the writer writes the outgoing queue in push order.
// Cancel and the session's end stop the work; a stopping daemon closes the socket as going away.
class Session {
public:
    Session(WsStream& ws, std::shared_ptr<const SessionParts> parts, std::optional<std::string> source,
            nalvo::core::TaskGroup& group, IdleLimit idle_limit);
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // Hello first, then the reader and the writer until the reading side ends.
    [[nodiscard]] boost::asio::awaitable<void> run();
    // The daemon is stopping: nothing more is written and the socket is closed as going away.
    // From the connection's strand or any other thread.
    void going_away();

private:
    struct Messages;

    [[nodiscard]] boost::asio::awaitable<void> read_loop();
    [[nodiscard]] boost::asio::awaitable<void> write_loop();
    // The idle limit with keep-alive pings, kept as the websocket layer kept it (which re-armed a
    // timer at every read, a quarter of what a short message cost): half the limit after a read
    // began, a ping; another half with no byte heard since the ping, the connection is dropped.
    // The reader marks the start of each read; the timer wakes only at a deadline.
    [[nodiscard]] boost::asio::awaitable<void> watch_idle();
    // Reads one frame and does what it asks; what it gives is the answer still to be awaited, which
    // holds nothing of the frame.
    [[nodiscard]] boost::asio::awaitable<void> handle(std::string_view text);
    // An event of the reader's own, as the text of its frame: written at once when nothing is
    // before it, else queued.
    [[nodiscard]] boost::asio::awaitable<void> push(std::string event);
    // Writes one event's text; a failed write closes the outgoing queue and gives false.
    [[nodiscard]] boost::asio::awaitable<bool> write_frame(const std::string& event);
    // The writer's wait while the reader writes an event of its own.
    [[nodiscard]] boost::asio::awaitable<void> reader_write_done();
    // A message that is no valid one of its kind: the reader's fault, and nothing changed.
    [[nodiscard]] boost::asio::awaitable<void> refuse(const Error& fault);
    // Starts the work the busy gate admitted as `generation`.
    void start(std::uint64_t generation, boost::asio::awaitable<void> work);
    // Stops the work, drops every pending reply and frees the busy flag.
    void cancel_work();

    WsStream& ws_;
    std::shared_ptr<SessionLink> link_;
    WorkSlot work_;
    // Only the reader reads and writes these; each unit of work takes their values at its start.
    bool plan_mode_ = false;
    bool team_mode_ = false;
    boost::beast::flat_buffer buffer_;
    // One frame is written at a time, in push order. The reader writes an event of its own itself
    // when the queue is empty and the writer holds nothing, as an echo server answers, without a
    // hand-over to the writer and back; the writer waits while it does. Both run on the
    // connection's strand, so these need no lock.
    bool reader_writing_ = false;
    bool writer_holds_ = false;
    boost::asio::steady_timer reader_done_;
    // The idle limit's state: the reader's reads begun and when the last began, and the watch.
    IdleLimit idle_limit_;
    std::uint64_t reads_begun_ = 0;
    std::chrono::steady_clock::time_point read_begun_;
    bool reading_ended_ = false;
    bool ping_pending_ = false;
    boost::asio::steady_timer idle_timer_;
};

}  // namespace vqn::daemon

// A marking read keeps the executor, allocator and cancellation slot of the read it wraps.
template <template <class, class> class Associator, class Handler, class Default>
struct boost::asio::associator<Associator, vqn::daemon::MarkingHandler<Handler>, Default> {
    using type = typename Associator<Handler, Default>::type;
    static type get(const vqn::daemon::MarkingHandler<Handler>& h) noexcept {
        return Associator<Handler, Default>::get(h.handler);
    }
    static auto get(const vqn::daemon::MarkingHandler<Handler>& h, const Default& d) noexcept
        -> decltype(Associator<Handler, Default>::get(h.handler, d)) {
        return Associator<Handler, Default>::get(h.handler, d);
    }
};
