// Shared pieces of the updater tests: minisign keys made when the test runs, a release host behind
// TLS (the scripted peer with a throwaway CA), and a dispatcher with the updater commands over a
// copy of an executable in a temporary folder.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <set>
#include <stdexcept>

#include "command_deps.hpp"
#include "core/codec.hpp"
#include "core/json.hpp"
#include "core/testing/child_process.hpp"
#include "core/testing/scripted_peer.hpp"
#include "core/testing/temp_dir.hpp"
#include "core/testing/test_ca.hpp"
#include "core/testing/tools.hpp"
#include "platform/state_registry.hpp"
#include "reply_recorder.hpp"
#include "shell/commands/update.hpp"
#include "shell/dispatcher.hpp"

namespace nalvo::shell::testing {

inline std::string read_bytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void write_bytes(const std::filesystem::path& path, std::string_view bytes, unsigned mode = 0644) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
    ::chmod(path.c_str(), mode);
}

inline std::string b64(std::string_view bytes) {
    return core::codec::base64_encode(bytes);
}

inline std::set<std::string> entries_of(const std::filesystem::path& folder) {
    std::set<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(folder))
        names.insert(e.path().filename().string());
    return names;
}

// A minisign key pair made by the real minisign in a folder of its own, and signatures by it.
class ReleaseKey {
public:
    ReleaseKey() {
        const auto minisign = nalvo::testing::find_program("minisign");
        if (!minisign) throw std::runtime_error(nalvo::testing::missing_program("minisign", "minisign"));
        minisign_ = *minisign;
        run({"-G", "-W", "-p", (dir_ / "key.pub").string(), "-s", (dir_ / "key.sec").string()});
        public_text_ = read_bytes(dir_ / "key.pub");
    }

    // The updater's key setting: the base64 of the public-key file's text.
    std::string setting() const { return b64(public_text_); }

    // The .minisig text for `bytes` with this trusted comment; the legacy form when asked.
    std::string signature_text(std::string_view bytes, const std::string& trusted_comment,
                               bool legacy = false) const {
        const auto file = dir_ / ("artifact-" + std::to_string(++counter_));
        write_bytes(file, bytes);
        std::vector<std::string> args{"-S",           "-s", (dir_ / "key.sec").string(), "-m",
                                      file.string(),  "-x", file.string() + ".minisig",  "-t",
                                      trusted_comment};
        if (legacy) args.push_back("-l");
        run(args);
        return read_bytes(file.string() + ".minisig");
    }
    // What the manifest carries: the base64 of that text.
    std::string signature(std::string_view bytes, const std::string& trusted_comment,
                          bool legacy = false) const {
        return b64(signature_text(bytes, trusted_comment, legacy));
    }

    std::string minisign_program() const { return minisign_; }
    std::filesystem::path public_key_file() const { return dir_ / "key.pub"; }

private:
    void run(const std::vector<std::string>& args) const {
        nalvo::testing::TempDir out;
        nalvo::testing::ChildProcess child(minisign_, args, {{"PATH", "/usr/bin:/bin"}}, out.path());
        auto status = child.wait(std::chrono::seconds(30));
        if (!status || *status != 0) throw std::runtime_error("minisign failed: " + child.stderr_text());
    }

    nalvo::testing::TempDir dir_;
    std::string minisign_;
    std::string public_text_;
    mutable std::atomic<int> counter_{0};
};

// One key and one CA for the whole test program: minisign and openssl run once.
inline const ReleaseKey& release_key() {
    static const ReleaseKey key;
    return key;
}

inline const nalvo::testing::TestCertificates& release_host_certificates() {
    static const nalvo::testing::TestCertificates certs = [] {
        auto made = nalvo::testing::make_test_certificates({"localhost"});
        if (!made) throw std::runtime_error(made.error().message);
        return *made;
    }();
    return certs;
}

// The release host: manifests and artifacts over TLS on 127.0.0.1.
struct ReleaseHost {
    nalvo::testing::ScriptedPeer peer{nalvo::testing::PeerOptions{"127.0.0.1", release_host_certificates()}};

    std::string url(std::string_view path) const { return peer.base_url() + std::string(path); }

    // Serves `bytes` at `path` and a manifest for `version` pointing at it at `manifest_path`.
    void publish(const std::string& version, const std::string& bytes, const std::string& signature,
                 const std::string& artifact_path = "/nalvo-1.0.70",
                 const std::string& manifest_path = "/latest.json",
                 nlohmann::json extra = nlohmann::json::object()) {
        nlohmann::json manifest = manifest_for(version, url(artifact_path), signature);
        for (auto& [k, v] : extra.items()) manifest[k] = v;
        peer.replace("GET", manifest_path, nalvo::testing::ScriptedAnswer::json(200, core::dump(manifest)));
        nalvo::testing::ScriptedAnswer artifact;
        artifact.body = bytes;
        peer.replace("GET", artifact_path, artifact);
    }

    static nlohmann::json manifest_for(const std::string& version, const std::string& url,
                                       const std::string& signature) {
        return {{"version", version},
                {"notes", "Fixes"},
                {"pub_date", "2026-12-01T10:00:00Z"},
                {"platforms",
                 {{std::string(commands::update::kPlatformKey), {{"url", url}, {"signature", signature}}}}}};
    }
};

struct Event {
    std::string name;
    nlohmann::json payload;
};

// A monotonic clock the test sets by hand.
struct HandClock {
    std::shared_ptr<std::atomic<std::int64_t>> ms = std::make_shared<std::atomic<std::int64_t>>(0);
    commands::update::MonotonicClock fn() const {
        return [ms = ms] {
            return std::chrono::steady_clock::time_point(std::chrono::milliseconds(ms->load()));
        };
    }
};

// A dispatcher with the updater commands over a copy of an executable in a temporary folder.
class UpdateRig {
public:
    static constexpr std::string_view kOldBytes = "#!/bin/sh\necho 1.0.68\n";

    struct Options {
        bool enabled = true;
        std::vector<std::string> endpoints;  // the host's /latest.json when empty
        commands::update::UpdaterOptions updater;
        std::function<commands::update::UpdateResult<void>(const std::filesystem::path&)> restart;
        std::string key_setting;  // release_key()'s when empty
    };

    UpdateRig(const ReleaseHost& host, Options options) {
        write_bytes(executable(), kOldBytes, 0755);
        registry_->manage(update, "UpdateState");
        registry_->manage(std::make_shared<PtyState>(), "PtyState");
        registry_->manage(std::make_shared<S3State>(), "S3State");
        CommandContext context;
        context.states = registry_;
        context.runtime = &runtime_;
        context.updater_enabled = options.enabled;

        commands::update::UpdateDeps deps;
        if (options.enabled) {
            UpdaterSettings settings;
            settings.pubkey = options.key_setting.empty() ? release_key().setting() : options.key_setting;
            settings.endpoints = options.endpoints.empty()
                                     ? std::vector<std::string>{host.url("/latest.json")}
                                     : options.endpoints;
            deps.settings = settings;
        }
        deps.updater = options.updater;
        deps.updater.extra_trust_anchor_pem_for_test = release_host_certificates().ca_pem;
        deps.executable = executable();
        deps.restart = [this, restart = options.restart](const std::filesystem::path& exe) {
            ++restarts;
            if (restart) return restart(exe);
            return commands::update::UpdateResult<void>();
        };
        deps.emit = [this](std::string_view name, const nlohmann::json& payload) {
            std::lock_guard lock(events_mutex_);
            events_.push_back({std::string(name), payload});
        };
        deps.monotonic = monotonic.fn();
        deps.clock = clock;
        deps.show_folder = [this](const std::filesystem::path& folder) -> core::Result<void> {
            std::lock_guard lock(events_mutex_);
            shown_.push_back(folder);
            if (!show_failure.empty()) return core::fail(show_failure);
            return {};
        };
        // Every family's commands, as the shell declares them, with the updater's deps set here.
        families_.update = std::move(deps);
        dispatcher_ = std::make_unique<Dispatcher>(context, families_.registry());
    }
    explicit UpdateRig(const ReleaseHost& host) : UpdateRig(host, Options{}) {}

    std::filesystem::path executable() const { return folder.path() / "nalvo"; }

    nalvo::testing::ReplyRecorder start(const std::string& command) {
        nalvo::testing::ReplyRecorder recorder;
        EXPECT_TRUE(dispatcher_->invoke_handler(nalvo::testing::request_for(command), recorder.reply()));
        return recorder;
    }
    nalvo::testing::Answered call(const std::string& command) { return start(command).wait(); }

    std::vector<Event> events() const {
        std::lock_guard lock(events_mutex_);
        return events_;
    }
    std::vector<std::filesystem::path> shown() const {
        std::lock_guard lock(events_mutex_);
        return shown_;
    }

    nalvo::testing::TempDir folder;
    std::shared_ptr<UpdateState> update = std::make_shared<UpdateState>();
    std::shared_ptr<nalvo::testing::ManualClock> clock =
        std::make_shared<nalvo::testing::ManualClock>(1'800'000'000);
    HandClock monotonic;
    std::atomic<int> restarts{0};
    std::string show_failure;

private:
    std::shared_ptr<platform::StateRegistry> registry_ = std::make_shared<platform::StateRegistry>();
    CommandsForTest families_;
    std::unique_ptr<Dispatcher> dispatcher_;
    mutable std::mutex events_mutex_;
    std::vector<Event> events_;
    std::vector<std::filesystem::path> shown_;
    // Last, so it goes first: its threads end before anything a task may still touch.
    core::Runtime runtime_{2};
};

// An InstallFailure as the pages get it: "kind", then "detail".
inline nlohmann::ordered_json failure_json(std::string_view kind, std::string_view detail) {
    return {{"kind", kind}, {"detail", detail}};
}

}  // namespace nalvo::shell::testing
