// The kubeconfig and VPN commands through the dispatcher: the task bodies answer the service
// record in its JSON form, or the error text as a JSON string.
#include <gtest/gtest.h>

#include "command_deps.hpp"
#include "core/runtime.hpp"
#include "reply_recorder.hpp"
#include "shell/command_families.hpp"
#include "shell/dispatcher.hpp"
#include "user_folders.hpp"
#include "vqns_fixture.hpp"

namespace {

using namespace vqns_test;
using nalvo::shell::Dispatcher;

// Sends two commands through the real dispatcher and service, while a scripted peer plays the
// remote side. SetUp signs in, then builds a dispatcher over an empty state registry, this
// fixture's runtime and the borrowed service. call() sends one request and blocks until the
// recorder has an answer. The test feeds it good and refused input and compares the success flag,
// the number of answers and the exact JSON text.
class CredentialFilesTest : public VqnsTest {
protected:
    void SetUp() override {
        VqnsTest::SetUp();
        sign_in_as(token());
        nalvo::shell::CommandContext context;
        context.states = std::make_shared<nalvo::platform::StateRegistry>();
        context.runtime = &runtime;
        nalvo::shell::testing::CommandsForTest commands(nalvo::shell::testing::borrowed(*service));
        dispatcher = std::make_unique<Dispatcher>(context, commands.registry());
    }
    nalvo::testing::Answered call(const std::string& command, json args) {
        nalvo::testing::ReplyRecorder recorder;
        EXPECT_TRUE(dispatcher->invoke_handler(nalvo::testing::request_for(command, std::move(args)),
                                               recorder.reply()));
        return recorder.wait();
    }
    // Declared before the dispatcher, whose context points to it: members are destroyed in reverse
    // order, so the dispatcher goes first.
    nalvo::core::Runtime runtime{2};
    std::unique_ptr<Dispatcher> dispatcher;
    nalvo::shell::testing::UserFolders folders;
};

TEST_F(CredentialFilesTest, AnswersTheRecordOrTheErrorText) {
    const std::string k8s_path = "/api/v1/projects/p/kubernetes-clusters/c/certificates";
    const std::string vpn_path = "/api/v1/projects/p/regions/r/vpn-gateways/g/peers";
    // Both scripted statuses are HTTP errors, yet those commands succeed: the status travels
    // inside the record. The commands that fail below are the ones with a path outside the allowed
    // ones or a device name starting with a space.
    peer.on("POST", "/cloud" + k8s_path, ScriptedAnswer::json(403, R"({"e":1})", {{"X-Request-Id", "q"}}));
    peer.on("POST", "/cloud" + vpn_path, ScriptedAnswer::json(500, "oops"));
    struct Case {
        std::string command;
        json args;
        bool ok;
        std::string answer;  // the JSON text of the answer
    };
    const Case cases[] = {
        {"k8s_kubeconfig",
         {{"path", k8s_path}, {"user", "u"}, {"group", ""}, {"idempotencyKey", "k"}},
         true,
         R"({"status":403,"body":"{\"e\":1}","requestId":"q","date":null})"},
        {"k8s_kubeconfig",
         {{"path", "/api/v1/x"}, {"user", "u"}, {"group", ""}, {"idempotencyKey", "k"}},
         false,
         R"("path not allowed")"},
        {"vpn_peer_config",
         {{"path", vpn_path}, {"deviceName", "d"}, {"idempotencyKey", "k"}},
         true,
         R"({"status":500,"body":"oops","requestId":null,"date":null})"},
        {"vpn_peer_config",
         {{"path", vpn_path}, {"deviceName", " d"}, {"idempotencyKey", "k"}},
         false,
         R"("invalid device name")"},
    };
    for (const auto& c : cases) {
        const auto answered = call(c.command, c.args);
        EXPECT_EQ(answered.count, 1) << c.answer;
        EXPECT_EQ(answered.ok, c.ok) << c.answer;
        // Comparing dumped text also fixes the key order and the explicit nulls: the first answer
        // carries X-Request-Id, so requestId is "q", while the VPN answer has no such header and
        // gives null.
        EXPECT_EQ(answered.value.dump(), c.answer);
    }
}

}  // namespace
