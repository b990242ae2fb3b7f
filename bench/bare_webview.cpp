// The floor of start_bench: a bare WebKitGTK program with a page like ours. One window with one
// web view on a persistent website-data folder, the "nalvo" scheme (secure, CORS-enabled) serving
// the files of a web folder from disk, a script-message channel with replies and a small bridge
// at document start, so the same pages run their same first scripts. It answers the two calls the
// home page makes at start and nothing else, and runs until it is killed.
//
//   bare_webview <web-folder> <website-data-folder>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <string>

namespace {

// Loads one page through a custom URI scheme and answers its script calls with fixed replies. main
// hands serve the web folder and installs this script and the message handler before the load
// starts, so the first document already finds both. A page call then goes from invoke through
// postMessage to on_message, which replies with JSON text; invoke parses it and either resolves
// with value or throws error, rejecting the page's promise. Everything is driven by the GTK main
// loop. The script does nothing in subframes or where the object already exists.
constexpr const char* kBridge = R"JS((function () {
  if (window.__NALVO__ || window.top !== window) return;
  var port = window.webkit.messageHandlers.nalvo;
  function invoke(command, args) {
    return port.postMessage({ cmd: String(command), args: args === undefined ? {} : args }).then(function (text) {
      var answer = JSON.parse(text);
      if (answer.ok) return answer.value;
      throw answer.error;
    });
  }
  Object.defineProperty(window, "__NALVO__", { value: Object.freeze({ invoke: invoke }) });
})();)JS";

const char* content_type(const std::string& path) {
    const auto ends = [&](const char* ext) {
        const std::string e(ext);
        // The size test comes first because path.size() - e.size() is unsigned and would wrap for
        // a path shorter than the extension. The match is case-sensitive, so "/A.PNG" falls
        // through to application/octet-stream.
        return path.size() >= e.size() && path.compare(path.size() - e.size(), e.size(), e) == 0;
    };
    if (ends(".html")) return "text/html";
    if (ends(".js")) return "text/javascript";
    if (ends(".css")) return "text/css";
    if (ends(".svg")) return "image/svg+xml";
    if (ends(".png")) return "image/png";
    return "application/octet-stream";
}

void serve(WebKitURISchemeRequest* request, gpointer folder) {
    std::string path = webkit_uri_scheme_request_get_path(request);
    if (path.empty() || path == "/") path = "/index.html";
    gchar* bytes = nullptr;
    gsize size = 0;
    const std::string file = static_cast<const char*>(folder) + path;
    // The ".." test short-circuits, so such a path is refused before the disk is touched; it also
    // refuses a plain name like "/a..b.js". On either failure bytes stays null and there is
    // nothing to free.
    if (path.find("..") != std::string::npos || !g_file_get_contents(file.c_str(), &bytes, &size, nullptr)) {
        GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
        return;
    }
    // The stream takes over bytes and releases them with g_free, so they must not be freed here.
    GInputStream* stream = g_memory_input_stream_new_from_data(bytes, static_cast<gssize>(size), g_free);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
    webkit_uri_scheme_response_set_content_type(response, content_type(path));
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
}

// Ignores the arguments and looks only at cmd. An unknown command keeps the ok:false answer, which
// the bridge turns into a rejected promise rather than one left pending.
gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer) {
    JSCValue* command = jsc_value_object_get_property(value, "cmd");
    gchar* name = jsc_value_to_string(command);
    const std::string cmd = name ? name : "";
    g_free(name);
    g_object_unref(command);
    std::string answer = R"({"ok":false,"error":"not here"})";
    if (cmd == "get_system_language") answer = R"({"ok":true,"value":"en"})";
    if (cmd == "get_app_info") answer = R"({"ok":true,"value":{"name":"Nalvo","version":"0"}})";
    JSCValue* text = jsc_value_new_string(jsc_value_get_context(value), answer.c_str());
    webkit_script_message_reply_return_value(reply, text);
    g_object_unref(text);
    // TRUE tells WebKit that the reply has been dealt with here.
    return TRUE;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: bare_webview <web-folder> <website-data-folder>\n");
        return 2;
    }
    gtk_init(nullptr, nullptr);
    // Keeping the cache inside the data folder means a single argument decides what one run leaves
    // for the next.
    const std::string cache = std::string(argv[2]) + "/cache";
    WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
        "base-data-directory", argv[2], "base-cache-directory", cache.c_str(), nullptr);
    WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(data);
    // argv[1] is passed without a copy or a destroy function; it lives as long as the process.
    webkit_web_context_register_uri_scheme(context, "nalvo", serve, argv[1], nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    webkit_security_manager_register_uri_scheme_as_secure(security, "nalvo");
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "nalvo");

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    WebKitUserScript* script =
        webkit_user_script_new(kBridge, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
    // The name must match messageHandlers.nalvo in the bridge and the signal's detail on the next
    // line, or calls would not reach on_message.
    webkit_user_content_manager_register_script_message_handler_with_reply(content, "nalvo", nullptr);
    g_signal_connect(content, "script-message-with-reply-received::nalvo", G_CALLBACK(on_message), nullptr);

    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    // The size of the main window, centred and then maximised as it is.
    gtk_window_set_default_size(GTK_WINDOW(window), 1600, 1000);
    gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
    // Both properties can be set only at construction, hence g_object_new with the context and
    // content manager already prepared.
    auto* view = WEBKIT_WEB_VIEW(
        g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content, nullptr));
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    webkit_web_view_load_uri(view, "nalvo://app/index.html");
    gtk_window_maximize(GTK_WINDOW(window));
    gtk_widget_show_all(window);
    gtk_main();
    return 0;
}
