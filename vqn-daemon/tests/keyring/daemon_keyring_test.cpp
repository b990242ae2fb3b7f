// The daemon's key store on a real Secret Service (a private keyring of the test's own): one
// account per identity, an empty stored text read as no key, and a saved key that survives a
// restart of the daemon while llm.json never holds it.
#include <gtest/gtest.h>

#include "core/files.hpp"
#include "core/testing/private_keyring.hpp"
#include "daemon_fixture.hpp"

namespace vqn::daemon::testing {
namespace {

nalvo::testing::PrivateKeyring& keyring() {
    // One keyring for the executable: starting a bus and a keyring daemon per test is slow.
    static nalvo::testing::PrivateKeyring k;
    return k;
}

TEST(DaemonKeyStore, IdentitiesHaveAccountsOfTheirOwnAndAnEmptyEntryIsNone) {
    if (!keyring().running()) GTEST_SKIP() << keyring().failure();
    auto store = nalvo::platform::make_secret_service_store();
    const std::string a = "https://cloud.example.test\na@example.test";
    const std::string b = "https://cloud.example.test\nb@example.test";
    llm::LlmKeychain first(store, llm::llm_key_account(a));
    llm::LlmKeychain second(store, llm::llm_key_account(b));
    EXPECT_NE(first.account(), second.account());
    EXPECT_EQ(first.account(), "llm-" + identity_folder_name(a));
    ASSERT_TRUE(first.set("sk-a", "https://models.example.test"));
    EXPECT_EQ(first.get().value_or(llm::LlmKeychain::StoredKey{}).secret, "sk-a");
    EXPECT_FALSE(second.get());
    ASSERT_TRUE(second.set("", "https://models.example.test"));
    EXPECT_FALSE(second.get());
    EXPECT_EQ(first.get().value_or(llm::LlmKeychain::StoredKey{}).secret, "sk-a");
}

TEST(DaemonKeyStore, ASavedKeySurvivesARestartAndAClearedOneStaysCleared) {
    if (!keyring().running()) GTEST_SKIP() << keyring().failure();
    ScriptedPeer model;
    model.on("POST", "/v1/chat/completions",
             ScriptedAnswer::json(200, R"({"choices":[{"message":{"role":"assistant","content":"hi"}}]})"));
    StartInputs in;
    in.store = nalvo::platform::make_secret_service_store();
    in.identity = "https://cloud.example.test\nrestart@example.test";
    TestDaemon td;
    ASSERT_TRUE(td.start(in));
    json body{{"provider", "openai"},
              {"base_url", model.base_url() + "/v1"},
              {"model", "m"},
              {"api_key", "sk-ring"}};
    ASSERT_EQ(call(td.d(), "PUT", "/api/llm", body.dump()).status, 200u);
    const auto file = data_folder(td.dir, in.identity) / "llm.json";
    EXPECT_EQ(nalvo::core::read_file(file).value_or("").find("sk-ring"), std::string::npos);

    td.handle.reset();
    ASSERT_TRUE(td.start(in));
    EXPECT_EQ(body_json(call(td.d(), "GET", "/api/llm"))["has_key"], true);
    std::vector<llm::ChatMessage> messages{llm::UserMessage{"hi"}};
    auto reply = nalvo::testing::run_task(td.parts().models->provider()->chat("sys", messages, {}),
                                          nalvo::testing::test_runtime());
    ASSERT_TRUE(reply) << reply.error().full();
    EXPECT_EQ(model.requests().back().header("authorization").value_or(""), "Bearer sk-ring");

    body["api_key"] = "";
    ASSERT_EQ(call(td.d(), "PUT", "/api/llm", body.dump()).status, 200u);
    td.handle.reset();
    ASSERT_TRUE(td.start(in));
    EXPECT_EQ(body_json(call(td.d(), "GET", "/api/llm"))["has_key"], false);
}

}  // namespace
}  // namespace vqn::daemon::testing
