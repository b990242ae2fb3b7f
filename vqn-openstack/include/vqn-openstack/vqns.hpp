// Service mode of the cloud client: the transport the host hands in, the backend that holds the
// chosen project and region, and the one way a request leaves the client (its scope, its
// idempotency key, the reading of the answer), plus the wait for an asynchronous operation.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/error.hpp"
#include "core/timing.hpp"

namespace vqn::openstack {

using nalvo::core::Error;
using nalvo::core::Result;
using json = nlohmann::json;

inline constexpr const char* kMsgNoScope = "chưa chọn khu vực và project (chọn ở thanh trên của app)";
inline constexpr const char* kApiPrefix = "/api/v1";
inline constexpr const char* kIdempotencyKeyPrefix = "vqn-agent-";  // + pid-nanos-seq
// "VQNS trả {status} {code}: {message}" and, with a request id, " (request_id {id})".
inline constexpr const char* kMsgServiceAnswered = "VQNS trả ";
inline constexpr const char* kDefaultErrorCode = "ERROR";
inline constexpr const char* kNoErrorMessage = "(không có thông điệp)";
inline constexpr const char* kRequestIdOpen = " (request_id ";
// "thao tác {action} thất bại: {errorCode} {errorMessage}"
inline constexpr const char* kMsgOperationPrefix = "thao tác ";
inline constexpr const char* kMsgOperationFailed = " thất bại: ";
// "thao tác {operationId} vẫn đang chạy sau {seconds} giây; xem lại sau"
inline constexpr const char* kMsgOperationStillRunning = " vẫn đang chạy sau ";
inline constexpr const char* kMsgOperationSeconds = " giây; xem lại sau";

// How long an asynchronous operation of the service is waited for.
inline constexpr std::chrono::seconds kOperationWaitLimit{300};

// The project and region chosen in the pages' top bar. An empty project or region id means none
// has been chosen yet.
struct VqnsContext {
    std::string project_id;
    std::string project_name;
    std::string region_id;
    std::string region_name;

    friend bool operator==(const VqnsContext&, const VqnsContext&) = default;
};

// One answer of the service as the transport got it: any status, the body as it came, and the
// service's request id when the answer carried one.
struct TransportReply {
    std::uint16_t status = 0;
    std::string body;
    std::optional<std::string> request_id;

    friend bool operator==(const TransportReply&, const TransportReply&) = default;
};

// The signed-in user as the session's token claims name them.
struct Principal {
    std::string user;                // the display name
    std::string detail;              // the desktop leaves it empty
    std::vector<std::string> roles;  // "roles", then "org_roles"
    std::vector<std::string> amr;    // the authentication methods

    friend bool operator==(const Principal&, const Principal&) = default;
};

// The way out to the service API, supplied by the host. Shared by every request of a backend and
// safe to call from many tasks at once.
class VqnsTransport {
public:
    virtual ~VqnsTransport() = default;

    // One request: `url` is a path beginning "/api/v1/", query included. Any HTTP status is a
    // reply; an error is the host's refusal or a failure to reach the service, in the host's text.
    [[nodiscard]] virtual boost::asio::awaitable<Result<TransportReply>> request(
        std::string method, std::string url, std::optional<std::string> body,
        std::optional<std::string> idempotency_key) = 0;

    // Who is signed in; all empty when nobody is. Never fails; the cloud client never asks.
    [[nodiscard]] virtual Principal current_principal() = 0;
};

// The service-mode part of a client: the current scope (replaced whole, read by copying), the
// transport, the idempotency counter and the operation wait limit with the clock it is measured on.
// Shared by everyone who holds the client; never copied.
class VqnsBackend {
public:
    VqnsBackend(std::shared_ptr<VqnsTransport> transport, VqnsContext context,
                std::shared_ptr<nalvo::core::Timing> timing,
                std::chrono::nanoseconds operation_wait_limit = kOperationWaitLimit);
    ~VqnsBackend();
    VqnsBackend(const VqnsBackend&) = delete;
    VqnsBackend& operator=(const VqnsBackend&) = delete;

    [[nodiscard]] VqnsTransport& transport() const;
    [[nodiscard]] nalvo::core::Timing& timing() const;
    [[nodiscard]] std::chrono::nanoseconds operation_wait_limit() const;
    // The last part of the next idempotency key: 1 for the first, and no two alike.
    [[nodiscard]] std::uint64_t next_idempotency_number();

    struct State;

private:
    friend VqnsContext vqns_context_snapshot(const VqnsBackend& backend);
    friend void set_vqns_context(VqnsBackend& backend, VqnsContext context);
    std::unique_ptr<State> state_;
};

// A copy of the current scope; the lock is held only while copying.
[[nodiscard]] VqnsContext vqns_context_snapshot(const VqnsBackend& backend);
// Replaces the scope: requests that build their path afterwards use the new one.
void set_vqns_context(VqnsBackend& backend, VqnsContext context);

// "/projects/{project_id}/regions/{region_id}", each id encoded as one path segment; the
// no-scope text when either id is empty.
[[nodiscard]] Result<std::string> vqns_scope_path(const VqnsBackend& backend);
// Letters, digits and "-", ".", "_", "~" stay; every other byte becomes "%" and two upper-case
// hexadecimal digits.
[[nodiscard]] std::string encode_path_segment(std::string_view text);
// "vqn-agent-{pid}-{nanos}-{seq}": the process id, the wall clock in nanoseconds since 1970 and
// the backend's next number.
[[nodiscard]] std::string vqns_idempotency_key(VqnsBackend& backend);

// What a reply means: its body as JSON (null when empty or not JSON) for a status from 200 to
// 299, otherwise the "VQNS trả …" error carrying the status.
[[nodiscard]] Result<json> vqns_reply_json(const TransportReply& reply);

// A request to "/api/v1" + `path` (query kept): no idempotency key for exactly "GET", a new one
// for every other method; the body written as compact JSON. Transport errors pass unchanged.
[[nodiscard]] boost::asio::awaitable<Result<json>> vqns_send(VqnsBackend& backend, std::string method,
                                                             std::string path,
                                                             std::optional<json> body = std::nullopt);
// The same for `resource` under the current scope (no leading "/"; ids in it already encoded).
[[nodiscard]] boost::asio::awaitable<Result<json>> vqns_call(VqnsBackend& backend, std::string method,
                                                             std::string resource,
                                                             std::optional<json> body = std::nullopt);
// The elements of the answer's "items" array for a GET of `resource`; none when it has no array.
[[nodiscard]] boost::asio::awaitable<Result<std::vector<json>>> vqns_list(VqnsBackend& backend,
                                                                          std::string resource);

using QueryMap = std::unordered_map<std::string, std::string>;

// The pairs of a query (what follows "?"): pieces at "&", each split at its first "=" (a piece
// without one is skipped), the key as it stands, the value with "+" read as a space and then
// percent-decoded; a later key replaces an earlier one.
[[nodiscard]] QueryMap parse_query_pairs(std::string_view query);

// The end of the asynchronous operation an answer names by its "operationId": the operation as
// last read once it succeeded, the answer itself when it names none, or an error when it failed,
// could not be read, or still runs after the backend's wait limit. The first read is at once; the
// pause grows from 1.5 s by half each time up to 10 s.
[[nodiscard]] boost::asio::awaitable<Result<json>> vqns_wait_operation(VqnsBackend& backend, json answer);

}  // namespace vqn::openstack
