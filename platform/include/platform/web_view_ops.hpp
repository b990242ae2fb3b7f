// What the print and developer-tools commands need of the window host, and its form over the real
// windows.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "core/error.hpp"
#include "platform/ipc.hpp"

namespace nalvo::platform {

class WindowHost;

class WebViewOps {
public:
    virtual ~WebViewOps() = default;
    // The label of the window whose own web view made the call; nothing when the caller is not a
    // window's own web view.
    virtual std::optional<std::string> calling_window(const IpcCaller& caller) const = 0;
    // Hands a print request for the page of `window_label` to the host and returns at once; the
    // print dialog runs later from the main loop, never inside the command. Fails with the host's
    // text when the request cannot be handed on.
    [[nodiscard]] virtual core::Result<void> request_print(const std::string& window_label) = 0;
};

// The web-view side of print_page and the developer-tools pair, over the real windows.
class WindowWebViewOps final : public WebViewOps {
public:
    explicit WindowWebViewOps(WindowHost& host) : host_(host) {}
    ~WindowWebViewOps() override { *alive_ = false; }
    std::optional<std::string> calling_window(const IpcCaller& caller) const override;
    [[nodiscard]] core::Result<void> request_print(const std::string& window_label) override;

private:
    WindowHost& host_;
    // Print requests run later on the main thread; they do nothing once the host is gone.
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace nalvo::platform
