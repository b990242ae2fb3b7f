// Records what a call was answered, how often and on which thread, for the IPC tests.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "platform/ipc.hpp"

namespace nalvo::testing {

struct Answered {
    int count = 0;
    bool ok = false;
    nlohmann::ordered_json value;
    std::thread::id thread;
};

class ReplyRecorder {
public:
    ReplyRecorder() : state_(std::make_shared<State>()) {}

    // Every settle attempt reaches the sink at most once; the count shows a second answer if the
    // once-only guard were ever bypassed by a second reply object.
    platform::IpcReply reply() const {
        return platform::IpcReply([s = state_](bool ok, nlohmann::ordered_json value) {
            std::lock_guard lock(s->mutex);
            ++s->answered.count;
            s->answered.ok = ok;
            s->answered.value = std::move(value);
            s->answered.thread = std::this_thread::get_id();
            s->cv.notify_all();
        });
    }

    Answered now() const {
        std::lock_guard lock(state_->mutex);
        return state_->answered;
    }

    // Waits for the first answer of a task; the limit only keeps a broken build from hanging.
    Answered wait() const {
        std::unique_lock lock(state_->mutex);
        state_->cv.wait_for(lock, std::chrono::seconds(20), [&] { return state_->answered.count > 0; });
        return state_->answered;
    }

private:
    struct State {
        std::mutex mutex;
        std::condition_variable cv;
        Answered answered;
    };
    std::shared_ptr<State> state_;
};

inline platform::IpcRequest request_for(std::string command,
                                        platform::IpcPayload payload = nlohmann::json::object(),
                                        std::string url = "nalvo://app/index.html",
                                        std::string window = "main") {
    platform::IpcRequest r;
    r.command = std::move(command);
    r.payload = std::move(payload);
    r.caller.window_label = window;
    r.caller.webview_label = window;
    r.caller.url = std::move(url);
    return r;
}

}  // namespace nalvo::testing
