// The client object and its one sign-in state, its HTTP requests, the status check, and the send
// step that re-authenticates once after a 401.
#include "vqn-openstack/client.hpp"

#include <algorithm>
#include <mutex>

#include "core/json.hpp"
#include "core/text.hpp"
#include "core/unicode.hpp"
#include "vqn-openstack/vqns_reads.hpp"

namespace vqn::openstack {

using nalvo::core::Code;
using nalvo::core::fail;

// Connections are kept open between requests. connect() hands the client it signed in with on to
// the new object, so later requests can reuse what the sign-in opened.
http::Client new_http_client() {
    return http::Client(http::ClientOptions{.reuse_connections = true});
}

// Every request built here gets the same token header, size limit and read-failure rule, so the
// wrappers below and send_with_reauth cannot drift apart. Without a body there is no Content-Type
// header either.
http::Request os_request(std::string method, std::string url, const std::string& token,
                         const std::optional<json>& body) {
    http::Request r;
    r.method = std::move(method);
    r.url = std::move(url);
    // Sent exactly as stored; a token that is no valid header value fails the send, not here.
    r.headers.push_back({kAuthTokenHeader, token});
    if (body) {
        r.headers.push_back({"Content-Type", "application/json"});
        r.body = nalvo::core::dump(*body);
    }
    // An answer over the limit is a failure, not a shortened body that might be taken for the
    // whole. parse_answer_body applies the same limit.
    r.body_limit = kMaxAnswerBytes;
    r.body_limit_mode = http::BodyLimit::Fail;
    // An answer whose body was cut short is still an answer: its status is checked as usual and
    // only reading the body fails.
    r.answer_on_read_failure = true;
    return r;
}

http::Request os_get_request(std::string url, const std::string& token) {
    return os_request("GET", std::move(url), token);
}
http::Request os_post_json_request(std::string url, const std::string& token, const json& body) {
    return os_request("POST", std::move(url), token, body);
}
http::Request os_put_json_request(std::string url, const std::string& token, const json& body) {
    return os_request("PUT", std::move(url), token, body);
}
http::Request os_delete_request(std::string url, const std::string& token) {
    return os_request("DELETE", std::move(url), token);
}

Result<http::Response> check_response_status(http::Response answer, std::string_view label) {
    // Any 2xx status passes and the answer goes back whole. Otherwise the message joins label,
    // status, phrase and body: a 404 from "network" begins "network trả 404 Not Found: ". The
    // numeric status also travels in the error, so callers need not parse the text.
    if (answer.status >= 200 && answer.status <= 299) return answer;
    // The phrase comes from our table, never from the wire: Keystone's "401 UNAUTHORIZED" reads as
    // every other service's.
    std::string msg(label);
    msg += " trả ";
    msg += std::to_string(answer.status);
    msg += ' ';
    msg += http::reason_phrase(answer.status);
    msg += ": ";
    msg += answer.text();
    return nalvo::core::fail_http(answer.status, std::move(msg));
}

nalvo::core::JsonResult<json> parse_answer_body(const http::Response& answer) {
    return nalvo::core::parse_untrusted(answer.body, {.max_bytes = kMaxAnswerBytes});
}

// A body that cannot be parsed counts as the service's failure (Upstream), not as bad input from
// the caller.
Error answer_body_error(const nalvo::core::JsonError& error) {
    return Error{"error decoding response body: " + error.message, {}, Code::Upstream};
}

Result<json> response_json(const http::Response& answer) {
    // Must come before parsing: a body cut short can still be valid JSON, as when 123 arrives as
    // 12, and would pass for the real answer.
    if (answer.body_failure) return std::unexpected(answer.body_failure->error());
    auto parsed = parse_answer_body(answer);
    if (!parsed) return std::unexpected(answer_body_error(parsed.error()));
    return std::move(*parsed);
}

// ---- synchronous helpers ----------------------------------------------------------------------

Result<std::string> validate_resource_id(std::string_view id) {
    // Slash, question mark, percent sign and blanks are all outside the accepted set, so an
    // accepted id stays one path segment and needs no escaping. The limit of 255 counts bytes,
    // which here equal characters since only ASCII passes.
    bool ok = !id.empty() && id.size() <= 255 && std::all_of(id.begin(), id.end(), [](char c) {
        return nalvo::core::text::is_ascii_alnum(c) || c == '-' || c == '.' || c == ':' || c == '_';
    });
    // An id of dots alone would become a "." or ".." path segment.
    if (ok && id.find_first_not_of('.') == std::string_view::npos) ok = false;
    if (!ok) return fail(Code::InvalidInput, std::string(kMsgBadIdPrefix) + std::string(id) + "'");
    return std::string(id);
}

Result<std::string> validate_name(std::string_view name) {
    // Ill-formed UTF-8 is refused: it would reach a request body as something else.
    if (nalvo::core::unicode::to_valid_utf8(name) != name) return fail(Code::InvalidInput, kMsgBadName);
    // The trimmed text is what gets checked and returned, so callers must use the result and not
    // their own input. Blanks around a name do not count towards its length.
    std::string_view t = nalvo::core::unicode::trim(name);
    // The limit counts scalar values, not bytes: 80 times "ế" passes although it takes 240 bytes
    // in UTF-8.
    if (t.empty() || nalvo::core::unicode::scalar_count(t) > 80) return fail(Code::InvalidInput, kMsgBadName);
    std::size_t pos = 0;
    while (pos < t.size()) {
        // next_scalar moves pos forward, which is what ends the loop. The ranges cover the C0
        // controls, DEL and the C1 controls, so a tab or line break inside a name is refused.
        char32_t c = nalvo::core::unicode::next_scalar(t, pos);
        if (c <= 0x1F || (c >= 0x7F && c <= 0x9F)) return fail(Code::InvalidInput, kMsgBadName);
    }
    return std::string(t);
}

// Despite its name it returns the id itself or an error. It is narrower than validate_resource_id:
// 64 bytes at most and no dot, colon or underscore, so it needs no check for ids of dots alone.
Result<std::string> is_plain_id(std::string_view id) {
    bool ok = !id.empty() && id.size() <= 64 && std::all_of(id.begin(), id.end(), [](char c) {
        return nalvo::core::text::is_ascii_alnum(c) || c == '-';
    });
    if (!ok) return fail(Code::InvalidInput, kMsgBadId);
    return std::string(id);
}

// Returns copies, so the list outlives the value it came from. A value without an "items" array
// gives an empty list, not an error.
std::vector<json> json_items(const json& value) {
    auto items = json_array_field(value, "items");
    return std::vector<json>(items.begin(), items.end());
}

// The span borrows from the value: it must not outlive it or be used after the array changes, so
// never pass a temporary and keep the result. A non-object, a missing key and a member that is no
// array all give an empty span.
std::span<const json> json_array_field(const json& value, std::string_view key) {
    if (!value.is_object()) return {};
    auto it = value.find(key);
    if (it == value.end() || !it->is_array()) return {};
    const auto& arr = it->get_ref<const json::array_t&>();
    return std::span<const json>(arr.data(), arr.size());
}

// ---- the client -----------------------------------------------------------------------------------

struct OpenStackClient::Private {};

// The initialisers still read the state, so it is moved into place only in the body. The region is
// taken from these first credentials, and a later rescope does not touch it.
OpenStackClient::OpenStackClient(Private, nalvo::core::Runtime& runtime, http::Client web_client,
                                 AuthState state, std::shared_ptr<VqnsBackend> vqns,
                                 std::shared_ptr<nalvo::core::Timing> timing)
    : runtime_(runtime),
      web_client_(std::move(web_client)),
      region_(state.credentials.region_name),
      base_project_name_(state.names.project_name),
      vqns_(std::move(vqns)),
      timing_(timing ? std::move(timing) : std::make_shared<nalvo::core::SteadyTiming>()) {
    // The state is constant once shared. A change means building a new one and swapping the
    // pointer, so readers never see a half-updated sign-in.
    state_ = std::make_shared<const AuthState>(std::move(state));
}

nalvo::core::Timing& OpenStackClient::timing() const {
    // In service mode the backend's clock is used, so client and backend measure time alike.
    // Otherwise timing_ applies, which the constructor never leaves null.
    return vqns_ ? vqns_->timing() : *timing_;
}

// The sign-in state stays empty in this mode, so token() and credentials() have nothing to give.
// Methods that need the project or an endpoint test vqns_ first and ask the backend's context.
std::shared_ptr<OpenStackClient> OpenStackClient::service_mode(std::shared_ptr<VqnsBackend> backend,
                                                               nalvo::core::Runtime& runtime) {
    return std::make_shared<OpenStackClient>(Private{}, runtime, new_http_client(), AuthState{},
                                             std::move(backend));
}

std::shared_ptr<OpenStackClient> OpenStackClient::from_auth(http::Client web_client,
                                                            OsCredentials credentials, KeystoneAuth auth,
                                                            nalvo::core::Runtime& runtime,
                                                            std::shared_ptr<nalvo::core::Timing> timing) {
    // Generations start at 0 and grow by one with each published state; a request compares them to
    // learn whether its token has been replaced. The null backend passed below is what selects
    // OpenStack mode.
    AuthState state{.credentials = std::move(credentials),
                    .token = std::move(auth.token),
                    .names = std::move(auth.names),
                    .ids = std::move(auth.ids),
                    .catalog = std::move(auth.catalog),
                    .generation = 0};
    return std::make_shared<OpenStackClient>(Private{}, runtime, std::move(web_client), std::move(state),
                                             nullptr, std::move(timing));
}

boost::asio::awaitable<Result<std::shared_ptr<OpenStackClient>>> OpenStackClient::connect(
    OsCredentials credentials, nalvo::core::Runtime& runtime, std::shared_ptr<nalvo::core::Timing> timing) {
    http::Client web = new_http_client();
    // Signing in uses up one copy; the original is kept in the client's state, because
    // re-authentication needs the credentials again.
    OsCredentials creds = credentials;
    auto auth = co_await keystone_authenticate(web, std::move(creds), runtime);
    if (!auth) co_return std::unexpected(auth.error());
    co_return from_auth(std::move(web), std::move(credentials), std::move(*auth), runtime, std::move(timing));
}

std::shared_ptr<const AuthState> OpenStackClient::auth_state() const {
    // The lock covers only the copying of the pointer. The caller then holds one consistent
    // snapshot, even if a new state is published meanwhile. Code that needs several parts together
    // should take one snapshot, since separate calls to token() and token_ids() may straddle a
    // change.
    std::lock_guard lock(state_mutex_);
    return state_;
}
// Both callers hold sign_in_mutex_ from reading the old generation until this call, so no two
// states get the same generation. The mutex taken here only protects the pointer.
void OpenStackClient::publish(std::shared_ptr<const AuthState> state) {
    std::lock_guard lock(state_mutex_);
    state_ = std::move(state);
}
OsCredentials OpenStackClient::credentials() const {
    return clone_os_credentials(auth_state()->credentials);
}
std::string OpenStackClient::token() const {
    return auth_state()->token;
}
TokenNames OpenStackClient::token_names() const {
    return auth_state()->names;
}
TokenIds OpenStackClient::token_ids() const {
    return auth_state()->ids;
}
std::optional<std::filesystem::path> OpenStackClient::active_project_file() const {
    std::shared_lock lock(active_project_file_mutex_);
    return active_project_file_;
}
void OpenStackClient::set_active_project_file(std::optional<std::filesystem::path> path) {
    std::unique_lock lock(active_project_file_mutex_);
    active_project_file_ = std::move(path);
}

// Requests that meet a 401 together queue here and share one sign-in. Say three were sent with
// generation 4: the first signs in and publishes 5, and the other two find 5 instead of 4 and take
// that token. Had it failed, the count of finished attempts would have moved from 7 to 8, and the
// others, holding 7, would return the same error.
boost::asio::awaitable<Result<std::shared_ptr<const AuthState>>> OpenStackClient::reauthenticate(
    std::uint64_t seen, std::uint64_t finished_before) {
    auto guard = co_await sign_in_mutex_.lock();
    std::shared_ptr<const AuthState> current = auth_state();
    // Someone signed in after this request's token was taken: their token serves it.
    if (current->generation != seen) co_return current;
    // A re-authentication ended since then and the state is unchanged, so it failed: its error
    // is this request's too, and a wrong password costs Keystone one attempt, not one per request.
    if (reauths_finished_.load() != finished_before && last_reauth_error_)
        co_return std::unexpected(*last_reauth_error_);
    OsCredentials creds = current->credentials;
    auto auth = co_await keystone_authenticate(web_client_, std::move(creds), runtime_);
    if (!auth) {
        // The error is stored before the count moves. It is used only under the sign-in lock,
        // while the count is also read by send_with_reauth without that lock, hence the atomic
        // access.
        last_reauth_error_ = auth.error();
        reauths_finished_.fetch_add(1);
        co_return std::unexpected(auth.error());
    }
    // The new catalog is dropped: the URL already chosen and the endpoints stay as they were.
    auto next = std::make_shared<const AuthState>(AuthState{.credentials = current->credentials,
                                                            .token = std::move(auth->token),
                                                            .names = std::move(auth->names),
                                                            .ids = std::move(auth->ids),
                                                            .catalog = current->catalog,
                                                            .generation = current->generation + 1});
    publish(next);
    // Cleared on success, because a changed count alone does not mean failure: a request that read
    // the count just before this sign-in ended may already carry the new token, and if refused
    // must get an attempt of its own.
    last_reauth_error_.reset();
    reauths_finished_.fetch_add(1);
    co_return next;
}

// Switches to other credentials, all or nothing: if the sign-in fails, the old state stays in
// force. Unlike reauthenticate, it takes over the new catalog as well. Sharing the same lock keeps
// a re-authentication with the old credentials from overwriting the new scope.
boost::asio::awaitable<Result<void>> OpenStackClient::rescope(OsCredentials credentials) {
    auto guard = co_await sign_in_mutex_.lock();
    OsCredentials attempt = credentials;
    auto auth = co_await keystone_authenticate(web_client_, std::move(attempt), runtime_);
    if (!auth) co_return std::unexpected(auth.error());
    // The raised generation tells a request still under way with the old token that a newer one
    // exists; on a 401 it takes that one instead of signing in again.
    const std::uint64_t generation = auth_state()->generation + 1;
    publish(std::make_shared<const AuthState>(AuthState{.credentials = std::move(credentials),
                                                        .token = std::move(auth->token),
                                                        .names = std::move(auth->names),
                                                        .ids = std::move(auth->ids),
                                                        .catalog = std::move(auth->catalog),
                                                        .generation = generation}));
    co_return Result<void>{};
}

// ---- catalog, endpoints and project scope ---------------------------------------------------

std::optional<Endpoint> OpenStackClient::find_public_endpoint(std::span<const Endpoint> endpoints) const {
    // The first match in catalog order wins. With a region set, an endpoint that names no region
    // is passed over as well; without one, the first public endpoint is taken whatever its region.
    for (const auto& e : endpoints) {
        if (e.interface != "public") continue;
        if (region_ && (!e.region || *e.region != *region_)) continue;
        return e;
    }
    return std::nullopt;
}

Result<std::string> OpenStackClient::endpoint_url(std::string_view type) const {
    if (vqns_) {
        // Service mode has no real endpoints: a known type gives a made-up URL of prefix and type,
        // and any other gives the NotFound error a missing catalog entry would give.
        for (auto t : kVqnsCatalogTypes) {
            if (t == type) return std::string(kVqnsEndpointPrefix) + std::string(type);
        }
        return fail(Code::NotFound, std::string(kMsgVqnsNoService) + std::string(type) + "'");
    }
    std::optional<std::string> url;
    const std::shared_ptr<const AuthState> state = auth_state();
    // A type may occur more than once in the catalog. An entry without a fitting public endpoint
    // does not end the search, so a later entry of the same type can still answer.
    for (const auto& s : state->catalog) {
        if (s.type != type) continue;
        if (auto e = find_public_endpoint(s.endpoints)) {
            url = e->url;
            break;
        }
    }
    if (!url) return fail(Code::NotFound, std::string(kMsgNoPublicEndpoint) + std::string(type) + "'");
    while (!url->empty() && url->back() == '/') url->pop_back();
    // Without its trailing slashes the URL can be joined directly to a path that starts with one:
    // "/v2.1/" plus "/servers" would otherwise hold a double slash.
    return *url;
}

Result<std::string> OpenStackClient::identity_url(std::string_view path) const {
    auto base = endpoint_url("identity");
    if (!base) return std::unexpected(base.error());
    // Catalogs list the identity service with or without its version. A base ending in "/identity"
    // gets "/v3" added, one ending in "/identity/v3" does not. The test relies on endpoint_url
    // having removed trailing slashes.
    if (base->ends_with("/v3")) return *base + std::string(path);
    return *base + "/v3" + std::string(path);
}

std::vector<Service> OpenStackClient::catalog_services() const {
    if (vqns_) return {Service{"vqns", {Endpoint{"public", "Nalvo Service", std::nullopt}}}};
    return auth_state()->catalog;
}

std::string OpenStackClient::current_project_id() const {
    if (vqns_) return vqns_context_snapshot(*vqns_).project_id;
    return auth_state()->ids.project_id;
}

std::string OpenStackClient::current_project_name() const {
    if (vqns_) {
        auto ctx = vqns_context_snapshot(*vqns_);
        // A project without a name is shown by its id, so the result is empty only when both are.
        return ctx.project_name.empty() ? ctx.project_id : ctx.project_name;
    }
    return auth_state()->names.project_name;
}

std::string OpenStackClient::scope_key() const {
    if (vqns_) {
        auto ctx = vqns_context_snapshot(*vqns_);
        // The region is part of the key here because the service context carries its own; project
        // "p1" in region "r1" gives "p1/r1". In OpenStack mode the project id alone is the key.
        return ctx.project_id + "/" + ctx.region_id;
    }
    return current_project_id();
}

namespace {
std::string item_owner(const json& item) {
    // "project_id" is tried first, and the older "tenant_id" counts only when the first is no
    // text.
    for (const char* key : {"project_id", "tenant_id"}) {
        if (const std::string* owner = nalvo::core::json_text(nalvo::core::json_get(item, key)))
            return *owner;
    }
    return {};
}

bool is_true_member(const json& item, const char* key) {
    return nalvo::core::json_true(nalvo::core::json_get(item, key));
}
}  // namespace

std::vector<json> OpenStackClient::filter_project_items(std::span<const json> items,
                                                        bool include_shared) const {
    // Read once before the loop, so a project switch halfway cannot judge one list by two
    // projects.
    const std::string project = current_project_id();
    std::vector<json> out;
    for (const auto& item : items) {
        // Ownership alone is enough. Another project's item gets in only when the caller asks for
        // shared ones and the item is marked shared or, for networks, external.
        bool pass =
            item_owner(item) == project ||
            (include_shared && (is_true_member(item, "shared") || is_true_member(item, "router:external")));
        if (pass) out.push_back(item);
    }
    return out;
}

json OpenStackClient::filter_project_list(const json& value, const std::string& key,
                                          bool include_shared) const {
    // The answer holds just this one key; other members of the value are dropped. A missing or
    // mistyped list becomes an empty array, so callers can read the key without a test.
    auto kept = filter_project_items(json_array_field(value, key), include_shared);
    json out = json::object();
    out[key] = json(std::move(kept));
    return out;
}

// ---- sending ----------------------------------------------------------------------------------

boost::asio::awaitable<Result<http::Response>> OpenStackClient::send_with_reauth(std::string method,
                                                                                 std::string url,
                                                                                 std::optional<json> body) {
    // Every argument of a co_await below is a named local: g++ 12 mishandles temporaries that live
    // across a suspension.
    const std::uint64_t reauths_before = reauths_finished_.load();
    const std::shared_ptr<const AuthState> sent_with = auth_state();
    http::Request request = os_request(method, url, sent_with->token, body);
    auto first = co_await web_client_.send_async(std::move(request), runtime_);
    // Only a 401 leads to a second attempt. A failed transfer is returned at once, because the
    // request may already have taken effect and repeating a POST could create something twice.
    if (!first) co_return std::unexpected(first.error().error());
    if (first->status != 401) co_return std::move(*first);

    // A failed sign-in ends here with its error, the 401 answer discarded and the state unchanged.
    auto fresh = co_await reauthenticate(sent_with->generation, reauths_before);
    if (!fresh) co_return std::unexpected(fresh.error());

    // Built anew, since the first request was moved into the send and carried the old token. This
    // is why method, URL and body are copied, not moved, the first time.
    http::Request again = os_request(method, url, (*fresh)->token, body);
    auto second = co_await web_client_.send_async(std::move(again), runtime_);
    if (!second) co_return std::unexpected(second.error().error());
    // Whatever the second answer is, it goes back as it came, even another 401; one call sends the
    // request at most twice.
    co_return std::move(*second);
}

boost::asio::awaitable<Result<json>> OpenStackClient::service_get(std::string service, std::string path) {
    if (vqns_) {
        co_return co_await vqns_translate_get(*vqns_, std::move(service), std::move(path));
    }
    auto base = endpoint_url(service);
    if (!base) co_return std::unexpected(base.error());
    std::string method = "GET";
    // Plain joining: the path must begin with a slash and have its query already encoded.
    std::string url = *base + path;
    auto answer = co_await send_with_reauth(std::move(method), std::move(url));
    if (!answer) co_return std::unexpected(answer.error());
    // The status is checked before the body is read as JSON, so an HTML error page is reported
    // with its status and not as a decoding error. The service type serves as the label in that
    // message.
    auto checked = check_response_status(std::move(*answer), service);
    if (!checked) co_return std::unexpected(checked.error());
    co_return response_json(*checked);
}

}  // namespace vqn::openstack
