// Token helpers and the kept session, against an in-memory or failing credential store.
#include <gtest/gtest.h>

#include "core/files.hpp"
#include "platform/testing/failing_credential_store.hpp"
#include "vqns_fixture.hpp"

namespace {

using namespace vqns_test;
using nalvo::testing::Base64Form;
using nalvo::testing::FailingCredentialStore;
using nalvo::testing::make_jwt;
using nalvo::testing::make_jwt_raw;

// A token's claims come from the text between its first and second dot, so a token with one dot
// and no signature still decodes. Bad input gives an empty object instead of an error, so a caller
// sees "no claims" whichever way the token is broken.
TEST(TokenClaims, DecodingTable) {
    const json claims = {{"aud", "nalvo"}, {"exp", 1000}, {"sub", "u\xC3\xA9?>"}};
    struct Case {
        const char* why;
        std::string token;
        json expected;
    };
    // The dumped claims are 40 bytes long, one more than a multiple of three, so this form ends in
    // two padding signs and the decoder has to accept them.
    const std::string payload_std = nalvo::testing::base64_encode(claims.dump(), Base64Form::StandardPadded);
    // The space row cuts the payload after four characters and puts a blank between the halves; a
    // decoder that skipped unknown characters would wrongly return the claims for that row and for
    // the star row.
    const std::vector<Case> cases = {
        {"base64url", make_jwt(claims), claims},
        {"standard alphabet with padding", make_jwt(claims, Base64Form::StandardPadded), claims},
        {"only one dot", "x." + nalvo::testing::base64_encode(claims.dump()), claims},
        {"no dot", "abcdef", json::object()},
        {"a space in the payload", "h." + payload_std.substr(0, 4) + " " + payload_std.substr(4) + ".s",
         json::object()},
        {"a star in the payload", "h.*" + payload_std + ".s", json::object()},
        {"payload not an object", make_jwt_raw("[1,2]"), json::object()},
        {"payload not JSON", make_jwt_raw("{nope"), json::object()},
    };
    for (const auto& c : cases) EXPECT_EQ(vqns::decode_token_claims(c.token), c.expected) << c.why;
}

// Payloads are given as raw text because the spelling of the number matters: 1e3 and 1000.0 equal
// 1000 but parse as floating point, so they yield no expiry.
TEST(TokenClaims, ExpiryOnlyFromPlainNonNegativeIntegers) {
    struct Case {
        const char* raw;
        std::optional<std::uint64_t> exp;
    };
    // The largest accepted value is 2^64-1. One more no longer fits std::uint64_t, and it must
    // come back as no expiry rather than as a rounded or wrapped number.
    const std::vector<Case> cases = {
        {R"({"exp":1000})", 1000},
        {R"({"exp":18446744073709551615})", 18446744073709551615ull},
        {R"({"exp":1000.5})", std::nullopt},
        {R"({"exp":1e3})", std::nullopt},
        {R"({"exp":1000.0})", std::nullopt},
        {R"({"exp":-1})", std::nullopt},
        {R"({"exp":"1000"})", std::nullopt},
        {R"({"exp":18446744073709551616})", std::nullopt},
        {R"({})", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(vqns::token_exp(make_jwt_raw(c.raw)), c.exp) << c.raw;
    EXPECT_EQ(vqns::token_exp("no-dot"), std::nullopt);
}

// The audience must be the exact string, or an array holding it, where elements of other types are
// passed over. Case and spaces count, and an object with a matching key does not match.
TEST(TokenClaims, AudienceTable) {
    struct Case {
        json aud;
        bool ok;
    };
    const std::vector<Case> cases = {
        {"nalvo", true},        {json::array({1, "other", "nalvo"}), true},
        {"Nalvo", false},       {" nalvo", false},
        {json::array(), false}, {json::object({{"nalvo", true}}), false},
        {nullptr, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(vqns::audience_ok(make_jwt({{"aud", c.aud}})), c.ok) << c.aud.dump();
    // A missing audience is refused just like a wrong one, and so is a token that cannot be
    // decoded, since its claims come back empty.
    EXPECT_FALSE(vqns::audience_ok(make_jwt({{"sub", "x"}})));
    EXPECT_FALSE(vqns::audience_ok("garbage"));
}

// The first candidate object with a non-blank access token wins, and the refresh token is read
// from that same object. In the fourth row the access token is found under "token", so the "r"
// beside it is left out and the pair stays from one source.
TEST(ExtractTokens, CandidateOrderAndBlanks) {
    struct Case {
        const char* why;
        const char* answer;
        const char* access;
        const char* refresh;
    };
    // Blank is a test, not a trim: " " makes the search move on to "data", while " a " is returned
    // with its spaces.
    const std::vector<Case> cases = {
        {"top level", R"({"accessToken":"a","refreshToken":"r"})", "a", "r"},
        {"snake case", R"({"access_token":"a","refresh_token":"r"})", "a", "r"},
        {"blank top level skipped for data",
         R"({"accessToken":" ","data":{"access_token":"da","refresh_token":"dr"}})", "da", "dr"},
        {"refresh only from the same candidate", R"({"token":{"accessToken":"ta"},"refreshToken":"r"})", "ta",
         ""},
        {"data.token before data", R"({"data":{"token":{"accessToken":"dt"},"accessToken":"d"}})", "dt", ""},
        {"token not an object", R"({"token":"x","accessToken":"a"})", "a", ""},
        {"spaces kept", R"({"accessToken":" a ","refreshToken":" r "})", " a ", " r "},
        {"camel before snake", R"({"accessToken":"c","access_token":"s"})", "c", ""},
        {"non-string", R"({"accessToken":5})", "", ""},
        {"nothing", R"([1,2])", "", ""},
    };
    for (const auto& c : cases) {
        // An answer without a usable access token, even one that is an array, gives two empty
        // strings and does not throw.
        auto t = vqns::extract_tokens(json::parse(c.answer));
        EXPECT_EQ(t.access, c.access) << c.why;
        EXPECT_EQ(t.refresh, c.refresh) << c.why;
    }
}

// The whole body must be one JSON value with at most whitespace around it. Everything else becomes
// null, so a caller cannot tell an empty body from a literal null.
TEST(ParseJsonBody, OneValueOrNull) {
    EXPECT_EQ(vqns::parse_json_body(R"( {"a":1} )"), json({{"a", 1}}));
    EXPECT_EQ(vqns::parse_json_body("3"), json(3));
    EXPECT_TRUE(vqns::parse_json_body("").is_null());
    EXPECT_TRUE(vqns::parse_json_body("<html></html>").is_null());
    // A valid value followed by more text is refused as a whole; the leading object is not
    // salvaged.
    EXPECT_TRUE(vqns::parse_json_body(R"({"a":1} x)").is_null());
    // Nesting deep enough to exhaust the stack of any recursive walk is not a usable answer.
    EXPECT_TRUE(vqns::parse_json_body(std::string(100000, '[') + std::string(100000, ']')).is_null());
}

// clear_session_if tells sessions apart by these ids, so a repeated id would let a late clear hit
// a newer session.
TEST(SessionIds, CounterOnlyGoesUp) {
    nalvo::testing::ManualClock clock;
    auto session =
        make_test_session(clock, std::make_shared<nalvo::platform::MemoryCredentialStore>(), std::nullopt);
    auto a = vqns::next_session_id(session->state_for_test());
    auto b = vqns::next_session_id(session->state_for_test());
    EXPECT_GE(a, 1u);
    EXPECT_EQ(b, a + 1);
}

// Two sessions in one process: each has its own slots, pending sign-in and kept copy.
TEST_F(VqnsTest, TwoSessionsNeverSeeEachOther) {
    // The second session shares the clock and the scripted peer with the fixture's session but has
    // its own store and folder, so whatever leaks between them has to come from the session code.
    auto other_store = std::make_shared<nalvo::platform::MemoryCredentialStore>();
    auto other = make_test_session(clock, other_store, dir.path() / "other");
    const std::string first = token({{"sub", "first"}, {"exp", 5000}});
    const std::string second = token({{"sub", "second"}, {"exp", 6000}});
    // The fallback answers the project call further down; the login path has its own entry.
    peer.set_fallback(ScriptedAnswer::json(200, R"({"ok":true})"));
    peer.on("POST", kLoginPath, ScriptedAnswer::json(200, json({{"accessToken", first}}).dump()));

    // The first sign-in asks to be remembered, so that there is a kept copy the other session
    // could wrongly pick up.
    ASSERT_TRUE(service->login(config(), "a@example", "pw", true));
    EXPECT_EQ(service->session_exp(), 5000u);
    EXPECT_EQ(other->session_exp(), std::nullopt);
    EXPECT_EQ(other->principal_claims(), std::nullopt);
    EXPECT_EQ(
        other->call({"GET", "/api/v1/projects", std::nullopt, std::nullopt, std::nullopt}).error().message,
        vqns::kNoSession);
    // The kept copy went to the first session's store and folder only.
    EXPECT_TRUE(kept());
    EXPECT_FALSE(other_store->get({std::string(vqns::kSessionService), std::string(vqns::kSessionAccount)}));
    // Having nothing to restore is a success holding no session, not an error.
    EXPECT_EQ(other->restore(config()).value(), std::nullopt);

    peer.replace("POST", kLoginPath, ScriptedAnswer::json(200, json({{"accessToken", second}}).dump()));
    ASSERT_TRUE(other->login(config(), "b@example", "pw", false));
    EXPECT_EQ(service->principal_claims().value().at("sub"), "first");
    EXPECT_EQ(other->principal_claims().value().at("sub"), "second");

    // A pending second step belongs to the session that started it.
    peer.replace("POST", kLoginPath,
                 ScriptedAnswer::json(200, json({{"mfaRequired", true}, {"mfaToken", "m"}}).dump()));
    ASSERT_TRUE(service->login(config(), "a@example", "pw", false));
    // The code is well formed, but this session has no step waiting, so the answer is the expired
    // body while the first session's step stays in its slot.
    EXPECT_EQ(other->mfa_verify("123456", false).value().body, vqns::kExpiredStepBody);
    EXPECT_TRUE(pending_is(&vqns::is_mfa_pending));

    // Each call goes out with its own session's token; signing one out leaves the other signed in.
    ASSERT_TRUE(other->call({"GET", "/api/v1/projects", std::nullopt, std::nullopt, std::nullopt}));
    EXPECT_EQ(peer.requests().back().header("Authorization"), "Bearer " + second);
    // The first session is still signed in here, because starting a second step did not end it, so
    // this logout has a real session to remove.
    service->logout();
    EXPECT_EQ(other->session_exp(), 6000u);
}

class KeptSession : public VqnsTest {
protected:
    // Each call draws a new id, so two samples count as different sessions although their contents
    // are equal. The quote in the access token shows that stored text is escaped, and the empty
    // URLs show that blank fields are written too.
    vqns::ActiveSession sample(bool remember = true) {
        vqns::ActiveSession s;
        s.session = vqns::Session{"https://iam", "https://cloud", "",         "https://mig", "",
                                  "/refresh",    "/logout",       "acc\"ess", "ref"};
        s.id = vqns::next_session_id(st());
        s.remember = remember;
        return s;
    }
    // forget_stored_session goes by this file, so an entry in the store without it is not cleaned
    // up.
    std::filesystem::path marker() const { return dir.path() / "app" / "session-kept"; }
    static nalvo::platform::CredentialKey key() {
        return {std::string(vqns::kSessionService), std::string(vqns::kSessionAccount)};
    }
};

// The stored text is compared byte by byte, and its keys are not in alphabetical order, so
// changing the field order breaks this test.
TEST_F(KeptSession, PersistWritesEntryThenMarker) {
    auto s = sample();
    vqns::persist_session(st(), s);
    EXPECT_TRUE(s.remember);
    EXPECT_EQ(
        store->get(key()).value(),
        R"({"iam":"https://iam","cloud":"https://cloud","audit":"","migration":"https://mig","business":"",)"
        R"("refresh_path":"/refresh","logout_path":"/logout","access":"acc\"ess","refresh":"ref"})");
    EXPECT_EQ(nalvo::core::read_file(marker()).value(), "1");
    // Only the owner may read or write the marker (0600); masking with perms::all drops file type
    // and other bits before the comparison.
    EXPECT_EQ(std::filesystem::status(marker()).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

struct PersistCase {
    const char* why;
    bool remember;
    bool dir_known;
    bool store_fails;
    bool marker_blocked;  // the app data "directory" is a file, so the marker cannot be written
    // The session's own remember flag after the call, which persist_session may clear to report
    // that nothing was kept.
    bool remember_after;
    bool entry_after;
    bool marker_after;
};

// An unknown data directory leaves the remember flag set although nothing is written, while a
// failed write clears it. When the marker cannot be written the entry must be gone as well,
// because forget_stored_session would not remove an entry that has no marker.
TEST_F(KeptSession, PersistFailureMatrix) {
    const std::vector<PersistCase> cases = {
        {"not remembered", false, true, false, false, false, false, false},
        {"no app data dir yet", true, false, false, false, true, false, false},
        {"store fails", true, true, true, false, false, false, false},
        {"marker cannot be written", true, true, false, true, false, false, false},
        {"all well", true, true, false, false, true, true, true},
    };
    for (const auto& c : cases) {
        nalvo::testing::TempDir d;
        auto mem = std::make_shared<nalvo::platform::MemoryCredentialStore>();
        auto failing = std::make_shared<FailingCredentialStore>();
        std::filesystem::path app = d.path() / "app";
        // A plain file at this path means no directory can exist there, so writing the marker
        // below it fails.
        if (c.marker_blocked) {
            ASSERT_TRUE(nalvo::core::replace_file(app, "x"));
        }
        // The cast gives both branches one type; the two store pointers do not convert to each
        // other.
        use_store(c.store_fails ? std::shared_ptr<nalvo::platform::CredentialStore>(failing) : mem,
                  c.dir_known ? std::optional(app) : std::nullopt);

        auto s = sample(c.remember);
        vqns::persist_session(st(), s);
        EXPECT_EQ(s.remember, c.remember_after) << c.why;
        EXPECT_EQ(mem->get(key()).has_value(), c.entry_after) << c.why;
        // With an error code the check returns false instead of throwing when the path runs
        // through a plain file.
        std::error_code ec;
        EXPECT_EQ(std::filesystem::is_regular_file(app / "session-kept", ec), c.marker_after) << c.why;
    }
}

// The marker is what tells forget_stored_session that there is an entry to delete; without it the
// store is left untouched.
TEST_F(KeptSession, ForgetNeedsTheMarker) {
    ASSERT_TRUE(store->set(key(), "entry without marker"));
    vqns::forget_stored_session(st());
    EXPECT_TRUE(store->get(key()));  // left alone

    auto s = sample();
    vqns::persist_session(st(), s);
    ASSERT_TRUE(std::filesystem::exists(marker()));
    vqns::forget_stored_session(st());
    EXPECT_FALSE(store->get(key()));
    EXPECT_FALSE(std::filesystem::exists(marker()));

    // A store that cannot delete: the marker still goes, nothing is thrown or reported.
    auto failing =
        std::make_shared<FailingCredentialStore>(nalvo::testing::CredentialFailures{false, false, true});
    use_store(failing);
    // The marker is written by hand so that the delete is attempted and fails.
    ASSERT_TRUE(nalvo::core::replace_file(marker(), "1"));
    vqns::forget_stored_session(st());
    EXPECT_FALSE(std::filesystem::exists(marker()));
}

// A late clear for an earlier session must not sign out the one that replaced it. The id decides,
// for the slot in memory and for the kept copy alike.
TEST_F(KeptSession, ClearOnlyTheSameSession) {
    auto older = sample();
    auto current = sample();
    vqns::persist_session(st(), current);
    // persist_session leaves the slot alone, so it is filled here. The guard is a temporary and is
    // gone at the end of this statement, before clear_session_if runs.
    vqns::lock_session(st()).slot() = current;
    vqns::clear_session_if(st(), older.id);
    ASSERT_TRUE(session());
    EXPECT_EQ(session()->id, current.id);
    EXPECT_TRUE(kept());

    // With the matching id all three go together: slot, store entry and marker.
    vqns::clear_session_if(st(), current.id);
    EXPECT_FALSE(session());
    EXPECT_FALSE(kept());
    EXPECT_FALSE(std::filesystem::exists(marker()));
}

// Logout is best effort: a 500 answer, a missing path and a refused connection all pass without an
// error. Three calls leave one recorded request, and an empty refresh token is still sent as an
// empty string.
TEST_F(KeptSession, LogoutPostsTheRefreshTokenWithTheBearer) {
    peer.on("POST", kLogoutPath, ScriptedAnswer::json(500, "{}"));
    vqns::post_logout(st(), peer.base_url(), kLogoutPath, "acc", "");
    vqns::post_logout(st(), peer.base_url(), "", "acc", "ref");  // no logout path: nothing sent
    vqns::post_logout(st(), vqns_test::closed_base_url(), kLogoutPath, "acc", "ref");  // failure dropped
    auto seen = peer.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "POST");
    EXPECT_EQ(seen[0].body, R"({"refreshToken":""})");
    EXPECT_EQ(seen[0].header("Authorization"), "Bearer acc");
    EXPECT_EQ(seen[0].header_count("Idempotency-Key"), 0u);
}

}  // namespace
