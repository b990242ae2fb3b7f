// The window host: GTK windows with one WebKitGTK web view each, the application's custom scheme
// serving the embedded pages, persistent website data, and the IPC bridge from local pages.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "platform/image.hpp"
#include "platform/ipc.hpp"

namespace nalvo::platform {

enum class PageLoad { Started, Finished, Failed };
// Told of each page load of a window's web view: the page's URL and whether its load started,
// finished or failed (a load given up for another navigation is no failure; a failed load is still
// told as finished after). Runs on the main thread, inside the toolkit's signal: it must not
// navigate there.
using PageLoadHandler = std::function<void(const std::string& url, PageLoad event)>;
// Asked on the main thread before each navigation of a window's web view starts, with the address
// it goes to: false refuses it, and the window stays on the page it shows.
using NavigationFilter = std::function<bool(const std::string& url)>;

struct WindowOptions {
    std::string label;
    std::string url;  // a page of the embedded assets ("index.html") or an absolute URL
    std::string title;
    double width = 800;
    double height = 600;
    double min_width = 0;
    double min_height = 0;
    bool center = false;
    bool maximized = false;
    bool visible = true;
    bool general_autofill_enabled = true;
    // Run at document start in the top frame of every page this window loads, remote pages
    // included, before the page's own scripts; empty for none.
    std::string init_script;
    PageLoadHandler on_page_load;
    NavigationFilter allow_navigation;  // unset: every navigation goes ahead
    // Whether a failed page load shows the web view's own error page; false keeps the window on the
    // page it showed.
    bool show_load_errors = true;
};

// The web view settings the start-up tuners touch. Every call can fail; a failure means the web
// view does not offer that setting.
class WebViewSettings {
public:
    virtual ~WebViewSettings() = default;
    [[nodiscard]] virtual core::Result<void> set_swipe_navigation(bool on) = 0;
    [[nodiscard]] virtual core::Result<bool> swipe_navigation() = 0;
    [[nodiscard]] virtual core::Result<void> set_general_autofill(bool on) = 0;
    [[nodiscard]] virtual core::Result<void> set_password_autosave(bool on) = 0;
    [[nodiscard]] virtual core::Result<bool> general_autofill() = 0;
    [[nodiscard]] virtual core::Result<bool> password_autosave() = 0;
};

class WindowHost;
class WindowPluginHost;

class Window {
public:
    ~Window();
    Window(const Window&) = delete;
    Window& operator=(const Window&) = delete;

    const std::string& label() const { return label_; }
    std::string url() const;  // the current page's URL
    std::string title() const;

    void show();
    void hide();
    void maximize();
    void unmaximize();
    void toggle_maximize();
    void close();
    bool is_maximized() const;
    bool is_visible() const;
    bool is_focused() const;
    bool is_resizable() const;
    bool is_decorated() const;
    bool is_fullscreen() const;
    bool is_minimized() const;
    struct Size {
        int width = 0;
        int height = 0;
    };
    Size inner_size() const;  // physical pixels
    Size outer_size() const;
    struct Point {
        int x = 0;
        int y = 0;
    };
    Point outer_position() const;  // physical pixels
    int scale_factor() const;

    void load(const std::string& url);
    // How many page loads have finished in this web view so far.
    int loads_finished() const { return loads_finished_; }
    // Runs `script` in the page and hands its completion value (as JSON text) to `done`.
    void evaluate(const std::string& script, std::function<void(core::Result<std::string>)> done);
    // Runs `body` as an async function in the page and hands its settled value (as JSON text), or
    // the rejection's text, to `done`.
    void call_async(const std::string& body, std::function<void(core::Result<std::string>)> done);

    // Opens the print dialog for the page and returns when it closes. Modal: run it from the event
    // loop, never inside a command.
    void run_print_dialog();

    WebViewSettings* settings();  // nothing when the web view has no settings object

private:
    friend class WindowHost;
    friend class WindowPluginHost;
    Window(WindowHost& host, std::string label);
    void tell_page_load(const std::string& url, PageLoad event);

    // The toolkit's window and web view (platform/src/window_native.hpp).
    struct Native;

    WindowHost& host_;
    std::string label_;
    std::unique_ptr<Native> native_;
    std::unique_ptr<WebViewSettings> settings_;
    bool closed_ = false;
    int loads_finished_ = 0;
    PageLoadHandler on_page_load_;
    NavigationFilter allow_navigation_;
    bool show_load_errors_ = true;
};

struct SchemeAnswer {
    int status = 200;
    std::string content_type;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
};

class WindowHost {
public:
    // How deep a bridge message may nest outside its arguments. Deep enough for anything real (the
    // dispatcher reads values by reference and never copies), shallow enough that nothing recursing
    // over the value can exhaust the stack.
    static constexpr std::size_t kMaxMessageDepth = 4096;

    struct Options {
        std::filesystem::path website_data_dir;  // persistent local storage; created 0700
        // Answers every request to the application's scheme.
        std::function<SchemeAnswer(const std::string& uri)> scheme_handler;
        // Receives every keyed message of the bridge (on the main thread).
        IpcHandler ipc_handler;
        // Called with the bridge script's text for the per-run invoke key; injected at document
        // start into the top frame of local pages only.
        std::function<std::string(const std::string& invoke_key)> bridge_script;
        // Arguments nested deeper than this are never parsed: the call reaches `ipc_handler` marked
        // as too deep, with an empty payload.
        std::size_t max_argument_depth = kMaxMessageDepth;
    };

    // Initialises GTK on first use; fails when no display can be opened.
    [[nodiscard]] static core::Result<void> init_toolkit();

    explicit WindowHost(Options options);
    ~WindowHost();
    WindowHost(const WindowHost&) = delete;
    WindowHost& operator=(const WindowHost&) = delete;

    // Installs the receiver of bridge messages (it needs the host, so it comes after construction).
    void set_ipc_handler(IpcHandler handler) { options_.ipc_handler = std::move(handler); }

    const std::string& origin() const { return origin_; }
    const std::string& invoke_key() const { return invoke_key_; }

    Window& create_window(const WindowOptions& options);
    Window* window(std::string_view label);
    std::vector<Window*> windows();

    void set_default_icon(const RgbaImage& image);

    // Runs `fn` on the main thread at the next turn of the event loop.
    static void post(std::function<void()> fn);

    // Runs the event loop until the last window is closed (or quit()); `on_ready` runs first, on
    // the loop. Gives the loop's exit code.
    int run(const std::function<void()>& on_ready);
    void quit(int code = 0);

    // Turns the loop until `done` holds or the time runs out; for tests and benchmarks.
    bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds limit);

    // Called on the main thread when a window's page is replaced (a new page committed, or the
    // window closed), so whatever was bound to the old page can be let go.
    void set_page_observer(std::function<void(const std::string& label)> observer) {
        page_observer_ = std::move(observer);
    }

    // Sends a JSON event to the pages of every window (or of the window labelled `target`).
    void emit_to_pages(const std::string& event, const nlohmann::json& payload,
                       std::optional<std::string> target = std::nullopt);

    struct Impl;

private:
    friend class Window;
    void window_closed(Window* window);

    Options options_;
    std::string origin_;
    std::string invoke_key_;
    std::unique_ptr<Impl> impl_;
    std::vector<std::unique_ptr<Window>> windows_;
    std::vector<std::unique_ptr<Window>> closed_;
    std::function<void(const std::string&)> page_observer_;
    int exit_code_ = 0;
    bool running_ = false;
};

}  // namespace nalvo::platform
