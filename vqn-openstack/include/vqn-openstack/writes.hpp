// Changes to the cloud in OpenStack's terms whatever the mode: creation, update and deletion of
// network resources (and deletion of servers). OpenStack mode sends the request to the service's
// public endpoint unchanged; service mode translates it to the service API of the current scope and
// waits for deletions to finish.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vqn-openstack/client.hpp"

namespace vqn::openstack {

// "chế độ VQNS chưa hỗ trợ {METHOD} {service} {path}"
inline constexpr const char* kMsgUnsupportedPost = "chế độ VQNS chưa hỗ trợ POST ";
inline constexpr const char* kMsgUnsupportedPut = "chế độ VQNS chưa hỗ trợ PUT ";
inline constexpr const char* kMsgUnsupportedDelete = "chế độ VQNS chưa hỗ trợ DELETE ";
// "không có subnet {id} trong project", "không có quy tắc {id} trong project"
inline constexpr const char* kMsgNoSubnetPrefix = "không có subnet ";
inline constexpr const char* kMsgNoRulePrefix = "không có quy tắc ";
inline constexpr const char* kMsgInProjectSuffix = " trong project";

// Creates what `body` describes at `path` of the catalog type `service`; the answer in OpenStack's
// shape (OpenStack mode: the answer as it came, null when it is no JSON). Creation never waits.
[[nodiscard]] boost::asio::awaitable<Result<json>> service_post(OpenStackClient& client, std::string service,
                                                                std::string path, json body);
// Updates a router (attach or detach a subnet, rename, set or clear the gateway).
[[nodiscard]] boost::asio::awaitable<Result<json>> service_put(OpenStackClient& client, std::string service,
                                                               std::string path, json body);
// Deletes the resource whose id is the last segment of `path`; service mode waits for it.
[[nodiscard]] boost::asio::awaitable<Result<void>> service_delete(OpenStackClient& client,
                                                                  std::string service, std::string path);
// Deletes one server in service mode and waits for it.
[[nodiscard]] boost::asio::awaitable<Result<void>> vqns_delete(VqnsBackend& backend, std::string server_id);

// False exactly when the record says "owned": false.
[[nodiscard]] bool is_owned(const json& record);
// The first group whose "rules" array holds a rule with this "id"; nothing when none does.
[[nodiscard]] std::optional<json> find_group_by_rule_id(std::vector<json> groups, std::string_view rule_id);

}  // namespace vqn::openstack
