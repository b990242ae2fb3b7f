// One websocket session of the daemon: what it shares with the work it starts (the outgoing
// queue, pending approvals and team decisions, the conversation, the busy flag, the id counter),
// the client messages it reads and the events it writes.
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/async_mutex.hpp"
#include "core/cancellable.hpp"
#include "core/error.hpp"
#include "core/task_group.hpp"
#include "vqn-agent/audit.hpp"
#include "vqn-agent/events.hpp"
#include "vqn-daemon/parts.hpp"
#include "vqn-llm/demo.hpp"
#include "vqn-llm/messages.hpp"

namespace vqn::daemon {

using json = nlohmann::json;

inline constexpr std::string_view kMsgInvalidPrefix = "tin nhắn không hợp lệ: ";
inline constexpr std::string_view kMsgBusy = "Agent đang xử lý lượt trước";
inline constexpr std::string_view kMsgBadAgentPrefix = "agent không hợp lệ: ";
inline constexpr std::string_view kMsgClearBusy = "đang xử lý, chưa xoá được hội thoại";

// The longest message a session reads; a longer one ends that session.
inline constexpr std::size_t kMaxClientMessage = 2u << 20;

// ---- team roles ---------------------------------------------------------------------------------

// Exact match of a role id, in role order.
[[nodiscard]] std::optional<llm::AgentRole> parse_agent_role(std::string_view text);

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
    std::size_t size() const {
        std::lock_guard lock(mutex_);
        return entries_.size();
    }

private:
    mutable std::mutex mutex_;
    std::map<std::string, Sender, std::less<>> entries_;
};

using Approvals = PendingMap<ApprovalReply>;
using Decisions = PendingMap<TeamDecisionReply>;

// ---- the outgoing queue -------------------------------------------------------------------------

// Unbounded, first in first out; pushing never waits. Closed, it drops what is pushed.
class Outbox {
public:
    void push(json event);
    // The receiver is gone: everything queued and pushed from now on is dropped.
    void close();
    // The daemon is stopping: the sender writes nothing more and closes the socket as going away.
    void going_away();
    [[nodiscard]] bool is_going_away() const;
    // The next event; nothing once closed or going away. A cancellation of the waiting task
    // throws operation_aborted.
    boost::asio::awaitable<std::optional<json>> pop();

private:
    mutable std::mutex mutex_;
    std::deque<json> events_;
    std::optional<nalvo::core::Trigger> waiter_;
    bool closed_ = false;
    bool going_away_ = false;
};

// The one way daemon tasks write to a session.
inline void send_event(Outbox& out, json event) {
    out.push(std::move(event));
}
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

// ---- session state ------------------------------------------------------------------------------

struct History {
    nalvo::core::AsyncMutex mutex;
    std::vector<llm::ChatMessage> messages;  // only while holding `mutex`
};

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

// What a session shares with its work; every task holds its own reference.
struct SessionShared {
    std::shared_ptr<const SessionParts> parts;
    std::optional<std::string> source;
    std::shared_ptr<Outbox> out = std::make_shared<Outbox>();
    std::shared_ptr<Approvals> approvals = std::make_shared<Approvals>();
    std::shared_ptr<Decisions> decisions = std::make_shared<Decisions>();
    std::shared_ptr<std::atomic<std::uint64_t>> next_id = std::make_shared<std::atomic<std::uint64_t>>(1);
    std::shared_ptr<History> history = std::make_shared<History>();
    std::shared_ptr<Busy> busy = std::make_shared<Busy>();
    // The daemon's group: work and forwarders run in it, so a stopping daemon stops them.
    nalvo::core::TaskGroup* group = nullptr;
};

// Draws the next number of the session's one id sequence ("ap-", "tp-", "term-").
[[nodiscard]] inline std::uint64_t draw_id(std::atomic<std::uint64_t>& next_id) {
    return next_id.fetch_add(1);
}

// ---- client messages ----------------------------------------------------------------------------

struct ChatMsg {
    std::string text;
};
struct TermMsg {
    std::string line;
};
struct ApprovalMsg {
    std::string id;
    bool allow = false;
    std::vector<agent::ChecklistItem> checklist;
};
struct PlanModeMsg {
    bool on = false;
};
struct ClearMsg {};
struct TeamModeMsg {
    bool on = false;
};
struct AgentTaskMsg {
    std::string agent;
    std::string text;
};
struct CancelMsg {};
struct TeamDecisionMsg {
    std::string id;
    std::string decision;
    std::optional<std::string> mode;
    std::optional<std::string> feedback;
};

using ClientMsg = std::variant<ChatMsg, TermMsg, ApprovalMsg, PlanModeMsg, ClearMsg, TeamModeMsg,
                               AgentTaskMsg, CancelMsg, TeamDecisionMsg>;

// One whole text frame as a client message; the error's message is the fault with its line and
// column ("missing field `text` at line 1 column 16").
[[nodiscard]] Result<ClientMsg> parse_client_msg(std::string_view text);

// The reply a team_decision message gives its waiting run.
[[nodiscard]] TeamDecisionReply team_decision_reply(const TeamDecisionMsg& msg);

// ---- the session --------------------------------------------------------------------------------

using WsStream = boost::beast::websocket::stream<boost::beast::tcp_stream&>;

// Runs a session on an accepted websocket until its reading side ends. `out` is the session's
// outgoing queue, made by the caller so that a stopping daemon can tell it to go away.
boost::asio::awaitable<void> run_session(WsStream& ws, std::optional<std::string> source,
                                         std::shared_ptr<const SessionParts> parts,
                                         nalvo::core::TaskGroup& group, std::shared_ptr<Outbox> out);

}  // namespace vqn::daemon
