// The judgement of the self-assessment: every control of the table evaluated at a level from the
// gathered facts, the attestations of manual controls and the time, with the counts by status.
#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vqn-compliance/controls.hpp"
#include "vqn-compliance/evidence.hpp"
#include "vqn-compliance/settings.hpp"

namespace vqn::compliance {

// The first five are the open statuses.
enum class Status : std::uint8_t {
    Fail = 0,
    Warn = 1,
    Manual = 2,
    Expired = 3,
    Unknown = 4,
    Pass = 5,
    Attested = 6,
    Info = 7,
    NotApplicable = 8,
};

// "fail", "warn", ..., "not_applicable".
[[nodiscard]] std::string_view status_name(Status status);
// The Vietnamese label: "Không đạt", "Cần xem xét", ...
[[nodiscard]] std::string_view status_label(Status status);
// Fail, warn, manual, expired or unknown: something is left to do.
[[nodiscard]] bool is_open(Status status);

// One control's result at one level. The control's own texts are referenced, not copied.
struct Finding {
    std::string_view id;
    std::string_view title;
    std::string_view goal;
    std::span<const Phase> phases;
    Method method = Method::Auto;
    Severity severity = Severity::Medium;
    Status status = Status::Unknown;
    std::string detail;
    std::vector<std::string> evidence;
    std::string_view remediation;
    std::vector<RefOut> refs;
    std::optional<Attestation> attestation;     // only with attested or expired
    std::optional<std::uint8_t> review_months;  // only for manual controls
};

struct Summary {
    std::uint64_t total = 0;
    std::uint64_t pass = 0;
    std::uint64_t fail = 0;
    std::uint64_t warn = 0;
    std::uint64_t manual = 0;
    std::uint64_t attested = 0;
    std::uint64_t expired = 0;
    std::uint64_t unknown = 0;
    std::uint64_t info = 0;
    std::uint64_t not_applicable = 0;

    friend bool operator==(const Summary&, const Summary&) = default;
};

struct Report {
    std::string_view standard;
    std::string_view cloud_standard;
    Scope scope;
    std::uint64_t generated_ms = 0;
    std::string cloud;
    Summary summary;
    std::vector<Finding> findings;  // in table order
    std::map<std::string, std::string> gaps;
};

// Levels outside 1 to 5 are read as the nearest of them.
[[nodiscard]] std::uint8_t clamp_level(std::uint64_t level);

// Every control of the table at the (clamped) level, in table order. Pure: reads no file, sends
// nothing, takes no lock. Never fails.
[[nodiscard]] Report evaluate_controls(std::uint8_t level, const ComplianceEvidence& evidence,
                                       const AttestationMap& attestations, std::uint64_t now_ms);

// The JSON forms, members in byte order at every depth; a finding leaves out `attestation` and
// `review_months` when it has none.
[[nodiscard]] nlohmann::json finding_json(const Finding& finding);
[[nodiscard]] nlohmann::json summary_json(const Summary& summary);
[[nodiscard]] nlohmann::json report_json(const Report& report);

}  // namespace vqn::compliance
