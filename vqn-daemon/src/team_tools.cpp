// audit_recent and metrics_snapshot: what the auditor and the monitor read beyond the cloud tools.
#include "vqn-daemon/team_tools.hpp"

#include <algorithm>
#include <vector>

#include "core/files.hpp"
#include "core/json.hpp"
#include "vqn-agent/audit.hpp"
#include "vqn-agent/catalogue.hpp"
#include "vqn-daemon/parts.hpp"

namespace vqn::daemon {

namespace {

using agent::json;
using agent::Result;
using agent::Risk;

// A record whose decision or risk is missing or not text is counted under this name.
constexpr std::string_view kUnknownName = "?";

std::size_t limit_of(const json& arguments) {
    const json& given = nalvo::core::json_get(arguments, "limit");
    // Only a JSON integer counts: "5" and 2.5 leave the default.
    std::optional<std::uint64_t> limit;
    if (given.is_number_integer()) limit = nalvo::core::json_unsigned(given);
    if (!limit) return kAuditRecentDefault;
    // A limit of 0 becomes 1, and one above the maximum becomes the maximum. Clamping is done in
    // 64 bits before the cast, so a huge number cannot wrap to a small one.
    return static_cast<std::size_t>(std::clamp<std::uint64_t>(*limit, 1, kAuditRecentMax));
}

// Adds one to the counter named by the record's own text under `key`. Two records with "allow" and
// one without the key would give {"?": 1, "allow": 2}.
void count_under(json& counts, const json& record, std::string_view key) {
    const std::string* name = nalvo::core::json_text(nalvo::core::json_get(record, key));
    json& slot = counts[name ? *name : std::string(kUnknownName)];
    // Indexing creates a null entry for a name not met before, so null means this is the first
    // one.
    slot = slot.is_null() ? 1 : slot.get<std::uint64_t>() + 1;
}

// The counts cover all records passed in, while `recent` keeps just the first kAuditRecentShown of
// them. `count` can therefore be larger than the length of `recent`.
json audit_summary(const std::vector<json>& records) {
    json by_decision = json::object();
    json by_risk = json::object();
    std::uint64_t failed = 0;
    json recent = json::array();
    for (const auto& r : records) {
        count_under(by_decision, r, "decision");
        count_under(by_risk, r, "risk");
        const json& ok = nalvo::core::json_get(r, "ok");
        // Only an explicit false is a failure; a record whose `ok` is missing or of another type
        // is not counted.
        if (ok.is_boolean() && !ok.get<bool>()) ++failed;
        if (recent.size() < kAuditRecentShown) recent.push_back(r);
    }
    return json{{"by_decision", std::move(by_decision)},
                {"by_risk", std::move(by_risk)},
                {"count", records.size()},
                {"failed", failed},
                {"recent", std::move(recent)}};
}

// Reads the audit file afresh on each call, so records added during a team run can show up. The
// runtime is held as a plain pointer and must outlive the tool.
class AuditRecentTool final : public agent::Tool {
public:
    AuditRecentTool(std::optional<std::filesystem::path> path, nalvo::core::Runtime& runtime)
        : path_(std::move(path)), runtime_(&runtime) {}

    std::string_view name() const override { return kAuditRecentName; }
    std::string_view description() const override { return agent::catalogue::kAuditRecent; }
    json parameters() const override {
        return {
            {"type", "object"},
            {"properties", {{"limit", {{"type", "integer"}, {"minimum", 1}, {"maximum", kAuditRecentMax}}}}}};
    }
    Risk risk(const json&) const override { return Risk::Safe; }

    boost::asio::awaitable<Result<json>> call(json arguments) const override {
        const std::size_t limit = limit_of(arguments);
        std::string text;
        if (path_) {
            const std::filesystem::path& path = *path_;
            // The file is read through the runtime's blocking helper rather than directly in the
            // coroutine. The lambda captures by reference, which works because this frame stays
            // suspended until the read is over.
            auto read =
                co_await nalvo::core::blocking(*runtime_, [&] { return nalvo::core::read_file(path); });
            // A failed read leaves the text empty, just as having no path does, so the model
            // receives a summary and not an error.
            if (read) text = std::move(*read);
        }
        co_return audit_summary(AuditTrail::newest_records(text, limit));
    }

private:
    std::optional<std::filesystem::path> path_;
    nalvo::core::Runtime* runtime_;
};

// The largest value of `key` among the samples that hold it as a non-negative integer.
json max_of(const json& samples, std::string_view key) {
    // Stays empty until a usable value is seen, which keeps "no data" (null) apart from a true
    // maximum of 0. Values 4, 8 and 6 give 8.
    std::optional<std::uint64_t> best;
    for (const auto& s : samples) {
        if (auto v = nalvo::core::json_unsigned(nalvo::core::json_get(s, key)); v && (!best || *v > *best))
            best = v;
    }
    return best ? json(*best) : json(nullptr);
}

// Condenses the stored samples into the newest one and a few maxima, so the model does not have to
// read the whole series.
class MetricsSnapshotTool final : public agent::Tool {
public:
    explicit MetricsSnapshotTool(std::shared_ptr<const MetricsStore> store) : store_(std::move(store)) {}

    std::string_view name() const override { return kMetricsSnapshotName; }
    std::string_view description() const override { return agent::catalogue::kMetricsSnapshot; }
    json parameters() const override { return {{"type", "object"}, {"properties", json::object()}}; }
    Risk risk(const json&) const override { return Risk::Safe; }

    boost::asio::awaitable<Result<json>> call(json) const override {
        // Kept in a named local because `samples` refers into it.
        const json doc = store_->metrics_json(std::nullopt);
        const json& samples = nalvo::core::json_get(doc, "samples");
        // empty() is also true for a JSON null, so back() is reached only when there is a sample
        // to return.
        json latest = samples.empty() ? json(nullptr) : samples.back();
        // Each maximum is searched for separately, so the three may come from different moments
        // and need not describe one real state.
        json history = {{"interval_s", nalvo::core::json_get(doc, "interval_s")},
                        {"max_cores_used", max_of(samples, "cores_used")},
                        {"max_ram_used_mb", max_of(samples, "ram_used_mb")},
                        {"max_servers", max_of(samples, "servers")},
                        {"samples", samples.size()}};
        // An error noted by the store is passed on as a field beside the samples, and the call
        // itself still succeeds.
        co_return json{{"error", nalvo::core::json_get(doc, "error")},
                       {"history", std::move(history)},
                       {"latest", std::move(latest)}};
    }

private:
    std::shared_ptr<const MetricsStore> store_;
};

}  // namespace

agent::ToolHandle audit_recent_tool(std::optional<std::filesystem::path> audit_path,
                                    nalvo::core::Runtime& runtime) {
    return std::make_shared<const AuditRecentTool>(std::move(audit_path), runtime);
}

agent::ToolHandle metrics_snapshot_tool(std::shared_ptr<const MetricsStore> store) {
    return std::make_shared<const MetricsSnapshotTool>(std::move(store));
}

}  // namespace vqn::daemon
