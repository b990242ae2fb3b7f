// Window creation handed to the main thread and waited for; loads and scripts by window label.
#include "platform/window_ops.hpp"

#include <fmt/format.h>
#include <glib.h>

#include <condition_variable>
#include <mutex>
#include <optional>

namespace nalvo::platform {

namespace {

// Carries one result from the main loop to a thread waiting in HostWindowOps::create(). The queued
// call runs make() and hands its result to set(), while the caller sleeps in wait(). Both share
// the answer, so it lasts until the later of them lets go. load() and evaluate() do not queue and
// belong on the main thread.
struct CreateAnswer {
    std::mutex mutex;
    std::condition_variable cv;
    std::optional<core::Result<void>> value;

    void set(core::Result<void> v) {
        {
            std::lock_guard lock(mutex);
            value = std::move(v);
        }
        cv.notify_all();
    }
    core::Result<void> wait() {
        std::unique_lock lock(mutex);
        // The test covers a result set before the wait began, and wakeups that bring none.
        cv.wait(lock, [&] { return value.has_value(); });
        // Moved out, so wait() may be called once.
        return std::move(*value);
    }
};

}  // namespace

core::Result<void> HostWindowOps::create(const WindowOptions& options) {
    auto make = [alive = alive_, host = &host_, options]() -> core::Result<void> {
        // Tested when the call runs, as the host may go while it is queued.
        if (!*alive) return core::fail(core::Code::Unavailable, "the window host is gone");
        if (host->window(options.label) != nullptr)
            return core::fail(core::Code::Conflict,
                              fmt::format("a window with the label `{}` already exists", options.label));
        host->create_window(options);
        return {};
    };
    // Waiting for the main loop from the main loop would never end.
    if (g_main_context_is_owner(g_main_context_default())) return make();
    auto answer = std::make_shared<CreateAnswer>();
    WindowHost::post([make, answer] { answer->set(make()); });
    return answer->wait();
}

void HostWindowOps::post(std::function<void()> fn) {
    // The flag is shared, so it can be read after this object is gone.
    WindowHost::post([alive = alive_, fn = std::move(fn)] {
        if (*alive) fn();
    });
}

core::Result<void> HostWindowOps::load(std::string_view label, const std::string& url) {
    // A host that is gone and an unknown label give the same NotFound.
    Window* w = *alive_ ? host_.window(label) : nullptr;
    if (w == nullptr) return core::fail(core::Code::NotFound, std::string(kNoSuchWindow));
    w->load(url);
    return {};
}

core::Result<void> HostWindowOps::evaluate(std::string_view label, const std::string& script) {
    Window* w = *alive_ ? host_.window(label) : nullptr;
    if (w == nullptr) return core::fail(core::Code::NotFound, std::string(kNoSuchWindow));
    w->evaluate(script, [](core::Result<std::string>) {});
    return {};
}

}  // namespace nalvo::platform
