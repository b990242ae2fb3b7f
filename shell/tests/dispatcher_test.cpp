// The dispatcher: the start-up check of the registry, name lookup, at-once versus task,
// exactly-once answers, the built bodies and input of every shape a page can send.
#include "shell/dispatcher.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>

#include "command_deps.hpp"
#include "command_failure_line.hpp"
#include "core/runtime.hpp"
#include "core/testing/log_capture.hpp"
#include "reply_recorder.hpp"
#include "shell/command_families.hpp"
#include "shell/commands/s3.hpp"
#include "shell/commands/update.hpp"
#include "user_folders.hpp"

namespace {

using nalvo::platform::RawBytes;
using nalvo::shell::CommandAnswer;
using nalvo::shell::CommandCall;
using nalvo::shell::CommandRegistry;
using nalvo::shell::Dispatcher;
using nalvo::shell::Runs;
using nlohmann::json;

// Exercises the dispatcher from registry to answer. A test takes the full set of commands, may
// swap some bodies for its own, and builds a dispatcher over a context holding the states and one
// runtime shared by nearly all tests. It then sends a request and reads from a recorder how many
// answers came, on which thread and with what value. The states are shared pointers held both here
// and in the registry, so a test can prepare them beforehand and see what a command changed.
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

// Built on first use and kept until the process exits, so it outlives each dispatcher a test makes
// on its stack; the contexts hold only a plain pointer to it.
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

// Every family's commands as the application declares them.
CommandRegistry every_command() {
    // Builds a new registry on each call, so a test can forget or add names without affecting
    // another test.
    return nalvo::shell::testing::CommandsForTest().registry();
}

// Every family's commands, with `names` declared by the test instead.
template <class Declare>
CommandRegistry replacing(std::initializer_list<std::string_view> names, Declare declare) {
    // The old declarations have to go before the new ones are added: declaring get_app_info on top
    // of the existing one would make the start-up check report it as declared twice. A name that
    // is forgotten but not declared again fails that check too.
    auto registry = every_command();
    for (auto name : names) registry.forget_for_test(name);
    declare(registry);
    return registry;
}

// For known commands only: a declined call gets no answer, so there would be nothing to wait for.
// The payload defaults to an empty object, which suits commands without arguments.
nalvo::testing::Answered call(Dispatcher& dispatcher, const std::string& command,
                              nalvo::platform::IpcPayload payload = json::object()) {
    nalvo::testing::ReplyRecorder recorder;
    EXPECT_TRUE(dispatcher.invoke_handler(nalvo::testing::request_for(command, std::move(payload)),
                                          recorder.reply()));
    return recorder.wait();
}

// The start-up check: every one of the fifty names declared exactly once, with a body or as not
// available yet, and no other name.
TEST(CommandRegistry, EveryNameIsDeclaredOnceWithABodyOrAsNotAvailable) {
    EXPECT_TRUE(nalvo::shell::check_registry(every_command()).has_value());

    struct Case {
        const char* why;
        std::function<void(CommandRegistry&)> change;
        const char* error;
    };
    // Each change breaks one rule in an otherwise complete registry, and the error has to name the
    // command at fault.
    const Case cases[] = {
        {"a name without a body", [](CommandRegistry& r) { r.forget_for_test("vqns_renew"); },
         "command vqns_renew has no body and is not declared as not available yet"},
        {"a name declared twice",
         [](CommandRegistry& r) { r.not_available_yet("get_app_info", Runs::AtOnce); },
         "command get_app_info is declared twice"},
        {"a name that is not a command",
         [](CommandRegistry& r) { r.not_available_yet("get_app_infos", Runs::AtOnce); },
         "command get_app_infos is not one of the application's commands"},
        {"names compare as bytes",
         [](CommandRegistry& r) {
             // After this change s3_cancel has no body either, yet the expected error is about
             // S3_cancel: an unknown name is reported ahead of a missing one.
             r.forget_for_test("s3_cancel");
             r.not_available_yet("S3_cancel", Runs::AtOnce);
         },
         "command S3_cancel is not one of the application's commands"},
    };
    for (const auto& c : cases) {
        auto registry = every_command();
        c.change(registry);
        const auto checked = nalvo::shell::check_registry(registry);
        // Has to stop the test here, since reading error() from a result that holds a value is
        // undefined.
        ASSERT_FALSE(checked.has_value()) << c.why;
        EXPECT_EQ(checked.error().message, c.error) << c.why;
    }
}

TEST(CommandRegistryDeathTest, ADispatcherRefusesToStartWithANameWithoutABody) {
    States states;
    auto registry = every_command();
    registry.forget_for_test("pty_close");
    // The statement runs in a child process, so moving the registry there leaves this process
    // untouched. The text is matched against what the dying child writes to stderr.
    EXPECT_DEATH(Dispatcher(context_for(states), std::move(registry)),
                 "command pty_close has no body and is not declared as not available yet");
}

TEST(CommandNames, OnlyExactBytesMatch) {
    States states;
    Dispatcher dispatcher(context_for(states), every_command());
    // Wrong case, a space at either end, a missing last letter, a plugin's command and an empty
    // name: lookup neither trims, folds case nor accepts a prefix.
    for (const char* name : {"Get_system_language", "get_system_language ", " get_system_language",
                             "get_system_languag", "plugin:window|maximize", ""}) {
        nalvo::testing::ReplyRecorder recorder;
        EXPECT_FALSE(dispatcher.invoke_handler(nalvo::testing::request_for(name), recorder.reply())) << name;
        EXPECT_EQ(recorder.now().count, 0) << "a declined call is the caller's to answer";
    }
    // The explicit length 10 keeps the zero byte after the nine letters. Without it the string
    // would end at s3_forget and match a real command.
    std::string embedded_nul("s3_forget\0", 10);
    EXPECT_EQ(nalvo::shell::find_command(embedded_nul), -1);
}

// A command declared as not available yet, with a state and arguments of its own.
struct TransferArgs {
    std::string transfer_id;
    std::string url;
};
// Ties the key a page sends to the member it fills, so transferId lands in transfer_id. The error
// texts use the page's key.
constexpr std::array kTransferArgs{nalvo::shell::arg<&TransferArgs::transfer_id>("transferId"),
                                   nalvo::shell::arg<&TransferArgs::url>("url")};

TEST(Bodies, NotYetBuiltCommandsDecodeThenAnswerNotAvailable) {
    States states;
    // The test declares this command itself, so the result does not change when the application's
    // own s3_download does. The declared state is managed by States, which leaves the arguments as
    // the only thing that can go wrong.
    Dispatcher dispatcher(context_for(states), replacing({"s3_download"}, [](CommandRegistry& r) {
                              r.not_available_yet("s3_download", Runs::Task, nalvo::shell::kS3State,
                                                  kTransferArgs);
                          }));
    auto download =
        call(dispatcher, "s3_download", json{{"transferId", "t"}, {"url", "https://s3.example/b"}});
    // Well-formed arguments still end in an error, not in an empty success, so a page can tell
    // that nothing was done.
    EXPECT_FALSE(download.ok);
    EXPECT_EQ(download.value, json("command not available yet"));
    // Their arguments are still checked as declared.
    EXPECT_EQ(
        call(dispatcher, "s3_download", json{{"transferId", "t"}}).value,
        json("invalid args `url` for command `s3_download`: command s3_download missing required key url"));
}

TEST(Threads, AtOnceAnswersOnTheCallingThreadBeforeReturning) {
    States states;
    // A plain variable is enough: the body writes it on this same thread before invoke_handler
    // returns.
    std::thread::id body_thread;
    Dispatcher dispatcher(context_for(states), replacing({"get_app_info"}, [&](CommandRegistry& r) {
                              r.at_once("get_app_info", [&](CommandCall&) {
                                  body_thread = std::this_thread::get_id();
                                  return CommandAnswer(json("info"));
                              });
                          }));
    nalvo::testing::ReplyRecorder recorder;
    ASSERT_TRUE(dispatcher.invoke_handler(nalvo::testing::request_for("get_app_info"), recorder.reply()));
    const auto answered = recorder.now();  // no waiting: it must already be there
    EXPECT_EQ(answered.count, 1);
    EXPECT_EQ(body_thread, std::this_thread::get_id());
    EXPECT_EQ(answered.thread, std::this_thread::get_id());
}

// Which commands run at once is fixed: sixteen answer on the calling thread before the dispatcher
// returns, every other one is a task answered from the runtime, whatever its arguments.
TEST(Threads, SixteenCommandsRunAtOnceAndTheRestAsTasks) {
    // Adding an at-once command, or moving one between the two kinds, needs a matching change in
    // this list.
    const std::set<std::string_view> at_once{
        "get_system_language", "s3_forget",           "s3_cancel",        "get_app_info",
        "print_page",          "devtools_available",  "toggle_devtools",  "save_download",
        "save_download_bytes", "vqns_set_auto_renew", "vqns_session_exp", "evidence_save",
        "evidence_open",       "evidence_delete",     "dossier_export",   "update_status"};
    // A set drops duplicates silently, so a name listed twice would otherwise shrink the list
    // unnoticed.
    ASSERT_EQ(at_once.size(), 16u);
    States states;
    nalvo::shell::testing::UserFolders folders;
    Dispatcher dispatcher(context_for(states), every_command());
    for (const auto name : nalvo::shell::command_names()) {
        // An argument the command cannot take: the answer comes without any real work.
        nalvo::testing::ReplyRecorder recorder;
        ASSERT_TRUE(dispatcher.invoke_handler(nalvo::testing::request_for(std::string(name), RawBytes{"x"}),
                                              recorder.reply()));
        const auto answered = recorder.wait();
        EXPECT_EQ(answered.count, 1) << name;
        // Compares two truth values, which covers both directions: a listed command answering from
        // another thread fails, and so does an unlisted one answering on this thread.
        EXPECT_EQ(answered.thread == std::this_thread::get_id(), at_once.contains(name)) << name;
    }
}

TEST(Threads, TasksRunOnTheRuntimeAndBlockingWorkOnThePool) {
    States states;
    // Holds the pool work in place, so the check for zero answers below cannot race with a fast
    // body. It has to be set before wait(), or the body would spin for good.
    std::atomic<bool> release{false};
    std::thread::id task_thread, blocking_thread;
    Dispatcher dispatcher(
        context_for(states), replacing({"update_show_app"}, [&](CommandRegistry& r) {
            r.task("update_show_app", [&](CommandCall& c) -> boost::asio::awaitable<CommandAnswer> {
                task_thread = std::this_thread::get_id();
                // The value returned on the pool comes back through co_await, here the id of the
                // pool's thread. While that work spins, the coroutine is suspended and does not
                // hold up its own thread.
                blocking_thread = co_await nalvo::core::blocking(*c.context.runtime, [&] {
                    while (!release.load()) std::this_thread::yield();
                    return std::this_thread::get_id();
                });
                co_return json(nullptr);
            });
        }));
    nalvo::testing::ReplyRecorder recorder;
    ASSERT_TRUE(dispatcher.invoke_handler(nalvo::testing::request_for("update_show_app"), recorder.reply()));
    // The dispatcher returned while the body is still held on the blocking pool.
    EXPECT_EQ(recorder.now().count, 0);
    release = true;
    // The thread ids are written on other threads, so they may be read only after this wait. It
    // also keeps the captured locals alive until the body has finished with them.
    const auto answered = recorder.wait();
    EXPECT_EQ(answered.count, 1);
    EXPECT_TRUE(answered.ok);
    EXPECT_NE(task_thread, std::this_thread::get_id());
    EXPECT_NE(blocking_thread, std::this_thread::get_id());
    // Three different threads take part: the caller, the one running the coroutine and the one
    // doing the blocking work.
    EXPECT_NE(blocking_thread, task_thread);
}

// A task whose body only blocks runs on the blocking pool from the start and answers from there;
// when the pool cannot run it, the call is answered with why at once.
TEST(Threads, ABlockingTaskRunsOnThePoolAndAnswersFromThere) {
    States states;
    std::atomic<bool> release{false};
    std::thread::id body_thread;
    // Kept in a variable because the same declaration serves two dispatchers: one on a working
    // runtime and one whose pool cannot start a thread.
    auto declare = [&](CommandRegistry& r) {
        r.blocking_task("update_show_app", nalvo::shell::kNoArgs,
                        [&](CommandCall&, const nalvo::shell::NoArgs&) -> CommandAnswer {
                            body_thread = std::this_thread::get_id();
                            while (!release.load()) std::this_thread::yield();
                            return json("done");
                        });
    };
    Dispatcher dispatcher(context_for(states), replacing({"update_show_app"}, declare));
    nalvo::testing::ReplyRecorder recorder;
    ASSERT_TRUE(dispatcher.invoke_handler(nalvo::testing::request_for("update_show_app"), recorder.reply()));
    EXPECT_EQ(recorder.now().count, 0);
    release = true;
    const auto answered = recorder.wait();
    EXPECT_EQ(answered.count, 1);
    EXPECT_TRUE(answered.ok);
    EXPECT_EQ(answered.value, json("done"));
    EXPECT_NE(body_thread, std::this_thread::get_id());
    // The answer comes from the very thread that ran the body, with no hop back to a coroutine
    // thread.
    EXPECT_EQ(answered.thread, body_thread);

    // Each attempt to start a thread throws, as the system does when it is out of threads. The
    // runtime is declared before the dispatcher that uses it, so it is destroyed after it.
    nalvo::core::Runtime starved(1, {.start_thread_for_test = [](std::function<void()>) {
                                     throw std::system_error(EAGAIN, std::generic_category(), "thread");
                                 }});
    auto context = context_for(states);
    context.runtime = &starved;
    Dispatcher refused(context, replacing({"update_show_app"}, declare));
    // The release flag is still true from the first half, so the body would not hang here even if
    // it did run.
    const auto failed = call(refused, "update_show_app");
    EXPECT_EQ(failed.count, 1);
    EXPECT_FALSE(failed.ok);
    // The expected text is built from the same error because the wording for EAGAIN belongs to the
    // platform.
    EXPECT_EQ(failed.value, json(std::system_error(EAGAIN, std::generic_category(), "thread").what()));
}

TEST(Boundary, AThrowingBodyStillAnswersOnce) {
    States states;
    Dispatcher dispatcher(
        context_for(states),
        replacing({"get_app_info", "print_page", "update_check", "update_install"}, [](CommandRegistry& r) {
            r.at_once("get_app_info",
                      [](CommandCall&) -> CommandAnswer { throw std::runtime_error("disk on fire"); });
            // Not derived from std::exception, so there is no message to pass on and the answer
            // falls back to the fixed text "command failed".
            r.at_once("print_page", [](CommandCall&) -> CommandAnswer { throw 42; });
            r.task("update_check", [](CommandCall&) -> boost::asio::awaitable<CommandAnswer> {
                throw std::runtime_error("manifest unreadable");
                // Never reached, but its presence makes the lambda a coroutine. The exception is
                // then raised while the coroutine runs, not while the body is being called.
                co_return json(nullptr);
            });
            r.task("update_install", [](CommandCall& c) -> boost::asio::awaitable<CommandAnswer> {
                // The exception starts on a pool thread, is carried back and thrown again at
                // co_await, and leaves the task from there with its text intact.
                co_await nalvo::core::blocking(*c.context.runtime,
                                               []() -> int { throw std::logic_error("pool"); });
                co_return json(nullptr);
            });
        }));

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
    };
    for (const auto& c : cases) {
        nalvo::testing::ReplyRecorder recorder;
        ASSERT_TRUE(
            dispatcher.invoke_handler(nalvo::testing::request_for(c.command, c.args), recorder.reply()));
        // Works for both kinds of command: an at-once answer is already there, and a task's answer
        // is waited for.
        const auto answered = recorder.wait();
        EXPECT_EQ(answered.count, 1) << c.command;
        EXPECT_FALSE(answered.ok) << c.command;
        EXPECT_EQ(answered.value, json(c.text)) << c.command;
    }
}

TEST(Boundary, AnUpdateInstallFailureMayBeAnObject) {
    States states;
    Dispatcher dispatcher(context_for(states), replacing({"update_install"}, [](CommandRegistry& r) {
                              r.task("update_install",
                                     [](CommandCall&) -> boost::asio::awaitable<CommandAnswer> {
                                         // This command may fail with a structured value, so the
                                         // page can branch on kind instead of parsing text. The
                                         // object reaches the answer unchanged.
                                         co_return std::unexpected(nalvo::shell::serialize_install_failure(
                                             {nalvo::shell::InstallFailureKind::Other,
                                              "no update to install: check for updates first"}));
                                     });
                          }));
    const auto answered = call(dispatcher, "update_install");
    // The dumped text fixes the order too: kind comes before detail.
    EXPECT_EQ(answered.value.dump(),
              R"({"kind":"other","detail":"no update to install: check for updates first"})");
}

TEST(Boundary, OtherCommandsFailWithTextOnly) {
    States states;
    Dispatcher dispatcher(context_for(states), replacing({"update_check"}, [](CommandRegistry& r) {
                              r.task("update_check",
                                     [](CommandCall&) -> boost::asio::awaitable<CommandAnswer> {
                                         co_return std::unexpected(nlohmann::ordered_json{{"kind", "other"}});
                                     });
                          }));
    // The expected value is a JSON string whose content looks like an object; nothing is parsed
    // here. For this command the dispatcher turns the object into its text, so a page always gets
    // a string as the error.
    EXPECT_EQ(call(dispatcher, "update_check").value, json(R"({"kind":"other"})"));
}

struct SaveArgs {
    std::string file_name;
    std::string text;
};

TEST(Logging, AFailedCallLogsOneWarningWithItsNameAndErrorTextOnly) {
    States states;
    // Static storage lets the lambda below name the table without capturing it.
    static constexpr std::array kSaveArgs{nalvo::shell::arg<&SaveArgs::file_name>("fileName"),
                                          nalvo::shell::arg<&SaveArgs::text>("text")};
    Dispatcher dispatcher(
        context_for(states),
        replacing({"save_download", "vqns_renew", "get_app_info"}, [](CommandRegistry& r) {
            r.at_once("save_download", kSaveArgs, [](CommandCall&, const SaveArgs& a) -> CommandAnswer {
                // The text argument picks the outcome, so one declaration serves the success,
                // failure and bad-argument cases.
                if (a.text == "ok") return json("saved");
                return nalvo::shell::answer_error("No space left\non device");
            });
            r.task("vqns_renew", [](CommandCall&) -> boost::asio::awaitable<CommandAnswer> {
                co_return nalvo::shell::answer_error("no session");
            });
            r.at_once("get_app_info",
                      [](CommandCall&) -> CommandAnswer { throw std::runtime_error("disk on fire"); });
        }));
    struct Case {
        const char* why;
        const char* command;
        json args;
        std::string line;  // empty: nothing logged
    };
    // The arguments carry recognizable words such as secret-name and secret-text. Since the whole
    // line is compared, one of them slipping into the log would fail the case.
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
        // A new capture for each case keeps earlier lines out of the comparison, and the Info
        // level lets warnings through.
        nalvo::testing::LogCapture capture(nalvo::core::log::Level::Info);
        // The answer itself is ignored. The log is read as soon as call() returns, so the check
        // relies on the line being written before the answer is given.
        call(dispatcher, c.command, c.args);
        nalvo::testing::expect_failure_line(capture.lines(), c.line, c.why);
    }
}

TEST(Boundary, AMissingStateIsTheAnswerAndTheBodyNeverRuns) {
    nalvo::shell::CommandContext context;
    // Left empty on purpose. The start-up check looks only at the declarations, so the dispatcher
    // is still built and the gap shows up when a command asks for its state.
    context.states = std::make_shared<nalvo::platform::StateRegistry>();
    context.runtime = &test_runtime();
    Dispatcher dispatcher(context, every_command());
    // The token is well formed, so the missing state is the only reason left for a failure.
    const auto answered = call(dispatcher, "s3_forget", json{{"token", "t"}});
    EXPECT_EQ(answered.value, json("state not managed for field S3State"));
}

// A body is handed the state of its own call's registry, also when one declaration serves calls
// with several registries, and a state registered after a refused call is found then.
TEST(Boundary, AnAtOnceBodyGetsTheStateOfItsOwnCallsRegistry) {
    // Holds a single command, which the start-up check would refuse, so the test calls the stored
    // body directly instead of going through a dispatcher.
    CommandRegistry registry;
    registry.at_once(
        "s3_forget", nalvo::shell::kS3State, nalvo::shell::kNoArgs,
        [](CommandCall&, nalvo::shell::S3State& s3, const nalvo::shell::NoArgs&) -> CommandAnswer {
            // The size tells which state the body was given: 1 for the first registry, 2 for the
            // second and 0 for the late one.
            return nlohmann::ordered_json(s3.picked.size());
        });
    // This is the stored wrapper and not the lambda above: it takes only the call, looks up the
    // state and decodes the arguments before it runs the lambda.
    const auto body = registry.entries().front().at_once;
    auto answer = [&](std::shared_ptr<nalvo::platform::StateRegistry> states) {
        CommandCall c;
        c.name = "s3_forget";
        c.context.states = std::move(states);
        return body(c);
    };
    States first;
    States second;
    first.s3->picked = {{"a", "/a"}};
    second.s3->picked = {{"a", "/a"}, {"b", "/b"}};
    auto late = std::make_shared<nalvo::platform::StateRegistry>();
    EXPECT_EQ(answer(late).error(), "state not managed for field S3State");
    EXPECT_EQ(answer(first.registry).value(), 1);
    EXPECT_EQ(answer(second.registry).value(), 2);
    // Going back to the first registry after the second shows that the state is looked up for each
    // call and not kept from an earlier one.
    EXPECT_EQ(answer(first.registry).value(), 1);
    // The same registry was refused above. Success after this line shows that the failed lookup is
    // not remembered either.
    late->manage(std::make_shared<nalvo::shell::S3State>(), "S3State");
    EXPECT_EQ(answer(late).value(), 0);
}

TEST(S3Forget, RemovesThePickedFileAndIgnoresUnknownTokens) {
    States states;
    states.s3->picked["tok-1"] = "/home/u/a.bin";
    states.s3->picked["tok-2"] = "/home/u/b.bin";
    Dispatcher dispatcher(context_for(states), every_command());
    EXPECT_EQ(call(dispatcher, "s3_forget", json{{"token", "tok-1"}}).value, json(nullptr));
    EXPECT_EQ(states.s3->picked.count("tok-1"), 0u);
    // Forgetting a token that is not there answers null just like a real removal, so a page may
    // repeat the call without handling an error.
    auto unknown = call(dispatcher, "s3_forget", json{{"token", "never-issued"}});
    EXPECT_TRUE(unknown.ok);
    EXPECT_EQ(unknown.value, json(nullptr));
    // The key is tok instead of token, so decoding fails before the body runs and tok-2 stays;
    // with tok-1 already removed, one entry is left.
    auto missing = call(dispatcher, "s3_forget", json{{"tok", "tok-2"}});
    EXPECT_FALSE(missing.ok);
    EXPECT_EQ(states.s3->picked.size(), 1u) << "a failed argument leaves no trace";
}

TEST(S3Cancel, SetsTheSharedFlagOfARunningTransferOnly) {
    States states;
    auto flag = std::make_shared<std::atomic<bool>>(false);
    // The test and the state share this flag, as a running transfer would. Cancelling only raises
    // it; the transfer has to notice it and stop by itself.
    states.s3->transfers["tr-1"] = flag;
    Dispatcher dispatcher(context_for(states), every_command());
    // An unknown transfer is no error, which covers a cancel that arrives after the transfer has
    // ended. The flag of tr-1 must stay down.
    EXPECT_TRUE(call(dispatcher, "s3_cancel", json{{"transferId", "tr-2"}}).ok);
    EXPECT_FALSE(flag->load());
    EXPECT_EQ(call(dispatcher, "s3_cancel", json{{"transferId", "tr-1"}}).value, json(nullptr));
    EXPECT_TRUE(flag->load());
    EXPECT_EQ(states.s3->transfers.size(), 1u) << "the transfer removes its own entry when it ends";
}

TEST(UpdateStatus, BeforeAnyCheckAnswersAFreshStatus) {
    States states;
    // The enabled field in the answer comes from this flag in the context; the default used by the
    // other tests is false.
    Dispatcher dispatcher(context_for(states, /*updater_enabled=*/true), every_command());
    const auto answered = call(dispatcher, "update_status");
    ASSERT_TRUE(answered.ok);
    // Comparing the full text fixes the order of the fields and shows that those without a value
    // are sent as null, not left out.
    EXPECT_EQ(
        answered.value.dump(),
        R"({"enabled":true,"currentVersion":"1.0.68","channel":"stable","checkedAt":null,"available":false,)"
        R"("version":null,"notes":null,"date":null,"mandatory":false,"error":null,"installBlock":null,)"
        R"("installing":false,"installFailure":null})");
}

TEST(UpdateStatus, TakesTheBlockOnlyFromAProbeThatHasRun) {
    States states;
    Dispatcher dispatcher(context_for(states), every_command());
    // Asking for the status does not start a probe itself: with none run so far, the block is
    // null.
    EXPECT_EQ(call(dispatcher, "update_status").value["installBlock"], json(nullptr));
    // The probe runs the given function and keeps its result in the shared state, where the next
    // status call finds it.
    states.update->probe([] {
        return nalvo::shell::InstallProbe{std::nullopt, nalvo::shell::InstallBlock::ReadOnly};
    });
    EXPECT_EQ(call(dispatcher, "update_status").value["installBlock"], json("read_only"));
}

TEST(UpdateStatus, AfterACheckAnswersTheKeptStatusWithLiveFlags) {
    States states;
    // Starts with a different block from the one the probe reports later, so the two sources can
    // be told apart in the answers.
    auto kept = nalvo::shell::initial_update_info(true, nalvo::shell::InstallBlock::Translocated);
    kept.checked_at = 1767225600;
    kept.available = true;
    kept.version = "1.0.70";
    states.update->last_info = kept;
    // Set on the state and not in the kept status: the answer has to lay the current value over
    // the stored copy.
    states.update->installing = true;
    states.update->last_failure = nalvo::shell::RecordedInstallFailure{
        "1.0.70", {nalvo::shell::InstallFailureKind::Signature, "bad signature"}, 1};
    Dispatcher dispatcher(context_for(states), every_command());

    auto answered = call(dispatcher, "update_status").value;
    EXPECT_EQ(answered["checkedAt"], json(1767225600));
    EXPECT_EQ(answered["version"], json("1.0.70"));
    // A missing probe result does not clear the block, so the value from the last check still
    // reaches the page.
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
    // Both failures are set by now, so this answer shows which one wins; the signature failure is
    // still recorded but no longer reported.
    answered = call(dispatcher, "update_status").value;
    EXPECT_EQ(answered["installFailure"]["kind"], json("not_restored"));
    EXPECT_EQ(answered["installBlock"], json("read_only"));
    // The stored status keeps its old block although the answer said read_only: the live values
    // are laid over a copy, and the result of the last check stays as it was.
    EXPECT_EQ(states.update->last_info->install_block, nalvo::shell::InstallBlock::Translocated)
        << "the answer is a copy";
}

}  // namespace
