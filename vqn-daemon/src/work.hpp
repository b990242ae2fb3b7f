// The work a session starts and what every kind of work shares: starting it as a stoppable task,
// the session agent with its approver and policy, the forwarding of its events and the end of a
// unit of work, and the plain chat turn. Team runs and terminal lines are built from these.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/system/system_error.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/cancellable.hpp"
#include "core/task_group.hpp"
#include "link.hpp"
#include "vqn-agent/agent.hpp"
#include "vqn-agent/events.hpp"
#include "vqn-compliance/checklist.hpp"

namespace vqn::daemon {

inline constexpr std::string_view kActorChat = "agent";
inline constexpr std::string_view kActorTerminal = "terminal";

inline constexpr std::string_view kMsgPolicyPrefix = "Bị chặn theo chính sách tuân thủ (";

// ---- stoppable work -----------------------------------------------------------------------------

// The running unit of work of a session. Stopping it ends the task at its next wait without
// waiting for it; a stopped task sends no "done" or "error" and leaves `busy` alone.
class WorkSlot {
public:
    // Starts `work` in `group`, replacing (not stopping) a handle still held. False when the group
    // no longer starts tasks.
    bool start(nalvo::core::TaskGroup& group, boost::asio::awaitable<void> work);
    // Stops the work held, if any, and forgets it.
    void stop();

private:
    std::mutex mutex_;
    std::optional<nalvo::core::Trigger> stop_;
};

// Whether the task running this has been asked to stop (by cancel, the session's end or the
// daemon's stop).
[[nodiscard]] boost::asio::awaitable<bool> stop_requested();

// ---- replies the page is asked for --------------------------------------------------------------

// A reply the page is asked for, registered under its id from the making of this object until the
// wait ends, however it ends.
template <class Reply>
class AskedReply {
public:
    AskedReply(PendingMap<Reply>& pending, std::string id) : pending_(pending), id_(std::move(id)) {
        auto [sender, receiver] = nalvo::core::one_shot<Reply>();
        pending_.insert(id_, std::move(sender));
        receiver_ = std::move(receiver);
    }
    ~AskedReply() { (void)pending_.take(id_); }
    AskedReply(const AskedReply&) = delete;
    AskedReply& operator=(const AskedReply&) = delete;

    [[nodiscard]] const std::string& id() const { return id_; }

    // The reply; nothing when `limit` passed first or the reply was dropped. Cancel stops the work
    // before it drops the pending replies, so a reply dropped while stopping is seen as the stop it
    // is (operation_aborted), never as a refusal the work would go on from.
    [[nodiscard]] boost::asio::awaitable<std::optional<Reply>> wait(nalvo::core::Timing& timing,
                                                                    std::chrono::nanoseconds limit) {
        using namespace boost::asio::experimental::awaitable_operators;
        auto answer = receiver_.receive();
        auto passing = timing.sleep(limit);
        auto first = co_await (std::move(answer) || std::move(passing));
        if (co_await stop_requested())
            throw boost::system::system_error(boost::asio::error::operation_aborted);
        if (first.index() != 0) co_return std::nullopt;
        co_return std::move(std::get<0>(first));
    }

private:
    PendingMap<Reply>& pending_;
    std::string id_;
    nalvo::core::OneShotReceiver<Reply> receiver_;
};

// ---- session agents -----------------------------------------------------------------------------

// Asks the user over the websocket, then applies the compliance gate to a high-risk call.
class SessionApprover final : public agent::Approver {
public:
    SessionApprover(std::shared_ptr<SessionLink> link, agent::EventSender events, std::uint8_t level);

    boost::asio::awaitable<agent::ApprovalOutcome> ask(const agent::ApprovalRequest& request) const override;

private:
    std::shared_ptr<SessionLink> link_;
    agent::EventSender events_;
    std::uint8_t level_;
};

// The gate's refusal when the user's ticks leave entries of `items` unsatisfied; nothing when they
// satisfy all. An entry is satisfied by a ticked clause whose last space-separated word is the
// entry's clause number.
[[nodiscard]] std::optional<std::string> compliance_gate(std::uint8_t level,
                                                         const std::vector<compliance::ChecklistEntry>& items,
                                                         const std::vector<agent::ChecklistItem>& ticked);

// Refuses what the protection level forbids; reads the level at every check.
class CompliancePolicy final : public agent::PolicyHook {
public:
    explicit CompliancePolicy(std::shared_ptr<compliance::ComplianceState> compliance);
    std::optional<std::string> check(std::string_view tool, const json& arguments, agent::Risk risk,
                                     std::uint64_t change_count) const override;

private:
    std::shared_ptr<compliance::ComplianceState> compliance_;
};

// The policy's rules at a given level, for whoever already holds it.
[[nodiscard]] std::optional<std::string> compliance_policy_check(std::uint8_t level, std::string_view tool,
                                                                 const json& arguments, agent::Risk risk,
                                                                 std::uint64_t change_count);

// The websocket event of an agent event.
[[nodiscard]] json agent_event_json(const agent::AgentEvent& event);

// What one agent of a session is: the base of its prompt, who it is in the audit records, its
// tools and model, and the tag its events carry in a team run.
struct AgentSpec {
    std::string_view prompt;
    std::string actor;
    bool plan_mode = false;
    agent::ToolRegistry tools;
    llm::ProviderHandle provider;
    std::uint32_t max_iterations = agent::kDefaultMaxIterations;
    std::optional<std::string> tag;  // the events' member "agent", when given
};

// An agent for one unit of work, its events forwarded to the session's outgoing queue by a task
// of their own in the daemon's group (through a channel as bounded as that queue) until the agent
// goes.
class SessionAgent {
public:
    SessionAgent(std::shared_ptr<SessionLink> link, AgentSpec spec);
    agent::Agent& agent() { return *agent_; }
    // Drops the agent and waits until its forwarder has passed on every event it sent.
    [[nodiscard]] boost::asio::awaitable<void> finish();

private:
    std::unique_ptr<agent::Agent> agent_;
    nalvo::core::Trigger forwarded_;
};

// The spec of a session agent with the daemon's tools and model (a chat turn with team mode off, a
// terminal line).
[[nodiscard]] AgentSpec plain_agent(const SessionLink& link, std::string_view actor, bool plan_mode);

// Ends a unit of work: waits until the agent's events are all passed on, then sends "done" or
// "error" with the error's causes. The last thing a unit of work sends.
[[nodiscard]] boost::asio::awaitable<void> send_turn_end(SessionAgent& agent,
                                                         const Result<std::string>& result,
                                                         SessionLink& link);

// One turn of `agent` on the session's conversation under its history lock, then its end on the
// wire and the busy flag released; a stopped turn sends nothing and leaves the flag to the next.
[[nodiscard]] boost::asio::awaitable<void> run_history_turn(SessionAgent agent, std::string text,
                                                            std::shared_ptr<SessionLink> link,
                                                            std::uint64_t generation);

// The task of a chat message with team mode off; `plan_mode` as it was when it was started.
[[nodiscard]] boost::asio::awaitable<void> run_chat_turn(std::string text, std::shared_ptr<SessionLink> link,
                                                         std::uint64_t generation, bool plan_mode);

}  // namespace vqn::daemon
