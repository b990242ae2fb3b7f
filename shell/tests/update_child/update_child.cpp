// A small program the updater tests run as a child: it installs updates with the real installer
// where the test cannot (its own mount namespace, another user, a real exec of itself) and prints
// what the commands answered as one JSON line.
#include "update_child/update_child.hpp"

#include <grp.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>

#include "command_deps.hpp"
#include "core/json.hpp"
#include "core/runtime.hpp"
#include "platform/state_registry.hpp"
#include "reply_recorder.hpp"
#include "shell/commands/update.hpp"
#include "shell/dispatcher.hpp"

namespace {

using namespace nalvo;
using shell::commands::update::UpdateDeps;

// The release this program is when the installer gave it a version mark at its end.
constexpr std::string_view kVersionMark = "\nNALVO-CHILD-VERSION:";

std::string read_all(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

struct Commands {
    std::shared_ptr<platform::StateRegistry> registry = std::make_shared<platform::StateRegistry>();
    shell::testing::CommandsForTest families;
    std::unique_ptr<shell::Dispatcher> dispatcher;
    int events = 0;
    core::Runtime runtime{2};

    explicit Commands(UpdateDeps deps) {
        registry->manage(std::make_shared<shell::UpdateState>(), "UpdateState");
        registry->manage(std::make_shared<shell::PtyState>(), "PtyState");
        registry->manage(std::make_shared<shell::S3State>(), "S3State");
        shell::CommandContext context;
        context.states = registry;
        context.runtime = &runtime;
        context.updater_enabled = true;
        deps.emit = [this](std::string_view, const nlohmann::json&) { ++events; };
        families.update = std::move(deps);
        dispatcher = std::make_unique<shell::Dispatcher>(context, families.registry());
    }

    nlohmann::ordered_json call(const std::string& command) {
        testing::ReplyRecorder recorder;
        dispatcher->invoke_handler(testing::request_for(command), recorder.reply());
        auto answered = recorder.wait();
        return {{"ok", answered.ok}, {"value", answered.value}};
    }
};

UpdateDeps deps_for(const std::filesystem::path& executable, const std::string& manifest_url,
                    const std::string& ca_file, const std::string& key) {
    UpdateDeps deps;
    deps.settings = shell::UpdaterSettings{key, {manifest_url}};
    deps.updater.extra_trust_anchor_pem_for_test = ca_file.empty() ? "" : read_all(ca_file);
    deps.executable = executable;
    return deps;
}

// The folder read-only in a mount namespace of this process alone: the probe must see it.
int read_only(const std::filesystem::path& folder) {
    if (::unshare(CLONE_NEWNS) != 0) {
        std::perror("unshare");
        return 2;
    }
    // Mounts made below must not reach the parent's namespace; in a chroot the root is no mount
    // point and cannot be made private (EINVAL), which the test reports as a missing capability.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        const int err = errno;
        std::perror("mount");
        return err == EINVAL ? shell::testing::kRootIsNoMountPoint : 2;
    }
    if (::mount(folder.c_str(), folder.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
        ::mount(nullptr, folder.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) != 0) {
        std::perror("mount");
        return 2;
    }
    Commands commands(deps_for(folder / "nalvo", "https://127.0.0.1:9/latest.json", "", "unused"));
    nlohmann::ordered_json out;
    out["install"] = commands.call("update_install");
    out["events"] = commands.events;
    out["status"] = commands.call("update_status");
    std::cout << core::dump(out) << std::endl;
    return 0;
}

// The check (and so the probe) as root, the install as nobody.
int as_nobody(const std::filesystem::path& folder, const std::string& url, const std::string& ca,
              const std::string& key) {
    Commands commands(deps_for(folder / "nalvo", url, ca, key));
    nlohmann::ordered_json out;
    out["check"] = commands.call("update_check");
    if (::setgroups(0, nullptr) != 0 || ::setresgid(65534, 65534, 65534) != 0 ||
        ::setresuid(65534, 65534, 65534) != 0) {
        std::perror("setresuid");
        return 2;
    }
    out["install"] = commands.call("update_install");
    std::cout << core::dump(out) << std::endl;
    return 0;
}

// Installs the release of itself that the manifest offers and starts it; the new one says which
// release it is.
int restart(char** argv) {
    const auto self = shell::commands::update::current_executable();
    if (!self) return 2;
    const std::string bytes = read_all(*self);
    // Only the end is searched: the mark's own text is somewhere inside every copy of this program.
    const std::string tail = bytes.substr(bytes.size() - std::min<std::size_t>(bytes.size(), 48));
    if (const auto mark = tail.rfind(kVersionMark); mark != std::string::npos) {
        std::string version = tail.substr(mark + kVersionMark.size());
        while (!version.empty() && version.back() == '\n') version.pop_back();
        std::cout << "version " << version << std::endl;
        return 0;
    }
    const std::vector<std::string> args{self->string(), argv[1], argv[2], argv[3], argv[4]};
    UpdateDeps deps = deps_for(*self, argv[2], argv[3], argv[4]);
    deps.restart = [args](const std::filesystem::path& exe) {
        std::cout.flush();
        return shell::commands::update::exec_executable(exe, args);
    };
    Commands commands(std::move(deps));
    nlohmann::ordered_json out;
    out["check"] = commands.call("update_check");
    out["install"] = commands.call("update_install");
    std::cout << core::dump(out) << std::endl;
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "read-only" && argc == 3) return read_only(argv[2]);
    if (mode == "as-nobody" && argc == 6) return as_nobody(argv[2], argv[3], argv[4], argv[5]);
    if (mode == "restart" && argc == 5) return restart(argv);
    std::cerr << "usage: update_child read-only FOLDER | as-nobody FOLDER URL CA KEY | restart URL CA KEY\n";
    return 64;
}
