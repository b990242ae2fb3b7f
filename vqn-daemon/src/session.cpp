// The websocket session: hello first, then a reading loop that decodes each text frame and acts on
// it without waiting for the work it starts, and one sender that writes the outgoing queue in push
// order. Cancel and the session's end stop the work; a stopping daemon closes the socket as going
// away.
#include "session.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include "core/json.hpp"
#include "core/strict_json.hpp"
#include "core/text.hpp"
#include "core/unicode.hpp"
#include "team.hpp"
#include "vqn-daemon/router.hpp"
#include "work.hpp"

namespace vqn::daemon {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace sj = nalvo::core::strict_json;

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

std::optional<llm::AgentRole> parse_agent_role(std::string_view text) {
    for (auto role : llm::kAgentRoles) {
        if (llm::team_agent_id(role) == text) return role;
    }
    return std::nullopt;
}

json error_event(std::string_view message) {
    return json{{"message", message}, {"type", "error"}};
}

// ---- outbox ---------------------------------------------------------------------------------------

void Outbox::push(json event) {
    std::optional<nalvo::core::Trigger> wake;
    {
        std::lock_guard lock(mutex_);
        if (closed_ || going_away_) return;
        events_.push_back(std::move(event));
        wake = std::exchange(waiter_, std::nullopt);
    }
    if (wake) wake->fire();
}

void Outbox::close() {
    std::optional<nalvo::core::Trigger> wake;
    std::deque<json> dropped;
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
        dropped.swap(events_);
        wake = std::exchange(waiter_, std::nullopt);
    }
    if (wake) wake->fire();
}

void Outbox::going_away() {
    std::optional<nalvo::core::Trigger> wake;
    {
        std::lock_guard lock(mutex_);
        going_away_ = true;
        wake = std::exchange(waiter_, std::nullopt);
    }
    if (wake) wake->fire();
}

bool Outbox::is_going_away() const {
    std::lock_guard lock(mutex_);
    return going_away_;
}

asio::awaitable<std::optional<json>> Outbox::pop() {
    for (;;) {
        nalvo::core::Trigger ready;
        {
            std::lock_guard lock(mutex_);
            if (closed_ || going_away_) co_return std::nullopt;
            if (!events_.empty()) {
                json e = std::move(events_.front());
                events_.pop_front();
                co_return e;
            }
            waiter_ = ready;
        }
        co_await ready.wait();
    }
}

// ---- busy -----------------------------------------------------------------------------------------

std::optional<std::uint64_t> Busy::try_enter() {
    const std::uint64_t before = word_.fetch_or(1);
    if (before & 1) return std::nullopt;
    return before >> 1;
}

void Busy::leave(std::uint64_t generation) {
    std::uint64_t expected = (generation << 1) | 1;
    (void)word_.compare_exchange_strong(expected, (generation + 1) << 1);
}

void Busy::reset() {
    std::uint64_t current = word_.load();
    while (!word_.compare_exchange_weak(current, ((current >> 1) + 1) << 1)) {
    }
}

bool Busy::busy() const {
    return (word_.load() & 1) != 0;
}

// ---- client messages ------------------------------------------------------------------------------

namespace {

constexpr std::array<std::string_view, 9> kMessageTypes = {
    "chat", "term", "approval", "plan_mode", "clear", "team_mode", "agent_task", "cancel", "team_decision"};

// Reads the members of one object, each fault placed where the reader met it.
class MemberReader {
public:
    MemberReader(std::string_view text, const sj::Value& object) : text_(text), object_(object) {}

    Error fault(std::string what, std::size_t offset) const {
        return Error{what + sj::at_position(text_, offset), {}, nalvo::core::Code::InvalidInput};
    }

    // The member, refused when it is given twice; nullptr when absent.
    Result<const sj::Value*> find(std::string_view name) const {
        const sj::Value* found = nullptr;
        for (const auto& [key, value] : *object_.as_object()) {
            if (key != name) continue;
            if (found)
                return std::unexpected(fault("duplicate field `" + std::string(name) + "`", value.end));
            found = &value;
        }
        return found;
    }

    Result<const sj::Value*> required(std::string_view name) const {
        auto v = find(name);
        if (!v) return std::unexpected(v.error());
        if (!*v) return std::unexpected(fault("missing field `" + std::string(name) + "`", object_.end));
        return *v;
    }

    Result<std::string> string(std::string_view name) const {
        auto v = required(name);
        if (!v) return std::unexpected(v.error());
        return as_string(**v);
    }

    Result<bool> boolean(std::string_view name) const {
        auto v = required(name);
        if (!v) return std::unexpected(v.error());
        return as_bool(**v);
    }

    // Absent or null: nothing.
    Result<std::optional<std::string>> optional_string(std::string_view name) const {
        auto v = find(name);
        if (!v) return std::unexpected(v.error());
        if (!*v || (*v)->is_null()) return std::optional<std::string>{};
        auto s = as_string(**v);
        if (!s) return std::unexpected(s.error());
        return std::optional<std::string>(std::move(*s));
    }

    Result<std::string> as_string(const sj::Value& v) const {
        if (const auto* s = v.as_string()) return *s;
        return std::unexpected(fault("invalid type: " + sj::describe(v) + ", expected a string", v.end));
    }

    Result<bool> as_bool(const sj::Value& v) const {
        if (const auto* b = std::get_if<bool>(&v.data)) return *b;
        return std::unexpected(fault("invalid type: " + sj::describe(v) + ", expected a boolean", v.end));
    }

    std::string_view text() const { return text_; }

private:
    std::string_view text_;
    const sj::Value& object_;
};

Result<std::vector<agent::ChecklistItem>> read_checklist(const MemberReader& m) {
    auto v = m.find("checklist");
    if (!v) return std::unexpected(v.error());
    std::vector<agent::ChecklistItem> out;
    if (!*v) return out;
    const sj::Array* items = (*v)->as_array();
    if (!items)
        return std::unexpected(
            m.fault("invalid type: " + sj::describe(**v) + ", expected a sequence", (*v)->end));
    for (const sj::Value& item : *items) {
        if (!item.as_object())
            return std::unexpected(
                m.fault("invalid type: " + sj::describe(item) + ", expected struct ChecklistItem", item.end));
        MemberReader im(m.text(), item);
        auto clause = im.string("clause");
        if (!clause) return std::unexpected(clause.error());
        auto checked = im.boolean("checked");
        if (!checked) return std::unexpected(checked.error());
        out.push_back(agent::ChecklistItem{std::move(*clause), *checked});
    }
    return out;
}

std::string known_types() {
    std::string out;
    for (std::size_t i = 0; i < kMessageTypes.size(); ++i) {
        if (i) out += ", ";
        out += "`" + std::string(kMessageTypes[i]) + "`";
    }
    return out;
}

template <class T>
Result<ClientMsg> pass(Result<T> r) {
    if (!r) return std::unexpected(r.error());
    return ClientMsg(std::move(*r));
}

Result<ClientMsg> read_kind(std::string_view type, const MemberReader& m) {
    if (type == "chat") {
        auto text = m.string("text");
        if (!text) return std::unexpected(text.error());
        return ClientMsg(ChatMsg{std::move(*text)});
    }
    if (type == "term") {
        auto line = m.string("line");
        if (!line) return std::unexpected(line.error());
        return ClientMsg(TermMsg{std::move(*line)});
    }
    if (type == "approval") {
        auto id = m.string("id");
        if (!id) return std::unexpected(id.error());
        auto allow = m.boolean("allow");
        if (!allow) return std::unexpected(allow.error());
        auto checklist = read_checklist(m);
        if (!checklist) return std::unexpected(checklist.error());
        return ClientMsg(ApprovalMsg{std::move(*id), *allow, std::move(*checklist)});
    }
    if (type == "plan_mode" || type == "team_mode") {
        auto on = m.boolean("on");
        if (!on) return std::unexpected(on.error());
        if (type == "plan_mode") return ClientMsg(PlanModeMsg{*on});
        return ClientMsg(TeamModeMsg{*on});
    }
    if (type == "clear") return ClientMsg(ClearMsg{});
    if (type == "cancel") return ClientMsg(CancelMsg{});
    if (type == "agent_task") {
        auto agent = m.string("agent");
        if (!agent) return std::unexpected(agent.error());
        auto text = m.string("text");
        if (!text) return std::unexpected(text.error());
        return ClientMsg(AgentTaskMsg{std::move(*agent), std::move(*text)});
    }
    // team_decision
    auto id = m.string("id");
    if (!id) return std::unexpected(id.error());
    auto decision = m.string("decision");
    if (!decision) return std::unexpected(decision.error());
    auto mode = m.optional_string("mode");
    if (!mode) return std::unexpected(mode.error());
    auto feedback = m.optional_string("feedback");
    if (!feedback) return std::unexpected(feedback.error());
    return ClientMsg(
        TeamDecisionMsg{std::move(*id), std::move(*decision), std::move(*mode), std::move(*feedback)});
}

}  // namespace

Result<ClientMsg> parse_client_msg(std::string_view text) {
    // The reader's own limit is the frame's: the websocket layer already bounds the message.
    auto doc = sj::parse(text, nalvo::core::JsonLimits{.max_depth = sj::kMaxDepth, .max_bytes = text.size()});
    if (!doc) return std::unexpected(doc.error());
    if (!doc->as_object()) {
        return std::unexpected(Error{"invalid type: " + sj::describe(*doc) +
                                         ", expected internally tagged enum ClientMsg" +
                                         sj::at_position(text, doc->end),
                                     {},
                                     nalvo::core::Code::InvalidInput});
    }
    MemberReader m(text, *doc);
    auto tag = m.required("type");
    if (!tag) return std::unexpected(tag.error());
    const std::string* type = (*tag)->as_string();
    if (!type)
        return std::unexpected(
            m.fault("invalid type: " + sj::describe(**tag) + ", expected variant identifier", (*tag)->end));
    bool known = false;
    for (auto k : kMessageTypes) known = known || k == *type;
    if (!known)
        return std::unexpected(
            m.fault("unknown variant `" + *type + "`, expected one of " + known_types(), (*tag)->end));
    return read_kind(*type, m);
}

TeamDecisionReply team_decision_reply(const TeamDecisionMsg& msg) {
    TeamDecisionReply reply;
    reply.approved = msg.decision == "approve";
    reply.parallel = !(msg.mode && *msg.mode == "sequential");
    if (msg.feedback) {
        std::string trimmed(nalvo::core::unicode::trim(*msg.feedback));
        if (!trimmed.empty()) reply.feedback = std::move(trimmed);
    }
    return reply;
}

// ---- the session ----------------------------------------------------------------------------------

namespace {

json hello_event(const SessionParts& parts, bool plan_mode) {
    json agents = json::array();
    for (auto role : llm::kAgentRoles)
        agents.push_back(json{{"id", llm::team_agent_id(role)}, {"label", llm::team_agent_name(role)}});
    json tools = json::array();
    for (const auto& name : parts.agents->tools().names()) tools.push_back(name);
    return json{{"agents", std::move(agents)},
                {"cloud", parts.projects->cloud_label()},
                {"llm", parts.models->label()},
                {"plan_mode", plan_mode},
                {"team_mode", false},
                {"tools", std::move(tools)},
                {"type", "hello"}};
}

// The session loop's own state; only the loop touches it but for the atomics.
struct SessionLoop {
    std::shared_ptr<SessionShared> shared;
    std::atomic<bool> plan_mode{false};
    std::atomic<bool> team_mode{false};
    WorkSlot task;
};

void busy_gate(SessionLoop& s, const std::function<asio::awaitable<void>(std::uint64_t)>& make_work) {
    auto generation = s.shared->busy->try_enter();
    if (!generation) {
        send_event(*s.shared->out, error_event(kMsgBusy));
        return;
    }
    // A daemon that is stopping starts nothing: the work it refused is not running.
    if (!s.task.start(*s.shared->group, make_work(*generation))) s.shared->busy->leave(*generation);
}

void cancel(SessionLoop& s) {
    s.task.stop();
    s.shared->approvals->clear();
    s.shared->decisions->clear();
    s.shared->busy->reset();
    for (auto role : llm::kAgentRoles) {
        send_event(*s.shared->out, json{{"agent", llm::team_agent_id(role)},
                                        {"result", nullptr},
                                        {"state", "idle"},
                                        {"task", nullptr},
                                        {"type", "agent_state"}});
    }
    send_event(*s.shared->out, json{{"type", "cancelled"}});
}

// Waits while a task still holds the conversation (one that is unwinding after a cancel).
asio::awaitable<void> clear_history(std::shared_ptr<History> history) {
    auto locking = history->mutex.lock();
    auto guard = co_await std::move(locking);
    history->messages.clear();
}

asio::awaitable<void> handle_frame(SessionLoop& s, const std::string& text) {
    SessionShared& shared = *s.shared;
    auto parsed = parse_client_msg(text);
    if (!parsed) {
        send_event(*shared.out, error_event(std::string(kMsgInvalidPrefix) + parsed.error().message));
        co_return;
    }
    ClientMsg& msg = *parsed;
    if (auto* chat = std::get_if<ChatMsg>(&msg)) {
        const bool team = s.team_mode.load();
        const bool plan = s.plan_mode.load();
        busy_gate(s, [&](std::uint64_t generation) {
            return run_chat_turn(std::move(chat->text), s.shared, generation, team, plan);
        });
    } else if (auto* term = std::get_if<TermMsg>(&msg)) {
        const bool plan = s.plan_mode.load();
        busy_gate(s, [&](std::uint64_t generation) {
            return run_terminal_line(std::move(term->line), s.shared, generation, plan);
        });
    } else if (auto* approval = std::get_if<ApprovalMsg>(&msg)) {
        if (auto sender = shared.approvals->take(approval->id))
            (void)sender->send(ApprovalReply{approval->allow, std::move(approval->checklist)});
    } else if (auto* plan = std::get_if<PlanModeMsg>(&msg)) {
        s.plan_mode.store(plan->on);
    } else if (std::holds_alternative<ClearMsg>(msg)) {
        if (shared.busy->busy()) {
            send_event(*shared.out, error_event(kMsgClearBusy));
        } else {
            auto clearing = clear_history(shared.history);
            co_await std::move(clearing);
        }
    } else if (auto* team = std::get_if<TeamModeMsg>(&msg)) {
        s.team_mode.store(team->on);
        send_event(*shared.out, json{{"on", team->on}, {"type", "team_mode"}});
    } else if (auto* task = std::get_if<AgentTaskMsg>(&msg)) {
        auto role = parse_agent_role(task->agent);
        if (!role) {
            send_event(*shared.out, error_event(std::string(kMsgBadAgentPrefix) + task->agent));
        } else {
            const bool plan = s.plan_mode.load();
            busy_gate(s, [&](std::uint64_t generation) {
                return run_agent_task(*role, std::move(task->text), s.shared, generation, plan);
            });
        }
    } else if (std::holds_alternative<CancelMsg>(msg)) {
        cancel(s);
    } else if (auto* decision = std::get_if<TeamDecisionMsg>(&msg)) {
        if (auto sender = shared.decisions->take(decision->id))
            (void)sender->send(team_decision_reply(*decision));
    }
}

asio::awaitable<void> read_loop(WsStream& ws, SessionLoop& s) {
    beast::flat_buffer buffer;
    for (;;) {
        auto [ec, n] = co_await ws.async_read(buffer, kTuple);
        if (ec) break;
        if (ws.got_text()) {
            const std::string text = beast::buffers_to_string(buffer.data());
            buffer.consume(buffer.size());
            co_await handle_frame(s, text);
        } else {
            buffer.consume(buffer.size());
        }
    }
    // The session's end: its work stops, its pending approvals go, the sender writes nothing more.
    s.task.stop();
    s.shared->approvals->clear();
    s.shared->out->close();
}

asio::awaitable<void> send_loop(WsStream& ws, std::shared_ptr<Outbox> out) {
    for (;;) {
        std::optional<json> event = co_await out->pop();
        if (!event) break;
        const std::string text = nalvo::core::dump(*event);
        ws.text(true);
        auto [ec, n] = co_await ws.async_write(asio::buffer(text), kTuple);
        if (ec) {
            // Later events are dropped; the session reads on until its reading side ends.
            out->close();
            co_return;
        }
    }
    if (out->is_going_away()) {
        auto [ec] = co_await ws.async_close(websocket::close_code::going_away, kTuple);
        (void)ec;
    }
}

}  // namespace

asio::awaitable<void> run_session(WsStream& ws, std::optional<std::string> source,
                                  std::shared_ptr<const SessionParts> parts, nalvo::core::TaskGroup& group,
                                  std::shared_ptr<Outbox> out) {
    using namespace asio::experimental::awaitable_operators;
    SessionLoop s;
    s.shared = std::make_shared<SessionShared>();
    s.shared->parts = parts;
    s.shared->source = std::move(source);
    s.shared->out = out;
    s.shared->group = &group;
    s.plan_mode.store(parts->agents->settings().plan_mode);
    send_event(*out, hello_event(*parts, s.plan_mode.load()));
    // Reading ends the session; the sender ends with it, or earlier on a failed write.
    // Each awaitable in a statement of its own: g++ 12 destroys the argument temporaries of a call
    // inside a co_await expression twice.
    auto reading = read_loop(ws, s);
    auto sending = send_loop(ws, out);
    co_await (std::move(reading) && std::move(sending));
}

}  // namespace vqn::daemon
