// The test websocket client: Beast's stream on a private io_context and thread; reads are queued
// for the test, writes are posted to that thread and waited for.
#include "core/testing/ws_client.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <random>
#include <thread>
#include <utility>

#include "core/json.hpp"
#include "core/net.hpp"

namespace nalvo::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

// Lets a test drive a real websocket connection through plain blocking calls. Connecting happens
// on the caller's thread, which then starts one thread to run the io_context; from there on the
// stream is touched only on that thread, with sends, closes and read control posted as jobs whose
// result the caller waits for. A read chain that renews itself moves incoming messages into a
// queue, and the waiting calls sleep on one condition variable until a frame, a ping or the end is
// reported. The mutex guards what both sides share: the queue, the end flag, the close code and
// the ping count.
struct WsClient::Impl {
    asio::io_context io;
    // The thread serves the client until it goes, also once the connection has ended.
    asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
    std::optional<websocket::stream<tcp::socket>> ws;
    std::thread thread;
    // Holds the message being read. One buffer is enough because a single read is under way at a
    // time.
    beast::flat_buffer buffer;

    std::mutex mutex;
    std::condition_variable changed;
    std::deque<Frame> frames;
    bool ended = false;
    // Stays empty when the connection ended without a close code, such as after a plain TCP cut.
    std::optional<std::uint16_t> code;
    std::size_t pings = 0;  // received (and answered by the stream as it reads)
    // Only the client's thread touches these.
    bool reading_stopped = false;
    bool read_parked = false;  // no read is under way because reading stopped

    void read_next() {
        if (reading_stopped) {
            read_parked = true;
            return;
        }
        // Completes once per whole message, and its handler starts the next read. The first call
        // comes from connect, before the thread runs, so the two never compete.
        ws->async_read(buffer, [this](beast::error_code ec, std::size_t) {
            if (ec) {
                std::lock_guard lock(mutex);
                ended = true;
                // Stored under the same lock as `ended`, so a caller that sees the end also sees
                // its code.
                if (ws->reason().code != websocket::close_code::none) code = ws->reason().code;
                changed.notify_all();
                return;
            }
            {
                std::lock_guard lock(mutex);
                frames.push_back(Frame{ws->got_text(), beast::buffers_to_string(buffer.data())});
                changed.notify_all();
            }
            // async_read appends to the buffer: without this the next frame would begin with the
            // previous message.
            buffer.consume(buffer.size());
            read_next();
        });
    }

    // Runs `job` on the client's thread and waits for it.
    template <class F>
    bool on_thread(F job) {
        // Before a successful connect nothing runs the io_context, so a posted job would never
        // finish and the wait below would hang.
        if (!thread.joinable()) return false;
        std::promise<bool> done;
        auto result = done.get_future();
        // Capturing by reference is sound because get() holds this frame until the job has run.
        // For the same reason a job must not call on_thread itself: it would wait for its own
        // thread.
        asio::post(io, [&] { done.set_value(job()); });
        return result.get();
    }
};

WsClient::WsClient() : impl_(std::make_unique<Impl>()) {}

WsClient::~WsClient() {
    // After a failed connect there is no thread to end. Otherwise the socket is closed while the
    // thread still takes jobs, and the join comes last, as destroying a joinable std::thread
    // terminates the process.
    if (impl_->thread.joinable()) {
        drop();
        impl_->work.reset();
        impl_->io.stop();
        impl_->thread.join();
    }
}

bool WsClient::connect(std::uint16_t port, const std::string& target,
                       const std::vector<std::pair<std::string, std::string>>& headers,
                       unsigned* refused_status) {
    if (refused_status) *refused_status = 0;
    Impl& m = *impl_;
    m.ws.emplace(m.io);
    beast::error_code ec;
    tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), port);
    if (core::net::open(m.ws->next_layer(), endpoint.protocol())) return false;
    m.ws->next_layer().connect(endpoint, ec);
    if (ec) return false;
    m.ws->set_option(websocket::stream_base::decorator([&headers](websocket::request_type& req) {
        for (const auto& [name, value] : headers) req.set(name, value);
    }));
    websocket::response_type response;
    m.ws->handshake(response, "127.0.0.1:" + std::to_string(port), target, ec);
    if (ec) {
        // A server that answers the upgrade with 403 leaves 403 here, while a failed TCP connect
        // leaves the 0 set at the top.
        if (refused_status) *refused_status = response.result_int();
        return false;
    }
    // Drop the decorator's reference to `headers`, which does not outlive this call.
    m.ws->set_option(websocket::stream_base::decorator([](websocket::request_type&) {}));
    m.ws->auto_fragment(false);
    // The stream calls this from within a read, so pings are not counted while reading is parked.
    m.ws->control_callback([&m](websocket::frame_type kind, beast::string_view) {
        if (kind != websocket::frame_type::ping) return;
        std::lock_guard lock(m.mutex);
        ++m.pings;
        m.changed.notify_all();
    });
    m.read_next();
    m.thread = std::thread([&m] { m.io.run(); });
    return true;
}

void WsClient::stop_reading() {
    (void)impl_->on_thread([this] {
        // The read already under way is not cancelled: one more message may still be queued before
        // the chain parks.
        impl_->reading_stopped = true;
        beast::error_code ec;
        impl_->ws->next_layer().set_option(asio::socket_base::receive_buffer_size(64 * 1024), ec);
        return true;
    });
}

void WsClient::resume_reading() {
    (void)impl_->on_thread([this] {
        impl_->reading_stopped = false;
        // If the earlier read is still pending the chain never stopped, and a second read beside
        // it would break the stream's rule of one read at a time.
        if (std::exchange(impl_->read_parked, false)) impl_->read_next();
        return true;
    });
}

bool WsClient::send_text(const std::string& text) {
    return impl_->on_thread([&] {
        beast::error_code ec;
        impl_->ws->text(true);
        // A synchronous write occupies the client's thread, so nothing is read until it returns.
        // Success means the bytes were handed to the socket, not that the peer read them.
        impl_->ws->write(asio::buffer(text), ec);
        return !ec;
    });
}

bool WsClient::send_binary(const std::string& bytes) {
    return impl_->on_thread([&] {
        beast::error_code ec;
        // The message type is a setting that sticks to the stream, hence the return to text after
        // the write.
        impl_->ws->binary(true);
        impl_->ws->write(asio::buffer(bytes), ec);
        impl_->ws->text(true);
        return !ec;
    });
}

std::string masked_client_frame(std::uint8_t opcode, const std::string& payload) {
    std::string out;
    out.push_back(static_cast<char>(0x80 | (opcode & 0x0f)));
    const std::size_t n = payload.size();
    // Up to 125 the length sits in the second byte; 126 announces two length bytes and 127 eight,
    // high byte first. A 300-byte payload gives 0xfe 0x01 0x2c.
    if (n < 126) {
        out.push_back(static_cast<char>(0x80 | n));
    } else if (n <= 0xffff) {
        out.push_back(static_cast<char>(0x80 | 126));
        out.push_back(static_cast<char>((n >> 8) & 0xff));
        out.push_back(static_cast<char>(n & 0xff));
    } else {
        out.push_back(static_cast<char>(0x80 | 127));
        for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<char>((n >> shift) & 0xff));
    }
    // The fixed seed yields the same sequence of masking keys on every run.
    static std::mt19937 random(12345);
    std::uint8_t key[4];
    for (auto& k : key) k = static_cast<std::uint8_t>(random());
    for (auto k : key) out.push_back(static_cast<char>(k));
    // The four key bytes repeat over the payload: byte 5 is masked with key[1].
    for (std::size_t i = 0; i < n; ++i) out.push_back(static_cast<char>(payload[i] ^ key[i % 4]));
    return out;
}

bool WsClient::send_texts_in_one_write(const std::vector<std::string>& texts) {
    std::string bytes;
    for (const auto& t : texts) bytes += masked_client_frame(0x1, t);
    return impl_->on_thread([&] {
        beast::error_code ec;
        // Written to the socket beneath the websocket stream, so all the frames leave as one block
        // of bytes instead of one write each.
        asio::write(impl_->ws->next_layer(), asio::buffer(bytes), ec);
        return !ec;
    });
}

// The frame bypasses the stream's own checks, so a test can send what the stream would not, such
// as a ping with 200 bytes of payload.
bool WsClient::send_raw_frame(std::uint8_t opcode, const std::string& payload) {
    std::string bytes = masked_client_frame(opcode, payload);
    return impl_->on_thread([&] {
        beast::error_code ec;
        asio::write(impl_->ws->next_layer(), asio::buffer(bytes), ec);
        return !ec;
    });
}

std::optional<WsClient::Frame> WsClient::next(std::chrono::milliseconds limit) {
    Impl& m = *impl_;
    std::unique_lock lock(m.mutex);
    // The end wakes the wait too, but frames queued before it are still handed out first. An empty
    // result therefore means the time ran out or the connection ended with nothing left.
    m.changed.wait_for(lock, limit, [&] { return !m.frames.empty() || m.ended; });
    if (m.frames.empty()) return std::nullopt;
    Frame f = std::move(m.frames.front());
    m.frames.pop_front();
    return f;
}

std::optional<nlohmann::json> WsClient::next_json(std::chrono::milliseconds limit) {
    auto frame = next(limit);
    // A binary frame or one that does not parse has already left the queue and is lost to later
    // calls.
    if (!frame || !frame->text) return std::nullopt;
    auto parsed = core::parse_untrusted(frame->payload);
    if (!parsed) return std::nullopt;
    return std::move(*parsed);
}

std::optional<std::vector<nlohmann::json>> WsClient::until_type(const std::string& type,
                                                                std::chrono::milliseconds limit) {
    std::vector<nlohmann::json> seen;
    for (;;) {
        // The limit applies to each event, not to the whole search: with 1 s and five other events
        // first, this can take nearly 6 s.
        auto event = next_json(limit);
        if (!event) return std::nullopt;
        seen.push_back(*event);
        if (core::json_get(*event, "type") == type) return seen;
    }
}

bool WsClient::wait_closed(std::chrono::milliseconds limit) {
    Impl& m = *impl_;
    std::unique_lock lock(m.mutex);
    return m.changed.wait_for(lock, limit, [&] { return m.ended; });
}

bool WsClient::wait_pings(std::size_t n, std::chrono::milliseconds limit) {
    Impl& m = *impl_;
    std::unique_lock lock(m.mutex);
    // Counts from the start of the connection, not from this call: after two pings, waiting for 3
    // needs just one more.
    return m.changed.wait_for(lock, limit, [&] { return m.pings >= n; });
}

std::optional<std::uint16_t> WsClient::close_code() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->code;
}

void WsClient::close() {
    impl_->on_thread([&] {
        // Only starts the closing handshake; wait_closed tells when the connection has ended.
        impl_->ws->async_close(websocket::close_code::normal, [](beast::error_code) {});
        return true;
    });
}

void WsClient::drop() {
    impl_->on_thread([&] {
        beast::error_code ec;
        // No close frame is sent. A read under way fails, and its handler records the end.
        impl_->ws->next_layer().shutdown(tcp::socket::shutdown_both, ec);
        impl_->ws->next_layer().close(ec);
        return true;
    });
}

}  // namespace nalvo::testing
