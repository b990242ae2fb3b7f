// WebKitGTK window host: custom scheme for the embedded pages, persistent website data, the
// script-message bridge with reply, and the GTK windows around each web view.
#include "platform/window_host.hpp"

#include <fmt/format.h>
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <openssl/rand.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <cstdio>
#include <deque>
#include <mutex>
#include <utility>

#include "core/codec.hpp"
#include "core/files.hpp"
#include "core/json.hpp"
#include "core/random.hpp"
#include "platform/identity.hpp"
#include "platform/page_message.hpp"
#include "window_native.hpp"

namespace nalvo::platform {

namespace {

// Builds GTK windows with one WebKit view each and carries calls between their pages and the
// shell. create_window() wires a window up: a page's message is parsed, given to the ipc handler
// and answered through ReplyHub, while events go the other way as scripts through evaluate().
// Windows are touched on the main thread; other threads come in through post(), which queues work
// for the loop that run() turns. init_toolkit() has to succeed before the first window is made.
// Once a window has closed_ set, its methods do nothing or give empty results.
constexpr const char* kMessageHandler = "nalvo";
constexpr std::size_t kMaxMessageDepth = WindowHost::kMaxMessageDepth;
// Calls dropped without an answer that are kept pending.
constexpr std::size_t kMaxUnanswered = 256;

// Web views report autofill and password saving as features they do not have; reading them back
// as off is the truth on this platform.
class WebKitViewSettings final : public WebViewSettings {
public:
    // Borrows the settings without taking a reference. They belong to the web view, so
    // window_closed() drops this object when the view goes.
    explicit WebKitViewSettings(WebKitSettings* settings) : settings_(settings) {}

    core::Result<void> set_swipe_navigation(bool on) override {
        webkit_settings_set_enable_back_forward_navigation_gestures(settings_, on);
        return {};
    }
    core::Result<bool> swipe_navigation() override {
        return webkit_settings_get_enable_back_forward_navigation_gestures(settings_) != FALSE;
    }
    // Accepted and dropped: after switching it on, general_autofill() still reads false.
    core::Result<void> set_general_autofill(bool) override { return {}; }
    core::Result<void> set_password_autosave(bool) override { return {}; }
    core::Result<bool> general_autofill() override { return false; }
    core::Result<bool> password_autosave() override { return false; }

private:
    WebKitSettings* settings_;
};

// GLib passes a callback one bare pointer, so the function is boxed on the heap: post() makes the
// box and run_posted() frees it.
struct PostedCall {
    std::function<void()> fn;
};

gboolean run_posted(gpointer data) {
    // Takes the box over before the call, so it is freed whether fn returns or throws.
    std::unique_ptr<PostedCall> call(static_cast<PostedCall*>(data));
    try {
        call->fn();
    } catch (...) {
        // Nothing thrown on the main loop may end the process.
    }
    // Each posted call is a source of its own and runs once.
    return G_SOURCE_REMOVE;
}

}  // namespace

// Where the pages' calls are answered. WebKit hands each message in a script context that it lets go
// on its own schedule, about ten seconds after that context was last used; an answer built later in
// that context would depend on a context WebKit has given up, and the host's own reference would be
// the one to tear its VM down in the middle of a reply. So every answer is built in one context kept
// for the rest of the process: WebKit serialises a reply in the context of the value it is given. A
// context torn down with one host left the main thread's string table behind it, and the next
// host's first answer crashed in it. Calls the shell drops are kept here unanswered, a bounded
// number. Touched on the main thread only; work posted before the host went finds the hub closed
// and lets its replies go.
class ReplyHub {
public:
    ReplyHub() = default;
    ~ReplyHub() = default;  // close() releases the toolkit's objects, on the main thread
    ReplyHub(const ReplyHub&) = delete;
    ReplyHub& operator=(const ReplyHub&) = delete;

    // Settles `reply` with `text` (a JSON envelope) and lets it go. Takes over one reference.
    void answer(WebKitScriptMessageReply* reply, const std::string& text) {
        // After close() the text is dropped, but the reference handed in is still released below,
        // so callers need not know whether the host is there.
        if (!closed_) {
            // The page gets the envelope as a string of JSON and not as an object. It is
            // serialised when the reply is settled, so value can be released at once.
            JSCValue* value = jsc_value_new_string(answer_context(), text.c_str());
            webkit_script_message_reply_return_value(reply, value);
            g_object_unref(value);
        }
        webkit_script_message_reply_unref(reply);
    }

    // Keeps a reply the shell will never answer. Takes over one reference.
    void keep(WebKitScriptMessageReply* reply) {
        if (closed_) {
            webkit_script_message_reply_unref(reply);
            return;
        }
        unanswered_.push_back(reply);
        // The new reply is counted first: the 257th makes 257 > 256, the oldest is let go, and 256
        // stay.
        if (unanswered_.size() > kMaxUnanswered) {
            webkit_script_message_reply_unref(unanswered_.front());
            unanswered_.pop_front();
        }
    }

    void close() {
        // Set before the replies are let go and never cleared, so calls still queued with a share
        // of this hub only release what they hold. A second close() finds an empty queue.
        closed_ = true;
        for (auto* r : unanswered_) webkit_script_message_reply_unref(r);
        unanswered_.clear();
    }

private:
    // Made at the first answer, once a web view has set the script engine up (a context made before
    // that leaves the web views unable to load a page), and never let go.
    static JSCContext* answer_context() {
        // A function static, so the hubs of later hosts share this one context.
        static JSCContext* const context = jsc_context_new();
        return context;
    }

    bool closed_ = false;
    std::deque<WebKitScriptMessageReply*> unanswered_;
};

struct WindowHost::Impl {
    // Shared with queued answers and open confirm dialogs, which can outlive this struct; a plain
    // member would leave them with a dangling hub.
    std::shared_ptr<ReplyHub> replies = std::make_shared<ReplyHub>();
    WebKitWebsiteDataManager* data_manager = nullptr;
    WebKitWebContext* context = nullptr;
    GMainLoop* loop = nullptr;
};

// ---------------------------------------------------------------------------------------------
// Window

Window::Window(WindowHost& host, std::string label)
    : host_(host), label_(std::move(label)), native_(std::make_unique<Native>()) {}

// Defined here, where Native is a complete type, as its unique_ptr needs for the delete. Native
// holds bare pointers, so no widget is released here; destroying the toplevel takes the web view
// with it.
Window::~Window() = default;

std::string Window::url() const {
    if (closed_ || native_->web_view == nullptr) return {};
    // WebKit gives null before the first load, which reads as empty, just like a closed window.
    const char* uri = webkit_web_view_get_uri(native_->web_view);
    return uri ? uri : "";
}

std::string Window::title() const {
    // Once closed_ is set the widget is destroyed or about to be, so the methods here test it
    // before they touch native_.
    if (closed_) return {};
    const char* t = gtk_window_get_title(GTK_WINDOW(native_->window));
    return t ? t : "";
}

void Window::show() {
    if (!closed_) gtk_widget_show(native_->window);
}
// A hidden window is still open: it stays in the host's list and keeps run() going.
void Window::hide() {
    if (!closed_) gtk_widget_hide(native_->window);
}
void Window::maximize() {
    if (!closed_) gtk_window_maximize(GTK_WINDOW(native_->window));
}
void Window::unmaximize() {
    if (!closed_) gtk_window_unmaximize(GTK_WINDOW(native_->window));
}
// On a closed window is_maximized() gives false, and maximize() then does nothing.
void Window::toggle_maximize() {
    if (is_maximized())
        unmaximize();
    else
        maximize();
}
// Asks GTK to close the window as its close button would. closed_ is set only when the destroy
// signal reaches the host, so the window may still be open when this returns.
void Window::close() {
    if (!closed_) gtk_window_close(GTK_WINDOW(native_->window));
}
bool Window::is_maximized() const {
    return !closed_ && gtk_window_is_maximized(GTK_WINDOW(native_->window));
}
bool Window::is_visible() const {
    return !closed_ && gtk_widget_get_visible(native_->window);
}
bool Window::is_focused() const {
    return !closed_ && gtk_window_is_active(GTK_WINDOW(native_->window));
}
bool Window::is_resizable() const {
    return !closed_ && gtk_window_get_resizable(GTK_WINDOW(native_->window));
}
bool Window::is_decorated() const {
    return !closed_ && gtk_window_get_decorated(GTK_WINDOW(native_->window));
}
bool Window::is_fullscreen() const {
    if (closed_) return false;
    // The GdkWindow exists only once the widget is realized. A window that was never shown has
    // none and counts as not fullscreen.
    GdkWindow* w = gtk_widget_get_window(native_->window);
    return w && (gdk_window_get_state(w) & GDK_WINDOW_STATE_FULLSCREEN);
}
bool Window::is_minimized() const {
    if (closed_) return false;
    // Null here too until the widget is realized, which reads as not minimized.
    GdkWindow* w = gtk_widget_get_window(native_->window);
    return w && (gdk_window_get_state(w) & GDK_WINDOW_STATE_ICONIFIED);
}
// GTK measures in logical pixels; the size and position methods multiply by this factor to report
// device pixels.
int Window::scale_factor() const {
    return closed_ ? 1 : gtk_widget_get_scale_factor(native_->window);
}

// Measures the web view and not the window around it. At scale 2, a view allocated 800 by 600
// gives 1600 by 1200.
Window::Size Window::inner_size() const {
    if (closed_) return {};
    const int scale = scale_factor();
    return {gtk_widget_get_allocated_width(GTK_WIDGET(native_->web_view)) * scale,
            gtk_widget_get_allocated_height(GTK_WIDGET(native_->web_view)) * scale};
}

Window::Size Window::outer_size() const {
    if (closed_) return {};
    int w = 0, h = 0;
    gtk_window_get_size(GTK_WINDOW(native_->window), &w, &h);
    const int scale = scale_factor();
    return {w * scale, h * scale};
}

Window::Point Window::outer_position() const {
    if (closed_) return {};
    int x = 0, y = 0;
    gtk_window_get_position(GTK_WINDOW(native_->window), &x, &y);
    const int scale = scale_factor();
    return {x * scale, y * scale};
}

void Window::run_print_dialog() {
    if (closed_) return;
    WebKitPrintOperation* operation = webkit_print_operation_new(native_->web_view);
    // Blocks in a nested main loop until the dialog is answered, and posted calls run meanwhile. A
    // caller that has to return first must post this call.
    webkit_print_operation_run_dialog(operation, GTK_WINDOW(native_->window));
    g_object_unref(operation);
}

void Window::load(const std::string& url) {
    if (closed_) return;
    // A url with a scheme is loaded as it stands. Anything else is a path on the embedded origin:
    // index.html becomes the origin, a slash and index.html.
    const bool absolute = url.find("://") != std::string::npos;
    const std::string full = absolute ? url : host_.origin() + "/" + url;
    webkit_web_view_load_uri(native_->web_view, full.c_str());
}

void Window::tell_page_load(const std::string& url, PageLoad event) {
    if (!on_page_load_) return;
    // WebKit's signal handlers call this from C frames, which an exception must not cross.
    try {
        on_page_load_(url, event);
    } catch (...) {
        // A handler's failure stays with the handler: the signal goes on.
    }
}

namespace {

using EvalDone = std::function<void(core::Result<std::string>)>;

// Turns the outcome of either script call into the one result for done, and frees the value or the
// error. The result is JSON text: 1 + 1 gives 2, and a string keeps its quotes.
void finish_evaluation(JSCValue* value, GError* error, EvalDone& done) {
    if (value == nullptr) {
        // The message is copied before the error that owns it is freed.
        std::string message = error ? error->message : "evaluation failed";
        if (error) g_error_free(error);
        done(core::fail(message));
        return;
    }
    // undefined has no JSON form, and jsc_value_to_json() gives null for a value it cannot write.
    // Both come back as the text null and not as a failure.
    std::string text = "null";
    if (!jsc_value_is_undefined(value)) {
        char* json = jsc_value_to_json(value, 0);
        if (json) {
            text = json;
            g_free(json);
        }
    }
    g_object_unref(value);
    done(std::move(text));
}

}  // namespace

// On a closed window done runs before this returns; otherwise it runs later from the main loop. It
// must not throw, since a GLib callback calls it.
void Window::evaluate(const std::string& script, std::function<void(core::Result<std::string>)> done) {
    if (closed_) {
        done(core::fail(core::Code::Unavailable, "window closed"));
        return;
    }
    webkit_web_view_evaluate_javascript(
        native_->web_view, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
            // Owns the boxed callback from here and frees it after done has run. The view comes
            // from source, so the Window object is not needed any more.
            std::unique_ptr<EvalDone> cb(static_cast<EvalDone*>(data));
            GError* error = nullptr;
            JSCValue* value =
                webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
            finish_evaluation(value, error, *cb);
        },
        new EvalDone(std::move(done)));
}

// Unlike in evaluate(), the script is the body of an async function: it needs a return to give a
// value, and a promise it returns is awaited before done gets the result.
void Window::call_async(const std::string& body, std::function<void(core::Result<std::string>)> done) {
    if (closed_) {
        done(core::fail(core::Code::Unavailable, "window closed"));
        return;
    }
    webkit_web_view_call_async_javascript_function(
        native_->web_view, body.c_str(), static_cast<gssize>(body.size()), nullptr, nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
            std::unique_ptr<EvalDone> cb(static_cast<EvalDone*>(data));
            GError* error = nullptr;
            JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source),
                                                                                    result, &error);
            finish_evaluation(value, error, *cb);
        },
        new EvalDone(std::move(done)));
}

// The pointer is borrowed and dies when the window closes, so ask for it again instead of keeping
// it. It is also null when the view had no settings to wrap.
WebViewSettings* Window::settings() {
    return closed_ ? nullptr : settings_.get();
}

namespace {

// alert() and confirm() of a page, as modal message dialogs over its window.
bool run_script_dialog(WebKitWebView* view, WebKitScriptDialog* dialog) {
    const auto type = webkit_script_dialog_get_dialog_type(dialog);
    // Other kinds, such as prompt(), are left to WebKit: false means that the signal was not
    // handled.
    if (type != WEBKIT_SCRIPT_DIALOG_ALERT && type != WEBKIT_SCRIPT_DIALOG_CONFIRM) return false;
    GtkWidget* toplevel = gtk_widget_get_toplevel(GTK_WIDGET(view));
    // The page's text goes in through %s, so a percent sign in it, as in "100% sure", is not read
    // as a format.
    GtkWidget* box =
        gtk_message_dialog_new(GTK_IS_WINDOW(toplevel) ? GTK_WINDOW(toplevel) : nullptr, GTK_DIALOG_MODAL,
                               type == WEBKIT_SCRIPT_DIALOG_ALERT ? GTK_MESSAGE_INFO : GTK_MESSAGE_QUESTION,
                               type == WEBKIT_SCRIPT_DIALOG_ALERT ? GTK_BUTTONS_OK : GTK_BUTTONS_OK_CANCEL,
                               "%s", webkit_script_dialog_get_message(dialog));
    gtk_window_set_title(GTK_WINDOW(box), gtk_window_get_title(GTK_WINDOW(toplevel)));
    // Turns a nested main loop until the dialog ends. The page's script waits, while posted calls
    // go on running.
    const int response = gtk_dialog_run(GTK_DIALOG(box));
    gtk_widget_destroy(box);
    // Anything but OK, closing the dialog included, counts as a refusal. An alert has no answer to
    // set.
    if (type == WEBKIT_SCRIPT_DIALOG_CONFIRM)
        webkit_script_dialog_confirm_set_confirmed(dialog, response == GTK_RESPONSE_OK);
    return true;
}

// The bridge's asynchronous confirm over `parent`; the page's promise settles with the answer. A
// dialog that goes without one (its window closed) lets the call go.
void run_confirm(GtkWidget* parent, const std::string& title, const ConfirmMessage& message,
                 WebKitScriptMessageReply* reply, std::shared_ptr<ReplyHub> replies) {
    // Not modal and not run in a nested loop: this function returns with the dialog still open. It
    // is destroyed with its parent, which is how a closed window reaches on_gone.
    GtkWidget* box =
        gtk_message_dialog_new(GTK_WINDOW(parent), GTK_DIALOG_DESTROY_WITH_PARENT, GTK_MESSAGE_QUESTION,
                               GTK_BUTTONS_OK_CANCEL, "%s", message.text.c_str());
    gtk_window_set_title(GTK_WINDOW(box), title.c_str());
    // What the open dialog owns: one reply reference and a share of the hub. A null reply means
    // that the reference has been passed on.
    struct Pending {
        WebKitScriptMessageReply* reply;
        std::shared_ptr<ReplyHub> replies;
    };
    auto on_response = +[](GtkDialog* dialog, gint response, gpointer data) {
        auto* p = static_cast<Pending*>(data);
        // answer() takes the reference over, so the field is emptied in the same step; otherwise
        // on_gone would release it a second time.
        if (p->reply != nullptr)
            p->replies->answer(std::exchange(p->reply, nullptr), response == GTK_RESPONSE_OK
                                                                     ? R"({"ok":true,"value":true})"
                                                                     : R"({"ok":true,"value":false})");
        // Destroying the dialog drops the handler, and on_gone then frees p, so p must not be used
        // past this line.
        gtk_widget_destroy(GTK_WIDGET(dialog));
    };
    // Runs when the handler goes with its dialog.
    auto on_gone = +[](gpointer data, GClosure*) {
        std::unique_ptr<Pending> p(static_cast<Pending*>(data));
        // Still set only when no response came. The hub is not asked, as there is nothing to say
        // and just a reference to release.
        if (p->reply != nullptr) webkit_script_message_reply_unref(p->reply);
    };
    // The dialog takes a reference of its own, because it outlasts the signal that brought the
    // reply.
    g_signal_connect_data(box, "response", G_CALLBACK(on_response),
                          new Pending{webkit_script_message_reply_ref(reply), std::move(replies)}, on_gone,
                          GConnectFlags(0));
    gtk_widget_show(box);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// WindowHost

core::Result<void> WindowHost::init_toolkit() {
    // The first outcome is kept for the whole process, so a display that appears later is not
    // noticed. gtk_init_check() reports a missing display where gtk_init() would end the process.
    static std::once_flag once;
    static bool ok = false;
    std::call_once(once, [] { ok = gtk_init_check(nullptr, nullptr) != FALSE; });
    if (!ok) return core::fail(core::Code::Unavailable, "cannot open a display");
    return {};
}

// The invoke key is drawn anew for each host. Local pages get it through the bridge script, and a
// confirm message has to bring it back.
WindowHost::WindowHost(Options options)
    : options_(std::move(options)),
      origin_(kAppOrigin),
      invoke_key_(core::random_hex(32)),
      impl_(std::make_unique<Impl>()) {
    std::string data_dir, cache_dir;
    // With no directory the store is ephemeral: cookies, storage and cache stay in memory and end
    // with it.
    if (!options_.website_data_dir.empty()) {
        (void)core::create_private_dirs(options_.website_data_dir);
        data_dir = options_.website_data_dir.string();
        cache_dir = (options_.website_data_dir / "cache").string();
        impl_->data_manager = webkit_website_data_manager_new(
            "base-data-directory", data_dir.c_str(), "base-cache-directory", cache_dir.c_str(), nullptr);
    } else {
        impl_->data_manager = webkit_website_data_manager_new_ephemeral();
    }
    impl_->context = webkit_web_context_new_with_website_data_manager(impl_->data_manager);
    webkit_web_context_register_uri_scheme(
        impl_->context, std::string(kAppScheme).c_str(),
        [](WebKitURISchemeRequest* request, gpointer data) {
            auto* host = static_cast<WindowHost*>(data);
            const char* uri = webkit_uri_scheme_request_get_uri(request);
            SchemeAnswer answer;
            if (host->options_.scheme_handler) {
                // WebKit calls this from C, so a handler that throws is turned into a 500 answer
                // here.
                try {
                    answer = host->options_.scheme_handler(uri ? uri : "");
                } catch (...) {
                    answer = {500, "text/plain", "internal error", {}};
                }
            } else {
                answer = {404, "text/plain", "not found", {}};
            }
            // The bytes are copied, so the stream does not depend on answer, which ends with this
            // callback.
            GBytes* bytes = g_bytes_new(answer.body.data(), answer.body.size());
            GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
            WebKitURISchemeResponse* response =
                webkit_uri_scheme_response_new(stream, static_cast<gint64>(answer.body.size()));
            webkit_uri_scheme_response_set_status(response, static_cast<guint>(answer.status), nullptr);
            webkit_uri_scheme_response_set_content_type(response, answer.content_type.c_str());
            SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
            // Appended and not replaced, so a name listed twice is sent twice.
            for (const auto& [name, value] : answer.headers)
                soup_message_headers_append(headers, name.c_str(), value.c_str());
            webkit_uri_scheme_response_set_http_headers(response, headers);  // takes ownership
            webkit_uri_scheme_request_finish_with_response(request, response);
            g_object_unref(response);
            g_object_unref(stream);
            g_bytes_unref(bytes);
        },
        this, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(impl_->context);
    // WebKit does not give these rights to a scheme it does not know. The pages now count as a
    // secure origin, and the next call lets the scheme be the target of CORS requests.
    webkit_security_manager_register_uri_scheme_as_secure(security, std::string(kAppScheme).c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, std::string(kAppScheme).c_str());
    // Null picks the default main context, the same one that post() queues on.
    impl_->loop = g_main_loop_new(nullptr, FALSE);
}

WindowHost::~WindowHost() {
    // Destroying a window calls back into window_closed(), which edits windows_: work on a copy.
    auto windows = std::move(windows_);
    windows_.clear();
    for (auto& w : windows) {
        if (!w->closed_) {
            // Set before the destroy, so window_closed() returns at once: the page observer is not
            // called and no quit() is asked for.
            w->closed_ = true;
            gtk_widget_destroy(w->native_->window);
        }
    }
    // Every window and its dialogs are gone: no reply is being built any more.
    impl_->replies->close();
    if (impl_->loop) g_main_loop_unref(impl_->loop);
    if (impl_->context) g_object_unref(impl_->context);
    if (impl_->data_manager) g_object_unref(impl_->data_manager);
}

// The order matters: scripts and message handler go on the content manager, then the view is made
// with it, then the toplevel takes the view in. A label already in use is not refused here;
// HostWindowOps::create() checks that. The reference returned stays good until the host goes,
// because closed windows are kept.
Window& WindowHost::create_window(const WindowOptions& options) {
    auto window = std::unique_ptr<Window>(new Window(*this, options.label));
    // The signal handlers hold this bare pointer. It stays good when the unique_ptr moves to
    // windows_ and later to closed_, since the object itself does not move.
    Window* w = window.get();

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    if (options_.bridge_script) {
        const std::string source = options_.bridge_script(invoke_key_);
        const std::string pattern = origin_ + "/*";
        // Limits the bridge script, and the key in it, to pages of the app's origin. The list has
        // to end with a null.
        const gchar* allow[] = {pattern.c_str(), nullptr};
        // Runs at document start, before the page's own scripts can look for the bridge, and in
        // the top frame only.
        WebKitUserScript* script =
            webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                   WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
        webkit_user_content_manager_add_script(content, script);
        webkit_user_script_unref(script);
    }
    // This script has no allow list, so it also runs in top-level pages of other origins and must
    // not carry anything meant for local pages alone.
    if (!options.init_script.empty()) {
        WebKitUserScript* script =
            webkit_user_script_new(options.init_script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                   WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
        webkit_user_content_manager_add_script(content, script);
        webkit_user_script_unref(script);
    }
    webkit_user_content_manager_register_script_message_handler_with_reply(content, kMessageHandler, nullptr);
    auto on_message = +[](WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                          gpointer data) -> gboolean {
        auto* self = static_cast<Window*>(data);
        // TRUE tells WebKit that the message was taken. No reference to the reply has been kept on
        // these early returns, so it is simply let go.
        if (self->closed_ || !self->host_.options_.ipc_handler) return TRUE;
        char* text = jsc_value_to_json(value, 0);
        if (text == nullptr) return TRUE;
        PageMessage message =
            read_page_message(text, kMaxMessageDepth, self->host_.options_.max_argument_depth);
        // The text belongs to this callback and ends here; nothing below may use it.
        g_free(text);
        if (auto* confirm = std::get_if<ConfirmMessage>(&message)) {
            // Only the keyed top frame of a local page may open one.
            if (core::codec::constant_time_equal(confirm->invoke_key, self->host_.invoke_key_) &&
                is_local_origin(self->url()))
                run_confirm(self->native_->window, self->title(), *confirm, reply,
                            self->host_.impl_->replies);
            return TRUE;
        }
        auto* call = std::get_if<IpcRequest>(&message);
        // Neither a confirm nor a call: the message is let go without an answer.
        if (call == nullptr) return TRUE;
        IpcRequest request = std::move(*call);
        // The caller is filled in from this window and its current address, over whatever the
        // parsed request held, so a page cannot speak for another window.
        request.caller = {self->label_, self->label_, self->url()};

        // Nothing of the message is kept: the answer is built later in the host's own context.
        WebKitScriptMessageReply* held = webkit_script_message_reply_ref(reply);
        // A call ends in one of two ways, answered or dropped. Both callbacks pass on the same
        // single reference, so just one of them may run, and once. Both go through post() because
        // the hub belongs to the main thread, wherever the shell finishes the call.
        IpcReply answer(
            [held, replies = self->host_.impl_->replies](bool ok, IpcReply::Value v) {
                // Success with the value 5 gives ok true and value 5; a failure carries error in
                // place of value. The envelope is made into text here, so only a string waits in
                // the queue.
                IpcReply::Value envelope = {{"ok", ok}, {ok ? "value" : "error", std::move(v)}};
                WindowHost::post(
                    [held, replies, text = core::dump(envelope)] { replies->answer(held, text); });
            },
            [held, replies = self->host_.impl_->replies] {
                // A call the shell drops is never answered. WebKit settles a reply that is let go, so
                // the host keeps the latest of them pending, a bounded number, so a page that floods
                // such calls cannot make it grow.
                WindowHost::post([held, replies] { replies->keep(held); });
            });
        self->host_.options_.ipc_handler(std::move(request), std::move(answer));
        return TRUE;
    };
    // The part after the colons has to equal kMessageHandler, or on_message is not called.
    g_signal_connect(content, "script-message-with-reply-received::nalvo", G_CALLBACK(on_message), w);

    // The web context and the content manager can be set only at construction, so both are passed
    // to g_object_new().
    w->native_->web_view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", impl_->context,
                                                        "user-content-manager", content, nullptr));
    // The view holds its own reference to the manager by now.
    g_object_unref(content);
    WebKitSettings* settings = webkit_web_view_get_settings(w->native_->web_view);
    if (settings) w->settings_ = std::make_unique<WebKitViewSettings>(settings);

    w->on_page_load_ = options.on_page_load;
    w->allow_navigation_ = options.allow_navigation;
    w->show_load_errors_ = options.show_load_errors;
    auto on_load_changed = +[](WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
        auto* self = static_cast<Window*>(data);
        // WebKit reports a finished load after a failed one too, so failures are counted here as
        // well, and a page handler sees Failed and then Finished.
        if (event == WEBKIT_LOAD_FINISHED) ++self->loads_finished_;
        // At commit the new page takes the old one's place. window_closed() calls the same
        // observer, so it also hears when the last page goes.
        if (event == WEBKIT_LOAD_COMMITTED && self->host_.page_observer_)
            self->host_.page_observer_(self->label_);
        if (event == WEBKIT_LOAD_STARTED || event == WEBKIT_LOAD_FINISHED) {
            const char* uri = webkit_web_view_get_uri(view);
            self->tell_page_load(uri ? uri : "",
                                 event == WEBKIT_LOAD_STARTED ? PageLoad::Started : PageLoad::Finished);
        }
    };
    g_signal_connect(w->native_->web_view, "load-changed", G_CALLBACK(on_load_changed), w);
    auto on_load_failed =
        +[](WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error, gpointer data) -> gboolean {
        auto* self = static_cast<Window*>(data);
        // A load given up for another navigation, or for a refused one, has not failed.
        if (g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED) ||
            g_error_matches(error, WEBKIT_POLICY_ERROR,
                            WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE))
            return FALSE;
        self->tell_page_load(uri ? uri : "", PageLoad::Failed);
        // FALSE lets WebKit show its own error page; TRUE keeps it away.
        return self->show_load_errors_ ? FALSE : TRUE;
    };
    g_signal_connect(w->native_->web_view, "load-failed", G_CALLBACK(on_load_failed), w);
    auto on_decide_policy = +[](WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                gpointer data) -> gboolean {
        auto* self = static_cast<Window*>(data);
        // Without a filter WebKit decides on navigations itself, as it does in either case for new
        // windows and for responses.
        if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION || !self->allow_navigation_) return FALSE;
        WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
            WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
        bool allowed = false;
        try {
            allowed = self->allow_navigation_(uri ? uri : "");
        } catch (...) {
            // A filter that fails allows nothing.
        }
        if (allowed) return FALSE;  // the web view decides as it would
        // A refused load ends in the policy error that on_load_failed passes over, so no Failed is
        // reported for it.
        webkit_policy_decision_ignore(decision);
        return TRUE;
    };
    g_signal_connect(w->native_->web_view, "decide-policy", G_CALLBACK(on_decide_policy), w);

    // Pages never open windows of their own: a link for a new window is the shell's to hand off.
    auto on_create = +[](WebKitWebView*, WebKitNavigationAction*, gpointer) -> GtkWidget* { return nullptr; };
    g_signal_connect(w->native_->web_view, "create", G_CALLBACK(on_create), nullptr);
    auto on_script_dialog = +[](WebKitWebView* view, WebKitScriptDialog* dialog, gpointer) -> gboolean {
        return run_script_dialog(view, dialog) ? TRUE : FALSE;
    };
    g_signal_connect(w->native_->web_view, "script-dialog", G_CALLBACK(on_script_dialog), nullptr);

    w->native_->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(w->native_->window), options.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(w->native_->window), static_cast<int>(options.width),
                                static_cast<int>(options.height));
    // One minimum is enough to set the hint. With 400 and 0 the width is held at 400 or more, and
    // the height has no limit from here.
    if (options.min_width > 0 || options.min_height > 0) {
        GdkGeometry geometry{};
        geometry.min_width = static_cast<int>(options.min_width);
        geometry.min_height = static_cast<int>(options.min_height);
        gtk_window_set_geometry_hints(GTK_WINDOW(w->native_->window), nullptr, &geometry, GDK_HINT_MIN_SIZE);
    }
    if (options.center) gtk_window_set_position(GTK_WINDOW(w->native_->window), GTK_WIN_POS_CENTER);
    if (options.maximized) gtk_window_maximize(GTK_WINDOW(w->native_->window));
    gtk_container_add(GTK_CONTAINER(w->native_->window), GTK_WIDGET(w->native_->web_view));
    // The view is shown now, inside a toplevel that may still be hidden. Window::show() shows the
    // toplevel alone, so without this line its content would stay invisible.
    gtk_widget_show(GTK_WIDGET(w->native_->web_view));
    auto on_destroy = +[](GtkWidget*, gpointer data) {
        auto* self = static_cast<Window*>(data);
        self->host_.window_closed(self);
    };
    // The signal comes however the window ends, by the user or through Window::close(), so the
    // bookkeeping has this one entry.
    g_signal_connect(w->native_->window, "destroy", G_CALLBACK(on_destroy), w);
    if (options.visible) gtk_widget_show(w->native_->window);

    // Listed before the load starts, so code that the load sets off can find the window by its
    // label.
    windows_.push_back(std::move(window));
    if (!options.url.empty()) w->load(options.url);
    return *w;
}

// Gives null for a closed window even while window_closed() is still at work on it. If two open
// windows share a label, the first one made is found.
Window* WindowHost::window(std::string_view label) {
    for (auto& w : windows_)
        if (w->label_ == label && !w->closed_) return w.get();
    return nullptr;
}

// A snapshot: windows may open or close while a caller walks it, and the pointers stay good
// because closed windows are kept until the host goes.
std::vector<Window*> WindowHost::windows() {
    std::vector<Window*> out;
    for (auto& w : windows_)
        if (!w->closed_) out.push_back(w.get());
    return out;
}

void WindowHost::window_closed(Window* window) {
    if (window->closed_) return;
    // Set first, so an observer that looks the label up finds the window gone.
    window->closed_ = true;
    if (page_observer_) page_observer_(window->label_);
    // The wrapper borrows the view's settings, which are going with the view.
    window->settings_.reset();
    auto it =
        std::find_if(windows_.begin(), windows_.end(), [&](const auto& p) { return p.get() == window; });
    if (it != windows_.end()) {
        // Keep the object alive: GTK may still be inside a callback that holds it.
        closed_.push_back(std::move(*it));
        // The move above left a null slot, which window() and windows() would otherwise
        // dereference.
        windows_.erase(it);
    }
    // The last window to go ends run() with code 0. While only pump_until() turns the loop,
    // running_ is false and nothing is asked to stop.
    if (windows_.empty() && running_) quit(0);
}

void WindowHost::set_default_icon(const RgbaImage& image) {
    // An image whose pixels do not fit its sides is ignored: 32 by 32 in RGBA needs 32 * 32 * 4 =
    // 4096 bytes. The product is taken in size_t, as large sides would overflow an int.
    if (image.width <= 0 || image.height <= 0 ||
        image.pixels.size() != static_cast<size_t>(image.width) * static_cast<size_t>(image.height) * 4)
        return;
    // This pixbuf only borrows the caller's pixels. GTK keeps the icon after the call, so it is
    // given the copy, which owns its own.
    GdkPixbuf* pixbuf =
        gdk_pixbuf_new_from_data(image.pixels.data(), GDK_COLORSPACE_RGB, TRUE, 8, image.width, image.height,
                                 image.width * 4, nullptr, nullptr);
    GdkPixbuf* copy = gdk_pixbuf_copy(pixbuf);
    gtk_window_set_default_icon(copy);
    g_object_unref(copy);
    g_object_unref(pixbuf);
}

void WindowHost::post(std::function<void()> fn) {
    // May be called from any thread. The priority is the one ordinary events have, above that of
    // idle work, so a busy loop does not hold these calls back. They run in the order they were
    // posted.
    g_idle_add_full(G_PRIORITY_DEFAULT, run_posted, new PostedCall{std::move(fn)}, nullptr);
}

int WindowHost::run(const std::function<void()>& on_ready) {
    running_ = true;
    exit_code_ = 0;
    // Posted and not called, so it runs once the loop is turning and a quit() from inside it takes
    // effect.
    if (on_ready) post(on_ready);
    g_main_loop_run(impl_->loop);
    running_ = false;
    return exit_code_;
}

// The code is stored even when the loop is not running, but run() sets it to 0 as it starts, so a
// quit() made earlier leaves no trace.
void WindowHost::quit(int code) {
    exit_code_ = code;
    if (g_main_loop_is_running(impl_->loop)) g_main_loop_quit(impl_->loop);
}

// Turns the default main context from the calling thread, without run(), until done() holds or the
// time is up.
bool WindowHost::pump_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // An iteration sleeps until some event comes. This timer wakes it every 10 ms, so done() and
    // the deadline are looked at on an idle loop too: a limit of 50 ms ends soon after 50 ms and
    // not at the next event.
    const guint tick = g_timeout_add(
        10, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
    // Asked before the first iteration, so a condition that already holds gives true even with a
    // limit of 0.
    bool ok = done();
    while (!ok && std::chrono::steady_clock::now() < deadline) {
        g_main_context_iteration(nullptr, TRUE);
        ok = done();
    }
    g_source_remove(tick);
    return ok;
}

// Without a target the event goes to the open windows that show a local page. A target that no
// window has sends nothing and is not an error.
void WindowHost::emit_to_pages(const std::string& event, const nlohmann::json& payload,
                               std::optional<std::string> target) {
    const nlohmann::json message = {{"event", event}, {"payload", payload}};
    // The guard makes the script do nothing in a page whose bridge is not there. JSON text can
    // stand as a JavaScript expression, so the message needs no further quoting.
    const std::string script = "window.__NALVO__ && window.__NALVO__.__deliver(" + core::dump(message) + ");";
    for (Window* w : windows()) {
        if (target && w->label() != *target) continue;
        if (!is_local_origin(w->url())) continue;  // remote pages have no bridge and get no events
        // Delivery is not confirmed: a script that fails in the page leaves no sign here.
        w->evaluate(script, [](core::Result<std::string>) {});
    }
}

}  // namespace nalvo::platform
