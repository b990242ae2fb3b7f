// Puts the built command bodies into the dispatcher: the application, evidence and sign-in
// families. Commands of work not yet built keep the dispatcher's "not available" answer.
#pragma once

#include <memory>

#include "platform/window_host.hpp"
#include "shell/commands/app.hpp"
#include "shell/dispatcher.hpp"
#include "shell/vqns/service_session.hpp"

namespace nalvo::shell {

// The web-view side of print_page and the developer-tools pair, over the real windows.
class WindowWebViewOps final : public commands::WebViewOps {
public:
    explicit WindowWebViewOps(platform::WindowHost& host) : host_(host) {}
    ~WindowWebViewOps() override { *alive_ = false; }
    std::optional<std::string> calling_window(const platform::IpcCaller& caller) const override;
    core::Result<void> request_print(const std::string& window_label) override;

private:
    platform::WindowHost& host_;
    // Print requests run later on the main thread; they do nothing once the host is gone.
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

void install_command_bodies(Dispatcher& dispatcher, commands::WebViewOps& web_views,
                            vqns::ServiceSession& session);

}  // namespace nalvo::shell
