// Keystone v3 password sign-in: the credentials a client signs in with, the catalog and token
// records read from Keystone's answer, and the one sign-in operation that keeps nothing itself.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "core/http.hpp"
#include "core/runtime.hpp"

namespace vqn::openstack {

using nalvo::core::Error;
using nalvo::core::Result;
using json = nlohmann::json;

inline constexpr const char* kMsgNeedProject = "clouds.yaml cần project_name hoặc project_id";
inline constexpr const char* kMsgKeystoneUnreachable = "không gọi được Keystone tại ";  // + token URL
inline constexpr const char* kMsgNoSubjectToken = "Keystone không trả X-Subject-Token";
inline constexpr const char* kMsgKeystoneInvalid = "phản hồi Keystone không hợp lệ";
inline constexpr const char* kLabelKeystone = "Keystone";
inline constexpr const char* kSubjectTokenHeader = "X-Subject-Token";

// The terms of a clouds.yaml entry (its auth keys plus the region). A present empty text counts as
// present; each id takes precedence over the matching name.
struct OsCredentials {
    std::string auth_url;
    std::string username;
    std::string password;
    std::optional<std::string> project_name;
    std::optional<std::string> project_id;
    std::optional<std::string> user_domain_name;
    std::optional<std::string> user_domain_id;
    std::optional<std::string> project_domain_name;
    std::optional<std::string> project_domain_id;
    std::optional<std::string> region_name;

    friend bool operator==(const OsCredentials&, const OsCredentials&) = default;
};

struct Endpoint {
    std::string interface;
    std::string url;
    std::optional<std::string> region;

    friend bool operator==(const Endpoint&, const Endpoint&) = default;
};

struct Service {
    std::string type;
    std::vector<Endpoint> endpoints;

    friend bool operator==(const Service&, const Service&) = default;
};

// The names of a token: user, scope project, every role (empty names kept), the methods.
struct TokenNames {
    std::string user_name;
    std::string project_name;
    std::vector<std::string> role_names;
    std::vector<std::string> methods;

    friend bool operator==(const TokenNames&, const TokenNames&) = default;
};

// The ids of a token: user, scope project and its domain, the roles (empty ids left out).
struct TokenIds {
    std::string user_id;
    std::string project_id;
    std::string project_domain_id;
    std::vector<std::string> role_ids;

    friend bool operator==(const TokenIds&, const TokenIds&) = default;
};

struct KeystoneAuth {
    std::string token;
    std::vector<Service> catalog;
    TokenNames names;
    TokenIds ids;
};

// The token URL for an auth URL: trailing "/" removed, then "/auth/tokens" after a "/v3" ending
// (case-sensitive), else "/v3/auth/tokens".
std::string keystone_token_url(const std::string& auth_url);

// {"id": id} when the id is present, else {"name": name} when the name is, else {"id": "default"}.
json keystone_domain_json(const std::optional<std::string>& name, const std::optional<std::string>& id);

// The request body of a password sign-in, or kMsgNeedProject when the scope has no project.
[[nodiscard]] Result<json> keystone_auth_body(const OsCredentials& credentials);

// Reads Keystone's token answer body into a KeystoneAuth (the token text left empty). Duplicate
// members, a null list, a service without type or an endpoint without interface or url refuse it.
[[nodiscard]] Result<KeystoneAuth> parse_token_body(const std::string& body);

OsCredentials clone_os_credentials(const OsCredentials& credentials);

// One password sign-in through `client`. Keeps nothing; the caller decides what to replace.
[[nodiscard]] boost::asio::awaitable<Result<KeystoneAuth>> keystone_authenticate(
    nalvo::core::http::Client client, OsCredentials credentials, nalvo::core::Runtime& runtime);

}  // namespace vqn::openstack
