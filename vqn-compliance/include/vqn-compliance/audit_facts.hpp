// What the logging controls need to know of the agent's audit log: counts over its records and a
// re-check of its hash chain and anchors, from one read of each file. The chain rules belong to the
// log's own format, so the check is handed in by whoever knows it.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>

#include "core/runtime.hpp"

namespace vqn::compliance {

// What a re-check of the chain over one snapshot of the log (and the anchor file) found.
struct ChainCheck {
    std::optional<std::uint64_t> broken_line;          // 1-based, blank lines counted; absent when all verify
    std::uint64_t verified = 0;                        // chained records verified up to the break
    std::uint64_t legacy = 0;                          // records without a hash before the first chained one
    std::optional<std::uint64_t> anchors_checked;      // absent when no anchor text was given
    std::optional<std::uint64_t> anchor_mismatch_seq;  // the first anchor the log does not back

    friend bool operator==(const ChainCheck&, const ChainCheck&) = default;
};

// Re-checks the chain of a log text, and its anchors when an anchor text is given.
using ChainVerifier =
    std::function<ChainCheck(std::string_view log_text, std::optional<std::string_view> anchor_text)>;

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
    std::optional<ChainCheck> chain;  // absent when the log was not read or no verifier was given

    friend bool operator==(const AuditFacts&, const AuditFacts&) = default;
};

// The facts of a log text and, when an anchor path is set, of the anchor text read with it (empty
// when that file could not be read), the chain by `verify` (none leaves it unchecked). Records of
// risk "safe" are counted by no decision.
[[nodiscard]] AuditFacts audit_facts_of(std::string_view log_text,
                                        std::optional<std::string_view> anchor_text,
                                        const ChainVerifier& verify);

// Reads the anchor file (when its path is set) and then the log, once each, on the blocking pool,
// and gives their facts. The anchor file is read first: the agent appends a record before its
// anchor, so every anchor read already has its record in the log read after it. A missing,
// unreadable or ill-formed (not UTF-8) log gives the empty facts; such an anchor file counts as empty.
[[nodiscard]] boost::asio::awaitable<AuditFacts> collect_audit_facts(
    nalvo::core::Runtime& runtime, std::optional<std::filesystem::path> log_path,
    std::optional<std::filesystem::path> anchor_path, ChainVerifier verify);

}  // namespace vqn::compliance
