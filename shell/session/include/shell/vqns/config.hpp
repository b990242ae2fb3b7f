// The service's addresses as the pages hand them in (`VqnsConfig`), the rules that check them and
// the validated form (`ServiceEndpoints`) that every sign-in, restore and password call uses.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace nalvo::shell::vqns {

inline constexpr std::string_view kInvalidServerUrl = "invalid server URL";
inline constexpr std::string_view kInvalidIamPath = "invalid IAM path";
inline constexpr std::string_view kDefaultMfaPath = "/api/v1/auth/mfa/verify";

// The service addresses a page hands in; not set is the empty text.
struct VqnsConfig {
    std::string iam;
    std::string login_path;
    std::string refresh_path;
    std::string logout_path;
    std::string cloud;
    std::string audit;
    std::string migration;
    std::string business;
    std::string mfa_path;
    friend bool operator==(const VqnsConfig&, const VqnsConfig&) = default;
};

struct ServiceEndpoints {
    std::string iam;
    std::string cloud;
    std::string audit;
    std::string migration;
    std::string business;
    std::string login_path;
    std::string refresh_path;
    std::string logout_path;
    std::string mfa_path;

    friend bool operator==(const ServiceEndpoints&, const ServiceEndpoints&) = default;
};

// Checks the fields in order and stops at the first error: "invalid server URL" or "invalid IAM path".
[[nodiscard]] core::Result<ServiceEndpoints> validate_service_config(const VqnsConfig& config);

// A base URL: trimmed, trailing "/" removed, https (or http to a loopback host only), no user
// information, query, fragment, backslash, white space or control character after the scheme.
[[nodiscard]] core::Result<std::string> validate_server_url(std::string_view text);

// A sign-in path: trimmed, begins with "/", no "?", and passes check_service_path.
[[nodiscard]] core::Result<std::string> validate_iam_path(std::string_view text);

// True when the path is refused: "..", "://", a control character, white space, "\" or "#".
bool check_service_path(std::string_view path);

}  // namespace nalvo::shell::vqns
