// Keystone sign-in against a scripted peer: the token URL and request body rules, the order of the
// failures, and the strict reading of the token answer.
#include "vqn-openstack/keystone.hpp"

#include <gtest/gtest.h>

#include "core/testing/scripted_peer.hpp"
#include "fixtures.hpp"
#include "task_runner.hpp"

namespace vqn::openstack {
namespace {

using nalvo::core::Code;
using nalvo::testing::ScriptedAnswer;
using nalvo::testing::ScriptedPeer;
using testing::credentials_for;
using testing::run;
using testing::token_answer;
using testing::token_body;

TEST(KeystoneTokenUrl, FollowsTheEndOfTheAuthUrl) {
    struct Case {
        const char* auth_url;
        const char* want;
    } cases[] = {
        {"http://k", "http://k/v3/auth/tokens"},
        {"http://k/", "http://k/v3/auth/tokens"},
        {"http://k/v3", "http://k/v3/auth/tokens"},
        {"http://k/v3/", "http://k/v3/auth/tokens"},
        {"http://k/v3///", "http://k/v3/auth/tokens"},
        {"http://k/identity", "http://k/identity/v3/auth/tokens"},
        {"http://k/identity/v3", "http://k/identity/v3/auth/tokens"},
        // The check is case-sensitive: an upper-case V3 is just another segment.
        {"http://k/V3", "http://k/V3/v3/auth/tokens"},
    };
    for (const auto& c : cases) EXPECT_EQ(keystone_token_url(c.auth_url), c.want) << c.auth_url;
}

// One credentials object is changed step by step, so each block builds on the fields left by the
// block before it. The order of the steps matters when adding a case.
TEST(KeystoneAuthBody, ScopeAndDomainsFollowThePrecedenceRules) {
    OsCredentials c;
    c.username = "u";
    c.password = "p";
    c.project_name = "demo";
    c.project_id = "pid";
    auto body = keystone_auth_body(c);
    ASSERT_TRUE(body);
    // The id wins over the name and no project domain goes with it; no user domain means "default".
    EXPECT_EQ(body->dump(),
              R"({"auth":{"identity":{"methods":["password"],"password":{"user":{"domain":{"id":"default"},)"
              R"("name":"u","password":"p"}}},"scope":{"project":{"id":"pid"}}}})");

    c.project_id = "";  // present but empty: still sent, Keystone decides
    EXPECT_EQ((*keystone_auth_body(c))["auth"]["scope"]["project"], (json{{"id", ""}}));

    // With the id gone, the scope falls back to the project name, which needs a domain beside it.
    // For the user's domain the id beats the name, so "UD" does not appear.
    c.project_id.reset();
    c.project_domain_name = "Default";
    c.user_domain_name = "UD";
    c.user_domain_id = "udid";
    body = keystone_auth_body(c);
    EXPECT_EQ((*body)["auth"]["scope"]["project"],
              (json{{"domain", {{"name", "Default"}}}, {"name", "demo"}}));
    EXPECT_EQ((*body)["auth"]["identity"]["password"]["user"]["domain"], (json{{"id", "udid"}}));

    // Neither id nor name is left now, so there is no scope to ask for and the result is an error
    // instead of a body.
    c.project_name.reset();
    EXPECT_EQ(keystone_auth_body(c).error().message, kMsgNeedProject);
}

// Follows one good sign-in from both ends: what is read out of the answer, and what the peer was
// sent.
TEST(KeystoneSignIn, SendsThePasswordBodyAndReadsTheToken) {
    ScriptedPeer peer;
    peer.on("POST", "/v3/auth/tokens", token_answer("tok-abc", token_body("demo", "p-1", peer.base_url())));
    auto creds = credentials_for(peer.base_url());
    // The extra slashes must be normalised away, or the request would miss the path scripted
    // above.
    creds.auth_url = peer.base_url() + "/v3//";
    auto auth = run(keystone_authenticate(new_http_client(), creds, nalvo::testing::test_runtime()));
    ASSERT_TRUE(auth) << auth.error().full();
    EXPECT_EQ(auth->token, "tok-abc");
    // Names and ids are kept in separate records filled from the same token: the project gives
    // "demo" to one and "p-1" to the other.
    EXPECT_EQ(auth->names.project_name, "demo");
    EXPECT_EQ(auth->names.user_name, "alice");
    EXPECT_EQ(auth->names.methods, std::vector<std::string>{"password"});
    EXPECT_EQ(auth->ids.project_id, "p-1");
    EXPECT_EQ(auth->ids.project_domain_id, "default");
    EXPECT_EQ(auth->ids.role_ids, std::vector<std::string>{"r-1"});
    // The three services are token_body's default types, kept in the order the answer lists them.
    ASSERT_EQ(auth->catalog.size(), 3u);
    EXPECT_EQ(auth->catalog[0].type, "identity");

    auto reqs = peer.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].header("Content-Type"), "application/json");
    // A sign-in has no token yet, so the header must be absent.
    EXPECT_FALSE(reqs[0].header("X-Auth-Token"));
    // Both sides are compared as parsed JSON. The slashes in auth_url make no difference here
    // because the address is not part of the body.
    EXPECT_EQ(json::parse(reqs[0].body), *keystone_auth_body(credentials_for(peer.base_url())));
}

TEST(KeystoneSignIn, NoProjectFailsBeforeAnythingIsSent) {
    ScriptedPeer peer;
    auto c = credentials_for(peer.base_url());
    // credentials_for sets no project id, so dropping the name leaves nothing to scope by.
    c.project_name.reset();
    auto auth = run(keystone_authenticate(new_http_client(), c, nalvo::testing::test_runtime()));
    ASSERT_FALSE(auth);
    EXPECT_EQ(auth.error().message, kMsgNeedProject);
    EXPECT_EQ(auth.error().code, Code::InvalidInput);
    // The body is built before the network is used, so a missing project costs no request and the
    // password is not sent.
    EXPECT_EQ(peer.request_count(), 0u);
}

// Each answer fails at exactly one step; the table is in the order the steps run.
TEST(KeystoneSignIn, FailuresComeInTheirOrder) {
    const std::string good = token_body("demo", "p-1", "http://x");
    json dup_token = json::parse(good);
    // Put together as text because a json object cannot hold the same key twice. The first "token"
    // is valid by itself, so the repetition is what makes the answer invalid.
    std::string duplicate = R"({"token":)" + dup_token["token"].dump() + R"(,"token":{}})";
    // The expected text also drives the checks in the loop: its opening words decide which code is
    // expected and whether an HTTP status is.
    struct Case {
        const char* why;
        ScriptedAnswer answer;
        std::string want;
    } cases[] = {
        // A refused password: the status text, even without the token header.
        {"401 without header", ScriptedAnswer::json(401, R"({"error":"no"})"),
         R"(Keystone trả 401 Unauthorized: {"error":"no"})"},
        {"401 with header", ScriptedAnswer::json(401, "denied", {{"X-Subject-Token", "t"}}),
         "Keystone trả 401 Unauthorized: denied"},
        {"300 is not followed", ScriptedAnswer::json(300, "", {{"Location", "/elsewhere"}}),
         "Keystone trả 300 Multiple Choices: "},
        {"missing header", ScriptedAnswer::json(201, good), kMsgNoSubjectToken},
        {"empty header", ScriptedAnswer::json(201, good, {{"X-Subject-Token", ""}}), kMsgNoSubjectToken},
        {"tab in token", ScriptedAnswer::json(201, good, {{"X-Subject-Token", "a\tb"}}), kMsgNoSubjectToken},
        {"DEL in token",
         ScriptedAnswer::json(201, good,
                              {{"X-Subject-Token",
                                "a\x7f"
                                "b"}}),
         kMsgNoSubjectToken},
        {"non-ASCII token", ScriptedAnswer::json(201, good, {{"X-Subject-Token", "t\xc3\xa9"}}),
         kMsgNoSubjectToken},
        {"body without token", token_answer("t", R"({"other":1})"), kMsgKeystoneInvalid},
        {"duplicate token member", token_answer("t", duplicate), kMsgKeystoneInvalid},
        {"null catalog", token_answer("t", R"({"token":{"catalog":null}})"), kMsgKeystoneInvalid},
        {"null roles", token_answer("t", R"({"token":{"roles":null}})"), kMsgKeystoneInvalid},
        {"service without type", token_answer("t", R"({"token":{"catalog":[{"endpoints":[]}]}})"),
         kMsgKeystoneInvalid},
        {"endpoint without url",
         token_answer("t",
                      R"({"token":{"catalog":[{"type":"compute","endpoints":[{"interface":"public"}]}]}})"),
         kMsgKeystoneInvalid},
        {"endpoint without interface",
         token_answer("t", R"({"token":{"catalog":[{"type":"compute","endpoints":[{"url":"http://n"}]}]}})"),
         kMsgKeystoneInvalid},
        {"user name of the wrong type", token_answer("t", R"({"token":{"user":{"name":7}}})"),
         kMsgKeystoneInvalid},
        {"invalid UTF-8 body", token_answer("t", "{\"token\":{\"methods\":[\"pa\xff\"]}}"),
         kMsgKeystoneInvalid},
        {"not JSON", token_answer("t", "<html>"), kMsgKeystoneInvalid},
        {"empty body", token_answer("t", ""), kMsgKeystoneInvalid},
    };
    // Each case has its own peer, so an answer scripted for one row cannot serve another.
    for (auto& c : cases) {
        ScriptedPeer peer;
        peer.on("POST", "/v3/auth/tokens", c.answer);
        auto auth = run(keystone_authenticate(new_http_client(), credentials_for(peer.base_url()),
                                              nalvo::testing::test_runtime()));
        ASSERT_FALSE(auth) << c.why;
        EXPECT_EQ(auth.error().message, c.want) << c.why;
        // Every step's failure is Keystone's: a refused password, or an answer that cannot be used.
        const bool refused = c.want.starts_with("Keystone trả 401");
        // 401 is the one status in the table that means a refused password. The 300 row, for
        // example, expects Upstream even though its message also begins with Keystone's status.
        EXPECT_EQ(auth.error().code, refused ? Code::Unauthorized : Code::Upstream) << c.why;
        // The status is recorded when it was the reason for the failure. A 201 without a usable
        // token header fails for another reason, so the field stays empty.
        EXPECT_EQ(auth.error().http_status.has_value(), c.want.starts_with("Keystone trả")) << c.why;
        // The invalid-answer text carries what the reader found as its cause.
        if (c.want == kMsgKeystoneInvalid) {
            EXPECT_FALSE(auth.error().causes.empty()) << c.why;
        }
    }
}

// The reason phrase in the message comes from the status code, not from the wire: the peer says
// "UNAUTHORIZED" and the text says "Unauthorized".
TEST(KeystoneSignIn, UpperCaseReasonPhrasesReadAsTheTableSays) {
    ScriptedPeer peer;
    ScriptedAnswer a;
    // A raw answer is the whole response, headers included, so its Content-Length of 4 has to
    // match "nope".
    a.raw = "HTTP/1.0 401 UNAUTHORIZED\r\nContent-Type: application/json\r\nContent-Length: 4\r\n\r\nnope";
    peer.on("POST", "/v3/auth/tokens", a);
    auto auth = run(keystone_authenticate(new_http_client(), credentials_for(peer.base_url()),
                                          nalvo::testing::test_runtime()));
    ASSERT_FALSE(auth);
    EXPECT_EQ(auth.error().message, "Keystone trả 401 Unauthorized: nope");

    // And a success in Keystone's own spelling is a success.
    ScriptedPeer ok;
    ScriptedAnswer created;
    std::string body = token_body("demo", "p-1", ok.base_url());
    // The length is computed because the body contains the peer's address, whose size can vary
    // with the port.
    created.raw =
        "HTTP/1.0 201 CREATED\r\nX-Subject-Token: tok-9\r\nContent-Length: " + std::to_string(body.size()) +
        "\r\n\r\n" + body;
    ok.on("POST", "/v3/auth/tokens", created);
    auto good = run(keystone_authenticate(new_http_client(), credentials_for(ok.base_url()),
                                          nalvo::testing::test_runtime()));
    ASSERT_TRUE(good) << good.error().full();
    EXPECT_EQ(good->token, "tok-9");
}

// The sign-in checks the status, then the token header, then the body. A broken body therefore
// matters differently depending on how far the checks got.
TEST(KeystoneSignIn, AnAnswerWhoseBodyIsCutShortFailsAtItsOwnStep) {
    // The head is the status line plus any header that tells the cases apart; the loop adds the
    // same remaining headers and the same broken body to each.
    struct Case {
        const char* why;
        std::string head;
        std::string want;
        std::vector<std::string> causes;
    } cases[] = {
        {"token answer",
         "HTTP/1.1 201 Created\r\nX-Subject-Token: tok-1\r\n",
         kMsgKeystoneInvalid,
         {"network: Transferred a partial file"}},
        // The status comes first; the body that cannot be read gives an empty text.
        {"refused password", "HTTP/1.1 401 Unauthorized\r\n", "Keystone trả 401 Unauthorized: ", {}},
        // The header comes before the body.
        {"no token header", "HTTP/1.1 201 Created\r\n", kMsgNoSubjectToken, {}},
    };
    for (const auto& c : cases) {
        ScriptedPeer peer;
        ScriptedAnswer a;
        // The headers promise 500 bytes, but the body ends after the 9 of its opening. Reading it
        // fails in the transport, before any JSON is parsed.
        a.raw = c.head + "Content-Type: application/json\r\nContent-Length: 500\r\n\r\n{\"token\":";
        peer.on("POST", "/v3/auth/tokens", a);
        auto auth = run(keystone_authenticate(new_http_client(), credentials_for(peer.base_url()),
                                              nalvo::testing::test_runtime()));
        ASSERT_FALSE(auth) << c.why;
        EXPECT_EQ(auth.error().message, c.want) << c.why;
        // The list is compared whole: the transport error is reported as a cause where the body
        // was needed, and left out where the status or the missing header had already settled the
        // result.
        EXPECT_EQ(auth.error().causes, c.causes) << c.why;
    }
}

// The tolerant side of the reader, to be read against the failure table: a null user or project is
// accepted while a null catalog or null roles is not, and 299 passes where 300 fails.
TEST(KeystoneSignIn, AnswersThatAreStillAccepted) {
    struct Case {
        const char* why;
        unsigned status;
        std::string body;
    } cases[] = {
        {"status 299 passes the check", 299, token_body("demo", "p-1", "http://x")},
        {"unscoped token", 201, R"({"token":{"methods":["password"],"user":{"id":"u","name":"n"}}})"},
        {"null user, project and endpoint region", 201,
         R"({"token":{"user":null,"project":null,"catalog":[{"type":"compute","endpoints":[{"interface":"public","url":"http://n","region":null}]}]}})"},
        {"roles with empty ids", 201,
         R"({"token":{"roles":[{"id":"","name":"reader"},{"id":"r2","name":""}]}})"},
    };
    for (const auto& c : cases) {
        ScriptedPeer peer;
        // The token "t k" has a space in it on purpose. A space is accepted and kept, whereas a
        // tab or DEL in the same header makes the token unusable.
        peer.on("POST", "/v3/auth/tokens",
                ScriptedAnswer::json(c.status, c.body, {{"X-Subject-Token", "t k"}}));
        auto auth = run(keystone_authenticate(new_http_client(), credentials_for(peer.base_url()),
                                              nalvo::testing::test_runtime()));
        ASSERT_TRUE(auth) << c.why << ": " << auth.error().full();
        EXPECT_EQ(auth->token, "t k") << c.why;
    }

    // The loop checks just that such answers are accepted; here the roles answer is read again for
    // what it yields.
    ScriptedPeer peer;
    peer.on("POST", "/v3/auth/tokens",
            token_answer("t", R"({"token":{"roles":[{"id":"","name":"reader"},{"id":"r2","name":""}]}})"));
    auto auth = run(keystone_authenticate(new_http_client(), credentials_for(peer.base_url()),
                                          nalvo::testing::test_runtime()));
    ASSERT_TRUE(auth);
    // An empty role name is kept but an empty role id is dropped, so the two lists can differ in
    // length. Here they hold two names and one id, and must not be paired by position.
    EXPECT_EQ(auth->names.role_names, (std::vector<std::string>{"reader", ""}));
    EXPECT_EQ(auth->ids.role_ids, std::vector<std::string>{"r2"});
    // A token without a project gives empty ids, and one without a catalog gives an empty list. A
    // caller has to test for emptiness, since the sign-in itself reports success.
    EXPECT_EQ(auth->ids.project_id, "");
    EXPECT_EQ(auth->ids.project_domain_id, "");
    EXPECT_TRUE(auth->catalog.empty());
}

TEST(KeystoneSignIn, NoAnswerNamesTheTokenUrl) {
    // The port is taken from a peer that is destroyed at the end of the inner block, which leaves
    // an address where nothing listens. The number has to outlive that block, so it is declared
    // outside.
    std::uint16_t port;
    {
        ScriptedPeer gone;
        port = gone.port();
    }
    auto c = credentials_for("");
    // This replaces the address built from the empty base. It ends in a slash, while the message
    // below must show the full token URL that was really called.
    c.auth_url = "http://127.0.0.1:" + std::to_string(port) + "/";
    auto auth = run(keystone_authenticate(new_http_client(), c, nalvo::testing::test_runtime()));
    ASSERT_FALSE(auth);
    EXPECT_EQ(auth.error().message, std::string(kMsgKeystoneUnreachable) +
                                        "http://127.0.0.1:" + std::to_string(port) + "/v3/auth/tokens");
    EXPECT_EQ(auth.error().causes, std::vector<std::string>{"network: Connection Failed"});
    // No answer at all is Unavailable, distinct from the Upstream code given to an answer that
    // arrived but could not be used.
    EXPECT_EQ(auth.error().code, Code::Unavailable);
}

}  // namespace
}  // namespace vqn::openstack
