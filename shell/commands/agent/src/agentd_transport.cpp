// The daemon's service transport over the gate, and the signed-in principal from the token claims.
#include "shell/commands/agentd_transport.hpp"

#include <array>
#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>
#include <exception>
#include <string_view>

#include "core/cancellable.hpp"
#include "core/json.hpp"
#include "core/timing.hpp"
#include "core/unicode.hpp"

namespace nalvo::shell {

namespace {

using nlohmann::json;

constexpr std::array<std::string_view, 4> kUserClaims = {"email", "preferred_username", "name", "sub"};
constexpr std::array<std::string_view, 2> kRoleClaims = {"roles", "org_roles"};
constexpr std::string_view kMethodsClaim = "amr";

std::optional<std::string_view> view_of(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    return std::string_view(*text);
}

// The text elements of an array claim, appended; anything else adds nothing.
void append_texts(std::vector<std::string>& out, const json& claim) {
    if (!claim.is_array()) return;
    for (const auto& element : claim) {
        if (const std::string* text = core::json_text(element)) out.push_back(*text);
    }
}

}  // namespace

boost::asio::awaitable<core::Result<vqn::openstack::TransportReply>> ShellTransport::request(
    std::string method, std::string url, std::optional<std::string> body,
    std::optional<std::string> idempotency_key) {
    core::Result<vqns::VqnsResponse> answer;
    // The job owns its copies and a hold on the session: it may outlive this call, and the session
    // waits for it before it goes.
    auto hold = session_.hold();
    if (!hold) co_return core::fail(core::Code::Unavailable, "no session");
    auto job = [&session = session_, hold = std::move(hold), method = std::move(method), url = std::move(url),
                body = std::move(body), key = std::move(idempotency_key)] {
        return session.call(vqns::GateRequest{method, url, view_of(body), view_of(key), std::nullopt});
    };
    try {
        auto call = core::abandonable_blocking(runtime_, std::move(job));
        answer = co_await std::move(call);
    } catch (const boost::system::system_error& e) {
        // Stopped while the job runs: the caller leaves with the wait's own "aborted" and the
        // job's answer is dropped.
        if (e.code() == boost::asio::error::operation_aborted)
            co_return core::fail(core::Code::Unavailable, std::string(core::kPauseAborted));
        co_return core::fail(core::Code::Internal, e.what());
    } catch (const std::exception& e) {
        // The pool could not run the job, or the job ended by an exception.
        co_return core::fail(core::Code::Internal, e.what());
    }
    if (!answer) co_return std::unexpected(std::move(answer.error()));
    // The date the gate also reports is not part of a reply.
    co_return vqn::openstack::TransportReply{answer->status, std::move(answer->body),
                                             std::move(answer->request_id)};
}

vqn::openstack::Principal ShellTransport::current_principal() {
    const std::optional<json> signed_in = session_.principal_claims();
    if (!signed_in) return {};
    const json& claims = *signed_in;
    vqn::openstack::Principal out;
    for (auto claim : kUserClaims) {
        const std::string* text = core::json_text(core::json_get(claims, claim));
        if (text && !core::unicode::trim(*text).empty()) {
            out.user = *text;
            break;
        }
    }
    for (auto claim : kRoleClaims) append_texts(out.roles, core::json_get(claims, claim));
    append_texts(out.amr, core::json_get(claims, kMethodsClaim));
    return out;
}

}  // namespace nalvo::shell
