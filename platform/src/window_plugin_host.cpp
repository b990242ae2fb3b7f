// Plugin host over the GTK windows. Window work happens on the main thread; events and channel
// data cross over through the hub, which any thread may touch under its lock.
#include "platform/window_plugin_host.hpp"

#include <gtk/gtk.h>

#include <atomic>
#include <deque>
#include <limits>

#include "core/codec.hpp"
#include "platform/identity.hpp"
#include "window_native.hpp"

namespace nalvo::platform {
namespace {

// Answers window, monitor and cursor queries from GTK and GDK, and carries events and channel data
// to pages. Listeners and channel queues live in one Hub, held by shared pointer so that open
// channels and posted work can outlast the plugin host. An event goes to each window with a
// matching listener. Channel data is queued instead: a send stores an item and posts a wake-up,
// and the page then fetches the whole queue. When a page changes, its listeners and queues are
// dropped, and later sends on its old channels fail.
constexpr std::string_view kWindowGone = "window not found";
constexpr std::size_t kChannelQueueLimit = 4096;  // items waiting for the page before sends fail

// GDK reports geometry in logical pixels, so sizes and positions are multiplied by the monitor's
// integer scale to give device pixels. A monitor of 1920x1080 at x = 1920 with scale 2 becomes
// 3840x2160 at x = 3840.
MonitorInfo monitor_info(GdkMonitor* monitor) {
    MonitorInfo info;
    GdkRectangle geometry{}, work{};
    gdk_monitor_get_geometry(monitor, &geometry);
    gdk_monitor_get_workarea(monitor, &work);
    const int scale = gdk_monitor_get_scale_factor(monitor);
    // GDK may have no model name to give; the name then keeps its default.
    if (const char* model = gdk_monitor_get_model(monitor)) info.name = model;
    info.size = {static_cast<std::uint32_t>(geometry.width * scale),
                 static_cast<std::uint32_t>(geometry.height * scale)};
    info.position = {geometry.x * scale, geometry.y * scale};
    info.work_area_size = {static_cast<std::uint32_t>(work.width * scale),
                           static_cast<std::uint32_t>(work.height * scale)};
    info.work_area_position = {work.x * scale, work.y * scale};
    info.scale_factor = scale;
    return info;
}

}  // namespace

// The mutex guards the listeners, the channels and the id counter. The host_gone flag is outside
// it, since it is set and checked on the main thread alone.
struct WindowPluginHost::Hub {
    struct Listener {
        std::string label;
        std::string event;
        std::uint32_t handler;
    };
    struct ChannelQueue {
        std::deque<nlohmann::json> items;
        // True from the moment a send decides to wake the page until the page fetches, so a burst
        // of sends costs one wake-up.
        bool wake_pending = false;
    };

    std::mutex mutex;
    std::uint32_t next_event_id = 1;
    std::map<std::uint32_t, Listener> listeners;
    // (window label, channel id) -> queued items; a missing entry means the page is gone.
    std::map<std::pair<std::string, std::uint32_t>, ChannelQueue> channels;
    // Set on the main thread when the plugin host goes away; work posted to the main thread
    // before then checks it and does nothing.
    bool host_gone = false;
};

namespace {

// Sending end of one page's channel. It shares ownership of the hub but holds the window host by
// plain pointer, so that pointer may be followed only on the main thread and after host_gone has
// been checked.
class PageChannel final : public Channel {
public:
    PageChannel(std::shared_ptr<WindowPluginHost::Hub> hub, WindowHost* host, std::string label,
                std::uint32_t id)
        : hub_(std::move(hub)), host_(host), label_(std::move(label)), id_(id) {}

    // Text and binary items travel in the same queue; the key, "message" or "bytes", tells the
    // page which it got. Bytes go as base64 because a JSON string cannot hold arbitrary binary
    // data.
    bool send_json(const nlohmann::json& message) override { return push({{"message", message}}); }
    bool send_bytes(std::string_view bytes) override {
        return push({{"bytes", core::codec::base64_encode(bytes)}});
    }

private:
    // Returns false when the page is gone or 4096 items already wait. True means the item was
    // queued, not that the page has received it.
    bool push(nlohmann::json item) {
        bool wake = false;
        {
            std::lock_guard lock(hub_->mutex);
            auto it = hub_->channels.find({label_, id_});
            if (it == hub_->channels.end() || it->second.items.size() >= kChannelQueueLimit) return false;
            it->second.items.push_back(std::move(item));
            // The exchange sets the flag and yields its old value, so only the first send after a
            // fetch wakes the page. Three sends before a fetch queue three items but post once.
            wake = !std::exchange(it->second.wake_pending, true);
        }
        if (wake) {
            // The page pulls the queue through the channel-data fetch when it hears the wake-up.
            WindowHost::post([hub = hub_, host = host_, label = label_, id = id_] {
                // The plugin host may have gone between the post and this run, so the flag has to
                // be read before the host pointer is used.
                if (hub->host_gone) return;
                // The window may have closed meanwhile, and the script's own test makes it do
                // nothing on a page without the bridge object.
                if (auto* w = host->window(label))
                    w->evaluate(
                        "window.__NALVO__ && window.__NALVO__.__channelWake(" + std::to_string(id) + ");",
                        [](core::Result<std::string>) {});
            });
        }
        return true;
    }

    std::shared_ptr<WindowPluginHost::Hub> hub_;
    WindowHost* host_;
    std::string label_;
    std::uint32_t id_;
};

}  // namespace

WindowPluginHost::WindowPluginHost(WindowHost& host) : host_(host), hub_(std::make_shared<Hub>()) {}

WindowPluginHost::~WindowPluginHost() {
    // Work already posted still holds the hub and will run later; this flag stops it from reaching
    // the host.
    hub_->host_gone = true;
}

std::vector<std::string> WindowPluginHost::window_labels() {
    std::vector<std::string> out;
    for (auto* w : host_.windows()) out.push_back(w->label());
    return out;
}

// An unknown label gives no value, whereas maximize reports NotFound for the same case.
std::optional<WindowInfo> WindowPluginHost::window_info(std::string_view label) {
    auto* w = host_.window(label);
    if (w == nullptr) return std::nullopt;
    WindowInfo info;
    info.title = w->title();
    const auto inner = w->inner_size();
    const auto outer = w->outer_size();
    info.inner_size = {static_cast<std::uint32_t>(inner.width), static_cast<std::uint32_t>(inner.height)};
    info.outer_size = {static_cast<std::uint32_t>(outer.width), static_cast<std::uint32_t>(outer.height)};
    const auto position = w->outer_position();
    info.outer_position = {position.x, position.y};
    info.inner_position = info.outer_position;
    info.scale_factor = w->scale_factor();
    info.maximized = w->is_maximized();
    info.minimized = w->is_minimized();
    info.fullscreen = w->is_fullscreen();
    info.focused = w->is_focused();
    info.decorated = w->is_decorated();
    info.resizable = w->is_resizable();
    info.visible = w->is_visible();
    GtkSettings* settings = gtk_settings_get_default();
    // g_object_get writes a gboolean, which is wider than a C++ bool, so the variable must have
    // exactly this type. Without settings it stays FALSE and the theme reads "light". The setting
    // belongs to the application, so every window reports the same theme.
    gboolean dark = FALSE;
    if (settings) g_object_get(settings, "gtk-application-prefer-dark-theme", &dark, nullptr);
    info.theme = dark ? "dark" : "light";
    return info;
}

core::Result<void> WindowPluginHost::maximize(std::string_view label, MaximizeAction action) {
    auto* w = host_.window(label);
    if (w == nullptr) return core::fail(core::Code::NotFound, std::string(kWindowGone));
    switch (action) {
        case MaximizeAction::Maximize:
            w->maximize();
            break;
        case MaximizeAction::Unmaximize:
            w->unmaximize();
            break;
        case MaximizeAction::Toggle:
            w->toggle_maximize();
            break;
    }
    return {};
}

std::vector<MonitorInfo> WindowPluginHost::monitors() {
    std::vector<MonitorInfo> out;
    GdkDisplay* display = gdk_display_get_default();
    if (!display) return out;
    for (int i = 0; i < gdk_display_get_n_monitors(display); ++i)
        if (GdkMonitor* m = gdk_display_get_monitor(display, i)) out.push_back(monitor_info(m));
    return out;
}

std::optional<MonitorInfo> WindowPluginHost::primary_monitor() {
    GdkDisplay* display = gdk_display_get_default();
    GdkMonitor* m = display ? gdk_display_get_primary_monitor(display) : nullptr;
    // A display may have no primary monitor configured; the first one stands in for it.
    if (!m && display && gdk_display_get_n_monitors(display) > 0) m = gdk_display_get_monitor(display, 0);
    if (!m) return std::nullopt;
    return monitor_info(m);
}

std::optional<MonitorInfo> WindowPluginHost::current_monitor(std::string_view label) {
    auto* w = host_.window(label);
    GdkDisplay* display = gdk_display_get_default();
    if (!w || !display) return std::nullopt;
    // A widget has no GDK window until it is realized, so a window not yet realized has no current
    // monitor.
    GdkWindow* gdk = gtk_widget_get_window(w->native_->window);
    GdkMonitor* m = gdk ? gdk_display_get_monitor_at_window(display, gdk) : nullptr;
    if (!m) return std::nullopt;
    return monitor_info(m);
}

// The point is compared with scaled geometry, so it must be in the device pixels that monitor_info
// reports.
std::optional<MonitorInfo> WindowPluginHost::monitor_from_point(double x, double y) {
    GdkDisplay* display = gdk_display_get_default();
    if (!display) return std::nullopt;
    for (int i = 0; i < gdk_display_get_n_monitors(display); ++i) {
        GdkMonitor* m = gdk_display_get_monitor(display, i);
        auto info = monitor_info(m);
        // The right and bottom edges are exclusive, so x = 1920 belongs to the neighbour of a
        // 1920-wide monitor at 0. The conversion to double matters for monitors left of or above
        // the origin: in integers, -1920 + 1080u would wrap to 4294966456.
        if (x >= info.position.x && y >= info.position.y && x < info.position.x + double(info.size.width) &&
            y < info.position.y + double(info.size.height))
            return info;
    }
    return std::nullopt;
}

std::optional<Position> WindowPluginHost::cursor_position() {
    GdkDisplay* display = gdk_display_get_default();
    GdkSeat* seat = display ? gdk_display_get_default_seat(display) : nullptr;
    GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
    if (!pointer) return std::nullopt;
    int x = 0, y = 0;
    gdk_device_get_position(pointer, nullptr, &x, &y);
    return Position{x, y};
}

// The listener is tied to the calling window, and the returned id is what unlisten expects.
core::Result<std::uint32_t> WindowPluginHost::listen(const IpcCaller& caller, std::string_view event,
                                                     const nlohmann::json&, std::uint32_t handler) {
    std::lock_guard lock(hub_->mutex);
    const std::uint32_t id = hub_->next_event_id++;
    hub_->listeners[id] = {caller.window_label, std::string(event), handler};
    return id;
}

core::Result<void> WindowPluginHost::unlisten(const IpcCaller& caller, std::string_view event,
                                              std::uint32_t event_id) {
    std::lock_guard lock(hub_->mutex);
    auto it = hub_->listeners.find(event_id);
    // Both the window and the event must match, so a page cannot remove another window's listener
    // by guessing its id. A mismatch or an id already removed still counts as success.
    if (it != hub_->listeners.end() && it->second.label == caller.window_label && it->second.event == event)
        hub_->listeners.erase(it);
    return {};
}

namespace {

// The labels of windows listening to `event`, each once.
std::vector<std::string> listening_windows(WindowPluginHost::Hub& hub, std::string_view event,
                                           const std::optional<std::string>& only) {
    // Labels are copied out under the lock, and callers emit after it is released, so page
    // delivery never runs with the hub locked. Two listeners in "main" give one "main".
    std::vector<std::string> labels;
    std::lock_guard lock(hub.mutex);
    for (const auto& [id, l] : hub.listeners) {
        if (l.event != event || (only && l.label != *only)) continue;
        if (std::find(labels.begin(), labels.end(), l.label) == labels.end()) labels.push_back(l.label);
    }
    return labels;
}

}  // namespace

void WindowPluginHost::emit_native(const std::string& event, const nlohmann::json& payload) {
    // The hub is captured beside this because the flag must be readable even after the plugin host
    // is destroyed. Listeners are looked up when the work runs, so one added after the call but
    // before that moment still gets the event.
    WindowHost::post([this, hub = hub_, event, payload] {
        if (hub->host_gone) return;
        for (const auto& label : listening_windows(*hub, event, std::nullopt))
            host_.emit_to_pages(event, payload, label);
    });
}

// Unlike emit_native, this delivers at once on the calling thread instead of posting.
core::Result<void> WindowPluginHost::emit(std::string_view event, const nlohmann::json& payload) {
    for (const auto& label : listening_windows(*hub_, event, std::nullopt))
        host_.emit_to_pages(std::string(event), payload, label);
    return {};
}

core::Result<void> WindowPluginHost::emit_to(const nlohmann::json& target, std::string_view event,
                                             const nlohmann::json& payload) {
    // The target is a plain label or an object with a string "label". Any other shape leaves this
    // empty, and the event then goes to every window listening for it.
    std::optional<std::string> label;
    if (target.is_string())
        label = target.get<std::string>();
    else if (target.is_object() && target.contains("label") && target["label"].is_string())
        label = target["label"].get<std::string>();
    for (const auto& l : listening_windows(*hub_, event, label))
        host_.emit_to_pages(std::string(event), payload, l);
    return {};
}

std::shared_ptr<Channel> WindowPluginHost::open_channel(const IpcCaller& caller, std::uint32_t id) {
    {
        std::lock_guard lock(hub_->mutex);
        // Indexing creates the queue if there is none, and sends fail until it exists. Opening the
        // same id again keeps the items already waiting.
        hub_->channels[{caller.window_label, id}];
    }
    return std::make_shared<PageChannel>(hub_, &host_, caller.window_label, id);
}

void WindowPluginHost::fetch_channel_data(IpcRequest request, IpcReply reply) {
    const auto* args = std::get_if<nlohmann::json>(&request.payload);
    // Channel ids are 32-bit: a larger number names no channel rather than wrapping onto one.
    if (!args || !args->is_object() || !args->contains("id") || !(*args)["id"].is_number_unsigned() ||
        (*args)["id"].get<std::uint64_t>() > std::numeric_limits<std::uint32_t>::max()) {
        reply.err("invalid channel id");
        return;
    }
    const auto id = (*args)["id"].get<std::uint64_t>();
    nlohmann::ordered_json items = nlohmann::ordered_json::array();
    {
        std::lock_guard lock(hub_->mutex);
        auto it = hub_->channels.find({request.caller.window_label, static_cast<std::uint32_t>(id)});
        // An unknown channel is not an error: the page gets an empty array.
        if (it != hub_->channels.end()) {
            for (auto& item : it->second.items) items.push_back(nlohmann::ordered_json(std::move(item)));
            it->second.items.clear();
            // The flag is reset under the same lock that empties the queue, so an item sent just
            // afterwards posts a new wake-up and is not left stranded.
            it->second.wake_pending = false;
        }
    }
    reply.ok(std::move(items));
}

// Channel objects handed out earlier stay valid, but their sends return false once the entry is
// erased. Other windows' entries are untouched.
void WindowPluginHost::page_changed(const std::string& label) {
    std::lock_guard lock(hub_->mutex);
    std::erase_if(hub_->listeners, [&](const auto& e) { return e.second.label == label; });
    std::erase_if(hub_->channels, [&](const auto& e) { return e.first.first == label; });
}

}  // namespace nalvo::platform
