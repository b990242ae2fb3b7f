// The assembled shell with the real embedded pages in a real web view, for window tests that drive a
// page as a user would: open it, run script in it, and wait for what it shows.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "core/runtime.hpp"
#include "platform/state_registry.hpp"
#include "shell/run.hpp"
#include "shell/shell_app.hpp"
#include "shell/vqns/service_session.hpp"

const nalvo::shell::AssetTables& nalvo_embedded_assets();

namespace page_test {

using namespace std::chrono_literals;

class PageShell {
public:
    // `website_data_dir` keeps the pages' local storage between two shells; empty keeps nothing.
    // Without a session of the test's own, one that keeps nothing between runs. `console_sleep`
    // takes the console watchdog's waits (unset: real ones). `adjust` changes the options last.
    explicit PageShell(nalvo::core::Runtime& runtime, std::filesystem::path website_data_dir = {},
                       std::shared_ptr<nalvo::shell::vqns::ServiceSession> session = {},
                       nalvo::shell::commands::ConsoleSleep console_sleep = {},
                       const std::function<void(nalvo::shell::ShellOptions&)>& adjust = {}) {
        if (!session)
            session =
                std::make_shared<nalvo::shell::vqns::ServiceSession>(nalvo::shell::vqns::ServiceSessionDeps{
                    nalvo::core::system_clock(),
                    std::make_shared<nalvo::platform::MemoryCredentialStore>(),
                    std::nullopt,
                    {}});
        auto states = std::make_shared<nalvo::platform::StateRegistry>();
        nalvo::shell::register_states(*states);
        nalvo::shell::ShellOptions options;
        options.assets = &nalvo_embedded_assets();
        options.csp = std::string(nalvo::shell::kContentSecurityPolicy);
        options.never_extend = {"style-src"};
        options.states = states;
        options.runtime = &runtime;
        options.website_data_dir = std::move(website_data_dir);
        options.session = std::move(session);
        options.launch_uri = [](const std::string&) -> nalvo::core::Result<void> { return {}; };
        options.console_sleep = std::move(console_sleep);
        if (adjust) adjust(options);
        shell_.emplace(std::move(options));
    }

    nalvo::shell::ShellApp& shell() { return *shell_; }

    nalvo::platform::Window& open(const std::string& url, const std::string& label = "main") {
        nalvo::platform::Window& w = shell_->host().create_window({label, url, "Nalvo"});
        EXPECT_TRUE(pump([&] { return w.loads_finished() > 0; }, 30s)) << "page did not load: " << url;
        return w;
    }

    bool pump(const std::function<bool()>& done, std::chrono::milliseconds limit = 15s) {
        return shell_->host().pump_until(done, limit);
    }

    // Runs `body` as an async function in the page; its value as JSON text, or "<error: …>". The
    // page writes the text itself: the value handed to the native side does not keep member order.
    std::string call(nalvo::platform::Window& w, const std::string& body,
                     std::chrono::milliseconds limit = 15s) {
        const std::string wrapped = "const value = await (async function () {\n" + body +
                                    "\n})(); return value === undefined ? 'null' : JSON.stringify(value);";
        // A call given up on may still be answered later: the answer goes where it outlives us.
        auto result = std::make_shared<std::optional<nalvo::core::Result<std::string>>>();
        w.call_async(wrapped, [result](nalvo::core::Result<std::string> r) { *result = std::move(r); });
        if (!pump([&] { return result->has_value(); }, limit)) return "<timeout>";
        if (!**result) return "<error: " + (*result)->error().message + ">";
        auto text = nlohmann::json::parse(***result, nullptr, false);
        return text.is_string() ? text.get<std::string>() : "<error: not a text: " + ***result + ">";
    }

    // Waits until `expression` (evaluated in the page) gives `expected` as JSON text; a page that is
    // being replaced meanwhile just answers later.
    bool wait_for(nalvo::platform::Window& w, const std::string& expression, const std::string& expected,
                  std::chrono::milliseconds limit = 20s) {
        // Each look is short: a look that meets a page being replaced is simply lost.
        return pump([&] { return call(w, "return " + expression + ";", 1s) == expected; }, limit);
    }

    // Sets form fields by CSS selector and clicks the submit button of that form.
    void submit(nalvo::platform::Window& w, const std::string& form, const nlohmann::json& fields) {
        std::string script = "const f = document.querySelector(" + nlohmann::json(form).dump() + ");\n";
        for (const auto& [name, value] : fields.items()) {
            const std::string field = "f.elements[" + nlohmann::json(name).dump() + "]";
            script += value.is_boolean() ? field + ".checked = " + value.dump() + ";\n"
                                         : field + ".value = " + value.dump() + ";\n";
        }
        script += "f.querySelector('button[type=submit]').click(); return true;";
        EXPECT_EQ(call(w, script), "true") << form;
    }

    std::string text_of(nalvo::platform::Window& w, const std::string& selector) {
        return call(w, "return document.querySelector(" + nlohmann::json(selector).dump() + ").textContent;");
    }

private:
    std::optional<nalvo::shell::ShellApp> shell_;
};

}  // namespace page_test
