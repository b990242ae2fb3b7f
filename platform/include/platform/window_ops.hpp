// What a command that opens and drives windows of its own needs of the window host, and its form
// over the real windows: create from any thread, then load and evaluate on the main thread.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "platform/window_host.hpp"

namespace nalvo::platform {

class WindowOps {
public:
    virtual ~WindowOps() = default;
    // From any thread: the window is made on the main thread and this returns once it exists.
    // Fails when the label is taken or the host cannot make it.
    [[nodiscard]] virtual core::Result<void> create(const WindowOptions& options) = 0;
    // Runs `fn` on the main thread later; never inline.
    virtual void post(std::function<void()> fn) = 0;
    // Main thread only. Both fail when no open window has the label.
    [[nodiscard]] virtual core::Result<void> load(std::string_view label, const std::string& url) = 0;
    // Starts the script; its completion value is not waited for.
    [[nodiscard]] virtual core::Result<void> evaluate(std::string_view label, const std::string& script) = 0;
};

inline constexpr std::string_view kNoSuchWindow = "window not found";

// Over the real windows. Work posted after the host object is gone does nothing.
class HostWindowOps final : public WindowOps {
public:
    explicit HostWindowOps(WindowHost& host) : host_(host) {}
    ~HostWindowOps() override { detach(); }
    // From the main thread, before the host goes: what is posted later does nothing, and creating
    // fails.
    void detach() { *alive_ = false; }
    core::Result<void> create(const WindowOptions& options) override;
    void post(std::function<void()> fn) override;
    core::Result<void> load(std::string_view label, const std::string& url) override;
    core::Result<void> evaluate(std::string_view label, const std::string& script) override;

private:
    WindowHost& host_;
    // Set and read on the main thread only; create's caller reads it there too.
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace nalvo::platform
