// The websocket session: hello first, then a reader that dispatches each text frame through the
// table of message types without waiting for the work it starts, and one writer that writes the
// outgoing queue in push order. Cancel and the session's end stop the work; a stopping daemon
// closes the socket as going away.
#include "session.hpp"

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/websocket.hpp>

#include "client_message.hpp"
#include "core/json.hpp"
#include "core/unicode.hpp"
#include "team.hpp"
#include "terminal.hpp"

namespace vqn::daemon {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace sj = nalvo::core::strict_json;
namespace record = nalvo::core::json_record;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
// What the read buffer may keep between messages.
constexpr std::size_t kKeptReadBuffer = 64 * 1024;

constexpr std::string_view kMsgInvalidPrefix = "tin nhắn không hợp lệ: ";
constexpr std::string_view kMsgBusy = "Agent đang xử lý lượt trước";
constexpr std::string_view kMsgBadAgentPrefix = "agent không hợp lệ: ";
constexpr std::string_view kMsgClearBusy = "đang xử lý, chưa xoá được hội thoại";

// The text of error_event(message): errors are rare, so the event is built once to be written.
std::string error_text(std::string_view message) {
    return nalvo::core::dump(error_event(message));
}

// Events of a fixed text, as dump writes them.
constexpr std::string_view kTeamModeOn = R"({"on":true,"type":"team_mode"})";
constexpr std::string_view kTeamModeOff = R"({"on":false,"type":"team_mode"})";
constexpr std::string_view kCancelled = R"({"type":"cancelled"})";

// ---- the messages' fields -------------------------------------------------------------------------

struct ChatMsg {
    std::string text;
};
struct TermMsg {
    std::string line;
};
struct ApprovalFields {
    std::string id;
    bool allow = false;
    const sj::Value* checklist = nullptr;  // an array, checked; absent means empty
};
struct ApprovalMsg {
    std::string id;
    bool allow = false;
    std::vector<agent::ChecklistItem> checklist;
};
struct SwitchMsg {  // plan_mode and team_mode
    bool on = false;
};
struct NoFields {};  // clear and cancel
struct AgentTaskMsg {
    std::string agent;
    std::string text;
};
struct TeamDecisionMsg {
    std::string id;
    std::string decision;
    std::optional<std::string> mode;      // null counts as absent
    std::optional<std::string> feedback;  // null counts as absent
};

constexpr ClientMessage::Fields<ChatMsg, 1> kChat{record::field<&ChatMsg::text, &sj::read_string>("text")};
constexpr ClientMessage::Fields<TermMsg, 1> kTerm{record::field<&TermMsg::line, &sj::read_string>("line")};
constexpr ClientMessage::Fields<ApprovalFields, 3> kApproval{
    record::field<&ApprovalFields::id, &sj::read_string>("id"),
    record::field<&ApprovalFields::allow, &sj::read_bool>("allow"),
    record::optional_field<&ApprovalFields::checklist, &read_sequence>("checklist"),
};
constexpr ClientMessage::Fields<agent::ChecklistItem, 2> kChecklistItem{
    record::field<&agent::ChecklistItem::clause, &sj::read_string>("clause"),
    record::field<&agent::ChecklistItem::checked, &sj::read_bool>("checked"),
};
constexpr ClientMessage::Fields<SwitchMsg, 1> kSwitch{record::field<&SwitchMsg::on, &sj::read_bool>("on")};
constexpr ClientMessage::Fields<NoFields, 0> kNoFields{};
constexpr ClientMessage::Fields<AgentTaskMsg, 2> kAgentTask{
    record::field<&AgentTaskMsg::agent, &sj::read_string>("agent"),
    record::field<&AgentTaskMsg::text, &sj::read_string>("text"),
};
constexpr ClientMessage::Fields<TeamDecisionMsg, 4> kTeamDecision{
    record::field<&TeamDecisionMsg::id, &sj::read_string>("id"),
    record::field<&TeamDecisionMsg::decision, &sj::read_string>("decision"),
    record::optional_field<&TeamDecisionMsg::mode, &sj::read_string_or_null>("mode"),
    record::optional_field<&TeamDecisionMsg::feedback, &sj::read_string_or_null>("feedback"),
};

template <class Msg, const auto& Fields>
Result<Msg> read_fields(const ClientMessage& message) {
    return message.read(Fields);
}

Result<ApprovalMsg> read_approval(const ClientMessage& message) {
    auto fields = message.read(kApproval);
    if (!fields) return std::unexpected(fields.error());
    ApprovalMsg out{std::move(fields->id), fields->allow, {}};
    if (!fields->checklist) return out;
    for (const sj::Value& item : *fields->checklist->as_array()) {
        auto entry = message.read_record(item, "struct ChecklistItem", kChecklistItem);
        if (!entry) return std::unexpected(entry.error());
        out.checklist.push_back(std::move(*entry));
    }
    return out;
}

// What of a frame each kind's read builds.
template <const auto& Fields>
void shape_of(ClientMessage::Shape& shape) {
    shape.add(Fields);
}

void approval_shape(ClientMessage::Shape& shape) {
    shape.add(kApproval, "checklist", kChecklistItem);
}

// The reply a team_decision message gives its waiting run.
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

json idle_state_event(llm::AgentRole role) {
    return json{{"agent", llm::team_agent_id(role)},
                {"result", nullptr},
                {"state", "idle"},
                {"task", nullptr},
                {"type", "agent_state"}};
}

}  // namespace

// ---- the table of message types -------------------------------------------------------------------

// One entry per type: its name, how its fields are read and what the session does with it. The
// reader of a frame finds the entry by the message's type and hands the message to it.
struct Session::Messages {
    using Handle = asio::awaitable<void> (*)(Session& session, const ClientMessage& message);
    struct Entry {
        std::string_view type;
        Handle handle;
        void (*shape)(ClientMessage::Shape& shape);  // adds what its read builds
    };

    // Reads the message's fields with `Read`, then acts on them with `Act`; a message its reader
    // refuses changes nothing.
    template <auto Read, auto Act>
    static asio::awaitable<void> handle(Session& s, const ClientMessage& message) {
        auto msg = Read(message);
        if (!msg) return s.refuse(msg.error());
        return Act(s, std::move(*msg));
    }

    static asio::awaitable<void> chat(Session& s, ChatMsg msg) {
        auto generation = s.link_->busy.try_enter();
        if (!generation) return s.push(error_text(kMsgBusy));
        s.start(*generation, s.team_mode_
                                 ? run_team_chat_turn(std::move(msg.text), s.link_, *generation, s.plan_mode_)
                                 : run_chat_turn(std::move(msg.text), s.link_, *generation, s.plan_mode_));
        return nothing();
    }

    static asio::awaitable<void> term(Session& s, TermMsg msg) {
        auto generation = s.link_->busy.try_enter();
        if (!generation) return s.push(error_text(kMsgBusy));
        s.start(*generation, run_terminal_line(std::move(msg.line), s.link_, *generation, s.plan_mode_));
        return nothing();
    }

    static asio::awaitable<void> approval(Session& s, ApprovalMsg msg) {
        if (auto sender = s.link_->approvals.take(msg.id))
            (void)sender->send(ApprovalReply{msg.allow, std::move(msg.checklist)});
        return nothing();
    }

    static asio::awaitable<void> plan_mode(Session& s, SwitchMsg msg) {
        s.plan_mode_ = msg.on;
        return nothing();
    }

    static asio::awaitable<void> clear(Session& s, NoFields) {
        if (s.link_->busy.busy()) return s.push(error_text(kMsgClearBusy));
        return clear_history(s.link_);
    }

    static asio::awaitable<void> team_mode(Session& s, SwitchMsg msg) {
        s.team_mode_ = msg.on;
        return s.push(std::string(msg.on ? kTeamModeOn : kTeamModeOff));
    }

    static asio::awaitable<void> agent_task(Session& s, AgentTaskMsg msg) {
        auto role = parse_agent_role(msg.agent);
        if (!role) return s.push(error_text(std::string(kMsgBadAgentPrefix) + msg.agent));
        auto generation = s.link_->busy.try_enter();
        if (!generation) return s.push(error_text(kMsgBusy));
        s.start(*generation, run_agent_task(*role, std::move(msg.text), s.link_, *generation, s.plan_mode_));
        return nothing();
    }

    static asio::awaitable<void> cancel(Session& s, NoFields) {
        s.cancel_work();
        return announce_cancel(s);
    }

    static asio::awaitable<void> team_decision(Session& s, TeamDecisionMsg msg) {
        if (auto sender = s.link_->decisions.take(msg.id)) (void)sender->send(team_decision_reply(msg));
        return nothing();
    }

    // Four idle roles, then "cancelled", whether or not work was running.
    static asio::awaitable<void> announce_cancel(Session& s) {
        for (auto role : llm::kAgentRoles) {
            auto pushing = s.push(nalvo::core::dump(idle_state_event(role)));
            co_await std::move(pushing);
        }
        auto pushing = s.push(std::string(kCancelled));
        co_await std::move(pushing);
    }

    // Waits while a task still holds the conversation (one that is unwinding after a cancel).
    static asio::awaitable<void> clear_history(std::shared_ptr<SessionLink> link) {
        auto locking = link->history.mutex.lock();
        auto guard = co_await std::move(locking);
        link->history.messages.clear();
    }

    static asio::awaitable<void> nothing() { co_return; }

    // In the order a client that sent an unknown type is told them.
    static constexpr std::array<Entry, 9> kTable{{
        {"chat", &handle<&read_fields<ChatMsg, kChat>, &chat>, &shape_of<kChat>},
        {"term", &handle<&read_fields<TermMsg, kTerm>, &term>, &shape_of<kTerm>},
        {"approval", &handle<&read_approval, &approval>, &approval_shape},
        {"plan_mode", &handle<&read_fields<SwitchMsg, kSwitch>, &plan_mode>, &shape_of<kSwitch>},
        {"clear", &handle<&read_fields<NoFields, kNoFields>, &clear>, &shape_of<kNoFields>},
        {"team_mode", &handle<&read_fields<SwitchMsg, kSwitch>, &team_mode>, &shape_of<kSwitch>},
        {"agent_task", &handle<&read_fields<AgentTaskMsg, kAgentTask>, &agent_task>, &shape_of<kAgentTask>},
        {"cancel", &handle<&read_fields<NoFields, kNoFields>, &cancel>, &shape_of<kNoFields>},
        {"team_decision", &handle<&read_fields<TeamDecisionMsg, kTeamDecision>, &team_decision>,
         &shape_of<kTeamDecision>},
    }};

    static_assert(std::ranges::all_of(kTable, [](const Entry& e) { return e.handle && e.shape; }),
                  "every kind declares its handler and what its read builds");

    // Every member some kind reads, as that kind's read builds it: a frame is parsed once, for its
    // type and its kind's fields together.
    static const ClientMessage::Shape& shape() {
        static const ClientMessage::Shape kShape = [] {
            ClientMessage::Shape shape;
            for (const auto& entry : kTable) entry.shape(shape);
            return shape;
        }();
        return kShape;
    }

    static const Entry* find(std::string_view type) {
        for (const auto& entry : kTable)
            if (entry.type == type) return &entry;
        return nullptr;
    }

    static std::string known_types() {
        std::string out;
        for (const auto& entry : kTable) out += (out.empty() ? "`" : ", `") + std::string(entry.type) + "`";
        return out;
    }
};

// ---- the session ----------------------------------------------------------------------------------

Session::Session(WsStream& ws, std::shared_ptr<const SessionParts> parts, std::optional<std::string> source,
                 nalvo::core::TaskGroup& group, IdleLimit idle_limit)
    : ws_(ws),
      link_(std::make_shared<SessionLink>(std::move(parts), std::move(source), group)),
      plan_mode_(link_->parts->agents->settings().plan_mode),
      reader_done_(ws.get_executor()),
      idle_limit_(idle_limit),
      idle_timer_(ws.get_executor()) {}

asio::awaitable<void> Session::run() {
    using namespace asio::experimental::awaitable_operators;
    // The queue is empty and nothing else can push yet: hello is the first frame.
    auto greeting = push(nalvo::core::dump(hello_event(*link_->parts, plan_mode_)));
    co_await std::move(greeting);
    // Reading ends the session; the writer ends with it, or earlier on a failed write.
    auto reading = read_loop();
    auto writing = write_loop();
    auto watching = watch_idle();
    co_await (std::move(reading) && std::move(writing) && std::move(watching));
}

void Session::going_away() {
    link_->out.going_away();
}

asio::awaitable<void> Session::read_loop() {
    for (;;) {
        ++reads_begun_;
        if (idle_limit_) read_begun_ = std::chrono::steady_clock::now();
        auto [ec, n] = co_await ws_.async_read(buffer_, kTuple);
        if (ec) break;
        std::optional<asio::awaitable<void>> answering;
        if (ws_.got_text()) {
            const auto data = buffer_.cdata();
            answering.emplace(handle(std::string_view(static_cast<const char*>(data.data()), data.size())));
        }
        // The frame is let go before its answer goes out, and a long one leaves no long buffer
        // behind: what usually follows is short.
        buffer_.consume(buffer_.size());
        if (buffer_.capacity() > kKeptReadBuffer) buffer_.shrink_to_fit();
        if (answering) co_await std::move(*answering);
    }
    // The session's end: its work stops, its pending approvals go, the writer writes nothing more.
    work_.stop();
    link_->approvals.clear();
    link_->out.close();
    reading_ended_ = true;
    idle_timer_.cancel();
}

asio::awaitable<void> Session::watch_idle() {
    if (!idle_limit_) co_return;
    const auto half = *idle_limit_ / 2;
    std::uint64_t reads_seen = reads_begun_;
    auto deadline = read_begun_ + half;
    bool pinged = false;  // and nothing heard since
    while (!reading_ended_) {
        idle_timer_.expires_at(deadline);
        auto [ec] = co_await idle_timer_.async_wait(kTuple);
        (void)ec;  // a cancel is seen as the end of reading or as a deadline not yet due
        if (reading_ended_) break;
        if (reads_begun_ != reads_seen) {
            // A read began since: the limit runs from its start.
            reads_seen = reads_begun_;
            deadline = read_begun_ + half;
            pinged = false;
            (void)ws_.next_layer().take_heard();
            if (deadline > std::chrono::steady_clock::now()) continue;
        }
        if (ws_.next_layer().take_heard()) pinged = false;
        if (pinged) {
            // Silent for the whole limit, the ping unanswered: the connection is dropped.
            beast::error_code closing;
            beast::get_lowest_layer(ws_).close(closing);
            break;
        }
        pinged = true;
        deadline = std::chrono::steady_clock::now() + half;
        // The ping waits for a write in progress; the limit runs on meanwhile.
        if (!ping_pending_) {
            ping_pending_ = true;
            ws_.async_ping({}, [this](beast::error_code) {
                ping_pending_ = false;
                if (reading_ended_) idle_timer_.cancel();
            });
        }
    }
    // The ping in flight, if any, ends before the socket's owner may go.
    while (ping_pending_) {
        idle_timer_.expires_at(asio::steady_timer::time_point::max());
        auto [ec] = co_await idle_timer_.async_wait(kTuple);
        (void)ec;
    }
}

asio::awaitable<void> Session::write_loop() {
    for (;;) {
        auto popping = link_->out.pop();
        std::optional<std::string> event = co_await std::move(popping);
        if (!event) break;
        writer_holds_ = true;
        auto waiting = reader_write_done();
        co_await std::move(waiting);
        auto writing = write_frame(*event);
        const bool written = co_await std::move(writing);
        writer_holds_ = false;
        // Later events are dropped; the session reads on until its reading side ends.
        if (!written) co_return;
    }
    auto waiting = reader_write_done();
    co_await std::move(waiting);
    if (link_->out.is_going_away()) {
        auto [ec] = co_await ws_.async_close(websocket::close_code::going_away, kTuple);
        (void)ec;
    }
}

asio::awaitable<void> Session::handle(std::string_view text) {
    const ClientMessage message(text, Messages::shape());
    auto type = message.type();
    if (!type) return refuse(type.error());
    const Messages::Entry* entry = Messages::find(type->name);
    if (!entry)
        return refuse(message.fault_at(
            "unknown variant `" + type->name + "`, expected one of " + Messages::known_types(), type->end));
    return entry->handle(*this, message);
}

asio::awaitable<void> Session::push(std::string event) {
    if (writer_holds_ || !link_->out.open_and_empty()) {
        auto pushing = link_->out.push_text(std::move(event));
        co_await std::move(pushing);
        co_return;
    }
    reader_writing_ = true;
    auto writing = write_frame(event);
    (void)co_await std::move(writing);
    reader_writing_ = false;
    reader_done_.cancel();
}

asio::awaitable<bool> Session::write_frame(const std::string& event) {
    ws_.text(true);
    auto [ec, n] = co_await ws_.async_write(asio::buffer(event), kTuple);
    if (!ec) co_return true;
    link_->out.close();
    co_return false;
}

asio::awaitable<void> Session::reader_write_done() {
    while (reader_writing_) {
        reader_done_.expires_at(asio::steady_timer::time_point::max());
        auto [ec] = co_await reader_done_.async_wait(kTuple);
        (void)ec;
    }
}

asio::awaitable<void> Session::refuse(const Error& fault) {
    return push(error_text(std::string(kMsgInvalidPrefix) + fault.message));
}

void Session::start(std::uint64_t generation, asio::awaitable<void> work) {
    // A daemon that is stopping starts nothing: the work it refused is not running.
    if (!work_.start(link_->group, std::move(work))) link_->busy.leave(generation);
}

void Session::cancel_work() {
    work_.stop();
    link_->approvals.clear();
    link_->decisions.clear();
    link_->busy.reset();
}

}  // namespace vqn::daemon
