// One small project's facts as the report tests render them: a few of every kind, with findings of
// most statuses and no gaps, assessed at the start of 2024.
#pragma once

#include "vqn-compliance/evaluation.hpp"
#include "vqn-compliance/evidence.hpp"

namespace vqn::compliance::testing {

inline constexpr std::uint64_t kReportNowMs = 1'704'067'200'000;  // 2024-01-01T00:00:00Z

inline ComplianceEvidence report_evidence() {
    ComplianceEvidence ev;
    ev.cloud = "Nalvo";
    ev.ports_down = 1;
    ev.backups = 0;
    ev.diagram_components = 4;
    ev.audit.present = true;
    ev.audit.records = 3;
    ev.audit.bytes = 2048;
    ev.audit.first_ts_ms = kReportNowMs - 12 * 86'400'000ull;
    ev.audit.approved = 2;
    ev.audit.trusted = 1;
    ev.audit.with_actor = 3;
    ev.audit.with_source = 2;
    ev.audit.chain = ChainCheck{std::nullopt, 3, 0, 3, std::nullopt};
    ev.last_sample_ts_ms = kReportNowMs - 10'000;
    ev.metrics_samples = 12;
    ev.metrics_interval_s = 30;
    ev.public_endpoints = {{"compute", "http://10.0.0.2:8774/v2.1"},
                           {"identity", "https://keystone.example/v3"}};
    ev.token = TokenFacts{"alice", "demo", {"member", "reader"}, {"password"}};
    ev.security_groups = std::vector<SecurityGroupFact>{
        {"sg-1",
         "ssh-open",
         {RuleFact{"ingress", "IPv4", "tcp", 22, 22, "0.0.0.0/0", std::nullopt},
          RuleFact{"ingress", "IPv6", std::nullopt, std::nullopt, std::nullopt, "::/0", std::nullopt}}}};
    ev.servers = std::vector<ServerFact>{{"s-1", "web", "ACTIVE", {"default"}, {"app"}, {"203.0.113.7"}}};
    ev.networks = std::vector<NetworkFact>{{"n-1", "app", false}, {"n-2", "public", true}};
    ev.floating_ips = std::vector<FloatingIpFact>{{"203.0.113.7", true}, {"203.0.113.8", false}};
    ev.volumes = std::vector<VolumeFact>{{"v-1", "data", "available", false, false}};
    ev.images = std::vector<ImageFact>{{"i-1", "debian", "public", false}, {"i-2", "ubuntu", "public", true}};
    return ev;
}

// An attestation a day old, one from 1970 (long expired), and one for an automatic control.
inline AttestationMap report_attestations() {
    return {{"VQN-RISK-01", {"Lan", "Đã rà soát rủi ro", kReportNowMs - 1}},
            {"VQN-BAK-02", {"Minh", "Diễn tập 2023", 0}},
            {"VQN-NET-02", {"x", "ignored", kReportNowMs}}};
}

}  // namespace vqn::compliance::testing
