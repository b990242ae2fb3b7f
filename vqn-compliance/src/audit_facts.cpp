// Audit evidence: the statistics pass over the log's lines here, the chain and anchor passes by the
// verifier handed in, over the same text.
#include "vqn-compliance/audit_facts.hpp"

#include <algorithm>
#include <string>

#include "core/files.hpp"
#include "core/json.hpp"
#include "core/unicode.hpp"

namespace vqn::compliance {
namespace {

namespace core = nalvo::core;
using nlohmann::json;

void count_record(AuditFacts& facts, const json& v) {
    ++facts.records;
    if (auto ts = core::json_unsigned(core::json_get(v, "ts_ms")))
        facts.first_ts_ms = facts.first_ts_ms ? std::min(*facts.first_ts_ms, *ts) : *ts;
    if (core::json_get(v, "actor").is_string()) ++facts.with_actor;
    if (core::json_get(v, "source").is_string()) ++facts.with_source;
    const std::string* risk = core::json_text(core::json_get(v, "risk"));
    if (risk && *risk == "safe") return;
    const std::string* decision = core::json_text(core::json_get(v, "decision"));
    if (!decision) return;
    if (*decision == "approved") {
        if (core::json_get(v, "ok").is_boolean()) ++facts.approved;
    } else if (*decision == "trusted") {
        ++facts.trusted;
    } else if (*decision == "auto_safe") {
        ++facts.auto_safe;
    } else if (*decision == "denied" || *decision == "blocked_plan_mode" || *decision == "blocked_policy") {
        ++facts.blocked;
    }
}

// The text of a file that reads whole and is UTF-8.
std::optional<std::string> read_utf8(const std::filesystem::path& path) {
    auto text = core::read_file(path);
    if (!text || !core::unicode::is_valid_utf8(*text)) return std::nullopt;
    return std::move(*text);
}

}  // namespace

AuditFacts audit_facts_of(std::string_view log_text, std::optional<std::string_view> anchor_text,
                          const ChainVerifier& verify) {
    AuditFacts facts;
    facts.present = true;
    facts.bytes = log_text.size();
    // A record is one line, read without its line feed and a carriage return before it.
    for (std::size_t pos = 0; pos < log_text.size();) {
        const std::size_t lf = std::min(log_text.find('\n', pos), log_text.size());
        std::string_view line = log_text.substr(pos, lf - pos);
        if (line.ends_with('\r')) line.remove_suffix(1);
        // Only top-level members are counted: what params and checklists hold is never built.
        if (auto v = core::parse_untrusted_shallow(line)) count_record(facts, *v);
        pos = lf + 1;
    }
    if (verify) facts.chain = verify(log_text, anchor_text);
    return facts;
}

boost::asio::awaitable<AuditFacts> collect_audit_facts(core::Runtime& runtime,
                                                       std::optional<std::filesystem::path> log_path,
                                                       std::optional<std::filesystem::path> anchor_path,
                                                       ChainVerifier verify) {
    if (!log_path) co_return AuditFacts{};
    co_return co_await core::blocking(runtime, [&]() -> AuditFacts {
        std::optional<std::string> anchors;
        if (anchor_path) anchors = read_utf8(*anchor_path).value_or(std::string());
        const std::optional<std::string> log = read_utf8(*log_path);
        if (!log) return AuditFacts{};
        return audit_facts_of(*log, anchors ? std::optional<std::string_view>(*anchors) : std::nullopt,
                              verify);
    });
}

}  // namespace vqn::compliance
