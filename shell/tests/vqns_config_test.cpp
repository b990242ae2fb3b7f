// Reading and validating the service configuration.
#include <gtest/gtest.h>

#include "shell/vqns/commands.hpp"
#include "shell/vqns/config.hpp"

namespace {

namespace vqns = nalvo::shell::vqns;
using nlohmann::json;

// Feeds hand-made input to the three stages of configuration handling: reading JSON into a
// VqnsConfig, checking single URLs and paths, and turning a whole config into endpoints. The
// reading tests build on one small JSON object, made anew for each use, and add, erase or
// overwrite keys in it. The table tests keep input and expected output side by side, with a null
// output standing for a refusal. No state is shared between the tests.
json base_object() {
    return {{"iam", "https://iam.example"},
            {"loginPath", "/login"},
            {"refreshPath", "/refresh"},
            {"cloud", "https://cloud.example"}};
}

TEST(ReadVqnsConfig, ObjectAndArrayForms) {
    auto obj = base_object();
    obj["audit"] = "https://audit.example";
    obj["login_path"] = 5;  // another key: skipped whatever its value
    auto c = vqns::read_vqns_config(obj);
    ASSERT_TRUE(c) << c.error().message;
    EXPECT_EQ(c->iam, "https://iam.example");
    EXPECT_EQ(c->audit, "https://audit.example");
    // Optional keys left out of the object come back as empty strings, so later code tests for
    // emptiness, not presence.
    EXPECT_EQ(c->logout_path, "");
    EXPECT_EQ(c->mfa_path, "");

    // The array form goes by position: the fourth element is the logout path and the fifth is
    // cloud. Five elements are enough, and the fields after them stay empty.
    auto arr = vqns::read_vqns_config(json::array({"https://i", "/l", "/r", "/o", "https://c"}));
    ASSERT_TRUE(arr);
    EXPECT_EQ(arr->logout_path, "/o");
    EXPECT_EQ(arr->cloud, "https://c");
    EXPECT_EQ(arr->business, "");
}

struct ReadFailure {
    const char* why;
    json value;
    const char* detail_part;
};

TEST(ReadVqnsConfig, FailuresNameTheProblem) {
    json null_audit = base_object();
    null_audit["audit"] = nullptr;  // null is not a string
    json no_login = base_object();
    no_login.erase("loginPath");
    no_login["iam"] = "not a url";  // reading fails before validation would
    // Keys must match exactly. "refresh_path" is skipped as an unknown key, so the error names the
    // missing `refreshPath` and not the respelled one.
    json snake = base_object();
    snake.erase("refreshPath");
    snake["refresh_path"] = "/r";
    // Ten elements and four are both refused with the same "9 elements" text, while five were
    // accepted above. The row with a number in it has five elements, so it passes the length check
    // and fails on the type.
    const std::vector<ReadFailure> cases = {
        {"null optional", null_audit, "invalid type: got null"},
        {"missing required, invalid iam", no_login, "missing field `loginPath`"},
        {"respelled key", snake, "missing field `refreshPath`"},
        {"array too long", json::array({"a", "b", "c", "d", "e", "f", "g", "h", "i", "j"}), "9 elements"},
        {"array too short", json::array({"a", "b", "c", "d"}), "9 elements"},
        {"array element not a string", json::array({"a", "b", "c", 1, "e"}), "invalid type: got integer"},
        {"a string", json("https://x"), "struct VqnsConfig"},
    };
    for (const auto& c : cases) {
        auto r = vqns::read_vqns_config(c.value);
        // Stops the test on an unexpected success, because the next line reads the error.
        ASSERT_FALSE(r) << c.why;
        EXPECT_NE(r.error().message.find(c.detail_part), std::string::npos)
            << c.why << ": " << r.error().message;
    }
}

struct UrlCase {
    const char* in;
    const char* out;  // nullptr: refused
};

TEST(ValidateServerUrl, Table) {
    const std::vector<UrlCase> cases = {
        {" \tHTTPS://Iam.Example.com/// \n", "HTTPS://Iam.Example.com"},
        {"https://iam.example:8443/base/path/", "https://iam.example:8443/base/path"},
        {"\xE3\x80\x80https://a.example\xC2\xA0",
         "https://a.example"},  // ideographic and no-break spaces trimmed
        {"http://127.0.0.1:8080", "http://127.0.0.1:8080"},
        {"http://127.9.9.9", "http://127.9.9.9"},
        {"HTTP://LOCALHOST:3000/", "HTTP://LOCALHOST:3000"},
        {"http://[::1]:9000", "http://[::1]:9000"},
        {"https://", nullptr},              // scheme alone
        {"https:////", nullptr},            // scheme and slashes only
        {"https:///host", nullptr},         // remainder begins with "/"
        {"https://user@host", nullptr},     // user information
        {"https://host?x=1", nullptr},      // query
        {"https://host#f", nullptr},        // fragment
        {"https://ho\\st", nullptr},        // backslash
        {"https://ho st", nullptr},         // inner space
        {"https://ho\xC2\x85st", nullptr},  // NEL: white space and a C1 control
        {"https://ho\x7fst", nullptr},      // DEL
        {"ftp://host", nullptr},            // another scheme
        {"host.example", nullptr},          // no scheme
        {"", nullptr},
        // Plain http to anything but this machine would carry passwords in the clear.
        {"http://iam.example", nullptr},
        {"http://10.0.0.1", nullptr},
        {"http://127.0.0.1.evil.example", nullptr},
        {"http://localhost.evil.example", nullptr},
        {"http://[::2]", nullptr},
    };
    for (const auto& c : cases) {
        auto r = vqns::validate_server_url(c.in);
        if (c.out) {
            ASSERT_TRUE(r) << c.in;
            EXPECT_EQ(*r, c.out) << c.in;
        } else {
            ASSERT_FALSE(r) << c.in;
            EXPECT_EQ(r.error().message, "invalid server URL") << c.in;
        }
    }
}

struct PathCase {
    const char* in;
    const char* out;  // nullptr: refused
};

TEST(ValidateIamPath, Table) {
    // White space at the ends is trimmed as for server URLs, but a trailing slash is part of the
    // path and stays.
    const std::vector<PathCase> cases = {
        {"  /api/v1/auth/login  ", "/api/v1/auth/login"},
        {"/api/v1/", "/api/v1/"},        // trailing "/" stays
        {"/a/%2e%2e/b", "/a/%2e%2e/b"},  // escapes are not decoded here
        {"/a?x=1", nullptr},             // "?" refused by the sign-in path rule
        {"/a#f", nullptr},
        {"/a\\b", nullptr},
        {"/a/../b", nullptr},
        {"/a..b", nullptr},  // any run of two dots
        {"/x/http://y", nullptr},
        {"/a\tb", nullptr},
        {"/a\xC2\xA0"
         "b",
         nullptr},            // no-break space inside
        {"api/v1", nullptr},  // no leading "/"
        {"", nullptr},
    };
    for (const auto& c : cases) {
        auto r = vqns::validate_iam_path(c.in);
        if (c.out) {
            ASSERT_TRUE(r) << c.in;
            EXPECT_EQ(*r, c.out) << c.in;
        } else {
            ASSERT_FALSE(r) << c.in;
            EXPECT_EQ(r.error().message, "invalid IAM path") << c.in;
        }
    }
    EXPECT_FALSE(vqns::check_service_path("/api/v1/x?y=1"));  // the gate keeps queries
    // Two dots inside a name and a "#" pass here although validate_iam_path refuses both, so the
    // two checks can't stand in for each other.
    EXPECT_TRUE(vqns::check_service_path("/api/a..b"));
    EXPECT_TRUE(vqns::check_service_path("/api#x"));
}

TEST(ValidateServiceConfig, OrderDefaultsAndBlanks) {
    vqns::VqnsConfig c;
    c.iam = "https://iam.example/";
    c.cloud = "https://cloud.example";
    // A blank optional URL counts as not set and becomes empty; it is not reported as invalid.
    c.audit = "   ";
    c.login_path = "/login";
    c.refresh_path = "/refresh";
    auto e = vqns::validate_service_config(c);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->iam, "https://iam.example");
    EXPECT_EQ(e->audit, "");
    EXPECT_EQ(e->logout_path, "");
    // An unset MFA path gets a default, whereas an unset logout path stays empty.
    EXPECT_EQ(e->mfa_path, "/api/v1/auth/mfa/verify");

    c.mfa_path = " \t";
    EXPECT_EQ(vqns::validate_service_config(c)->mfa_path, "/api/v1/auth/mfa/verify");
    c.mfa_path = "/mfa";
    EXPECT_EQ(vqns::validate_service_config(c)->mfa_path, "/mfa");

    // With a bad URL and a bad path together the URL error wins, even though the URL is an
    // optional one: URLs are checked before paths.
    auto bad_both = c;
    bad_both.business = "https://b?x";
    bad_both.login_path = "nope";
    EXPECT_EQ(vqns::validate_service_config(bad_both).error().message, "invalid server URL");

    // Blank is accepted for optional fields but refused for required ones, with the error of the
    // field's kind.
    auto blank_required = c;
    blank_required.refresh_path = "  ";
    EXPECT_EQ(vqns::validate_service_config(blank_required).error().message, "invalid IAM path");
    auto blank_cloud = c;
    blank_cloud.cloud = "";
    EXPECT_EQ(vqns::validate_service_config(blank_cloud).error().message, "invalid server URL");
    // An optional path that isn't blank has to pass the same check as a required one.
    auto bad_logout = c;
    bad_logout.logout_path = "/a/../b";
    EXPECT_EQ(vqns::validate_service_config(bad_logout).error().message, "invalid IAM path");
}

}  // namespace
