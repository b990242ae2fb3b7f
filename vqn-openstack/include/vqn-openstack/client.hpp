// The one cloud client: in OpenStack mode it holds one sign-in's state (token, records, catalog)
// and sends token-bearing requests with one shared re-authentication after a 401; with a
// service-mode backend it leaves every read to that backend's translation. The backend's presence
// is the mode.
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/async_mutex.hpp"
#include "core/error.hpp"
#include "core/http.hpp"
#include "core/json.hpp"
#include "core/runtime.hpp"
#include "core/timing.hpp"
#include "vqn-openstack/keystone.hpp"
#include "vqn-openstack/vqns.hpp"

namespace vqn::openstack {

namespace http = nalvo::core::http;

class OpenStackClient;

inline constexpr const char* kVqnsEndpointPrefix = "vqns://";
inline constexpr const char* kMsgVqnsNoService = "chế độ VQNS không có dịch vụ '";             // + type + "'"
inline constexpr const char* kMsgNoPublicEndpoint = "catalog không có endpoint public cho '";  // + type + "'"
inline constexpr const char* kMsgBadIdPrefix = "ID không hợp lệ: '";                           // + id + "'"
inline constexpr const char* kMsgBadId = "ID không hợp lệ";
inline constexpr const char* kMsgBadName = "tên không hợp lệ (1-80 ký tự)";
inline constexpr const char* kMsgBadServerList = "danh sách server không hợp lệ";
inline constexpr const char* kMsgBadVqnsServerList = "danh sách máy ảo không hợp lệ";
inline constexpr const char* kLabelNova = "Nova";
inline constexpr const char* kAuthTokenHeader = "X-Auth-Token";
// The five catalog types that have an endpoint in service mode, in this order.
inline constexpr std::string_view kVqnsCatalogTypes[] = {"compute", "network", "image", "volumev3",
                                                         "block-storage"};

// Answers larger than this are refused rather than held in memory whole.
inline constexpr std::size_t kMaxAnswerBytes = 64u << 20;

// A new HTTP client with the layer's defaults and connection reuse, made anew on every call.
http::Client new_http_client();

// ---- token-bearing requests: built here, sent by the caller ----------------------------------

http::Request os_request(std::string method, std::string url, const std::string& token,
                         const std::optional<json>& body = std::nullopt);
http::Request os_get_request(std::string url, const std::string& token);
http::Request os_post_json_request(std::string url, const std::string& token, const json& body);
http::Request os_put_json_request(std::string url, const std::string& token, const json& body);
http::Request os_delete_request(std::string url, const std::string& token);

// The answer when its status is 2xx; otherwise "{label} trả {status} {reason}: {body}".
[[nodiscard]] Result<http::Response> check_response_status(http::Response answer, std::string_view label);
// The whole body parsed as JSON; an empty or non-JSON body is an error ("error decoding response
// body: " and what the parser found), as is one nested deeper or larger than the client holds.
[[nodiscard]] Result<json> response_json(const http::Response& answer);
// The parse of response_json with the JSON layer's error form, for a caller that tells a body past
// the limits from one that is not JSON (it checks `body_failure` first, as response_json does);
// answer_body_error is response_json's error for it.
[[nodiscard]] nalvo::core::JsonResult<json> parse_answer_body(const http::Response& answer);
Error answer_body_error(const nalvo::core::JsonError& error);

// ---- synchronous helpers ----------------------------------------------------------------------

[[nodiscard]] Result<std::string> validate_resource_id(std::string_view id);
[[nodiscard]] Result<std::string> validate_name(std::string_view name);
[[nodiscard]] Result<std::string> is_plain_id(std::string_view id);
std::vector<json> json_items(const json& value);
std::span<const json> json_array_field(const json& value, std::string_view key);

// What one sign-in gave the client, kept whole: the credentials it was made with, the token, the
// token's names and ids, the catalog in use and a generation that counts the sign-ins published
// into the client. It never changes once published; a newer sign-in publishes a new one, so a
// request that took one never pairs a token with another sign-in's scope.
struct AuthState {
    OsCredentials credentials;
    std::string token;
    TokenNames names;
    TokenIds ids;
    std::vector<Service> catalog;
    std::uint64_t generation = 0;
};

class OpenStackClient : public std::enable_shared_from_this<OpenStackClient> {
public:
    struct Private;  // construction goes through the factories below
    // The region and the base project are taken from `state`: its credentials' region, its token's
    // project name.
    // Without a timing, waits of OpenStack mode run on the real clock.
    OpenStackClient(Private, nalvo::core::Runtime& runtime, http::Client web_client, AuthState state,
                    std::shared_ptr<VqnsBackend> vqns, std::shared_ptr<nalvo::core::Timing> timing = nullptr);

    // Service mode: empty credentials, no token, no catalog; every read goes to `backend`.
    static std::shared_ptr<OpenStackClient> service_mode(std::shared_ptr<VqnsBackend> backend,
                                                         nalvo::core::Runtime& runtime);
    // OpenStack mode from a sign-in made with `web_client` and `credentials`.
    static std::shared_ptr<OpenStackClient> from_auth(http::Client web_client, OsCredentials credentials,
                                                      KeystoneAuth auth, nalvo::core::Runtime& runtime,
                                                      std::shared_ptr<nalvo::core::Timing> timing = nullptr);
    // A new OpenStack-mode client: a new HTTP client, one sign-in, the state made from it.
    [[nodiscard]] static boost::asio::awaitable<Result<std::shared_ptr<OpenStackClient>>> connect(
        OsCredentials credentials, nalvo::core::Runtime& runtime,
        std::shared_ptr<nalvo::core::Timing> timing = nullptr);

    bool is_service_mode() const { return vqns_ != nullptr; }
    const std::shared_ptr<VqnsBackend>& vqns() const { return vqns_; }
    const http::Client& web_client() const { return web_client_; }
    nalvo::core::Runtime& runtime() const { return runtime_; }
    const std::optional<std::string>& region() const { return region_; }
    // The clock and pauses of the client's waits (a server's build): the backend's in service mode.
    nalvo::core::Timing& timing() const;
    const std::string& base_project_name() const { return base_project_name_; }
    // The timing of this client's own waits, which a client made from it for another project shares.
    const std::shared_ptr<nalvo::core::Timing>& own_timing() const { return timing_; }

    // The state in effect now. Whoever needs two of its members together reads them from one
    // snapshot; the single-member reads below each take a snapshot of their own.
    std::shared_ptr<const AuthState> auth_state() const;
    OsCredentials credentials() const;
    std::string token() const;
    TokenNames token_names() const;
    TokenIds token_ids() const;

    // Signs in with `credentials` and, when that succeeds, makes that sign-in the client's state:
    // these credentials, its token and records and its catalog. A failure leaves the state as it
    // was. It waits for a re-authentication in progress, and they for it.
    [[nodiscard]] boost::asio::awaitable<Result<void>> rescope(OsCredentials credentials);

    std::optional<std::filesystem::path> active_project_file() const;
    void set_active_project_file(std::optional<std::filesystem::path> path);
    // Runs `write` with the active-project file under its read lock (the switch's file write).
    template <class F>
    void with_active_project_file(F&& write) const {
        std::shared_lock lock(active_project_file_mutex_);
        write(active_project_file_);
    }

    // ---- catalog, endpoints and project scope ---------------------------------------------------
    [[nodiscard]] Result<std::string> endpoint_url(std::string_view type) const;
    std::optional<Endpoint> find_public_endpoint(std::span<const Endpoint> endpoints) const;
    [[nodiscard]] Result<std::string> identity_url(std::string_view path) const;
    std::vector<Service> catalog_services() const;
    std::string current_project_id() const;
    std::string current_project_name() const;
    std::string scope_key() const;
    std::vector<json> filter_project_items(std::span<const json> items, bool include_shared) const;
    json filter_project_list(const json& value, const std::string& key, bool include_shared) const;

    // ---- sending ----------------------------------------------------------------------------------
    // One token-bearing request (OpenStack mode only), re-sent once after a 401 with the token of a
    // newer state: one that another request published meanwhile, or else one signed in for here.
    // Requests that meet a 401 together share that one sign-in and its outcome.
    [[nodiscard]] boost::asio::awaitable<Result<http::Response>> send_with_reauth(
        std::string method, std::string url, std::optional<json> body = std::nullopt);
    // GET of `path` on the public endpoint of `service`, in OpenStack's own shape.
    [[nodiscard]] boost::asio::awaitable<Result<json>> service_get(std::string service, std::string path);

private:
    // A state newer than `seen` (the generation a request sent with): the one in effect when
    // another sign-in has already replaced `seen`, else a new sign-in published here. When a
    // re-authentication failed after the request was sent (`finished_before` counts those that had
    // ended by then), its error is the request's too.
    [[nodiscard]] boost::asio::awaitable<Result<std::shared_ptr<const AuthState>>> reauthenticate(
        std::uint64_t seen, std::uint64_t finished_before);
    void publish(std::shared_ptr<const AuthState> state);

    nalvo::core::Runtime& runtime_;
    http::Client web_client_;
    // Held from reading the state a sign-in starts from until its result is published, so one
    // sign-in at a time writes the state and each starts from the one before it.
    nalvo::core::AsyncMutex sign_in_mutex_;
    // Re-authentications that ran to an outcome, and the error of the last one when it failed;
    // the error is only touched under sign_in_mutex_.
    std::atomic<std::uint64_t> reauths_finished_{0};
    std::optional<Error> last_reauth_error_;
    // Guards only the pointer: readers copy it out, a sign-in swaps it.
    mutable std::mutex state_mutex_;
    std::shared_ptr<const AuthState> state_;
    std::optional<std::string> region_;
    std::string base_project_name_;
    mutable std::shared_mutex active_project_file_mutex_;
    std::optional<std::filesystem::path> active_project_file_;
    std::shared_ptr<VqnsBackend> vqns_;
    std::shared_ptr<nalvo::core::Timing> timing_;
};

}  // namespace vqn::openstack
