// What the logging controls need to know of the agent's audit log: counts over its records and a
// re-check of its hash chain and anchors, from one read of each file.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "core/runtime.hpp"
#include "vqn-agent/audit.hpp"

namespace vqn::compliance {

using agent::ChainCheck;

struct AuditFacts {
    bool present = false;                      // the log was read
    std::uint64_t records = 0;                 // lines that parse as JSON
    std::uint64_t bytes = 0;                   // length of the log text
    std::optional<std::uint64_t> first_ts_ms;  // the smallest unsigned ts_ms
    std::uint64_t approved = 0;                // "approved" with a finished call (ok true or false)
    std::uint64_t trusted = 0;
    std::uint64_t auto_safe = 0;
    std::uint64_t blocked = 0;  // "denied", "blocked_plan_mode", "blocked_policy"
    std::uint64_t with_actor = 0;
    std::uint64_t with_source = 0;
    std::optional<ChainCheck> chain;  // absent exactly when the log was not read

    friend bool operator==(const AuditFacts&, const AuditFacts&) = default;
};

// The facts of a log text and, when an anchor path is set, of the anchor text read with it (empty
// when that file could not be read). Records of risk "safe" are counted by no decision.
[[nodiscard]] AuditFacts audit_facts_of(std::string_view log_text,
                                        std::optional<std::string_view> anchor_text);

// Reads the anchor file (when its path is set) and then the log, once each, on the blocking pool,
// and gives their facts. The anchor file is read first: the agent appends a record before its
// anchor, so every anchor read already has its record in the log read after it. A missing,
// unreadable or ill-formed (not UTF-8) log gives the empty facts; such an anchor file counts as empty.
[[nodiscard]] boost::asio::awaitable<AuditFacts> collect_audit_facts(
    nalvo::core::Runtime& runtime, std::optional<std::filesystem::path> log_path,
    std::optional<std::filesystem::path> anchor_path);

}  // namespace vqn::compliance
