// The work a session starts and what every kind of work shares: starting it as a stoppable task,
// the session agent with its approver and policy, the forwarding of its events and the end of a
// unit of work. Chat turns, terminal lines and team runs are built from these.
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/cancellable.hpp"
#include "core/task_group.hpp"
#include "session.hpp"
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

// ---- session agents -----------------------------------------------------------------------------

// Asks the user over the websocket, then applies the compliance gate to a high-risk call.
class SessionApprover final : public agent::Approver {
public:
    SessionApprover(agent::EventSender events, std::shared_ptr<Approvals> approvals,
                    std::shared_ptr<std::atomic<std::uint64_t>> next_id, std::uint8_t level,
                    std::shared_ptr<nalvo::core::Timing> timing,
                    std::chrono::nanoseconds wait = kApprovalWait);

    boost::asio::awaitable<agent::ApprovalOutcome> ask(const agent::ApprovalRequest& request) const override;

private:
    agent::EventSender events_;
    std::shared_ptr<Approvals> approvals_;
    std::shared_ptr<std::atomic<std::uint64_t>> next_id_;
    std::uint8_t level_;
    std::shared_ptr<nalvo::core::Timing> timing_;
    std::chrono::nanoseconds wait_;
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

// A forwarding task's end, awaited by send_turn_end.
struct Forwarder {
    nalvo::core::Trigger ended;
};

// Forwards every event of `receiver` to `out` until the channel closes; with `tag`, each object
// gets the member "agent" with that value.
boost::asio::awaitable<void> forward_agent_events(agent::EventReceiver receiver, std::shared_ptr<Outbox> out,
                                                  std::optional<std::string> tag, nalvo::core::Trigger ended);

// Starts the forwarding of a new event channel in the session's group; its sending end for the
// agent. Without a group that starts tasks, the events go nowhere.
[[nodiscard]] agent::EventSender start_forwarding(SessionShared& session, std::optional<std::string> tag,
                                                  Forwarder& forwarder);

// A session agent for one unit of work (a chat turn with team mode off, a terminal line).
struct SessionAgent {
    std::unique_ptr<agent::Agent> agent;
    Forwarder forwarder;
};
[[nodiscard]] SessionAgent new_session_agent(SessionShared& session, bool plan_mode, std::string_view actor);

// Ends a unit of work: drops the agent, waits until its forwarder has sent everything, then sends
// "done" or "error" with the error's causes. Last thing a unit of work sends.
boost::asio::awaitable<void> send_turn_end(SessionAgent agent, const Result<std::string>& result,
                                           Outbox& out);

// The task of a chat message; `team_mode` and `plan_mode` as they were when it was started.
// One turn of `agent` on the session's conversation under its history lock, then its end on the
// wire and the busy flag released; a stopped turn sends nothing and leaves the flag to the next.
boost::asio::awaitable<void> run_history_turn(SessionAgent agent, std::string text,
                                              std::shared_ptr<SessionShared> session,
                                              std::uint64_t generation);
boost::asio::awaitable<void> run_chat_turn(std::string text, std::shared_ptr<SessionShared> session,
                                           std::uint64_t generation, bool team_mode, bool plan_mode);

// The task of a term message.
boost::asio::awaitable<void> run_terminal_line(std::string line, std::shared_ptr<SessionShared> session,
                                               std::uint64_t generation, bool plan_mode);

}  // namespace vqn::daemon
