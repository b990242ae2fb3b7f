// The wait for an asynchronous operation of the service: read at once, then after pauses that grow
// by half up to 10 s, until it succeeded or failed or the backend's wait limit has passed.
#include <algorithm>
#include <boost/asio/this_coro.hpp>

#include "core/json.hpp"
#include "vqn-openstack/client.hpp"
#include "vqn-openstack/vqns.hpp"

namespace vqn::openstack {

using nalvo::core::fail;
using nalvo::core::json_get;
using nalvo::core::json_text;

namespace {

constexpr std::chrono::nanoseconds kFirstPause = std::chrono::milliseconds(1500);
constexpr std::chrono::nanoseconds kLongestPause = std::chrono::seconds(10);
constexpr const char* kOperationsPath = "/operations/";  // + id, outside the project scope
constexpr const char* kSucceeded = "succeeded";
constexpr const char* kFailed = "failed";

bool given_up(const boost::asio::cancellation_state& state) {
    return state.cancelled() != boost::asio::cancellation_type::none;
}

std::string text_member(const json& value, const char* key) {
    const std::string* text = json_text(json_get(value, key));
    return text ? *text : std::string();
}

}  // namespace

boost::asio::awaitable<Result<json>> vqns_wait_operation(VqnsBackend& backend, json answer) {
    const std::string* named = json_text(json_get(answer, "operationId"));
    if (!named || named->empty()) co_return answer;
    auto valid = validate_resource_id(*named);
    if (!valid) co_return std::unexpected(std::move(valid.error()));
    const std::string id = *valid;
    const std::string path = kOperationsPath + encode_path_segment(id);

    nalvo::core::Timing& timing = backend.timing();
    const auto start = timing.now();
    std::chrono::nanoseconds pause = kFirstPause;
    // When the caller gives up the wait stops where it is, before another read or pause: awaiting
    // anything further would end the task by an exception instead.
    const boost::asio::cancellation_state cancel = co_await boost::asio::this_coro::cancellation_state;
    while (true) {
        if (given_up(cancel)) co_return fail(std::string(nalvo::core::kPauseAborted));
        std::string method = "GET";
        std::string read_path = path;
        auto operation = co_await vqns_send(backend, std::move(method), std::move(read_path));
        if (!operation) co_return std::unexpected(std::move(operation.error()));
        const std::string status = text_member(*operation, "status");
        if (status == kSucceeded) co_return std::move(*operation);
        if (status == kFailed) {
            co_return fail(nalvo::core::Code::Upstream,
                           kMsgOperationPrefix + text_member(*operation, "action") + kMsgOperationFailed +
                               text_member(*operation, "errorCode") + " " +
                               text_member(*operation, "errorMessage"));
        }
        if (timing.now() - start >= backend.operation_wait_limit()) {
            const auto seconds =
                std::chrono::duration_cast<std::chrono::seconds>(backend.operation_wait_limit());
            co_return fail(nalvo::core::Code::Unavailable,
                           kMsgOperationPrefix + id + kMsgOperationStillRunning +
                               std::to_string(seconds.count()) + kMsgOperationSeconds);
        }
        if (given_up(cancel)) co_return fail(std::string(nalvo::core::kPauseAborted));
        auto slept = co_await timing.sleep(pause);
        if (!slept) co_return std::unexpected(std::move(slept.error()));
        // Exact: times 3, then halved, so the schedule is 1.5, 2.25, 3.375, 5.0625, 7.59375, 10, ...
        pause = std::min(pause * 3 / 2, kLongestPause);
    }
}

}  // namespace vqn::openstack
