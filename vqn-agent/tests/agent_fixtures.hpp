// Test stand-ins for what the daemon hands an agent: a scripted model, an approver, a policy and a
// quota guard that record their calls, a memory sink and small tools with a fixed risk.
#pragma once

#include <atomic>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "core/runtime.hpp"
#include "core/testing/run_task.hpp"
#include "vqn-agent/agent.hpp"

namespace vqn::agent::testing {

using llm::ChatMessage;
using llm::LlmReply;
using llm::ToolCall;

// Answers from a queue; the last reply repeats once the queue runs dry. Records what each call saw.
class ScriptedProvider final : public llm::LlmProvider {
public:
    explicit ScriptedProvider(std::vector<Result<LlmReply>> replies)
        : replies_(replies.begin(), replies.end()) {}

    boost::asio::awaitable<Result<LlmReply>> chat(const std::string& system,
                                                  const std::vector<ChatMessage>& messages,
                                                  const std::vector<llm::ToolSpec>& tools) const override {
        Result<LlmReply> reply = next(system, messages, tools);
        co_return reply;
    }

    struct Seen {
        std::string system;
        std::size_t messages = 0;
        std::vector<std::string> tools;
    };
    std::vector<Seen> calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }

private:
    Result<LlmReply> next(const std::string& system, const std::vector<ChatMessage>& messages,
                          const std::vector<llm::ToolSpec>& tools) const {
        std::lock_guard lock(mutex_);
        Seen seen{system, messages.size(), {}};
        for (const auto& t : tools) seen.tools.push_back(t.name);
        calls_.push_back(std::move(seen));
        Result<LlmReply> r = replies_.front();
        if (replies_.size() > 1) replies_.pop_front();
        return r;
    }

    mutable std::mutex mutex_;
    mutable std::deque<Result<LlmReply>> replies_;
    mutable std::vector<Seen> calls_;
};

inline LlmReply calls(std::vector<ToolCall> tool_calls, std::string text = {}) {
    return LlmReply{std::move(text), std::move(tool_calls)};
}
inline LlmReply answer(std::string text) {
    return LlmReply{std::move(text), {}};
}

// Answers with the outcomes given, in order (the last repeats); records every request and, like
// the daemon's approver, reports each question on the event channel when given one.
class RecordingApprover final : public Approver {
public:
    explicit RecordingApprover(std::vector<ApprovalOutcome> outcomes = {ApprovalOutcome{
                                   {}, std::nullopt, true}},
                               EventSender events = {})
        : outcomes_(outcomes.begin(), outcomes.end()), events_(std::move(events)) {}

    boost::asio::awaitable<ApprovalOutcome> ask(const ApprovalRequest& request) const override {
        events_.send(
            ApprovalAskedEvent{"ap", request.tool, request.params, nullptr, request.quota, request.risk});
        ApprovalOutcome outcome = next(request);
        co_return outcome;
    }

    std::vector<ApprovalRequest> requests() const {
        std::lock_guard lock(mutex_);
        return requests_;
    }

private:
    ApprovalOutcome next(const ApprovalRequest& request) const {
        std::lock_guard lock(mutex_);
        requests_.push_back(request);
        ApprovalOutcome o = outcomes_.front();
        if (outcomes_.size() > 1) outcomes_.pop_front();
        return o;
    }

    mutable std::mutex mutex_;
    mutable std::deque<ApprovalOutcome> outcomes_;
    mutable std::vector<ApprovalRequest> requests_;
    EventSender events_;
};

struct PolicyCall {
    std::string tool;
    Risk risk;
    std::uint64_t change_count;
};

// Refuses the tools named in `refuse` with the text given; records every check.
class RecordingPolicy final : public PolicyHook {
public:
    explicit RecordingPolicy(std::map<std::string, std::string> refuse = {}) : refuse_(std::move(refuse)) {}

    std::optional<std::string> check(std::string_view tool, const json&, Risk risk,
                                     std::uint64_t change_count) const override {
        std::lock_guard lock(mutex_);
        calls_.push_back({std::string(tool), risk, change_count});
        auto it = refuse_.find(std::string(tool));
        if (it == refuse_.end()) return std::nullopt;
        return it->second;
    }

    std::vector<PolicyCall> calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }

private:
    std::map<std::string, std::string> refuse_;
    mutable std::mutex mutex_;
    mutable std::vector<PolicyCall> calls_;
};

// Gives one outcome for every check and records the tools asked about.
class RecordingQuota final : public QuotaGuard {
public:
    explicit RecordingQuota(QuotaOutcome outcome = QuotaNotApplicable{}) : outcome_(std::move(outcome)) {}

    boost::asio::awaitable<QuotaOutcome> check(std::string_view tool, const json&) const override {
        QuotaOutcome out = record(tool);
        co_return out;
    }

    std::vector<std::string> tools() const {
        std::lock_guard lock(mutex_);
        return tools_;
    }

private:
    QuotaOutcome record(std::string_view tool) const {
        std::lock_guard lock(mutex_);
        tools_.emplace_back(tool);
        return outcome_;
    }

    QuotaOutcome outcome_;
    mutable std::mutex mutex_;
    mutable std::vector<std::string> tools_;
};

// Keeps the records in memory; can be told to fail every append.
class MemorySink final : public AuditSink {
public:
    Result<void> append(AuditRecord record) override {
        std::lock_guard lock(mutex_);
        records_.push_back(std::move(record));
        if (fail_) return nalvo::core::fail("sink down");
        return {};
    }
    std::vector<AuditRecord> records() const {
        std::lock_guard lock(mutex_);
        return records_;
    }
    void fail_appends() { fail_ = true; }

private:
    mutable std::mutex mutex_;
    std::vector<AuditRecord> records_;
    std::atomic<bool> fail_{false};
};

// A tool with a fixed risk whose call answers with a function of its arguments.
class StubTool final : public Tool {
public:
    using Body = std::function<Result<json>(const json&)>;
    StubTool(std::string name, Risk risk, Body body = nullptr)
        : name_(std::move(name)), risk_(risk), body_(std::move(body)) {}

    std::string_view name() const override { return name_; }
    std::string_view description() const override { return "stub"; }
    json parameters() const override { return {{"type", "object"}, {"properties", json::object()}}; }
    Risk risk(const json&) const override { return risk_; }
    boost::asio::awaitable<Result<json>> call(json arguments) const override {
        ++calls_;
        Result<json> r = body_ ? body_(arguments) : Result<json>(json{{"ran", name_}});
        co_return r;
    }
    int call_count() const { return calls_.load(); }

private:
    std::string name_;
    Risk risk_;
    Body body_;
    mutable std::atomic<int> calls_{0};
};

inline std::vector<AgentEvent> drain(EventReceiver& receiver) {
    std::vector<AgentEvent> out;
    while (auto e = receiver.try_receive()) out.push_back(std::move(*e));
    return out;
}

}  // namespace vqn::agent::testing
