// The service-API gate against the scripted service: the decision table, renewal ahead of expiry,
// the resend after a 401, and the pages' own path check.
#include <gtest/gtest.h>

#include <future>

#include "vqns/gate.hpp"
#include "vqns_fixture.hpp"

namespace {

using namespace vqns_test;
using nalvo::testing::Hold;

// Runs the service gate against a scripted HTTP peer: a session is put into the slot, a call is
// made, and the result is compared with the requests the peer recorded. A parameterised table
// covers the decisions taken before sending; further tests cover a token renewed ahead of the send
// or after a 401, and the callers in front of the gate. Tokens differ by made-up claims such as
// "n", so the Authorization header shows which one a request used. Two tests hold the token answer
// back while a second session signs in, and depend on the order wait, replace, release.
std::string token_answer(const std::string& access) {
    return json{{"accessToken", access}}.dump();
}

// Both claims are needed for the user list: the organisation in the path must equal org_id, and a
// role must grant access. The inner braces make a one-element JSON array; the "roles as a string"
// row shows that a bare string grants nothing.
const json kAdminClaims = {{"org_id", "o1"}, {"roles", {"org.admin"}}};

// ---- the decision table: one row per rule, in the gate's order ----

struct GateCase {
    const char* why;
    std::string method;
    std::string path;
    // Braces in a row mean no key at all. An empty string is a key that was given, and it is
    // refused.
    std::optional<std::string> key;
    std::optional<std::string> target;
    // Rows that write {} here get a JSON null, not this default object. token() copes with it:
    // contains() is false on null, and assigning to claims["aud"] turns the null into an object.
    json claims = json::object();
    std::string error;    // empty: sent
    // The first path segment tells which base URL the gate chose: /cloud, /audit, /mig or /biz.
    // The identity service has no such prefix.
    std::string sent_to;  // the request target the peer saw ("/cloud/api/v1/x?q=1")
    bool signed_in = true;
    // When false, the three base URLs stay empty. Migration then falls back to cloud, while audit
    // and business are refused as not configured.
    bool services = true;  // audit, migration and business base URLs set
};

// GoogleTest finds this overload through the argument's namespace and prints the row's reason in
// place of the raw bytes of the struct.
void PrintTo(const GateCase& c, std::ostream* os) {
    *os << c.why;
}

// The longest key accepted, built from the last printable ASCII character so that the upper end of
// the character range is covered too. It must be defined ahead of the table, whose rows copy it
// during initialisation.
const std::string k255(255, '~');

// Rows with two faults pin the order of the rules: HEAD on a bad path answers "path not allowed",
// so the path is judged before the method. Escapes are decoded repeatedly for the check:
// %252e%252e gives %2e%2e, then "..". %2525252578 would end as a plain "x" after five rounds, yet
// is refused because it has not settled by then. What passes is sent as written, so %41b reaches
// the peer undecoded.
const GateCase kGateCases[] = {
    // Path first: refused before the method is looked at.
    {"lower-case method is sent upper-cased", "get", "/api/v1/x", {}, {}, {}, "", "/cloud/api/v1/x"},
    {"query kept in the URL",
     "GET",
     "/api/v1/x?page=2&q=a%2Fb",
     {},
     {},
     {},
     "",
     "/cloud/api/v1/x?page=2&q=a%2Fb"},
    {"no leading /api/v1/", "HEAD", "api/v1/projects", {}, {}, {}, "path not allowed"},
    {"prefix without the slash", "GET", "/api/v1", {}, {}, {}, "path not allowed"},
    {"plain dot dot", "GET", "/api/v1/a/../b", {}, {}, {}, "path not allowed"},
    {"back slash", "GET", "/api/v1/a\\b", {}, {}, {}, "path not allowed"},
    {"fragment", "GET", "/api/v1/a#b", {}, {}, {}, "path not allowed"},
    {"encoded dot dot, any method", "GET", "/api/v1/a/%2e%2e/b", {}, {}, {}, "path not allowed"},
    {"encoded dot dot upper-case hex", "DELETE", "/api/v1/a/%2E%2E/b", {}, {}, {}, "path not allowed"},
    {"doubly encoded dot dot", "GET", "/api/v1/a/%252e%252e/b", {}, {}, {}, "path not allowed"},
    {"encoded dot dot before the method check", "HEAD", "/api/v1/%2e%2e/x", {}, {}, {}, "path not allowed"},
    {"encoded single dot", "GET", "/api/v1/a/%2e/b", {}, {}, {}, "path not allowed"},
    {"dot segment hidden by ;", "GET", "/api/v1/a/.;x=1/b", {}, {}, {}, "path not allowed"},
    {"encoded dot dot hidden by ;", "GET", "/api/v1/a/%2e%2e;x/b", {}, {}, {}, "path not allowed"},
    {"encoded dot dot with encoded spaces",
     "GET",
     "/api/v1/a/%20%2e%2e%20/b",
     {},
     {},
     {},
     "path not allowed"},
    {"encoded slash", "GET", "/api/v1/a%2fb", {}, {}, {}, "path not allowed"},
    {"encoded slash upper-case", "GET", "/api/v1/a%2Fb", {}, {}, {}, "path not allowed"},
    {"doubly encoded slash", "GET", "/api/v1/a%252fb", {}, {}, {}, "path not allowed"},
    {"encoded back slash", "GET", "/api/v1/a%5cb", {}, {}, {}, "path not allowed"},
    {"encoded NUL", "GET", "/api/v1/a%00b", {}, {}, {}, "path not allowed"},
    {"encoded line feed", "GET", "/api/v1/a%0ab", {}, {}, {}, "path not allowed"},
    {"encoded C1 control", "GET", "/api/v1/a%c2%85b", {}, {}, {}, "path not allowed"},
    {"four encodings of a dot", "GET", "/api/v1/a/%2525252e/b", {}, {}, {}, "path not allowed"},
    {"five encodings never settle", "GET", "/api/v1/a/%2525252578", {}, {}, {}, "path not allowed"},
    {"three dots are a name", "GET", "/api/v1/a/%2e%2e%2e/b", {}, {}, {}, "", "/cloud/api/v1/a/%2e%2e%2e/b"},
    {"encoded letters pass", "GET", "/api/v1/%41b", {}, {}, {}, "", "/cloud/api/v1/%41b"},
    {"a lone percent passes", "GET", "/api/v1/100%25/x%", {}, {}, {}, "", "/cloud/api/v1/100%25/x%"},
    {"dots in the query are not looked at",
     "GET",
     "/api/v1/x?a=%2e%2e",
     {},
     {},
     {},
     "",
     "/cloud/api/v1/x?a=%2e%2e"},
    // Migration prefix, before the method.
    {"migration root",
     "GET",
     "/api/v1/cloud-migration",
     {},
     "migration",
     {},
     "",
     "/mig/api/v1/cloud-migration"},
    {"migration below with query",
     "GET",
     "/api/v1/cloud-migration/x?page=2",
     {},
     "migration",
     {},
     "",
     "/mig/api/v1/cloud-migration/x?page=2"},
    {"migration look-alike", "HEAD", "/api/v1/cloud-migrationx", {}, "migration", {}, "path not allowed"},
    {"migration outside its prefix", "GET", "/api/v1/projects", {}, "migration", {}, "path not allowed"},
    {"migration falls back to cloud",
     "GET",
     "/api/v1/cloud-migration",
     {},
     "migration",
     {},
     "",
     "/cloud/api/v1/cloud-migration",
     true,
     false},
    // Method.
    {"HEAD", "HEAD", "/api/v1/x", {}, {}, {}, "method not allowed"},
    {"OPTIONS", "OPTIONS", "/api/v1/x", {}, {}, {}, "method not allowed"},
    {"empty method", "", "/api/v1/x", {}, {}, {}, "method not allowed"},
    {"patch", "patch", "/api/v1/x", {}, {}, {}, "", "/cloud/api/v1/x"},
    // Idempotency key.
    {"255-byte key", "POST", "/api/v1/x", k255, {}, {}, "", "/cloud/api/v1/x"},
    {"256-byte key", "POST", "/api/v1/x", k255 + "!", {}, {}, "invalid Idempotency-Key"},
    {"empty key", "POST", "/api/v1/x", "", {}, {}, "invalid Idempotency-Key"},
    {"key with a space", "POST", "/api/v1/x", "a b", {}, {}, "invalid Idempotency-Key"},
    {"key with a non-ASCII letter", "POST", "/api/v1/x", "\xC3\xA9", {}, {}, "invalid Idempotency-Key"},
    // Session, then the targets.
    {"no session comes before the target", "GET", "/api/v1/x", {}, "nowhere", {}, "no session", "", false},
    {"unknown target", "GET", "/api/v1/x", {}, "nowhere", {}, "target not allowed"},
    {"targets are case-sensitive", "GET", "/api/v1/x", {}, "Cloud", {}, "target not allowed"},
    {"cloud by name", "GET", "/api/v1/x", {}, "cloud", {}, "", "/cloud/api/v1/x"},
    {"audit", "GET", "/api/v1/logs", {}, "audit", {}, "", "/audit/api/v1/logs"},
    {"audit not configured",
     "GET",
     "/api/v1/logs",
     {},
     "audit",
     {},
     "audit service not configured",
     "",
     true,
     false},
    {"business not configured",
     "GET",
     "/api/v1/catalog/products",
     {},
     "business",
     {},
     "business service not configured",
     "",
     true,
     false},
    // Identity rule.
    {"me with any method", "POST", "/api/v1/me", {}, "iam", {}, "", "/api/v1/me"},
    {"below me with any method", "DELETE", "/api/v1/me/x", {}, "iam", {}, "", "/api/v1/me/x"},
    {"members is not below me", "GET", "/api/v1/members", {}, "iam", kAdminClaims, "path not allowed"},
    {"dot dot below me",
     "GET",
     "/api/v1/me/%2e%2e/organizations/o1/users",
     {},
     "iam",
     kAdminClaims,
     "path not allowed"},
    {"user list for an admin",
     "GET",
     "/api/v1/organizations/o1/users?page=2",
     {},
     "iam",
     kAdminClaims,
     "",
     "/api/v1/organizations/o1/users?page=2"},
    {"user list written to",
     "POST",
     "/api/v1/organizations/o1/users",
     {},
     "iam",
     kAdminClaims,
     "path not allowed"},
    {"user list of another organisation",
     "GET",
     "/api/v1/organizations/o2/users",
     {},
     "iam",
     kAdminClaims,
     "path not allowed"},
    {"user list with an encoded id stays refused",
     "GET",
     "/api/v1/organizations/o%31/users",
     {},
     "iam",
     kAdminClaims,
     "path not allowed"},
    {"user list without a granting role",
     "GET",
     "/api/v1/organizations/o1/users",
     {},
     "iam",
     {{"org_id", "o1"}, {"roles", {"org.member", 7}}},
     "path not allowed"},
    {"roles as a string",
     "GET",
     "/api/v1/organizations/o1/users",
     {},
     "iam",
     {{"org_id", "o1"}, {"roles", "org.admin"}},
     "path not allowed"},
    {"owner under org_roles",
     "GET",
     "/api/v1/organizations/o1/users",
     {},
     "iam",
     {{"org_id", "o1"}, {"roles", {"org.member"}}, {"org_roles", {"org.owner"}}},
     "",
     "/api/v1/organizations/o1/users"},
    {"org_id not a string",
     "GET",
     "/api/v1/organizations/1/users",
     {},
     "iam",
     {{"org_id", 1}, {"roles", {"org.admin"}}},
     "path not allowed"},
    {"user list with a trailing slash",
     "GET",
     "/api/v1/organizations/o1/users/",
     {},
     "iam",
     kAdminClaims,
     "path not allowed"},
    // Business rule.
    {"open estimate without a role",
     "POST",
     "/api/v1/pricing/estimate",
     {},
     "business",
     {},
     "",
     "/biz/api/v1/pricing/estimate"},
    {"open catalogue without org_id",
     "GET",
     "/api/v1/catalog/products",
     {},
     "business",
     {},
     "",
     "/biz/api/v1/catalog/products"},
    {"own organisation",
     "GET",
     "/api/v1/organizations/o1/x/y",
     {},
     "business",
     {{"org_id", "o1"}},
     "",
     "/biz/api/v1/organizations/o1/x/y"},
    {"own organisation, empty rest",
     "GET",
     "/api/v1/organizations/o1/",
     {},
     "business",
     {{"org_id", "o1"}},
     "path not allowed"},
    {"organisation in other letter case",
     "GET",
     "/api/v1/organizations/O1/x",
     {},
     "business",
     {{"org_id", "o1"}},
     "path not allowed"},
    {"encoded slash in the rest",
     "GET",
     "/api/v1/organizations/o1/a%2Fb",
     {},
     "business",
     {{"org_id", "o1"}},
     "path not allowed"},
    {"organisation path without org_id",
     "GET",
     "/api/v1/organizations/o1/x",
     {},
     "business",
     {},
     "path not allowed"},
    {"other business path",
     "GET",
     "/api/v1/invoices",
     {},
     "business",
     {{"org_id", "o1"}},
     "path not allowed"},
};

// The fixture gives each row a peer, a store and a session of its own, so request counts start at
// zero.
class GateDecision : public VqnsTest, public ::testing::WithParamInterface<GateCase> {};

TEST_P(GateDecision, Row) {
    const GateCase& c = GetParam();
    // The peer answers 200 whatever the target, so a request sent to the wrong service still
    // succeeds here and is caught by the target comparison below.
    peer.set_fallback(ScriptedAnswer::json(200, R"({"ok":true})"));
    if (c.signed_in) {
        json claims = c.claims;
        // The token carries no "exp" and automatic renewal is never switched on, so the one
        // request a row may cause is the call itself.
        vqns::Session s = base_session(token(claims));
        if (c.services) {
            s.audit = peer.base_url() + "/audit";
            s.migration = peer.base_url() + "/mig";
            s.business = peer.base_url() + "/biz";
        }
        put_session(s);
    }
    // The views borrow the row's strings, which outlive the call. An absent value stays absent and
    // doesn't become an empty view.
    std::optional<std::string_view> key, target;
    if (c.key) key = *c.key;
    if (c.target) target = *c.target;
    // A body is passed for GET and DELETE rows too; the check further down expects it to reach the
    // peer unchanged whatever the method.
    auto r = vqns::service_gateway_call(st(), c.method, c.path, std::string_view(R"({"a":1})"), key, target);
    if (!c.error.empty()) {
        ASSERT_FALSE(r) << "sent although refused";
        EXPECT_EQ(r.error().message, c.error);
        EXPECT_EQ(peer.request_count(), 0u) << "a refusal sends nothing";
        return;
    }
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->status, 200);
    // Must hold before the first recorded request is read, and also rules out a second send.
    ASSERT_EQ(peer.request_count(), 1u);
    auto sent = peer.requests()[0];
    EXPECT_EQ(sent.target, c.sent_to);
    // Rows may spell the method in lower case, and the peer must see it in capitals. The cast to
    // unsigned char is needed because std::toupper is undefined for negative values.
    std::string upper = c.method;
    for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    EXPECT_EQ(sent.method, upper);
    EXPECT_EQ(sent.body, R"({"a":1})");
    // Compares optionals, so a row without a key also demands that no such header was sent.
    EXPECT_EQ(sent.header("idempotency-key"), c.key);
    EXPECT_TRUE(sent.header("authorization")->starts_with("Bearer "));
}

// GoogleTest accepts letters, digits and underscores in a parameter name and wants each name to be
// unique. Other characters become "_", and the leading index separates rows whose reasons would
// turn out alike: the first is 0_lower_case_method_is_sent_upper_cased.
std::string row_name(const ::testing::TestParamInfo<GateCase>& info) {
    std::string name;
    for (char c : std::string_view(info.param.why))
        name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
    return std::to_string(info.index) + "_" + name;
}

INSTANTIATE_TEST_SUITE_P(Table, GateDecision, ::testing::ValuesIn(kGateCases), row_name);

// ---- renewal ahead of expiry ----

class GateRenewal : public VqnsTest {};

// The limit is inclusive: with 60 seconds left the token is renewed, with 61 it isn't. Without
// "exp", without a refresh token or with automatic renewal off, the old token is sent as it is,
// even when it has expired.
TEST_F(GateRenewal, SixtySecondsAhead) {
    struct Case {
        const char* why;
        // Zero is a marker, not a distance: it puts the expiry one hour in the past.
        std::optional<std::uint64_t> exp_in;  // seconds from now; none: no "exp"
        std::string refresh;
        bool auto_on;
        bool renews;
    };
    const Case cases[] = {
        {"60 seconds away", 60, "r1", true, true},    {"61 seconds away", 61, "r1", true, false},
        {"expired long ago", 0, "r1", true, true},    {"no exp", std::nullopt, "r1", true, false},
        {"empty refresh token", 10, "", true, false}, {"automatic renewal off", 0, "r1", false, false},
    };
    const std::string fresh = token({{"n", "fresh"}});
    // Scripted once for all six rounds, which together make six reads and two renewals.
    peer.on("POST", kRefreshPath, ScriptedAnswer::json(200, token_answer(fresh)));
    peer.on("GET", "/cloud/api/v1/x", ScriptedAnswer::json(200, "{}"));
    for (const auto& c : cases) {
        // Empties the slots and turns automatic renewal off again. With the request log cleared as
        // well, the counts below belong to this case alone.
        fresh_session();
        peer.clear_requests();
        json claims = json::object();
        // The clock is manual, so the time left is exact when the gate reads it, and the 60 and 61
        // second rows can't drift across the limit.
        if (c.exp_in) claims["exp"] = *c.exp_in == 0 ? clock.now() - 3600 : clock.now() + *c.exp_in;
        const std::string old = token(claims);
        sign_in_as(old, c.refresh);
        // Needed in every round, since a new session starts with automatic renewal off.
        vqns::set_auto_renew(st(), c.auto_on);
        auto r =
            vqns::service_gateway_call(st(), "GET", "/api/v1/x", std::nullopt, std::nullopt, std::nullopt);
        ASSERT_TRUE(r) << c.why;
        EXPECT_EQ(requests_to(kRefreshPath), c.renews ? 1u : 0u) << c.why;
        auto sent = requests_for("/cloud/api/v1/x");
        ASSERT_EQ(sent.size(), 1u) << c.why;
        // The renewed token has to serve the very call that triggered the renewal, not just later
        // ones.
        EXPECT_EQ(sent[0].header("authorization"), "Bearer " + (c.renews ? fresh : old)) << c.why;
    }
}

// A 400 from the token endpoint ends the session: the slot is emptied, the stored copy is deleted,
// and the call fails without reaching the cloud.
TEST_F(GateRenewal, SignedOutBeforeTheSend) {
    peer.on("POST", kRefreshPath, ScriptedAnswer::json(400, "{}"));
    // Expiring right now leaves zero seconds, well inside the limit. The session is also kept in
    // the store, otherwise the later check that nothing is kept would prove nothing.
    sign_in_as(token({{"exp", clock.now()}}), "r1", true);
    vqns::set_auto_renew(st(), true);
    auto r = vqns::service_gateway_call(st(), "GET", "/api/v1/x", std::nullopt, std::nullopt, std::nullopt);
    EXPECT_EQ(r.error().message, "no session");
    EXPECT_EQ(r.error().code, nalvo::core::Code::Unauthorized);
    EXPECT_FALSE(session());
    EXPECT_FALSE(kept());
    EXPECT_EQ(requests_to("/cloud/api/v1/x"), 0u);
}

TEST_F(GateRenewal, AnotherSessionNeverLendsItsToken) {
    // While the renewal ahead of the send waits for its answer, somebody else signs in.
    auto hold = std::make_shared<Hold>();
    ScriptedAnswer renewed = ScriptedAnswer::json(200, token_answer(token({{"n", "renewed"}})));
    // Keeps the answer back until release(), which leaves the gate waiting in the middle of its
    // renewal.
    renewed.hold_head = hold;
    peer.on("POST", kRefreshPath, renewed);
    sign_in_as(token({{"exp", clock.now()}}));
    vqns::set_auto_renew(st(), true);
    // std::launch::async is required: a deferred call would not start before get(), and the wait
    // below would never see the request.
    auto call = std::async(std::launch::async, [this] {
        return vqns::service_gateway_call(st(), "GET", "/api/v1/x", std::nullopt, std::nullopt, std::nullopt);
    });
    // Once the token request has arrived, the gate is committed to the first session. Signing in
    // earlier would simply make the call use the second one.
    ASSERT_TRUE(hold->wait_reached());
    const std::string other = token({{"sub", "someone else"}});
    // Overwrites the slot under a new id, with a token and a refresh token that differ from the
    // first session's.
    const auto other_id = sign_in_as(other, "r9");
    hold->release();
    // The slot is occupied, yet the answer is "no session": the session the call began with is
    // gone, and the gate doesn't switch to the one that took its place.
    EXPECT_EQ(call.get().error().message, "no session");
    EXPECT_EQ(requests_to("/cloud/api/v1/x"), 0u);
    ASSERT_TRUE(session());
    EXPECT_EQ(session()->id, other_id);
    EXPECT_EQ(session()->session.access, other) << "the newer session keeps its tokens";
}

// ---- after a 401 ----

struct UnauthorizedCase {
    const char* why;
    bool auto_on;
    std::optional<ScriptedAnswer> token_answer;  // none: no token request expected
    ScriptedAnswer resend;                       // what the cloud answers the second time
    std::string error;                           // empty: an answer
    // Left at 0 in rows that expect an error, where it isn't compared.
    std::uint16_t status;                        // of the answer
    std::size_t sends;                           // requests to the cloud
    bool still_signed_in;
};

// The cloud's first answer is a 401 throughout, and the token endpoint decides what follows. A 401
// there signs out; a 503 keeps the session but fails the call; a new token leads to one resend,
// whose answer stands even if it is another 401. If the renewal returns the token already in use,
// a resend would be pointless, and the first 401 is handed back.
TEST_F(GateRenewal, UnauthorizedMatrix) {
    const std::string fresh = token({{"n", "fresh"}});
    const UnauthorizedCase cases[] = {
        {"not allowed: the 401 itself", false, std::nullopt, ScriptedAnswer::json(200, "{}"), "", 401, 1,
         true},
        {"signed out", true, ScriptedAnswer::json(401, "{}"), ScriptedAnswer::json(200, "{}"), "no session",
         0, 1, false},
        {"unavailable", true, ScriptedAnswer::json(503, "{}"), ScriptedAnswer::json(200, "{}"),
         "session refresh unavailable", 0, 1, true},
        {"refreshed: one resend", true, ScriptedAnswer::json(200, token_answer(fresh)),
         ScriptedAnswer::json(201, R"({"made":1})"), "", 201, 2, true},
        {"second 401 answered as it is", true, ScriptedAnswer::json(200, token_answer(fresh)),
         ScriptedAnswer::json(401, R"({"again":1})"), "", 401, 2, true},
        {"refreshed to the same token", true,
         ScriptedAnswer::json(200, token_answer("placeholder-replaced-below")),
         ScriptedAnswer::json(200, "{}"), "", 401, 1, true},
    };
    for (const auto& c : cases) {
        fresh_session();
        peer.clear_requests();
        const std::string old = token({{"n", "old"}});
        // Discards the script of the previous round and starts with the 401; the next line adds
        // the answer for a resend behind it. Swapping the two would lose the second answer.
        peer.replace("POST", "/cloud/api/v1/items", ScriptedAnswer::json(401, R"({"first":1})"));
        peer.on("POST", "/cloud/api/v1/items", c.resend);
        if (c.token_answer) {
            ScriptedAnswer a = *c.token_answer;
            // The old token is made inside the loop, so the table can't hold it and this row is
            // patched here. The match is on the row's text, so rewording it there must be repeated
            // here.
            if (std::string(c.why) == "refreshed to the same token")
                a = ScriptedAnswer::json(200, token_answer(old));
            peer.replace("POST", kRefreshPath, a);
        }
        // Kept in the store as well, so that the last check can tell whether slot and store change
        // together.
        sign_in_as(old, "r1", true);
        vqns::set_auto_renew(st(), c.auto_on);
        // The lower-case method and the key matter for the resend, which must repeat the
        // normalised method, the body and the same idempotency key so that the service can
        // recognise a repeat.
        auto r =
            vqns::service_gateway_call(st(), "post", "/api/v1/items", std::string_view(R"({"name":"n"})"),
                                       std::string_view("key-1"), std::nullopt);
        if (!c.error.empty()) {
            ASSERT_FALSE(r) << c.why;
            EXPECT_EQ(r.error().message, c.error) << c.why;
        } else {
            ASSERT_TRUE(r) << c.why << ": " << r.error().message;
            EXPECT_EQ(r->status, c.status) << c.why;
        }
        // In this table a token request is due exactly when automatic renewal is on; even the
        // failing renewals are tried once and not repeated.
        EXPECT_EQ(requests_to(kRefreshPath), c.auto_on ? 1u : 0u) << c.why;
        auto sent = requests_for("/cloud/api/v1/items");
        ASSERT_EQ(sent.size(), c.sends) << c.why;
        // The token has no "exp", so nothing is renewed ahead of the send and the first request
        // carries the old token.
        EXPECT_EQ(sent[0].header("authorization"), "Bearer " + old);
        if (c.sends == 2) {
            EXPECT_EQ(sent[1].header("authorization"), "Bearer " + fresh) << c.why;
            EXPECT_EQ(sent[1].body, sent[0].body) << c.why;
            EXPECT_EQ(sent[1].header("idempotency-key"), "key-1") << c.why;
            EXPECT_EQ(sent[1].method, "POST") << c.why;
        }
        EXPECT_EQ(session().has_value(), c.still_signed_in) << c.why;
        EXPECT_EQ(kept(), c.still_signed_in) << c.why;
    }
}

// With automatic renewal on, a 401 to a write on the identity service is returned untouched, while
// a 401 to a read there starts a renewal.
TEST_F(GateRenewal, WritesToTheIdentityServiceAreNotRenewed) {
    peer.on("POST", "/api/v1/me/password", ScriptedAnswer::json(401, "{}"));
    peer.on("GET", "/api/v1/me", ScriptedAnswer::json(401, "{}"));
    peer.on("POST", kRefreshPath, ScriptedAnswer::json(200, token_answer(token({{"n", 2}}))));
    // No "exp" in the token, so a renewal can come from a 401 and not from an approaching expiry.
    sign_in_as(token());
    vqns::set_auto_renew(st(), true);
    auto w = vqns::service_gateway_call(st(), "POST", "/api/v1/me/password", std::nullopt, std::nullopt,
                                        std::string_view("iam"));
    ASSERT_TRUE(w);
    EXPECT_EQ(w->status, 401);
    EXPECT_EQ(requests_to(kRefreshPath), 0u);
    auto g = vqns::service_gateway_call(st(), "GET", "/api/v1/me", std::nullopt, std::nullopt,
                                        std::string_view("iam"));
    ASSERT_TRUE(g);
    EXPECT_EQ(requests_to(kRefreshPath), 1u) << "a read on the identity service renews";
    // The first read and its resend with the new token. Both get a 401, and the second is not
    // followed by another renewal.
    EXPECT_EQ(requests_to("/api/v1/me"), 2u);
}

// Differs from the earlier two-session test in timing: the token has no "exp", so the request goes
// out first and the renewal follows its 401. There is then an answer to fall back on, and the
// caller gets that 401 with its body instead of "no session".
TEST_F(GateRenewal, ResendNeverUsesAnotherSessionsToken) {
    auto hold = std::make_shared<Hold>();
    ScriptedAnswer renewed = ScriptedAnswer::json(200, token_answer(token({{"n", "renewed"}})));
    renewed.hold_head = hold;
    peer.on("POST", kRefreshPath, renewed);
    peer.on("GET", "/cloud/api/v1/x", ScriptedAnswer::json(401, R"({"first":1})"));
    const std::string mine = token({{"n", "mine"}});
    sign_in_as(mine);
    vqns::set_auto_renew(st(), true);
    auto call = std::async(std::launch::async, [this] {
        return vqns::service_gateway_call(st(), "GET", "/api/v1/x", std::nullopt, std::nullopt, std::nullopt);
    });
    // The token request shows that the 401 has already been received, so the newer session arrives
    // between the first send and a possible resend.
    ASSERT_TRUE(hold->wait_reached());
    sign_in_as(token({{"sub", "newer"}}), "r9");
    hold->release();
    auto r = call.get();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 401);
    EXPECT_EQ(r->body, R"({"first":1})");
    auto sent = requests_for("/cloud/api/v1/x");
    ASSERT_EQ(sent.size(), 1u) << "no resend with the newer session's token";
    EXPECT_EQ(sent[0].header("authorization"), "Bearer " + mine);
}

// An answer whose head arrived whole but whose body was cut short: the status rules still apply
// to it, and an answer that stays the result fails with the read failure.
TEST_F(GateRenewal, AnAnswerCutShortIsStillAnAnswer) {
    // Announces 50 body bytes but supplies five, so the status line and headers arrive whole and
    // reading the body fails.
    const auto cut = [](unsigned status) {
        ScriptedAnswer a;
        a.raw = "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: 50\r\n\r\n{\"par";
        return a;
    };
    const std::string fresh = token({{"n", "fresh"}});
    const struct {
        const char* why;
        ScriptedAnswer first;
        bool auto_on;
        // Holds the read failure when the broken answer remains the result. A 401 that leads to a
        // renewal is replaced by the resend, so its damaged body no longer matters.
        std::string error;  // empty: the resend's answer
        std::size_t sends;
    } cases[] = {
        {"a 401 renews and resends", cut(401), true, "", 2},
        {"a 401 without renewal", cut(401), false, "network: Transferred a partial file", 1},
        {"any other status", cut(200), true, "network: Transferred a partial file", 1},
    };
    for (const auto& c : cases) {
        fresh_session();
        peer.clear_requests();
        // The broken answer comes first and a complete one waits behind it. Rows that expect one
        // send leave the second unused, which is why it is replaced in the next round.
        peer.replace("GET", "/cloud/api/v1/items", c.first);
        peer.on("GET", "/cloud/api/v1/items", ScriptedAnswer::json(200, R"({"items":[]})"));
        peer.replace("POST", kRefreshPath, ScriptedAnswer::json(200, token_answer(fresh)));
        sign_in_as(token({{"n", "old"}}));
        vqns::set_auto_renew(st(), c.auto_on);
        auto r = vqns::service_gateway_call(st(), "GET", "/api/v1/items", std::nullopt, std::nullopt,
                                            std::nullopt);
        if (c.error.empty()) {
            ASSERT_TRUE(r) << c.why << ": " << r.error().message;
            EXPECT_EQ(r->status, 200) << c.why;
            EXPECT_EQ(r->body, R"({"items":[]})") << c.why;
        } else {
            ASSERT_FALSE(r) << c.why;
            EXPECT_EQ(r.error().message, c.error) << c.why;
            // The code is that of a network failure even though a status was received: with status
            // 200 the caller gets an error and not a partial body.
            EXPECT_EQ(r.error().code, nalvo::core::Code::Unavailable) << c.why;
        }
        const auto sent = requests_for("/cloud/api/v1/items");
        ASSERT_EQ(sent.size(), c.sends) << c.why;
        if (c.sends == 2) {
            EXPECT_EQ(sent[1].header("authorization"), "Bearer " + fresh) << c.why;
        }
    }
}

TEST_F(GateRenewal, NetworkFailureIsTheError) {
    vqns::Session s = base_session(token());
    // The other base URLs still point at the live peer; the cloud alone is unreachable, so the
    // failure belongs to the send itself.
    s.cloud = closed_base_url();
    put_session(s);
    auto r = vqns::service_gateway_call(st(), "GET", "/api/v1/x", std::nullopt, std::nullopt, std::nullopt);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message.starts_with("network: ")) << r.error().message;
    EXPECT_EQ(r.error().code, nalvo::core::Code::Unavailable);  // under the service's own wording
}

// ---- the callers ----

struct PageCheckCase {
    const char* method;
    const char* path;
    bool refused;
};

// A path is refused when it ends at a peers list, whatever its letter case and despite a trailing
// slash, a ";x=1", a query or encoded slashes. Going deeper, as in peers/p2/rotate, is allowed.
// GET passes where HEAD on the same path is refused, so the exemption is not for everything that
// merely reads.
TEST_F(GateRenewal, PagesPathCheck) {
    const PageCheckCase cases[] = {
        {"POST", "/api/v1/a/%252e%252e/b", true},  // two rounds give ".."
        {"GET", "/api/v1/a/%252e%252e/b", false},  // not checked for reads
        {"POST", "/api/v1/x/vpn-gateways/g1/peers", true},
        {"put", "/api/v1/x/VPN-Gateways/g1/Peers", true},
        {"PATCH", "/api/v1/x/vpn-gateways/g1/peers/", true},
        {"POST", "/api/v1/x/vpn-gateways/g1/peers;x=1", true},
        {"POST", "/api/v1/x/vpn-gateways%2fg1%2fpeers", true},
        {"POST", "/api/v1/x/vpn-gateways/g1/peers?x=1", true},
        {"POST", "/api/v1/x/vpn-gateways/g1/peers/p2/rotate", false},
        {"DELETE", "/api/v1/x/vpn-gateways/g1/peers/p2", false},
        {"GET", "/api/v1/x/vpn-gateways/g1/peers", false},
        {"HEAD", "/api/v1/x/vpn-gateways/g1/peers", true},
        {"POST", "/api/v1/x/%2e", true},
        {"POST", "/api/v1/%41%4a/%+5/%4", false},  // %41 and %4a decode, the rest stays
    };
    for (const auto& c : cases) {
        // The check stands alone: no session is signed in here, and the result depends on method
        // and path.
        auto r = vqns::vqns_request_path_check(c.method, c.path);
        EXPECT_EQ(!r.has_value(), c.refused) << c.method << " " << c.path;
        if (!r) {
            EXPECT_EQ(r.error().message, "path not allowed");
            EXPECT_EQ(r.error().code, nalvo::core::Code::Forbidden);
        }
    }
    // One round, left to right: %41 gives A and %4a gives J. "%+5", "%4%" and the final "%" lack
    // two hex digits and are copied as they are; a number parser that accepts a sign would wrongly
    // take "+5".
    EXPECT_EQ(vqns::percent_decode_round("%41%4a%+5%4%"), "AJ%+5%4%");
    // The single byte 0xFF can't occur in UTF-8, so U+FFFD takes its place, which is the three
    // bytes EF BF BD.
    EXPECT_EQ(vqns::percent_decode_round("%ff"), "\xEF\xBF\xBD") << "invalid UTF-8 is replaced";
}

TEST_F(GateRenewal, CallersReachTheGate) {
    peer.set_fallback(ScriptedAnswer::json(200, R"({"ok":true})"));
    sign_in_as(token());
    // The pages may not post to a peers list; the VPN command reaches the gate directly and may.
    auto page = service->page_request({"POST", "/api/v1/x/vpn-gateways/g1/peers", "{}", "k1", std::nullopt});
    EXPECT_EQ(page.error().message, "path not allowed");
    EXPECT_EQ(peer.request_count(), 0u);
    auto native = service->call({"POST", "/api/v1/x/vpn-gateways/g1/peers", "{}", "k1", std::nullopt});
    ASSERT_TRUE(native);
    auto daemon = service->call({"get", "/api/v1/projects?x=1", std::nullopt, std::nullopt, std::nullopt});
    ASSERT_TRUE(daemon);
    // The last request is the one to look at, because the peer has already recorded the peers
    // call.
    EXPECT_EQ(peer.requests().back().target, "/cloud/api/v1/projects?x=1");
    // Going round the page check doesn't go round the gate: its own path rules hold for call() as
    // well.
    EXPECT_EQ(
        service->call({"GET", "/api/v1/%2e%2e/x", std::nullopt, std::nullopt, std::nullopt}).error().message,
        "path not allowed");
    auto page_get = service->page_request({"GET", "/api/v1/x", std::nullopt, std::nullopt, "cloud"});
    ASSERT_TRUE(page_get);
    // The peer's JSON body is carried as a string with its quotes escaped, not nested as an
    // object. A missing request id or date is written as null and not left out. The whole text is
    // compared, so the order of the keys counts too.
    EXPECT_EQ(vqns::serialize_vqns_response(*page_get),
              R"({"status":200,"body":"{\"ok\":true}","requestId":null,"date":null})");
}

}  // namespace
