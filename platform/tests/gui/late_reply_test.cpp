// Answers that reach a page long after its call, in a real web view. WebKit lets go of the script
// context it hands a message in about ten seconds after that context was last used; a confirm
// answered later than that and a call let go unanswered as late, again and again with nothing else
// sent meanwhile, must settle the page's promise (or leave it pending) and the process must live.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "core/testing/script_context.hpp"
#include "platform/testing/message_dialog.hpp"
#include "platform/window_host.hpp"

namespace {

using namespace std::chrono_literals;
using nalvo::platform::IpcReply;
using nalvo::platform::IpcRequest;
using nalvo::platform::SchemeAnswer;
using nalvo::platform::Window;
using nalvo::platform::WindowHost;
using nlohmann::json;

constexpr int kRounds = 5;

constexpr const char* kPage = "<!doctype html><html><head><title>late</title></head><body></body></html>";

class LateReplies : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(WindowHost::init_toolkit().has_value())
            << "these tests need a display (run under xvfb-run)";
        start_host();
    }

    // A host with its window on the page, loaded.
    void start_host() {
        WindowHost::Options options;
        options.scheme_handler = [](const std::string&) { return SchemeAnswer{200, "text/html", kPage, {}}; };
        // Every call is held for the test to answer or let go.
        options.ipc_handler = [this](IpcRequest, IpcReply reply) { held_.push_back(std::move(reply)); };
        host_.emplace(std::move(options));
        window_ = &host_->create_window({"main", "page.html", "late"});
        ASSERT_TRUE(host_->pump_until([&] { return window_->loads_finished() > 0; }, 30s));
    }

    // Runs `body` as an async function in the page and gives its value as JSON text.
    std::string run(const std::string& body) {
        auto result = std::make_shared<std::optional<nalvo::core::Result<std::string>>>();
        window_->call_async(body, [result](nalvo::core::Result<std::string> r) { *result = std::move(r); });
        if (!host_->pump_until([&] { return result->has_value(); }, 15s)) return "<timeout>";
        return **result ? ***result : "<error: " + (*result)->error().message + ">";
    }

    // Posts `message` (a script expression) to the host as the bridge does, right after reading a
    // large value out of the page; the settled value, or "rejected", goes to window.outcomes[n].
    // Gives n.
    int post(const std::string& message) {
        run(nalvo::testing::kLargePageValue);
        const std::string n = run(R"(window.outcomes = window.outcomes || [];
            const n = window.outcomes.push("pending") - 1;
            window.webkit.messageHandlers.nalvo.postMessage()" +
                                  message + R"().then(
              function (v) { window.outcomes[n] = v; }, function () { window.outcomes[n] = "rejected"; });
            return n;)");
        return std::stoi(n);
    }

    std::string outcome(int n) { return run("return window.outcomes[" + std::to_string(n) + "];"); }

    std::string call_message() const {
        return R"({cmd: "slow", key: )" + json(host_->invoke_key()).dump() + R"(, args: {}})";
    }

    // Turns the loop for `pause` without a word to or from the page.
    void stay_silent(std::chrono::milliseconds pause) {
        host_->pump_until([] { return false; }, pause);
    }

    // Declared first, so the host goes before the replies it still holds.
    std::vector<IpcReply> held_;
    std::optional<WindowHost> host_;
    Window* window_ = nullptr;
};

TEST_F(LateReplies, AConfirmAnsweredLateSettlesEveryTime) {
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE(round);
        const int n = post(R"({dialog: "confirm", key: )" + json(host_->invoke_key()).dump() +
                           R"(, message: "Delete the server?"})");
        GtkWidget* dialog = nullptr;
        ASSERT_TRUE(host_->pump_until(
            [&] { return (dialog = nalvo::testing::shown_message_dialog()) != nullptr; }, 15s));
        stay_silent(nalvo::testing::kPastScriptContextRelease);
        run(nalvo::testing::kLargePageValue);
        const bool ok = round % 2 == 0;
        gtk_dialog_response(GTK_DIALOG(dialog), ok ? GTK_RESPONSE_OK : GTK_RESPONSE_CANCEL);
        const std::string expected =
            json(std::string(R"({"ok":true,"value":)") + (ok ? "true" : "false") + "}").dump();
        EXPECT_TRUE(host_->pump_until([&] { return outcome(n) == expected; }, 15s)) << outcome(n);
    }
}

TEST_F(LateReplies, ACallDroppedLateStaysPendingAndLaterCallsAreAnswered) {
    std::vector<int> dropped;
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE(round);
        dropped.push_back(post(call_message()));
        ASSERT_TRUE(host_->pump_until([&] { return held_.size() == 1; }, 15s));
        stay_silent(nalvo::testing::kPastScriptContextRelease);
        run(nalvo::testing::kLargePageValue);
        held_.clear();  // the last copy of the reply goes unsettled: the call is dropped
        stay_silent(200ms);
    }
    const int answered = post(call_message());
    ASSERT_TRUE(host_->pump_until([&] { return held_.size() == 1; }, 15s));
    held_.back().err("refused");
    EXPECT_TRUE(host_->pump_until(
        [&] { return outcome(answered) == json(R"({"ok":false,"error":"refused"})").dump(); }, 15s));
    for (int n : dropped) EXPECT_EQ(outcome(n), R"("pending")") << n;
}

// Hosts that follow one another in one process (as a test program's do) each answer their page: the
// context answers are built in outlives every host.
TEST_F(LateReplies, EachOfTheHostsOfOneProcessAnswersItsPage) {
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE(round);
        if (round > 0) {
            held_.clear();
            window_ = nullptr;
            host_.reset();
            start_host();
            ASSERT_NE(window_, nullptr);
        }
        for (int call = 0; call < 8; ++call) {
            const int n = post(call_message());
            ASSERT_TRUE(host_->pump_until([&] { return held_.size() == 1; }, 15s));
            held_.back().ok(json{{"round", round}, {"call", call}, {"text", std::string(4096, 'x')}});
            held_.clear();
            const std::string expected =
                json{{"ok", true},
                     {"value", {{"round", round}, {"call", call}, {"text", std::string(4096, 'x')}}}}
                    .dump();
            EXPECT_TRUE(host_->pump_until([&] { return outcome(n) == json(expected).dump(); }, 15s))
                << outcome(n);
        }
    }
}

}  // namespace
