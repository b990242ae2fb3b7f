// The nalvo executable in a real X session: it shows the home page, logs the two tuner lines, and
// ends with status 0 when its window is closed the way a window manager closes it.
#include <gtest/gtest.h>
// Xlib's macros (None, Bool, Status) would break gtest's own templates: gtest comes first.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "core/files.hpp"
#include "core/testing/child_process.hpp"
#include "core/testing/temp_dir.hpp"

namespace {

using namespace std::chrono_literals;

// Windows come and go and change size while the test looks at them; a failed request just means
// "look again".
int ignore_x_errors(Display*, XErrorEvent*) {
    return 0;
}

bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(50ms);
    }
    return true;
}

// The window's _NET_WM_PID, which GTK sets: other test processes may show windows of the same title.
std::optional<long> window_pid(Display* display, Window window) {
    Atom type;
    int format;
    unsigned long count, after;
    unsigned char* data = nullptr;
    const Atom pid_atom = XInternAtom(display, "_NET_WM_PID", False);
    if (XGetWindowProperty(display, window, pid_atom, 0, 1, False, XA_CARDINAL, &type, &format, &count,
                           &after, &data) != Success ||
        !data)
        return std::nullopt;
    std::optional<long> pid;
    if (count == 1 && format == 32) pid = *reinterpret_cast<long*>(data);
    XFree(data);
    return pid;
}

std::optional<Window> find_window(Display* display, Window root, const std::string& title, long pid) {
    Window parent_return, root_return;
    Window* children = nullptr;
    unsigned count = 0;
    if (!XQueryTree(display, root, &root_return, &parent_return, &children, &count)) return std::nullopt;
    std::optional<Window> found;
    for (unsigned i = 0; i < count && !found; ++i) {
        char* name = nullptr;
        XWindowAttributes attrs;
        if (XFetchName(display, children[i], &name) && name) {
            if (title == name && XGetWindowAttributes(display, children[i], &attrs) &&
                attrs.map_state == IsViewable && window_pid(display, children[i]) == pid)
                found = children[i];
            XFree(name);
        }
        if (!found) found = find_window(display, children[i], title, pid);
    }
    if (children) XFree(children);
    return found;
}

// The number of distinct colours in a grid of samples over the part of the screen the window covers.
// The screen is read, not the window: a window partly off screen cannot be read directly.
size_t distinct_colours(Display* display, Window window) {
    XWindowAttributes attrs;
    if (!XGetWindowAttributes(display, window, &attrs) || attrs.width < 10 || attrs.height < 10) return 0;
    const Window root = DefaultRootWindow(display);
    int x0 = 0, y0 = 0;
    Window child;
    XTranslateCoordinates(display, window, root, 0, 0, &x0, &y0, &child);
    const int screen_w = DisplayWidth(display, DefaultScreen(display));
    const int screen_h = DisplayHeight(display, DefaultScreen(display));
    const int left = std::max(0, x0), top = std::max(0, y0);
    const int right = std::min(screen_w, x0 + attrs.width), bottom = std::min(screen_h, y0 + attrs.height);
    if (right - left < 10 || bottom - top < 10) return 0;
    XImage* image = XGetImage(display, root, left, top, right - left, bottom - top, AllPlanes, ZPixmap);
    if (!image) return 0;
    std::set<unsigned long> colours;
    for (int y = 0; y < bottom - top; y += 5)
        for (int x = 0; x < right - left; x += 5) colours.insert(XGetPixel(image, x, y));
    XDestroyImage(image);
    return colours.size();
}

void send_delete(Display* display, Window window) {
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    XSendEvent(display, window, False, NoEventMask, &event);
    XFlush(display);
}

TEST(NalvoWindow, ShowsTheHomePageLogsTheTunersAndEndsCleanlyWhenClosed) {
    const char* display_name = std::getenv("DISPLAY");
    ASSERT_NE(display_name, nullptr) << "this test needs a display (scripts/test runs it under xvfb-run)";
    Display* display = XOpenDisplay(display_name);
    ASSERT_NE(display, nullptr);
    XSetErrorHandler(ignore_x_errors);

    nalvo::testing::TempDir home;
    nalvo::testing::ChildProcess nalvo(NALVO_EXE, {}, nalvo::testing::minimal_environment(home.path()),
                                       home.path());
    const auto log_file = home / "state/cloud.nalvo.nalvo/logs/Nalvo.log";
    auto log_text = [&] { return nalvo::core::read_file(log_file).value_or(""); };

    ASSERT_TRUE(eventually([&] { return log_text().find("typing aids") != std::string::npos; }, 60s))
        << nalvo.stderr_text();
    std::optional<Window> window;
    ASSERT_TRUE(eventually(
        [&] {
            return (window = find_window(display, DefaultRootWindow(display), "Nalvo", nalvo.pid()))
                .has_value();
        },
        30s));
    // The page paints text, a button and the word mark over white: far more than one colour.
    EXPECT_TRUE(eventually([&] { return distinct_colours(display, *window) > 8; }, 30s));

    send_delete(display, *window);
    auto status = nalvo.wait(30s);
    ASSERT_TRUE(status.has_value()) << "nalvo did not end after its window was closed";
    EXPECT_TRUE(WIFEXITED(*status)) << *status;
    EXPECT_EQ(WEXITSTATUS(*status), 0);
    XCloseDisplay(display);

    const std::string log = log_text();
    EXPECT_NE(log.find("][nalvo_lib::swipe][INFO] swipe navigation: on\n"), std::string::npos) << log;
    EXPECT_NE(log.find("][nalvo_lib::text_assist][INFO] typing aids: off\n"), std::string::npos) << log;
    EXPECT_LT(log.find("swipe navigation"), log.find("typing aids"));
    // The same lines go to standard output.
    EXPECT_NE(nalvo.stdout_text().find("swipe navigation: on"), std::string::npos);
}

}  // namespace
