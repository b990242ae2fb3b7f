// What the command families are handed in tests: a service session of the test's own (a manual
// clock, an in-memory credential store, a data folder of its own) or the test's session, scripted
// file choosers, a transfer service that reaches nothing unless the test's seam says so, and window
// operations that make no window unless the test hands its own.
#pragma once

#include <memory>

#include "core/testing/scripted_peer.hpp"
#include "core/testing/temp_dir.hpp"
#include "platform/credential_store.hpp"
#include "platform/window_ops.hpp"
#include "scripted_file_dialogs.hpp"
#include "shell/command_families.hpp"
#include "shell/vqns/service_session.hpp"

namespace nalvo::shell::testing {

// Window operations of a host without windows: nothing can be made, loaded or run.
class NoWindowOps final : public platform::WindowOps {
public:
    core::Result<void> create(const platform::WindowOptions&) override {
        return core::fail(core::Code::Unavailable, "no window host");
    }
    void post(std::function<void()>) override {}
    core::Result<void> load(std::string_view, const std::string&) override {
        return core::fail(core::Code::NotFound, std::string(platform::kNoSuchWindow));
    }
    core::Result<void> evaluate(std::string_view, const std::string&) override {
        return core::fail(core::Code::NotFound, std::string(platform::kNoSuchWindow));
    }
};

// A borrowed object as the shared pointer the families keep: it owns nothing, so the test's own
// object must outlive the dispatcher.
template <class T>
std::shared_ptr<T> borrowed(T& object) {
    return std::shared_ptr<T>(std::shared_ptr<void>(), &object);
}

class CommandsForTest {
public:
    // Over the test's session, or a signed-out one of this object's own.
    explicit CommandsForTest(std::shared_ptr<vqns::ServiceSession> session = {})
        : session(session ? std::move(session) : own_session()) {}

    CommandDeps deps() const {
        CommandDeps d;
        d.session = session;
        d.s3 = commands::S3Deps{dialogs, std::make_shared<const commands::TransferService>(transfers), {}};
        d.pty = pty;
        d.console = console;
        d.update = update;
        return d;
    }
    CommandRegistry registry() const { return all_commands(deps()); }

    nalvo::testing::TempDir dir;
    std::shared_ptr<vqns::ServiceSession> session;
    std::shared_ptr<ScriptedFileDialogs> dialogs = std::make_shared<ScriptedFileDialogs>();
    commands::TransferOptions transfers;
    PtyOptions pty;
    commands::ConsoleDeps console{std::make_shared<NoWindowOps>(), {}};
    // The updater off: no settings, no executable, no restart.
    commands::update::UpdateDeps update;

private:
    std::shared_ptr<vqns::ServiceSession> own_session() {
        return std::make_shared<vqns::ServiceSession>(
            vqns::ServiceSessionDeps{std::make_shared<nalvo::testing::ManualClock>(),
                                     std::make_shared<platform::MemoryCredentialStore>(),
                                     dir.path() / "app",
                                     {}});
    }
};

}  // namespace nalvo::shell::testing
