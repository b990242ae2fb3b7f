// Stoppable work, the session agent with its approver (the question over the websocket and the
// compliance gate) and policy (the change limit and the open-rule rules), the forwarding of its
// events, the end of a unit of work and the chat turn.
#include "work.hpp"

#include <boost/asio/error.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>
#include <exception>

#include "core/json.hpp"
#include "core/unicode.hpp"
#include "vqn-agent/cloud_tools.hpp"
#include "vqn-agent/prompt.hpp"
#include "vqn-compliance/controls.hpp"
#include "vqn-daemon/compliance_tools.hpp"

namespace vqn::daemon {

namespace asio = boost::asio;
using nalvo::core::Trigger;

// ---- stoppable work -------------------------------------------------------------------------------

namespace {

// Runs `work` until it ends or `stop` fires; a stop cancels the work at its current wait and
// waits only for it to unwind.
asio::awaitable<void> run_stoppable(asio::awaitable<void> work, Trigger stop) {
    using namespace asio::experimental::awaitable_operators;
    try {
        auto stopped = stop.wait();
        co_await (std::move(work) || std::move(stopped));
    } catch (const std::exception&) {
        // A stopped unit of work ends by the cancellation it was handed; nothing to report.
    }
}

}  // namespace

// Copies of a Trigger share one state: the slot keeps one to fire and the task waits on the other.
// The slot is filled before the task is spawned, so a stop arriving right after the start still
// reaches it.
bool WorkSlot::start(nalvo::core::TaskGroup& group, asio::awaitable<void> work) {
    Trigger stop;
    {
        std::lock_guard lock(mutex_);
        stop_ = stop;
    }
    auto task = run_stoppable(std::move(work), stop);
    return group.spawn(std::move(task));
}

// The trigger is taken out under the lock but fired outside it, so nothing woken by it runs while
// mutex_ is held. A second call finds the slot empty and does nothing.
void WorkSlot::stop() {
    std::optional<Trigger> held;
    {
        std::lock_guard lock(mutex_);
        held = std::exchange(stop_, std::nullopt);
    }
    if (held) held->fire();
}

// Awaited directly, this runs in the caller's own coroutine thread, so the state it reads is the
// caller's.
asio::awaitable<bool> stop_requested() {
    asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
    co_return state.cancelled() != asio::cancellation_type::none;
}

// ---- approvals ------------------------------------------------------------------------------------

namespace {

std::string_view last_word(std::string_view clause) {
    const auto space = clause.rfind(' ');
    return space == std::string_view::npos ? clause : clause.substr(space + 1);
}

}  // namespace

// Each required entry is looked up among the ticks, so extra ticks and their order do not matter,
// and one tick satisfies every entry with the same clause number. With entries A and B and only A
// ticked, the refusal names B and counts 1. An empty items list passes.
std::optional<std::string> compliance_gate(std::uint8_t level,
                                           const std::vector<compliance::ChecklistEntry>& items,
                                           const std::vector<agent::ChecklistItem>& ticked) {
    std::vector<std::string> missing;
    for (const auto& item : items) {
        bool satisfied = false;
        for (const auto& tick : ticked)
            satisfied = satisfied || (tick.checked && last_word(tick.clause) == item.clause);
        if (!satisfied) missing.push_back(compliance::ref_label(compliance::checklist_ref(item)));
    }
    if (missing.empty()) return std::nullopt;
    std::string labels;
    for (std::size_t i = 0; i < missing.size(); ++i) labels += (i ? "; " : "") + missing[i];
    // kMsgPolicyPrefix ends in an open parenthesis, which the text after the labels closes.
    return std::string(kMsgPolicyPrefix) + labels + "): thao tác rủi ro cao ở cấp độ " +
           std::to_string(level) + " phải được đối chiếu đủ các điều khoản trước khi duyệt; còn thiếu " +
           std::to_string(missing.size()) + ".";
}

SessionApprover::SessionApprover(std::shared_ptr<SessionLink> link, agent::EventSender events,
                                 std::uint8_t level)
    : link_(std::move(link)), events_(std::move(events)), level_(level) {}

// Approval is set only on the last step; each earlier return hands back the outcome without
// setting it. A stop during the wait leaves by an exception from AskedReply::wait, not by a
// return.
asio::awaitable<agent::ApprovalOutcome> SessionApprover::ask(const agent::ApprovalRequest& request) const {
    SessionLink& link = *link_;
    const SessionParts& parts = *link.parts;
    // Registered before the question is sent, so even an immediate reply finds its entry. The
    // destructor removes the entry on every way out, exceptions included.
    AskedReply<ApprovalReply> asked(link.approvals, "ap-" + std::to_string(link.draw_id()));

    // The same list is shown to the user and later judged by the gate, so nothing can be demanded
    // that the page was not given.
    const std::vector<compliance::ChecklistEntry> items = compliance::tool_checklist(level_, request.tool);
    json refs = json::array();
    for (const auto& item : items) refs.push_back(compliance::checklist_entry_json(item));
    auto asking = events_.push(
        agent::ApprovalAskedEvent{asked.id(), request.tool, request.params, std::move(refs),
                                  request.quota.is_null() ? json(nullptr) : request.quota, request.risk});
    co_await std::move(asking);

    // The time limit starts only after the question has been pushed, so waiting for room in the
    // channel does not use up the user's time.
    auto waiting = asked.wait(*parts.timing, parts.agents->settings().approval_wait);
    std::optional<ApprovalReply> reply = co_await std::move(waiting);
    agent::ApprovalOutcome outcome;
    // Unanswered in time, or dropped by cancel, the session's end or a replaced entry.
    if (!reply) co_return outcome;
    // The ticks are kept before the answer is looked at, so a refusal carries them too.
    outcome.checklist = std::move(reply->checklist);
    if (!reply->allow) co_return outcome;
    // Below level 3, or for a call that is not high risk, the user's consent alone is enough. From
    // level 3 on, a high-risk call with missing ticks is turned down despite that consent, with
    // the gate's text as the reason.
    if (level_ >= 3 && request.risk == agent::Risk::High) {
        outcome.reason = compliance_gate(level_, items, outcome.checklist);
        if (outcome.reason) co_return outcome;
    }
    outcome.approved = true;
    co_return outcome;
}

// ---- policy ---------------------------------------------------------------------------------------

namespace {

using compliance::ClauseRef;
using compliance::DraftRef;
using compliance::StaticRef;

constexpr std::array<StaticRef, 2> kChangeLimitRefs = {
    StaticRef{DraftRef{3, "5.6.6.2", "Ngưỡng giới hạn phạm vi thao tác hàng loạt"}},
    StaticRef{ClauseRef{"network", "Quản lý an toàn cơ sở hạ tầng mạng", "thực hiện quản lý thay đổi"}},
};
constexpr std::array<StaticRef, 1> kAllPortsRefs = {
    StaticRef{ClauseRef{"network", "Kiểm soát truy cập", "chặn mọi truy cập không được phép"}},
};
constexpr std::array<StaticRef, 2> kSensitivePortsRefs = {
    StaticRef{ClauseRef{"network", "Kiểm soát truy cập", "chặn mọi truy cập không được phép"}},
    StaticRef{ClauseRef{"network", "Xây dựng và áp dụng chính sách quản lý truy cập từ xa",
                        "giới hạn dải địa chỉ quản trị từ xa"}},
};

constexpr std::string_view kMsgAllPorts =
    "quy tắc mở toàn bộ cổng từ mọi nguồn. Chỉ mở đúng cổng dịch vụ cần thiết.";
constexpr std::string_view kNoPrefix = "không giới hạn";

// The clauses are resolved for the given level, so the labels in the message can differ between
// levels while the rest of the text stays the same.
std::string refusal(std::uint8_t level, std::span<const StaticRef> refs, std::string_view message) {
    std::string labels;
    bool first = true;
    for (const auto& ref : compliance::resolve_refs(level, refs)) {
        labels += (first ? "" : "; ") + compliance::ref_label(ref);
        first = false;
    }
    return std::string(kMsgPolicyPrefix) + labels + "): " + std::string(message);
}

// The number of changes after which further ones are refused; levels outside 3 to 5 have no limit.
std::optional<std::uint64_t> change_limit(std::uint8_t level) {
    switch (level) {
        case 3:
            return 10;
        case 4:
            return 5;
        case 5:
            return 3;
        default:
            return std::nullopt;
    }
}

}  // namespace

std::optional<std::string> compliance_policy_check(std::uint8_t level, std::string_view tool,
                                                   const json& arguments, agent::Risk risk,
                                                   std::uint64_t change_count) {
    using nalvo::core::json_get;
    using nalvo::core::json_text;
    // change_count holds the changes already made. At level 3 the limit is 10: a call with a count
    // of 9 passes and one with 10 is refused. Calls rated Safe are exempt, so reading stays
    // possible after the limit is reached. The test stands before the tool check because it
    // applies to every tool.
    if (auto limit = change_limit(level); limit && risk != agent::Risk::Safe && change_count >= *limit) {
        return refusal(
            level, kChangeLimitRefs,
            "đã thực hiện " + std::to_string(change_count) + " thay đổi trong lượt này, ngưỡng ở cấp độ " +
                std::to_string(level) + " là " + std::to_string(*limit) +
                ". Hãy dừng lại, báo cáo kết quả và để người dùng bắt đầu lượt mới cho phần còn lại.");
    }
    if (tool != "security_group_rule_create") return std::nullopt;
    // Only a rule open to everyone is judged: ingress, no remote group, and a prefix that admits
    // the whole world (read as a CIDR, as the rule's risk reads it).
    if (const std::string* direction = json_text(json_get(arguments, "direction"));
        direction && *direction != "ingress")
        return std::nullopt;
    // A rule bound to a remote group does not admit everyone, whatever its ports. A missing
    // direction has been let through to here and is judged like ingress.
    if (!json_get(arguments, "remote_group_id").is_null()) return std::nullopt;
    const std::string* prefix = json_text(json_get(arguments, "remote_ip_prefix"));
    // A missing prefix counts as open to all sources; only a prefix that is present and narrower
    // ends the check.
    if (prefix && !agent::remote_prefix_open(*prefix)) return std::nullopt;

    // Lower case lets "TCP" and "tcp" meet the same rule. An empty optional means that no textual
    // protocol was given, which is judged as all protocols.
    std::optional<std::string> protocol;
    if (const std::string* p = json_text(json_get(arguments, "protocol")))
        protocol = nalvo::core::unicode::to_lower(*p);
    const auto min = compliance::json_u64_field(arguments, "port_range_min");
    const auto max = compliance::json_u64_field(arguments, "port_range_max");

    // The protocol may be given by name or by IP protocol number: 6 is TCP and 17 is UDP.
    const bool tcp = protocol && (*protocol == "tcp" || *protocol == "6");
    const bool udp = protocol && (*protocol == "udp" || *protocol == "17");
    // Refused from level 2 on: no protocol, "any", or TCP or UDP with neither port bound. TCP with
    // a single bound goes on to the next test, and a protocol such as "icmp" is not caught here.
    if (level >= 2 && (!protocol || *protocol == "any" || ((tcp || udp) && !min && !max)))
        return refusal(level, kAllPortsRefs, kMsgAllPorts);
    // Because of the test above, at least one port bound is set here. Only TCP is compared with
    // the sensitive ports; a UDP rule with a port bound passes.
    if (level >= 3 && tcp) {
        std::string names;
        for (std::string_view name : compliance::sensitive_port_in_range(true, min, max))
            names += (names.empty() ? "" : ", ") + std::string(name);
        // The refusal names each sensitive service the range touches, so a wide range can list
        // several. A range that touches none is allowed, though it is open to everyone.
        if (!names.empty()) {
            return refusal(level, kSensitivePortsRefs,
                           "mở " + names + " ra mọi nguồn (" + (prefix ? *prefix : std::string(kNoPrefix)) +
                               "). Đặt remote_ip_prefix là dải mạng quản trị/VPN, hoặc dùng bastion.");
        }
    }
    return std::nullopt;
}

CompliancePolicy::CompliancePolicy(std::shared_ptr<compliance::ComplianceState> compliance)
    : compliance_(std::move(compliance)) {}

std::optional<std::string> CompliancePolicy::check(std::string_view tool, const json& arguments,
                                                   agent::Risk risk, std::uint64_t change_count) const {
    // Without a compliance state the default level applies, so the rules are still run.
    const std::uint8_t level =
        compliance_ ? compliance::compliance_level(*compliance_) : compliance::kDefaultLevel;
    return compliance_policy_check(level, tool, arguments, risk, change_count);
}

// ---- events ---------------------------------------------------------------------------------------

json agent_event_json(const agent::AgentEvent& event) {
    // One overload for each kind of event: std::visit does not compile while an alternative has
    // none, so a new event must be given its JSON here. The "type" member is what tells the
    // objects apart.
    struct Visitor {
        json operator()(const agent::TextEvent& e) const { return json{{"text", e.text}, {"type", "text"}}; }
        json operator()(const agent::ToolStartEvent& e) const {
            return json{{"id", e.id},
                        {"name", e.name},
                        {"params", e.params},
                        {"risk", agent::risk_name(e.risk)},
                        {"type", "tool_start"}};
        }
        json operator()(const agent::ToolResultEvent& e) const {
            return json{{"content", e.content},
                        {"id", e.id},
                        {"name", e.name},
                        {"ok", e.ok},
                        {"type", "tool_result"}};
        }
        json operator()(const agent::BlockedEvent& e) const {
            return json{{"name", e.name}, {"reason", e.reason}, {"type", "blocked"}};
        }
        json operator()(const agent::ApprovalAskedEvent& e) const {
            return json{{"id", e.id},
                        {"params", e.params},
                        {"quota", e.quota},
                        {"refs", e.refs},
                        {"risk", agent::risk_name(e.risk)},
                        {"tool", e.tool},
                        {"type", "approval_request"}};
        }
    };
    return std::visit(Visitor{}, event);
}

namespace {

// Firing from the destructor covers the normal end, a cancellation and any other exception alike;
// otherwise SessionAgent::finish() could wait forever.
struct FireOnExit {
    Trigger trigger;
    ~FireOnExit() { trigger.fire(); }
};

// Passes every event of `receiver` on to the session's outgoing queue until the channel closes;
// with `tag`, each object gets the member "agent" with that value. It waits for room like any
// producer, so an agent is held back no further than its channel's bound ahead of the page.
asio::awaitable<void> forward_agent_events(agent::EventReceiver receiver, std::shared_ptr<SessionLink> link,
                                           std::optional<std::string> tag, Trigger ended) {
    FireOnExit fire{ended};
    try {
        for (;;) {
            auto receiving = receiver.receive();
            std::optional<agent::AgentEvent> event = co_await std::move(receiving);
            // No event means that the channel is closed and emptied, which is the normal end of
            // the loop.
            if (!event) break;
            json object = agent_event_json(*event);
            if (tag) object["agent"] = *tag;
            auto pushing = link->out.push(std::move(object));
            co_await std::move(pushing);
        }
    } catch (const boost::system::system_error& e) {
        // A stopping daemon cancels the forwarder wherever it waits; any other failure is news.
        if (e.code() != asio::error::operation_aborted) throw;
    }
}

}  // namespace

// ---- the session agent and the end of work --------------------------------------------------------

SessionAgent::SessionAgent(std::shared_ptr<SessionLink> link, AgentSpec spec) {
    const SessionParts& parts = *link->parts;
    // Read once here for the prompt and the approver, which keep this level for the agent's whole
    // life. The policy gets the shared state instead and follows a later change of level.
    const std::uint8_t level = compliance::compliance_level(*parts.compliance);
    agent::EventChannel channel = agent::new_event_channel(kQueueBound);
    // The task gets a copy of forwarded_ that shares its state with the member, so finish() still
    // sees it fire after this object has been moved.
    auto forwarding =
        forward_agent_events(std::move(channel.receiver), link, std::move(spec.tag), forwarded_);
    // Without a group that starts tasks the events go nowhere: the receiver went with the task.
    if (!link->group.spawn(std::move(forwarding))) forwarded_.fire();

    // The approver needs its own copy of the sender to put its questions among the agent's events.
    // It must be made before the sender is moved into the agent below. The agent takes over the
    // approver as well, so dropping the agent releases both senders and lets the channel close.
    auto approver = std::make_shared<const SessionApprover>(link, channel.sender, level);
    agent::AgentConfig config;
    // The prompt is also told whether a cloud backend exists at this moment; it is not rebuilt if
    // that changes during the unit of work.
    config.system_prompt = agent::build_system_prompt(spec.prompt, parts.projects->backend() != nullptr,
                                                      *compliance_prompt_facts(level));
    config.actor = std::move(spec.actor);
    config.source = link->source;
    config.max_iterations = spec.max_iterations;
    config.policy = std::make_shared<const CompliancePolicy>(parts.compliance);
    config.quota = parts.agents->settings().quota;
    config.plan_mode = spec.plan_mode;
    config.auto_trust = false;
    agent_ = std::make_unique<agent::Agent>(agent::new_agent(std::move(config), std::move(spec.provider),
                                                             std::move(spec.tools), std::move(approver),
                                                             parts.audit->log(), std::move(channel.sender)));
}

// Call it once the work is over: agent() dereferences a null pointer afterwards. If the forwarder
// could not be spawned, the constructor has already fired the trigger and the wait ends at once.
asio::awaitable<void> SessionAgent::finish() {
    // Dropping the agent closes its channel; the forwarder then passes on what is left and ends.
    agent_.reset();
    co_await forwarded_.wait();
}

// The tag and the iteration limit keep their defaults, so events of a plain agent carry no "agent"
// member.
AgentSpec plain_agent(const SessionLink& link, std::string_view actor, bool plan_mode) {
    const SessionParts& parts = *link.parts;
    AgentSpec spec;
    spec.prompt = parts.agents->settings().base_prompt;
    spec.actor = std::string(actor);
    spec.plan_mode = plan_mode;
    spec.tools = parts.agents->tools();
    spec.provider = parts.models->provider();
    return spec;
}

// The agent is finished first because its events reach the queue through a separate task; pushing
// the end directly could put "done" ahead of the last tool result. The agent cannot be used after
// this call.
asio::awaitable<void> send_turn_end(SessionAgent& agent, const Result<std::string>& result,
                                    SessionLink& link) {
    auto finishing = agent.finish();
    co_await std::move(finishing);
    json end = result ? json{{"type", "done"}} : error_event(result.error().full());
    auto pushing = link.out.push(std::move(end));
    co_await std::move(pushing);
}

asio::awaitable<void> run_history_turn(SessionAgent agent, std::string text,
                                       std::shared_ptr<SessionLink> link, std::uint64_t generation) {
    // Holds a value before the turn has run; the turn's own result replaces it.
    Result<std::string> result = std::unexpected(Error{std::string(agent::kCancelledResult)});
    {
        // Turns on the same conversation run one after another, since run_turn works on the shared
        // messages. A turn stopped while queued for the lock gives up its wait. The block ends
        // before the turn end is sent, so a slow page does not keep the history locked.
        auto locking = link->history.mutex.lock_cancellable();
        auto guard = co_await std::move(locking);
        // A stopped turn closes its unanswered tool calls inside run_turn, while this lock is held.
        auto turn_op = agent::run_turn(agent.agent(), link->history.messages, std::move(text));
        result = co_await std::move(turn_op);
    }
    // Checked after the lock is released and before anything is sent: a stopped turn must neither
    // put an end on the wire nor clear a busy flag that its successor may hold.
    if (co_await stop_requested()) co_return;
    auto ending = send_turn_end(agent, result, *link);
    co_await std::move(ending);
    // Released last, when the end is already in the outgoing queue, so a unit of work that waits
    // for the flag cannot get its output in before this end.
    link->busy.leave(generation);
}

asio::awaitable<void> run_chat_turn(std::string text, std::shared_ptr<SessionLink> link,
                                    std::uint64_t generation, bool plan_mode) {
    // The agent is built while link is still valid; only the next statement moves link away.
    // Moving the agent into run_history_turn leaves its forwarder running undisturbed.
    SessionAgent turn(link, plain_agent(*link, kActorChat, plan_mode));
    auto run = run_history_turn(std::move(turn), std::move(text), std::move(link), generation);
    co_await std::move(run);
}

}  // namespace vqn::daemon
