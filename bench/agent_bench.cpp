// The agent's own costs, each as a ratio measured within one run: an audit append against a bare
// open, append and close of a line of the same size, and a turn of ten safe tool calls against the
// same model replies and tool calls made directly.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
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

// Runs `body(i)` `per_thread` times on each of `threads` threads; the wall time of the whole.
template <class F>
double timed(int threads, int per_thread, F body) {
    const auto start = Clock::now();
    {
        std::vector<std::jthread> pool;
        for (int t = 0; t < threads; ++t) {
            pool.emplace_back([&] {
                for (int i = 0; i < per_thread; ++i) body();
            });
        }
    }
    return std::chrono::duration<double>(Clock::now() - start).count();
}

void AuditAppendVersusBareAppend(benchmark::State& state) {
    const int threads = static_cast<int>(state.range(0));
    constexpr int kPerThread = 200;
    nalvo::testing::TempDir dir;
    auto log = AuditLog::open(dir / "audit.jsonl", dir / "audit-anchors.jsonl");
    if (!log) {
        state.SkipWithError(log.error().message.c_str());
        return;
    }
    const AuditRecord record = new_audit_record("server_create", kilobyte_params(), Risk::Medium,
                                                Decision::Approved, true, 1700000000000);
    const std::string line = serialize_audit_record(record) + "\n";
    const auto bare_path = dir / "bare.jsonl";
    double audit_seconds = 0;
    double bare_seconds = 0;
    for (auto _ : state) {
        const double a =
            timed(threads, kPerThread, [&] { benchmark::DoNotOptimize((*log)->append(record)); });
        const double b = timed(threads, kPerThread, [&] {
            const int fd = ::open(bare_path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
            benchmark::DoNotOptimize(nalvo::core::write_all(fd, line));
            ::close(fd);
        });
        audit_seconds += a;
        bare_seconds += b;
        state.SetIterationTime(a);
    }
    const double ops = static_cast<double>(state.iterations()) * threads * kPerThread;
    state.counters["audit_us_per_append"] = audit_seconds / ops * 1e6;
    state.counters["bare_us_per_append"] = bare_seconds / ops * 1e6;
    state.counters["ratio"] = audit_seconds / bare_seconds;
    state.counters["line_bytes"] = static_cast<double>(line.size());
}
BENCHMARK(AuditAppendVersusBareAppend)->Arg(1)->Arg(8)->UseManualTime()->Unit(benchmark::kMillisecond);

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
