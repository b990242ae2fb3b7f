// Shared pieces of the object-storage tests: a scripted object store behind TLS under a real name,
// a scripted file chooser, and a dispatcher with the transfer commands installed.
#pragma once

#include <gtest/gtest.h>

#include <deque>
#include <mutex>
#include <stdexcept>

#include "core/testing/scripted_peer.hpp"
#include "core/testing/test_ca.hpp"
#include "platform/file_dialogs.hpp"
#include "platform/state_registry.hpp"
#include "reply_recorder.hpp"
#include "shell/commands/s3.hpp"
#include "shell/dispatcher.hpp"

namespace nalvo::shell::testing {

inline constexpr std::string_view kStoreName = "s3.nalvo.test";

// One throwaway CA and certificate for the whole test program: openssl runs once.
inline const nalvo::testing::TestCertificates& store_certificates() {
    static const nalvo::testing::TestCertificates certs = [] {
        auto made = nalvo::testing::make_test_certificates({std::string(kStoreName)});
        if (!made) throw std::runtime_error(made.error().message);
        return *made;
    }();
    return certs;
}

// The scripted peer in TLS mode, reached as https://s3.nalvo.test:<port> through the service's seam.
struct TlsStore {
    nalvo::testing::ScriptedPeer peer{nalvo::testing::PeerOptions{"127.0.0.1", store_certificates()}};

    std::string host() const { return std::string(kStoreName) + ":" + std::to_string(peer.port()); }
    std::string url(std::string_view path_and_query) const {
        return "https://" + host() + std::string(path_and_query);
    }

    commands::TransferSeamForTest seam() const {
        commands::TransferSeamForTest s;
        s.resolve = {{std::string(kStoreName), peer.port(), "127.0.0.1"}};
        s.allowed_addresses = {"127.0.0.1"};
        s.extra_trust_anchor_pem = store_certificates().ca_pem;
        return s;
    }
    commands::TransferOptions options() const {
        commands::TransferOptions o;
        o.seam_for_test = seam();
        return o;
    }
};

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

struct ProgressEvent {
    std::string event;
    nlohmann::json payload;
};

// A dispatcher with the object-storage commands over a scripted chooser and the given service.
class S3Commands {
public:
    explicit S3Commands(commands::TransferOptions options = {}) {
        registry_->manage(std::make_shared<UpdateState>(), "UpdateState");
        registry_->manage(std::make_shared<PtyState>(), "PtyState");
        registry_->manage(s3, "S3State");
        CommandContext context;
        context.states = registry_;
        context.runtime = &runtime_;
        dispatcher_ = std::make_unique<Dispatcher>(context);
        commands::install_s3_bodies(
            *dispatcher_,
            commands::S3Deps{dialogs, std::make_shared<const commands::TransferService>(std::move(options)),
                             [this](std::string_view event, const nlohmann::json& payload) {
                                 std::lock_guard lock(events_mutex_);
                                 events_.push_back({std::string(event), payload});
                             }});
    }

    // Starts a call; the recorder's wait() gives its answer.
    nalvo::testing::ReplyRecorder start(const std::string& command, nlohmann::json args) {
        nalvo::testing::ReplyRecorder recorder;
        EXPECT_TRUE(dispatcher_->invoke_handler(nalvo::testing::request_for(command, std::move(args)),
                                                recorder.reply()));
        return recorder;
    }
    nalvo::testing::Answered call(const std::string& command, nlohmann::json args) {
        return start(command, std::move(args)).wait();
    }

    std::vector<ProgressEvent> events() const {
        std::lock_guard lock(events_mutex_);
        return events_;
    }

    std::shared_ptr<ScriptedFileDialogs> dialogs = std::make_shared<ScriptedFileDialogs>();
    std::shared_ptr<S3State> s3 = std::make_shared<S3State>();

private:
    core::Runtime runtime_{2};
    std::shared_ptr<platform::StateRegistry> registry_ = std::make_shared<platform::StateRegistry>();
    std::unique_ptr<Dispatcher> dispatcher_;
    mutable std::mutex events_mutex_;
    std::vector<ProgressEvent> events_;
};

}  // namespace nalvo::shell::testing
