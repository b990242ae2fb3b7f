// The one cloud client: in OpenStack mode it holds a Keystone token and its catalog and sends
// token-bearing requests with one re-authentication after a 401; with a service-mode backend it
// leaves every read to that backend's translation. The backend's presence is the mode.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/http.hpp"
#include "core/runtime.hpp"
#include "vqn-openstack/keystone.hpp"

namespace vqn::openstack {

namespace http = nalvo::core::http;

class OpenStackClient;

// The project and region chosen in the pages' top bar.
struct VqnsContext {
    std::string project_id;
    std::string project_name;
    std::string region_id;
    std::string region_name;

    friend bool operator==(const VqnsContext&, const VqnsContext&) = default;
};

// The service-mode part of a client. Its translation of reads to the service API is supplied by
// the implementation the daemon builds; the context lives here so the scope helpers can read it.
class VqnsBackend {
public:
    explicit VqnsBackend(VqnsContext context = {}) : context_(std::move(context)) {}
    virtual ~VqnsBackend() = default;

    VqnsContext context() const;
    void set_context(VqnsContext context);

    // An OpenStack-style GET of `path` on `service`, answered in OpenStack's shape.
    virtual boost::asio::awaitable<Result<json>> translate_get(std::string service, std::string path) = 0;
    // The Nova-shaped server list of the context's project.
    virtual boost::asio::awaitable<Result<json>> servers_detail() = 0;

private:
    mutable std::shared_mutex mutex_;
    VqnsContext context_;
};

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
Result<http::Response> check_response_status(http::Response answer, std::string_view label);
// The whole body parsed as JSON; an empty or non-JSON body is an error.
Result<json> response_json(const http::Response& answer);

// ---- synchronous helpers ----------------------------------------------------------------------

Result<std::string> validate_resource_id(std::string_view id);
Result<std::string> validate_name(std::string_view name);
Result<std::string> is_plain_id(std::string_view id);
std::vector<json> json_items(const json& value);
std::span<const json> json_array_field(const json& value, std::string_view key);

// An asynchronous mutex: a task that finds it taken is suspended, not its thread blocked.
class AsyncMutex {
public:
    explicit AsyncMutex(boost::asio::any_io_executor executor);
    boost::asio::awaitable<void> lock();
    void unlock();

private:
    boost::asio::experimental::channel<void(boost::system::error_code)> tokens_;
};

class OpenStackClient : public std::enable_shared_from_this<OpenStackClient> {
public:
    struct Private;  // construction goes through the factories below
    OpenStackClient(Private, nalvo::core::Runtime& runtime, http::Client web_client,
                    OsCredentials credentials, std::optional<std::shared_ptr<VqnsBackend>> vqns);

    // Service mode: empty credentials, no token, no catalog; every read goes to `backend`.
    static std::shared_ptr<OpenStackClient> service_mode(
        std::shared_ptr<VqnsBackend> backend, nalvo::core::Runtime& runtime = nalvo::core::Runtime::global());
    // OpenStack mode from a sign-in made with `web_client` and `credentials`.
    static std::shared_ptr<OpenStackClient> from_auth(
        http::Client web_client, OsCredentials credentials, KeystoneAuth auth,
        nalvo::core::Runtime& runtime = nalvo::core::Runtime::global());
    // A new OpenStack-mode client: a new HTTP client, one sign-in, the fields filled from it.
    static boost::asio::awaitable<Result<std::shared_ptr<OpenStackClient>>> connect(
        OsCredentials credentials, nalvo::core::Runtime& runtime = nalvo::core::Runtime::global());

    bool is_service_mode() const { return vqns_ != nullptr; }
    const std::shared_ptr<VqnsBackend>& vqns() const { return vqns_; }
    const http::Client& web_client() const { return web_client_; }
    nalvo::core::Runtime& runtime() const { return runtime_; }
    const std::optional<std::string>& region() const { return region_; }
    const std::string& base_project_name() const { return base_project_name_; }

    // Copies out and replacements of the locked fields; each lock is held only for the copy.
    OsCredentials credentials() const;
    std::string token() const;
    TokenNames token_names() const;
    TokenIds token_ids() const;
    void set_credentials(OsCredentials value);
    void set_token(std::string value);
    void set_token_names(TokenNames value);
    void set_token_ids(TokenIds value);
    void set_catalog(std::vector<Service> value);
    std::optional<std::filesystem::path> active_project_file() const;
    void set_active_project_file(std::optional<std::filesystem::path> path);
    // Runs `write` with the active-project file under its read lock (the switch's file write).
    template <class F>
    void with_active_project_file(F&& write) const {
        std::shared_lock lock(active_project_file_mutex_);
        write(active_project_file_);
    }

    // Project-scoped clients of other projects, guarded by an asynchronous mutex.
    AsyncMutex& project_clients_mutex() { return project_clients_mutex_; }
    std::map<std::string, std::shared_ptr<OpenStackClient>>& project_clients() { return project_clients_; }

    // ---- catalog, endpoints and project scope ---------------------------------------------------
    Result<std::string> endpoint_url(std::string_view type) const;
    std::optional<Endpoint> find_public_endpoint(std::span<const Endpoint> endpoints) const;
    Result<std::string> identity_url(std::string_view path) const;
    std::vector<Service> catalog_services() const;
    std::string current_project_id() const;
    std::string current_project_name() const;
    std::string scope_key() const;
    std::vector<json> filter_project_items(std::span<const json> items, bool include_shared) const;
    json filter_project_list(const json& value, const std::string& key, bool include_shared) const;

    // ---- sending ----------------------------------------------------------------------------------
    // One token-bearing request (OpenStack mode only), re-sent once with a new token after a 401.
    boost::asio::awaitable<Result<http::Response>> send_with_reauth(std::string method, std::string url,
                                                                    std::optional<json> body = std::nullopt);
    // GET of `path` on the public endpoint of `service`, in OpenStack's own shape.
    boost::asio::awaitable<Result<json>> service_get(std::string service, std::string path);

private:
    nalvo::core::Runtime& runtime_;
    http::Client web_client_;
    mutable std::shared_mutex credentials_mutex_;
    OsCredentials credentials_;
    mutable std::shared_mutex token_mutex_;
    std::string token_;
    mutable std::shared_mutex token_record_1_mutex_;
    TokenNames token_record_1_;
    mutable std::shared_mutex token_record_2_mutex_;
    TokenIds token_record_2_;
    mutable std::shared_mutex catalog_mutex_;
    std::vector<Service> catalog_;
    std::optional<std::string> region_;
    std::string base_project_name_;
    mutable std::shared_mutex active_project_file_mutex_;
    std::optional<std::filesystem::path> active_project_file_;
    AsyncMutex project_clients_mutex_;
    std::map<std::string, std::shared_ptr<OpenStackClient>> project_clients_;
    std::shared_ptr<VqnsBackend> vqns_;
};

}  // namespace vqn::openstack
