// One websocket session of the daemon: its reader, its writer, the link it shares with the work it
// starts (the outgoing queue, the pending replies, the conversation) and that work.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/task_group.hpp"
#include "link.hpp"
#include "work.hpp"

namespace vqn::daemon {

// The longest message a session reads; a longer one ends that session.
inline constexpr std::size_t kMaxClientMessage = 2u << 20;

using WsStream = boost::beast::websocket::stream<boost::asio::ip::tcp::socket&>;

class ClientMessage;

// Lives from the accepted upgrade until its reading side ends. The reader handles one message at a
// time and never waits for the work it starts; the writer writes the outgoing queue in push order.
// Cancel and the session's end stop the work; a stopping daemon closes the socket as going away.
class Session {
public:
    Session(WsStream& ws, std::shared_ptr<const SessionParts> parts, std::optional<std::string> source,
            nalvo::core::TaskGroup& group);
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
};

}  // namespace vqn::daemon
