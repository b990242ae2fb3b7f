// File choosers that answer from a queue the test fills, as a user would, and keep what they were
// asked.
#pragma once

#include <deque>
#include <mutex>
#include <vector>

#include "platform/file_dialogs.hpp"

namespace nalvo::shell::testing {

// Answers each chooser from a queue the test fills, and keeps what each chooser was asked.
class ScriptedFileDialogs final : public platform::FileDialogs {
public:
    void answer_open(std::vector<platform::ChosenEntry> entries) {
        std::lock_guard lock(mutex_);
        opens_.push_back(std::move(entries));
    }
    void answer_save(core::Result<std::optional<std::filesystem::path>> choice) {
        std::lock_guard lock(mutex_);
        saves_.push_back(std::move(choice));
    }
    std::vector<platform::OpenFilesRequest> open_requests() const {
        std::lock_guard lock(mutex_);
        return open_requests_;
    }
    std::vector<platform::SaveFileRequest> save_requests() const {
        std::lock_guard lock(mutex_);
        return save_requests_;
    }

    core::Result<std::vector<platform::ChosenEntry>> open_files(
        const platform::OpenFilesRequest& request) override {
        std::lock_guard lock(mutex_);
        open_requests_.push_back(request);
        if (opens_.empty()) return std::vector<platform::ChosenEntry>{};  // closed
        auto next = std::move(opens_.front());
        opens_.pop_front();
        return next;
    }
    core::Result<std::optional<std::filesystem::path>> save_file(
        const platform::SaveFileRequest& request) override {
        std::lock_guard lock(mutex_);
        save_requests_.push_back(request);
        if (saves_.empty()) return std::optional<std::filesystem::path>{};  // closed
        auto next = std::move(saves_.front());
        saves_.pop_front();
        return next;
    }

private:
    mutable std::mutex mutex_;
    std::deque<std::vector<platform::ChosenEntry>> opens_;
    std::deque<core::Result<std::optional<std::filesystem::path>>> saves_;
    std::vector<platform::OpenFilesRequest> open_requests_;
    std::vector<platform::SaveFileRequest> save_requests_;
};

}  // namespace nalvo::shell::testing
