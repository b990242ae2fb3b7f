// GTK file choosers, shown without a nested loop: the main thread opens the chooser and its
// response handler hands the answer to the thread that asked, which waits on a condition.
#include "platform/file_dialogs.hpp"

#include <gtk/gtk.h>

#include <condition_variable>
#include <mutex>

#include "platform/window_host.hpp"

namespace nalvo::platform {
namespace {

// One chooser's answer, shared by the asking thread and the main thread's response handler.
template <class T>
struct Answer {
    // Guards `value`, which is written on the main thread and read on the asking one.
    std::mutex mutex;
    std::condition_variable cv;
    // Empty means no answer yet. A cancelled chooser still sets a value: an empty list for open, a
    // successful result holding no path for save.
    std::optional<T> value;

    // The first answer counts; a chooser answers once, but nothing here relies on it.
    void set(T v) {
        {
            std::lock_guard lock(mutex);
            if (value) return;
            value = std::move(v);
        }
        // Notified after the lock is released, so the woken thread does not run straight into a
        // held mutex.
        cv.notify_all();
    }
    T wait() {
        std::unique_lock lock(mutex);
        // The predicate covers an answer that came before the wait began as well as spurious
        // wakeups. There is no timeout: the thread stays here until the chooser is answered.
        cv.wait(lock, [&] { return value.has_value(); });
        // Moves the answer out but leaves the optional engaged, so a second wait would return a
        // moved-from value. Call it once per Answer.
        return std::move(*value);
    }
};

// True for the thread that currently owns the default context, which is the one running the main
// loop.
bool on_main_thread() {
    return g_main_context_is_owner(g_main_context_default()) != FALSE;
}

// Gives nothing for a null file or one without a local path, such as some remote locations. The
// caller keeps its reference to `file`.
std::optional<std::filesystem::path> local_path(GFile* file) {
    char* path = file != nullptr ? g_file_get_path(file) : nullptr;
    if (path == nullptr) return std::nullopt;
    std::filesystem::path out(path);
    g_free(path);
    return out;
}

using OpenAnswer = Answer<std::vector<ChosenEntry>>;
using SaveAnswer = Answer<core::Result<std::optional<std::filesystem::path>>>;

void on_open_response(GtkDialog* dialog, gint response, gpointer user) {
    auto* answer = static_cast<std::shared_ptr<OpenAnswer>*>(user);
    std::vector<ChosenEntry> entries;
    if (response == GTK_RESPONSE_ACCEPT) {
        GSList* files = gtk_file_chooser_get_files(GTK_FILE_CHOOSER(dialog));
        // A file without a local path still gets an entry, made from nullopt. Three chosen files
        // with one of them remote give three entries, so the caller can tell that one was
        // unusable.
        for (GSList* f = files; f != nullptr; f = f->next) entries.push_back(local_path(G_FILE(f->data)));
        // The chooser hands over both the list and a reference to each file in it.
        g_slist_free_full(files, g_object_unref);
    }
    (*answer)->set(std::move(entries));
    // Destroying the dialog disconnects this handler and so releases the data behind `answer`; the
    // answer has to be set before that.
    gtk_widget_destroy(GTK_WIDGET(dialog));
}

// Keeps three outcomes apart: a path when one was accepted, success without a path when the user
// backed out, and InvalidInput when the accepted file has no local path.
void on_save_response(GtkDialog* dialog, gint response, gpointer user) {
    auto* answer = static_cast<std::shared_ptr<SaveAnswer>*>(user);
    core::Result<std::optional<std::filesystem::path>> result{std::nullopt};
    if (response == GTK_RESPONSE_ACCEPT) {
        GFile* file = gtk_file_chooser_get_file(GTK_FILE_CHOOSER(dialog));
        auto path = local_path(file);
        if (file != nullptr) g_object_unref(file);
        if (path)
            result = std::optional<std::filesystem::path>(std::move(*path));
        else
            result = core::fail(core::Code::InvalidInput, std::string(kNotALocalFile));
    }
    (*answer)->set(std::move(result));
    gtk_widget_destroy(GTK_WIDGET(dialog));
}

// Connects `handler` with the answer as its data; the data goes when the handler does.
template <class A>
void on_response(GtkWidget* dialog, void (*handler)(GtkDialog*, gint, gpointer),
                 const std::shared_ptr<A>& answer) {
    // A C callback carries one raw pointer, so the shared pointer itself is copied to the heap.
    // That copy keeps the Answer alive for the handler, and the destroy notifier deletes it.
    g_signal_connect_data(
        dialog, "response", G_CALLBACK(handler), new std::shared_ptr<A>(answer),
        [](gpointer data, GClosure*) { delete static_cast<std::shared_ptr<A>*>(data); }, GConnectFlags(0));
}

GtkWidget* new_chooser(const std::optional<std::string>& title, GtkFileChooserAction action,
                       const char* accept_label) {
    // Closing the window gives a response other than ACCEPT, so the handlers treat it like Cancel.
    // The last null ends the list of buttons.
    return gtk_file_chooser_dialog_new(title ? title->c_str() : nullptr, nullptr, action, "_Cancel",
                                       GTK_RESPONSE_CANCEL, accept_label, GTK_RESPONSE_ACCEPT, nullptr);
}

// Both methods follow one path: make an Answer, post the building of the chooser to the main
// thread, then block until the response handler fills the Answer in.
class GtkFileDialogs final : public FileDialogs {
public:
    core::Result<std::vector<ChosenEntry>> open_files(const OpenFilesRequest& request) override {
        // Waiting on the main thread would block the very loop that has to show the chooser and
        // deliver its response, so the call is refused up front.
        if (on_main_thread()) return core::fail(std::string(kDialogOnMainThread));
        auto answer = std::make_shared<OpenAnswer>();
        WindowHost::post([request, answer] {
            GtkWidget* dialog = new_chooser(request.title, GTK_FILE_CHOOSER_ACTION_OPEN, "_Open");
            gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(dialog), TRUE);
            // Connected before the dialog is shown, so no response can come without a handler.
            on_response(dialog, &on_open_response, answer);
            gtk_widget_show(dialog);
        });
        return answer->wait();
    }

    core::Result<std::optional<std::filesystem::path>> save_file(const SaveFileRequest& request) override {
        if (on_main_thread()) return core::fail(std::string(kDialogOnMainThread));
        auto answer = std::make_shared<SaveAnswer>();
        WindowHost::post([request, answer] {
            GtkWidget* dialog = new_chooser(request.title, GTK_FILE_CHOOSER_ACTION_SAVE, "_Save");
            auto* chooser = GTK_FILE_CHOOSER(dialog);
            // With this set, accepting an existing file's name asks the user first, and ACCEPT
            // arrives once they agree to replace it.
            gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
            if (request.start_folder)
                gtk_file_chooser_set_current_folder(chooser, request.start_folder->c_str());
            gtk_file_chooser_set_current_name(chooser, request.default_name.c_str());
            on_response(dialog, &on_save_response, answer);
            gtk_widget_show(dialog);
        });
        return answer->wait();
    }
};

}  // namespace

std::unique_ptr<FileDialogs> make_gtk_file_dialogs() {
    return std::make_unique<GtkFileDialogs>();
}

}  // namespace nalvo::platform
