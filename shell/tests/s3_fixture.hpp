// Shared pieces of the object-storage tests: a scripted object store behind TLS under a real name
// and a dispatcher with every command family installed over scripted file choosers.
#pragma once

#include <gtest/gtest.h>

#include <deque>
#include <mutex>
#include <stdexcept>

#include "command_deps.hpp"
#include "core/testing/scripted_peer.hpp"
#include "core/testing/test_ca.hpp"
#include "platform/state_registry.hpp"
#include "reply_recorder.hpp"
#include "shell/commands/pty.hpp"
#include "shell/commands/s3.hpp"
#include "shell/commands/update.hpp"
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

struct ProgressEvent {
    std::string event;
    nlohmann::json payload;
};

// A dispatcher with the object-storage commands over a scripted chooser and the given service.
class S3Commands {
public:
    explicit S3Commands(commands::TransferOptions options = {}) {
        registry_->manage(std::make_shared<UpdateState>(), std::string(kUpdateState.name));
        registry_->manage(std::make_shared<PtyState>(), std::string(kPtyState.name));
        registry_->manage(s3, std::string(kS3State.name));
        CommandContext context;
        context.states = registry_;
        context.runtime = &runtime_;
        CommandsForTest families;
        families.dialogs = dialogs;
        families.transfers = std::move(options);
        CommandDeps deps = families.deps();
        deps.s3.emit = [this](std::string_view event, const nlohmann::json& payload) {
            std::lock_guard lock(events_mutex_);
            events_.push_back({std::string(event), payload});
        };
        dispatcher_ = std::make_unique<Dispatcher>(context, all_commands(deps));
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
