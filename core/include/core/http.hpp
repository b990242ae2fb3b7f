// The one outbound HTTP client of the process, over libcurl: TLS verified against the system trust
// store, no redirects followed, no proxy (none from the environment either), URLs and paths sent
// exactly as given, header values checked before anything goes out.
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/runtime.hpp"

namespace nalvo::core::http {

struct Header {
    std::string name;
    std::string value;

    friend bool operator==(const Header&, const Header&) = default;
};

// Time limits of one exchange. The connect limit always holds; the others only when set. A read or
// write time-out is emulated with the low-speed rule: fewer than `low_speed_bytes` per second for
// `low_speed_time` aborts the exchange.
struct Timeouts {
    std::chrono::milliseconds connect{30000};
    std::optional<std::chrono::milliseconds> overall;
    std::optional<std::chrono::seconds> low_speed_time;
    long low_speed_bytes = 1;
};

// What happens when an answer body passes `body_limit`.
enum class BodyLimit {
    Truncate,  // keep the first `body_limit` bytes, stop reading, no error
    Fail,      // the exchange fails with FailureKind::BodyTooLarge
};

// Streaming answer body: receives each chunk as it arrives; returning false aborts the exchange
// (FailureKind::SinkFailed). While a sink is set, Response::body stays empty.
using BodySink = std::function<bool(std::string_view chunk)>;
// Streaming request body: fills up to `size` bytes at `buffer`, returns how many (0 at the end), or
// nothing to abort the exchange (FailureKind::SourceFailed).
using BodySource = std::function<std::optional<std::size_t>(char* buffer, std::size_t size)>;
// Transfer progress in bytes (totals are 0 while unknown); returning false aborts (Aborted).
using Progress = std::function<bool(std::uint64_t down_now, std::uint64_t down_total, std::uint64_t up_now,
                                    std::uint64_t up_total)>;
// Called once when the final answer's head has arrived, before any body byte reaches the sink;
// returning false abandons the exchange (Aborted). Streaming callers decide here where the body goes.
using HeadCallback = std::function<bool(std::uint16_t status, const std::vector<Header>& headers)>;
// Called before each connection attempt with the numeric address and port about to be connected
// to; returning false skips that address, so nothing is sent to it (not even a connection request).
// When every address was refused the exchange fails with AddressRefused. An exchange with a check
// never reuses a connection, so every connection it talks over passed the check.
using AddressCheck = std::function<bool(std::string_view ip, int port)>;

struct Request {
    std::string method = "GET";
    std::string url;  // sent as given, path included (no dot-segment folding)
    std::vector<Header> headers;

    // An in-memory body, sent with its length declared (an empty body is still a body).
    std::optional<std::string> body;
    // Or a streamed one; `body_size` declares its length when known.
    BodySource body_source;
    std::optional<std::uint64_t> body_size;

    BodySink body_sink;
    HeadCallback on_head;
    std::size_t body_limit = std::numeric_limits<std::size_t>::max();
    BodyLimit body_limit_mode = BodyLimit::Truncate;

    Timeouts timeouts;
    Progress progress;
    AddressCheck address_check;
    // Set by another thread to abandon the exchange (FailureKind::Aborted).
    std::shared_ptr<const std::atomic<bool>> abort;
    // When the answer's head arrived whole and only its body was cut short (ReadFailed), give the
    // answer with its status and headers, an empty body and `body_failure` set, instead of failing
    // the exchange: the caller's status and header rules still apply to what did arrive.
    bool answer_on_read_failure = false;
};

enum class FailureKind {
    InvalidRequest,    // a header name or value that may not be sent; nothing was sent
    BadUrl,            // the URL cannot be parsed
    UnknownScheme,     // neither http nor https
    DnsFailed,         // name resolution failed
    ConnectionFailed,  // no connection (refused, unreachable, TLS handshake or certificate)
    BadStatus,         // a malformed status line
    BadHeader,         // a malformed header line
    NetworkError,      // any other failure before an answer head arrived
    ReadFailed,        // the answer head arrived, reading the body failed (time-outs included)
    TimedOut,          // a time-out before any answer head arrived
    AddressRefused,    // the address check refused the connected address
    BodyTooLarge,      // BodyLimit::Fail and the body passed the limit
    SinkFailed,        // the body sink refused a chunk
    SourceFailed,      // the body source failed
    Aborted,           // the abort flag or the progress callback stopped the exchange
};

// A failed exchange. `text` never holds the URL: it is a category word or a library description.
struct Failure {
    FailureKind kind = FailureKind::NetworkError;
    std::string text;
    bool answer_started = false;  // the answer head had arrived when the failure happened

    // "network: " followed by the text.
    std::string message() const;
    // The message as an Error, its code following the kind: a request that could not be sent is
    // InvalidInput, a peer not reached or lost Unavailable, an answer that cannot be read Upstream.
    Error error() const;
};

struct Response {
    std::uint16_t status = 0;
    std::vector<Header> headers;  // the final answer's header lines, in order, repeats kept
    std::string body;             // raw bytes (empty when a sink took them)
    bool truncated = false;       // the body reached body_limit under BodyLimit::Truncate
    // Set only under Request::answer_on_read_failure: the body could not be read (it is empty).
    std::optional<Failure> body_failure;

    // The first header of this name (compared without regard to ASCII case).
    std::optional<std::string_view> header(std::string_view name) const;
    // The body as text, every invalid UTF-8 sequence replaced by U+FFFD.
    std::string text() const;
};

template <class T>
using HttpResult = std::expected<T, Failure>;

// The reason phrase of a status as the HTTP status code registry words it (older wordings for
// 203, 413, 416, 418 and 422), or "<unknown status code>" for a code the registry leaves unnamed.
std::string_view reason_phrase(unsigned status);

// The category word of a kind as the service exchange reports it ("Bad URL", "Dns Failed", ...).
std::string_view category_word(FailureKind kind);

// True when the header can be sent: a token name, a value without any control character
// (CR, LF, NUL, tab and DEL included) — so a value can never smuggle another header line.
bool header_sendable(const Header& header);

// Replaces every invalid UTF-8 sequence (overlong, surrogate, beyond U+10FFFF, truncated) by U+FFFD,
// one replacement per maximal invalid subpart.
std::string lossy_utf8(std::string_view bytes);

// A host name that is answered with a fixed address instead of a lookup.
struct ResolveOverride {
    std::string host;
    std::uint16_t port = 0;
    std::string address;  // numeric IPv4 or IPv6 text
};

struct ClientOptions {
    // Keep connections, TLS sessions and name lookups between exchanges of this client. Off means
    // every exchange resolves, connects and negotiates anew, sharing nothing.
    bool reuse_connections = false;
    // Speak HTTP/1.1 only, also over TLS (no HTTP/2 is offered).
    bool http1_only = false;
    // Certificates (PEM) trusted as issuers in addition to the system trust store.
    std::string extra_trust_anchors_pem;
    // Names answered with fixed addresses (a peer on loopback reached under its real name).
    std::vector<ResolveOverride> resolve_overrides;
    // The largest piece of an answer body handed to the sink at once (and read from the
    // connection at once); 0 keeps libcurl's 16 KiB. Large transfers go faster with larger pieces.
    std::size_t receive_buffer_bytes = 0;
    // The same for a streamed request body: how much is asked of the source at once; 0 keeps
    // libcurl's 64 KiB.
    std::size_t send_buffer_bytes = 0;
};

// A client may be copied and used from any number of threads at once; copies share the connection
// cache when reuse is on.
class Client {
public:
    Client();
    explicit Client(ClientOptions options);

    // Blocks the calling thread for the whole exchange: call it on the blocking pool.
    [[nodiscard]] HttpResult<Response> send(const Request& request) const;

    // The same exchange run on the runtime's blocking pool; resumes on the awaiting executor. A
    // cancellation of the awaiting coroutine raises the exchange's abort flag and resumes the
    // coroutine at once with FailureKind::Aborted; the exchange ends on the pool soon after.
    [[nodiscard]] boost::asio::awaitable<HttpResult<Response>> send_async(Request request,
                                                                          Runtime& runtime) const;

private:
    struct Shared;
    struct AsyncSend;  // the cancellable exchange behind send_async

    // send(), also abandoned once `cancelled` is raised.
    [[nodiscard]] HttpResult<Response> send_watching(const Request& request,
                                                     const std::atomic<bool>* cancelled) const;

    std::shared_ptr<Shared> shared_;
};

}  // namespace nalvo::core::http
