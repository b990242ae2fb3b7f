// Service records (camelCase) turned into the OpenStack-shaped records (snake_case) the client's
// callers read in both modes. Converters never fail: a missing or mistyped member becomes null,
// an empty text, an empty list or false; every value written is a copy of what was given or a
// constant.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "vqn-openstack/vqns.hpp"

namespace vqn::openstack {

inline constexpr const char* kSoftDeleted = "SOFT_DELETED";
inline constexpr const char* kAddressTypeFixed = "fixed";
inline constexpr const char* kAddressTypeFloating = "floating";
// The address key of a server without ports that lists bare addresses.
inline constexpr const char* kBareAddressNetwork = "network";

// ---- member rules ---------------------------------------------------------------------------------

// The text of a string; the empty text for anything else.
[[nodiscard]] std::string json_str_or_empty(const json& value);
// A boolean, a number or a non-empty text as it stands; null for anything else.
[[nodiscard]] json scalar_or_null(const json& value);
// A number written as an integer within signed 64 bits, or a text of decimal digits with at most
// one leading sign that fits; nothing for everything else (fractions, exponents, blanks, overflow).
[[nodiscard]] std::optional<std::int64_t> json_i64(const json& value);
[[nodiscard]] std::int64_t json_i64_or_zero(const json& value);
// The elements of an array; none for any other value.
[[nodiscard]] const std::vector<json>& json_as_array(const json& value);
// The value as it stands when its integer reading is at least 1 (a text stays a text); else null.
[[nodiscard]] json positive_integer_or_null(const json& value);
// The project of the current scope; empty when none is chosen.
[[nodiscard]] std::string vqns_context_project_id(const VqnsBackend& backend);

// ---- converters -----------------------------------------------------------------------------------

// Nova servers, soft-deleted ones left out, their addresses and security-group names gathered
// from the ports, networks, floating IPs and groups given.
[[nodiscard]] std::vector<json> vqns_server_to_nova(const std::vector<json>& servers,
                                                    const std::vector<json>& ports,
                                                    const std::vector<json>& networks,
                                                    const std::vector<json>& floating_ips,
                                                    const std::vector<json>& security_groups);
[[nodiscard]] std::vector<json> vqns_port_to_openstack(const VqnsBackend& backend,
                                                       const std::vector<json>& ports);
[[nodiscard]] std::vector<json> vqns_flavor_to_openstack(const std::vector<json>& flavors);
[[nodiscard]] std::vector<json> vqns_image_to_openstack(const std::vector<json>& images);
[[nodiscard]] std::vector<json> vqns_volume_to_openstack(const std::vector<json>& volumes);
[[nodiscard]] std::vector<json> vqns_backup_to_openstack(const std::vector<json>& backups);
[[nodiscard]] json vqns_network_to_openstack(const VqnsBackend& backend, const json& network);
[[nodiscard]] json vqns_subnet_to_openstack(const VqnsBackend& backend, const json& subnet);
[[nodiscard]] json vqns_router_to_openstack(const VqnsBackend& backend, const json& router);
[[nodiscard]] json vqns_security_group_to_openstack(const VqnsBackend& backend, const json& group);
[[nodiscard]] json vqns_rule_to_openstack(const VqnsBackend& backend, const json& rule,
                                          const std::string& group_id);
[[nodiscard]] json vqns_floating_ip_to_openstack(const VqnsBackend& backend, const json& floating_ip);

}  // namespace vqn::openstack
