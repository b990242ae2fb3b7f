// The sign-in pages driven as a user drives them, in a real web view against the scripted service:
// every step the commands answer gets its form, refusals show the service's words, local failures a
// sentence, and the signed-in home shows who, until when, and signs out.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/testing/jwt.hpp"
#include "core/testing/scripted_peer.hpp"
#include "core/testing/temp_dir.hpp"
#include "page_shell.hpp"
#include "platform/credential_store.hpp"
#include "platform/testing/failing_credential_store.hpp"
#include "shell/vqns/service_session.hpp"

namespace {

using namespace std::chrono_literals;
using nalvo::platform::Window;
using nalvo::testing::ScriptedAnswer;
using nlohmann::json;
namespace vqns = nalvo::shell::vqns;

constexpr std::uint64_t kExp = 4102444800;  // 2100-01-01: far from any clock the session reads

std::string access_token() {
    return nalvo::testing::make_jwt({{"aud", "nalvo"},
                                     {"sub", "u1"},
                                     {"email", "ops@example.org"},
                                     {"name", "Lan Nguyen"},
                                     {"exp", kExp}});
}

std::string step_token(const char* kind) {
    return nalvo::testing::make_jwt({{"typ", kind}});
}

std::vector<std::string> bodies_to(const nalvo::testing::ScriptedPeer& peer, const std::string& path) {
    std::vector<std::string> out;
    for (const auto& r : peer.requests())
        if (r.path() == path) out.push_back(r.body);
    return out;
}

class SignInPages : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(nalvo::platform::WindowHost::init_toolkit().has_value())
            << "these tests need a display (run under xvfb-run)";
        use_store(std::make_shared<nalvo::platform::MemoryCredentialStore>());
    }
    // The pages over a session of their own that keeps its copy in `store`.
    void use_store(std::shared_ptr<nalvo::platform::CredentialStore> store) {
        pages.reset();
        session = std::make_shared<vqns::ServiceSession>(
            vqns::ServiceSessionDeps{nalvo::core::system_clock(), std::move(store), dir.path() / "app", {}});
        pages.emplace(runtime, std::filesystem::path{}, session);
    }

    std::string step(Window& w) { return pages->call(w, "return document.documentElement.dataset.step;"); }
    std::string status(Window& w) { return pages->text_of(w, "#status"); }
    bool status_is(Window& w, const std::string& text) {
        return pages->wait_for(w, "document.getElementById('status').textContent", json(text).dump());
    }
    bool step_is(Window& w, const std::string& name) {
        return pages->wait_for(w, "document.documentElement.dataset.step", json(name).dump());
    }
    bool home_is(Window& w, const std::string& state) {
        return pages->wait_for(w, "location.pathname + ' ' + document.documentElement.dataset.state",
                               json("/index.html " + state).dump());
    }
    void sign_in(Window& w, const std::string& password, bool remember = false) {
        pages->submit(w, "#sign-in",
                      {{"service", service.base_url()},
                       {"email", "ops@example.org"},
                       {"password", password},
                       {"remember", remember}});
    }

    nalvo::testing::ScopedEnv language{"LANGUAGE", "en"};
    nalvo::testing::TempDir dir;
    nalvo::testing::ScriptedPeer service;
    nalvo::core::Runtime runtime{2};
    std::shared_ptr<vqns::ServiceSession> session;
    std::optional<page_test::PageShell> pages;
};

TEST_F(SignInPages, ThroughTheSecondFactorAndTheForcedChangeToTheHomeAndOut) {
    // The keyring refuses to keep the session, as when its prompt is cancelled.
    use_store(std::make_shared<nalvo::testing::FailingCredentialStore>());
    const std::string mfa = step_token("mfa");
    const std::string change = step_token("change");
    service.on(
        "POST", "/api/v1/auth/login",
        ScriptedAnswer::json(
            401, R"({"error":{"code":"invalid_credentials","message":"E-mail or password is wrong."}})"));
    service.on(
        "POST", "/api/v1/auth/login",
        ScriptedAnswer::json(
            200, json({{"mfaRequired", true}, {"mfaToken", mfa}, {"mfaMethods", {"totp", "recovery_code"}}})
                     .dump()));
    service.on("POST", "/api/v1/auth/mfa/verify",
               ScriptedAnswer::json(401, R"({"message":"That code is not right."})"));
    service.on(
        "POST", "/api/v1/auth/mfa/verify",
        ScriptedAnswer::json(200, json({{"passwordChangeRequired", true}, {"changeToken", change}}).dump()));
    service.on(
        "POST", "/api/v1/auth/password/change-required",
        ScriptedAnswer::json(200, json({{"accessToken", access_token()}, {"refreshToken", "r1"}}).dump()));
    service.on("POST", "/api/v1/auth/logout", ScriptedAnswer::json(200, "{}"));

    Window& w = pages->open("login.html");
    ASSERT_TRUE(step_is(w, "sign-in"));

    // Plain http to another machine is refused by the page before anything is sent.
    pages->submit(w, "#sign-in", {{"service", "http://example.org"}, {"email", "a@b"}, {"password", "x"}});
    EXPECT_TRUE(status_is(w,
                          "https is required: the service address must begin with https:// (plain http "
                          "works only for this computer)."))
        << status(w);
    EXPECT_EQ(service.request_count(), 0u);

    // A refused password shows the service's own message and leaves the form as it was.
    sign_in(w, "wrong", true);
    EXPECT_TRUE(status_is(w, "E-mail or password is wrong.")) << status(w);
    EXPECT_EQ(step(w), R"("sign-in")");

    sign_in(w, "correct horse", true);
    ASSERT_TRUE(step_is(w, "mfa")) << status(w);
    EXPECT_EQ(pages->call(w, "return document.getElementById('mfa-switch').hidden;"), "false");

    // A code of the wrong form is worded for a person and never sent; a refused code keeps the step.
    pages->submit(w, "#mfa", {{"code", "12345"}});
    EXPECT_TRUE(status_is(w, "The code is not valid: enter the 6 digits your app shows.")) << status(w);
    pages->submit(w, "#mfa", {{"code", "123456"}});
    EXPECT_TRUE(status_is(w, "That code is not right.")) << status(w);
    EXPECT_EQ(step(w), R"("mfa")");

    // The recovery code instead of the app's code.
    pages->call(w, "document.getElementById('mfa-switch').click(); return true;");
    EXPECT_EQ(pages->text_of(w, "#mfa-label"), R"("Recovery code")");
    pages->submit(w, "#mfa", {{"code", "abcd-efgh"}});
    ASSERT_TRUE(step_is(w, "change")) << status(w);

    pages->submit(w, "#change", {{"newPassword", "n3w secret"}, {"repeat", "n3w secre"}});
    EXPECT_TRUE(status_is(w, "The two passwords are not the same."));
    pages->submit(w, "#change", {{"newPassword", "n3w secret"}, {"repeat", "n3w secret"}});
    ASSERT_TRUE(home_is(w, "signed-in")) << status(w);

    EXPECT_EQ(pages->text_of(w, "#who"), R"("Lan Nguyen")");
    EXPECT_EQ(pages->text_of(w, "#who-email"), "\"(ops@example.org)\"");
    EXPECT_TRUE(pages->wait_for(w, "document.getElementById('expiry').dataset.exp",
                                json(std::to_string(kExp)).dump()));
    // Asked to be kept, but the keyring would not: the home says so.
    EXPECT_EQ(pages->call(w, "return document.getElementById('not-kept').hidden;"), "false");

    EXPECT_EQ(bodies_to(service, "/api/v1/auth/login"),
              (std::vector<std::string>{R"({"email":"ops@example.org","password":"wrong"})",
                                        R"({"email":"ops@example.org","password":"correct horse"})"}));
    EXPECT_EQ(bodies_to(service, "/api/v1/auth/mfa/verify"),
              (std::vector<std::string>{R"({"code":"123456","mfaToken":")" + mfa + R"("})",
                                        R"({"mfaToken":")" + mfa + R"(","recoveryCode":"abcd-efgh"})"}));
    EXPECT_EQ(
        bodies_to(service, "/api/v1/auth/password/change-required"),
        (std::vector<std::string>{R"({"changeToken":")" + change + R"(","newPassword":"n3w secret"})"}));

    pages->call(w, "document.getElementById('sign-out').click(); return true;");
    EXPECT_TRUE(home_is(w, "signed-out"));
    EXPECT_TRUE(status_is(w, "You have signed out."));
    EXPECT_EQ(bodies_to(service, "/api/v1/auth/logout"),
              (std::vector<std::string>{R"({"refreshToken":"r1"})"}));
    EXPECT_FALSE(session->principal_claims().has_value());
}

TEST_F(SignInPages, EnrolmentShowsTheKeyThenTheRecoveryCodesToAcknowledge) {
    const std::string otpauth = "otpauth://totp/Nalvo:ops?secret=JBSWY3DPEHPK3PXP&issuer=Nalvo";
    service.on(
        "POST", "/api/v1/auth/login",
        ScriptedAnswer::json(
            200, json({{"mfaEnrollmentRequired", true}, {"mfaEnrollToken", step_token("enroll")}}).dump()));
    service.on(
        "POST", "/api/v1/auth/mfa/enroll:start",
        ScriptedAnswer::json(200, json({{"secret", "JBSWY3DPEHPK3PXP"}, {"otpauth_url", otpauth}}).dump()));
    service.on("POST", "/api/v1/auth/mfa/enroll:complete",
               ScriptedAnswer::json(
                   400, R"({"error":{"code":"invalid_code","message":"The code does not match."}})"));
    service.on("POST", "/api/v1/auth/mfa/enroll:complete",
               ScriptedAnswer::json(200, json({{"accessToken", access_token()},
                                               {"refreshToken", "r1"},
                                               {"recoveryCodes", {"aaaa-1111", "bbbb-2222"}}})
                                             .dump()));

    Window& w = pages->open("login.html");
    ASSERT_TRUE(step_is(w, "sign-in"));
    sign_in(w, "pw");
    ASSERT_TRUE(step_is(w, "enroll")) << status(w);
    ASSERT_TRUE(
        pages->wait_for(w, "document.getElementById('enroll').secret.value", R"("JBSWY3DPEHPK3PXP")"));
    EXPECT_EQ(pages->call(w, "return document.getElementById('enroll').otpauthUrl.value;"),
              json(otpauth).dump());

    pages->submit(w, "#enroll", {{"code", "111111"}});
    EXPECT_TRUE(status_is(w, "The code does not match.")) << status(w);
    pages->submit(w, "#enroll", {{"code", "222222"}});
    ASSERT_TRUE(step_is(w, "recovery")) << status(w);
    EXPECT_EQ(pages->call(w,
                          "return Array.from(document.querySelectorAll('#recovery-codes li'), "
                          "function (li) { return li.textContent; });"),
              R"(["aaaa-1111","bbbb-2222"])");
    // The codes can be copied; nothing offers to write them into a file.
    EXPECT_EQ(pages->call(w,
                          "return Array.from(document.querySelectorAll('#recovery button'), "
                          "function (b) { return b.textContent; });"),
              R"(["Copy","Continue"])");

    // Not acknowledged: the form does not go on.
    pages->submit(w, "#recovery", {{"ack", false}});
    pages->pump([] { return false; }, 300ms);
    EXPECT_EQ(step(w), R"("recovery")");
    pages->submit(w, "#recovery", {{"ack", true}});
    ASSERT_TRUE(home_is(w, "signed-in")) << status(w);
    EXPECT_EQ(pages->text_of(w, "#who"), R"("Lan Nguyen")");
    EXPECT_EQ(pages->call(w, "return document.getElementById('not-kept').hidden;"), "true");
    EXPECT_EQ(bodies_to(service, "/api/v1/auth/mfa/enroll:start").size(), 1u);
}

TEST_F(SignInPages, AForgottenPasswordIsResetWithTheMailedCode) {
    service.on("POST", "/api/v1/auth/password/forgot", ScriptedAnswer::json(202, "{}"));
    service.on("POST", "/api/v1/auth/password/reset",
               ScriptedAnswer::json(400, R"({"message":"The code is old."})"));
    service.on("POST", "/api/v1/auth/password/reset", ScriptedAnswer::json(200, "{}"));

    Window& w = pages->open("login.html");
    ASSERT_TRUE(step_is(w, "sign-in"));
    pages->call(w, "const f = document.getElementById('sign-in'); f.service.value = " +
                       json(service.base_url()).dump() + "; f.email.value = ' ops@example.org ';" +
                       "document.querySelector('[data-go=forgot]').click(); return true;");
    ASSERT_TRUE(step_is(w, "forgot"));
    pages->submit(w, "#forgot", {});  // the address and e-mail come over from the sign-in form
    ASSERT_TRUE(step_is(w, "reset")) << status(w);
    EXPECT_EQ(pages->text_of(w, "#reset-prompt"),
              R"("If the service knows ops@example.org, a code has been sent there.")");

    pages->submit(w, "#reset", {{"code", "123456"}, {"newPassword", "fresh one"}, {"repeat", "fresh one"}});
    EXPECT_TRUE(status_is(w, "The code is old.")) << status(w);
    pages->submit(w, "#reset", {{"code", "654321"}, {"newPassword", "fresh one"}, {"repeat", "fresh one"}});
    ASSERT_TRUE(step_is(w, "sign-in")) << status(w);
    EXPECT_EQ(status(w), R"("Your password has been changed. Sign in with the new password.")");
    EXPECT_EQ(pages->call(w, "return document.getElementById('sign-in').email.value;"),
              R"("ops@example.org")");
    EXPECT_EQ(bodies_to(service, "/api/v1/auth/password/forgot"),
              (std::vector<std::string>{R"({"email":"ops@example.org"})"}));
    EXPECT_EQ(bodies_to(service, "/api/v1/auth/password/reset").back(),
              R"({"code":"654321","email":"ops@example.org","newPassword":"fresh one"})");
}

TEST_F(SignInPages, ThePagesSpeakVietnameseAndWordLocalFailures) {
    nalvo::testing::ScopedEnv vietnamese("LANGUAGE", "vi_VN");
    std::uint16_t closed_port = 0;
    {
        nalvo::testing::ScriptedPeer gone;
        closed_port = gone.port();
    }
    Window& w = pages->open("login.html");
    ASSERT_TRUE(pages->wait_for(w, "document.documentElement.lang", R"("vi")"));
    EXPECT_EQ(pages->text_of(w, "#sign-in h1"), R"("Đăng nhập")");
    EXPECT_EQ(pages->call(w, "return document.title;"), R"("Đăng nhập · Nalvo")");

    // Nothing listens there: the connection failure reads as a sentence, not as the client's word.
    pages->submit(w, "#sign-in",
                  {{"service", "http://127.0.0.1:" + std::to_string(closed_port)},
                   {"email", "a@b"},
                   {"password", "x"}});
    EXPECT_TRUE(status_is(w,
                          "Không kết nối được tới dịch vụ ở địa chỉ này: dịch vụ từ chối kết nối, hoặc chứng "
                          "chỉ của nó không được tin cậy."))
        << status(w);
    EXPECT_EQ(pages->call(w, "return window.Nalvo.failureText('network: Dns Failed');"),
              R"("Không tìm thấy địa chỉ dịch vụ. Hãy kiểm tra địa chỉ và kết nối mạng.")");

    // The page for an unknown address too.
    Window& missing = pages->open("404.html", "not-found");
    ASSERT_TRUE(pages->wait_for(missing, "document.documentElement.lang", R"("vi")"));
    EXPECT_EQ(
        pages->call(missing, R"(return [document.title, document.querySelector("h1").textContent,
        document.querySelector(".lead").textContent, document.querySelector("a.button").textContent];)"),
        R"(["Không tìm thấy · Nalvo","Không tìm thấy trang","Trang này không có trong bảng điều khiển.","Về trang chủ"])");
}

}  // namespace
