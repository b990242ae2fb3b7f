// The agent's cloud tools (inventory, network, security groups, servers, projects), each holding the
// shared cloud client, and what they share: the lenient argument readers, the name look-up and
// field picking, the risk of a new rule and the service-mode reference resolver.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vqn-agent/tool.hpp"
#include "vqn-openstack/client.hpp"

namespace vqn::agent {

using openstack::OpenStackClient;
using ClientHandle = std::shared_ptr<OpenStackClient>;

// ---- texts --------------------------------------------------------------------------------------

// "thiếu tham số '{key}'"
inline constexpr std::string_view kMsgMissingParamPrefix = "thiếu tham số '";
inline constexpr std::string_view kMsgBadName = "tham số 'name' không hợp lệ (1-80 ký tự)";
// "tham số '{key}' không phải ID hợp lệ"
inline constexpr std::string_view kMsgParamPrefix = "tham số '";
inline constexpr std::string_view kMsgNotAnIdSuffix = "' không phải ID hợp lệ";
// "cidr '{cidr}' không hợp lệ (IPv4, độ dài ≤ 30)"
inline constexpr std::string_view kMsgBadCidrPrefix = "cidr '";
inline constexpr std::string_view kMsgBadCidrSuffix = "' không hợp lệ (IPv4, độ dài ≤ 30)";
inline constexpr std::string_view kMsgBadProjectName = "tham số 'name' không hợp lệ (3-48 ký tự chữ/số/-/_)";
// "không có {singular} '{reference}' trong project"
inline constexpr std::string_view kMsgNoItemPrefix = "không có ";
inline constexpr std::string_view kMsgNoItemSuffix = "' trong project";
// "network '{network}' chưa có subnet: tạo subnet trước"
inline constexpr std::string_view kMsgNetworkPrefix = "network '";
inline constexpr std::string_view kMsgNetworkWithoutSubnet = "' chưa có subnet: tạo subnet trước";
// "VQNS đã nhận lệnh tạo '{name}' nhưng chưa thấy máy ảo"
inline constexpr std::string_view kMsgServerNotSeenPrefix = "VQNS đã nhận lệnh tạo '";
inline constexpr std::string_view kMsgServerNotSeenSuffix = "' nhưng chưa thấy máy ảo";
inline constexpr std::string_view kMsgNovaNoId = "Nova không trả id";
// "máy ảo '{name}' đã có nhưng đang ERROR ({fault}). Dừng …"
inline constexpr std::string_view kMsgServerPrefix = "máy ảo '";
inline constexpr std::string_view kMsgExistingInErrorMiddle = "' đã có nhưng đang ERROR (";
inline constexpr std::string_view kMsgExistingInErrorSuffix =
    "). Dừng và báo người dùng xử lý nguyên nhân (hoặc xoá bằng server_delete); KHÔNG tạo trùng hay "
    "đổi tên để thử lại";
// "máy ảo '{name}' (id {id}) vào trạng thái ERROR: {fault}. Dừng …"
inline constexpr std::string_view kMsgNewIdOpen = "' (id ";
inline constexpr std::string_view kMsgNewInErrorMiddle = ") vào trạng thái ERROR: ";
inline constexpr std::string_view kMsgNewInErrorSuffix =
    ". Dừng triển khai và báo lỗi cho người dùng; KHÔNG tạo lại, đổi tên hay tạo project mới để thử "
    "lại";
inline constexpr std::string_view kFaultUnknownExisting = "không rõ lý do";
inline constexpr std::string_view kFaultUnknownNew = "không rõ lý do (xem hypervisor/image/flavor)";
inline constexpr std::string_view kMsgVqnsNoProjectCreate =
    "app Nalvo không tạo project; dùng project đang chọn ở thanh trên";
// "đã có project '{name}' không do Nalvo tạo: chọn tên khác"
inline constexpr std::string_view kMsgForeignProjectPrefix = "đã có project '";
inline constexpr std::string_view kMsgForeignProjectSuffix = "' không do Nalvo tạo: chọn tên khác";
inline constexpr std::string_view kMsgKeystoneNoProjectId = "Keystone không trả id project";
inline constexpr std::string_view kProjectCreatedNote =
    "đã chuyển sang project này; tài nguyên tạo tiếp theo nằm trong đó";

// How long a new server's build is waited for, and the pause between its status reads.
inline constexpr std::chrono::seconds kServerBuildWaitLimit{40};
inline constexpr std::chrono::seconds kServerBuildPoll{2};

// ---- argument readers ---------------------------------------------------------------------------
// A missing member and one of another JSON type read alike; arguments that are no object have no
// members. Every refusal is InvalidInput.

// The member as it stands when it is a JSON string; else "thiếu tham số '{key}'".
[[nodiscard]] Result<std::string> required_str_param(const json& arguments, std::string_view key);
// "name" trimmed of White_Space: 1 to 80 scalar values, none of them a control character.
[[nodiscard]] Result<std::string> resource_name_param(const json& arguments);
// 1 to 64 bytes, each an ASCII letter, an ASCII digit or "-".
[[nodiscard]] Result<std::string> id_param(const json& arguments, std::string_view key);
// A JSON string trimmed of White_Space; nothing for any other value.
[[nodiscard]] std::optional<std::string> trim_opt_str(const json& arguments, std::string_view key);

// ---- shared look-ups ----------------------------------------------------------------------------

// The first item of the current project (shared ones of other projects excluded) at `path` on the
// network service whose "name" equals `name` byte for byte; the name goes out as an encoded query
// value.
[[nodiscard]] boost::asio::awaitable<Result<std::optional<json>>> find_existing_by_name(
    OpenStackClient& client, std::string path, std::string list_key, std::string name);
// One object per element of the array under `key` holding exactly `fields`, each a copy of the
// element's member or null.
[[nodiscard]] json pick_fields(const json& answer, std::string_view key,
                               std::initializer_list<std::string_view> fields);
// Service mode: the id of the item of the collection `kind` whose id, else whose name, is
// `reference`; "không có {kind without its s} '{reference}' trong project" when none is.
[[nodiscard]] boost::asio::awaitable<Result<std::string>> resolve_service_ref(OpenStackClient& client,
                                                                              std::string kind,
                                                                              std::string reference);

// High for an ingress rule (direction exactly "ingress", the default) open to the world: a remote
// prefix that is missing, not a CIDR or an address, or of prefix length 0 in either family. A bare
// address is one host. Medium otherwise.
[[nodiscard]] Risk security_group_rule_create_risk(const json& arguments);
// Whether a rule's remote prefix admits the whole world in that reading: not a CIDR or an address,
// or of prefix length 0 in either family. A bare address is one host.
[[nodiscard]] bool remote_prefix_open(std::string_view prefix);

// ---- the tools ----------------------------------------------------------------------------------

[[nodiscard]] ToolHandle servers_list_tool(ClientHandle client);
[[nodiscard]] ToolHandle resources_list_tool(ClientHandle client);
[[nodiscard]] ToolHandle security_groups_list_tool(ClientHandle client);
[[nodiscard]] ToolHandle network_create_tool(ClientHandle client);
[[nodiscard]] ToolHandle subnet_create_tool(ClientHandle client);
[[nodiscard]] ToolHandle router_create_tool(ClientHandle client);
[[nodiscard]] ToolHandle security_group_create_tool(ClientHandle client);
[[nodiscard]] ToolHandle security_group_rule_create_tool(ClientHandle client);
[[nodiscard]] ToolHandle security_group_rule_delete_tool(ClientHandle client);
[[nodiscard]] ToolHandle server_create_tool(ClientHandle client);
[[nodiscard]] ToolHandle server_delete_tool(ClientHandle client);
[[nodiscard]] ToolHandle project_list_tool(ClientHandle client);
[[nodiscard]] ToolHandle project_inventory_tool(ClientHandle client);
[[nodiscard]] ToolHandle project_create_tool(ClientHandle client);
[[nodiscard]] ToolHandle project_switch_tool(ClientHandle client);

// All fifteen over one client, in the order above.
[[nodiscard]] std::vector<ToolHandle> cloud_tools(const ClientHandle& client);

}  // namespace vqn::agent
