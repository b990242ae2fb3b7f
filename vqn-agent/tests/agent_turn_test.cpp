// The turn loop and the dispatch of tool calls through plan mode, the policy, the quota pre-check
// and the approver, with a scripted model; the event channel; cancellation; the demo provider.
#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>
#include <future>

#include "agent_fixtures.hpp"
#include "cloud_fixtures.hpp"
#include "core/files.hpp"
#include "core/json.hpp"
#include "core/task_group.hpp"
#include "core/testing/log_capture.hpp"
#include "core/testing/temp_dir.hpp"
#include "vqn-agent/deploy_plan.hpp"
#include "vqn-llm/demo.hpp"

namespace vqn::agent {
namespace {

namespace asio = boost::asio;
using namespace vqn::agent::testing;
using nalvo::testing::TempDir;

// Merges several lambdas into one visitor for std::visit. The using declaration brings each base's
// call operator into one overload set; without it the calls would be ambiguous between the bases.
// An alternative of the variant that no lambda accepts is a compile error, so a new event type has
// to be given a text in event_text.
template <class... Fs>
struct Overloaded : Fs... {
    using Fs::operator()...;
};

// The expected strings in the tests match this output character by character: one line, no blanks
// between tokens, keys in alphabetical order.
std::string compact(const json& v) {
    return v.dump();
}

// Flattens an event into one comparable string, such as "start:m:medium" or
// "result:m:fail:{"error":"hỏng"}". The asked event ends with the quota outcome shown to the user,
// which reads "null" when no quota applies and {"unknown":"?"} when the quota could not be told.
std::string event_text(const AgentEvent& e) {
    return std::visit(
        Overloaded{
            [](const TextEvent& t) { return "text:" + t.text; },
            [](const ToolStartEvent& t) { return "start:" + t.name + ":" + std::string(risk_name(t.risk)); },
            [](const ToolResultEvent& t) {
                return "result:" + t.name + ":" + (t.ok ? "ok" : "fail") + ":" + compact(t.content);
            },
            [](const BlockedEvent& b) { return "blocked:" + b.name + ":" + b.reason; },
            [](const ApprovalAskedEvent& a) { return "asked:" + a.tool + ":" + compact(a.quota); },
        },
        e);
}

// Gives "tool:decision:ok", then one ":clause+" or ":clause-" for each checklist item, as in
// "m1:approved:true:5.1+". An ok of "null" means the record holds no outcome, either because the
// tool never ran or because its result is unknown. A missing checklist and an empty one give the
// same text, so a test that needs the difference has to read the field itself.
std::string record_text(const AuditRecord& r) {
    std::string out = r.tool + ":" + std::string(decision_name(r.decision)) + ":" +
                      (r.ok ? (*r.ok ? "true" : "false") : "null");
    if (r.checklist) {
        for (const auto& item : *r.checklist) out += ":" + item.clause + (item.checked ? "+" : "-");
    }
    return out;
}

// The id is derived from the name, before the name is moved away. Two calls of one tool in a reply
// therefore share an id; a test that must tell them apart builds its ToolCall by hand.
ToolCall call(std::string name, json arguments = json::object()) {
    std::string id = "c-" + name;
    return ToolCall{std::move(id), std::move(name), std::move(arguments)};
}

// With no body the tool succeeds and answers {"ran":"<name>"}, which is the result the
// expectations look for. A body replaces that answer and may fail or throw.
ToolHandle stub(std::string name, Risk risk, StubTool::Body body = nullptr) {
    return std::make_shared<StubTool>(std::move(name), risk, std::move(body));
}

// The three fields are the ticked checklist, the user's reason and the decision. A refusal without
// a reason makes the turn fall back on its own wording, one text for the model and a shorter one
// for the blocked event.
const ApprovalOutcome kApproved{{}, std::nullopt, true};
const ApprovalOutcome kRefused{{}, std::nullopt, false};

// The input of one run. The defaults describe a turn where nothing stands in the way, so that a
// case names just the gate it is about.
struct Script {
    std::vector<ToolHandle> tools;
    std::vector<ToolCall> calls;  // the model's first reply; its second ends the turn
    bool plan_mode = false;
    bool auto_trust = false;
    // Maps a tool's name to the reason the policy gives; that text reaches both the model and the
    // blocked event.
    std::map<std::string, std::string> refuse;  // the policy's refusals
    QuotaOutcome quota = QuotaNotApplicable{};
    // Outcomes are used in order, and one entry can serve several questions: the case with two
    // high-risk calls lists a single approval and still expects both to be approved.
    std::vector<ApprovalOutcome> approvals = {kApproved};
};

// What one run left behind, seen from each collaborator. Order is kept within a list but not
// between lists, except in events, where the approver and the turn write to the same channel; that
// is how a case proves that the question came before the start.
struct Observed {
    std::vector<std::string> results;  // compact JSON, " !" when the error flag is set
    std::vector<std::string> records;
    std::vector<std::string> events;  // without the final text
    std::vector<std::string> asked;
    // The count is the one the policy was shown at the moment of its check, before the call ran,
    // so a first change reads "m@0" and the next call "m@1".
    std::vector<std::string> policy;  // tool@change count
    std::vector<std::string> quota;
    std::uint64_t change_count = 0;
};

// Runs one whole turn over recording fakes and collects what they saw. The model first asks for
// the scripted calls and then answers "xong". That answer is expected for every script, because a
// refused, failed or unknown call is reported to the model and does not end the turn. A script
// whose turn should end in an error therefore can't be run through here.
Observed run_script(const Script& s) {
    nalvo::core::Runtime runtime(2);
    auto channel = new_event_channel();
    auto provider =
        std::make_shared<ScriptedProvider>(std::vector<Result<LlmReply>>{calls(s.calls), answer("xong")});
    // The approver needs its own sender because the asked events come from it and not from the
    // turn. An approver built without one, as in the stopped delete further down, leaves no asked
    // event even for a high-risk call.
    auto approver = std::make_shared<RecordingApprover>(s.approvals, channel.sender);
    auto policy = std::make_shared<RecordingPolicy>(s.refuse);
    auto quota = std::make_shared<RecordingQuota>(s.quota);
    auto sink = std::make_shared<MemorySink>();
    ToolRegistry registry;
    for (const auto& t : s.tools) registry.register_tool(t);
    AgentConfig config;
    config.plan_mode = s.plan_mode;
    config.auto_trust = s.auto_trust;
    config.policy = policy;
    config.quota = quota;
    Agent agent = new_agent(std::move(config), provider, registry, approver, sink, channel.sender);
    std::vector<ChatMessage> conversation;
    // Blocks until the turn is over, so everything below reads its state without racing it. The
    // turn appends to the conversation in place, which is why the results can be picked out of it
    // afterwards.
    Result<std::string> answer_text = nalvo::testing::run_task(run_turn(agent, conversation, "go"), runtime);
    EXPECT_EQ(answer_text, "xong");

    Observed o;
    for (const auto& m : conversation) {
        // The conversation also holds the user's message and the assistant's entries; they are
        // passed over here.
        if (const auto* r = std::get_if<llm::ToolResultMessage>(&m)) {
            // Each result has to name the call it answers, and the ids made by call() begin with
            // this prefix.
            EXPECT_TRUE(r->tool_call_id.starts_with("c-"));
            o.results.push_back(compact(r->content) + (r->is_error ? " !" : ""));
        }
    }
    for (const auto& r : sink->records()) o.records.push_back(record_text(r));
    for (const auto& e : drain(channel.receiver)) {
        if (!std::holds_alternative<TextEvent>(e)) o.events.push_back(event_text(e));
    }
    for (const auto& r : approver->requests()) o.asked.push_back(r.tool);
    for (const auto& p : policy->calls()) o.policy.push_back(p.tool + "@" + std::to_string(p.change_count));
    o.quota = quota->tools();
    o.change_count = agent.change_count();
    return o;
}

using V = std::vector<std::string>;

// Fixes the order of the gates: tool lookup, plan mode, policy, quota, approval, run. Each case
// lists what every collaborator saw, so a gate that is moved shows up as an entry in a list that
// should be empty, or as one missing from a list that should have it.
TEST(Dispatch, GatesInTheirOrder) {
    // Ten used of a limit of ten and one more needed makes 11, hence over is true. The flag is
    // supplied here, not computed, and the shortfall case checks that the row reaches the model
    // field by field.
    const QuotaRow row{"instances", "Máy ảo", 10, 10, 1, true};
    struct Case {
        const char* why;
        Script script;
        V results, records, events, asked, policy, quota;
    };
    // After the script come results, records, events, asked, policy and quota. An empty list means
    // that step was not reached or was skipped. The change count after "@" shows what counts: in
    // the checklist case m1 runs, so m2 is checked at 1; m2 is refused, so s is still checked at
    // 1. Auto trust skips the question alone: the second m is checked at 1 and its quota is read
    // again, but it is asked about once.
    const Case cases[] = {
        {"an unknown tool: no record, no event, the turn goes on",
         {.calls = {call("x")}},
         {R"({"error":"không có tool 'x'"} !)"},
         {},
         {},
         {},
         {},
         {}},
        {"plan mode refuses a medium call before the policy and the quota",
         {.tools = {stub("m", Risk::Medium)}, .calls = {call("m")}, .plan_mode = true},
         {R"({"error":"plan mode chỉ cho phép đọc; hãy yêu cầu người dùng tắt plan mode"} !)"},
         {"m:blocked_plan_mode:null"},
         {"blocked:m:plan mode chỉ cho phép đọc; hãy yêu cầu người dùng tắt plan mode"},
         {},
         {},
         {}},
        {"a safe call in plan mode still meets the policy",
         {.tools = {stub("s", Risk::Safe)}, .calls = {call("s")}, .plan_mode = true},
         {R"({"ran":"s"})"},
         {"s:auto_safe:true"},
         {"start:s:safe", R"(result:s:ok:{"ran":"s"})"},
         {},
         {"s@0"},
         {}},
        {"the policy refuses: no quota read",
         {.tools = {stub("m", Risk::Medium)}, .calls = {call("m")}, .refuse = {{"m", "cấm"}}},
         {R"({"error":"cấm"} !)"},
         {"m:blocked_policy:null"},
         {"blocked:m:cấm"},
         {},
         {"m@0"},
         {}},
        {"a quota shortfall: exactly error then quota",
         {.tools = {stub("m", Risk::Medium)}, .calls = {call("m")}, .quota = QuotaShortfall{{row}, "thiếu"}},
         {R"({"error":"thiếu","quota":{"reason":"thiếu","rows":[{"key":"instances","label":"Máy ảo","limit":10,"need":1,"over":true,"used":10}]}} !)"},
         {"m:blocked_policy:null"},
         {"blocked:m:thiếu"},
         {},
         {"m@0"},
         {"m"}},
        {"what fits goes to the approver with the call",
         {.tools = {stub("m", Risk::Medium)}, .calls = {call("m")}, .quota = QuotaUnknown{"?"}},
         {R"({"ran":"m"})"},
         {"m:approved:true"},
         {R"(asked:m:{"unknown":"?"})", "start:m:medium", R"(result:m:ok:{"ran":"m"})"},
         {"m"},
         {"m@0"},
         {"m"}},
        {"a safe call is not checked against the quota nor asked about",
         {.tools = {stub("s", Risk::Safe)}, .calls = {call("s")}, .quota = QuotaShortfall{{row}, "thiếu"}},
         {R"({"ran":"s"})"},
         {"s:auto_safe:true"},
         {"start:s:safe", R"(result:s:ok:{"ran":"s"})"},
         {},
         {"s@0"},
         {}},
        {"a high-risk call approved before is asked about again",
         {.tools = {stub("h", Risk::High)}, .calls = {call("h"), call("h")}},
         {R"({"ran":"h"})", R"({"ran":"h"})"},
         {"h:approved:true", "h:approved:true"},
         {"asked:h:null", "start:h:high", R"(result:h:ok:{"ran":"h"})", "asked:h:null", "start:h:high",
          R"(result:h:ok:{"ran":"h"})"},
         {"h", "h"},
         {"h@0", "h@1"},
         {"h", "h"}},
        {"an approved medium call is trusted only with auto trust on",
         {.tools = {stub("m", Risk::Medium)}, .calls = {call("m"), call("m")}},
         {R"({"ran":"m"})", R"({"ran":"m"})"},
         {"m:approved:true", "m:approved:true"},
         {"asked:m:null", "start:m:medium", R"(result:m:ok:{"ran":"m"})", "asked:m:null", "start:m:medium",
          R"(result:m:ok:{"ran":"m"})"},
         {"m", "m"},
         {"m@0", "m@1"},
         {"m", "m"}},
        {"auto trust: the second call runs trusted and still counts",
         {.tools = {stub("m", Risk::Medium)}, .calls = {call("m"), call("m")}, .auto_trust = true},
         {R"({"ran":"m"})", R"({"ran":"m"})"},
         {"m:approved:true", "m:trusted:true"},
         {"asked:m:null", "start:m:medium", R"(result:m:ok:{"ran":"m"})", "start:m:medium",
          R"(result:m:ok:{"ran":"m"})"},
         {"m"},
         {"m@0", "m@1"},
         {"m", "m"}},
        {"refused without a reason",
         {.tools = {stub("m", Risk::Medium)}, .calls = {call("m")}, .approvals = {kRefused}},
         {R"({"error":"người dùng từ chối thao tác này"} !)"},
         {"m:denied:null"},
         {"asked:m:null", "blocked:m:người dùng từ chối"},
         {"m"},
         {"m@0"},
         {"m"}},
        {"refused with a reason: the reason in both",
         {.tools = {stub("m", Risk::Medium)}, .calls = {call("m")}, .approvals = {{{}, "để sau", false}}},
         {R"({"error":"để sau"} !)"},
         {"m:denied:null"},
         {"asked:m:null", "blocked:m:để sau"},
         {"m"},
         {"m@0"},
         {"m"}},
        {"the ticked checklist is in approved and refused records, absent when not asked",
         {.tools = {stub("m1", Risk::Medium), stub("m2", Risk::Medium), stub("s", Risk::Safe)},
          .calls = {call("m1"), call("m2"), call("s")},
          .approvals = {{{{"5.1", true}}, std::nullopt, true}, {{{"5.2", false}}, std::nullopt, false}}},
         {R"({"ran":"m1"})", R"({"error":"người dùng từ chối thao tác này"} !)", R"({"ran":"s"})"},
         {"m1:approved:true:5.1+", "m2:denied:null:5.2-", "s:auto_safe:true"},
         {"asked:m1:null", "start:m1:medium", R"(result:m1:ok:{"ran":"m1"})", "asked:m2:null",
          "blocked:m2:người dùng từ chối", "start:s:safe", R"(result:s:ok:{"ran":"s"})"},
         {"m1", "m2"},
         {"m1@0", "m2@1", "s@1"},
         {"m1", "m2"}},
        {"an approved medium call that fails: asked before it starts, counted, ok false",
         {.tools = {stub("m", Risk::Medium,
                         [](const json&) -> Result<json> { return nalvo::core::fail("hỏng"); })},
          .calls = {call("m")}},
         {R"({"error":"hỏng"} !)"},
         {"m:approved:false"},
         {"asked:m:null", "start:m:medium", R"(result:m:fail:{"error":"hỏng"})"},
         {"m"},
         {"m@0"},
         {"m"}},
        {"arguments of any shape pass the gates",
         {.tools = {stub("m", Risk::Medium), deploy_plan_tool()},
          .calls = {call("m", nullptr), call("m", json::array({1})), call("deploy_plan", "steps")}},
         {R"({"ran":"m"})", R"({"ran":"m"})", R"({"error":"kế hoạch cần ít nhất một bước"} !)"},
         {"m:approved:true", "m:approved:true", "deploy_plan:approved:false"},
         {"asked:m:null", "start:m:medium", R"(result:m:ok:{"ran":"m"})", "asked:m:null", "start:m:medium",
          R"(result:m:ok:{"ran":"m"})", "asked:deploy_plan:null", "start:deploy_plan:medium",
          R"(result:deploy_plan:fail:{"error":"kế hoạch cần ít nhất một bước"})"},
         {"m", "m", "deploy_plan"},
         {"m@0", "m@1", "deploy_plan@2"},
         {"m", "m", "deploy_plan"}},
    };
    for (const auto& c : cases) {
        // Names the case in any failure below, including those raised inside run_script.
        SCOPED_TRACE(c.why);
        const Observed o = run_script(c.script);
        EXPECT_EQ(o.results, c.results);
        EXPECT_EQ(o.records, c.records);
        EXPECT_EQ(o.events, c.events);
        EXPECT_EQ(o.asked, c.asked);
        EXPECT_EQ(o.policy, c.policy);
        EXPECT_EQ(o.quota, c.quota);
    }
}

// An approved plan stands in for the user's answer on later medium calls whose tool it names. It
// does not lift the policy, the quota check or the separate question for a high-risk tool.
TEST(Dispatch, AnApprovedPlanPreApprovesItsWriteSteps) {
    // The last two steps are malformed on purpose: a tool that is a number, and a step that is no
    // object. The plan must still be accepted, with those steps counted and nothing pre-approved
    // by them.
    const json plan = {{"summary", "web"},
                       {"steps",
                        {{{"tool", "network_create"}, {"what", "net"}},
                         {{"tool", "server_create"}, {"what", "vm"}},
                         {{"tool", "server_delete"}, {"what", "old"}},
                         {{"tool", 5}, {"what", "?"}},
                         "not a step"}}};
    // The plan names server_create once but the model calls it twice. Both calls are expected to
    // pass as plan_approved, so the approval goes by tool name and is not used up by the first
    // call.
    Script s{.tools = {deploy_plan_tool(), stub("network_create", Risk::Medium),
                       stub("server_create", Risk::Medium), stub("server_delete", Risk::High)},
             .calls = {call("deploy_plan", plan), call("network_create"), call("server_create"),
                       call("server_create"), call("server_delete")}};
    const Observed o = run_script(s);
    // The step count is the length of the list as sent, malformed entries included: three proper
    // steps and two broken ones give 5.
    EXPECT_EQ(
        o.results.front(),
        R"({"approved":true,"note":"kế hoạch đã được duyệt: thực hiện lần lượt các bước, rủi ro cao vẫn hỏi riêng","steps":5})");
    EXPECT_EQ(o.asked, (V{"deploy_plan", "server_delete"}))
        << "plan steps are not asked; a high-risk step is";
    EXPECT_EQ(o.records, (V{"deploy_plan:approved:true", "network_create:plan_approved:true",
                            "server_create:plan_approved:true", "server_create:plan_approved:true",
                            "server_delete:approved:true"}));
    EXPECT_EQ(o.policy, (V{"deploy_plan@0", "network_create@0", "server_create@0", "server_create@0",
                           "server_delete@0"}))
        << "neither the plan nor its steps count as changes, yet all meet the policy";
    // Pre-approval replaces the question and nothing else, so the quota is read for each of the
    // five calls, the plan's own included.
    EXPECT_EQ(o.quota,
              (V{"deploy_plan", "network_create", "server_create", "server_create", "server_delete"}));
    // The one change is server_delete, which the user approved on its own. If the plan and the
    // three calls it covered had counted too, this would be 5.
    EXPECT_EQ(o.change_count, 1u);

    // A plan that fails pre-approves nothing.
    Script failed{.tools = {deploy_plan_tool(), stub("network_create", Risk::Medium)},
                  .calls = {call("deploy_plan", {{"steps", json::array()}}), call("network_create")}};
    const Observed f = run_script(failed);
    EXPECT_EQ(f.asked, (V{"deploy_plan", "network_create"}));
    // The user did approve this plan; it was the tool that rejected its empty step list.
    // Pre-approval hangs on the plan having run with success, not on the user's yes.
    EXPECT_EQ(f.records, (V{"deploy_plan:approved:false", "network_create:approved:true"}));

    // A refused plan does not run, so it pre-approves nothing either.
    Script refused{.tools = {deploy_plan_tool(), stub("network_create", Risk::Medium)},
                   .calls = {call("deploy_plan", plan), call("network_create")},
                   .approvals = {kRefused, kApproved}};
    // The refusal goes to the plan and the approval to network_create. Being asked about the
    // second call at all is the proof that the plan left nothing behind.
    EXPECT_EQ(run_script(refused).asked, (V{"deploy_plan", "network_create"}));
}

// Keeps a turn's surroundings alive after it ends, so that a test can read the conversation, the
// sink and the events. These pile up over repeated runs, so the tests use a fresh Turn for each
// scenario. The runtime is declared first and is therefore destroyed last.
struct Turn {
    nalvo::core::Runtime runtime{2};
    EventChannel channel = new_event_channel();
    // Null until run() or the test itself sets it, so its calls can be read only after that.
    std::shared_ptr<ScriptedProvider> provider;
    std::shared_ptr<MemorySink> sink = std::make_shared<MemorySink>();
    std::vector<ChatMessage> conversation;

    // Builds a new agent for one turn and waits for its end. The agent is gone on return, so a
    // test that needs its state, or another sink or provider than these, has to build the agent
    // itself.
    Result<std::string> run(
        std::vector<Result<LlmReply>> replies, ToolRegistry tools, AgentConfig config = {},
        std::shared_ptr<const Approver> approver = std::make_shared<RecordingApprover>()) {
        provider = std::make_shared<ScriptedProvider>(std::move(replies));
        Agent agent = new_agent(std::move(config), provider, std::move(tools), std::move(approver), sink,
                                channel.sender);
        return nalvo::testing::run_task(run_turn(agent, conversation, "go"), runtime);
    }
};

// Tools are shared handles, so a test can keep its own copy of one and read its call count after
// the registry has gone into the agent.
ToolRegistry registry_of(std::vector<ToolHandle> tools) {
    ToolRegistry r;
    for (auto& t : tools) r.register_tool(std::move(t));
    return r;
}

TEST(Turn, TextEventsAndAnswers) {
    {
        Turn t;
        EXPECT_EQ(t.run({answer("chào")}, {}), "chào");
        auto events = drain(t.channel.receiver);
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(event_text(events[0]), "text:chào");
        // The user's entry and the model's answer: even a turn without tools leaves both behind
        // for the next one.
        ASSERT_EQ(t.conversation.size(), 2u);
        EXPECT_EQ(std::get<llm::UserMessage>(t.conversation[0]).text, "go");
        EXPECT_EQ(std::get<llm::AssistantMessage>(t.conversation[1]).text, "chào");
    }
    {
        Turn t;
        // An empty reply without calls is still a final answer: the turn succeeds with an empty
        // string and does not ask the model again.
        EXPECT_EQ(t.run({answer("")}, {}), "");
        EXPECT_TRUE(drain(t.channel.receiver).empty()) << "an empty reply sends no text";
    }
    {
        // Text that comes with tool calls is sent before they run.
        Turn t;
        EXPECT_EQ(t.run({calls({call("s")}, "trước"), answer("sau")}, registry_of({stub("s", Risk::Safe)})),
                  "sau");
        V texts;
        for (const auto& e : drain(t.channel.receiver)) texts.push_back(event_text(e));
        EXPECT_EQ(texts, (V{"text:trước", "start:s:safe", R"(result:s:ok:{"ran":"s"})", "text:sau"}));
    }
}

TEST(Turn, TheModelSeesThePromptTheWholeConversationAndThePlanModeTools) {
    Turn t;
    AgentConfig config;
    config.system_prompt = "hệ thống";
    config.plan_mode = true;
    t.conversation.push_back(llm::UserMessage{"earlier"});
    t.conversation.push_back(llm::AssistantMessage{"ok", {}});
    auto tools =
        registry_of({stub("b_safe", Risk::Safe), stub("a_medium", Risk::Medium), stub("a_safe", Risk::Safe)});
    EXPECT_TRUE(t.run({calls({call("b_safe")}), answer("x")}, tools, config));
    const auto seen = t.provider->calls();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].system, "hệ thống");
    // Two earlier entries plus the new "go" make three. The second request adds the assistant's
    // entry with its call and the tool's result, which makes five.
    EXPECT_EQ(seen[0].messages, 3u);
    EXPECT_EQ(seen[1].messages, 5u);
    // a_medium is left out because plan mode offers the model just the tools it may run. The rest
    // come sorted by name, not in the order they were registered, which was b_safe first.
    EXPECT_EQ(seen[0].tools, (V{"a_safe", "b_safe"}));
}

TEST(Turn, IterationLimitAndModelErrors) {
    {
        Turn t;
        auto tool = std::make_shared<StubTool>("s", Risk::Safe);
        // The single scripted reply is given again in each round, so the model never stops asking
        // for the tool and the turn runs into the default limit.
        auto r = t.run({calls({call("s")})}, registry_of({tool}));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message, "vượt quá 50 vòng lặp");
        EXPECT_EQ(t.provider->calls().size(), 50u);
        EXPECT_EQ(tool->call_count(), 50) << "the last reply's calls still run";
        // The conversation ends with a result, so no call is left open and a further turn can
        // build on it.
        EXPECT_TRUE(std::holds_alternative<llm::ToolResultMessage>(t.conversation.back()));
    }
    {
        Turn t;
        AgentConfig config;
        // With no rounds allowed the model is never asked, yet the user's message has already been
        // added: one entry remains.
        config.max_iterations = 0;
        auto r = t.run({answer("never")}, {}, config);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message, "vượt quá 0 vòng lặp");
        EXPECT_TRUE(t.provider->calls().empty());
        EXPECT_EQ(t.conversation.size(), 1u);
    }
    {
        // A model error ends the turn; the calls before it have run and are recorded.
        Turn t;
        auto r =
            t.run({calls({call("s")}), nalvo::core::fail("LLM 500")}, registry_of({stub("s", Risk::Safe)}));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message, "LLM 500");
        EXPECT_EQ(t.sink->records().size(), 1u);
        // The user's message, the assistant's entry and the tool's result. The failed second reply
        // adds nothing.
        EXPECT_EQ(t.conversation.size(), 3u);
    }
    {
        // A sink that fails changes nothing for the turn.
        Turn t;
        t.sink->fail_appends();
        EXPECT_EQ(t.run({calls({call("s")}), answer("ok")}, registry_of({stub("s", Risk::Safe)})), "ok");
    }
}

TEST(Turn, ToolFailuresReachTheModelWholeAndAThrowingToolEndsTheTurnCleanly) {
    {
        // The model needs the cause to change its next call, not only the outer text.
        Turn t;
        auto failing = stub("s", Risk::Safe, [](const json&) -> Result<json> {
            return nalvo::core::fail("không tạo được máy ảo",
                                     nalvo::core::Error{"quota vượt", {"cores 8/8"}});
        });
        EXPECT_EQ(t.run({calls({call("s")}), answer("ok")}, registry_of({failing})), "ok");
        // Index 0 is the user, 1 the assistant's call, 2 its result. The content joins the outer
        // message, its cause and that cause's own detail with ": ", from the outside in.
        const auto& result = std::get<llm::ToolResultMessage>(t.conversation[2]);
        EXPECT_EQ(result.content, (json{{"error", "không tạo được máy ảo: quota vượt: cores 8/8"}}));
        EXPECT_TRUE(result.is_error);
    }
    {
        // A tool that throws is our own fault: the turn ends with its text and the conversation
        // keeps one result per call, ready for the next turn.
        Turn t;
        auto throwing = stub("s", Risk::Safe,
                             [](const json&) -> Result<json> { throw std::runtime_error("tool broke"); });
        // Distinct ids, because the point is that each call gets a result of its own; call() would
        // have named both "c-s".
        const ToolCall first{"c-1", "s", json::object()}, second{"c-2", "s", json::object()};
        auto r = t.run({calls({first, second}), answer("never")}, registry_of({throwing}));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message, "tool broke");
        ASSERT_EQ(t.conversation.size(), 4u);
        // Entries 2 and 3 close the two calls with the cancellation text, even the one whose tool
        // threw. The exception's own text goes to the turn's error alone, and the model is not
        // asked again.
        for (std::size_t i : {2u, 3u}) {
            const auto& closed = std::get<llm::ToolResultMessage>(t.conversation[i]);
            EXPECT_EQ(closed.content, (json{{"error", "đã huỷ"}}));
            EXPECT_TRUE(closed.is_error);
        }
        EXPECT_EQ(t.provider->calls().size(), 1u);
    }
}

TEST(Turn, AFailedAuditAppendIsLoggedWithTheToolsNameNeverItsArguments) {
    // Must exist before the turn starts, or the warning it looks for would be missed.
    nalvo::testing::LogCapture log(nalvo::core::log::Level::Warn);
    Turn t;
    t.sink->fail_appends();
    // The argument's value is a marker that appears nowhere else, so finding it in the warning
    // would mean that arguments leak into the log.
    EXPECT_EQ(t.run({calls({call("s", {{"name", "web-secret-name"}}), call("x")}), answer("ok")},
                    registry_of({stub("s", Risk::Safe)})),
              "ok");
    // One warning for the one record (the unknown tool has none), with the sink's reason.
    const auto warnings = log.messages(kAgentLogTarget);
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_NE(warnings[0].find("s (auto_safe)"), std::string::npos) << warnings[0];
    EXPECT_NE(warnings[0].find("sink down"), std::string::npos) << warnings[0];
    EXPECT_EQ(warnings[0].find("web-secret-name"), std::string::npos) << warnings[0];
}

// A model may send arguments of any size up to the reader's limit; the record keeps the chain
// readable by every reader and still names the arguments by their size and hash.
TEST(Turn, ACallWithTwentyMebibytesOfArgumentsLeavesALogThatVerifies) {
    TempDir dir;
    auto log = AuditLog::open(dir / "audit.jsonl", dir / "audit-anchors.jsonl");
    ASSERT_TRUE(log) << log.error().message;
    // 20 << 20 is 20,971,520 characters for the script alone, before the JSON around it.
    const json big = {{"script", std::string(20u << 20, 'x')}};
    Turn t;
    // The agent is put together by hand because Turn::run always writes to the memory sink, while
    // this test needs the real log on disk. The large call sits between two small ones to show
    // that the chain also holds after it.
    t.provider = std::make_shared<ScriptedProvider>(std::vector<Result<LlmReply>>{
        calls({call("s", {{"n", 1}}), call("s", big), call("s", {{"n", 3}})}), answer("ok")});
    Agent agent = new_agent({}, t.provider, registry_of({stub("s", Risk::Safe)}),
                            std::make_shared<RecordingApprover>(), *log, t.channel.sender);
    EXPECT_EQ(nalvo::testing::run_task(run_turn(agent, t.conversation, "go"), t.runtime), "ok");
    const std::string text = *nalvo::core::read_file(dir / "audit.jsonl");
    // Three records with three anchors: each append has left its own anchor, and the large record
    // breaks neither.
    EXPECT_EQ(verify_audit_chain(text, *nalvo::core::read_file(dir / "audit-anchors.jsonl")),
              (ChainCheck{.verified = 3, .anchors_checked = 3}));
    std::vector<AuditRecord> records;
    // The reader moves this position forward itself and returns nothing at the end of the text,
    // which stops the loop.
    std::size_t pos = 0;
    while (auto line = audit_lines_next(text, pos)) records.push_back(*parse_audit_record(*line));
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[0].params, (json{{"n", 1}}));
    // The stored parameters are a stand-alone summary in place of the script, with the size of the
    // serialized arguments. The neighbours at 0 and 2 keep theirs in full.
    EXPECT_EQ(records[1].params["bytes"], nalvo::core::dump(big).size());
    EXPECT_EQ(records[1].params["omitted"], true);
    EXPECT_EQ(records[2].params, (json{{"n", 3}}));
}

TEST(Turn, AuditRecordsCarryActorSourceAndTheArguments) {
    Turn t;
    AgentConfig config;
    config.actor = "agent";
    config.source = "127.0.0.1:5";
    // A fixed clock makes the timestamp exact, so it can be compared for equality.
    config.clock = [] { return TsMs{42}; };
    EXPECT_TRUE(t.run({calls({call("s", {{"name", "web"}, {"password", "p"}})}), answer("ok")},
                      registry_of({stub("s", Risk::Safe)}), config));
    const auto records = t.sink->records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].actor, "agent");
    EXPECT_EQ(records[0].source, "127.0.0.1:5");
    EXPECT_EQ(records[0].ts_ms, TsMs{42});
    // The value under "password" is replaced before the record is stored, while the harmless
    // argument next to it stays readable.
    EXPECT_EQ(records[0].params, (json{{"name", "web"}, {"password", "[redacted]"}}));
    // A call that nobody was asked about has no checklist at all, as opposed to an empty one.
    EXPECT_FALSE(records[0].checklist);
}

// A tool that drops the turn's receiver while it runs.
TEST(Turn, TheTurnEndsWhenTheReceiverIsGone) {
    Turn t;
    // Replacing the receiver destroys the old one while the turn is still sending. The first
    // call's result, both events of the second call and the final text then have no reader, and
    // the turn must neither fail nor wait. The test thread is blocked in run() meanwhile, so
    // nothing else touches the channel.
    auto drop = stub("s", Risk::Safe, [&t](const json&) -> Result<json> {
        t.channel.receiver = EventReceiver();
        return json(true);
    });
    EXPECT_EQ(t.run({calls({call("s"), call("s")}), answer("ok")}, registry_of({drop})), "ok");
}

// Waits until cancelled, after telling the test it got there.
class StuckApprover final : public Approver {
public:
    // Mutable because ask() is const. A promise can be fulfilled once, so an instance can serve a
    // single question; a second would throw.
    mutable std::promise<void> reached;
    boost::asio::awaitable<ApprovalOutcome> ask(const ApprovalRequest&) const override {
        auto ex = co_await asio::this_coro::executor;
        // This expiry never comes, which leaves cancellation as the way out. The wait then throws,
        // so the outcome after it is not reached and merely completes the function.
        asio::steady_timer never(ex, asio::steady_timer::time_point::max());
        reached.set_value();
        co_await never.async_wait(asio::use_awaitable);
        co_return ApprovalOutcome{};
    }
};

// The three calls are caught in three states: s has finished, h is waiting for the user, m has not
// been looked at. Each must still end up with one result.
TEST(Turn, ACancelledTurnClosesItsUnansweredToolCalls) {
    nalvo::core::Runtime runtime(2);
    auto channel = new_event_channel();
    auto provider = std::make_shared<ScriptedProvider>(
        std::vector<Result<LlmReply>>{calls({call("s"), call("h"), call("m")})});
    auto approver = std::make_shared<StuckApprover>();
    auto reached = approver->reached.get_future();
    Agent agent = new_agent(
        {}, provider, registry_of({stub("s", Risk::Safe), stub("h", Risk::High), stub("m", Risk::Medium)}),
        approver, std::make_shared<MemorySink>(), channel.sender);
    std::vector<ChatMessage> conversation;
    // The turn runs in a task group, as the daemon runs its work, and the group's cancel stops it.
    nalvo::core::TaskGroup group(runtime);
    std::optional<Result<std::string>> outcome;
    // The closure outlives the task: a coroutine lambda reads its captures through it.
    auto body = [&]() -> asio::awaitable<void> {
        auto op = run_turn(agent, conversation, "go");
        outcome = co_await std::move(op);
    };
    group.spawn(body());
    // Once the approver has been reached, s is known to be done. Cancelling earlier could stop the
    // turn before it and change the expected results.
    reached.wait();
    group.cancel();
    // The outcome and the conversation are written on the runtime's threads; joining first makes
    // it valid to read them here.
    group.join_blocking();
    ASSERT_TRUE(outcome) << "the turn ended through its own path, not by an escaping exception";
    const Result<std::string>& r = *outcome;
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "đã huỷ");
    // The user's message, the assistant's entry and three results. The loop below starts at 2 to
    // skip the first two.
    ASSERT_EQ(conversation.size(), 5u);
    V results;
    for (std::size_t i = 2; i < conversation.size(); ++i) {
        const auto& tr = std::get<llm::ToolResultMessage>(conversation[i]);
        results.push_back(tr.tool_call_id + " " + compact(tr.content) + (tr.is_error ? " !" : ""));
    }
    // The finished call keeps its real answer; closing adds results just for the two calls that
    // have none.
    EXPECT_EQ(results,
              (V{R"(c-s {"ran":"s"})", R"(c-h {"error":"đã huỷ"} !)", R"(c-m {"error":"đã huỷ"} !)"}));
}

// The service receives a delete and holds its answer; the turn is stopped while it waits. The
// delete runs to its end there, so the call is recorded as run with its outcome unknown.
TEST(Turn, ACallStoppedAfterItsRequestWasSentIsRecordedWithItsOutcomeUnknown) {
    testing::Cloud cloud;
    auto held = std::make_shared<nalvo::testing::Hold>();
    auto deleted_answer = nalvo::testing::ScriptedAnswer::json(204, "");
    // Holds back the head of the answer, so the client has sent its request but learns nothing of
    // its fate until the hold is released.
    deleted_answer.hold_head = held;
    cloud.peer.on("DELETE", "/compute/servers/vm-1", deleted_answer);
    TempDir dir;
    auto log = AuditLog::open(dir / "audit.jsonl", dir / "audit-anchors.jsonl");
    ASSERT_TRUE(log) << log.error().message;
    auto channel = new_event_channel();
    auto provider = std::make_shared<ScriptedProvider>(std::vector<Result<LlmReply>>{
        calls({ToolCall{"c-del", "server_delete", {{"id", "vm-1"}}}, call("s")}), answer("never")});
    auto safe = std::make_shared<StubTool>("s", Risk::Safe);
    Agent agent =
        new_agent({}, provider, registry_of({testing::tool_named(cloud.client, "server_delete"), safe}),
                  std::make_shared<RecordingApprover>(), *log, channel.sender);
    std::vector<ChatMessage> conversation;
    nalvo::core::TaskGroup group(nalvo::testing::test_runtime());
    std::optional<Result<std::string>> outcome;
    auto body = [&]() -> asio::awaitable<void> {
        auto op = run_turn(agent, conversation, "xoá vm-1");
        outcome = co_await std::move(op);
    };
    group.spawn(body());
    // The cancel has to come after the request has arrived. Before that point the delete could not
    // have happened, and its outcome would not be unknown.
    ASSERT_TRUE(held->wait_reached()) << "the delete never reached the service";
    group.cancel();
    group.join_blocking();
    // Released after the join, so the answer cannot slip in and settle the outcome while the turn
    // is being stopped.
    held->release();

    ASSERT_TRUE(outcome);
    ASSERT_FALSE(*outcome);
    EXPECT_EQ(outcome->error().message, "đã huỷ");
    // One request in total: the interrupted delete is not sent a second time.
    EXPECT_EQ(cloud.seen(), std::vector<std::string>{"DELETE /compute/servers/vm-1"});
    // The model is told the outcome is unknown; the call after it never ran.
    ASSERT_EQ(conversation.size(), 4u);
    const auto& deleted = std::get<llm::ToolResultMessage>(conversation[2]);
    EXPECT_EQ(deleted.content, (json{{"error", "đã huỷ sau khi yêu cầu đã gửi đi: không rõ kết quả"}}));
    EXPECT_TRUE(deleted.is_error);
    EXPECT_EQ(std::get<llm::ToolResultMessage>(conversation[3]).content, (json{{"error", "đã huỷ"}}));
    EXPECT_EQ(safe->call_count(), 0);
    V events;
    for (const auto& e : drain(channel.receiver)) events.push_back(event_text(e));
    // The interrupted call still gets a result event to match its start, while s has neither
    // because it was never begun.
    EXPECT_EQ(
        events,
        (V{"start:server_delete:high",
           R"(result:server_delete:fail:{"error":"đã huỷ sau khi yêu cầu đã gửi đi: không rõ kết quả"})"}));
    // Recorded as approved and run, ok neither true nor false.
    const std::string text = *nalvo::core::read_file(dir / "audit.jsonl");
    auto record = parse_audit_record(text.substr(0, text.find('\n')));
    ASSERT_TRUE(record) << text;
    EXPECT_EQ(record_text(*record), "server_delete:approved:null");
    // The first newline is also the last character, so the file holds one complete line.
    EXPECT_EQ(text.find('\n'), text.size() - 1) << "one record only";
}

TEST(Turn, ClosingUnansweredCallsTouchesOnlyTheLastAssistantEntry) {
    using llm::AssistantMessage;
    using llm::ToolResultMessage;
    using llm::UserMessage;
    // Its calls have the ids "c-a" and "c-b", which the results in the cases refer to.
    const AssistantMessage two{"", {call("a"), call("b")}};
    struct Case {
        const char* why;
        std::vector<ChatMessage> conversation;
        std::size_t added;
    };
    // The last number is how many results must be added. Calls and results are matched by id and
    // not by position: in "all answered" the results come in reverse order and nothing is added. A
    // later user entry ends the search, so the two open calls before it stay as they are.
    const Case cases[] = {
        {"nothing yet", {}, 0},
        {"a user entry last", {UserMessage{"x"}}, 0},
        {"after a user entry the assistant before it is not reopened", {two, UserMessage{"x"}}, 0},
        {"no result yet", {UserMessage{"x"}, two}, 2},
        {"one answered", {UserMessage{"x"}, two, ToolResultMessage{"c-a", 1, false}}, 1},
        {"all answered", {two, ToolResultMessage{"c-b", 1, false}, ToolResultMessage{"c-a", 1, false}}, 0},
        {"an assistant entry without calls", {AssistantMessage{"t", {}}}, 0},
    };
    for (const auto& c : cases) {
        // A copy, because the function appends in place and the original length is needed to find
        // what it added.
        auto conversation = c.conversation;
        EXPECT_EQ(close_unanswered_tool_calls(conversation), c.added) << c.why;
        EXPECT_EQ(conversation.size(), c.conversation.size() + c.added) << c.why;
        for (std::size_t i = c.conversation.size(); i < conversation.size(); ++i) {
            const auto& r = std::get<ToolResultMessage>(conversation[i]);
            EXPECT_EQ(r.content, (json{{"error", "đã huỷ"}}));
            EXPECT_TRUE(r.is_error);
        }
    }
}

TEST(Turn, DemoProviderRunsTheOrdinaryLoop) {
    Turn t;
    auto servers = stub("servers_list", Risk::Safe, [](const json&) -> Result<json> {
        return json::array({{{"name", "a"}}, {{"name", "b"}}});
    });
    nalvo::core::Runtime runtime(2);
    // Built by hand because Turn::run would install a scripted provider. Here the provider picks
    // the tool from the user's text and forms its answer from the tool's result, so the count of 2
    // and the names a and b come from the stub.
    Agent agent = new_agent({}, std::make_shared<llm::DemoProvider>(), registry_of({servers}),
                            std::make_shared<RecordingApprover>(), t.sink, t.channel.sender);
    std::vector<ChatMessage> conversation;
    EXPECT_EQ(nalvo::testing::run_task(run_turn(agent, conversation, "danh sách máy ảo"), runtime),
              "[demo] Có 2 máy ảo: a, b.");
}

TEST(EventChannel, WaitsForEventsAndEndsWithItsSenders) {
    nalvo::core::Runtime runtime(2);
    auto channel = new_event_channel();
    // Shared ownership lets the coroutine keep the receiver alive for as long as it reads.
    auto receiver = std::make_shared<EventReceiver>(std::move(channel.receiver));
    auto got = asio::co_spawn(
        runtime.executor(),
        [receiver]() -> asio::awaitable<V> {
            V out;
            while (true) {
                auto op = receiver->receive();
                std::optional<AgentEvent> e = co_await std::move(op);
                // No event means the stream has ended: the senders are gone and nothing is left to
                // read.
                if (!e) break;
                out.push_back(event_text(*e));
            }
            co_return out;
        },
        asio::use_future);
    {
        // At the end of this block the thread is joined first and then the copy is dropped, so the
        // channel's own sender is the last one left. If another survived, the reader would never
        // finish and got.get() would hang.
        EventSender copy = channel.sender;
        std::jthread other([copy] { copy.send(TextEvent{"b"}); });
        channel.sender.send(TextEvent{"a"});
    }
    channel.sender = EventSender();  // the last sender gone ends the stream
    V texts = got.get();
    // The two sends come from different threads, so their order is not fixed.
    std::sort(texts.begin(), texts.end());
    EXPECT_EQ(texts, (V{"text:a", "text:b"}));

    // Sends after the receiver is gone are dropped without effect.
    auto second = new_event_channel();
    second.receiver = EventReceiver();
    second.sender.send(TextEvent{"lost"});
}

TEST(EventChannel, ACancelledReceiveEndsItsWait) {
    // One thread, so the receive and the cancel posted after it run one after the other. A
    // cancellation signal must not be emitted while another thread works on its slot.
    nalvo::core::Runtime runtime(1);
    auto channel = new_event_channel();
    asio::cancellation_signal cancel;
    auto waiting = asio::co_spawn(runtime.executor(), channel.receiver.receive(),
                                  asio::bind_cancellation_slot(cancel.slot(), asio::use_future));
    // Terminal is the kind of cancellation a spawned coroutine reacts to by default.
    asio::post(runtime.executor(), [&] { cancel.emit(asio::cancellation_type::terminal); });
    EXPECT_THROW(waiting.get(), boost::system::system_error);
    // The cancelled wait must leave the channel usable: an event sent afterwards is queued and can
    // be taken by the same receiver.
    channel.sender.send(TextEvent{"after"});
    EXPECT_TRUE(channel.receiver.try_receive());
}

}  // namespace
}  // namespace vqn::agent
