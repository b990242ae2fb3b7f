// The turn loop and the dispatch of one tool call through its gates, in their fixed order: the
// registry, plan mode, the policy, the quota pre-check, the decision (asking when needed), the
// call, the audit record and the deploy plan's pre-approvals.
#include "vqn-agent/agent.hpp"

#include <atomic>
#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>
#include <exception>
#include <mutex>
#include <set>

#include "core/log.hpp"
#include "vqn-agent/deploy_plan.hpp"

namespace vqn::agent {

namespace asio = boost::asio;

boost::asio::awaitable<bool> Approver::approve(const ApprovalRequest& request) const {
    auto op = ask(request);
    ApprovalOutcome outcome = co_await std::move(op);
    co_return outcome.approved;
}

// A set of tool names behind its own lock, held for one look-up or insertion only.
class NameSet {
public:
    bool contains(const std::string& name) const {
        std::lock_guard lock(mutex_);
        return names_.contains(name);
    }
    void insert(std::string name) {
        std::lock_guard lock(mutex_);
        names_.insert(std::move(name));
    }

private:
    mutable std::mutex mutex_;
    std::set<std::string, std::less<>> names_;
};

struct Agent::Impl {
    AgentConfig config;
    llm::ProviderHandle provider;
    ToolRegistry tools;
    std::shared_ptr<const Approver> approver;
    std::shared_ptr<AuditSink> audit;
    EventSender events;
    NameSet trusted;
    NameSet plan_approved;
    std::atomic<std::uint64_t> change_count{0};
};

Agent::Agent(AgentConfig config, llm::ProviderHandle provider, ToolRegistry tools,
             std::shared_ptr<const Approver> approver, std::shared_ptr<AuditSink> audit, EventSender events)
    : impl_(std::make_unique<Impl>()) {
    impl_->config = std::move(config);
    impl_->provider = std::move(provider);
    impl_->tools = std::move(tools);
    impl_->approver = std::move(approver);
    impl_->audit = std::move(audit);
    impl_->events = std::move(events);
}

Agent::~Agent() = default;
Agent::Agent(Agent&&) noexcept = default;
Agent& Agent::operator=(Agent&&) noexcept = default;

const AgentConfig& Agent::config() const {
    return impl_->config;
}

std::uint64_t Agent::change_count() const {
    return impl_->change_count.load();
}

Agent new_agent(AgentConfig config, llm::ProviderHandle provider, ToolRegistry tools,
                std::shared_ptr<const Approver> approver, std::shared_ptr<AuditSink> audit,
                EventSender events) {
    return Agent(std::move(config), std::move(provider), std::move(tools), std::move(approver),
                 std::move(audit), std::move(events));
}

namespace {

json error_object(std::string_view text) {
    return json{{"error", text}};
}

// Whether the task running the turn was asked to stop. Read from the state itself, not through a
// coroutine of its own: once the task is cancelled, every co_await on a coroutine throws first.
bool stop_requested(const asio::cancellation_state& state) {
    return state.cancelled() != asio::cancellation_type::none;
}

[[noreturn]] void throw_stopped() {
    throw boost::system::system_error(asio::error::operation_aborted);
}

// One dispatch: the call, its risk and the checklist ticked for it (written into every record of
// the call once the user has answered).
class Dispatch {
public:
    Dispatch(Agent::Impl& agent, const llm::ToolCall& call) : a_(agent), call_(call) {}

    asio::awaitable<DispatchResult> run() {
        ToolHandle tool = a_.tools.lookup(call_.name);
        if (!tool) {
            co_return DispatchResult{error_object(std::string(kErrUnknownToolPrefix) + call_.name + "'"),
                                     true};
        }
        risk_ = tool->risk(call_.arguments);

        if (a_.config.plan_mode && risk_ != Risk::Safe) {
            auto refusing = refuse(Decision::BlockedPlanMode, std::string(kPlanModeRefusal));
            co_return co_await std::move(refusing);
        }

        if (a_.config.policy) {
            auto refusal =
                a_.config.policy->check(call_.name, call_.arguments, risk_, a_.change_count.load());
            if (refusal) {
                auto refusing = refuse(Decision::BlockedPolicy, std::move(*refusal));
                co_return co_await std::move(refusing);
            }
        }

        json quota_info;
        if (a_.config.quota && risk_ != Risk::Safe) {
            auto op = a_.config.quota->check(call_.name, call_.arguments);
            QuotaOutcome outcome = co_await std::move(op);
            if (const auto* shortfall = std::get_if<QuotaShortfall>(&outcome)) {
                record(Decision::BlockedPolicy, std::nullopt);
                auto reporting = a_.events.push(BlockedEvent{call_.name, shortfall->reason});
                co_await std::move(reporting);
                co_return DispatchResult{
                    json{{"error", shortfall->reason}, {"quota", quota_outcome_json(outcome)}}, true};
            }
            quota_info = quota_outcome_json(outcome);
        }

        Decision decision = Decision::Approved;
        if (risk_ == Risk::Safe) {
            decision = Decision::AutoSafe;
        } else if (risk_ == Risk::Medium && a_.plan_approved.contains(call_.name)) {
            decision = Decision::PlanApproved;
        } else if (risk_ == Risk::Medium && a_.config.auto_trust && a_.trusted.contains(call_.name)) {
            decision = Decision::Trusted;
        } else {
            ApprovalRequest request{call_.name, call_.arguments, std::move(quota_info), risk_};
            auto op = a_.approver->ask(request);
            ApprovalOutcome outcome = co_await std::move(op);
            checklist_ = std::move(outcome.checklist);
            if (!outcome.approved) {
                record(Decision::Denied, std::nullopt);
                auto reporting = a_.events.push(
                    BlockedEvent{call_.name, outcome.reason.value_or(std::string(kUserRefusedBlocked))});
                co_await std::move(reporting);
                co_return DispatchResult{
                    error_object(outcome.reason.value_or(std::string(kUserRefusedError))), true};
            }
            if (risk_ == Risk::Medium) a_.trusted.insert(call_.name);
        }

        // Stopped while the call was decided: it is not started, so nothing of it is sent.
        const asio::cancellation_state cancel = co_await asio::this_coro::cancellation_state;
        if (stop_requested(cancel)) throw_stopped();
        auto starting = a_.events.push(ToolStartEvent{call_.id, call_.name, call_.arguments, risk_});
        co_await std::move(starting);
        // Counts the calls let through one by one (or trusted); plan steps and plans do not count.
        if (risk_ != Risk::Safe && decision != Decision::PlanApproved && call_.name != kDeployPlanName)
            a_.change_count.fetch_add(1);

        // Every awaitable is made in a statement of its own: g++ 12 destroys the argument
        // temporaries of a call inside a co_await expression twice.
        auto op = tool->call(call_.arguments);
        Result<json> outcome = json();
        std::exception_ptr aborted;
        try {
            outcome = co_await std::move(op);
        } catch (const boost::system::system_error& e) {
            if (e.code() != asio::error::operation_aborted) throw;
            aborted = std::current_exception();
        }
        // Stopped while the tool ran, with no value to show: what it sent may have reached the
        // service and taken effect there (a delete runs to its end), so the call is recorded as
        // run with its outcome unknown, not as failed.
        if ((aborted || !outcome) && stop_requested(cancel)) {
            record(decision, std::nullopt);
            DispatchResult result{error_object(kCancelledAfterSend), true};
            a_.events.send(ToolResultEvent{call_.id, call_.name, result.value, false});
            co_return result;
        }
        if (aborted) std::rethrow_exception(aborted);
        record(decision, outcome.has_value());
        if (outcome && call_.name == kDeployPlanName) approve_plan_steps();

        DispatchResult result = outcome ? DispatchResult{std::move(*outcome), false}
                                        : DispatchResult{error_object(outcome.error().full()), true};
        auto reporting =
            a_.events.push(ToolResultEvent{call_.id, call_.name, result.value, !result.is_error});
        co_await std::move(reporting);
        co_return result;
    }

private:
    asio::awaitable<DispatchResult> refuse(Decision decision, std::string text) {
        record(decision, std::nullopt);
        auto reporting = a_.events.push(BlockedEvent{call_.name, text});
        co_await std::move(reporting);
        co_return DispatchResult{error_object(text), true};
    }

    // The audit step: a failed append does not stop the call, which goes on as if it had been
    // recorded, but it is logged (the tool's name, never its arguments).
    void record(Decision decision, std::optional<bool> ok) {
        if (!a_.audit) return;
        AuditRecord r = new_audit_record(call_.name, call_.arguments, risk_, decision, ok, a_.config.clock());
        r = audit_record_with_origin(std::move(r), a_.config.actor, a_.config.source);
        if (!checklist_.empty()) r.checklist = checklist_;
        if (auto appended = a_.audit->append(std::move(r)); !appended) {
            nalvo::core::log::warn(kAgentLogTarget, "audit record of {} ({}) not written: {}", call_.name,
                                   decision_name(decision), appended.error().full());
        }
    }

    // Only the arguments are read: every step whose "tool" names a write tool is pre-approved.
    void approve_plan_steps() {
        if (!call_.arguments.is_object()) return;
        auto steps = call_.arguments.find("steps");
        if (steps == call_.arguments.end() || !steps->is_array()) return;
        for (const auto& step : *steps) {
            if (!step.is_object()) continue;
            auto name = step.find("tool");
            if (name == step.end() || !name->is_string()) continue;
            const std::string& text = name->get_ref<const std::string&>();
            if (is_write_tool(text)) a_.plan_approved.insert(text);
        }
    }

    Agent::Impl& a_;
    const llm::ToolCall& call_;
    Risk risk_ = Risk::Safe;
    std::vector<ChecklistItem> checklist_;
};

std::string iterations_error(std::uint32_t max_iterations) {
    return std::string(kErrIterationsPrefix) + std::to_string(max_iterations) +
           std::string(kErrIterationsSuffix);
}

asio::awaitable<Result<std::string>> turn_body(Agent::Impl& a, std::vector<llm::ChatMessage>& conversation) {
    for (std::uint32_t iteration = 0; iteration < a.config.max_iterations; ++iteration) {
        const std::vector<llm::ToolSpec> specs = tool_specs(a.tools, a.config.plan_mode);
        auto op = a.provider->chat(a.config.system_prompt, conversation, specs);
        Result<llm::LlmReply> reply = co_await std::move(op);
        if (!reply) co_return std::unexpected(reply.error());
        if (!reply->text.empty()) {
            auto reporting = a.events.push(TextEvent{reply->text});
            co_await std::move(reporting);
        }
        conversation.push_back(llm::AssistantMessage{reply->text, reply->tool_calls});
        if (reply->tool_calls.empty()) co_return std::move(reply->text);
        for (const llm::ToolCall& call : reply->tool_calls) {
            Dispatch dispatch(a, call);
            auto op = dispatch.run();
            DispatchResult result = co_await std::move(op);
            conversation.push_back(llm::ToolResultMessage{call.id, std::move(result.value), result.is_error});
        }
    }
    co_return std::unexpected(Error{iterations_error(a.config.max_iterations)});
}

}  // namespace

asio::awaitable<Result<std::string>> run_turn(Agent& agent, std::vector<llm::ChatMessage>& conversation,
                                              std::string user_text) {
    Agent::Impl& a = *agent.impl_;
    conversation.push_back(llm::UserMessage{std::move(user_text)});
    Result<std::string> outcome = std::unexpected(Error{std::string(kCancelledResult)});
    try {
        auto op = turn_body(a, conversation);
        outcome = co_await std::move(op);
    } catch (const boost::system::system_error& e) {
        // Cancelled while waiting (the model, a tool or the user): no result may be left missing.
        close_unanswered_tool_calls(conversation);
        if (e.code() != asio::error::operation_aborted) outcome = std::unexpected(Error{e.what()});
    } catch (const std::exception& e) {
        close_unanswered_tool_calls(conversation);
        outcome = std::unexpected(Error{e.what()});
    }
    co_return outcome;
}

asio::awaitable<DispatchResult> dispatch_tool_call(Agent& agent, const llm::ToolCall& call) {
    Dispatch dispatch(*agent.impl_, call);
    auto op = dispatch.run();
    DispatchResult result = co_await std::move(op);
    co_return result;
}

std::size_t close_unanswered_tool_calls(std::vector<llm::ChatMessage>& conversation) {
    // The last assistant entry, when only its results follow it.
    std::size_t index = conversation.size();
    while (index > 0 && std::holds_alternative<llm::ToolResultMessage>(conversation[index - 1])) --index;
    if (index == 0 || !std::holds_alternative<llm::AssistantMessage>(conversation[index - 1])) return 0;
    const auto& assistant = std::get<llm::AssistantMessage>(conversation[index - 1]);
    std::set<std::string, std::less<>> answered;
    for (std::size_t i = index; i < conversation.size(); ++i) {
        if (const auto* r = std::get_if<llm::ToolResultMessage>(&conversation[i]))
            answered.insert(r->tool_call_id);
    }
    std::vector<std::string> missing;
    for (const auto& call : assistant.tool_calls) {
        if (!answered.contains(call.id)) {
            missing.push_back(call.id);
            answered.insert(call.id);
        }
    }
    for (auto& id : missing) {
        conversation.push_back(llm::ToolResultMessage{std::move(id), error_object(kCancelledResult), true});
    }
    return missing.size();
}

}  // namespace vqn::agent
