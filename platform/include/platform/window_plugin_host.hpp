// The plugin host over the real windows: window queries and the maximize family, monitors and the
// pointer, page events and channels, all carried out on the main thread.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/plugin_host.hpp"
#include "platform/window_host.hpp"

namespace nalvo::platform {

class WindowPluginHost final : public PluginHost {
public:
    explicit WindowPluginHost(WindowHost& host);
    ~WindowPluginHost() override;

    std::vector<std::string> window_labels() override;
    std::optional<WindowInfo> window_info(std::string_view label) override;
    [[nodiscard]] core::Result<void> maximize(std::string_view label, MaximizeAction action) override;
    std::vector<MonitorInfo> monitors() override;
    std::optional<MonitorInfo> primary_monitor() override;
    std::optional<MonitorInfo> current_monitor(std::string_view label) override;
    std::optional<MonitorInfo> monitor_from_point(double x, double y) override;
    std::optional<Position> cursor_position() override;

    [[nodiscard]] core::Result<std::uint32_t> listen(const IpcCaller& caller, std::string_view event,
                                                     const nlohmann::json& target,
                                                     std::uint32_t handler) override;
    [[nodiscard]] core::Result<void> unlisten(const IpcCaller& caller, std::string_view event,
                                              std::uint32_t event_id) override;
    [[nodiscard]] core::Result<void> emit(std::string_view event, const nlohmann::json& payload) override;
    [[nodiscard]] core::Result<void> emit_to(const nlohmann::json& target, std::string_view event,
                                             const nlohmann::json& payload) override;

    std::shared_ptr<Channel> open_channel(const IpcCaller& caller, std::uint32_t id) override;
    void fetch_channel_data(IpcRequest request, IpcReply reply) override;

    // A native event for the pages of every window that listens to it; callable from any thread.
    void emit_native(const std::string& event, const nlohmann::json& payload);

    // Forgets the listeners and channels of a window whose page went away.
    void page_changed(const std::string& label);

    struct Hub;

private:
    WindowHost& host_;
    std::shared_ptr<Hub> hub_;
};

}  // namespace nalvo::platform
