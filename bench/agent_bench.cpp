// The agent's own costs, each as a ratio measured within one run: audit appends against a floor
// that writes the same log and anchor bytes to descriptors held open (no fsync on either side),
// round by round on 1 and 8 threads; and a turn of ten safe tool calls against the same model
// replies and tool calls made directly.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <thread>

#include "core/files.hpp"
#include "core/runtime.hpp"
#include "core/testing/run_task.hpp"
#include "core/testing/temp_dir.hpp"
#include "vqn-agent/agent.hpp"

namespace {

using namespace vqn::agent;
namespace llm = vqn::llm;
using Clock = std::chrono::steady_clock;

json kilobyte_params() {
    return json{{"name", "web-01"}, {"user_script", std::string(1000, 'x')}};
}

// Runs `body(t, i)` for i below `per_thread` on each thread t of `threads`; the wall time of the whole.
template <class F>
double timed(int threads, int per_thread, F body) {
    const auto start = Clock::now();
    {
        std::vector<std::jthread> pool;
        for (int t = 0; t < threads; ++t) {
            pool.emplace_back([&, t] {
                for (int i = 0; i < per_thread; ++i) body(t, i);
            });
        }
    }
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// The lines of `path` from byte `offset` on, each with its line feed.
std::vector<std::string> lines_from(const std::filesystem::path& path, std::size_t offset) {
    std::vector<std::string> out;
    std::ifstream in(path, std::ios::binary);
    in.seekg(static_cast<std::streamoff>(offset));
    for (std::string line; std::getline(in, line);) out.push_back(line + "\n");
    return out;
}

double quantile(std::vector<double> values, double q) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    return values[static_cast<std::size_t>(q * static_cast<double>(values.size() - 1) + 0.5)];
}

int open_held(const std::filesystem::path& path) {
    return ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
}

// Each round appends `threads` x 500 records through the audit log, then writes the very lines and
// anchor lines that round produced to two descriptors held open with O_APPEND, on as many threads.
// The ratio is the floor's time over the audit log's (1: as fast as the floor); its median over the
// rounds is reported with the 10th and 90th percentiles. The chain must stay contiguous. On one
// thread the same writes are also timed with what the log must do around them for every append
// (the lock across processes, the check of both paths, the unlock) and nothing else: the most the
// log can reach.
void AuditAppendAgainstHeldDescriptors(benchmark::State& state) {
    const int threads = static_cast<int>(state.range(0));
    const double goal = threads == 1 ? 0.5 : 0.4;
    constexpr int kPerThread = 500;
    const int per_round = threads * kPerThread;
    nalvo::testing::TempDir dir;
    const auto log_path = dir / "audit.jsonl";
    const auto anchor_path = dir / "audit-anchors.jsonl";
    auto log = AuditLog::open(log_path, anchor_path);
    const int floor_log = open_held(dir / "floor.jsonl");
    const int floor_anchor = open_held(dir / "floor-anchors.jsonl");
    const auto bound_log_path = dir / "bound.jsonl";
    const auto bound_anchor_path = dir / "bound-anchors.jsonl";
    const int bound_log = open_held(bound_log_path);
    const int bound_anchor = open_held(bound_anchor_path);
    if (!log || floor_log < 0 || floor_anchor < 0 || bound_log < 0 || bound_anchor < 0) {
        state.SkipWithError("cannot open the files");
        return;
    }
    const AuditRecord record = new_audit_record("server_create", kilobyte_params(), Risk::Medium,
                                                Decision::Approved, true, 1700000000000);
    std::vector<double> ratios, bounds;
    std::size_t log_size = 0, anchor_size = 0, line_bytes = 0;
    double audit_seconds = 0, floor_seconds = 0;
    for (auto _ : state) {
        // The records are handed over as the agent hands them: made before, moved in.
        std::vector<AuditRecord> records(static_cast<std::size_t>(per_round), record);
        const double a = timed(threads, kPerThread, [&](int t, int i) {
            benchmark::DoNotOptimize(
                (*log)->append(std::move(records[static_cast<std::size_t>(i * threads + t)])));
        });
        const std::vector<std::string> lines = lines_from(log_path, log_size);
        const std::vector<std::string> anchors = lines_from(anchor_path, anchor_size);
        if (lines.size() != static_cast<std::size_t>(per_round) || anchors.size() != lines.size()) {
            state.SkipWithError("the audit log did not write one line and one anchor per append");
            break;
        }
        for (const auto& l : lines) log_size += l.size();
        for (const auto& l : anchors) anchor_size += l.size();
        line_bytes = lines.front().size();
        const double f = timed(threads, kPerThread, [&](int t, int i) {
            const auto k = static_cast<std::size_t>(i * threads + t);
            benchmark::DoNotOptimize(nalvo::core::write_all(floor_log, lines[k]));
            benchmark::DoNotOptimize(nalvo::core::write_all(floor_anchor, anchors[k]));
        });
        if (threads == 1) {
            const double b = timed(1, kPerThread, [&](int, int i) {
                const auto k = static_cast<std::size_t>(i);
                struct stat st {};
                ::flock(bound_log, LOCK_EX);
                ::stat(bound_log_path.c_str(), &st);
                benchmark::DoNotOptimize(nalvo::core::write_all(bound_log, lines[k]));
                ::stat(bound_anchor_path.c_str(), &st);
                benchmark::DoNotOptimize(nalvo::core::write_all(bound_anchor, anchors[k]));
                ::flock(bound_log, LOCK_UN);
            });
            bounds.push_back(f / b);
        }
        audit_seconds += a;
        floor_seconds += f;
        ratios.push_back(f / a);
        state.SetIterationTime(a);
    }
    for (int fd : {floor_log, floor_anchor, bound_log, bound_anchor}) ::close(fd);
    if (ratios.empty()) return;

    const auto text = nalvo::core::read_file(log_path);
    const auto anchor_text = nalvo::core::read_file(anchor_path);
    const ChainCheck check =
        verify_audit_chain(text ? *text : std::string(), anchor_text ? *anchor_text : std::string());
    const auto appended = static_cast<std::uint64_t>(ratios.size()) * static_cast<std::uint64_t>(per_round);
    const bool contiguous = !check.broken_line && check.verified == appended && !check.anchor_mismatch_seq &&
                            check.anchors_checked == appended;

    const double ops = static_cast<double>(appended);
    const double median = quantile(ratios, 0.5), low = quantile(ratios, 0.1), high = quantile(ratios, 0.9);
    state.counters["audit_us_per_append"] = audit_seconds / ops * 1e6;
    state.counters["floor_us_per_append"] = floor_seconds / ops * 1e6;
    state.counters["ratio"] = median;
    state.counters["ratio_p10"] = low;
    state.counters["ratio_p90"] = high;
    state.counters["line_bytes"] = static_cast<double>(line_bytes);
    state.counters["chain_contiguous"] = contiguous ? 1 : 0;
    std::printf(
        "audit append, %d thread%s: %.3fx the held-descriptor floor (median of %zu rounds, p10 %.3f, p90 "
        "%.3f), chain %s; goal >= %.1fx: %s\n",
        threads, threads == 1 ? "" : "s", median, ratios.size(), low, high,
        contiguous ? "contiguous" : "BROKEN", goal, median >= goal && contiguous ? "met" : "missed");
    if (!bounds.empty()) {
        state.counters["bound_ratio"] = quantile(bounds, 0.5);
        std::printf(
            "  the same writes with only the lock and the two path checks per append: %.3fx the floor "
            "(p10 %.3f, p90 %.3f)\n",
            quantile(bounds, 0.5), quantile(bounds, 0.1), quantile(bounds, 0.9));
    }
}
BENCHMARK(AuditAppendAgainstHeldDescriptors)
    ->Arg(1)
    ->Arg(8)
    ->Iterations(30)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// Ten calls of one safe tool for a user entry, then an answer.
class TenCalls final : public llm::LlmProvider {
public:
    boost::asio::awaitable<Result<llm::LlmReply>> chat(const std::string&,
                                                       const std::vector<llm::ChatMessage>& messages,
                                                       const std::vector<llm::ToolSpec>&) const override {
        co_return reply(messages);
    }
    static llm::LlmReply reply(const std::vector<llm::ChatMessage>& messages) {
        if (!std::holds_alternative<llm::UserMessage>(messages.back())) return llm::LlmReply{"xong", {}};
        llm::LlmReply r;
        for (int i = 0; i < 10; ++i)
            r.tool_calls.push_back({"c" + std::to_string(i), "servers_list", {{"i", i}}});
        return r;
    }
};

class SafeTool final : public Tool {
public:
    std::string_view name() const override { return "servers_list"; }
    std::string_view description() const override { return "list"; }
    json parameters() const override { return {{"type", "object"}, {"properties", json::object()}}; }
    Risk risk(const json&) const override { return Risk::Safe; }
    boost::asio::awaitable<Result<json>> call(json arguments) const override {
        co_return json::array({{{"name", "a"}, {"i", arguments}}});
    }
};

class DiscardSink final : public AuditSink {
public:
    Result<void> append(AuditRecord record) override {
        benchmark::DoNotOptimize(record);
        return {};
    }
};

class NeverAsked final : public Approver {
public:
    boost::asio::awaitable<ApprovalOutcome> ask(const ApprovalRequest&) const override {
        co_return ApprovalOutcome{};
    }
};

boost::asio::awaitable<std::size_t> direct(const llm::LlmProvider& provider, const Tool& tool) {
    std::vector<llm::ChatMessage> messages{llm::UserMessage{"go"}};
    const std::vector<llm::ToolSpec> specs;
    const std::string system;
    auto first = provider.chat(system, messages, specs);
    Result<llm::LlmReply> reply = co_await std::move(first);
    std::size_t results = 0;
    for (const auto& call : reply->tool_calls) {
        auto op = tool.call(call.arguments);
        Result<json> r = co_await std::move(op);
        results += r->size();
        messages.push_back(llm::ToolResultMessage{call.id, std::move(*r), false});
    }
    auto second = provider.chat(system, messages, specs);
    Result<llm::LlmReply> done = co_await std::move(second);
    co_return results + done->text.size();
}

void TurnVersusDirectCalls(benchmark::State& state) {
    nalvo::core::Runtime runtime(1);
    auto provider = std::make_shared<TenCalls>();
    auto tool = std::make_shared<SafeTool>();
    ToolRegistry tools;
    tools.register_tool(tool);
    auto sink = std::make_shared<DiscardSink>();
    auto approver = std::make_shared<NeverAsked>();
    double turn_seconds = 0;
    double direct_seconds = 0;
    for (auto _ : state) {
        auto start = Clock::now();
        auto channel = new_event_channel();
        Agent agent = new_agent({}, provider, tools, approver, sink, channel.sender);
        std::vector<llm::ChatMessage> conversation;
        benchmark::DoNotOptimize(nalvo::testing::run_task(run_turn(agent, conversation, "go"), runtime));
        const double t = std::chrono::duration<double>(Clock::now() - start).count();
        start = Clock::now();
        benchmark::DoNotOptimize(nalvo::testing::run_task(direct(*provider, *tool), runtime));
        direct_seconds += std::chrono::duration<double>(Clock::now() - start).count();
        turn_seconds += t;
        state.SetIterationTime(t);
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["turn_us"] = turn_seconds / n * 1e6;
    state.counters["direct_us"] = direct_seconds / n * 1e6;
    state.counters["ratio"] = turn_seconds / direct_seconds;
}
BENCHMARK(TurnVersusDirectCalls)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace
