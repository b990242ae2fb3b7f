// The service-mode backend and the one send step: scope paths, idempotency keys, the reading of a
// reply, scoped calls, lists and the query reader.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <shared_mutex>

#include "core/codec.hpp"
#include "core/fatal.hpp"
#include "core/json.hpp"
#include "vqn-openstack/vqns.hpp"

namespace vqn::openstack {

using nalvo::core::fail;
using nalvo::core::json_get;
using nalvo::core::json_text;

// Only the context can change after construction, so it alone sits behind the mutex; the
// transport, the timing and the wait limit are set once by the constructor and read without a
// lock. The counter is atomic, so concurrent calls draw numbers without touching the mutex.
struct VqnsBackend::State {
    mutable std::shared_mutex context_mutex;
    VqnsContext context;
    std::shared_ptr<VqnsTransport> transport;
    std::atomic<std::uint64_t> idempotency_counter{1};
    std::chrono::nanoseconds operation_wait_limit;
    std::shared_ptr<nalvo::core::Timing> timing;
};

VqnsBackend::VqnsBackend(std::shared_ptr<VqnsTransport> transport, VqnsContext context,
                         std::shared_ptr<nalvo::core::Timing> timing,
                         std::chrono::nanoseconds operation_wait_limit)
    : state_(std::make_unique<State>()) {
    // A backend without a way out or a clock is a wiring fault of the program, not outside input.
    if (!transport || !timing)
        nalvo::core::fatal("service-mode backend: a transport and a timing are required");
    // No lock is needed here, since nobody else can hold the backend before its constructor
    // returns.
    state_->context = std::move(context);
    state_->transport = std::move(transport);
    state_->operation_wait_limit = operation_wait_limit;
    state_->timing = std::move(timing);
}

// Defined here because State is complete only in this file, and deleting it needs the complete
// type.
VqnsBackend::~VqnsBackend() = default;

VqnsTransport& VqnsBackend::transport() const {
    return *state_->transport;
}
nalvo::core::Timing& VqnsBackend::timing() const {
    return *state_->timing;
}
std::chrono::nanoseconds VqnsBackend::operation_wait_limit() const {
    return state_->operation_wait_limit;
}
// fetch_add returns the value before the step, so the first caller gets 1 and two concurrent
// callers never share a number.
std::uint64_t VqnsBackend::next_idempotency_number() {
    return state_->idempotency_counter.fetch_add(1);
}

// Hands out a copy made under the shared lock, so a coroutine can keep using it across an await
// while set_vqns_context replaces the original.
VqnsContext vqns_context_snapshot(const VqnsBackend& backend) {
    std::shared_lock lock(backend.state_->context_mutex);
    return backend.state_->context;
}

void set_vqns_context(VqnsBackend& backend, VqnsContext context) {
    std::unique_lock lock(backend.state_->context_mutex);
    backend.state_->context = std::move(context);
}

// Project p1 and region r1 give /projects/p1/regions/r1. Both ids come from one snapshot, so a
// path cannot mix the project of one context with the region of the next.
Result<std::string> vqns_scope_path(const VqnsBackend& backend) {
    const VqnsContext ctx = vqns_context_snapshot(backend);
    if (ctx.project_id.empty() || ctx.region_id.empty())
        return fail(nalvo::core::Code::InvalidInput, kMsgNoScope);
    return "/projects/" + encode_path_segment(ctx.project_id) + "/regions/" +
           encode_path_segment(ctx.region_id);
}

std::string encode_path_segment(std::string_view text) {
    return nalvo::core::codec::percent_encode_path_segment(text);
}

// Process 42 drawing its first key gives the prefix, then 42, the time and 1, joined by "-". The
// counter separates keys drawn within the same clock tick; the time separates a restarted process
// that got the same pid, since its counter begins again at 1.
std::string vqns_idempotency_key(VqnsBackend& backend) {
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
    const std::uint64_t seq = backend.next_idempotency_number();
    // A clock set before 1970 counts negative, and its minus sign would look like one more
    // separator, so 0 is written instead.
    return std::string(kIdempotencyKeyPrefix) + std::to_string(::getpid()) + "-" +
           std::to_string(nanos < 0 ? 0 : nanos) + "-" + std::to_string(seq);
}

namespace {

// A member that is a non-empty text, else nothing.
const std::string* nonempty_text(const json& value) {
    const std::string* text = json_text(value);
    return text && !text->empty() ? text : nullptr;
}

}  // namespace

Result<json> vqns_reply_json(const TransportReply& reply) {
    // Blank, cut short or not JSON at all: the service said nothing readable.
    json body = nalvo::core::parse_untrusted(reply.body).value_or(json());
    // Any 2xx succeeds even when the body was unreadable; the caller then gets a null value, as
    // for a reply without content.
    if (reply.status >= 200 && reply.status <= 299) return body;

    const json& error = json_get(body, "error");
    const std::string* code = nonempty_text(json_get(error, "code"));
    const std::string* message = nonempty_text(json_get(error, "message"));
    const std::string* request_id = nonempty_text(json_get(error, "request_id"));
    // The request id in the body wins over the one the transport reported. The pointer refers into
    // the reply, which outlives the text built from it.
    if (!request_id && reply.request_id && !reply.request_id->empty()) request_id = &*reply.request_id;

    std::string text = kMsgServiceAnswered + std::to_string(reply.status) + " ";
    text += code ? *code : kDefaultErrorCode;
    text += ": ";
    text += message ? *message : kNoErrorMessage;
    if (request_id) text += kRequestIdOpen + *request_id + ")";
    return nalvo::core::fail_http(reply.status, std::move(text));
}

// The strings are taken by value so that the coroutine owns them while suspended; the backend is
// held by reference and must outlive the call.
boost::asio::awaitable<Result<json>> vqns_send(VqnsBackend& backend, std::string method, std::string path,
                                               std::optional<json> body) {
    std::optional<std::string> key;
    // The key is drawn anew on each call, so sending the same change again through here carries a
    // different key.
    if (method != "GET") key = vqns_idempotency_key(backend);
    std::string url = kApiPrefix + path;
    std::optional<std::string> text;
    if (body) text = nalvo::core::dump(*body);
    auto reply = co_await backend.transport().request(std::move(method), std::move(url), std::move(text),
                                                      std::move(key));
    // Without a reply the transport's own error is passed on; a reply with a failing status
    // becomes an error in vqns_reply_json.
    if (!reply) co_return std::unexpected(std::move(reply.error()));
    co_return vqns_reply_json(*reply);
}

// The resource is appended as it stands: ids in it must already be encoded, and it may carry a
// query. Without a scope nothing is sent.
boost::asio::awaitable<Result<json>> vqns_call(VqnsBackend& backend, std::string method, std::string resource,
                                               std::optional<json> body) {
    auto scope = vqns_scope_path(backend);
    if (!scope) co_return std::unexpected(std::move(scope.error()));
    std::string path = *scope + "/" + resource;
    co_return co_await vqns_send(backend, std::move(method), std::move(path), std::move(body));
}

boost::asio::awaitable<Result<std::vector<json>>> vqns_list(VqnsBackend& backend, std::string resource) {
    std::string method = "GET";
    auto answer = co_await vqns_call(backend, std::move(method), std::move(resource));
    if (!answer) co_return std::unexpected(std::move(answer.error()));
    // Moved out of our own copy of the answer rather than copied.
    if (answer->is_object()) {
        auto items = answer->find("items");
        if (items != answer->end() && items->is_array())
            co_return std::move(items->get_ref<json::array_t&>());
    }
    // A successful answer without an "items" array counts as an empty list, not as a failure.
    co_return std::vector<json>{};
}

// Keys stay undecoded and a repeated key keeps its last value: "name=a&x&name=b" gives just name =
// b, as "x" has no "=".
QueryMap parse_query_pairs(std::string_view query) {
    QueryMap out;
    std::size_t start = 0;
    // The "<=" admits one last empty piece, which has no "=" and is skipped; start then stands
    // past the size and the loop ends.
    while (start <= query.size()) {
        std::size_t end = query.find('&', start);
        if (end == std::string_view::npos) end = query.size();
        const std::string_view piece = query.substr(start, end - start);
        start = end + 1;
        const std::size_t eq = piece.find('=');
        if (eq == std::string_view::npos) continue;
        std::string value(piece.substr(eq + 1));
        // Done before percent decoding, so that an encoded plus survives: "a+b%2Bc" becomes "a
        // b+c". The other order would turn both into spaces.
        for (char& c : value) {
            if (c == '+') c = ' ';
        }
        out.insert_or_assign(std::string(piece.substr(0, eq)), nalvo::core::codec::percent_decode(value));
    }
    return out;
}

}  // namespace vqn::openstack
