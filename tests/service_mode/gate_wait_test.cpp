// The wait for a service operation through the shell's gate, on a manual clock: what is read,
// the schedule of pauses, and how each ending is told.
#include <gtest/gtest.h>

#include "core/task_group.hpp"
#include "gate_service.hpp"

namespace service_mode_test {
namespace {

using namespace std::chrono_literals;

// Calls the wait directly, with `answer` standing for the service's reply to a write. Pauses go to
// the fixture's manual clock, so long waits cost no real time.
os::Result<json> wait_for(GateService& service, json answer) {
    return run(os::vqns_wait_operation(*service.backend, std::move(answer)));
}

// Scripts successive reads of one operation. The last answer is repeated once the others are used
// up, which lets a single one serve an endless poll.
void operation_answers(GateService& service, const std::string& id, std::vector<ScriptedAnswer> answers) {
    for (auto& a : answers) service.peer.on("GET", "/api/v1/operations/" + id, std::move(a));
}

TEST(GateWait, AnswersThatNameNoOperationAreTheResult) {
    // No key, an empty id, an id that is not a string, and a reply that is not an object: in these
    // cases there is nothing to wait for, and the reply comes back unchanged without a request.
    const json cases[] = {
        {{"id", "n1"}},
        {{"operationId", ""}},
        {{"operationId", 5}},
        json::array({1}),
    };
    for (const auto& answer : cases) {
        GateService service;
        auto got = wait_for(service, answer);
        ASSERT_TRUE(got) << answer.dump();
        EXPECT_EQ(*got, answer);
        EXPECT_EQ(service.peer.request_count(), 0u);
    }
    // These ids are non-empty strings, so they do name an operation, but they do not fit as one
    // path segment. They are refused before a request is built.
    for (const char* id : {".", "..", "a/b", "op 1"}) {
        GateService service;
        auto got = wait_for(service, {{"operationId", id}});
        ASSERT_FALSE(got) << id;
        EXPECT_EQ(got.error().message, std::string("ID không hợp lệ: '") + id + "'");
        EXPECT_EQ(service.peer.request_count(), 0u) << id;
    }
}

TEST(GateWait, ASucceededOperationIsReadOnceAtOnceOutsideTheScope) {
    GateService service;
    operation_answers(
        service, "op-1",
        {ScriptedAnswer::json(200, R"({"id":"op-1","status":"succeeded","result":{"id":"s1"}})")});
    auto got = wait_for(service, {{"operationId", "op-1"}, {"status", "accepted"}});
    ASSERT_TRUE(got) << got.error().message;
    // The wait returns the operation as last read, not the reply it was given.
    EXPECT_EQ((*got)["result"]["id"], "s1");
    const auto seen = service.peer.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "GET");
    EXPECT_EQ(seen[0].target, "/api/v1/operations/op-1");
    EXPECT_EQ(seen[0].header_count("Idempotency-Key"), 0u);
    // The first read comes before the first pause, so an operation that is already done costs no
    // waiting.
    EXPECT_TRUE(service.timing->pauses().empty());
}

TEST(GateWait, AnOperationThatNeverFinishesIsPolledUntilTheLimit) {
    // Each pause is 1.5 times the one before, capped at 10 s: after 7.59375 s would come about
    // 11.39 s, so 10 s is used. The first five add up to 19.78 s, and 28 more of 10 s reach 299.78
    // s, still below both limits. One more pause passes them, which makes 34 pauses and 35 reads.
    std::vector<std::chrono::nanoseconds> expected = {1500ms, 2250ms, 3375ms, 5062500us, 7593750us};
    expected.insert(expected.end(), 29, 10s);
    // A limit with a fraction of a second still reads as whole seconds.
    for (std::chrono::nanoseconds limit :
         {std::chrono::nanoseconds(300s), std::chrono::nanoseconds(300500ms)}) {
        GateService service({"p1", "", "r1", ""}, limit);
        // Differs from "succeeded" only in case: still running.
        operation_answers(service, "op-9", {ScriptedAnswer::json(200, R"({"status":"Succeeded"})")});
        auto got = wait_for(service, {{"operationId", "op-9"}});
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().message, "thao tác op-9 vẫn đang chạy sau 300 giây; xem lại sau");
        EXPECT_EQ(service.peer.request_count(), 35u);
        EXPECT_EQ(service.timing->pauses(), expected);
    }
}

TEST(GateWait, FailedOperationsAndFailedReads) {
    const struct {
        std::vector<ScriptedAnswer> answers;
        // Missing fields, and fields that are not strings, become empty text while the spaces
        // around them stay. That is why some messages hold two spaces in a row and end in two.
        std::string error;
        bool prefix = false;             // the error begins with `error`
        std::optional<int> status = {};  // the status of the answer that caused it
    } cases[] = {
        {{ScriptedAnswer::json(200, R"({"status":"failed"})")}, "thao tác  thất bại:  "},
        {{ScriptedAnswer::json(200, R"({"status":"running"})"),
          ScriptedAnswer::json(
              200,
              R"({"status":"failed","action":"delete","errorCode":"CONFLICT","errorMessage":"in use"})")},
         "thao tác delete thất bại: CONFLICT in use"},
        {{ScriptedAnswer::json(200,
                               R"({"status":"failed","action":5,"errorCode":null,"errorMessage":["x"]})")},
         "thao tác  thất bại:  "},
        {{ScriptedAnswer::json(200, R"({"status":"pending"})"),
          ScriptedAnswer::json(500, R"({"error":{"code":"INTERNAL"}})")},
         "VQNS trả 500 INTERNAL: (không có thông điệp)",
         false,
         500},
        {{ScriptedAnswer::json(200, "{}"), ScriptedAnswer{.close_without_answer = true}}, "network: ", true},
    };
    // An answer without a status, such as "{}", counts as still running and is read again; a
    // failed read ends the wait at once.
    for (const auto& c : cases) {
        GateService service;
        operation_answers(service, "op-2", c.answers);
        auto got = wait_for(service, {{"operationId", "op-2"}});
        ASSERT_FALSE(got) << c.error;
        // What follows "network: " is the transport's own wording, so just the beginning is
        // compared.
        if (c.prefix) {
            EXPECT_TRUE(got.error().message.starts_with(c.error)) << got.error().message;
        } else {
            EXPECT_EQ(got.error().message, c.error);
        }
        // A status is set when the read itself was answered with an error, here 500. An operation
        // that reports failure was read with 200 and gives none, and neither does a dropped
        // connection.
        EXPECT_EQ(got.error().http_status, c.status) << c.error;
        // The last answer would repeat, so an exact count proves that the wait stopped there.
        // Pauses lie between reads, hence one fewer.
        EXPECT_EQ(service.peer.request_count(), c.answers.size()) << c.error;
        EXPECT_EQ(service.timing->pauses().size(), c.answers.size() - 1) << c.error;
    }
}

// Takes both pointers by value: the coroutine's frame then shares ownership of the backend and the
// result for as long as the task runs.
boost::asio::awaitable<void> wait_into(std::shared_ptr<os::VqnsBackend> backend,
                                       std::shared_ptr<os::Result<json>> out) {
    json answer = {{"operationId", "op-3"}};
    *out = co_await os::vqns_wait_operation(*backend, std::move(answer));
}

// On the real clock: a caller that gives up during a pause ends the wait there, with no more reads.
TEST(GateWait, AWaitGivenUpDuringAPauseReadsNoMore) {
    GateService service;
    operation_answers(service, "op-3", {ScriptedAnswer::json(200, R"({"status":"running"})")});
    auto backend = std::make_shared<os::VqnsBackend>(service.transport, os::VqnsContext{"p1", "", "r1", ""},
                                                     std::make_shared<nalvo::core::SteadyTiming>());
    // Starts as an error with a text of its own, so that a task that did not run cannot pass for
    // one that was aborted.
    auto result = std::make_shared<os::Result<json>>(nalvo::core::fail("never ran"));
    {
        nalvo::core::TaskGroup group(nalvo::testing::test_runtime());
        group.spawn(wait_into(backend, result));
        // Cancelling before the first request has arrived would test a wait that had read nothing.
        ASSERT_TRUE(service.peer.wait_for_requests(1));
        group.cancel();
        // The task has to be over before `*result` is read below, since it writes there from the
        // runtime.
        group.join_blocking();
    }
    ASSERT_FALSE(*result);
    EXPECT_EQ(result->error().message, "aborted");
    EXPECT_EQ(service.peer.request_count(), 1u);
}

}  // namespace
}  // namespace service_mode_test
