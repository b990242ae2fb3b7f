// A sleep for the console watchdog that the test ends by hand: every wait blocks its watchdog
// until the test lets it go, and once the test is over every wait ends at once.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "shell/commands/console.hpp"

namespace nalvo::testing {

using namespace std::chrono_literals;

class ScriptedSleep {
public:
    ScriptedSleep() : state_(std::make_shared<State>()) {}
    ~ScriptedSleep() {
        std::lock_guard lock(state_->mutex);
        state_->over = true;
        state_->cv.notify_all();
    }

    nalvo::shell::commands::ConsoleSleep sleep() const {
        return [s = state_](std::chrono::milliseconds pause) {
            std::unique_lock lock(s->mutex);
            s->asked.push_back(pause);
            const std::size_t mine = s->asked.size();
            s->cv.notify_all();
            s->cv.wait(lock, [&] { return s->over || s->ended >= mine; });
        };
    }

    // Waits until `n` waits were asked for; the limit only keeps a broken build from hanging.
    bool wait_asked(std::size_t n) const {
        std::unique_lock lock(state_->mutex);
        return state_->cv.wait_for(lock, 10s, [&] { return state_->asked.size() >= n; });
    }
    // Ends the oldest wait not yet ended.
    void end_one() const {
        std::lock_guard lock(state_->mutex);
        ++state_->ended;
        state_->cv.notify_all();
    }
    std::vector<std::chrono::milliseconds> asked() const {
        std::lock_guard lock(state_->mutex);
        return state_->asked;
    }
    // True once no watchdog holds the sleep any more: each keeps its own copy until it ends, and
    // besides those only the test and `others` copies (the installed body's, say) hold one.
    bool watchdogs_ended(long others = 1) const {
        for (int i = 0; i < 10000; ++i) {
            if (state_.use_count() <= 1 + others) return true;
            std::this_thread::sleep_for(1ms);
        }
        return false;
    }

private:
    struct State {
        std::mutex mutex;
        std::condition_variable cv;
        std::vector<std::chrono::milliseconds> asked;
        std::size_t ended = 0;
        bool over = false;
    };
    std::shared_ptr<State> state_;
};

}  // namespace nalvo::testing
