// A console window in a real web view: a local page opens it through open_console, it goes from
// the loading page to a console page served on loopback, and the paste aid on that page is driven
// as a person would (clicks, keys and the clipboard through the toolkit). Only what the console
// page itself can see is asserted: its canvas's key records, its focus, the box's host element.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "console_sleep.hpp"
#include "core/json.hpp"
#include "core/runtime.hpp"
#include "core/testing/scripted_peer.hpp"
#include "core/testing/temp_dir.hpp"
#include "page_shell.hpp"

namespace {

using namespace std::chrono_literals;
using nalvo::platform::Window;
using nalvo::testing::ScriptedAnswer;
using nlohmann::json;

// A console page: one canvas whose listeners record every key event, and listeners on the window
// and the document that record any event that comes from the box.
constexpr const char* kConsolePage = R"(<!doctype html>
<html><head><meta charset="utf-8"><title>console</title></head>
<body style="margin:0">
<canvas id="screen" width="800" height="500" tabindex="-1" style="display:block;width:800px;height:500px"></canvas>
<script>
window.keys = [];
window.leaks = [];
var cv = document.getElementById('screen');
['keydown', 'keyup', 'keypress'].forEach(function (type) {
  cv.addEventListener(type, function (e) {
    keys.push((e.type === 'keydown' ? '+' : e.type === 'keyup' ? '-' : '~') + e.key +
      (e.code ? '/' + e.code : '') + (e.location ? '@' + e.location : '') + (e.shiftKey ? '^' : '') +
      (e.isTrusted ? '!' : ''));
  });
});
['keydown', 'keyup', 'keypress', 'beforeinput', 'input', 'textInput', 'paste', 'copy', 'cut', 'drop',
 'compositionstart', 'compositionupdate', 'compositionend'].forEach(function (type) {
  [window, document].forEach(function (target) {
    [true, false].forEach(function (capture) {
      target.addEventListener(type, function (e) {
        var host = document.querySelector('vqn-paste');
        if (host && e.composedPath().indexOf(host) >= 0) leaks.push(type);
      }, capture);
    });
  });
});
</script>
</body></html>)";

// Text this process offers on the clipboard, and whether our page's paste took it from us or
// another process took the clipboard first.
struct ClipboardOffer {
    std::string text;
    bool served = false;
    bool lost = false;
};

void serve_offer(GtkClipboard*, GtkSelectionData* data, guint, gpointer offer) {
    auto* o = static_cast<ClipboardOffer*>(offer);
    gtk_selection_data_set_text(data, o->text.c_str(), static_cast<gint>(o->text.size()));
    // Another process's paste asks through the display; our own page's is answered in-process,
    // outside any event. Only that one puts our text in our box.
    GdkEvent* current = gtk_get_current_event();
    const bool from_display = current != nullptr && current->type == GDK_SELECTION_REQUEST;
    if (current != nullptr) gdk_event_free(current);
    if (!from_display) o->served = true;
}

void lose_offer(GtkClipboard*, gpointer offer) {
    static_cast<ClipboardOffer*>(offer)->lost = true;
}

// Held by a test of ours from offering the clipboard until its page has pasted, so that the
// window tests running beside it on the same display do not take the clipboard meanwhile.
class ClipboardLock {
public:
    ClipboardLock() {
        const char* display = std::getenv("DISPLAY");
        const std::string path =
            std::string(NALVO_BINARY_DIR) + "/clipboard" + (display != nullptr ? display : "") + ".lock";
        fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (fd_ >= 0) (void)::flock(fd_, LOCK_EX);
    }
    ~ClipboardLock() {
        if (fd_ >= 0) ::close(fd_);
    }
    ClipboardLock(const ClipboardLock&) = delete;
    ClipboardLock& operator=(const ClipboardLock&) = delete;

private:
    int fd_ = -1;
};

class ConsoleWindowTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(nalvo::platform::WindowHost::init_toolkit().has_value())
            << "these tests need a display (run under xvfb-run)";
        shell_ = std::make_unique<page_test::PageShell>(runtime_, std::filesystem::path{}, nullptr,
                                                        sleep_.sleep());
        peer_.on("GET", "/console",
                 ScriptedAnswer{200, {{"Content-Type", "text/html; charset=utf-8"}}, kConsolePage});
    }

    // Opens a console from the main window's page, as the pages do, and waits for its window.
    Window& open_console(const std::string& path, const std::string& label) {
        return open_console_at(peer_.base_url() + path, label);
    }
    Window& open_console_at(const std::string& url, const std::string& label) {
        if (main_ == nullptr) main_ = &shell_->open("index.html");
        const json args = {{"url", url}, {"title", "vm " + label}, {"lang", "en"}};
        EXPECT_EQ(shell_->call(*main_, "return await window.__NALVO__.invoke('open_console', " +
                                           nalvo::core::dump(args) + ");"),
                  "null");
        Window* w = nullptr;
        EXPECT_TRUE(shell_->pump([&] { return (w = shell_->shell().host().window(label)) != nullptr; }));
        return *w;
    }

    bool on_console_page(Window& w) {
        return shell_->pump(
            [&] { return w.url().starts_with(peer_.base_url() + "/console?") && w.loads_finished() >= 2; });
    }

    // The toolkit's web view of the window titled `title`.
    static GtkWidget* web_view(const std::string& title) {
        GtkWidget* found = nullptr;
        GList* windows = gtk_window_list_toplevels();
        for (GList* l = windows; l != nullptr; l = l->next) {
            const char* t = GTK_IS_WINDOW(l->data) ? gtk_window_get_title(GTK_WINDOW(l->data)) : nullptr;
            if (t != nullptr && t == title) found = gtk_bin_get_child(GTK_BIN(l->data));
        }
        g_list_free(windows);
        return found;
    }

    void key(GtkWidget* view, guint keyval, GdkModifierType state = GdkModifierType(0)) {
        GdkDisplay* display = gtk_widget_get_display(view);
        GdkKeymapKey* entries = nullptr;
        gint n = 0;
        gdk_keymap_get_entries_for_keyval(gdk_keymap_get_for_display(display), keyval, &entries, &n);
        for (GdkEventType type : {GDK_KEY_PRESS, GDK_KEY_RELEASE}) {
            GdkEvent* event = gdk_event_new(type);
            event->key.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(view)));
            event->key.time = GDK_CURRENT_TIME;
            event->key.state = state;
            event->key.keyval = keyval;
            if (n > 0) {
                event->key.hardware_keycode = static_cast<guint16>(entries[0].keycode);
                event->key.group = static_cast<guint8>(entries[0].group);
            }
            gdk_event_set_device(event, gdk_seat_get_keyboard(gdk_display_get_default_seat(display)));
            gtk_widget_event(view, event);
            gdk_event_free(event);
        }
        g_free(entries);
        shell_->pump([] { return false; }, 20ms);
    }

    void click(GtkWidget* view, double x, double y) {
        GdkDisplay* display = gtk_widget_get_display(view);
        for (GdkEventType type : {GDK_BUTTON_PRESS, GDK_BUTTON_RELEASE}) {
            GdkEvent* event = gdk_event_new(type);
            event->button.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(view)));
            event->button.time = GDK_CURRENT_TIME;
            event->button.x = x;
            event->button.y = y;
            event->button.button = 1;
            event->button.state = type == GDK_BUTTON_RELEASE ? GDK_BUTTON1_MASK : GdkModifierType(0);
            gdk_event_set_device(event, gdk_seat_get_pointer(gdk_display_get_default_seat(display)));
            gtk_widget_event(view, event);
            gdk_event_free(event);
        }
        shell_->pump([] { return false; }, 20ms);
    }

    // Clicks the middle of the box's host element (the open button while the panel is closed).
    void click_box(Window& w, GtkWidget* view) {
        ASSERT_TRUE(shell_->wait_for(w, "getComputedStyle(document.querySelector('vqn-paste')).display",
                                     "\"block\""));
        const json box = json::parse(
            shell_->call(w, R"(const r = document.querySelector('vqn-paste').getBoundingClientRect();
            return {x: r.left + r.width / 2, y: r.top + r.height / 2};)"));
        click(view, box["x"].get<double>(), box["y"].get<double>());
    }

    void TearDown() override {
        // The toolkit forgets our offers before they go.
        if (!offers_.empty()) gtk_clipboard_clear(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD));
    }

    ClipboardOffer& offer_on_clipboard(const std::string& text) {
        auto& offer = *offers_.emplace_back(std::make_unique<ClipboardOffer>(ClipboardOffer{text}));
        GtkTargetList* list = gtk_target_list_new(nullptr, 0);
        gtk_target_list_add_text_targets(list, 0);
        gint n = 0;
        GtkTargetEntry* targets = gtk_target_table_new_from_list(list, &n);
        gtk_clipboard_set_with_data(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), targets,
                                    static_cast<guint>(n), serve_offer, lose_offer, &offer);
        gtk_target_table_free(targets, n);
        gtk_target_list_unref(list);
        return offer;
    }

    // Opens the panel, puts `text` in its text box through the clipboard, and presses Ctrl+Enter.
    // The clipboard is the display's, shared with the window tests running beside this one: a paste
    // holds our text only if it was served from our offer. Otherwise the clipboard is offered again
    // and pasted over what came in. Being served also means the paste is done before Ctrl+Enter,
    // since the page takes its keys one at a time.
    void type_into_box(Window& w, GtkWidget* view, const std::string& text) {
        click_box(w, view);
        ASSERT_TRUE(
            shell_->wait_for(w, "document.activeElement === document.querySelector('vqn-paste')", "true"));
        const ClipboardLock lock;
        for (int attempt = 0;; ++attempt) {
            ASSERT_LT(attempt, 20) << "the clipboard was taken from us before every paste";
            ClipboardOffer& offer = offer_on_clipboard(text);
            if (attempt > 0) key(view, GDK_KEY_a, GDK_CONTROL_MASK);
            key(view, GDK_KEY_v, GDK_CONTROL_MASK);
            ASSERT_TRUE(shell_->pump([&] { return offer.served || offer.lost; }));
            if (offer.served) break;
        }
        key(view, GDK_KEY_Return, GDK_CONTROL_MASK);
    }

    // The panel was closed by Escape: the rest of that press reaches the canvas before we go on,
    // so that it is not taken for a key of the next step.
    void wait_for_escape_release(Window& w) {
        ASSERT_TRUE(shell_->wait_for(w, "keys[keys.length - 1]", "\"-Escape/Escape!\""));
    }

    std::vector<std::string> keys(Window& w) {
        return json::parse(shell_->call(w, "return keys;")).get<std::vector<std::string>>();
    }
    void reset(Window& w) { shell_->call(w, "keys.length = 0; leaks.length = 0; return true;"); }

    nalvo::testing::ScopedEnv language_{"LANGUAGE", "en"};
    nalvo::core::Runtime runtime_{2};
    nalvo::testing::ScriptedSleep sleep_;
    nalvo::testing::ScriptedPeer peer_;
    std::unique_ptr<page_test::PageShell> shell_;
    Window* main_ = nullptr;
    std::vector<std::unique_ptr<ClipboardOffer>> offers_;
};

std::vector<std::string> split(const std::string& records) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start < records.size()) {
        auto end = records.find(' ', start);
        if (end == std::string::npos) end = records.size();
        out.push_back(records.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

TEST_F(ConsoleWindowTest, TheConsolePageIsLoadedOnceAndFindsNoBridge) {
    Window& w = open_console("/console", "console-1");
    ASSERT_TRUE(on_console_page(w));
    EXPECT_EQ(w.title(), "vm console-1");
    EXPECT_EQ(w.inner_size().width, 1100);
    EXPECT_EQ(w.inner_size().height, 760);
    // Made smaller than its minimum, it stays at the minimum.
    GtkWidget* toplevel = gtk_widget_get_toplevel(web_view("vm console-1"));
    gtk_window_resize(GTK_WINDOW(toplevel), 100, 100);
    EXPECT_TRUE(shell_->pump([&] { return w.inner_size().width == 640 && w.inner_size().height == 480; }));
    // The watchdog's fallback comes after the page loaded: it finds the navigation done.
    ASSERT_TRUE(sleep_.wait_asked(1));
    sleep_.end_one();
    ASSERT_TRUE(sleep_.wait_asked(2));
    sleep_.end_one();
    ASSERT_TRUE(sleep_.watchdogs_ended(2));
    shell_->pump([] { return false; }, 200ms);
    std::size_t gets = 0;
    for (const auto& r : peer_.requests())
        if (r.method == "GET" && r.path() == "/console") ++gets;
    EXPECT_EQ(gets, 1u);
    EXPECT_EQ(shell_->call(w, "return [typeof window.__NALVO__, document.documentElement.className];"),
              R"(["undefined",""])");
    // The box sits at the bottom right of the page, shown while the canvas is displayed.
    ASSERT_TRUE(
        shell_->wait_for(w, "getComputedStyle(document.querySelector('vqn-paste')).display", "\"block\""));
    EXPECT_EQ(shell_->call(w, R"(const r = document.querySelector('vqn-paste').getBoundingClientRect();
        return [innerWidth - r.right, innerHeight - r.bottom, document.querySelectorAll('vqn-paste').length];)"),
              "[16,16,1]");
    shell_->call(w, "cv.style.display = 'none'; return true;");
    EXPECT_TRUE(
        shell_->wait_for(w, "getComputedStyle(document.querySelector('vqn-paste')).display", "\"none\""));
    shell_->call(w, "cv.style.display = 'block'; return true;");
    EXPECT_TRUE(
        shell_->wait_for(w, "getComputedStyle(document.querySelector('vqn-paste')).display", "\"block\""));
}

TEST_F(ConsoleWindowTest, TheLoadingPageHasNoBoxAndShowsItsFailure) {
    auto hold = std::make_shared<nalvo::testing::Hold>();
    peer_.on("GET", "/held", ScriptedAnswer{200, {{"Content-Type", "text/html"}}, kConsolePage, hold});
    Window& w = open_console("/held", "console-1");
    // The loop must turn for the loading page to finish and hand on the navigation.
    ASSERT_TRUE(shell_->pump([&] { return peer_.request_count() > 0; }));
    ASSERT_TRUE(hold->wait_reached());
    // Still the loading page: the console's answer has not come.
    EXPECT_EQ(
        shell_->call(w, "document.body.appendChild(document.createElement('canvas')); return location.href;"),
        "\"nalvo://app/console-loading.html\"");
    EXPECT_FALSE(shell_->wait_for(w, "document.querySelector('vqn-paste') !== null", "true", 2s));
    // What the watchdog runs when the console never starts shows the page's failed state.
    shell_->call(w, std::string(nalvo::shell::commands::kConsoleFailedScript) + "; return true;");
    EXPECT_EQ(shell_->call(w, R"(return [getComputedStyle(document.getElementById('failed')).display,
        getComputedStyle(document.querySelector('.loading')).display];)"),
              R"(["block","none"])");
    hold->release();
}

TEST_F(ConsoleWindowTest, TypedTextReachesTheCanvasAsKeysAndNeverThePage) {
    Window& w = open_console("/console", "console-1");
    ASSERT_TRUE(on_console_page(w));
    GtkWidget* view = web_view("vm console-1");
    ASSERT_NE(view, nullptr);
    struct Case {
        std::string text;
        std::string records;
    };
    const Case cases[] = {
        {"Ab", "+Shift/ShiftLeft@1^ +A^ -A^ -Shift/ShiftLeft@1 +b -b"},
        {"AB!", "+Shift/ShiftLeft@1^ +A^ -A^ +B^ -B^ +!^ -!^ -Shift/ShiftLeft@1"},
        {"a\r\nb", "+a -a +Enter -Enter +b -b"},
        {"a\tb", "+a -a +Tab -Tab +b -b"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        reset(w);
        type_into_box(w, view, c.text);
        // A finished run closes the panel and leaves the focus on the canvas.
        ASSERT_TRUE(shell_->wait_for(w, "document.activeElement === cv", "true"));
        EXPECT_EQ(keys(w), split(c.records));
        EXPECT_EQ(shell_->call(w, "return leaks;"), "[]");
    }
}

TEST_F(ConsoleWindowTest, TextThatCannotBeTypedTypesNothing) {
    Window& w = open_console("/console", "console-1");
    ASSERT_TRUE(on_console_page(w));
    GtkWidget* view = web_view("vm console-1");
    ASSERT_NE(view, nullptr);
    const std::string cases[] = {"é", "x\n—", "ok \xF0\x9F\x98\x80", std::string(4001, 'a')};
    for (const auto& text : cases) {
        SCOPED_TRACE(text.substr(0, 12));
        reset(w);
        type_into_box(w, view, text);
        EXPECT_EQ(shell_->call(w, "return document.activeElement === document.querySelector('vqn-paste');"),
                  "true");
        // Escape closes the panel and gives the focus to the canvas: by then Ctrl+Enter was handled.
        // (The rest of that Escape press then goes to the canvas, which has the focus.)
        key(view, GDK_KEY_Escape);
        ASSERT_TRUE(shell_->wait_for(w, "document.activeElement === cv", "true"));
        EXPECT_EQ(shell_->call(w, "return keys.filter(function (k) { return !/Escape/.test(k); });"), "[]");
        EXPECT_EQ(shell_->call(w, "return leaks;"), "[]");
    }
}

TEST_F(ConsoleWindowTest, ARunStopsOnEscapeAndWhenTheCanvasGoesAndHoldsBackHandKeys) {
    Window& w = open_console("/console", "console-1");
    ASSERT_TRUE(on_console_page(w));
    GtkWidget* view = web_view("vm console-1");
    ASSERT_NE(view, nullptr);

    // Escape after the first keys: a prefix typed, Shift released.
    type_into_box(w, view, std::string(4000, 'A'));
    ASSERT_TRUE(shell_->wait_for(w, "keys.length >= 5", "true"));
    key(view, GDK_KEY_Escape);
    ASSERT_TRUE(shell_->wait_for(w, "keys[keys.length - 1]", "\"-Shift/ShiftLeft@1\""));
    auto typed = keys(w);
    ASSERT_GE(typed.size(), 5u);
    EXPECT_LT(typed.size(), 8002u);
    EXPECT_EQ(typed.front(), "+Shift/ShiftLeft@1^");
    for (std::size_t i = 1; i + 1 < typed.size(); ++i) EXPECT_EQ(typed[i], i % 2 ? "+A^" : "-A^") << i;
    EXPECT_EQ(shell_->call(w, "return document.activeElement === document.querySelector('vqn-paste');"),
              "true");
    key(view, GDK_KEY_Escape);  // closes the panel
    ASSERT_TRUE(shell_->wait_for(w, "document.activeElement === cv", "true"));
    wait_for_escape_release(w);

    // A key pressed by hand on the canvas while a run types is held back; the run goes on.
    reset(w);
    type_into_box(w, view, std::string(4000, 'a'));
    ASSERT_TRUE(shell_->wait_for(w, "keys.length >= 4", "true"));
    click(view, 100, 100);
    ASSERT_TRUE(shell_->wait_for(w, "document.activeElement === cv", "true"));
    key(view, GDK_KEY_q);
    const auto at_hand = keys(w).size();
    EXPECT_TRUE(shell_->wait_for(w, "keys.length >= " + std::to_string(at_hand + 6), "true"));
    key(view, GDK_KEY_Escape);  // by hand on the canvas: stops the run
    for (const auto& r : keys(w)) EXPECT_FALSE(r.ends_with("!")) << r;

    // The page removes its canvas mid-run: the run stops and the box is hidden.
    key(view, GDK_KEY_Escape);
    wait_for_escape_release(w);
    reset(w);
    shell_->call(w, "cv = document.getElementById('screen'); return true;");
    type_into_box(w, view, std::string(4000, 'z'));
    ASSERT_TRUE(shell_->wait_for(w, "keys.length >= 4", "true"));
    const std::string at_removal = shell_->call(w, "const n = keys.length; cv.remove(); return n;");
    EXPECT_TRUE(
        shell_->wait_for(w, "getComputedStyle(document.querySelector('vqn-paste')).display", "\"none\""));
    EXPECT_EQ(shell_->call(w, "return keys.length;"), at_removal);
    EXPECT_EQ(shell_->call(w, "return leaks;"), "[]");
}

// A port on 127.0.0.1 that refuses connections for as long as the object lives: bound, never
// listening, so no other process can take it meanwhile.
class ClosedPort {
public:
    ClosedPort() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) == 0)
            port_ = ntohs(address.sin_port);
    }
    ~ClosedPort() {
        if (fd_ >= 0) ::close(fd_);
    }
    ClosedPort(const ClosedPort&) = delete;
    ClosedPort& operator=(const ClosedPort&) = delete;
    int port() const { return port_; }

private:
    int fd_ = -1;
    int port_ = 0;
};

TEST_F(ConsoleWindowTest, AConsoleThatCannotBeReachedSaysSoOnItsLoadingPageInTheInterfaceLanguage) {
    const ClosedPort closed;
    ASSERT_NE(closed.port(), 0);
    struct Case {
        const char* language;
        std::string page;
        std::string lang_and_heading;
    };
    const Case cases[] = {
        {"en", "nalvo://app/console-loading.html", R"(["en","The console could not be opened"])"},
        {"vi_VN", "nalvo://app/console-loading.vi.html", R"(["vi","Không mở được console của máy ảo"])"},
    };
    int opened = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.language);
        nalvo::testing::ScopedEnv language("LANGUAGE", c.language);
        Window& w = open_console_at("http://127.0.0.1:" + std::to_string(closed.port()) + "/vnc.html",
                                    "console-" + std::to_string(++opened));
        // The watchdog still waits: the failed navigation alone shows the failure, on the loading page.
        EXPECT_TRUE(shell_->wait_for(w, "[location.href, document.documentElement.className]",
                                     json::array({c.page, "failed"}).dump()));
        EXPECT_EQ(shell_->call(w, R"(return [getComputedStyle(document.getElementById('failed')).display,
            getComputedStyle(document.querySelector('.loading')).display, document.scripts.length];)"),
                  R"(["block","none",0])");
        EXPECT_EQ(shell_->call(w,
                               "return [document.documentElement.lang, "
                               "document.querySelector('#failed h1').textContent];"),
                  c.lang_and_heading);
        EXPECT_EQ(sleep_.asked().size(), std::size_t(opened));
    }
}

TEST_F(ConsoleWindowTest, AConsolePageThatSendsItsWindowToOurPagesStaysWhereItWas) {
    Window& w = open_console("/console", "console-1");
    ASSERT_TRUE(on_console_page(w));
    const std::string console_url = w.url();
    const int loads = w.loads_finished();
    const std::string attempts[] = {
        "location.href = 'nalvo://app/login.html'",
        "location.replace('nalvo://app/index.html')",
        "history.back()",  // to the loading page
        "document.body.insertAdjacentHTML('beforeend', '<a id=go href=\"nalvo://app/login.html\">x</a>'); "
        "document.getElementById('go').click()",
    };
    for (const auto& attempt : attempts) {
        SCOPED_TRACE(attempt);
        shell_->call(w, "window.stayed = true; " + attempt + "; return true;");
        // A navigation that went ahead would have replaced the page by now.
        shell_->pump([] { return false; }, 1s);
        EXPECT_EQ(shell_->call(w, "return [location.href, window.stayed === true, typeof window.__NALVO__];"),
                  json::array({console_url, true, "undefined"}).dump());
        EXPECT_EQ(w.url(), console_url);
        EXPECT_EQ(w.loads_finished(), loads);
    }
}

}  // namespace
