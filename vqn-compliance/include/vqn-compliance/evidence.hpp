// The facts of one assessment: what the cloud client lists of the current project, who it acts
// as, its public endpoints, the audit log and the metrics sampler, with every source that could
// not be read named with its reason.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "vqn-compliance/audit_facts.hpp"
#include "vqn-compliance/settings.hpp"

namespace vqn::compliance {

struct RuleFact {
    std::string direction;
    std::string ethertype;
    std::optional<std::string> protocol;
    std::optional<std::uint64_t> port_range_min;
    std::optional<std::uint64_t> port_range_max;
    std::optional<std::string> remote_ip_prefix;
    std::optional<std::string> remote_group_id;

    friend bool operator==(const RuleFact&, const RuleFact&) = default;
};

struct SecurityGroupFact {
    std::string id;
    std::string name;
    std::vector<RuleFact> rules;

    friend bool operator==(const SecurityGroupFact&, const SecurityGroupFact&) = default;
};

struct ServerFact {
    std::string id;
    std::string name;
    std::string status;
    std::vector<std::string> security_groups;  // their names
    std::vector<std::string> networks;         // the names under "addresses", in byte order
    std::vector<std::string> floating;         // the floating addresses

    friend bool operator==(const ServerFact&, const ServerFact&) = default;
};

struct NetworkFact {
    std::string id;
    std::string name;
    bool external = false;

    friend bool operator==(const NetworkFact&, const NetworkFact&) = default;
};

struct FloatingIpFact {
    std::string address;
    bool attached = false;

    friend bool operator==(const FloatingIpFact&, const FloatingIpFact&) = default;
};

struct VolumeFact {
    std::string id;
    std::string name;
    std::string status;
    bool encrypted = false;
    bool attached = false;

    friend bool operator==(const VolumeFact&, const VolumeFact&) = default;
};

struct ImageFact {
    std::string id;
    std::string name;
    std::string visibility;
    bool has_signature = false;  // it carries an "img_signature" member

    friend bool operator==(const ImageFact&, const ImageFact&) = default;
};

// Who the cloud client acts as.
struct TokenFacts {
    std::string user;
    std::string project;
    std::vector<std::string> roles;
    std::vector<std::string> methods;

    friend bool operator==(const TokenFacts&, const TokenFacts&) = default;
};

struct PublicEndpoint {
    std::string service_type;
    std::string url;

    friend bool operator==(const PublicEndpoint&, const PublicEndpoint&) = default;
};

// An absent fact was not read, which differs from an empty list or a zero count.
struct ComplianceEvidence {
    std::optional<std::uint64_t> ports_down;          // ports whose status is exactly "DOWN"
    std::optional<std::uint64_t> backups;             // elements of the backup listing
    std::optional<std::uint64_t> diagram_components;  // of the diagram drawn from the topology
    AuditFacts audit;
    std::optional<std::uint64_t> last_sample_ts_ms;
    std::optional<std::string> metrics_error;
    std::uint64_t metrics_samples = 0;
    std::uint64_t metrics_interval_s = 0;
    std::string cloud;
    std::vector<PublicEndpoint> public_endpoints;
    std::optional<TokenFacts> token;
    std::optional<std::vector<SecurityGroupFact>> security_groups;
    std::optional<std::vector<ServerFact>> servers;
    std::optional<std::vector<NetworkFact>> networks;
    std::optional<std::vector<FloatingIpFact>> floating_ips;
    std::optional<std::vector<VolumeFact>> volumes;
    std::optional<std::vector<ImageFact>> images;
    std::map<std::string, std::string> gaps;  // source → why it was not read

    friend bool operator==(const ComplianceEvidence&, const ComplianceEvidence&) = default;
};

inline constexpr std::string_view kGapNoCloud = "chưa kết nối OpenStack";
inline constexpr std::string_view kGapNoVolumeService = "service catalog không có dịch vụ ổ đĩa (Cinder)";
inline constexpr std::size_t kGapTextLimit = 160;

// The error in full (its causes joined by ": "), cut to its first 160 scalar values and "…" when
// longer.
[[nodiscard]] std::string gap_text(const nalvo::core::Error& error);

// Gathers the facts from the state's sources: the metrics, then together the audit log and anchor
// file (on the blocking pool), the cloud's six listings and the volume service's volumes and
// backups, all awaited. In service mode the endpoints judged are the configured base URLs of the
// service. Never fails: a source that cannot be read leaves its fact absent and a gap.
[[nodiscard]] boost::asio::awaitable<ComplianceEvidence> gather_compliance_evidence(
    const ComplianceState& state);

}  // namespace vqn::compliance
