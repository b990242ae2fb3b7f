// The dispatcher: name lookup, at-once versus task, exactly-once answers, the built bodies and
// input of every shape a page can send.
#include "shell/dispatcher.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>

#include "core/runtime.hpp"
#include "core/testing/log_capture.hpp"
#include "reply_recorder.hpp"

namespace {

using nalvo::platform::RawBytes;
using nalvo::shell::AtOnceBody;
using nalvo::shell::CommandAnswer;
using nalvo::shell::CommandCall;
using nalvo::shell::Dispatcher;
using nalvo::shell::Runs;
using nalvo::shell::TaskBody;
using nlohmann::json;

struct States {
    std::shared_ptr<nalvo::shell::UpdateState> update = std::make_shared<nalvo::shell::UpdateState>();
    std::shared_ptr<nalvo::shell::PtyState> pty = std::make_shared<nalvo::shell::PtyState>();
    std::shared_ptr<nalvo::shell::S3State> s3 = std::make_shared<nalvo::shell::S3State>();
    std::shared_ptr<nalvo::platform::StateRegistry> registry =
        std::make_shared<nalvo::platform::StateRegistry>();
    States() {
        registry->manage(update, "UpdateState");
        registry->manage(pty, "PtyState");
        registry->manage(s3, "S3State");
    }
};

nalvo::core::Runtime& test_runtime() {
    static nalvo::core::Runtime runtime(2);
    return runtime;
}

nalvo::shell::CommandContext context_for(const States& states, bool updater_enabled = false) {
    nalvo::shell::CommandContext context;
    context.states = states.registry;
    context.runtime = &test_runtime();
    context.updater_enabled = updater_enabled;
    return context;
}

nalvo::testing::Answered call(Dispatcher& dispatcher, const std::string& command,
                              nalvo::platform::IpcPayload payload = json::object()) {
    nalvo::testing::ReplyRecorder recorder;
    EXPECT_TRUE(dispatcher.invoke_handler(nalvo::testing::request_for(command, std::move(payload)),
                                          recorder.reply()));
    return recorder.wait();
}

TEST(CommandTable, FiftyNamesSixteenAtOnce) {
    const auto table = nalvo::shell::command_table();
    ASSERT_EQ(table.size(), 50u);
    std::set<std::string_view> names;
    std::vector<int> at_once;
    for (std::size_t i = 0; i < table.size(); ++i) {
        names.insert(table[i].name);
        if (table[i].runs == Runs::AtOnce) at_once.push_back(static_cast<int>(i) + 1);
        EXPECT_EQ(nalvo::shell::find_command(table[i].name), static_cast<int>(i));
    }
    EXPECT_EQ(names.size(), 50u);
    EXPECT_EQ(at_once, (std::vector<int>{1, 4, 7, 8, 9, 11, 12, 13, 14, 23, 26, 35, 36, 37, 38, 47}));
    EXPECT_EQ(table.front().name, "get_system_language");
    EXPECT_EQ(table.back().name, "update_show_app");
}

TEST(CommandNames, OnlyExactBytesMatch) {
    States states;
    Dispatcher dispatcher(context_for(states));
    for (const char* name : {"Get_system_language", "get_system_language ", " get_system_language",
                             "get_system_languag", "plugin:window|maximize", ""}) {
        nalvo::testing::ReplyRecorder recorder;
        EXPECT_FALSE(dispatcher.invoke_handler(nalvo::testing::request_for(name), recorder.reply())) << name;
        EXPECT_EQ(recorder.now().count, 0) << "a declined call is the caller's to answer";
    }
    std::string embedded_nul("s3_forget\0", 10);
    EXPECT_EQ(nalvo::shell::find_command(embedded_nul), -1);
}

TEST(Bodies, NotYetBuiltCommandsDecodeThenAnswerNotAvailable) {
    States states;
    Dispatcher dispatcher(context_for(states));
    auto at_once = call(dispatcher, "save_download", json{{"fileName", "a.txt"}, {"text", "x"}});
    EXPECT_EQ(at_once.value, json("command not available yet"));
    auto task = call(dispatcher, "pty_write", json{{"id", "t"}, {"data", "ls\n"}});
    EXPECT_EQ(task.value, json("command not available yet"));
    EXPECT_FALSE(task.ok);
}

TEST(Bodies, TheKindOfABodyIsEnforcedAtRegistration) {
    States states;
    Dispatcher dispatcher(context_for(states));
    const AtOnceBody now = [](CommandCall&) { return CommandAnswer(json(1)); };
    const TaskBody task = [](CommandCall&) -> boost::asio::awaitable<CommandAnswer> { co_return json(1); };
    EXPECT_TRUE(dispatcher.set_body("get_app_info", now));
    EXPECT_FALSE(dispatcher.set_body("get_app_info", task));
    EXPECT_TRUE(dispatcher.set_body("update_check", task));
    EXPECT_FALSE(dispatcher.set_body("update_check", now));
    EXPECT_FALSE(dispatcher.set_body("no_such_command", now));
    EXPECT_FALSE(dispatcher.set_body("get_app_info", AtOnceBody{}));
    // The application's own bodies are installed, not offered: one the table refuses is a fault of
    // the build and stops the start instead of leaving its command unanswered.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(dispatcher.install("update_check", now), "cannot install the body of update_check");
}

TEST(Threads, AtOnceAnswersOnTheCallingThreadBeforeReturning) {
    States states;
    Dispatcher dispatcher(context_for(states));
    std::thread::id body_thread;
    ASSERT_TRUE(dispatcher.set_body("get_app_info", AtOnceBody([&](CommandCall&) {
                                        body_thread = std::this_thread::get_id();
                                        return CommandAnswer(json("info"));
                                    })));
    nalvo::testing::ReplyRecorder recorder;
    ASSERT_TRUE(dispatcher.invoke_handler(nalvo::testing::request_for("get_app_info"), recorder.reply()));
    const auto answered = recorder.now();  // no waiting: it must already be there
    EXPECT_EQ(answered.count, 1);
    EXPECT_EQ(body_thread, std::this_thread::get_id());
    EXPECT_EQ(answered.thread, std::this_thread::get_id());
}

TEST(Threads, TasksRunOnTheRuntimeAndBlockingWorkOnThePool) {
    States states;
    Dispatcher dispatcher(context_for(states));
    std::atomic<bool> release{false};
    std::thread::id task_thread, blocking_thread;
    ASSERT_TRUE(dispatcher.set_body(
        "update_show_app", TaskBody([&](CommandCall& c) -> boost::asio::awaitable<CommandAnswer> {
            task_thread = std::this_thread::get_id();
            blocking_thread = co_await nalvo::core::blocking(*c.context.runtime, [&] {
                while (!release.load()) std::this_thread::yield();
                return std::this_thread::get_id();
            });
            co_return json(nullptr);
        })));
    nalvo::testing::ReplyRecorder recorder;
    ASSERT_TRUE(dispatcher.invoke_handler(nalvo::testing::request_for("update_show_app"), recorder.reply()));
    // The dispatcher returned while the body is still held on the blocking pool.
    EXPECT_EQ(recorder.now().count, 0);
    release = true;
    const auto answered = recorder.wait();
    EXPECT_EQ(answered.count, 1);
    EXPECT_TRUE(answered.ok);
    EXPECT_NE(task_thread, std::this_thread::get_id());
    EXPECT_NE(blocking_thread, std::this_thread::get_id());
    EXPECT_NE(blocking_thread, task_thread);
}

TEST(Boundary, AThrowingBodyStillAnswersOnce) {
    States states;
    Dispatcher dispatcher(context_for(states));
    ASSERT_TRUE(dispatcher.set_body("get_app_info", AtOnceBody([](CommandCall&) -> CommandAnswer {
                                        throw std::runtime_error("disk on fire");
                                    })));
    ASSERT_TRUE(
        dispatcher.set_body("print_page", AtOnceBody([](CommandCall&) -> CommandAnswer { throw 42; })));
    ASSERT_TRUE(dispatcher.set_body("update_check",
                                    TaskBody([](CommandCall&) -> boost::asio::awaitable<CommandAnswer> {
                                        throw std::runtime_error("manifest unreadable");
                                        co_return json(nullptr);
                                    })));
    ASSERT_TRUE(dispatcher.set_body(
        "update_install", TaskBody([](CommandCall& c) -> boost::asio::awaitable<CommandAnswer> {
            co_await nalvo::core::blocking(*c.context.runtime,
                                           []() -> int { throw std::logic_error("pool"); });
            co_return json(nullptr);
        })));
    // A body that asks for an argument its command does not declare is a programming error; it
    // still ends in one answer.
    ASSERT_TRUE(dispatcher.set_body(
        "s3_cancel", AtOnceBody([](CommandCall& c) { return CommandAnswer(c.args.text("token")); })));

    struct Case {
        const char* command;
        json args;
        const char* text;
    };
    const Case cases[] = {
        {"get_app_info", json::object(), "disk on fire"},
        {"print_page", json::object(), "command failed"},
        {"update_check", json::object(), "manifest unreadable"},
        {"update_install", json::object(), "pool"},
        {"s3_cancel", json{{"transferId", "x"}}, "argument token was not declared"},
    };
    for (const auto& c : cases) {
        nalvo::testing::ReplyRecorder recorder;
        ASSERT_TRUE(
            dispatcher.invoke_handler(nalvo::testing::request_for(c.command, c.args), recorder.reply()));
        const auto answered = recorder.wait();
        EXPECT_EQ(answered.count, 1) << c.command;
        EXPECT_FALSE(answered.ok) << c.command;
        EXPECT_EQ(answered.value, json(c.text)) << c.command;
    }
}

TEST(Boundary, AnUpdateInstallFailureMayBeAnObject) {
    States states;
    Dispatcher dispatcher(context_for(states));
    ASSERT_TRUE(dispatcher.set_body(
        "update_install", TaskBody([](CommandCall&) -> boost::asio::awaitable<CommandAnswer> {
            co_return std::unexpected(nalvo::shell::serialize_install_failure(
                {nalvo::shell::InstallFailureKind::Other, "no update to install: check for updates first"}));
        })));
    const auto answered = call(dispatcher, "update_install");
    EXPECT_EQ(answered.value.dump(),
              R"({"kind":"other","detail":"no update to install: check for updates first"})");
}

TEST(Boundary, OtherCommandsFailWithTextOnly) {
    States states;
    Dispatcher dispatcher(context_for(states));
    ASSERT_TRUE(dispatcher.set_body("update_check",
                                    TaskBody([](CommandCall&) -> boost::asio::awaitable<CommandAnswer> {
                                        co_return std::unexpected(nlohmann::ordered_json{{"kind", "other"}});
                                    })));
    EXPECT_EQ(call(dispatcher, "update_check").value, json(R"({"kind":"other"})"));
}

TEST(Logging, AFailedCallLogsOneWarningWithItsNameAndErrorTextOnly) {
    States states;
    Dispatcher dispatcher(context_for(states));
    ASSERT_TRUE(dispatcher.set_body("save_download", AtOnceBody([](CommandCall& c) -> CommandAnswer {
                                        if (c.args.text("text") == "ok") return json("saved");
                                        return nalvo::shell::answer_error("No space left\non device");
                                    })));
    ASSERT_TRUE(
        dispatcher.set_body("vqns_renew", TaskBody([](CommandCall&) -> boost::asio::awaitable<CommandAnswer> {
                                co_return nalvo::shell::answer_error("no session");
                            })));
    ASSERT_TRUE(dispatcher.set_body("get_app_info", AtOnceBody([](CommandCall&) -> CommandAnswer {
                                        throw std::runtime_error("disk on fire");
                                    })));
    struct Case {
        const char* why;
        const char* command;
        json args;
        std::string line;  // empty: nothing logged
    };
    const Case cases[] = {
        {"success", "save_download", json{{"fileName", "secret-name"}, {"text", "ok"}}, ""},
        // A line break in the error cannot start a second log line.
        {"at once", "save_download", json{{"fileName", "secret-name"}, {"text", "secret-text"}},
         "command save_download failed: No space left\\x0aon device"},
        {"task", "vqns_renew", json::object(), "command vqns_renew failed: no session"},
        {"thrown", "get_app_info", json::object(), "command get_app_info failed: disk on fire"},
        {"argument error", "save_download", json{{"fileName", "secret-name"}, {"text", 5}},
         "command save_download failed: invalid args `text` for command `save_download`: invalid type: got "
         "integer 5, expected a string"},
    };
    for (const auto& c : cases) {
        nalvo::testing::LogCapture capture(nalvo::core::log::Level::Info);
        call(dispatcher, c.command, c.args);
        const auto lines = capture.lines();
        if (c.line.empty()) {
            EXPECT_TRUE(lines.empty()) << c.why;
            continue;
        }
        ASSERT_EQ(lines.size(), 1u) << c.why;
        EXPECT_EQ(lines[0].target, nalvo::shell::kCommandLogTarget) << c.why;
        EXPECT_EQ(lines[0].level, nalvo::core::log::Level::Warn) << c.why;
        EXPECT_EQ(lines[0].message, c.line) << c.why;
        EXPECT_EQ(lines[0].message.find("secret"), std::string::npos) << c.why;
    }
}

TEST(Boundary, AMissingStateIsTheAnswerAndTheBodyNeverRuns) {
    nalvo::shell::CommandContext context;
    context.states = std::make_shared<nalvo::platform::StateRegistry>();
    context.runtime = &test_runtime();
    Dispatcher dispatcher(context);
    const auto answered = call(dispatcher, "s3_forget", json{{"token", "t"}});
    EXPECT_EQ(answered.value, json("state not managed for field S3State"));
}

TEST(S3Forget, RemovesThePickedFileAndIgnoresUnknownTokens) {
    States states;
    states.s3->picked["tok-1"] = "/home/u/a.bin";
    states.s3->picked["tok-2"] = "/home/u/b.bin";
    Dispatcher dispatcher(context_for(states));
    EXPECT_EQ(call(dispatcher, "s3_forget", json{{"token", "tok-1"}}).value, json(nullptr));
    EXPECT_EQ(states.s3->picked.count("tok-1"), 0u);
    auto unknown = call(dispatcher, "s3_forget", json{{"token", "never-issued"}});
    EXPECT_TRUE(unknown.ok);
    EXPECT_EQ(unknown.value, json(nullptr));
    auto missing = call(dispatcher, "s3_forget", json{{"tok", "tok-2"}});
    EXPECT_FALSE(missing.ok);
    EXPECT_EQ(states.s3->picked.size(), 1u) << "a failed argument leaves no trace";
}

TEST(S3Cancel, SetsTheSharedFlagOfARunningTransferOnly) {
    States states;
    auto flag = std::make_shared<std::atomic<bool>>(false);
    states.s3->transfers["tr-1"] = flag;
    Dispatcher dispatcher(context_for(states));
    EXPECT_TRUE(call(dispatcher, "s3_cancel", json{{"transferId", "tr-2"}}).ok);
    EXPECT_FALSE(flag->load());
    EXPECT_EQ(call(dispatcher, "s3_cancel", json{{"transferId", "tr-1"}}).value, json(nullptr));
    EXPECT_TRUE(flag->load());
    EXPECT_EQ(states.s3->transfers.size(), 1u) << "the transfer removes its own entry when it ends";
}

TEST(UpdateStatus, BeforeAnyCheckAnswersAFreshStatus) {
    States states;
    Dispatcher dispatcher(context_for(states, /*updater_enabled=*/true));
    const auto answered = call(dispatcher, "update_status");
    ASSERT_TRUE(answered.ok);
    EXPECT_EQ(
        answered.value.dump(),
        R"({"enabled":true,"currentVersion":"1.0.68","channel":"stable","checkedAt":null,"available":false,)"
        R"("version":null,"notes":null,"date":null,"mandatory":false,"error":null,"installBlock":null,)"
        R"("installing":false,"installFailure":null})");
}

TEST(UpdateStatus, TakesTheBlockOnlyFromAProbeThatHasRun) {
    States states;
    Dispatcher dispatcher(context_for(states));
    EXPECT_EQ(call(dispatcher, "update_status").value["installBlock"], json(nullptr));
    states.update->probe([] {
        return nalvo::shell::InstallProbe{std::nullopt, nalvo::shell::InstallBlock::ReadOnly};
    });
    EXPECT_EQ(call(dispatcher, "update_status").value["installBlock"], json("read_only"));
}

TEST(UpdateStatus, AfterACheckAnswersTheKeptStatusWithLiveFlags) {
    States states;
    auto kept = nalvo::shell::initial_update_info(true, nalvo::shell::InstallBlock::Translocated);
    kept.checked_at = 1767225600;
    kept.available = true;
    kept.version = "1.0.70";
    states.update->last_info = kept;
    states.update->installing = true;
    states.update->last_failure = nalvo::shell::RecordedInstallFailure{
        "1.0.70", {nalvo::shell::InstallFailureKind::Signature, "bad signature"}, 1};
    Dispatcher dispatcher(context_for(states));

    auto answered = call(dispatcher, "update_status").value;
    EXPECT_EQ(answered["checkedAt"], json(1767225600));
    EXPECT_EQ(answered["version"], json("1.0.70"));
    EXPECT_EQ(answered["installBlock"], json("translocated")) << "no probe yet: the kept block stays";
    EXPECT_EQ(answered["installing"], json(true));
    EXPECT_EQ(answered["installFailure"].dump(), R"({"kind":"signature","detail":"bad signature"})");

    // A restore failure outranks the last attempt's failure; a computed read-only block replaces the kept
    // one.
    states.update->restore_failure =
        nalvo::shell::InstallFailure{nalvo::shell::InstallFailureKind::NotRestored, "/opt/x"};
    states.update->probe([] {
        return nalvo::shell::InstallProbe{std::nullopt, nalvo::shell::InstallBlock::ReadOnly};
    });
    answered = call(dispatcher, "update_status").value;
    EXPECT_EQ(answered["installFailure"]["kind"], json("not_restored"));
    EXPECT_EQ(answered["installBlock"], json("read_only"));
    EXPECT_EQ(states.update->last_info->install_block, nalvo::shell::InstallBlock::Translocated)
        << "the answer is a copy";
}

// Input of every shape a page can send: each gets an answer (the argument error where one is
// due) and the process stays up. Deep values are built fresh for every call and moved in, as the
// host does, because copying one would recurse as deep as it is nested.
TEST(BadInput, EveryShapeIsAnsweredNeverACrash) {
    States states;
    Dispatcher dispatcher(context_for(states));
    const std::string deep_text = std::string(100000, '[') + std::string(100000, ']');
    const std::string deep_object_text = [] {
        std::string t;
        for (int i = 0; i < 20000; ++i) t += R"({"a":)";
        t += "1";
        t += std::string(20000, '}');
        return t;
    }();
    const std::string huge(16 * 1024 * 1024, 'x');
    using Payload = nalvo::platform::IpcPayload;
    const std::vector<std::function<Payload()>> payloads{
        [] { return json(); },
        [] { return json(true); },
        [] { return json(-1); },
        [] { return json(1e308); },
        [] { return json("text"); },
        [] { return json::array(); },
        [&] { return json::parse(deep_text); },
        [&] { return json::parse(deep_object_text); },
        [&] {
            json args = json::object();
            args["token"] = huge;
            args["transferId"] = json::parse(deep_text);
            args["id"] = json::parse(deep_object_text);
            args["cols"] = 1e308;
            args["rows"] = -9e18;
            args["onData"] = huge;
            return args;
        },
        [&] {
            json args = json::object();
            args["config"] = json::parse(deep_text);
            args["context"] = json::parse(deep_object_text);
            args["dossier"] = json::array();
            args["dossier"].push_back(json::parse(deep_text));
            return args;
        },
        [] { return RawBytes{"\xc3\x28\xa0\xa1\xe2\x28\xa1\xf0\x90\x28\xbc"}; },
        [&] { return RawBytes{huge}; },
        [] { return RawBytes{}; },
    };
    int answered_calls = 0;
    for (const auto& spec : nalvo::shell::command_table()) {
        for (const auto& make : payloads) {
            nalvo::testing::ReplyRecorder recorder;
            ASSERT_TRUE(dispatcher.invoke_handler(nalvo::testing::request_for(std::string(spec.name), make()),
                                                  recorder.reply()));
            const auto answered = recorder.wait();
            ASSERT_EQ(answered.count, 1) << spec.name;
            ++answered_calls;
            if (!spec.args.empty() && !answered.ok) {
                const auto text = answered.value.get<std::string>();
                // Argument failures carry the argument error; bodies answer their own texts.
                if (text.starts_with("invalid args")) {
                    EXPECT_NE(text.find(std::string("for command `") + std::string(spec.name) + "`"),
                              std::string::npos);
                }
                // Fault texts never copy the page's strings back.
                EXPECT_LT(text.size(), 400u) << spec.name;
            }
        }
    }
    EXPECT_EQ(answered_calls, 50 * static_cast<int>(payloads.size()));
}

TEST(BadInput, ArgumentsTheHostFoundTooDeepAreRefusedByEveryCommandBeforeItsBody) {
    States states;
    Dispatcher dispatcher(context_for(states));
    bool ran = false;
    ASSERT_TRUE(dispatcher.set_body("get_app_info", AtOnceBody([&](CommandCall&) -> CommandAnswer {
                                        ran = true;
                                        return json("info");
                                    })));
    for (const auto& spec : nalvo::shell::command_table()) {
        auto request = nalvo::testing::request_for(std::string(spec.name));
        request.arguments_too_deep = true;
        nalvo::testing::LogCapture capture(nalvo::core::log::Level::Info);
        nalvo::testing::ReplyRecorder recorder;
        ASSERT_TRUE(dispatcher.invoke_handler(std::move(request), recorder.reply()));
        const auto answered = recorder.wait();
        EXPECT_FALSE(answered.ok) << spec.name;
        EXPECT_EQ(answered.value, json("arguments nested too deeply")) << spec.name;
        // Logged like every other refused call.
        const auto lines = capture.lines();
        ASSERT_EQ(lines.size(), 1u) << spec.name;
        EXPECT_EQ(lines[0].message,
                  "command " + std::string(spec.name) + " failed: arguments nested too deeply");
    }
    EXPECT_FALSE(ran);
}

TEST(BadInput, ArgumentTextNestedTooDeeplyIsRefusedBeforeParsing) {
    EXPECT_EQ(nalvo::shell::parse_ipc_arguments(std::string(100000, '[') + std::string(100000, ']'))
                  .error()
                  .message,
              "arguments nested too deeply");
    const std::string ok_depth = std::string(256, '[') + std::string(256, ']');
    EXPECT_TRUE(nalvo::shell::parse_ipc_arguments(ok_depth).has_value());
    // Brackets inside strings are text, escaped quotes included.
    const std::string in_string = R"({"a": "\")" + std::string(1000, '[') + R"("})";
    ASSERT_TRUE(nalvo::shell::parse_ipc_arguments(in_string).has_value());
    EXPECT_EQ(nalvo::shell::parse_ipc_arguments(R"({"token": )").error().message,
              "arguments are not valid JSON");
    EXPECT_EQ(nalvo::shell::parse_ipc_arguments("{\"t\": \"\xff\"}").error().message,
              "arguments are not valid JSON");
}

}  // namespace
