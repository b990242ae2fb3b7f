// A window host scripted by the test: fixed windows and monitors, and a record of what the shell
// asked it to do. It stands in for the WebKitGTK host, which has its own window tests.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/plugin_host.hpp"

namespace nalvo::testing {

// Answers the shell's host calls from public fields that a test fills beforehand and reads
// afterwards. Window and monitor queries read those fields, while listening and emitting add lines
// to one log, so their order relative to each other can be checked. Each opened channel is shared
// between the caller and the host's map, which lets the test see what was sent. Channels lock
// around their records; the host's own fields have no lock.
class RecordingChannel : public platform::Channel {
public:
    bool send_json(const nlohmann::json& message) override {
        std::lock_guard lock(mutex);
        json.push_back(message);
        return true;
    }
    bool send_bytes(std::string_view b) override {
        std::lock_guard lock(mutex);
        bytes.emplace_back(b);
        return true;
    }
    std::mutex mutex;
    std::vector<nlohmann::json> json;
    std::vector<std::string> bytes;
};

class ScriptedHost : public platform::PluginHost {
public:
    // The transparent comparison lets find take a string_view directly, and the map's order makes
    // window_labels come out sorted.
    std::map<std::string, platform::WindowInfo, std::less<>> windows;
    // The front entry serves as the primary monitor, so order matters here.
    std::vector<platform::MonitorInfo> monitor_list;
    std::vector<std::pair<std::string, platform::MaximizeAction>> maximized;
    std::vector<std::string> log;
    std::map<std::uint32_t, std::shared_ptr<RecordingChannel>> channels;
    std::uint32_t next_event_id = 1;

    std::vector<std::string> window_labels() override {
        std::vector<std::string> out;
        for (const auto& [label, info] : windows) out.push_back(label);
        return out;
    }
    std::optional<platform::WindowInfo> window_info(std::string_view label) override {
        auto it = windows.find(label);
        if (it == windows.end()) return std::nullopt;
        return it->second;
    }
    // Only records the request: the stored WindowInfo does not change, and an unknown label
    // succeeds too.
    core::Result<void> maximize(std::string_view label, platform::MaximizeAction action) override {
        maximized.emplace_back(std::string(label), action);
        return {};
    }
    std::vector<platform::MonitorInfo> monitors() override { return monitor_list; }
    std::optional<platform::MonitorInfo> primary_monitor() override {
        if (monitor_list.empty()) return std::nullopt;
        return monitor_list.front();
    }
    // The label is ignored, as is the point below; both give the primary monitor, or nothing when
    // the list is empty.
    std::optional<platform::MonitorInfo> current_monitor(std::string_view) override {
        return primary_monitor();
    }
    std::optional<platform::MonitorInfo> monitor_from_point(double, double) override {
        return primary_monitor();
    }
    std::optional<platform::Position> cursor_position() override { return platform::Position{3, 4}; }

    core::Result<std::uint32_t> listen(const platform::IpcCaller& caller, std::string_view event,
                                       const nlohmann::json& target, std::uint32_t handler) override {
        // Handler 7 in window "main" for event "tick" with target {"a":1} logs as: listen main
        // tick {"a":1} 7. The id returned is not in the line.
        log.push_back("listen " + caller.window_label + " " + std::string(event) + " " + target.dump() + " " +
                      std::to_string(handler));
        return next_event_id++;
    }
    // The id is logged without checking that listen ever gave it out.
    core::Result<void> unlisten(const platform::IpcCaller&, std::string_view event,
                                std::uint32_t id) override {
        log.push_back("unlisten " + std::string(event) + " " + std::to_string(id));
        return {};
    }
    core::Result<void> emit(std::string_view event, const nlohmann::json& payload) override {
        log.push_back("emit " + std::string(event) + " " + payload.dump());
        return {};
    }
    core::Result<void> emit_to(const nlohmann::json& target, std::string_view event,
                               const nlohmann::json& payload) override {
        log.push_back("emit_to " + target.dump() + " " + std::string(event) + " " + payload.dump());
        return {};
    }
    std::shared_ptr<platform::Channel> open_channel(const platform::IpcCaller&, std::uint32_t id) override {
        auto channel = std::make_shared<RecordingChannel>();
        // Opening the same id again replaces the map entry; the earlier channel lives on only
        // while someone else holds it.
        channels[id] = channel;
        return channel;
    }
    void fetch_channel_data(platform::IpcRequest, platform::IpcReply reply) override { reply.ok("fetched"); }
};

}  // namespace nalvo::testing
