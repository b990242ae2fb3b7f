// A command answered long after the page called it, through the bridge of a real web view. WebKit
// lets go of the script context it handed a message in about ten seconds after that context was last
// used; an answer that comes later, again and again with nothing else sent meanwhile, must settle the
// page's promise each time and leave the process running.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "core/runtime.hpp"
#include "core/testing/script_context.hpp"
#include "core/testing/scripted_peer.hpp"
#include "page_shell.hpp"

namespace {

using namespace std::chrono_literals;
using nalvo::testing::Hold;
using nalvo::testing::ScriptedAnswer;
using nlohmann::json;

constexpr int kRounds = 5;

TEST(LateAnswers, ACommandAnsweredLateSettlesItsPromiseEveryTime) {
    ASSERT_TRUE(nalvo::platform::WindowHost::init_toolkit().has_value())
        << "this test needs a display (run under xvfb-run)";
    nalvo::core::Runtime runtime{2};
    nalvo::testing::ScriptedPeer peer;
    std::vector<std::shared_ptr<Hold>> holds;
    for (int round = 0; round < kRounds; ++round) {
        auto answer = ScriptedAnswer::json(200, R"({"n":)" + std::to_string(round) + "}");
        answer.hold_head = holds.emplace_back(std::make_shared<Hold>());
        peer.on("GET", "/api/slow", answer);
    }
    page_test::PageShell pages(runtime);
    nalvo::platform::Window& w = pages.open("index.html");
    const json args = {{"base", peer.base_url()}, {"method", "GET"}, {"path", "/api/slow"}};

    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE(round);
        const std::string slot = "window.answers[" + std::to_string(round) + "]";
        pages.call(w, nalvo::testing::kLargePageValue);
        pages.call(w, "window.answers = window.answers || [];\n" + slot + R"( = "pending";
            window.__NALVO__.invoke("agent_request", )" +
                          nalvo::core::dump(args) + ").then(function (r) { " + slot +
                          " = r.status + ' ' + r.body; }, function (e) { " + slot + " = 'failed: ' + e; });");
        ASSERT_TRUE(pages.pump([&] { return peer.request_count() > std::size_t(round); }));
        pages.pump([] { return false; }, nalvo::testing::kPastScriptContextRelease);
        pages.call(w, nalvo::testing::kLargePageValue);
        holds[round]->release();
        EXPECT_TRUE(pages.wait_for(w, slot, json("200 " + json{{"n", round}}.dump()).dump()))
            << pages.call(w, "return " + slot + ";");
    }
}

}  // namespace
