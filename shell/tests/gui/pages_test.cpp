// The embedded pages in a real web view: served under the application's origin with their policy
// enforced, so a hashed inline script runs and one without a recorded hash does not.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

#include "platform/identity.hpp"
#include "platform/window_host.hpp"
#include "shell/app_context.hpp"
#include "shell/assets.hpp"

const nalvo::shell::AssetTables& nalvo_embedded_assets();

namespace {

using namespace std::chrono_literals;
using nalvo::platform::Window;
using nalvo::platform::WindowHost;

class PagesTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(WindowHost::init_toolkit().has_value())
            << "these tests need a display (run under xvfb-run)";
        WindowHost::Options options;
        options.scheme_handler = [](const std::string& uri) {
            static const nalvo::shell::AssetRequestConfig config{
                nalvo::platform::kAppOrigin, nalvo::shell::kContentSecurityPolicy, {"style-src"}};
            auto a = nalvo::shell::answer_asset_request(nalvo_embedded_assets(), config, uri,
                                                        nalvo::platform::kAppOrigin);
            return nalvo::platform::SchemeAnswer{a.status, a.content_type, a.body, a.headers};
        };
        host_.emplace(std::move(options));
    }

    Window& open(const std::string& url) {
        nalvo::platform::WindowOptions options;
        options.label = "main";
        options.url = url;
        options.title = "Nalvo";
        Window& w = host_->create_window(options);
        EXPECT_TRUE(host_->pump_until([&] { return w.loads_finished() > 0; }, 30s)) << "page did not load";
        return w;
    }

    std::string eval(Window& w, const std::string& script) {
        std::optional<nalvo::core::Result<std::string>> result;
        w.evaluate(script, [&](nalvo::core::Result<std::string> r) { result = std::move(r); });
        EXPECT_TRUE(host_->pump_until([&] { return result.has_value(); }, 10s));
        if (!result || !*result) return "<error>";
        return **result;
    }

    std::optional<WindowHost> host_;
};

TEST_F(PagesTest, HomePageLoadsUnderTheOriginAndItsHashedInlineScriptRuns) {
    Window& w = open("index.html");
    EXPECT_EQ(w.url(), "nalvo://app/index.html");
    EXPECT_EQ(eval(w, "location.origin"), "\"nalvo://app\"");
    EXPECT_EQ(eval(w, "document.documentElement.getAttribute('data-page')"), "\"home\"");
    EXPECT_EQ(eval(w, "typeof window.Nalvo"), "\"object\"");  // the script file ran too
    EXPECT_EQ(eval(w, "getComputedStyle(document.body).margin"), "\"0px\"");
}

TEST_F(PagesTest, AnInlineScriptWithoutARecordedHashIsBlocked) {
    Window& w = open("index.html");
    eval(w, R"(window.violations = 0;
        document.addEventListener('securitypolicyviolation', function () { window.violations++; });
        var s = document.createElement('script');
        s.textContent = 'window.unhashed = true;';
        document.head.appendChild(s);
        'done')");
    host_->pump_until([&] { return eval(w, "window.violations") != "0"; }, 5s);
    EXPECT_EQ(eval(w, "window.unhashed === true"), "false");
    EXPECT_EQ(eval(w, "window.violations > 0"), "true");
}

TEST_F(PagesTest, UnknownRoutesServeTheHomePageAndTheLoadingPageHasNoScript) {
    Window& w = open("nalvo://app/no/such/route");
    EXPECT_EQ(eval(w, "document.documentElement.getAttribute('data-page')"), "\"home\"");
    Window& loading = host_->create_window({"console-1", "console-loading.html", "Console"});
    ASSERT_TRUE(host_->pump_until([&] { return loading.loads_finished() > 0; }, 30s));
    EXPECT_EQ(eval(loading, "document.scripts.length"), "0");
    EXPECT_EQ(eval(loading, "getComputedStyle(document.querySelector('.loading')).display"), "\"block\"");
}

}  // namespace
