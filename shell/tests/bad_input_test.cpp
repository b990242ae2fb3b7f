// Input of every shape a page can send, to every command with its real body, while signed in to
// the scripted service peer and with user folders of the test's own.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "command_deps.hpp"
#include "core/runtime.hpp"
#include "core/testing/log_capture.hpp"
#include "reply_recorder.hpp"
#include "shell/command_families.hpp"
#include "shell/dispatcher.hpp"
#include "shell/run.hpp"
#include "user_folders.hpp"
#include "vqns_fixture.hpp"

namespace {

using namespace vqns_test;
using nalvo::platform::RawBytes;
using nalvo::shell::Dispatcher;

class BadInput : public VqnsTest {
protected:
    void SetUp() override {
        VqnsTest::SetUp();
        // Whatever reaches the service is answered, so bodies run their whole way.
        peer.set_fallback(ScriptedAnswer::json(200, "{}"));
        sign_in_as(token());
        nalvo::shell::register_states(*states);
    }
    nalvo::shell::CommandContext context() {
        nalvo::shell::CommandContext c;
        c.states = states;
        c.runtime = &runtime;
        return c;
    }
    nalvo::core::Runtime runtime{2};
    std::shared_ptr<nalvo::platform::StateRegistry> states =
        std::make_shared<nalvo::platform::StateRegistry>();
    nalvo::shell::testing::UserFolders folders;
};

// Input of every shape a page can send: each gets an answer (the argument error where one is
// due) and the process stays up. Deep values are built fresh for every call and moved in, as the
// host does, because copying one would recurse as deep as it is nested.
TEST_F(BadInput, EveryShapeIsAnsweredNeverACrash) {
    nalvo::shell::testing::CommandsForTest commands(nalvo::shell::testing::borrowed(*service));
    Dispatcher dispatcher(context(), commands.registry());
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
    for (const auto name : nalvo::shell::command_names()) {
        for (const auto& make : payloads) {
            nalvo::testing::ReplyRecorder recorder;
            ASSERT_TRUE(dispatcher.invoke_handler(nalvo::testing::request_for(std::string(name), make()),
                                                  recorder.reply()));
            const auto answered = recorder.wait();
            ASSERT_EQ(answered.count, 1) << name;
            ++answered_calls;
            if (!answered.ok && answered.value.is_string()) {
                const auto text = answered.value.get<std::string>();
                // Argument failures carry the argument error; bodies answer their own texts.
                if (text.starts_with("invalid args")) {
                    EXPECT_NE(text.find(std::string("for command `") + std::string(name) + "`"),
                              std::string::npos);
                }
                // Fault texts never copy the page's strings back.
                EXPECT_LT(text.size(), 400u) << name;
            }
        }
    }
    EXPECT_EQ(answered_calls, 50 * static_cast<int>(payloads.size()));
}

TEST_F(BadInput, ArgumentsTheHostFoundTooDeepAreRefusedByEveryCommandBeforeItsBody) {
    bool ran = false;
    auto registry = nalvo::shell::testing::CommandsForTest().registry();
    registry.forget_for_test("get_app_info");
    registry.at_once("get_app_info", [&](nalvo::shell::CommandCall&) -> nalvo::shell::CommandAnswer {
        ran = true;
        return json("info");
    });
    Dispatcher dispatcher(context(), std::move(registry));
    for (const auto name : nalvo::shell::command_names()) {
        auto request = nalvo::testing::request_for(std::string(name));
        request.arguments_too_deep = true;
        nalvo::testing::LogCapture capture(nalvo::core::log::Level::Info);
        nalvo::testing::ReplyRecorder recorder;
        ASSERT_TRUE(dispatcher.invoke_handler(std::move(request), recorder.reply()));
        const auto answered = recorder.wait();
        EXPECT_FALSE(answered.ok) << name;
        EXPECT_EQ(answered.value, json("arguments nested too deeply")) << name;
        // Logged like every other refused call.
        const auto lines = capture.lines();
        ASSERT_EQ(lines.size(), 1u) << name;
        EXPECT_EQ(lines[0].message, "command " + std::string(name) + " failed: arguments nested too deeply");
    }
    EXPECT_FALSE(ran);
}

TEST_F(BadInput, ArgumentTextNestedTooDeeplyIsRefusedBeforeParsing) {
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
