// Team runs over the real websocket: the formation's checks, the waves, the user's decision and
// what each role agent is given.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>

#include "ws_fixture.hpp"

namespace vqn::daemon::testing {
namespace {

using nalvo::core::Trigger;

// One scripted model per role (the lead included), picked by the system prompt the agent is
// given; records the tools each role was offered and can fail a role's every call.
class RoleModel final : public llm::LlmProvider {
public:
    // The first mark found in the system prompt decides the role, so the order counts if a prompt
    // ever contains two of them. A prompt without a mark belongs to "?". Rewording a role's system
    // prompt so that its mark disappears would send that role's calls to the wrong script.
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 5> kMarks = {{
        {"lead", "agent điều phối"},
        {"designer", "kiến trúc sư hạ tầng"},
        {"deployer", "kỹ sư triển khai"},
        {"monitor", "kỹ sư giám sát"},
        {"auditor", "kiểm toán viên"},
    }};

    // The map is filled at construction and not changed afterwards, so no lock is taken for it. An
    // unknown id throws from at().
    ScriptModel& role(const std::string& id) { return *models_.at(id); }
    // Applies to the role's calls from now on. Such a call is recorded but does not reach the
    // role's ScriptModel, so that model's calls() does not grow.
    void fail(const std::string& id) {
        std::lock_guard lock(mutex_);
        failing_.insert(id);
    }
    // The tools of the role's latest call, since each call overwrites the entry. A role that has
    // not called yet gives an empty list, the same as one that was offered nothing, so check that
    // it ran before relying on an absence.
    std::vector<std::string> offered(const std::string& id) const {
        std::lock_guard lock(mutex_);
        auto it = offered_.find(id);
        return it == offered_.end() ? std::vector<std::string>{} : it->second;
    }
    std::vector<std::string> order() const {
        std::lock_guard lock(mutex_);
        return order_;
    }

    boost::asio::awaitable<Result<llm::LlmReply>> chat(
        const std::string& system, const std::vector<llm::ChatMessage>& messages,
        const std::vector<llm::ToolSpec>& tools) const override {
        std::string id = "?";
        for (auto [name, mark] : kMarks) {
            if (system.find(mark) != std::string::npos) {
                id = std::string(name);
                break;
            }
        }
        bool failing = false;
        {
            // Parallel jobs can call in at the same time, so the records are made under the lock.
            // The block ends before the co_await below: a mutex held over a suspension would stall
            // the other roles and might be unlocked on another thread.
            std::lock_guard lock(mutex_);
            std::vector<std::string> names;
            for (const auto& t : tools) names.push_back(t.name);
            offered_[id] = names;
            order_.push_back(id);
            failing = failing_.contains(id);
        }
        // An error result, not an exception, so the daemon sees an ordinary failed model call with
        // this text.
        if (failing) co_return std::unexpected(Error{"mô hình lỗi"});
        auto answer = models_.at(id)->chat(system, messages, tools);
        co_return co_await std::move(answer);
    }

private:
    // Every agent that is no team member (a plain chat) answers from "?".
    std::map<std::string, std::unique_ptr<ScriptModel>> models_ = [] {
        std::map<std::string, std::unique_ptr<ScriptModel>> m;
        // "?" has to be in the list: chat() looks its model up with at(), which would throw for an
        // agent without a mark.
        for (const char* id : {"?", "lead", "designer", "deployer", "monitor", "auditor"})
            m[id] = std::make_unique<ScriptModel>();
        return m;
    }();
    // These are mutable because chat() is const in the provider interface and still has to record.
    mutable std::mutex mutex_;
    mutable std::set<std::string> failing_;
    mutable std::map<std::string, std::vector<std::string>> offered_;
    mutable std::vector<std::string> order_;
};

// A daemon whose switchable provider answers from RoleModel, with a client already in team mode.
// Members are destroyed in reverse order, so the client goes before the daemon it is connected to.
struct TeamDaemon {
    WsDaemon d;
    std::shared_ptr<RoleModel> roles = std::make_shared<RoleModel>();
    std::unique_ptr<WsClient> c;

    TeamDaemon() {
        // Swapped in before the client connects, so the first chat already reaches the scripted
        // models.
        d.parts().models->provider()->replace(roles);
        c = d.connect();
        send(*c, json{{"type", "team_mode"}, {"on", true}});
        // Waits for the daemon to confirm the mode. A test can then send its chat at once and know
        // it is handled as a team run.
        until(*c, "team_mode");
    }
    ScriptModel& lead() { return roles->role("lead"); }
    // Two replies cover a whole run: the first call proposes the formation, and the second, made
    // once the tool result is in, gives the closing text.
    void propose(json formation) {
        lead().script(
            {call_tool("c1", "propose_team", json{{"formation", std::move(formation)}}), say("tổng hợp")});
    }
    // The content of the lead's last tool result, as the model was shown it.
    json lead_result() {
        // Each entry of seen() is the message list of one call. The proposal came from call 0, so
        // its result is the last message of call 1.
        const auto seen = lead().seen();
        // EXPECT and a null return instead of ASSERT, which cannot be used in a function that
        // returns a value.
        EXPECT_GE(seen.size(), 2u);
        if (seen.size() < 2) return nullptr;
        return std::get<llm::ToolResultMessage>(seen[1].back()).content;
    }
};

// `after` holds 1-based positions in the formation, so {1} means the first job. When it is null
// the member is left out altogether, which is how a lead would send a job without prerequisites.
json job(std::string agent, std::string task, json after = nullptr) {
    json j{{"agent", std::move(agent)}, {"task", std::move(task)}};
    if (!after.is_null()) j["after"] = std::move(after);
    return j;
}

// Together these four make three waves: the designer, then the deployer after job 1, then the
// monitor and the auditor, both after job 2. The numbers only hold if the jobs are listed in this
// order.
const json kDesign = job("designer", "thiết kế");
const json kDeploy = job("deployer", "triển khai", {1});
const json kMonitor = job("monitor", "giám sát", {2});
const json kAudit = job("auditor", "kiểm toán", {2});

// Keeps the order of arrival, which the tests rely on. An event without a type counts as "" and is
// passed over.
std::vector<json> of_type(const std::vector<json>& events, const std::string& type) {
    std::vector<json> out;
    for (const auto& e : events)
        if (e.value("type", "") == type) out.push_back(e);
    return out;
}

TEST(TeamFormation, ABadFormationIsTheLeadsToolErrorAndNothingWaits) {
    const std::string after_msg = "`after` chỉ được trỏ tới việc đứng trước";
    struct Case {
        std::string name;
        json arguments;
        std::string error;
    };
    // The range in an `after` message runs from 1 to the job's own position minus one. Job 2 may
    // name only job 1, so both 2 and 0 are refused with "1 đến 1"; for job 1 the range is "1 đến
    // 0", which allows nothing. Role names are compared with their case, so "Designer" is no
    // agent.
    const std::vector<Case> cases = {
        {"absent", json::object(), "cần formation: danh sách ít nhất một việc"},
        {"object", json{{"formation", json::object()}}, "cần formation: danh sách ít nhất một việc"},
        {"empty", json{{"formation", json::array()}}, "cần formation: danh sách ít nhất một việc"},
        // Five bad jobs: the count is judged before any job is read.
        {"five", json{{"formation", json::array({1, 2, 3, 4, 5})}}, "tối đa 4 việc (mỗi agent một việc)"},
        {"role case", json{{"formation", {job("Designer", "t")}}},
         "việc 1: agent không hợp lệ (designer | deployer | monitor | auditor)"},
        {"twice", json{{"formation", {job("designer", "a"), job("designer", "b")}}},
         "agent designer xuất hiện hai lần: gộp thành một việc"},
        {"blank task", json{{"formation", {job("designer", "  ")}}}, "việc 1: thiếu task"},
        {"after itself", json{{"formation", {kDesign, job("deployer", "t", {2})}}},
         "việc 2: " + after_msg + " (số từ 1 đến 1)"},
        {"after zero", json{{"formation", {kDesign, job("deployer", "t", {0})}}},
         "việc 2: " + after_msg + " (số từ 1 đến 1)"},
        {"first after", json{{"formation", {job("designer", "t", {1})}}},
         "việc 1: " + after_msg + " (số từ 1 đến 0)"},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        TeamDaemon t;
        t.lead().script({call_tool("c1", "propose_team", tc.arguments), say("ok")});
        send(*t.c, chat("làm"));
        // No decision is sent in this test. Reaching `done` therefore shows that a refused
        // formation does not leave the run waiting for the user.
        const auto events = until(*t.c, "done");
        EXPECT_TRUE(of_type(events, "team_proposal").empty());
        const auto results = of_type(events, "tool_result");
        ASSERT_EQ(results.size(), 1u);
        EXPECT_EQ(results[0]["agent"], "lead");
        EXPECT_EQ(results[0]["ok"], false);
        EXPECT_EQ(results[0]["content"], json({{"error", tc.error}}));
    }
}

TEST(TeamFormation, AfterThatIsNoListMeansNoPrerequisitesAndRepeatsAreKept) {
    TeamDaemon t;
    // The second job has the string "1" where a list belongs, and that is read as no
    // prerequisites, not as an error. Its task is trimmed to "t". The repeated {1, 1} is passed on
    // as it is.
    t.propose({kDesign, job("deployer", "  t  ", "1"), job("monitor", "m", {1, 1})});
    send(*t.c, chat("làm"));
    const auto events = until(*t.c, "team_proposal");
    const json& proposal = events.back();
    EXPECT_EQ(proposal["id"], "tp-1");
    EXPECT_EQ(proposal["formation"], json::parse(R"([
        {"after": [], "agent": "designer", "label": "Thiết kế", "task": "thiết kế", "writes": false},
        {"after": [], "agent": "deployer", "label": "Triển khai", "task": "t", "writes": true},
        {"after": [1, 1], "agent": "monitor", "label": "Giám sát", "task": "m", "writes": false}])"));
    // The proposal holds the run until it is answered, so it is rejected to let the run end before
    // the fixture is torn down.
    send(*t.c, json{{"type", "team_decision"}, {"id", "tp-1"}, {"decision", "reject"}});
    until(*t.c, "done");
}

// Reads events until `done`, releasing the monitor and the auditor once both have started.
std::vector<json> run_holding_last_wave(TeamDaemon& t, Trigger& monitor, Trigger& auditor) {
    std::vector<json> events;
    // Makes the release happen once, although the condition stays true for all the events that
    // follow.
    bool released = false;
    std::set<std::string> running;
    for (;;) {
        auto e = t.c->next_json();
        // If the last two jobs ran one after the other, the second would not start while the first
        // is held. The events would then dry up and the test would fail here, so getting past this
        // point is itself proof that they overlap.
        if (!e) {
            ADD_FAILURE() << "no done";
            return events;
        }
        events.push_back(*e);
        if ((*e)["type"] == "agent_state" && (*e)["state"] == "running") running.insert((*e)["agent"]);
        if (!released && running.contains("monitor") && running.contains("auditor")) {
            released = true;
            monitor.fire();
            auditor.fire();
        }
        // An error ends the run as well, so the loop stops there too and the caller's checks show
        // what is missing.
        if ((*e)["type"] == "done" || (*e)["type"] == "error") return events;
    }
}

// Flattens the states to "agent:state" in the order they arrived, so that a whole run compares as
// one list.
std::vector<std::string> state_changes(const std::vector<json>& events) {
    std::vector<std::string> out;
    for (const auto& e : of_type(events, "agent_state"))
        out.push_back(e["agent"].get<std::string>() + ":" + e["state"].get<std::string>());
    return out;
}

TEST(TeamWaves, ParallelRunsThreeWavesTheLastTwoJobsTogether) {
    TeamDaemon t;
    Trigger monitor_hold, auditor_hold;
    t.roles->role("designer").script({say("d xong")});
    t.roles->role("deployer").script({say("p xong")});
    Scripted m = say("m xong");
    // The job's answer waits on the trigger. The helper fires the test's own Trigger and not this
    // copy, so the two have to share their state.
    m.hold = monitor_hold;
    Scripted a = say("a xong");
    a.hold = auditor_hold;
    t.roles->role("monitor").script({m});
    t.roles->role("auditor").script({a});
    t.propose({kDesign, kDeploy, kMonitor, kAudit});
    send(*t.c, chat("làm"));
    until(*t.c, "team_proposal");
    send(*t.c,
         json{{"type", "team_decision"}, {"id", "tp-1"}, {"decision", "approve"}, {"mode", "parallel"}});
    const auto events = run_holding_last_wave(t, monitor_hold, auditor_hold);
    const auto changes = state_changes(events);
    // Four jobs with a running and a done state each. It is an ASSERT because the ranges below
    // take up to the sixth entry.
    ASSERT_EQ(changes.size(), 8u);
    // The first two waves have one job each, so their order is fixed. Inside the third wave either
    // job may start first, hence the set, and the order in which the two end is not checked.
    EXPECT_EQ(
        std::vector<std::string>(changes.begin(), changes.begin() + 4),
        (std::vector<std::string>{"designer:running", "designer:done", "deployer:running", "deployer:done"}));
    // Both last jobs start before either ends.
    std::set<std::string> third(changes.begin() + 4, changes.begin() + 6);
    EXPECT_EQ(third, (std::set<std::string>{"monitor:running", "auditor:running"}));

    const json result = t.lead_result();
    EXPECT_EQ(result["approved"], true);
    EXPECT_EQ(result["mode"], "parallel");
    EXPECT_EQ(result["instruction"],
              "Tổng hợp kết quả của các agent cho người dùng; nêu việc nào cần họ duyệt hoặc quyết định.");
    std::vector<std::string> answers;
    for (const auto& r : result["results"])
        answers.push_back(r["agent"].get<std::string>() + "=" + r["result"].get<std::string>());
    // The results are in formation order, whichever job finished first, so the lead can match them
    // to its proposal.
    EXPECT_EQ(answers, (std::vector<std::string>{"designer=d xong", "deployer=p xong", "monitor=m xong",
                                                 "auditor=a xong"}));
    // The deployer was told what the designer found.
    const auto deployer_seen = t.roles->role("deployer").seen();
    ASSERT_FALSE(deployer_seen.empty());
    // The prompt is the job's own task, a blank line, a heading and one line per prerequisite,
    // which names it by its label ("Thiết kế") and not by its agent id.
    EXPECT_EQ(std::get<llm::UserMessage>(deployer_seen[0][0]).text,
              "triển khai\n\nKết quả từ các bước trước:\n- Thiết kế: d xong\n");
}

// The same formation as in the parallel test. The difference is in the last two jobs: they share a
// prerequisite and could run together, but here the auditor starts only after the monitor is done.
TEST(TeamWaves, SequentialRunsEveryJobAloneInFormationOrder) {
    TeamDaemon t;
    t.propose({kDesign, kDeploy, kMonitor, kAudit});
    send(*t.c, chat("làm"));
    until(*t.c, "team_proposal");
    send(*t.c,
         json{{"type", "team_decision"}, {"id", "tp-1"}, {"decision", "approve"}, {"mode", "sequential"}});
    const auto changes = state_changes(until(*t.c, "done"));
    EXPECT_EQ(changes, (std::vector<std::string>{"designer:running", "designer:done", "deployer:running",
                                                 "deployer:done", "monitor:running", "monitor:done",
                                                 "auditor:running", "auditor:done"}));
    EXPECT_EQ(t.lead_result()["mode"], "sequential");
}

TEST(TeamWaves, AFailedJobSkipsEveryJobThatDependsOnIt) {
    TeamDaemon t;
    // Only the first job fails by itself. The deployer names it directly, while the monitor and
    // the auditor name only the deployer, so the test covers the skip being passed along the
    // chain.
    t.roles->fail("designer");
    t.propose({kDesign, kDeploy, kMonitor, kAudit});
    send(*t.c, chat("làm"));
    until(*t.c, "team_proposal");
    send(*t.c, json{{"type", "team_decision"}, {"id", "tp-1"}, {"decision", "approve"}});
    const auto events = until(*t.c, "done");
    const std::string skip = "Bỏ qua vì một bước phụ thuộc đã thất bại";
    for (const auto& e : of_type(events, "agent_state")) {
        // The designer did run and has states of its own. For the other three `error` is the only
        // state allowed, so a skipped job may not show up as running first.
        if (e["agent"] == "designer") continue;
        EXPECT_EQ(e["state"], "error");
        EXPECT_EQ(e["result"], skip);
    }
    EXPECT_EQ(t.roles->role("deployer").calls(), 0u);
    const json result = t.lead_result();
    // `approved` records the user's decision, not the outcome, so it stays true even though all
    // four jobs ended badly. The outcome is in each job's ok and result.
    EXPECT_EQ(result["approved"], true);
    ASSERT_EQ(result["results"].size(), 4u);
    EXPECT_EQ(result["results"][0]["ok"], false);
    EXPECT_EQ(result["results"][0]["result"], "mô hình lỗi");
    for (int i = 1; i < 4; ++i) EXPECT_EQ(result["results"][i]["result"], skip);
}

TEST(TeamDecision, RepliesOtherThanApproveRejectWithTrimmedFeedback) {
    struct Case {
        json decision;
        json feedback;
    };
    // Only the exact word "approve" approves; with a capital it is a rejection. Feedback is
    // trimmed, " gọn hơn " becoming "gọn hơn", and feedback that is blank or absent reaches the
    // lead as null.
    const std::vector<Case> cases = {
        {json{{"decision", "Approve"}, {"feedback", " gọn hơn "}}, "gọn hơn"},
        {json{{"decision", "reject"}, {"feedback", "  "}}, nullptr},
        {json{{"decision", "reject"}}, nullptr},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.decision.dump());
        TeamDaemon t;
        t.propose({kDesign});
        send(*t.c, chat("làm"));
        until(*t.c, "team_proposal");
        // The cases are const, so the type and the id are added to a copy.
        json msg = tc.decision;
        msg["type"] = "team_decision";
        msg["id"] = "tp-1";
        send(*t.c, msg);
        const auto events = until(*t.c, "done");
        // After a rejection no job may start: no agent changes state and the designer's model is
        // not called.
        EXPECT_TRUE(of_type(events, "agent_state").empty());
        const json result = t.lead_result();
        EXPECT_EQ(result["approved"], false);
        EXPECT_EQ(result["feedback"], tc.feedback);
        EXPECT_EQ(t.roles->role("designer").calls(), 0u);
    }
}

// The mode is compared exactly, so "Sequential" with a capital falls back to parallel.
TEST(TeamDecision, SequentialIsTheOnlyModeThatIsNotParallel) {
    TeamDaemon t;
    t.propose({kDesign});
    send(*t.c, chat("làm"));
    until(*t.c, "team_proposal");
    send(*t.c,
         json{{"type", "team_decision"}, {"id", "tp-1"}, {"decision", "approve"}, {"mode", "Sequential"}});
    until(*t.c, "done");
    EXPECT_EQ(t.lead_result()["mode"], "parallel");
}

TEST(TeamDecision, NoAnswerWithinTheLimitIsARejectionAndANewProposalGetsANewId) {
    TeamDaemon t;
    // Three replies: two proposals and a closing text. The second proposal doubles as the signal
    // that the first wait has run out.
    t.lead().script({call_tool("c1", "propose_team", json{{"formation", {kDesign}}}),
                     call_tool("c2", "propose_team", json{{"formation", {kDesign}}}), say("thôi")});
    // Counted before the chat, so that the wait below can tell a pause added since from those that
    // were there already.
    const std::size_t paused = t.d.timing->sleeping();
    send(*t.c, chat("làm"));
    until(*t.c, "team_proposal");
    // The proposal is sent before its wait begins: advance only once a pause is under way. The
    // daemon's own pauses (the connection's watchdog, the sampler) come and go beside it, so the one
    // seen may be another: the clock moves on until the wait has run out, which the next proposal
    // shows.
    ASSERT_TRUE(t.d.timing->wait_sleeping(paused + 1));
    std::optional<std::vector<json>> events;
    // Each round moves the stepped clock by 600 seconds and then gives the daemon up to 2 seconds
    // to send the second proposal. The bound of ten rounds turns a wait that does not end into a
    // failure and not a hang.
    for (int round = 0; round < 10 && !events; ++round) {
        t.d.timing->advance(std::chrono::seconds(600));
        events = t.c->until_type("team_proposal", std::chrono::seconds(2));
    }
    ASSERT_TRUE(events) << "no second proposal";
    EXPECT_EQ(events->back()["id"], "tp-2");
    const auto seen = t.lead().seen();
    ASSERT_GE(seen.size(), 2u);
    // The lead's second call carries the result of the first proposal. A timeout has the same form
    // as a rejection by the user, with a fixed text in place of the feedback, so the lead needs no
    // separate case for it.
    const json result = std::get<llm::ToolResultMessage>(seen[1].back()).content;
    EXPECT_EQ(result["approved"], false);
    EXPECT_EQ(result["feedback"], "không nhận được quyết định của người dùng (đã dừng hoặc ngắt kết nối)");
    // The new id has to be used here; tp-1 belonged to the proposal that has already ended.
    send(*t.c, json{{"type", "team_decision"}, {"id", "tp-2"}, {"decision", "reject"}});
    until(*t.c, "done");
}

TEST(TeamDecision, CancelMidWaveEndsEveryJobAndTheLeadIsNotCalledAgain) {
    TeamDaemon t;
    Trigger hold_m, hold_a;
    Scripted m = say("m");
    m.hold = hold_m;
    Scripted a = say("a");
    a.hold = hold_a;
    t.roles->role("monitor").script({m});
    t.roles->role("auditor").script({a});
    // Neither job has prerequisites, so both belong to the first wave and are held at the same
    // time.
    t.propose({job("monitor", "giám sát"), job("auditor", "kiểm toán")});
    send(*t.c, chat("làm"));
    until(*t.c, "team_proposal");
    send(*t.c, json{{"type", "team_decision"}, {"id", "tp-1"}, {"decision", "approve"}});
    // Waits for the calls themselves, not for a state event, so the cancel arrives while both
    // models are being waited on.
    ASSERT_TRUE(wait_until(
        [&] { return t.roles->role("monitor").calls() == 1 && t.roles->role("auditor").calls() == 1; }));
    send(*t.c, json{{"type", "cancel"}});
    const auto events = until(*t.c, "cancelled");
    std::vector<std::string> idle;
    for (const auto& e : of_type(events, "agent_state"))
        if (e["state"] == "idle") idle.push_back(e["agent"]);
    // All four roles are set to idle, in this fixed order, including the designer and the
    // deployer, which had no job in this run.
    EXPECT_EQ(idle, (std::vector<std::string>{"designer", "deployer", "monitor", "auditor"}));
    // The held answers are released only after the cancel. They are late now, and the events
    // collected next must contain neither a `done` nor a state change caused by them.
    hold_m.fire();
    hold_a.fire();
    const auto after = settle(*t.c);
    EXPECT_TRUE(of_type(after, "done").empty());
    EXPECT_TRUE(of_type(after, "agent_state").empty());
    // The one call is the proposal. A second would mean that the cancelled run went back to the
    // lead for a summary.
    EXPECT_EQ(t.lead().calls(), 1u);
}

TEST(TeamDecision, ParallelJobsAskAtOnceAndAreAnsweredInAnyOrder) {
    TeamDaemon t;
    // A listing that needs approval, so that two read-only roles both ask.
    t.d.add_tool(stand_in("servers_list", agent::Risk::Medium));
    t.roles->role("monitor").script({call_tool("m1", "servers_list"), say("m")});
    t.roles->role("auditor").script({call_tool("a1", "servers_list"), say("a")});
    t.propose({job("monitor", "giám sát"), job("auditor", "kiểm toán")});
    send(*t.c, chat("làm"));
    until(*t.c, "team_proposal");
    send(*t.c, json{{"type", "team_decision"}, {"id", "tp-1"}, {"decision", "approve"}});
    std::map<std::string, std::string> asked;  // role -> approval id
    // Nothing is answered until both requests are in, so the two approvals are pending together.
    // If the jobs asked in turn, the second request would not come and the ASSERT would end the
    // test.
    while (asked.size() < 2) {
        auto e = t.c->next_json();
        ASSERT_TRUE(e);
        // Filed by role, because the requests may arrive in either order.
        if ((*e)["type"] == "approval_request") asked[(*e)["agent"]] = (*e)["id"];
    }
    EXPECT_NE(asked["monitor"], asked["auditor"]);
    // The auditor is answered first, whichever asked first, so an approval has to be matched by
    // its id and not by its place in a queue.
    send(*t.c, json{{"type", "approval"}, {"id", asked["auditor"]}, {"allow", false}});
    send(*t.c, json{{"type", "approval"}, {"id", asked["monitor"]}, {"allow", true}});
    until(*t.c, "done");
    // Each answer reached its own job: the refused call came back to the auditor as an error.
    auto last_result = [&](const std::string& role) {
        const auto seen = t.roles->role(role).seen();
        EXPECT_EQ(seen.size(), 2u) << role;
        // As with the lead, the second call ends with the result of the tool the first one asked
        // for. When it is missing, an empty message is returned, since a lambda with a result
        // cannot use ASSERT.
        return seen.size() < 2 ? llm::ToolResultMessage{} : std::get<llm::ToolResultMessage>(seen[1].back());
    };
    EXPECT_FALSE(last_result("monitor").is_error);
    EXPECT_TRUE(last_result("auditor").is_error);
    EXPECT_EQ(t.lead_result()["results"][0]["ok"], true);
    // A refused tool call does not fail the job: the auditor was told of the refusal, still gave
    // its final text, and so counts as ok.
    EXPECT_EQ(t.lead_result()["results"][1]["ok"], true);
}

TEST(TeamRoles, AgentTaskGivesTheRoleItsToolsTagsItsEventsAndNoHistory) {
    TeamDaemon t;
    // The fixture turns team mode on. It is turned off here to show that agent_task works without
    // it, and so that the chat that follows is a plain one.
    send(*t.c, json{{"type", "team_mode"}, {"on", false}});
    until(*t.c, "team_mode");
    // A plain chat fills the conversation that the role must not see.
    send(*t.c, chat("trước"));
    until(*t.c, "done");
    t.roles->role("monitor").script({call_tool("m1", "metrics_snapshot"), say("ổn")});
    send(*t.c, json{{"type", "agent_task"}, {"agent", "monitor"}, {"text", "xem chỉ số"}});
    const auto events = until(*t.c, "done");
    for (const auto& e : events) {
        // `done` is left out of the check; all other events of the task must carry the role.
        if (e["type"] == "done") continue;
        EXPECT_EQ(e["agent"], "monitor") << e.dump();
    }
    const auto changes = state_changes(events);
    EXPECT_EQ(changes, (std::vector<std::string>{"monitor:running", "monitor:done"}));
    const auto results = of_type(events, "tool_result");
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0]["ok"], true);
    EXPECT_TRUE(results[0]["content"].contains("history"));
    const auto seen = t.roles->role("monitor").seen();
    ASSERT_FALSE(seen.empty());
    // One message, the task text itself. The earlier chat, both the question and its answer, must
    // not be there.
    ASSERT_EQ(seen[0].size(), 1u);
    EXPECT_EQ(std::get<llm::UserMessage>(seen[0][0]).text, "xem chỉ số");

    // Offered: the allowlist less what this daemon (service mode) lacks.
    const auto names = t.d.parts().agents->tools().names();
    // Only a lookup set: each tool offered must be one the daemon has, except metrics_snapshot,
    // which is let through by name.
    const std::set<std::string> daemon_tools(names.begin(), names.end());
    auto offered = t.roles->offered("monitor");
    EXPECT_TRUE(std::ranges::is_sorted(offered));
    EXPECT_NE(std::ranges::find(offered, "metrics_snapshot"), offered.end());
    // audit_recent is not on the monitor's list, although the monitor is one of the roles that
    // only read.
    EXPECT_EQ(std::ranges::find(offered, "audit_recent"), offered.end());
    for (const auto& name : offered)
        EXPECT_TRUE(name == "metrics_snapshot" || daemon_tools.contains(name)) << name;
}

TEST(TeamRoles, TheDeployerLacksWhatServiceModeRemovesAndStopsAtItsOwnIterationLimit) {
    TeamDaemon t;
    std::vector<Scripted> loop;
    // One reply more than the limit of 150, so the run is ended by the limit and not by a script
    // that has run out. Each call gets an id of its own, l0 to l150.
    for (int i = 0; i < 151; ++i) loop.push_back(call_tool("l" + std::to_string(i), "servers_list"));
    t.roles->role("deployer").script(loop);
    send(*t.c, json{{"type", "agent_task"}, {"agent", "deployer"}, {"text", "lặp"}});
    const auto events = until(*t.c, "error");
    EXPECT_NE(events.back()["message"].get<std::string>().find("vượt quá 150 vòng lặp"), std::string::npos);
    // The limit counts model calls: 150 are made and the next is not.
    EXPECT_EQ(t.roles->role("deployer").calls(), 150u);
    const auto offered = t.roles->offered("deployer");
    // Three different reasons: project_create is missing because of service mode, server_create
    // has to be there for the deployer to do its work, and metrics_snapshot is not among this
    // role's tools.
    EXPECT_EQ(std::ranges::find(offered, "project_create"), offered.end());
    EXPECT_NE(std::ranges::find(offered, "server_create"), offered.end());
    EXPECT_EQ(std::ranges::find(offered, "metrics_snapshot"), offered.end());
}

TEST(TeamProviders, ADemoStartAnswersFromTheScriptsUntilSettingsAreApplied) {
    WsDaemon d(3, std::string(kDemoProvider));
    auto roles = std::make_shared<RoleModel>();
    // The scripted models are in place from the beginning but must not be asked while the demo
    // answers; the zero calls of the lead below prove it.
    d.parts().models->provider()->replace(roles);
    auto c = d.connect();
    send(*c, json{{"type", "team_mode"}, {"on", true}});
    until(*c, "team_mode");
    send(*c, chat("triển khai máy ảo tên web_01"));
    const auto events = until(*c, "team_proposal");
    const json& formation = events.back()["formation"];
    ASSERT_FALSE(formation.empty());
    bool deployer = false;
    for (const auto& j : formation) deployer = deployer || j["agent"] == "deployer";
    EXPECT_TRUE(deployer) << formation.dump();
    // Until the user decides, only the lead may be at work, so a tool started by another role
    // would mean that a job ran before its approval.
    for (const auto& e : of_type(events, "tool_start")) EXPECT_EQ(e["agent"], "lead");
    send(*c, json{{"type", "team_decision"}, {"id", events.back()["id"]}, {"decision", "reject"}});
    until(*c, "done");
    EXPECT_EQ(roles->role("lead").calls(), 0u);

    // Settings applied since the start: the switchable provider answers the lead from now on.
    d.parts().models->llm().mark_settings_applied();
    // Sent over the same connection, so the switch takes effect for a session that is already
    // open.
    send(*c, chat("lại"));
    until(*c, "done");
    EXPECT_EQ(roles->role("lead").calls(), 1u);
}

// The service's side of a demo creation: one image, flavor and internal network to pick, and a
// server that is active as soon as it is made.
void script_creation_service(ScriptedPeer& service) {
    // The ids link the routes to the checks: img-1 and fl-1 must come back in the body of the
    // creation, and srv-1 from its answer must appear in the lead's summary.
    const std::string scope = kScope;
    service.on("GET", scope + "/images",
               ScriptedAnswer::json(200, R"({"items":[{"id":"img-1","name":"debian","status":"active"}]})"));
    service.on(
        "GET", scope + "/flavors",
        ScriptedAnswer::json(200, R"({"items":[{"id":"fl-1","name":"m1.tiny","vcpus":1,"ramMiB":512}]})"));
    service.on("GET", scope + "/networks",
               ScriptedAnswer::json(200, R"({"items":[{"id":"net-1","name":"lan","external":false}]})"));
    service.on(
        "GET", scope + "/networks/net-1/subnets",
        ScriptedAnswer::json(200, R"({"items":[{"id":"sub-1","name":"lan-v4","cidr":"10.0.0.0/24"}]})"));
    service.on("POST", scope + "/servers",
               ScriptedAnswer::json(201, R"({"id":"srv-1","providerResourceId":"srv-1"})"));
    service.on("GET", scope + "/servers/srv-1",
               ScriptedAnswer::json(200, R"({"id":"srv-1","name":"web_01","status":"ACTIVE"})"));
}

TEST(TeamProviders, ADemoTeamRunCreatesTheServerItsDeployerWasAllowedAndTheLeadSumsUp) {
    WsDaemon d(3, std::string(kDemoProvider));
    script_creation_service(d.td.service);
    auto c = d.connect();
    send(*c, json{{"type", "team_mode"}, {"on", true}});
    until(*c, "team_mode");
    send(*c, chat("triển khai máy ảo tên web_01"));
    // Copied by value: until() returns a temporary, and a reference to its last element would
    // dangle after this line.
    const json proposal = until(*c, "team_proposal").back();
    send(*c, json{{"type", "team_decision"}, {"id", proposal["id"]}, {"decision", "approve"}});

    const auto asked = until(*c, "approval_request");
    ASSERT_FALSE(asked.empty());
    const json& request = asked.back();
    EXPECT_EQ(request["agent"], "deployer");
    EXPECT_EQ(request["tool"], "server_create");
    // The name comes from the user's sentence, so it has passed from the chat through the
    // formation to the tool's parameters.
    EXPECT_EQ(request["params"]["name"], "web_01");
    send(*c, json{{"type", "approval"}, {"id", request["id"]}, {"allow", true}});
    // The designer finished before the approval request, so its events are in the first batch.
    // Both batches are joined, or its `done` would be missing below.
    std::vector<json> events = asked;
    for (auto& e : until(*c, "done")) events.push_back(std::move(e));

    std::vector<nalvo::testing::RecordedRequest> creations;
    for (const auto& r : d.td.service.requests())
        if (r.method == "POST") creations.push_back(r);
    // Exactly one POST reached the service: the approved creation was sent, and sent once.
    ASSERT_EQ(creations.size(), 1u);
    EXPECT_EQ(creations[0].path(), std::string(kScope) + "/servers");
    const json body = nalvo::core::parse_untrusted(creations[0].body).value_or(json());
    EXPECT_EQ(body["name"], "web_01");
    EXPECT_EQ(body["flavorId"], "fl-1");
    EXPECT_EQ(body["bootSource"]["imageId"], "img-1");

    std::vector<std::string> done_roles;
    for (const auto& e : of_type(events, "agent_state"))
        if (e["state"] == "done") done_roles.push_back(e["agent"]);
    EXPECT_EQ(done_roles, (std::vector<std::string>{"designer", "deployer", "monitor", "auditor"}));
    std::string summary;
    for (const auto& e : of_type(events, "text"))
        if (e["agent"] == "lead") summary = e["text"];
    // The loop above keeps the lead's last text, which is the summary; anything it said earlier is
    // overwritten.
    EXPECT_TRUE(summary.starts_with("[demo] Tổng hợp từ nhóm:\n• Thiết kế: ")) << summary;
    EXPECT_NE(summary.find("\n• Triển khai: Đã gửi lệnh tạo máy ảo web_01 (id srv-1).\n"), std::string::npos)
        << summary;
    EXPECT_NE(summary.find("\n• Giám sát: "), std::string::npos) << summary;
    EXPECT_NE(summary.find("\n• Kiểm toán: "), std::string::npos) << summary;
}

TEST(TeamProviders, ADemoStartSwitchesToTheModelApiThatAPutOfSettingsNames) {
    ScriptedPeer api;
    api.on("POST", "/v1/chat/completions",
           ScriptedAnswer::json(200,
                                R"({"choices":[{"message":{"role":"assistant","content":"từ mô hình"}}]})"));
    WsDaemon d(3, std::string(kDemoProvider));
    auto c = d.connect();
    send(*c, json{{"type", "team_mode"}, {"on", true}});
    until(*c, "team_mode");
    send(*c, chat("kiểm toán nhật ký"));
    const json proposal = until(*c, "team_proposal").back();
    send(*c, json{{"type", "team_decision"}, {"id", proposal["id"]}, {"decision", "reject"}});
    until(*c, "done");
    // The demo run up to here, proposal and rejection included, made no request to the model API.
    EXPECT_EQ(api.request_count(), 0u);

    const json settings{
        {"provider", "openai"}, {"base_url", api.base_url() + "/v1"}, {"model", "m1"}, {"api_key", "sk-1"}};
    // The settings change over HTTP while the websocket stays open, and the next chat on that
    // socket already uses them.
    ASSERT_EQ(call(d.td.d(), "PUT", "/api/llm", settings.dump()).status, 200u);
    send(*c, chat("tóm tắt"));
    const auto events = until(*c, "done");
    const auto texts = of_type(events, "text");
    // A single text from the lead, with the content the API returned, so no demo script has
    // answered beside it.
    ASSERT_EQ(texts.size(), 1u);
    EXPECT_EQ(texts[0]["text"], "từ mô hình");
    EXPECT_EQ(texts[0]["agent"], "lead");
    ASSERT_EQ(api.request_count(), 1u);
    const auto sent = api.requests().back();
    // The key and the model are the ones from the PUT, which shows that the request was built from
    // the new settings.
    EXPECT_EQ(sent.header("authorization").value_or(""), "Bearer sk-1");
    EXPECT_EQ(nalvo::core::parse_untrusted(sent.body).value_or(json())["model"], "m1");
    // A session opened now names the model it talks to.
    auto fresh = std::make_unique<WsClient>();
    ASSERT_TRUE(fresh->connect(d.td.d().port(), "/api/ws?key=" + d.td.d().key()));
    // The first event of a new session carries the label, made of provider and model.
    EXPECT_EQ(fresh->next_json().value_or(json())["llm"], "openai:m1");
}

}  // namespace
}  // namespace vqn::daemon::testing
