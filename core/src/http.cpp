// libcurl behind the client: one easy handle per exchange, an optional share object for connection
// reuse, and the callbacks that carry streaming bodies, limits, progress and the abort flag.
#include "core/http.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <cstring>
#include <mutex>

#include "core/files.hpp"
#include "core/text.hpp"
#include "core/unicode.hpp"
#include "curl_library.hpp"

namespace nalvo::core::http {

namespace {

// Put in front of the text by Failure::message(); the text field itself does not carry it.
constexpr std::string_view kNetworkPrefix = "network: ";

// The characters HTTP allows in a token, which is the form of both methods and header names. Used
// by method_token() and header_sendable().
bool is_token_char(unsigned char c) {
    if (text::is_ascii_alnum(static_cast<char>(c))) return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

// Optional white space before a header value; after it, also the line's end.
std::string_view trim_ows(std::string_view s) {
    return text::trim_ascii_end(text::trim_ascii_start(s, " \t"), " \t\r\n");
}

// Everything one exchange's callbacks need, owned by the blocking send() frame.
struct Exchange {
    // Borrowed from the caller of send_watching(), so it must stay alive until the transfer has
    // ended.
    const Request* request = nullptr;
    const detail::CurlLibrary* lib = nullptr;
    CURL* curl = nullptr;
    Response response;
    // The flags below record why a callback stopped the transfer. libcurl reports such a stop only
    // as a general write, read or callback error, so classify() looks here first.
    bool head_started = false;   // a status line arrived
    bool head_complete = false;  // the blank line after the final answer's headers arrived
    bool stopped_at_limit = false;
    bool too_large = false;
    bool sink_failed = false;
    bool source_failed = false;
    bool aborted = false;
    bool address_refused = false;
    // Body bytes handed on so far, to the sink or into the response. Measured against body_limit.
    std::size_t received = 0;
    std::size_t sent = 0;  // of an in-memory body

    const std::atomic<bool>* cancelled = nullptr;  // raised when the awaiting coroutine was cancelled

    // There are two independent ways to stop: the coroutine's cancellation and the request's own
    // flag. Relaxed order is enough because the flags carry nothing but themselves; no other data
    // is read on the strength of them.
    bool abort_requested() const {
        if (cancelled && cancelled->load(std::memory_order_relaxed)) return true;
        return request->abort && request->abort->load(std::memory_order_relaxed);
    }
};

// libcurl passes one complete header line per call, without a terminating zero, so the length must
// be respected. Returning the full count means "go on".
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
    auto* ex = static_cast<Exchange*>(user);
    std::size_t n = size * count;
    std::string_view line(data, n);
    if (line.starts_with("HTTP/")) {
        // A new status line: an interim (1xx) answer's headers give way to the final one's.
        ex->response.headers.clear();
        ex->head_started = true;
        // The blank line after an interim answer has set this already. Without the reset, a
        // failure between the interim and the final answer would be sorted as a failed body read.
        ex->head_complete = false;
        return n;
    }
    // Only the line end is left on the blank line that closes a header block, so it trims to
    // nothing.
    std::string_view bare = trim_ows(line);
    if (bare.empty()) {
        ex->head_complete = true;
        long status = 0;
        ex->lib->easy_getinfo(ex->curl, CURLINFO_RESPONSE_CODE, &status);
        // An interim status is below 200 and does not reach the caller. Redirects do, since they
        // are not followed.
        if (status >= 200 && ex->request->on_head) {
            bool go_on = false;
            // An exception must not unwind through libcurl's C frames, so a throwing hook counts
            // as a refusal to go on.
            try {
                go_on = ex->request->on_head(static_cast<std::uint16_t>(status), ex->response.headers);
            } catch (...) {
                go_on = false;
            }
            if (!go_on) {
                ex->aborted = true;
                return 0;  // a short count ends the transfer
            }
        }
        return n;
    }
    auto colon = line.find(':');
    if (colon == std::string_view::npos) return n;  // curl already judged the line's form
    ex->response.headers.push_back(
        Header{std::string(line.substr(0, colon)), std::string(trim_ows(line.substr(colon + 1)))});
    return n;
}

// Takes a piece of the body, passes on as much as the limit allows, and ends the transfer when the
// rest does not fit. With a limit of 10, 8 bytes received and 5 arriving, 2 fit: in Fail mode none
// of the 5 is passed on, otherwise 2 are and the answer is marked truncated.
std::size_t on_write(char* data, std::size_t size, std::size_t count, void* user) {
    auto* ex = static_cast<Exchange*>(user);
    std::size_t n = size * count;
    const Request& req = *ex->request;
    if (ex->abort_requested()) {
        ex->aborted = true;
        return CURL_WRITEFUNC_ERROR;
    }
    // The inner min keeps the unsigned subtraction from wrapping, whatever the count already
    // received.
    std::size_t room = req.body_limit - std::min(req.body_limit, ex->received);
    std::size_t take = std::min(room, n);
    // Checked before anything is delivered, so the piece that breaks the limit does not reach the
    // sink even in part.
    if (take < n && req.body_limit_mode == BodyLimit::Fail) {
        ex->too_large = true;
        return CURL_WRITEFUNC_ERROR;
    }
    if (take > 0) {
        if (req.body_sink) {
            // Stays false when the sink throws, so an exception and a plain refusal end the same
            // way.
            bool ok = false;
            try {
                ok = req.body_sink(std::string_view(data, take));
            } catch (...) {
                ok = false;
            }
            if (!ok) {
                ex->sink_failed = true;
                return CURL_WRITEFUNC_ERROR;
            }
        } else {
            ex->response.body.append(data, take);
        }
        // Counted only after the sink has accepted the bytes.
        ex->received += take;
    }
    // A body of exactly the limit does not come here: the mark is set only when a byte beyond it
    // has arrived.
    if (take < n) {
        // The rest is left unread: ending the transfer here is how the cap drops it.
        ex->stopped_at_limit = true;
        ex->response.truncated = true;
        return CURL_WRITEFUNC_ERROR;
    }
    return n;
}

// Fills libcurl's upload buffer from the request's source or, without one, from the body in
// memory. A return of 0 tells libcurl that the body has ended.
std::size_t on_read(char* buffer, std::size_t size, std::size_t count, void* user) {
    auto* ex = static_cast<Exchange*>(user);
    std::size_t n = size * count;
    const Request& req = *ex->request;
    if (ex->abort_requested()) {
        ex->aborted = true;
        return CURL_READFUNC_ABORT;
    }
    if (req.body_source) {
        std::optional<std::size_t> got;
        try {
            got = req.body_source(buffer, n);
        } catch (...) {
            got.reset();
        }
        // No value means the source failed. A count above the buffer's size cannot be true, and
        // libcurl would send bytes that were never filled in, so it is treated as a failure as
        // well.
        if (!got || *got > n) {
            ex->source_failed = true;
            return CURL_READFUNC_ABORT;
        }
        return *got;
    }
    // The body is present here: send_watching() installs this callback only when there is a body
    // or a source, and the source case has returned above.
    const std::string& body = *req.body;
    // With 10 bytes in the body and a buffer of 4, successive calls give 4, 4, 2 and then 0.
    std::size_t take = std::min(n, body.size() - ex->sent);
    std::memcpy(buffer, body.data() + ex->sent, take);
    ex->sent += take;
    return take;
}

// libcurl also calls this while no data moves, so an abort is noticed during a connect or a silent
// wait and not only when bytes arrive. A non-zero return ends the transfer.
int on_progress(void* user, curl_off_t dltotal, curl_off_t dlnow, curl_off_t ultotal, curl_off_t ulnow) {
    auto* ex = static_cast<Exchange*>(user);
    if (ex->abort_requested()) {
        ex->aborted = true;
        return 1;
    }
    // Totals libcurl does not know, such as that of an answer without a length, arrive as 0.
    if (ex->request->progress) {
        bool go_on = false;
        try {
            go_on =
                ex->request->progress(static_cast<std::uint64_t>(dlnow), static_cast<std::uint64_t>(dltotal),
                                      static_cast<std::uint64_t>(ulnow), static_cast<std::uint64_t>(ultotal));
        } catch (...) {
            go_on = false;
        }
        if (!go_on) {
            ex->aborted = true;
            return 1;
        }
    }
    return 0;
}

// The request's address check on the numeric address and port about to be connected to.
bool address_allowed(const Exchange& ex, const curl_sockaddr& address) {
    // Stays empty for an address family other than the two below, or when the conversion fails,
    // and an address that cannot be shown to the check is refused.
    char ip[INET6_ADDRSTRLEN] = {};
    int port = 0;
    if (address.family == AF_INET) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(&address.addr);
        ::inet_ntop(AF_INET, &in->sin_addr, ip, sizeof ip);
        // Socket addresses hold the port in network byte order; the check gets the ordinary
        // number.
        port = ntohs(in->sin_port);
    } else if (address.family == AF_INET6) {
        const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&address.addr);
        ::inet_ntop(AF_INET6, &in6->sin6_addr, ip, sizeof ip);
        port = ntohs(in6->sin6_port);
    }
    if (*ip == '\0') return false;
    // A check that throws has not allowed the address.
    try {
        return ex.request->address_check(ip, port);
    } catch (...) {
        return false;
    }
}

// Runs before each connection attempt, and makes every socket libcurl connects with: libcurl 7.88
// makes its sockets without close-on-exec, so a child started meanwhile would keep the connection.
// With an address check, a refused address gets no socket, so not even a connection request
// leaves for it; libcurl then tries the name's next address, if any.
curl_socket_t on_open_socket(void* user, curlsocktype /*purpose*/, struct curl_sockaddr* address) {
    auto* ex = static_cast<Exchange*>(user);
    if (ex->request->address_check && !address_allowed(*ex, *address)) {
        // The flag stays up even if a later address of the same name connects, which is why
        // classify() also asks for the connect error before blaming the check.
        ex->address_refused = true;
        return CURL_SOCKET_BAD;
    }
    // The flag is given at creation because setting it in a second call would leave a moment in
    // which another thread could start a child that inherits the socket.
    return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

// The text is the fixed word for the kind. Callers with something more exact to say, like
// send_watching() without a library, overwrite it.
Failure make_failure(FailureKind kind, bool started) {
    Failure f;
    f.kind = kind;
    f.answer_started = started;
    f.text = std::string(category_word(kind));
    return f;
}

// Sorts a libcurl result into our kinds. Texts come from curl_easy_strerror, which never quotes
// the URL, so no query string can leak into an error message.
Failure classify(const detail::CurlLibrary& lib, CURLcode code, const Exchange& ex, CURL* curl) {
    // A refused address fails the exchange only when no other address of the name could be reached.
    if (ex.address_refused && code == CURLE_COULDNT_CONNECT)
        return make_failure(FailureKind::AddressRefused, false);
    // What our own callbacks recorded comes before the code from libcurl, which cannot tell a full
    // body from a failed sink. These two arise only while a body is arriving, so the answer has
    // started.
    if (ex.too_large) return make_failure(FailureKind::BodyTooLarge, true);
    if (ex.sink_failed) return make_failure(FailureKind::SinkFailed, true);
    // The server may answer before the upload is finished, so whether an answer has started must
    // be looked up here.
    if (ex.source_failed) return make_failure(FailureKind::SourceFailed, ex.head_started);
    if (ex.aborted) return make_failure(FailureKind::Aborted, ex.head_started);
    // Once the head is in, whatever breaks is a failed read of the body, timeouts included. The
    // caller may then still be given the head, if it asked for that through
    // answer_on_read_failure.
    if (ex.head_complete) {
        Failure f;
        f.kind = FailureKind::ReadFailed;
        f.answer_started = true;
        f.text = lib.easy_strerror(code);
        return f;
    }
    switch (code) {
        case CURLE_URL_MALFORMAT:
            return make_failure(FailureKind::BadUrl, false);
        case CURLE_UNSUPPORTED_PROTOCOL: {
            // Also what an answer without an HTTP status line gives once connected.
            curl_off_t connected = 0;
            lib.easy_getinfo(curl, CURLINFO_CONNECT_TIME_T, &connected);
            // A connect time above 0 means a server was reached, so the scheme was one we speak
            // and the answer was at fault. With 0 and no status line, the URL's scheme was refused
            // before any connection.
            bool talked = ex.head_started || connected > 0;
            return make_failure(talked ? FailureKind::BadStatus : FailureKind::UnknownScheme, talked);
        }
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY:
            return make_failure(FailureKind::DnsFailed, false);
        // TLS failures during the handshake or certificate checks count as no connection, since no
        // request has been sent by then.
        case CURLE_COULDNT_CONNECT:
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_ISSUER_ERROR:
        case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
        case CURLE_SSL_INVALIDCERTSTATUS:
            return make_failure(FailureKind::ConnectionFailed, false);
        case CURLE_OPERATION_TIMEDOUT: {
            curl_off_t connected = 0;
            lib.easy_getinfo(curl, CURLINFO_CONNECT_TIME_T, &connected);
            // A timeout before the connection stood is a connection failure; after it, the server
            // was slow.
            return make_failure(connected == 0 ? FailureKind::ConnectionFailed : FailureKind::TimedOut,
                                ex.head_started);
        }
        case CURLE_WEIRD_SERVER_REPLY:
            // A reply that goes wrong after its status line has a bad header; one without a status
            // line has a bad status.
            return make_failure(ex.head_started ? FailureKind::BadHeader : FailureKind::BadStatus,
                                ex.head_started);
        default:
            return make_failure(FailureKind::NetworkError, ex.head_started);
    }
}

// The method goes into the request line as it is, so a space or line break in it could change the
// meaning of the line. An empty method is refused too.
bool method_token(std::string_view m) {
    return !m.empty() && std::all_of(m.begin(), m.end(), [](char c) { return is_token_char(c); });
}

}  // namespace

// What the copies of one Client have in common: the loaded library, the prepared trust bundle and
// address overrides, and the connection pool. After construction our own fields are only read, so
// exchanges on several threads can use them together; the state inside the share object is guarded
// by the locks below.
struct Client::Shared {
    ClientOptions options;

    // The library is loaded with the first client made; a client made without it fails each
    // exchange, saying why.
    explicit Shared(ClientOptions o) : options(std::move(o)), library(detail::curl_library(&unavailable)) {
        // Runs in the constructor's body, when the members declared further down, the locks
        // included, already exist.
        if (library) make();
    }
    ~Shared() {
        // A share object exists only if the library was loaded, so the pointer needs no check. The
        // same holds for the list.
        if (share) library->share_cleanup(share);
        if (resolve) library->slist_free_all(resolve);
    }
    // The object owns raw libcurl handles, and the share object keeps its address for the lock
    // callbacks, so a copy would release them twice and lock the wrong mutexes.
    Shared(const Shared&) = delete;
    Shared& operator=(const Shared&) = delete;

    // Must be declared before the library pointer: members are built in this order, and the
    // pointer's initialiser writes the reason into this string.
    std::string unavailable;
    const detail::CurlLibrary* library;
    CURLSH* share = nullptr;
    // The system store's bundle followed by the extra anchors, when there are extra anchors.
    std::string trust_bundle;
    curl_slist* resolve = nullptr;

private:
    void make() {
        const detail::CurlLibrary& lib = *library;
        // A bundle given to libcurl in memory takes the place of its default bundle file, so the
        // system's certificates have to be repeated in it or public servers would no longer
        // verify. The added line breaks keep the last line of one part from running into the next.
        if (!options.extra_trust_anchors_pem.empty())
            trust_bundle = system_bundle(lib) + "\n" + options.extra_trust_anchors_pem + "\n";
        for (const auto& r : options.resolve_overrides) {
            // Only an IPv6 address contains a colon, and it needs brackets in libcurl's
            // host:port:address form. Host example.test, port 443 and address ::1 give
            // "example.test:443:[::1]".
            const bool v6 = r.address.find(':') != std::string::npos;
            const std::string entry =
                r.host + ":" + std::to_string(r.port) + ":" + (v6 ? "[" + r.address + "]" : r.address);
            // An append that fails returns null and leaves the list as it was, so the old head is
            // kept and can still be released.
            if (auto* next = lib.slist_append(resolve, entry.c_str())) resolve = next;
        }
        if (!options.reuse_connections) return;
        share = lib.share_init();
        if (!share) return;  // reuse is an optimisation: without a share object every exchange is fresh
        // The locks come before the kinds of shared data, because exchanges on different pool
        // threads use the share object at the same time.
        lib.share_setopt(share, CURLSHOPT_LOCKFUNC, &Shared::lock);
        lib.share_setopt(share, CURLSHOPT_UNLOCKFUNC, &Shared::unlock);
        // Comes back as the last argument of lock() and unlock(), which are static and find their
        // mutexes through it. The object must therefore stay at its address.
        lib.share_setopt(share, CURLSHOPT_USERDATA, this);
        // Open connections, resolved names and TLS sessions are shared. Cookies are not, so none
        // pass from one exchange to another this way.
        lib.share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
        lib.share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
        lib.share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    }

    // The certificates of the bundle file libcurl would read by itself; empty when it has none.
    static std::string system_bundle(const detail::CurlLibrary& lib) {
        // This handle makes no transfer; it exists only to be asked for the default path.
        std::unique_ptr<CURL, void (*)(CURL*)> probe(lib.easy_init(), lib.easy_cleanup);
        char* path = nullptr;
        if (!probe || lib.easy_getinfo(probe.get(), CURLINFO_CAINFO, &path) != CURLE_OK || !path) return {};
        auto bundle = read_file(path);
        // An unreadable file counts as no bundle, which leaves only the extra anchors in the trust
        // bundle.
        return bundle ? std::move(*bundle) : std::string();
    }

    // The kind of access, shared or single, is ignored: a plain mutex excludes other readers too,
    // which is stricter than libcurl asks.
    static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
        static_cast<Shared*>(user)->locks[data].lock();
    }
    static void unlock(CURL*, curl_lock_data data, void* user) {
        static_cast<Shared*>(user)->locks[data].unlock();
    }

    // One mutex for each kind of data, indexed by libcurl's own enum, so a name lookup does not
    // wait for the connection pool.
    std::mutex locks[CURL_LOCK_DATA_LAST];
};

// Gives the first match, with letter case ignored. The view points into this response's headers
// and is valid only while they are unchanged.
std::optional<std::string_view> Response::header(std::string_view name) const {
    for (const auto& h : headers) {
        if (text::ascii_iequal(h.name, name)) return std::string_view(h.value);
    }
    return std::nullopt;
}

std::string Response::text() const {
    return lossy_utf8(body);
}

std::string Failure::message() const {
    std::string out(kNetworkPrefix);
    out += text;
    return out;
}

// Sorts the kinds by who can do something about them: a request that was wrong, a server that
// could not be reached or broke off, and a server whose answer was unusable.
Error Failure::error() const {
    Code code = Code::Internal;
    switch (kind) {
        case FailureKind::InvalidRequest:
        case FailureKind::BadUrl:
        case FailureKind::UnknownScheme:
            code = Code::InvalidInput;
            break;
        case FailureKind::DnsFailed:
        case FailureKind::ConnectionFailed:
        case FailureKind::NetworkError:
        case FailureKind::ReadFailed:
        case FailureKind::TimedOut:
        case FailureKind::AddressRefused:
            code = Code::Unavailable;
            break;
        case FailureKind::BadStatus:
        case FailureKind::BadHeader:
        case FailureKind::BodyTooLarge:
            code = Code::Upstream;
            break;
        // Our own side stopped these exchanges, so they keep the Internal code set at the start.
        case FailureKind::SinkFailed:
        case FailureKind::SourceFailed:
        case FailureKind::Aborted:
            break;
    }
    return Error{message(), {}, code};
}

std::string_view category_word(FailureKind kind) {
    switch (kind) {
        case FailureKind::InvalidRequest:
            return "invalid request header";
        case FailureKind::BadUrl:
            return "Bad URL";
        case FailureKind::UnknownScheme:
            return "Unknown Scheme";
        case FailureKind::DnsFailed:
            return "Dns Failed";
        case FailureKind::ConnectionFailed:
            return "Connection Failed";
        case FailureKind::BadStatus:
            return "Bad Status";
        case FailureKind::BadHeader:
            return "Bad Header";
        case FailureKind::NetworkError:
            return "Network Error";
        case FailureKind::ReadFailed:
            return "read failed";
        case FailureKind::TimedOut:
            return "Timed Out";
        case FailureKind::AddressRefused:
            return "address not allowed";
        case FailureKind::BodyTooLarge:
            return "answer too large";
        case FailureKind::SinkFailed:
            return "body write failed";
        case FailureKind::SourceFailed:
            return "body read failed";
        case FailureKind::Aborted:
            return "aborted";
    }
    // Reached only by a value outside the enum. The switch has no default, so a compiler can warn
    // when a new kind lacks its word.
    return "Network Error";
}

// Fixed words by number, whatever phrase the server sent. A status without an entry, such as 306
// or 299, gets the placeholder at the end.
std::string_view reason_phrase(unsigned status) {
    switch (status) {
        case 100:
            return "Continue";
        case 101:
            return "Switching Protocols";
        case 102:
            return "Processing";
        case 103:
            return "Early Hints";
        case 200:
            return "OK";
        case 201:
            return "Created";
        case 202:
            return "Accepted";
        case 203:
            return "Non Authoritative Information";
        case 204:
            return "No Content";
        case 205:
            return "Reset Content";
        case 206:
            return "Partial Content";
        case 207:
            return "Multi-Status";
        case 208:
            return "Already Reported";
        case 226:
            return "IM Used";
        case 300:
            return "Multiple Choices";
        case 301:
            return "Moved Permanently";
        case 302:
            return "Found";
        case 303:
            return "See Other";
        case 304:
            return "Not Modified";
        case 305:
            return "Use Proxy";
        case 307:
            return "Temporary Redirect";
        case 308:
            return "Permanent Redirect";
        case 400:
            return "Bad Request";
        case 401:
            return "Unauthorized";
        case 402:
            return "Payment Required";
        case 403:
            return "Forbidden";
        case 404:
            return "Not Found";
        case 405:
            return "Method Not Allowed";
        case 406:
            return "Not Acceptable";
        case 407:
            return "Proxy Authentication Required";
        case 408:
            return "Request Timeout";
        case 409:
            return "Conflict";
        case 410:
            return "Gone";
        case 411:
            return "Length Required";
        case 412:
            return "Precondition Failed";
        case 413:
            return "Payload Too Large";
        case 414:
            return "URI Too Long";
        case 415:
            return "Unsupported Media Type";
        case 416:
            return "Range Not Satisfiable";
        case 417:
            return "Expectation Failed";
        case 418:
            return "I'm a teapot";
        case 421:
            return "Misdirected Request";
        case 422:
            return "Unprocessable Entity";
        case 423:
            return "Locked";
        case 424:
            return "Failed Dependency";
        case 425:
            return "Too Early";
        case 426:
            return "Upgrade Required";
        case 428:
            return "Precondition Required";
        case 429:
            return "Too Many Requests";
        case 431:
            return "Request Header Fields Too Large";
        case 451:
            return "Unavailable For Legal Reasons";
        case 500:
            return "Internal Server Error";
        case 501:
            return "Not Implemented";
        case 502:
            return "Bad Gateway";
        case 503:
            return "Service Unavailable";
        case 504:
            return "Gateway Timeout";
        case 505:
            return "HTTP Version Not Supported";
        case 506:
            return "Variant Also Negotiates";
        case 507:
            return "Insufficient Storage";
        case 508:
            return "Loop Detected";
        case 510:
            return "Not Extended";
        case 511:
            return "Network Authentication Required";
        default:
            return "<unknown status code>";
    }
}

// Tells whether a header can go out as one line. send_watching() refuses the whole request if one
// header fails this.
bool header_sendable(const Header& header) {
    if (header.name.empty()) return false;
    for (unsigned char c : header.name) {
        if (!is_token_char(c)) return false;
    }
    // The unsigned type matters: bytes from 0x80 up, as in UTF-8 text, would be negative in a
    // signed char and count as control characters. Line breaks, NUL and also the tab are refused.
    for (unsigned char c : header.value) {
        if (c < 0x20 || c == 0x7F) return false;
    }
    return true;
}

std::string lossy_utf8(std::string_view bytes) {
    return unicode::to_valid_utf8(bytes);
}

Client::Client() : Client(ClientOptions{}) {}

// Copies of a client share this state, and it lives until the last copy is gone, including the one
// an asynchronous job holds.
Client::Client(ClientOptions options) : shared_(std::make_shared<Shared>(options)) {}

// Blocks the calling thread. Without a cancellation flag, only the request's own abort flag, its
// hooks and the timeouts can end it early.
HttpResult<Response> Client::send(const Request& request) const {
    return send_watching(request, nullptr);
}

// The one path by which exchanges are made, for blocking and asynchronous callers alike. It checks
// the request, sets up a handle for this exchange alone, runs it to its end on the calling thread,
// and turns the result and the callbacks' flags into a response or a failure.
HttpResult<Response> Client::send_watching(const Request& request, const std::atomic<bool>* cancelled) const {
    if (!method_token(request.method))
        return std::unexpected(make_failure(FailureKind::InvalidRequest, false));
    for (const auto& h : request.headers) {
        if (!header_sendable(h)) return std::unexpected(make_failure(FailureKind::InvalidRequest, false));
    }
    // The length is given because the set begins with a NUL, at which a plain literal would end. A
    // NUL inside the URL would cut it short when it is handed over as a C string.
    if (request.url.empty() || request.url.find_first_of(std::string_view("\0\r\n", 3)) != std::string::npos)
        return std::unexpected(make_failure(FailureKind::BadUrl, false));

    Shared& shared = *shared_;
    if (!shared.library) {
        Failure failure = make_failure(FailureKind::NetworkError, false);
        // Replaces the general word with the reason the library could not be loaded.
        failure.text = shared.unavailable;
        return std::unexpected(std::move(failure));
    }
    const detail::CurlLibrary& lib = *shared.library;
    std::unique_ptr<CURL, void (*)(CURL*)> handle(lib.easy_init(), lib.easy_cleanup);
    if (!handle) return std::unexpected(make_failure(FailureKind::NetworkError, false));
    CURL* c = handle.get();

    // The callbacks get this object's address, so it must stay in this frame until the transfer is
    // over.
    Exchange ex;
    ex.request = &request;
    ex.lib = &lib;
    ex.curl = c;
    ex.cancelled = cancelled;

    // Exchanges run on several threads, and libcurl's signals for timeouts concern the whole
    // process.
    lib.easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    lib.easy_setopt(c, CURLOPT_URL, request.url.c_str());
    // Sends a path such as /a/../b as written, where libcurl would otherwise shorten it to /b.
    lib.easy_setopt(c, CURLOPT_PATH_AS_IS, 1L);
    // Another scheme ends as an unsupported protocol, which classify() reports as an unknown
    // scheme.
    lib.easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    // A redirect comes back as an ordinary answer, so the caller decides whether to go to the new
    // address.
    lib.easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
    lib.easy_setopt(c, CURLOPT_MAXREDIRS, 0L);
    // An empty proxy name switches proxies off, environment variables included.
    lib.easy_setopt(c, CURLOPT_PROXY, "");
    lib.easy_setopt(c, CURLOPT_NOPROXY, "*");
    lib.easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    // The value 2 demands that the certificate names the host; a valid chain alone is not enough.
    lib.easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    // libcurl reads 0 here as its own default limit, not as "at once".
    lib.easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.timeouts.connect.count()));
    if (request.timeouts.overall)
        lib.easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeouts.overall->count()));
    if (request.timeouts.low_speed_time) {
        // A 0 in either option would switch the check off, so both are raised to at least 1 once
        // the caller has asked for it.
        lib.easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, std::max(1L, request.timeouts.low_speed_bytes));
        lib.easy_setopt(
            c, CURLOPT_LOW_SPEED_TIME,
            static_cast<long>(std::max<std::int64_t>(1, request.timeouts.low_speed_time->count())));
    }
    if (shared.options.http1_only)
        lib.easy_setopt(c, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    if (shared.options.receive_buffer_bytes > 0)
        lib.easy_setopt(c, CURLOPT_BUFFERSIZE, static_cast<long>(shared.options.receive_buffer_bytes));
    if (shared.options.send_buffer_bytes > 0)
        lib.easy_setopt(c, CURLOPT_UPLOAD_BUFFERSIZE, static_cast<long>(shared.options.send_buffer_bytes));
    if (!shared.trust_bundle.empty()) {
        // NOCOPY means that libcurl reads the bundle where it lies. It belongs to the shared
        // state, which this client keeps alive throughout the exchange.
        curl_blob blob{shared.trust_bundle.data(), shared.trust_bundle.size(), CURL_BLOB_NOCOPY};
        lib.easy_setopt(c, CURLOPT_CAINFO_BLOB, &blob);
    }
    if (shared.resolve) lib.easy_setopt(c, CURLOPT_RESOLVE, shared.resolve);
    // A request with an address check must not use the pool: a reused connection opens no socket,
    // so on_open_socket() would not run and the check would be skipped.
    if (shared.share && !request.address_check) {
        lib.easy_setopt(c, CURLOPT_SHARE, shared.share);
    } else {
        // The connection is neither taken from earlier use nor kept for later.
        lib.easy_setopt(c, CURLOPT_FRESH_CONNECT, 1L);
        lib.easy_setopt(c, CURLOPT_FORBID_REUSE, 1L);
    }

    lib.easy_setopt(c, CURLOPT_HEADERFUNCTION, &on_header);
    lib.easy_setopt(c, CURLOPT_HEADERDATA, &ex);
    lib.easy_setopt(c, CURLOPT_WRITEFUNCTION, &on_write);
    lib.easy_setopt(c, CURLOPT_WRITEDATA, &ex);
    // Progress calls are off by default, and without them on_progress() would not run, nor notice
    // an abort while the line is quiet.
    lib.easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    lib.easy_setopt(c, CURLOPT_XFERINFOFUNCTION, &on_progress);
    lib.easy_setopt(c, CURLOPT_XFERINFODATA, &ex);
    lib.easy_setopt(c, CURLOPT_OPENSOCKETFUNCTION, &on_open_socket);
    lib.easy_setopt(c, CURLOPT_OPENSOCKETDATA, &ex);

    const bool has_body = request.body.has_value() || static_cast<bool>(request.body_source);
    // HEAD needs its own mode, not just its name in the request line: otherwise libcurl would wait
    // for the body that the answer's length announces. A body given with HEAD is not sent.
    if (request.method == "HEAD") {
        lib.easy_setopt(c, CURLOPT_NOBODY, 1L);
    } else if (has_body) {
        // Upload mode reads the body through our callback for every method; the custom request
        // line then names the real method.
        lib.easy_setopt(c, CURLOPT_UPLOAD, 1L);
        lib.easy_setopt(c, CURLOPT_READFUNCTION, &on_read);
        lib.easy_setopt(c, CURLOPT_READDATA, &ex);
        // A known size is announced to the server. Without one, libcurl sends the body in chunks
        // over HTTP/1.1.
        if (request.body) {
            lib.easy_setopt(c, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
        } else if (request.body_size) {
            lib.easy_setopt(c, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(*request.body_size));
        }
        lib.easy_setopt(c, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    } else if (request.method != "GET") {
        lib.easy_setopt(c, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }

    struct curl_slist* list = nullptr;
    auto add = [&](const std::string& line) {
        // The append returns the list's head, or null on failure; keeping the old head then means
        // the lines so far are still sent and released.
        if (auto* next = lib.slist_append(list, line.c_str())) list = next;
    };
    bool have_accept = false;
    for (const auto& h : request.headers) {
        // An Accept header from the caller, in whatever letter case, turns off the suppressing
        // line added below.
        if (text::ascii_iequal(h.name, "Accept")) have_accept = true;
        // "Name;" is libcurl's spelling of a header sent with an empty value.
        add(h.value.empty() ? h.name + ";" : h.name + ": " + h.value);
    }
    // A name with a colon and nothing after it tells libcurl to leave out a header it would add
    // itself.
    if (!have_accept) add("Accept:");  // no default Accept added behind the caller's back
    add("Expect:");                    // no 100-continue round trip for larger bodies
    // libcurl keeps only the pointer, so the list has to live until the transfer is over.
    std::unique_ptr<curl_slist, void (*)(curl_slist*)> headers(list, lib.slist_free_all);
    lib.easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());

    // Blocks until the exchange ends. The callbacks set above run inside this call, on this
    // thread, so the exchange's fields need no lock.
    CURLcode code = lib.easy_perform(c);
    std::optional<Failure> body_failure;
    // Stopping at the limit makes libcurl report a write error, but it is the wanted end of a
    // capped body, so it counts as success with the truncated mark set.
    if (code != CURLE_OK && !(ex.stopped_at_limit && code == CURLE_WRITE_ERROR)) {
        Failure failure = classify(lib, code, ex, c);
        // Only a failure after a complete head can still give an answer, and only if the request
        // asked for it; the status and headers are then returned with the failure attached.
        if (failure.kind != FailureKind::ReadFailed || !request.answer_on_read_failure)
            return std::unexpected(std::move(failure));
        body_failure = std::move(failure);
    }
    long status = 0;
    lib.easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    // Also keeps the conversion to 16 bits below from changing the number.
    if (status <= 0 || status > 65535) return std::unexpected(make_failure(FailureKind::BadStatus, true));
    ex.response.status = static_cast<std::uint16_t>(status);
    if (body_failure) {
        // Whatever part of the body came is not the body: the caller reads it as unreadable.
        ex.response.body.clear();
        // The failure now says what became of the body, so the mark for a capped one is taken
        // back.
        ex.response.truncated = false;
        ex.response.body_failure = std::move(body_failure);
    }
    return std::move(ex.response);
}

// Runs the exchange on the pool and completes the awaiting handler on `ex` exactly once: with the
// exchange's result, or at once with Aborted when the awaiting coroutine is cancelled first. The
// exchange owns everything it uses, since it may outlive the coroutine that started it.
struct Client::AsyncSend {
    // Shared by the pool's task and the cancellation handler. After a cancellation the coroutine
    // may be gone while the transfer still runs, so the client and the request are held here by
    // value.
    struct Job {
        Client client;
        Request request;
        // Raised by the cancellation handler and read by the libcurl callbacks on the pool's
        // thread, hence atomic.
        std::atomic<bool> cancelled{false};
    };

    BlockingPool* pool;
    boost::asio::any_io_executor ex;
    std::shared_ptr<Job> job;

    template <class Handler>
    void operator()(Handler handler) {
        // Holds the handler until one side completes it. The handler member must come before the
        // slot, because the slot's initialiser reads the member after the constructor's argument
        // has been moved into it.
        struct Waiter {
            explicit Waiter(Handler h)
                : handler(std::move(h)), slot(boost::asio::get_associated_cancellation_slot(handler)) {}
            Handler handler;
            boost::asio::cancellation_slot slot;
            // The finished exchange and the cancellation race for this flag. Whoever turns it from
            // false to true completes the handler, and the other does nothing.
            std::atomic<bool> settled{false};
        };
        auto waiter = std::make_shared<Waiter>(std::move(handler));
        // Resumes the coroutine on its own executor, after letting go of its cancellation slot.
        auto finish = [ex = ex](const std::shared_ptr<Waiter>& w, HttpResult<Response> result) {
            auto carried = std::make_shared<HttpResult<Response>>(std::move(result));
            // Posting also means that the handler is not run inside the cancellation signal or on
            // the pool's thread.
            boost::asio::post(ex, [w, carried] {
                // The slot belongs to the coroutine and may serve its next operation, so our
                // handler has to be out of it before the coroutine goes on.
                if (w->slot.is_connected()) w->slot.clear();
                std::move(w->handler)(std::move(*carried));
            });
        };
        if (waiter->slot.is_connected()) {
            // Weak: the slot lives in the coroutine that the waiter's handler holds.
            std::weak_ptr<Waiter> weak = waiter;
            // Completes the coroutine without waiting for the transfer. The pool's thread keeps
            // the job and stops when a callback next sees the flag.
            waiter->slot.assign([job = job, weak, finish](boost::asio::cancellation_type) {
                auto w = weak.lock();
                // Nothing is left to cancel if the waiter is gone or the result has already been
                // claimed.
                if (!w || w->settled.exchange(true)) return;
                job->cancelled.store(true);
                finish(w, std::unexpected(make_failure(FailureKind::Aborted, false)));
            });
        }
        try {
            // The task holds strong references to the job and the waiter, so both last until the
            // exchange has returned, even if nobody waits any more.
            pool->post([job = job, waiter, finish] {
                HttpResult<Response> result;
                // An exception must not escape into the pool, and the coroutine would otherwise
                // never be resumed, so it becomes a failure like the others.
                try {
                    result = job->client.send_watching(job->request, &job->cancelled);
                } catch (...) {
                    result = std::unexpected(make_failure(FailureKind::NetworkError, false));
                }
                // After a cancellation the late result is simply dropped.
                if (!waiter->settled.exchange(true)) finish(waiter, std::move(result));
            });
        } catch (...) {
            // No thread could take the exchange: nothing was sent.
            if (!waiter->settled.exchange(true))
                finish(waiter, std::unexpected(make_failure(FailureKind::NetworkError, false)));
        }
    }
};

// The request is taken by value, since the coroutine may run on after the caller's own copy is
// gone.
boost::asio::awaitable<HttpResult<Response>> Client::send_async(Request request, Runtime& runtime) const {
    boost::asio::cancellation_state cancel_state = co_await boost::asio::this_coro::cancellation_state;
    // A cancellation that came before this point is not signalled again to a slot filled later, so
    // it has to be looked for before the exchange is started.
    if (cancel_state.cancelled() != boost::asio::cancellation_type::none)
        co_return std::unexpected(make_failure(FailureKind::Aborted, false));
    auto ex = co_await boost::asio::this_coro::executor;
    // Copying the client copies only its hold on the shared state, so the job uses the same
    // connection pool.
    auto job = std::make_shared<AsyncSend::Job>(*this, std::move(request));
    AsyncSend initiation{&runtime.blocking_pool(), ex, std::move(job)};
    // Suspends the coroutine and calls the initiation with the handler that resumes it. The thread
    // behind the executor stays free while the pool does the blocking work.
    HttpResult<Response> result = co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable),
                                                                       void(HttpResult<Response>)>(
        std::move(initiation), boost::asio::use_awaitable);
    co_return result;
}

}  // namespace nalvo::core::http
