// A websocket client for tests: it connects over loopback, runs its socket on a thread of its own
// and hands the frames it receives to the test in order, with waits bounded in real time.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace nalvo::testing {

// One client frame with FIN set, masked as a client must, with the payload as given (no UTF-8
// check): for writing frames to a socket directly.
[[nodiscard]] std::string masked_client_frame(std::uint8_t opcode, const std::string& payload);

class WsClient {
public:
    struct Frame {
        bool text = true;
        std::string payload;
    };

    WsClient();
    ~WsClient();
    WsClient(const WsClient&) = delete;
    WsClient& operator=(const WsClient&) = delete;

    // Connects to 127.0.0.1:`port` and upgrades `target`; the HTTP status of a refused upgrade
    // (0 when nothing answered) in `refused_status`.
    bool connect(std::uint16_t port, const std::string& target,
                 const std::vector<std::pair<std::string, std::string>>& headers = {},
                 unsigned* refused_status = nullptr);

    bool send_text(const std::string& text);
    bool send_binary(const std::string& bytes);
    // Several text frames written to the socket in one write, so they arrive together.
    bool send_texts_in_one_write(const std::vector<std::string>& texts);
    // One frame of any opcode with the payload as given (no UTF-8 check on our side).
    bool send_raw_frame(std::uint8_t opcode, const std::string& payload);

    // The next frame, waiting up to `limit`; nothing once the connection has ended or the limit passed.
    std::optional<Frame> next(std::chrono::milliseconds limit = std::chrono::seconds(20));
    // The next text frame parsed as JSON; nothing as for next, or when it is no JSON.
    std::optional<nlohmann::json> next_json(std::chrono::milliseconds limit = std::chrono::seconds(20));
    // Frames until one whose "type" is `type` (that one included), or nothing when none came.
    std::optional<std::vector<nlohmann::json>> until_type(
        const std::string& type, std::chrono::milliseconds limit = std::chrono::seconds(20));

    // Waits until the server ended the connection; its close code when it sent a close frame.
    bool wait_closed(std::chrono::milliseconds limit = std::chrono::seconds(20));
    std::optional<std::uint16_t> close_code() const;
    // Waits until the server has sent at least `n` pings, each answered while the client reads.
    bool wait_pings(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(20));

    // The client reads nothing more from its socket, whose receive buffer is made small, so what
    // the server sends soon waits in the server; frames already received stay queued.
    void stop_reading();
    // Reads again from where it stopped.
    void resume_reading();

    // Our close handshake; then the connection ends.
    void close();
    // The TCP connection dropped without a close frame.
    void drop();

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace nalvo::testing
