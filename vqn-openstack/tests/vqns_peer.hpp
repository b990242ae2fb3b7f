// A service-mode backend whose transport is the test's own: each request goes over HTTP to a
// scripted peer standing for the service API, with the idempotency key and body as headers and
// body. Waits run on a manual clock.
#pragma once

#include <memory>
#include <string>

#include "core/http.hpp"
#include "core/testing/manual_timing.hpp"
#include "core/testing/run_task.hpp"
#include "core/testing/scripted_peer.hpp"
#include "vqn-openstack/vqns.hpp"

namespace vqn::openstack::testing {

namespace http = nalvo::core::http;
using nalvo::testing::ScriptedAnswer;

class PeerTransport final : public VqnsTransport {
public:
    explicit PeerTransport(std::string base_url) : base_url_(std::move(base_url)) {}

    boost::asio::awaitable<Result<TransportReply>> request(
        std::string method, std::string url, std::optional<std::string> body,
        std::optional<std::string> idempotency_key) override {
        http::Request r;
        r.method = std::move(method);
        r.url = base_url_ + url;
        if (idempotency_key) r.headers.push_back({"Idempotency-Key", *idempotency_key});
        if (body) {
            r.headers.push_back({"Content-Type", "application/json"});
            r.body = std::move(body);
        }
        auto answer = co_await client_.send_async(std::move(r), nalvo::testing::test_runtime());
        if (!answer) co_return std::unexpected(answer.error().error());
        TransportReply reply{answer->status, std::move(answer->body), std::nullopt};
        if (auto id = answer->header("x-request-id")) reply.request_id = std::string(*id);
        co_return reply;
    }

    Principal current_principal() override { return {}; }

private:
    std::string base_url_;
    http::Client client_;
};

inline constexpr const char* kScope = "/api/v1/projects/p1/regions/r1";

// The peer, the manual clock and a backend scoped to project p1 in region r1.
struct ServicePeer {
    nalvo::testing::ScriptedPeer peer;
    std::shared_ptr<nalvo::testing::ManualTiming> timing = std::make_shared<nalvo::testing::ManualTiming>();
    std::shared_ptr<VqnsBackend> backend;

    explicit ServicePeer(VqnsContext context = {"p1", "Project One", "r1", "Region One"})
        : backend(std::make_shared<VqnsBackend>(std::make_shared<PeerTransport>(peer.base_url()),
                                                std::move(context), timing)) {}

    // Answers GET of a scoped resource with {"items": items}.
    void list(const std::string& resource, json items) {
        peer.on("GET", std::string(kScope) + "/" + resource,
                ScriptedAnswer::json(200, json{{"items", std::move(items)}}.dump()));
    }
};

}  // namespace vqn::openstack::testing
