// The two tools only role agents are given: the newest audit records with their counts, and the
// latest infrastructure sample with the maxima of the history.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>

#include "core/runtime.hpp"
#include "vqn-agent/tool.hpp"
#include "vqn-daemon/metrics.hpp"

namespace vqn::daemon {

inline constexpr std::string_view kAuditRecentName = "audit_recent";
inline constexpr std::string_view kMetricsSnapshotName = "metrics_snapshot";
inline constexpr std::size_t kAuditRecentDefault = 50;
inline constexpr std::size_t kAuditRecentMax = 500;
inline constexpr std::size_t kAuditRecentShown = 10;

// Safe. Reads the log whole on the runtime's blocking pool on every call; no path, no file or a
// read error is an empty log. {count, by_decision, by_risk, failed, recent}.
[[nodiscard]] agent::ToolHandle audit_recent_tool(std::optional<std::filesystem::path> audit_path,
                                                  nalvo::core::Runtime& runtime);
// Safe. {latest, history, error} of the store's samples.
[[nodiscard]] agent::ToolHandle metrics_snapshot_tool(std::shared_ptr<const MetricsStore> store);

}  // namespace vqn::daemon
