// The resources of one project as the application manages them: creation that finds what already
// answers the request (so sending it twice makes one resource), deletion that checks ownership
// first, and the listing the project pages show.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "vqn-openstack/client.hpp"
#include "vqn-openstack/vqns_reads.hpp"

namespace vqn::openstack {

inline constexpr const char* kKindList = "server | network | subnet | router | security-group";
// "loại tài nguyên '{kind}' không hỗ trợ ({list})"
inline constexpr const char* kMsgUnknownKindPrefix = "loại tài nguyên '";
inline constexpr const char* kMsgUnknownKindMiddle = "' không hỗ trợ (";
inline constexpr const char* kMsgMissingPrefix = "thiếu ";  // + key
// "cidr '{cidr}' không hợp lệ (IPv4, độ dài ≤ 30)"
inline constexpr const char* kMsgBadCidrPrefix = "cidr '";
inline constexpr const char* kMsgBadCidrSuffix = "' không hợp lệ (IPv4, độ dài ≤ 30)";
// "máy ảo '{name}' đã có nhưng đang ERROR: xoá rồi tạo lại"
inline constexpr const char* kMsgServerPrefix = "máy ảo '";
inline constexpr const char* kMsgServerInError = "' đã có nhưng đang ERROR: xoá rồi tạo lại";
// "máy ảo '{name}' vào trạng thái ERROR: {reason}"
inline constexpr const char* kMsgServerWentError = "' vào trạng thái ERROR: ";
inline constexpr const char* kMsgNoReason = "không rõ lý do";
inline constexpr const char* kMsgNovaNoId = "Nova không trả id";
// "không có {singular} '{wanted}' trong project", "không có network '{network}' trong project"
inline constexpr const char* kMsgNoItemPrefix = "không có ";
inline constexpr const char* kMsgNoItemSuffix = "' trong project";
// "network '{network}' chưa có subnet: tạo subnet trước"
inline constexpr const char* kMsgNetworkPrefix = "network '";
inline constexpr const char* kMsgNetworkWithoutSubnet = "' chưa có subnet: tạo subnet trước";
// "VQNS đã nhận lệnh tạo '{name}' nhưng chưa thấy máy ảo"
inline constexpr const char* kMsgServerNotSeenPrefix = "VQNS đã nhận lệnh tạo '";
inline constexpr const char* kMsgServerNotSeenSuffix = "' nhưng chưa thấy máy ảo";
inline constexpr const char* kMsgServerNotOurs = "máy ảo không thuộc project này";
inline constexpr const char* kMsgNotOursSuffix = " không thuộc project này";  // after the kind
inline constexpr const char* kMsgDefaultGroup = "không xoá security group 'default' của project";

// How long a new server's build is waited for, and the pause between its status reads.
inline constexpr std::chrono::seconds kBuildWaitLimit{40};
inline constexpr std::chrono::seconds kBuildPause{2};

// Creates a resource of `kind` ("server", "network", "subnet", "router", "security-group") from
// `params`, or reports the one that already answers them ("existing": true).
[[nodiscard]] boost::asio::awaitable<Result<json>> create_resource_in_project(OpenStackClient& client,
                                                                              std::string kind, json params);
// The first item of the project's list at `path` whose "name" equals `name`; the name is sent as
// an encoded query value.
[[nodiscard]] boost::asio::awaitable<Result<std::optional<json>>> find_by_name(OpenStackClient& client,
                                                                               std::string path,
                                                                               std::string list_key,
                                                                               std::string name);
// The first subnet of the network whose "cidr" is the text `cidr`, among the project's own and the
// shared and external ones; nothing when none is. The network id goes out as an encoded query
// value, whichever id check the caller applied.
[[nodiscard]] boost::asio::awaitable<Result<std::optional<json>>> find_subnet_by_cidr(OpenStackClient& client,
                                                                                      std::string network_id,
                                                                                      std::string cidr);
// Creates an IPv4 subnet in the network (gateway, DHCP and pools left to the cloud); the new
// subnet's "id" as the cloud answered it.
[[nodiscard]] boost::asio::awaitable<Result<json>> post_subnet(OpenStackClient& client,
                                                               std::string network_id, std::string cidr,
                                                               std::optional<std::string> name);
// The id of the service-mode item of `resource` whose id, else name, is `wanted`.
[[nodiscard]] boost::asio::awaitable<Result<std::string>> vqns_find_in_project(VqnsBackend& backend,
                                                                               std::string resource,
                                                                               std::string wanted);
// The id of a new server made from these references. OpenStack mode posts to Nova (one sign-in
// and one resend after a 401). Service mode resolves the flavor, the image, the network (its id,
// else a project network of that name: an external one is reached by its id) with a subnet and
// the group, waits for the operation and takes its resource, else the listed server of that name.
[[nodiscard]] boost::asio::awaitable<Result<std::string>> create_server_from_refs(
    OpenStackClient& client, const std::string& name, const std::string& image, const std::string& flavor,
    const std::string& network, const std::optional<std::string>& group);
// A server's status ("UNKNOWN" when OpenStack gives none) and its fault message.
[[nodiscard]] boost::asio::awaitable<Result<ServerStatus>> server_status(OpenStackClient& client,
                                                                         std::string server_id);
// Deletes a resource of the project after checking that it is the project's: {"deleted", "kind"}.
[[nodiscard]] boost::asio::awaitable<Result<json>> delete_resource_in_project(OpenStackClient& client,
                                                                              std::string kind,
                                                                              std::string id);
// The project's networks, subnets, routers, security groups and servers as the pages show them.
[[nodiscard]] boost::asio::awaitable<Result<json>> collect_project_resources(OpenStackClient& client);
// The length of the member `key` when it is an array; 0 otherwise.
[[nodiscard]] std::size_t json_array_len(const json& value, std::string_view key);

}  // namespace vqn::openstack
