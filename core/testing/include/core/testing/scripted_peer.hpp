// A scripted HTTP peer for tests: a real server on 127.0.0.1 with a kernel-given port, plain or over
// TLS, answering from a script per method and path, recording every request it sees. It runs on its own
// threads and stops in its destructor, also when the test fails.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "core/clock.hpp"
#include "core/http.hpp"
#include "core/testing/test_ca.hpp"

namespace nalvo::testing {

// A point where the peer waits until the test lets it go. The peer's destructor releases every
// hold, so a test that forgets one cannot hang.
class Hold {
public:
    void release();
    // Waits (briefly, for the real peer) until the peer reached this hold; false on time-out.
    bool wait_reached(std::chrono::milliseconds limit = std::chrono::milliseconds(5000));

    // Used by the peer.
    void reach_and_wait();

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool reached_ = false;
    bool released_ = false;
};

struct RecordedRequest {
    std::string method;
    std::string target;  // as sent: path and query
    std::vector<core::http::Header> headers;
    std::string body;

    std::string path() const;                                        // the target without its query
    std::optional<std::string> header(std::string_view name) const;  // first, any letter case
    std::size_t header_count(std::string_view name) const;
};

struct ScriptedAnswer {
    unsigned status = 200;
    std::vector<core::http::Header> headers;  // repeats allowed, sent in this order
    std::string body;
    // Wait here before anything of the answer is sent.
    std::shared_ptr<Hold> hold_head;
    // Send the head (with its Content-Length) and wait here before the body.
    std::shared_ptr<Hold> hold_body;
    // Close the connection without sending any answer.
    bool close_without_answer = false;
    // Send these bytes as they stand instead of a formed answer, then close (malformed answers).
    std::optional<std::string> raw;
    // When set, the answer is the one this gives for the request (an answer that depends on what
    // was sent, such as a certificate for the public key of the request).
    std::function<ScriptedAnswer(const RecordedRequest&)> respond;

    static ScriptedAnswer json(unsigned status, std::string body, std::vector<core::http::Header> extra = {});
};

// How the peer listens: the loopback address, and whether it speaks TLS with a certificate.
struct PeerOptions {
    std::string address = "127.0.0.1";
    std::optional<TestCertificates> tls;  // the certificate and key it serves; plain HTTP when unset
};

class ScriptedPeer {
public:
    ScriptedPeer();
    // Listens on another loopback address (for example "127.0.0.2"), so a test has a second origin.
    explicit ScriptedPeer(std::string address);
    // With TLS, each connection's handshake uses the given server certificate; a client that does
    // not trust its CA fails the handshake and no request is recorded.
    explicit ScriptedPeer(PeerOptions options);
    ~ScriptedPeer();
    ScriptedPeer(const ScriptedPeer&) = delete;
    ScriptedPeer& operator=(const ScriptedPeer&) = delete;

    std::uint16_t port() const { return port_; }
    // "http://<address>:<port>" ("https://" with TLS), no trailing "/".
    std::string base_url() const;
    // Connections accepted so far (with TLS, also those whose handshake failed).
    std::size_t connection_count() const;

    // Queues an answer for requests with this method and path (query ignored). Answers are used in
    // the order queued; the last one stays and answers every further request.
    void on(std::string method, std::string path, ScriptedAnswer answer);
    // Drops whatever was queued for this method and path and answers with this one from now on.
    void replace(std::string method, std::string path, ScriptedAnswer answer);
    // The answer for requests no script names; 404 with an empty body unless set.
    void set_fallback(ScriptedAnswer answer);

    std::vector<RecordedRequest> requests() const;
    std::size_t request_count() const;
    // Waits (briefly, for the real peer) until at least `n` requests were recorded.
    bool wait_for_requests(std::size_t n, std::chrono::milliseconds limit = std::chrono::milliseconds(5000));
    void clear_requests();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
    std::string address_;
    bool tls_ = false;
    std::uint16_t port_ = 0;
};

// A clock the test moves by hand, in whole Unix seconds.
class ManualClock final : public core::Clock {
public:
    explicit ManualClock(std::uint64_t start = 1'700'000'000) : now_(start) {}
    std::uint64_t now() const { return now_.load(); }
    std::uint64_t unix_secs() const override { return now(); }
    void set(std::uint64_t secs) { now_.store(secs); }
    void advance(std::uint64_t secs) { now_.fetch_add(secs); }

private:
    std::atomic<std::uint64_t> now_;
};

}  // namespace nalvo::testing
