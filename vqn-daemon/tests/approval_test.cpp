// Approvals over the websocket: the order of events, the wait limit, cancel during a wait or a
// held model call, and the compliance gate on high-risk calls.
#include <gtest/gtest.h>

#include "vqn-compliance/checklist.hpp"
#include "ws_fixture.hpp"

namespace vqn::daemon::testing {
namespace {

using nalvo::core::Trigger;

// Builds the client's answer to an approval_request, echoing the id of that request. A null
// checklist leaves the key out altogether, which is a different message from one carrying an empty
// list.
json approval(const json& request, bool allow, json checklist = nullptr) {
    json a{{"type", "approval"}, {"id", request["id"]}, {"allow", allow}};
    if (!checklist.is_null()) a["checklist"] = std::move(checklist);
    return a;
}

// The tool result the model saw last for call `id`.
std::optional<json> result_seen(const ScriptModel& model, const std::string& id) {
    // Overwritten at each match while the conversations are walked in the order the model saw
    // them, so the last match wins. It stays empty when no result for this call ever reached the
    // model.
    std::optional<json> out;
    for (const auto& conversation : model.seen())
        for (const auto& m : conversation)
            if (const auto* r = std::get_if<llm::ToolResultMessage>(&m); r && r->tool_call_id == id)
                out = r->content;
    return out;
}

TEST(WsApproval, RequestPrecedesToolStartAndDoneComesLast) {
    WsDaemon d(2);
    d.add_tool(stand_in("server_delete", agent::Risk::High));
    // The script is used up one entry per model call: the first reply asks for the tool, the
    // second is the closing text once the tool result is back.
    d.model->script({call_tool("c1", "server_delete", {{"id", "s1"}}), say("đã xoá")});
    auto c = d.connect();
    send(*c, chat("xoá s1"));
    auto asked = until(*c, "approval_request");
    // One event up to and including the request means that no tool_start came before it.
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0]["id"], "ap-1");
    EXPECT_EQ(asked[0]["risk"], "high");
    EXPECT_EQ(asked[0]["quota"], nullptr);
    json refs = json::array();
    for (const auto& item : compliance::tool_checklist(2, "server_delete"))
        refs.push_back(compliance::checklist_entry_json(item));
    // Guards the next comparison, which two empty lists would also pass.
    EXPECT_FALSE(refs.empty());
    EXPECT_EQ(asked[0]["refs"], refs);
    send(*c, approval(asked[0], true));
    // The whole list is compared, so the tool starts only after the approval was sent and nothing
    // is slipped in between its result, the text and done.
    EXPECT_EQ(types(until(*c, "done")),
              (std::vector<std::string>{"tool_start", "tool_result", "text", "done"}));
}

TEST(WsApproval, AnUnansweredApprovalIsDeniedAtTheLimitAndItsIdDies) {
    WsDaemon d(2);
    d.add_tool(stand_in("server_delete", agent::Risk::High));
    d.model->script({call_tool("c1", "server_delete", {{"id", "s1"}}), say("thôi")});
    auto c = d.connect();
    send(*c, chat("xoá"));
    auto asked = until(*c, "approval_request");
    // The sampler, the connection's watchdog and the approval's wait.
    ASSERT_TRUE(d.timing->wait_sleeping(3));
    // The clock moves only by hand, so the wait for three sleepers has to come first. An approval
    // wait that began after this step would count its limit from the new time and the denial would
    // not arrive.
    d.timing->advance(std::chrono::seconds(600));
    auto rest = until(*c, "done");
    ASSERT_FALSE(rest.empty());
    // The client gets a blocked event with the reason, while the model gets an error as the result
    // of call c1. Both are checked because the two texts differ.
    EXPECT_EQ(rest.front(),
              json({{"name", "server_delete"}, {"reason", "người dùng từ chối"}, {"type", "blocked"}}));
    EXPECT_EQ(result_seen(*d.model, "c1"), json({{"error", "người dùng từ chối thao tác này"}}));
    // Answers the expired request with its old id. No event may follow, in particular no
    // tool_start from a late yes.
    send(*c, approval(asked[0], true));
    EXPECT_TRUE(settle(*c).empty());
}

// Cancel stops the turn at once wherever it waits: no done or error of it, the approval id
// dead, the session idle; the next turn sees the old call closed.
TEST(WsApproval, CancelStopsTheTurnAtOnceAndTheNextTurnSeesTheCallClosed) {
    for (bool during_model_call : {false, true}) {
        SCOPED_TRACE(during_model_call ? "model call held" : "approval wait");
        WsDaemon d(2);
        d.add_tool(stand_in("server_delete", agent::Risk::High));
        // Nothing fires this trigger, so a model call held on it cannot finish by itself and only
        // the cancel can end the turn.
        Trigger never;
        Scripted first = call_tool("c1", "server_delete", {{"id", "s1"}});
        if (during_model_call) first.hold = never;
        d.model->script({first, say("lượt mới")});
        auto c = d.connect();
        send(*c, chat("xoá"));
        json asked;
        if (during_model_call) {
            // A held call sends no event to wait for, so the model's call count shows that the
            // turn has got that far. Cancelling earlier would test another moment of the turn.
            ASSERT_TRUE(wait_until([&] { return d.model->calls() == 1; }));
        } else {
            asked = until(*c, "approval_request").back();
        }
        send(*c, json{{"type", "cancel"}});
        auto events = until(*c, "cancelled");
        EXPECT_EQ(events.size(), 5u);
        // Sent before the next chat, so anything the dead id still set off would show up among the
        // events of the new turn.
        if (!during_model_call) send(*c, approval(asked, true));
        send(*c, chat("tiếp"));
        auto next = until(*c, "done");
        // Nothing of the stopped turn: the new turn's text, then its done.
        EXPECT_EQ(types(next), (std::vector<std::string>{"text", "done"}));
        // Only in the approval case had the model already asked for c1, so only there must the
        // next turn carry a result that closes it. A held model call never delivered its tool
        // call.
        if (!during_model_call) {
            EXPECT_EQ(result_seen(*d.model, "c1"), json({{"error", "đã huỷ"}}));
        }
    }
}

// Each case approves the same high-risk delete with another checklist. The first event after the
// answer tells the outcome: blocked when the gate refuses, tool_start when the call runs.
TEST(WsApproval, TheGateAtLevelThreeWantsEveryClauseTicked) {
    struct Case {
        const char* name;
        int level;
        json checklist;
        std::optional<std::string> refusal;  // nothing: the call runs
    };
    // The level-3 checklist of a delete, its clause numbers and their labels.
    const auto items = compliance::tool_checklist(3, "server_delete");
    // With fewer than two clauses, ticking only the first would be a complete checklist and the
    // "some ticked" case would mean nothing.
    ASSERT_GE(items.size(), 2u);
    std::vector<std::string> labels;
    for (const auto& item : items) labels.push_back(compliance::ref_label(compliance::checklist_ref(item)));
    // Makes ticked entries for the clauses from index `from` on; `clause_of` picks the spelling,
    // either the bare number or the full label.
    auto ticks = [&](auto clause_of, std::size_t from) {
        json out = json::array();
        for (std::size_t i = from; i < items.size(); ++i)
            out.push_back({{"clause", clause_of(i)}, {"checked", true}});
        return out;
    };
    // The refusal expected when the clauses from index `from` on are missing. With labels A, B, C
    // and from = 1 it names "B; C" and ends with the count 3 - 1 = 2.
    auto gate_text = [&](std::size_t from) {
        std::string joined;
        for (std::size_t i = from; i < labels.size(); ++i) joined += (i > from ? "; " : "") + labels[i];
        return "Bị chặn theo chính sách tuân thủ (" + joined +
               "): thao tác rủi ro cao ở cấp độ 3 phải được đối chiếu đủ các điều khoản trước khi duyệt; còn "
               "thiếu " +
               std::to_string(labels.size() - from) + ".";
    };
    auto bare = [&](std::size_t i) { return items[i].clause; };
    auto label = [&](std::size_t i) { return labels[i]; };
    // Only the first clause ticked; the first with a trailing space and the rest unticked.
    json first_only = json::array({{{"clause", items[0].clause}, {"checked", true}}});
    // The trailing space keeps the first clause from matching and the others are present but
    // unchecked, so all of them count as missing and the text is gate_text(0).
    json spaced = json::array({{{"clause", items[0].clause + " "}, {"checked", true}}});
    for (std::size_t i = 1; i < items.size(); ++i)
        spaced.push_back({{"clause", items[i].clause}, {"checked", false}});
    // Numbers and full labels are both accepted as clause names. At level two the same call runs
    // with no checklist at all.
    const std::vector<Case> cases = {
        {"some ticked", 3, first_only, gate_text(1)},
        {"bare numbers", 3, ticks(bare, 0), std::nullopt},
        {"full labels", 3, ticks(label, 0), std::nullopt},
        {"trailing space and unticked", 3, spaced, gate_text(0)},
        {"level two, nothing ticked", 2, nullptr, std::nullopt},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        WsDaemon d(k.level);
        d.add_tool(stand_in("server_delete", agent::Risk::High));
        d.model->script({call_tool("c1", "server_delete", {{"id", "s1"}}), say("xong")});
        auto c = d.connect();
        send(*c, chat("xoá"));
        auto asked = until(*c, "approval_request");
        // The answer allows the call in every case, so a refusal can only come from the gate and
        // not from the user.
        send(*c, approval(asked.back(), true, k.checklist));
        auto rest = until(*c, "done");
        ASSERT_FALSE(rest.empty());
        if (k.refusal) {
            EXPECT_EQ(rest.front(),
                      json({{"name", "server_delete"}, {"reason", *k.refusal}, {"type", "blocked"}}));
        } else {
            EXPECT_EQ(rest.front()["type"], "tool_start");
        }
    }
}

}  // namespace
}  // namespace vqn::daemon::testing
