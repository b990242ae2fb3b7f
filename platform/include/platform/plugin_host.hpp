// What the pages' plugin commands need of the window host: window queries and the maximize family,
// monitors, events, channels and the channel-data fetch. The shell decides; the host carries out.
#pragma once

#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "platform/ipc.hpp"

namespace nalvo::platform {

struct Position {
    std::int32_t x = 0;
    std::int32_t y = 0;
};

struct Size {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

struct MonitorInfo {
    std::optional<std::string> name;
    Size size;
    Position position;
    Position work_area_position;
    Size work_area_size;
    double scale_factor = 1.0;
};

// What a page can learn about one window.
struct WindowInfo {
    std::string title;
    Position inner_position;
    Size inner_size;
    Position outer_position;
    Size outer_size;
    double scale_factor = 1.0;
    bool maximized = false;
    bool minimized = false;
    bool fullscreen = false;
    bool focused = false;
    bool decorated = true;
    bool resizable = true;
    bool maximizable = true;
    bool minimizable = true;
    bool closable = true;
    bool visible = true;
    bool enabled = true;
    bool always_on_top = false;
    std::optional<std::string> theme;  // "light", "dark", or none when the desktop does not say
};

enum class MaximizeAction { Maximize, Unmaximize, Toggle };

class PluginHost {
public:
    virtual ~PluginHost() = default;

    // Windows, by label. Calls come on the main thread.
    virtual std::vector<std::string> window_labels() = 0;
    virtual std::optional<WindowInfo> window_info(std::string_view label) = 0;
    [[nodiscard]] virtual core::Result<void> maximize(std::string_view label, MaximizeAction action) = 0;
    virtual std::vector<MonitorInfo> monitors() = 0;
    virtual std::optional<MonitorInfo> primary_monitor() = 0;
    virtual std::optional<MonitorInfo> current_monitor(std::string_view label) = 0;
    virtual std::optional<MonitorInfo> monitor_from_point(double x, double y) = 0;
    virtual std::optional<Position> cursor_position() = 0;

    // Events. `target` is the page's target value as sent (null when none); `handler` the page's
    // callback id. Event names are checked before these are called.
    [[nodiscard]] virtual core::Result<std::uint32_t> listen(const IpcCaller& caller, std::string_view event,
                                                             const nlohmann::json& target,
                                                             std::uint32_t handler) = 0;
    [[nodiscard]] virtual core::Result<void> unlisten(const IpcCaller& caller, std::string_view event,
                                                      std::uint32_t event_id) = 0;
    [[nodiscard]] virtual core::Result<void> emit(std::string_view event, const nlohmann::json& payload) = 0;
    [[nodiscard]] virtual core::Result<void> emit_to(const nlohmann::json& target, std::string_view event,
                                                     const nlohmann::json& payload) = 0;

    // The send handle of channel `id` of the calling page; null when it cannot be reached. Called
    // from whichever thread decodes the arguments (a runtime worker for task commands).
    virtual std::shared_ptr<Channel> open_channel(const IpcCaller& caller, std::uint32_t id) = 0;
    // Answers the page's fetch of the items queued on its channels.
    virtual void fetch_channel_data(IpcRequest request, IpcReply reply) = 0;
};

}  // namespace nalvo::platform
