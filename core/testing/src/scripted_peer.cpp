// The scripted peer on Boost.Beast: a blocking accept loop on one thread and one thread per
// connection; the destructor closes the acceptor and every open socket, then joins them all.
#include "core/testing/scripted_peer.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <deque>
#include <list>

#include "core/net.hpp"
#include "core/text.hpp"

namespace nalvo::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

// Serves scripted HTTP answers from blocking threads and records what clients send. The accept
// thread gives each connection a worker, which reads a request, picks an answer by method and
// path, records the request and only then replies. A Hold parks a worker before the head or the
// body: the test learns of it through wait_reached and frees it with release. One mutex in Impl
// guards the script, the records and the lists used at shutdown, and workers do not hold it while
// parked.
void Hold::release() {
    {
        std::lock_guard lock(mutex_);
        released_ = true;
    }
    cv_.notify_all();
}

// Returns false if the limit passes before a worker arrives. Success does not release the worker.
bool Hold::wait_reached(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, limit, [&] { return reached_; });
}

void Hold::reach_and_wait() {
    std::unique_lock lock(mutex_);
    reached_ = true;
    cv_.notify_all();
    // A release that came earlier is not lost: the predicate is already true and the wait ends at
    // once. The destructor counts on this when it releases a hold before its worker gets there.
    cv_.wait(lock, [&] { return released_; });
}

ScriptedAnswer ScriptedAnswer::json(unsigned status, std::string body,
                                    std::vector<core::http::Header> extra) {
    ScriptedAnswer a;
    a.status = status;
    a.headers.push_back({"Content-Type", "application/json"});
    // The extras are added, not merged, and serve() inserts each one, so a Content-Type among them
    // becomes a second field.
    for (auto& h : extra) a.headers.push_back(std::move(h));
    a.body = std::move(body);
    return a;
}

namespace {
// Cuts the query: "/a?b=1" gives "/a". Without a '?' the whole target is kept.
std::string path_of(std::string_view target) {
    return std::string(target.substr(0, target.find('?')));
}
}  // namespace

std::string RecordedRequest::path() const {
    return path_of(target);
}

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
    for (const auto& h : headers) {
        // The first match wins when a header is repeated; header_count tells whether it was.
        if (core::text::ascii_iequal(h.name, name)) return h.value;
    }
    return std::nullopt;
}

std::size_t RecordedRequest::header_count(std::string_view name) const {
    std::size_t n = 0;
    for (const auto& h : headers) n += core::text::ascii_iequal(h.name, name) ? 1 : 0;
    return n;
}

struct ScriptedPeer::Impl {
    asio::io_context io;
    tcp::acceptor acceptor{io};
    std::thread accept_thread;

    mutable std::mutex mutex;
    std::condition_variable recorded_cv;
    bool stopping = false;
    std::map<std::pair<std::string, std::string>, std::deque<ScriptedAnswer>> script;
    ScriptedAnswer fallback = [] {
        ScriptedAnswer a;
        a.status = 404;
        return a;
    }();
    std::vector<RecordedRequest> recorded;
    // Shared with the workers so that the destructor can shut down a socket on which a worker is
    // blocked. Entries stay after their connection ends.
    std::list<std::shared_ptr<tcp::socket>> sockets;
    std::vector<std::thread> workers;
    std::vector<std::shared_ptr<Hold>> holds;
    std::size_t connections = 0;
    // Null means plain HTTP. It is set before the accept thread starts and not changed afterwards,
    // so workers read it without the mutex.
    std::unique_ptr<asio::ssl::context> tls;

    ScriptedAnswer pick(const std::string& method, const std::string& path) {
        std::lock_guard lock(mutex);
        auto it = script.find({method, path});
        if (it == script.end() || it->second.empty()) return fallback;
        ScriptedAnswer a = it->second.front();
        // The last answer stays in the queue and repeats: with A and B scripted, three requests
        // get A, B and B.
        if (it->second.size() > 1) it->second.pop_front();
        return a;
    }

    void accept_loop() {
        for (;;) {
            auto sock = std::make_shared<tcp::socket>(io);
            const boost::system::error_code ec = core::net::accept(acceptor, *sock);
            // The check of stopping and the registration below happen under one lock. Either the
            // destructor finds this socket and worker in the lists, or the loop sees stopping and
            // adds nothing.
            std::lock_guard lock(mutex);
            if (stopping) return;
            if (ec) continue;
            ++connections;
            sockets.push_back(sock);
            workers.emplace_back([this, sock] { serve_connection(*sock); });
        }
    }

    void serve_connection(tcp::socket& sock) {
        if (!tls) {
            serve(sock);
        } else {
            // The stream only refers to the socket, so a shutdown through the sockets list also
            // ends a blocked TLS read.
            asio::ssl::stream<tcp::socket&> stream(sock, *tls);
            boost::system::error_code ec;
            stream.handshake(asio::ssl::stream_base::server, ec);
            // A failed handshake still counts as a connection but leaves no recorded request.
            if (!ec) serve(stream);
        }
        boost::system::error_code ignored;
        // Ends the conversation for the client; the descriptor stays open while the sockets list
        // holds it.
        sock.shutdown(tcp::socket::shutdown_both, ignored);
    }

    template <class Stream>
    void serve(Stream& sock) {
        // The buffer outlives each request because a read can take in the first bytes of the next
        // one.
        beast::flat_buffer buffer;
        for (;;) {
            // A parser handles a single message, so each round needs a new one.
            bhttp::request_parser<bhttp::string_body> parser;
            // 256u << 20 is 268,435,456 bytes, which lets tests upload bodies beyond Beast's
            // default limit.
            parser.body_limit(256u << 20);
            beast::error_code ec;
            bhttp::read(sock, buffer, parser, ec);
            if (ec) break;
            auto& req = parser.get();
            RecordedRequest rec;
            rec.method = std::string(req.method_string());
            rec.target = std::string(req.target());
            for (const auto& field : req) {
                rec.headers.push_back({std::string(field.name_string()), std::string(field.value())});
            }
            rec.body = req.body();
            ScriptedAnswer a = pick(rec.method, rec.path());
            // The callback runs without the mutex, so it may call the peer's own methods. Its
            // result replaces the picked answer whole, holds included.
            if (a.respond) a = a.respond(rec);
            {
                // Recording comes before any reply, so a client that has its answer can count on
                // finding its request in requests(). The holds are listed under the same lock to
                // let the destructor release them.
                std::lock_guard lock(mutex);
                recorded.push_back(std::move(rec));
                if (a.hold_head) holds.push_back(a.hold_head);
                if (a.hold_body) holds.push_back(a.hold_body);
            }
            recorded_cv.notify_all();
            if (a.hold_head) a.hold_head->reach_and_wait();
            if (a.close_without_answer) break;
            // Raw bytes go out unchanged and need not be valid HTTP, so the connection ends after
            // them.
            if (a.raw) {
                asio::write(sock, asio::buffer(*a.raw), ec);
                break;
            }
            bhttp::response<bhttp::string_body> res{static_cast<bhttp::status>(a.status), 11};
            for (const auto& h : a.headers) res.insert(h.name, h.value);
            res.body() = a.body;
            // Sets Content-Length from the body, so the body has to be in place first.
            res.prepare_payload();
            res.keep_alive(req.keep_alive());
            if (a.hold_body) {
                // The serializer remembers its position: after write_header has sent the head, the
                // later write continues with the body alone.
                bhttp::response_serializer<bhttp::string_body> sr{res};
                bhttp::write_header(sock, sr, ec);
                if (ec) break;
                a.hold_body->reach_and_wait();
                bhttp::write(sock, sr, ec);
            } else {
                bhttp::write(sock, res, ec);
            }
            if (ec || !req.keep_alive()) break;
        }
    }
};

ScriptedPeer::ScriptedPeer() : ScriptedPeer(PeerOptions{}) {}

ScriptedPeer::ScriptedPeer(std::string address)
    : ScriptedPeer(PeerOptions{std::move(address), std::nullopt}) {}

ScriptedPeer::ScriptedPeer(PeerOptions options)
    : impl_(std::make_unique<Impl>()), address_(std::move(options.address)), tls_(options.tls.has_value()) {
    if (options.tls) {
        impl_->tls = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_server);
        impl_->tls->use_certificate_chain(asio::buffer(options.tls->cert_pem));
        impl_->tls->use_private_key(asio::buffer(options.tls->key_pem), asio::ssl::context::pem);
    }
    // Port 0 lets the system pick a free port, which can be read back only after listening has
    // begun.
    tcp::endpoint ep(asio::ip::make_address(address_), 0);
    if (auto ec = core::net::listen(impl_->acceptor, ep)) throw boost::system::system_error(ec);
    port_ = impl_->acceptor.local_endpoint().port();
    // Started last, when the TLS context and acceptor are complete. An exception after this point
    // would destroy a joinable thread and end the process.
    impl_->accept_thread = std::thread([this] { impl_->accept_loop(); });
}

ScriptedPeer::~ScriptedPeer() {
    std::vector<std::thread> workers;
    {
        std::lock_guard lock(impl_->mutex);
        // This first pass frees workers parked in a hold or blocked on a socket, and tells the
        // accept loop to stop.
        impl_->stopping = true;
        for (auto& h : impl_->holds) h->release();
        for (auto& s : impl_->sockets) {
            boost::system::error_code ignored;
            s->shutdown(tcp::socket::shutdown_both, ignored);
        }
    }
    // Wake the blocking accept with a connection of our own, then close the acceptor.
    {
        boost::system::error_code ignored;
        tcp::socket poke(impl_->io);
        const tcp::endpoint self(asio::ip::make_address(address_), port_);
        if (!core::net::open(poke, self.protocol())) poke.connect(self, ignored);
        // The poke makes the blocking accept return, and the loop then sees stopping. The acceptor
        // is closed only after the join, when no other thread uses it.
        impl_->accept_thread.join();
        impl_->acceptor.close(ignored);
    }
    {
        std::lock_guard lock(impl_->mutex);
        // With the accept thread gone, no worker or socket can be added. The second pass reaches
        // holds that workers listed after the first one.
        workers.swap(impl_->workers);
        for (auto& h : impl_->holds) h->release();
        for (auto& s : impl_->sockets) {
            boost::system::error_code ignored;
            s->shutdown(tcp::socket::shutdown_both, ignored);
        }
    }
    // Joined without the mutex, because a worker may still need it to pick an answer or record a
    // request.
    for (auto& t : workers) t.join();
}

std::string ScriptedPeer::base_url() const {
    return (tls_ ? "https://" : "http://") + address_ + ":" + std::to_string(port_);
}

std::size_t ScriptedPeer::connection_count() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->connections;
}

void ScriptedPeer::on(std::string method, std::string path, ScriptedAnswer answer) {
    std::lock_guard lock(impl_->mutex);
    impl_->script[{std::move(method), std::move(path)}].push_back(std::move(answer));
}

void ScriptedPeer::replace(std::string method, std::string path, ScriptedAnswer answer) {
    std::lock_guard lock(impl_->mutex);
    auto& queue = impl_->script[{std::move(method), std::move(path)}];
    // Drops the answers still queued, whereas on() adds behind them.
    queue.clear();
    queue.push_back(std::move(answer));
}

void ScriptedPeer::set_fallback(ScriptedAnswer answer) {
    std::lock_guard lock(impl_->mutex);
    impl_->fallback = std::move(answer);
}

std::vector<RecordedRequest> ScriptedPeer::requests() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->recorded;
}

std::size_t ScriptedPeer::request_count() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->recorded.size();
}

bool ScriptedPeer::wait_for_requests(std::size_t n, std::chrono::milliseconds limit) {
    std::unique_lock lock(impl_->mutex);
    // n is a total since the last clear_requests, not a number of further requests: with two
    // recorded, waiting for 3 needs one more.
    return impl_->recorded_cv.wait_for(lock, limit, [&] { return impl_->recorded.size() >= n; });
}

void ScriptedPeer::clear_requests() {
    std::lock_guard lock(impl_->mutex);
    // The script and the connection count stay as they are.
    impl_->recorded.clear();
}

}  // namespace nalvo::testing
