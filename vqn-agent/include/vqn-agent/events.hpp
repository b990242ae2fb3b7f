// What an agent reports while it works, and the channel it reports on: bounded or not, events sent
// once the receiving end is gone are dropped.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "core/bounded_queue.hpp"
#include "vqn-agent/tool.hpp"

namespace vqn::agent {

// A model reply had text (sent before its tool calls run).
struct TextEvent {
    std::string text;
    friend bool operator==(const TextEvent&, const TextEvent&) = default;
};
// A call passed every gate and is about to run.
struct ToolStartEvent {
    std::string id;
    std::string name;
    json params;
    Risk risk = Risk::Safe;
    friend bool operator==(const ToolStartEvent&, const ToolStartEvent&) = default;
};
// A call finished; content is the tool's value or the error object.
struct ToolResultEvent {
    std::string id;
    std::string name;
    json content;
    bool ok = false;
    friend bool operator==(const ToolResultEvent&, const ToolResultEvent&) = default;
};
// A call was refused by plan mode, the policy, the quota pre-check or the user.
struct BlockedEvent {
    std::string name;
    std::string reason;
    friend bool operator==(const BlockedEvent&, const BlockedEvent&) = default;
};
// Sent by the daemon's approver while it waits for the user; the agent never sends it.
struct ApprovalAskedEvent {
    std::string id;
    std::string tool;
    json params;
    json refs;
    json quota;
    Risk risk = Risk::Safe;
    friend bool operator==(const ApprovalAskedEvent&, const ApprovalAskedEvent&) = default;
};

using AgentEvent = std::variant<TextEvent, ToolStartEvent, ToolResultEvent, BlockedEvent, ApprovalAskedEvent>;

namespace detail {
struct SenderSide;
}  // namespace detail

struct EventChannel;

// A sending end; copies send into the same channel. Safe to use from any thread.
class EventSender {
public:
    EventSender() = default;  // sends nowhere
    // Queues the event once the channel has room (at once on an unbounded one): the agent's own
    // events, so a reader that stops reading holds the agent instead of growing the queue.
    // Dropped when the receiver is gone. A cancellation of the waiting task throws
    // operation_aborted.
    [[nodiscard]] boost::asio::awaitable<void> push(AgentEvent event) const;
    // Queues the event at once, past a bound if need be, for a caller that cannot wait; dropped
    // when the receiver is gone.
    void send(AgentEvent event) const;

private:
    friend EventChannel new_event_channel(std::size_t bound);
    std::shared_ptr<detail::SenderSide> side_;
};

// The one receiving end. Dropping it makes every later send a no-op.
class EventReceiver {
public:
    EventReceiver() = default;
    EventReceiver(EventReceiver&&) noexcept = default;
    EventReceiver& operator=(EventReceiver&&) noexcept;
    ~EventReceiver();

    // The next event without waiting, if one is queued.
    [[nodiscard]] std::optional<AgentEvent> try_receive();
    // The next event; nothing once every sender is gone and the queue is empty. Cancelling the
    // awaiting task ends the wait with operation_aborted.
    boost::asio::awaitable<std::optional<AgentEvent>> receive();

private:
    friend EventChannel new_event_channel(std::size_t bound);
    std::shared_ptr<nalvo::core::BoundedQueue<AgentEvent>> queue_;
};

struct EventChannel {
    EventSender sender;
    EventReceiver receiver;
};

// A channel that holds at most `bound` events; by default one without a bound, whose sends never
// wait.
[[nodiscard]] EventChannel new_event_channel(
    std::size_t bound = nalvo::core::BoundedQueue<AgentEvent>::kUnbounded);

}  // namespace vqn::agent
