// Requests to Keystone with the client's own token, and the project rules on top of them: the
// base project plus the projects this application made (marked in their description).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "vqn-openstack/client.hpp"

namespace vqn::openstack {

inline constexpr std::string_view kAppProjectMarker = "[Nalvo] ";
inline constexpr const char* kActiveProjectFileName = "active-project";
inline constexpr const char* kMsgVqnsNoKeystone = "chế độ VQNS không gọi Keystone";
inline constexpr const char* kMsgVqnsNoSwitch =
    "trong app Nalvo, đổi project ở thanh trên (Khu vực › Project); agent không tự chuyển project";

// One row of the daemon's project management list.
struct ManagedProject {
    bool active = false;
    bool base = false;
    std::string description;  // without the marker
    json enabled;             // as Keystone sent it
    json id;                  // as Keystone sent it
    bool nalvo = false;
    std::string name;

    // The row as a JSON object (members in ascending key order).
    json to_json() const;
};

// A request on the identity endpoint (path beginning with "/"); null for an empty or non-JSON body.
[[nodiscard]] boost::asio::awaitable<Result<json>> identity_request(OpenStackClient& client,
                                                                    std::string method, std::string path,
                                                                    std::optional<json> body = std::nullopt);
// The names of the app-made projects of a listing's `projects` array, in order.
std::vector<std::string> collect_project_names(const json* projects);
// The base project and the app-made ones, sorted, without duplicates; never fails.
boost::asio::awaitable<std::vector<std::string>> list_project_names(OpenStackClient& client);
// The client's credentials re-scoped to the project `name` as a switch re-scopes them: the name
// set, no project id, and the token's project domain id in place of a domain name.
OsCredentials rescoped_credentials(const OpenStackClient& client, const std::string& name);
// A separate OpenStack-mode client for another project (its own HTTP client and sign-in); the
// caller decides which projects it may reach.
[[nodiscard]] boost::asio::awaitable<Result<std::shared_ptr<OpenStackClient>>> project_scoped_client(
    OpenStackClient& client, std::string name);
// Re-scopes the client to an allowed project by signing in again.
[[nodiscard]] boost::asio::awaitable<Result<void>> client_switch_project(OpenStackClient& client,
                                                                         std::string name);
// The rows of the project management list; never fails.
boost::asio::awaitable<std::vector<ManagedProject>> managed_project_rows(OpenStackClient& client);

}  // namespace vqn::openstack
