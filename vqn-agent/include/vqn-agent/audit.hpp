// The hash-chained audit log: the record of one decision, its one serialization (which both the
// stored line and its hash use), the reader of a line, the append-only log with its anchor file,
// and the read-only chain check that the compliance evidence runs over a snapshot of both files.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vqn-agent/tool.hpp"

namespace vqn::agent {

// Milliseconds since the Unix epoch, wide enough for any clock.
using TsMs = unsigned __int128;

// How one tool call was decided.
enum class Decision : std::uint8_t {
    AutoSafe = 0,
    Trusted = 1,
    PlanApproved = 2,
    Approved = 3,
    Denied = 4,
    BlockedPlanMode = 5,
    BlockedPolicy = 6,
};

// "auto_safe", "trusted", "plan_approved", "approved", "denied", "blocked_plan_mode", "blocked_policy".
std::string_view decision_name(Decision decision);
std::optional<Decision> parse_decision(std::string_view name);

// One compliance clause shown in an approval, and whether the user ticked it.
struct ChecklistItem {
    std::string clause;
    bool checked = false;

    friend bool operator==(const ChecklistItem&, const ChecklistItem&) = default;
};

// One line of the log. Members are written in this order; unset optionals are left out, except
// `ok`, which is written as null.
struct AuditRecord {
    TsMs ts_ms = 0;
    std::string tool;
    json params;
    Risk risk = Risk::Safe;
    Decision decision = Decision::AutoSafe;
    std::optional<bool> ok;
    std::optional<std::string> actor;
    std::optional<std::string> source;
    std::optional<std::vector<ChecklistItem>> checklist;
    std::optional<std::uint64_t> seq;
    std::optional<std::string> prev;
    std::optional<std::string> hash;

    friend bool operator==(const AuditRecord&, const AuditRecord&) = default;
};

// One line of the anchor file, copied from the record just appended.
struct Anchor {
    std::uint64_t seq = 0;
    std::string hash;
    TsMs ts_ms = 0;
};

// Lines longer than this are not read back (a record that large would cost far more as a tree).
inline constexpr std::size_t kMaxAuditLineBytes = 16u << 20;
// Params whose text is longer than this are stored as {"bytes": the text's length, "omitted": true,
// "sha256": its SHA-256 in hex}, so one oversized call never makes a line no reader takes.
inline constexpr std::size_t kMaxAuditParamsBytes = 1u << 20;

// The text that stands in for a secret in stored params.
inline constexpr std::string_view kRedacted = "[redacted]";

// Params as they may be stored: every member, at any depth, whose name reads like a password,
// secret, token, user data or private key has its value replaced by kRedacted.
[[nodiscard]] json redact_audit_params(json params);

// Milliseconds since the Unix epoch from the system clock.
[[nodiscard]] TsMs system_now_ms();

// A record stamped `ts_ms` (by default now), with redacted params and every optional member unset.
[[nodiscard]] AuditRecord new_audit_record(std::string tool, json params, Risk risk, Decision decision,
                                           std::optional<bool> ok, TsMs ts_ms = system_now_ms());
// Sets actor and source; an absent value leaves the member unset.
[[nodiscard]] AuditRecord audit_record_with_origin(AuditRecord record, std::optional<std::string> actor,
                                                   std::optional<std::string> source);

// The compact line of a record (no line feed): members in declared order, object members inside
// params in byte order of their keys, only quote, backslash and control characters escaped.
[[nodiscard]] std::string serialize_audit_record(const AuditRecord& record);
// 64 lower-case hex digits: SHA-256 of the record's line with `hash` left out.
[[nodiscard]] std::string audit_record_hash(const AuditRecord& record);
[[nodiscard]] std::string serialize_anchor(const Anchor& anchor);

// Reads one line. ts_ms, tool, params, risk and decision are required; the others may be missing
// or null; unknown members are ignored; a repeated member, a wrong type or an unknown risk or
// decision name refuses the line.
[[nodiscard]] Result<AuditRecord> parse_audit_record(std::string_view line);
// An anchor line: seq, hash and ts_ms all required, other members ignored.
[[nodiscard]] Result<Anchor> parse_anchor(std::string_view line);

// The next line of `text` from `pos` (advanced past it): up to the next line feed, without it and
// without one carriage return before it. A last piece without a line feed counts only when it is
// not empty; nothing is left once `pos` reaches the end.
[[nodiscard]] std::optional<std::string_view> audit_lines_next(std::string_view text, std::size_t& pos);

// Where records go. The sink sets seq, prev and hash, replacing whatever the caller put there.
class AuditSink {
public:
    virtual ~AuditSink() = default;
    virtual Result<void> append(AuditRecord record) = 0;
};

// The one sink over a log file and its optional anchor file, both held open between appends; the
// path is checked before every write, so a file moved away, replaced or removed is let go and the
// path opened again. Appends from any thread of any process are serialized (in this process one
// thread at a time writes what waits as one batch, an advisory lock on the log across processes),
// so lines never interleave and the chain never forks. Files are created 0600, missing folders 0700.
class AuditLog final : public AuditSink {
public:
    // The log of this file: within one process every open of the same file, by whatever path,
    // gives the same object (its anchor path is the one of the first open). Creates the file when
    // missing.
    [[nodiscard]] static Result<std::shared_ptr<AuditLog>> open(
        const std::filesystem::path& log_path, std::optional<std::filesystem::path> anchor_path);
    ~AuditLog() override;
    AuditLog(const AuditLog&) = delete;
    AuditLog& operator=(const AuditLog&) = delete;

    // Chains the record to the last one of the file and writes its line, then its anchor line. The
    // chain moves on once the log line is written; a failed anchor write still fails the append.
    // Refused, with both files left as they were, after a last record whose seq is the largest
    // there is, and for a line longer than kMaxAuditLineBytes (params are bounded before that).
    [[nodiscard]] Result<void> append(AuditRecord record) override;

    const std::filesystem::path& log_path() const;
    const std::optional<std::filesystem::path>& anchor_path() const;

    struct Impl;

private:
    explicit AuditLog(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// What a re-check of the chain over one snapshot of the log (and the anchor file) found.
struct ChainCheck {
    std::optional<std::uint64_t> broken_line;          // 1-based, blank lines counted; absent when all verify
    std::uint64_t verified = 0;                        // chained records verified up to the break
    std::uint64_t legacy = 0;                          // records without a hash before the first chained one
    std::optional<std::uint64_t> anchors_checked;      // absent when no anchor text was given
    std::optional<std::uint64_t> anchor_mismatch_seq;  // the first anchor the log does not back

    friend bool operator==(const ChainCheck&, const ChainCheck&) = default;
};

// Re-checks the chain: blank lines skipped; legacy records (no hash) only before the first chained
// one; the first chained record seq 1 without prev, then seq + 1 with prev the hash before; every
// hash recomputed, and a chained line intact only when it is exactly its record's serialization
// (so a member added to a stored line breaks the chain there). With anchor text, every anchor line
// is looked up by seq among the log's records.
[[nodiscard]] ChainCheck verify_audit_chain(std::string_view log_text,
                                            std::optional<std::string_view> anchor_text);

}  // namespace vqn::agent
