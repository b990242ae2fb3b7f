// What a websocket session shares with the work it starts: the daemon's parts the work is built
// from, the outgoing queue, the pending approvals and team decisions, the conversation, the busy
// flag and the id sequence. The session makes the link; every unit of work holds a reference of
// its own, so work that is still unwinding never reaches into a session that is gone.
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/async_mutex.hpp"
#include "core/bounded_queue.hpp"
#include "core/cancellable.hpp"
#include "core/task_group.hpp"
#include "vqn-agent/audit.hpp"
#include "vqn-daemon/parts.hpp"
#include "vqn-llm/messages.hpp"

namespace vqn::daemon {

using json = nlohmann::json;

// How many events wait for a session's writer, and for the forwarder of each agent, before their
// producers wait in turn; as in Beast's own websocket server.
inline constexpr std::size_t kQueueBound = 8;

// The parts of the daemon that sessions and the work they start are handed.
struct SessionParts {
    nalvo::core::Runtime& runtime;
    std::shared_ptr<nalvo::core::Timing> timing;
    std::shared_ptr<const AgentKit> agents;
    std::shared_ptr<const ModelSettings> models;
    std::shared_ptr<const AuditTrail> audit;
    std::shared_ptr<compliance::ComplianceState> compliance;
    std::shared_ptr<const MetricsStore> metrics;
    std::shared_ptr<const Projects> projects;
};

// ---- replies handed to waiting work -------------------------------------------------------------

struct ApprovalReply {
    bool allow = false;
    std::vector<agent::ChecklistItem> checklist;
};

struct TeamDecisionReply {
    bool approved = false;
    bool parallel = true;
    std::optional<std::string> feedback;
};

// Pending replies by id, behind a mutex held only to insert, take or clear.
template <class Reply>
class PendingMap {
public:
    using Sender = nalvo::core::OneShotSender<Reply>;

    // An entry under the same id is replaced (and its waiter sees its reply dropped).
    void insert(std::string id, Sender sender) {
        Sender old;
        std::lock_guard lock(mutex_);
        auto [it, fresh] = entries_.try_emplace(std::move(id));
        old = std::move(it->second);
        it->second = std::move(sender);
        (void)fresh;
    }
    [[nodiscard]] std::optional<Sender> take(std::string_view id) {
        std::lock_guard lock(mutex_);
        auto it = entries_.find(id);
        if (it == entries_.end()) return std::nullopt;
        Sender s = std::move(it->second);
        entries_.erase(it);
        return s;
    }
    // Drops every entry unsent, so each waiter sees its reply channel closed.
    void clear() {
        std::map<std::string, Sender, std::less<>> gone;
        std::lock_guard lock(mutex_);
        gone.swap(entries_);
    }

private:
    mutable std::mutex mutex_;
    std::map<std::string, Sender, std::less<>> entries_;
};

// ---- the outgoing queue -------------------------------------------------------------------------

// The session's events on their way to its writer as the text of their frames, first in first
// out, at most kQueueBound waiting: a producer waits for room, so a page that stops reading holds
// its own session's work and nothing else. Closed, or going away, it drops what it holds and what
// is pushed.
class Outbox {
public:
    // Queues the event's text once there is room. A cancellation of the waiting task throws
    // operation_aborted.
    [[nodiscard]] boost::asio::awaitable<void> push(const json& event);
    // The same for the text of an event.
    [[nodiscard]] boost::asio::awaitable<void> push_text(std::string frame);
    // The writer is gone: everything queued and pushed from now on is dropped.
    void close();
    // The daemon is stopping: the writer writes nothing more and closes the socket as going away.
    void going_away();
    [[nodiscard]] bool is_going_away() const;
    // Nothing queued and still open: an event sent now would be the next one written.
    [[nodiscard]] bool open_and_empty() const { return events_.open_and_empty(); }
    // The next event's text; nothing once closed or going away. A cancellation of the waiting task
    // throws operation_aborted.
    [[nodiscard]] boost::asio::awaitable<std::optional<std::string>> pop();

private:
    nalvo::core::BoundedQueue<std::string> events_{kQueueBound};
    std::atomic<bool> going_away_{false};
};

[[nodiscard]] json error_event(std::string_view message);

// ---- the busy flag ------------------------------------------------------------------------------

// Whether the session is working, with a generation that changes at every cancel, so work that is
// still unwinding can never clear the flag of work started after it.
class Busy {
public:
    // The gate, one atomic exchange: the generation of the work admitted, nothing when busy.
    [[nodiscard]] std::optional<std::uint64_t> try_enter();
    // The last step of admitted work: clears the flag only while it is still that work's.
    void leave(std::uint64_t generation);
    // Cancel: not busy, and no earlier work's leave matches any more.
    void reset();
    [[nodiscard]] bool busy() const;

private:
    std::atomic<std::uint64_t> word_{0};  // bit 0 busy, the rest the generation
};

// ---- the link -----------------------------------------------------------------------------------

struct History {
    nalvo::core::AsyncMutex mutex;
    std::vector<llm::ChatMessage> messages;  // only while holding `mutex`
};

struct SessionLink {
    SessionLink(std::shared_ptr<const SessionParts> parts, std::optional<std::string> source,
                nalvo::core::TaskGroup& group)
        : parts(std::move(parts)), source(std::move(source)), group(group) {}

    const std::shared_ptr<const SessionParts> parts;
    // The peer address of the connection, copied into every agent's audit records.
    const std::optional<std::string> source;
    // The daemon's group: work and forwarders run in it, so a stopping daemon stops them.
    nalvo::core::TaskGroup& group;
    Outbox out;
    PendingMap<ApprovalReply> approvals;
    PendingMap<TeamDecisionReply> decisions;
    History history;
    Busy busy;

    // The next number of the session's one id sequence ("ap-", "tp-", "term-").
    [[nodiscard]] std::uint64_t draw_id() { return next_id_.fetch_add(1); }

private:
    std::atomic<std::uint64_t> next_id_{1};
};

}  // namespace vqn::daemon
