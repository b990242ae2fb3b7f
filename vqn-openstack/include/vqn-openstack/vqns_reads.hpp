// Service-mode reads: OpenStack-style GETs answered from the service API of the current project
// and region (a fixed set of paths; any other is refused), and the read helpers other operations
// call directly. The helpers answer with service records; only vqns_translate_get and
// vqns_servers_detail answer in OpenStack's shape.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "vqn-openstack/vqns.hpp"

namespace vqn::openstack {

// "chế độ VQNS chưa hỗ trợ GET {service} {path}"
inline constexpr const char* kMsgUnsupportedGet = "chế độ VQNS chưa hỗ trợ GET ";
inline constexpr const char* kMsgNoHypervisorStats = "VQNS không cung cấp thống kê hypervisor (403)";
inline constexpr const char* kMsgNoSecurityGroup = "không có security group ";  // + id

// One item of the service's quota usage.
struct QuotaUsageRow {
    std::string service;
    std::string key;
    std::int64_t used = 0;
    std::int64_t limit = 0;

    friend bool operator==(const QuotaUsageRow&, const QuotaUsageRow&) = default;
};

// One server's status and, when it reports one, its fault message.
struct ServerStatus {
    std::string status;
    std::optional<std::string> fault;

    friend bool operator==(const ServerStatus&, const ServerStatus&) = default;
};

// An OpenStack GET of `path` (query included) on the catalog type `service`, in OpenStack's shape.
[[nodiscard]] boost::asio::awaitable<Result<json>> vqns_translate_get(VqnsBackend& backend,
                                                                      std::string service, std::string path);
// {"servers": Nova servers}, with the networks, ports, floating IPs and groups read together.
[[nodiscard]] boost::asio::awaitable<Result<json>> vqns_servers_detail(VqnsBackend& backend);
[[nodiscard]] boost::asio::awaitable<Result<ServerStatus>> vqns_server_status(VqnsBackend& backend,
                                                                              std::string server_id);
[[nodiscard]] boost::asio::awaitable<Result<std::vector<QuotaUsageRow>>> vqns_quota_usage(
    VqnsBackend& backend);
// The groups, each with its "rules" read from the service.
[[nodiscard]] boost::asio::awaitable<Result<std::vector<json>>> vqns_security_groups(VqnsBackend& backend);
[[nodiscard]] boost::asio::awaitable<Result<std::vector<json>>> vqns_list_networks(VqnsBackend& backend);
[[nodiscard]] boost::asio::awaitable<Result<std::vector<json>>> vqns_network_subnets(VqnsBackend& backend,
                                                                                     std::string network_id);
// The subnets of each network in turn; a network the project does not own is skipped when its
// subnets cannot be read, an owned one fails the whole read.
[[nodiscard]] boost::asio::awaitable<Result<std::vector<json>>> vqns_list_subnets(VqnsBackend& backend,
                                                                                  std::vector<json> networks);

}  // namespace vqn::openstack
