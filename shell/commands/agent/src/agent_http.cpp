// The loopback HTTP exchange of `agent_call` and `agent_request`: the address, method and path
// rules in their order, then one request on a fresh client.
#include <algorithm>
#include <array>
#include <atomic>
#include <memory>

#include "core/http.hpp"
#include "core/text.hpp"
#include "core/unicode.hpp"
#include "shell/commands/agent.hpp"

namespace nalvo::shell::commands::agent {

namespace {

namespace http = core::http;

constexpr std::string_view kScheme = "http://";
// Tried in this order; the first that begins the address is the host.
constexpr std::array<std::string_view, 3> kLoopbackHosts = {"[::1]", "127.0.0.1", "localhost"};
constexpr std::array<std::string_view, 5> kMethods = {"GET", "POST", "PUT", "PATCH", "DELETE"};
constexpr std::string_view kPathPrefix = "/api/";

bool is_control(char32_t c) {
    return c <= 0x1F || (c >= 0x7F && c <= 0x9F);
}

// Nothing, or ":" and one to five ASCII digits worth 1 to 65535.
bool valid_port_part(std::string_view rest) {
    if (rest.empty()) return true;
    if (rest.front() != ':') return false;
    const std::string_view digits = rest.substr(1);
    if (digits.empty() || digits.size() > 5) return false;
    unsigned value = 0;
    for (char c : digits) {
        if (!core::text::is_ascii_digit(c)) return false;
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    return value >= 1 && value <= 65535;
}

// "http://", the host literal and the port part of a base that passed the rules.
core::Result<std::string> agent_origin(std::string_view base) {
    std::string_view trimmed = core::unicode::trim(base);
    while (trimmed.ends_with('/')) trimmed.remove_suffix(1);
    const std::string normal = core::text::ascii_lower(trimmed);
    const std::string_view view = normal;
    if (!view.starts_with(kScheme)) return core::fail(core::Code::InvalidInput, std::string(kNotHttp));
    const std::string_view after_scheme = view.substr(kScheme.size());
    for (std::string_view host : kLoopbackHosts) {
        if (!after_scheme.starts_with(host)) continue;
        if (!valid_port_part(after_scheme.substr(host.size())))
            return core::fail(core::Code::InvalidInput, std::string(kInvalidAgentAddress));
        return normal;
    }
    return core::fail(core::Code::InvalidInput, std::string(kNotLoopback));
}

bool valid_agent_path(std::string_view path) {
    if (!path.starts_with(kPathPrefix)) return false;
    if (path.find("..") != std::string_view::npos || path.find("://") != std::string_view::npos) return false;
    std::size_t pos = 0;
    while (pos < path.size()) {
        const char32_t c = core::unicode::next_scalar(path, pos);
        if (is_control(c) || core::unicode::is_white_space(c) || c == U'\\' || c == U'#') return false;
    }
    return true;
}

// The write rule on the transfer's progress: the request body not moving for `limit` ends the
// exchange. Once the body is out, the read rule (libcurl's low-speed limit) is what holds.
struct WriteWatch {
    core::Timing* timing;
    std::chrono::nanoseconds limit;
    std::uint64_t body_size;
    std::uint64_t last_sent = 0;
    core::Timing::Clock::time_point last_move;
    bool fired = false;

    bool operator()(std::uint64_t sent) {
        const auto now = timing->now();
        if (sent >= body_size) return true;
        if (sent != last_sent) {
            last_sent = sent;
            last_move = now;
            return true;
        }
        if (now - last_move < limit) return true;
        fired = true;
        return false;
    }
};

}  // namespace

nlohmann::ordered_json AgentResponse::to_json() const& {
    return AgentResponse(*this).to_json();
}

nlohmann::ordered_json AgentResponse::to_json() && {
    nlohmann::ordered_json out;
    out["status"] = status;
    out["body"] = std::move(body);
    return out;
}

core::Result<AgentResponse> call_agent_http(std::string_view base, std::string_view method,
                                            std::string_view path, const std::optional<std::string>& body,
                                            const std::optional<std::string>& key,
                                            const AgentHttpTimeouts& timeouts, core::Timing* timing) {
    auto origin = agent_origin(base);
    if (!origin) return std::unexpected(std::move(origin.error()));
    if (std::find(kMethods.begin(), kMethods.end(), method) == kMethods.end())
        return core::fail(core::Code::InvalidInput, std::string(kInvalidMethod));
    if (!valid_agent_path(path)) return core::fail(core::Code::InvalidInput, std::string(kInvalidAgentPath));

    http::Request request;
    request.method = std::string(method);
    request.url = *origin + std::string(path);
    request.headers.push_back({"Accept", "application/json"});
    if (key) request.headers.push_back({std::string(kKeyHeader), *key});
    if (body) {
        request.headers.push_back({"Content-Type", "application/json"});
        request.body = *body;
    }
    request.body_limit = kAgentBodyLimit;
    request.body_limit_mode = http::BodyLimit::Truncate;
    request.timeouts.connect = timeouts.connect;
    request.timeouts.low_speed_time = timeouts.read;
    request.timeouts.low_speed_bytes = 1;

    core::SteadyTiming steady;
    auto watch = std::make_shared<WriteWatch>(
        WriteWatch{timing ? timing : &steady, timeouts.write, body ? body->size() : 0, 0, {}, false});
    if (body && !body->empty()) {
        watch->last_move = watch->timing->now();
        request.progress = [watch](std::uint64_t, std::uint64_t, std::uint64_t up_now, std::uint64_t) {
            return (*watch)(up_now);
        };
    }

    // A fresh client: nothing is shared with any other exchange.
    const http::Client client;
    auto answer = client.send(request);
    if (!answer) {
        if (!watch->fired) return std::unexpected(answer.error().error());
        // The abort came from the write rule: it is a time-out, whatever the client calls it.
        const http::Failure stalled{http::FailureKind::TimedOut,
                                    std::string(http::category_word(http::FailureKind::TimedOut)), false};
        return std::unexpected(stalled.error());
    }
    // The body is handed on as it came when it is valid UTF-8 already, as it nearly always is.
    std::string text = std::move(answer->body);
    if (!core::unicode::is_valid_utf8(text)) text = core::unicode::to_valid_utf8(text);
    return AgentResponse{answer->status, std::move(text)};
}

}  // namespace nalvo::shell::commands::agent
