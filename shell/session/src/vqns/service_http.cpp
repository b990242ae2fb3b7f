// The service exchange on the core client.
#include "shell/vqns/service_http.hpp"

#include <nlohmann/json.hpp>

#include "core/http.hpp"
#include "core/json.hpp"

namespace nalvo::shell::vqns {

namespace {

// A header value the pages may see: trimmed, tab, space and visible ASCII only.
std::optional<std::string> answer_header(const core::http::Response& res, std::string_view name) {
    auto v = res.header(name);
    if (!v) return std::nullopt;
    std::string_view s = *v;
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    // One byte outside the range drops the whole header instead of being stripped from it. A value
    // of blanks alone passes: it trims to an empty text, which the caller gets as present and
    // empty rather than as nothing.
    for (unsigned char c : s) {
        if (c != '\t' && c != ' ' && (c < 0x21 || c > 0x7E)) return std::nullopt;
    }
    return std::string(s);
}

// The service exchange reports a fixed set of category words; a failure the core client names
// more finely (a time-out before the head, a refused header value) counts as a network error.
std::string failure_text(const core::http::Failure& f) {
    using core::http::FailureKind;
    // The listed kinds keep the client's own message. The default arm catches the rest, so a kind
    // added to the client later is reported as a plain network error until it is listed here.
    switch (f.kind) {
        case FailureKind::BadUrl:
        case FailureKind::UnknownScheme:
        case FailureKind::DnsFailed:
        case FailureKind::ConnectionFailed:
        case FailureKind::BadStatus:
        case FailureKind::BadHeader:
        case FailureKind::NetworkError:
        case FailureKind::ReadFailed:
            return f.message();
        default:
            return "network: " + std::string(core::http::category_word(FailureKind::NetworkError));
    }
}

// Serves both a send that gave no response and a body that broke off, so callers read the same
// words on either path.
core::Error exchange_error(const core::http::Failure& f) {
    return core::reworded(f.error(), failure_text(f));
}

}  // namespace

// Folds three outcomes into two. When the head arrived but the body failed, the status and the
// partial body are dropped and only the read failure is returned; a caller that needs the status
// in that case must use exchange_service_http.
core::Result<VqnsResponse> response_or_read_failure(core::Result<ServiceAnswer> answer) {
    if (!answer) return std::unexpected(std::move(answer.error()));
    if (answer->body_failure) return std::unexpected(std::move(*answer->body_failure));
    // The move is explicit because a member reached through the result would otherwise be copied,
    // body text included.
    return std::move(answer->response);
}

core::Result<VqnsResponse> send_service_http(std::string_view method, std::string_view url,
                                             std::optional<std::string_view> bearer,
                                             std::optional<std::string_view> body,
                                             std::optional<std::string_view> idempotency_key,
                                             const ServiceHttpTimeouts& timeouts) {
    return response_or_read_failure(
        exchange_service_http(method, url, bearer, body, idempotency_key, timeouts));
}

// An error result means there was no response at all. A body that breaks off after the head still
// comes back as a value, with body_failure set beside the status.
core::Result<ServiceAnswer> exchange_service_http(std::string_view method, std::string_view url,
                                                  std::optional<std::string_view> bearer,
                                                  std::optional<std::string_view> body,
                                                  std::optional<std::string_view> idempotency_key,
                                                  const ServiceHttpTimeouts& timeouts) {
    core::http::Request req;
    req.method = std::string(method);
    req.url = std::string(url);
    req.headers.push_back({"Accept", "application/json"});
    // An empty token counts as no token, so no bare "Bearer " header goes out. The idempotency key
    // and the body are judged by presence alone: an empty one is still sent.
    if (bearer && !bearer->empty())
        req.headers.push_back({"Authorization", "Bearer " + std::string(*bearer)});
    if (idempotency_key) req.headers.push_back({"Idempotency-Key", std::string(*idempotency_key)});
    if (body) {
        req.headers.push_back({"Content-Type", "application/json"});
        req.body = std::string(*body);
    }
    // Truncate asks for a long body to be cut at the limit rather than refused, so whoever parses
    // the text must cope with JSON that stops midway.
    req.body_limit = kServiceBodyLimit;
    req.body_limit_mode = core::http::BodyLimit::Truncate;
    req.timeouts.connect = timeouts.connect;
    req.timeouts.overall = timeouts.overall;
    // The body_failure branch below depends on this setting, which asks for the head even when the
    // body cannot be read.
    req.answer_on_read_failure = true;

    // Nothing is shared with other exchanges: a client of its own, no connection reuse.
    core::http::Client client;
    auto res = client.send(req);
    if (!res) return std::unexpected(exchange_error(res.error()));
    ServiceAnswer out;
    out.response.status = res->status;
    out.response.body = res->text();
    // A header that answer_header refuses becomes nothing here and does not fail the exchange.
    out.response.request_id = answer_header(*res, "x-request-id");
    out.response.date = answer_header(*res, "date");
    if (res->body_failure) out.body_failure = exchange_error(*res->body_failure);
    return out;
}

// The ordered type keeps the keys in insertion order. All four are present in every answer, with
// null for an absent header, and the body stays one text value even when it holds JSON.
nlohmann::ordered_json VqnsResponse::to_json() const {
    nlohmann::ordered_json j;
    j["status"] = status;
    j["body"] = body;
    j["requestId"] = request_id ? nlohmann::ordered_json(*request_id) : nlohmann::ordered_json(nullptr);
    j["date"] = date ? nlohmann::ordered_json(*date) : nlohmann::ordered_json(nullptr);
    return j;
}

std::string serialize_vqns_response(const VqnsResponse& r) {
    return core::dump(r.to_json());
}

}  // namespace nalvo::shell::vqns
