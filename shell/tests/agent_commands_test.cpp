// The agent commands through the dispatcher: real daemons started in the session's slot, their
// service requests going through the real gate to the scripted service; the context rules, the
// identity, and the loopback client against loopback peers of its own.
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "command_deps.hpp"
#include "core/files.hpp"
#include "core/testing/http_probe.hpp"
#include "core/testing/run_task.hpp"
#include "core/testing/stepped_timing.hpp"
#include "reply_recorder.hpp"
#include "shell/command_families.hpp"
#include "shell/commands/agent.hpp"
#include "shell/dispatcher.hpp"
#include "vqns_fixture.hpp"

namespace {

using namespace vqns_test;
namespace agent = nalvo::shell::commands::agent;
using nalvo::shell::Dispatcher;
using nalvo::testing::Answered;
using nalvo::testing::HttpProbe;
using nalvo::testing::ReplyRecorder;

// Checks about once a millisecond, so a condition that never holds costs at least five seconds
// before the answer is false. The check after the loop catches one that came true during the last
// sleep. The condition runs many times on the calling thread, so it must be cheap and free of side
// effects.
template <class F>
bool eventually(F&& condition) {
    for (int i = 0; i < 5000; ++i) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return condition();
}

// A context that passes the rules, with both names derived from the ids: "p2" gives "Project p2".
// Tests for bad contexts start from it and spoil one member.
json context(const std::string& project = "p1", const std::string& region = "r1") {
    return {{"projectId", project},
            {"projectName", "Project " + project},
            {"regionId", region},
            {"regionName", "Region " + region}};
}

json start_args(const std::string& project = "p1", const std::string& region = "r1") {
    return {{"context", context(project, region)}};
}

// Carries neither address nor key. agent_call takes both from the running daemon, while
// agent_request has to be given a base.
json health_args() {
    return {{"method", "GET"}, {"path", "/api/health"}};
}

// Signed in to the scripted service (cloud under "/cloud"), the agent commands on a dispatcher of
// the test's own. Every test ends with the daemon's stop, which waits until the daemon has ended.
class AgentCommands : public VqnsTest {
protected:
    void SetUp() override {
        VqnsTest::SetUp();
        // The service answers every collection with an empty list.
        peer.set_fallback(ScriptedAnswer::json(200, R"({"items":[]})"));
        sign_in_as(token({{"sub", "s1"}}));
        app_data_dir = dir.path() / "app";
        // Comes last because rebuild() reads app_data_dir, which has to be set by then.
        rebuild();
    }
    void TearDown() override {
        // The daemon sits in the service's slot, so it is ended through the service and not by
        // dropping the dispatcher.
        service->stop_daemon(rt()).wait();
        dispatcher.reset();
    }

    static nalvo::core::Runtime& rt() { return nalvo::testing::test_runtime(); }

    // Puts a new dispatcher around the same service and does not stop a running daemon. A test
    // that changes provider or app_data_dir has to call it again, as the commands get these values
    // only here. The key store and the state registry start empty each time.
    void rebuild() {
        nalvo::shell::testing::CommandsForTest commands(nalvo::shell::testing::borrowed(*service));
        nalvo::shell::CommandDeps deps = commands.deps();
        deps.app_data_dir = app_data_dir;
        // Every rebuilt dispatcher gets the same timing object, so timing->advance() in a test
        // moves the clock the daemon's sampler sleeps on.
        deps.agent.timing = timing;
        deps.agent.provider = provider;
        deps.agent.llm_key_store = std::make_shared<nalvo::platform::MemoryCredentialStore>();
        nalvo::shell::CommandContext ctx;
        ctx.states = std::make_shared<nalvo::platform::StateRegistry>();
        ctx.runtime = &rt();
        dispatcher = std::make_unique<Dispatcher>(ctx, nalvo::shell::all_commands(deps));
    }

    // Hands back the recorder while the answer may still be open, so a test can queue several
    // commands before it waits for one. call() is the same with the wait added.
    ReplyRecorder invoke(const std::string& command, json args) {
        ReplyRecorder recorder;
        EXPECT_TRUE(dispatcher->invoke_handler(nalvo::testing::request_for(command, std::move(args)),
                                               recorder.reply()));
        return recorder;
    }
    Answered call(const std::string& command, json args) { return invoke(command, std::move(args)).wait(); }

    // The daemon's url and key, or a failed test.
    std::pair<std::string, std::string> start(const std::string& project = "p1",
                                              const std::string& region = "r1") {
        const Answered a = call("agent_start", start_args(project, region));
        EXPECT_TRUE(a.ok) << a.value.dump();
        // EXPECT_TRUE does not leave the function. Without this return, at("url") would throw on
        // an error text; the caller gets two empty strings instead.
        if (!a.ok) return {};
        return {a.value.at("url").get<std::string>(), a.value.at("key").get<std::string>()};
    }

    static std::uint16_t port_of(const std::string& url) {
        return static_cast<std::uint16_t>(std::stoi(url.substr(url.rfind(':') + 1)));
    }

    std::filesystem::path app_data_dir;
    // Read by rebuild() alone, so a new value counts from the next rebuild and the next daemon
    // start.
    std::string provider{vqn::daemon::kConfiguredProvider};
    std::shared_ptr<nalvo::testing::SteppedTiming> timing = std::make_shared<nalvo::testing::SteppedTiming>();
    std::unique_ptr<Dispatcher> dispatcher;
};

TEST_F(AgentCommands, StartAnswersTheDaemonAndCallsReachItWithItsKey) {
    const auto [url, key] = start();
    EXPECT_TRUE(url.starts_with("http://127.0.0.1:")) << url;
    EXPECT_EQ(key.size(), 64u);
    // npos means that no character lies outside the set: the key is lower-case hex throughout, 64
    // digits for 32 bytes.
    EXPECT_EQ(key.find_first_not_of("0123456789abcdef"), std::string::npos) << key;

    const Answered health = call("agent_call", health_args());
    ASSERT_TRUE(health.ok) << health.value.dump();
    EXPECT_EQ(health.value.at("status"), 200);
    // The body travels as text inside the record, so it has to be parsed a second time before its
    // members can be read.
    EXPECT_EQ(json::parse(health.value.at("body").get<std::string>()).at("ok"), true);
    // The record keeps its declared order.
    EXPECT_EQ(health.value.begin().key(), "status");

    // The same route without the key, through the request command: the daemon's 401 is an answer.
    const Answered bare = call("agent_request", {{"base", url}, {"method", "GET"}, {"path", "/api/health"}});
    ASSERT_TRUE(bare.ok) << bare.value.dump();
    EXPECT_EQ(bare.value.at("status"), 401);
    EXPECT_TRUE(json::parse(bare.value.at("body").get<std::string>()).contains("error"));
}

TEST_F(AgentCommands, TheShellsStartConfigurationChoosesTheModel) {
    struct Case {
        std::string provider;
        std::string label;
    };
    const Case cases[] = {
        {"none", "chưa cấu hình"},
        {"demo", "demo (không dùng LLM)"},
    };
    for (const auto& c : cases) {
        // A start by the same user keeps the running daemon, and with it the old provider, so the
        // daemon of the round before has to end first. In the first round the slot is still empty
        // and the stop has nothing to do.
        service->stop_daemon(rt()).wait();
        provider = c.provider;
        rebuild();
        start();
        const Answered health = call("agent_call", health_args());
        ASSERT_TRUE(health.ok) << health.value.dump();
        EXPECT_EQ(json::parse(health.value.at("body").get<std::string>()).at("llm"), c.label) << c.provider;
    }
}

TEST_F(AgentCommands, SecondStartOfTheSameUserKeepsTheDaemonAndTakesTheNewContext) {
    const auto first = start("p1", "r1");
    // The sampler's first collection is done and it sleeps until the next one.
    ASSERT_TRUE(timing->wait_sleeping(1));
    // Drops the requests of the first collection. They were made for p1 and r1 and would fail the
    // path check below.
    peer.clear_requests();

    const auto second = start("p2", "r2");
    // The pair holds url and key, so equality shows that the daemon was kept and not started again
    // with a fresh key.
    EXPECT_EQ(second, first);
    // One full interval wakes the sampler, whose next collection has to use the new context.
    timing->advance(vqn::daemon::kMetricsInterval);
    // Without at least one request the loop below would run over an empty list and pass without
    // checking a path.
    ASSERT_TRUE(peer.wait_for_requests(1));
    for (const auto& r : peer.requests())
        EXPECT_TRUE(r.path().starts_with("/cloud/api/v1/projects/p2/regions/r2/")) << r.target;

    // agent_context changes it again, without a new daemon.
    const Answered set = call("agent_context", {{"context", context("p3", "r3")}});
    ASSERT_TRUE(set.ok) << set.value.dump();
    EXPECT_TRUE(set.value.is_null());
    // Waits for the p2 collection to finish. Otherwise one of its late requests could arrive after
    // clear_requests() and fail the p3 check.
    ASSERT_TRUE(timing->wait_sleeping(1));
    peer.clear_requests();
    timing->advance(vqn::daemon::kMetricsInterval);
    ASSERT_TRUE(peer.wait_for_requests(1));
    for (const auto& r : peer.requests())
        EXPECT_TRUE(r.path().starts_with("/cloud/api/v1/projects/p3/regions/r3/")) << r.target;
    EXPECT_EQ(start("p3", "r3"), first);
}

TEST_F(AgentCommands, AnotherUserOrCloudReplacesTheDaemon) {
    struct Case {
        const char* why;
        // Changes the session only. The daemon is replaced by the start() that follows.
        std::function<void()> switch_user;
    };
    const Case cases[] = {
        {"another subject",
         [this] {
             sign_in_as(token({{"sub", "s2"}}));
         }},
        {"another cloud base URL",
         [this] {
             // The subject stays s1 and only the cloud URL differs. The identity is made of both,
             // so either change alone has to give a new daemon.
             auto s = base_session(token({{"sub", "s1"}}));
             s.cloud = peer.base_url() + "/cloud2";
             put_session(s);
         }},
    };
    for (const auto& c : cases) {
        // The second round begins with the s2 daemon of the first still in the slot, so this
        // sign-in makes start() replace that one as well.
        sign_in_as(token({{"sub", "s1"}}));
        const auto [old_url, old_key] = start();
        // A connection kept open to the old daemon.
        HttpProbe kept(port_of(old_url));
        auto answer = kept.request("GET", "/api/health", {{"X-VQN-Key", old_key}});
        ASSERT_TRUE(answer) << c.why;
        // The answered request proves that the old daemon had taken this connection, so its
        // closing further down can be put down to the daemon's end.
        ASSERT_EQ(answer->status, 200u) << c.why;

        c.switch_user();
        const auto [new_url, new_key] = start();
        EXPECT_NE(new_key, old_key) << c.why;
        EXPECT_TRUE(kept.closed_by_server()) << c.why;
        // The new daemon may be given the port the old one had. A probe there would then reach the
        // new daemon and tell nothing about the old one.
        if (new_url != old_url) {
            HttpProbe again(port_of(old_url));
            // A refused connection already passes, and so does one that opens but gives no answer.
            // Only a completed request counts as the old daemon still serving.
            EXPECT_FALSE(again.connected() && again.request("GET", "/api/health", {{"X-VQN-Key", old_key}}))
                << c.why << ": the old port still answers";
        }
        const Answered health = call("agent_call", health_args());
        ASSERT_TRUE(health.ok) << c.why << health.value.dump();
        EXPECT_EQ(health.value.at("status"), 200) << c.why;
    }
}

TEST_F(AgentCommands, ServerThatEndedByItselfIsReplacedAtTheNextStart) {
    const auto [old_url, old_key] = start();
    HttpProbe kept(port_of(old_url));
    auto answer = kept.request("GET", "/api/health", {{"X-VQN-Key", old_key}});
    ASSERT_TRUE(answer);
    {
        // The flag is reached through a held guard of the slot. The inner scope gives the slot
        // back at its end; without that the agent_call below would queue behind this test and
        // never be answered.
        auto guard = nalvo::testing::start_task(service->daemon_slot().lock(), rt()).get();
        auto alive = agent::daemon_alive_flag_for_test(guard);
        ASSERT_TRUE(alive);
        // What the server task does when it ends by itself.
        alive->store(false);
    }
    const Answered refused = call("agent_call", health_args());
    EXPECT_FALSE(refused.ok);
    // A daemon that has ended reads the same to the caller as one that was never started.
    EXPECT_EQ(refused.value, agent::kAgentNotStarted);

    const auto [new_url, new_key] = start();
    EXPECT_NE(new_key, old_key);
    // Only the flag was changed, so the real server still holds this connection. Its closing shows
    // that start() shuts the old daemon down and does not merely put a new one in its place.
    EXPECT_TRUE(kept.closed_by_server()) << "the old daemon's connections are closed";
    const Answered health = call("agent_call", health_args());
    ASSERT_TRUE(health.ok) << health.value.dump();
    EXPECT_EQ(health.value.at("status"), 200);
}

TEST_F(AgentCommands, FailedStartLeavesNoDaemon) {
    start();
    // The application data folder lies under a plain file, so the data folder cannot be made.
    const auto blocker = dir.path() / "blocker";
    std::ofstream(blocker) << "x";
    app_data_dir = blocker / "app";
    rebuild();
    // Provokes the same failure directly to learn the system's wording, which agent_start has to
    // pass on unchanged.
    const auto expected = nalvo::core::create_private_dirs(app_data_dir / "agent" / "x");
    ASSERT_FALSE(expected);
    // Another subject forces a replacement. For s1 the running daemon would be kept, no folder
    // would be needed and the start would succeed.
    sign_in_as(token({{"sub", "s2"}}));

    const Answered failed = call("agent_start", start_args());
    EXPECT_FALSE(failed.ok);
    EXPECT_EQ(failed.value, expected.error().message);
    const Answered after = call("agent_call", health_args());
    EXPECT_FALSE(after.ok);
    // After the failed start, s2 must not be handed the daemon that was running for s1.
    EXPECT_EQ(after.value, agent::kAgentNotStarted);
}

TEST_F(AgentCommands, SignOutAndAnotherSignIn) {
    const auto [url, key] = start();
    const Answered out = call("vqns_logout", json::object());
    ASSERT_TRUE(out.ok) << out.value.dump();
    const Answered signed_out = call("agent_call", health_args());
    EXPECT_FALSE(signed_out.ok);
    // The session is judged before the daemon, so the text is about signing in and not
    // kAgentNotStarted.
    EXPECT_EQ(signed_out.value, vqns::kNoSession);
    const Answered start_signed_out = call("agent_start", start_args());
    EXPECT_EQ(start_signed_out.value, vqns::kNoSession);

    sign_in_as(token({{"sub", "s2"}}));
    const Answered before = call("agent_call", health_args());
    EXPECT_FALSE(before.ok);
    // Signing in starts nothing by itself, and the daemon of the earlier user is not offered to
    // the new one.
    EXPECT_EQ(before.value, agent::kAgentNotStarted);
    const auto [new_url, new_key] = start();
    EXPECT_NE(new_key, key);
    const Answered health = call("agent_call", health_args());
    ASSERT_TRUE(health.ok) << health.value.dump();
    EXPECT_EQ(health.value.at("status"), 200);
}

TEST_F(AgentCommands, IdentityComesFromTheFirstNonBlankClaim) {
    struct Case {
        const char* why;
        json claims;
        std::optional<std::string> subject;  // none: no identity
    };
    // The claims are tried in the order sub, email, preferred_username as far as the rows show: a
    // blank or non-text value is passed over, and a usable one is kept with its outer blanks.
    const Case cases[] = {
        {"sub", {{"sub", "s1"}, {"email", "a@x"}}, "s1"},
        {"blank sub gives email", {{"sub", "  "}, {"email", "a@x"}}, "a@x"},
        {"a sub that is no text", {{"sub", 7}, {"preferred_username", "pu"}}, "pu"},
        {"kept untrimmed", {{"email", " a@x "}}, " a@x "},
        {"none of the three", {{"name", "n"}, {"sub", "\t"}}, std::nullopt},
    };
    for (const auto& c : cases) {
        sign_in_as(token(c.claims));
        const auto identity = agent::daemon_identity(*service);
        if (!c.subject) {
            EXPECT_EQ(identity, std::nullopt) << c.why;
            // A token without a usable claim is treated like a missing session by both commands,
            // although the session itself exists.
            EXPECT_EQ(call("agent_start", start_args()).value, vqns::kNoSession) << c.why;
            EXPECT_EQ(call("agent_call", health_args()).value, vqns::kNoSession) << c.why;
            continue;
        }
        // The identity is the cloud URL, a line feed and the subject, so the same subject at
        // another cloud is another identity.
        EXPECT_EQ(identity, peer.base_url() + "/cloud\n" + *c.subject) << c.why;
    }
    vqns::lock_session(st()).slot().reset();
    EXPECT_EQ(agent::daemon_identity(*service), std::nullopt);
}

TEST_F(AgentCommands, ConcurrentCallsAreServedInArrivalOrder) {
    auto& slot = service->daemon_slot();
    // With the slot held by the test, each command below has to queue, which makes the arrival
    // order something the test can set.
    auto held = nalvo::testing::start_task(slot.lock(), rt()).get();
    ReplyRecorder first = invoke("agent_start", start_args("p1", "r1"));
    // Each command has to be seen in the queue before the next is sent. Without these waits the
    // three could line up in any order.
    ASSERT_TRUE(eventually([&] { return slot.waiting() == 1; }));
    ReplyRecorder second = invoke("agent_start", start_args("p2", "r2"));
    ASSERT_TRUE(eventually([&] { return slot.waiting() == 2; }));
    ReplyRecorder health = invoke("agent_call", health_args());
    ASSERT_TRUE(eventually([&] { return slot.waiting() == 3; }));
    held.release();

    const Answered a = first.wait(), b = second.wait(), h = health.wait();
    ASSERT_TRUE(a.ok) << a.value.dump();
    EXPECT_EQ(b.value, a.value) << "one daemon: the same url and key";
    ASSERT_TRUE(h.ok) << h.value.dump();
    // No daemon existed when this call was sent. It succeeds only because both starts ahead of it
    // in the queue were served first.
    EXPECT_EQ(h.value.at("status"), 200);
}

TEST_F(AgentCommands, ContextWithoutDaemonAndBadContexts) {
    // With no daemon to tell, the command still succeeds and answers null.
    const Answered none = call("agent_context", {{"context", context()}});
    ASSERT_TRUE(none.ok) << none.value.dump();
    EXPECT_TRUE(none.value.is_null());

    // Two kinds of bad input: a value that breaks the rules gets the one fixed text, while a
    // missing member gets an error that names it.
    json tabbed = context();
    tabbed["projectName"] = "a\tb";
    json missing = context();
    missing.erase("regionId");
    for (const char* command : {"agent_start", "agent_context"}) {
        const Answered bad = call(command, {{"context", tabbed}});
        EXPECT_FALSE(bad.ok) << command;
        EXPECT_EQ(bad.value, agent::kInvalidAgentContext) << command;
        const Answered absent = call(command, {{"context", missing}});
        EXPECT_FALSE(absent.ok) << command;
        EXPECT_NE(absent.value.get<std::string>().find("regionId"), std::string::npos) << absent.value.dump();
    }
}

// Needed for letters of more than one byte, as std::string(n, c) repeats a single byte only.
std::string repeat(std::string_view piece, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += piece;
    return out;
}

TEST(AgentContext, ValidityTable) {
    struct Case {
        const char* why;
        // A pointer to member lets each row say which field it spoils.
        std::string agent::AgentContext::*member;
        std::string value;
        bool ok;
    };
    using C = agent::AgentContext;
    // The limit counts bytes, not letters: 127 letters of two bytes and one "a" make 255 and pass.
    // U+0085 and U+009F are control characters although both of their UTF-8 bytes lie above 0x7F.
    // "." and ".." are refused for ids, which become segments of the request path, but ".." is
    // fine as a name.
    const Case cases[] = {
        {"255 bytes", &C::project_name, std::string(255, 'a'), true},
        {"255 bytes of two-byte letters and one more", &C::region_name, repeat("\xC3\xA9", 127) + "a", true},
        {"empty", &C::project_id, "", true},
        {"dots inside an id", &C::project_id, "a..b", true},
        {"dots make a name", &C::project_name, "..", true},
        {"256 bytes", &C::region_id, std::string(256, 'a'), false},
        {"tab", &C::project_name, "a\tb", false},
        {"line feed", &C::region_name, "a\nb", false},
        {"DEL", &C::project_id, "a\x7f", false},
        {"U+0085", &C::region_name, "a\xC2\x85", false},
        {"U+009F", &C::region_name, "a\xC2\x9F", false},
        {"project id of two dots", &C::project_id, "..", false},
        {"region id of one dot", &C::region_id, ".", false},
    };
    for (const auto& c : cases) {
        // Starts from a valid context each time, so the one replaced member alone decides the
        // result.
        C context{"p", "Project", "r", "Region"};
        context.*c.member = c.value;
        const auto result = agent::validate_agent_context(context);
        EXPECT_EQ(result.has_value(), c.ok) << c.why;
        if (!result) {
            EXPECT_EQ(result.error().message, agent::kInvalidAgentContext) << c.why;
        }
    }
}

}  // namespace
