// A page's object-storage round trip in a real web view: it opens the real GTK file choosers (the
// test picks in them as a user would), sends the picked file to Swift through the transfer seam,
// hears its progress, and fetches it back to the path chosen in the save chooser.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <chrono>
#include <fstream>
#include <optional>

#include "core/clock.hpp"
#include "core/json.hpp"
#include "core/runtime.hpp"
#include "core/testing/temp_dir.hpp"
#include "platform/credential_store.hpp"
#include "platform/state_registry.hpp"
#include "shell/run.hpp"
#include "shell/shell_app.hpp"
#include "shell/vqns/service_session.hpp"
#include "swift_store.hpp"
#include "user_folders.hpp"

// Drives one page through pick, upload, save-pick and download, then compares the bytes that came
// back with those sent. The fixture owns the object store, the runtime and the shell, and gives
// the shell the store's transfer seam. A page command that opens a chooser is started without
// waiting, since the test must answer the dialog while the page's promise is still pending. Its
// outcome is parked on `window` and polled later. Tokens from the two pick answers carry the
// chosen files into the transfer commands.
const nalvo::shell::AssetTables& nalvo_embedded_assets();

namespace {

using namespace std::chrono_literals;
using nalvo::platform::Window;

// The open file chooser among the toplevel windows, if any.
GtkFileChooser* open_chooser() {
    GtkFileChooser* found = nullptr;
    GList* windows = gtk_window_list_toplevels();
    for (GList* w = windows; w != nullptr; w = w->next) {
        // A hidden dialog is still listed as a toplevel, so visibility is checked as well as type.
        if (GTK_IS_FILE_CHOOSER_DIALOG(w->data) && gtk_widget_get_visible(GTK_WIDGET(w->data)))
            found = GTK_FILE_CHOOSER(w->data);
    }
    // The list belongs to the caller but its widgets do not, so the returned chooser is borrowed
    // from GTK.
    g_list_free(windows);
    return found;
}

// GTK gives null while nothing is selected; that becomes an empty string, so a polling caller can
// compare at any time.
std::string chosen_filename(GtkFileChooser* chooser) {
    char* name = gtk_file_chooser_get_filename(chooser);
    std::string out = name ? name : "";
    g_free(name);
    return out;
}

class S3WindowTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A fatal failure in SetUp makes gtest skip the test body, so the body can use shell_
        // without checking that it is filled.
        ASSERT_TRUE(nalvo::platform::WindowHost::init_toolkit().has_value())
            << "these tests need a display (run under xvfb-run)";
        ASSERT_TRUE(store_.ready());
        auto states = std::make_shared<nalvo::platform::StateRegistry>();
        nalvo::shell::register_states(*states);
        nalvo::shell::ShellOptions options;
        options.assets = &nalvo_embedded_assets();
        options.csp = std::string(nalvo::shell::kContentSecurityPolicy);
        options.never_extend = {"style-src"};
        options.states = states;
        // The shell gets a plain pointer, so runtime_ has to outlive it; the member order below
        // sees to that.
        options.runtime = &runtime_;
        options.session = std::make_shared<nalvo::shell::vqns::ServiceSession>(
            nalvo::shell::vqns::ServiceSessionDeps{nalvo::core::system_clock(),
                                                   std::make_shared<nalvo::platform::MemoryCredentialStore>(),
                                                   std::nullopt,
                                                   {}});
        options.transfer_seam_for_test = store_.seam();
        shell_.emplace(std::move(options));
    }

    Window& open(const std::string& label, const std::string& url) {
        Window& w = shell_->host().create_window({label, url, "Nalvo"});
        // EXPECT rather than ASSERT, because a function that returns a reference cannot leave
        // early without a value.
        EXPECT_TRUE(pump([&] { return w.loads_finished() > 0; }, 30s)) << "page did not load: " << url;
        return w;
    }

    bool pump(const std::function<bool()>& done, std::chrono::milliseconds limit = 20s) {
        return shell_->host().pump_until(done, limit);
    }

    // Runs the body in the page and pumps the loop until its answer arrives. Answers are JSON
    // text, so a page string comes back with its quotes. A timeout or error comes back in angle
    // brackets, which matches no JSON answer and shows up in the failure message.
    std::string call(Window& w, const std::string& body) {
        std::optional<nalvo::core::Result<std::string>> result;
        w.call_async(body, [&](nalvo::core::Result<std::string> r) { result = std::move(r); });
        if (!pump([&] { return result.has_value(); }, 60s)) return "<timeout>";
        if (!*result) return "<error: " + result->error().message + ">";
        return **result;
    }

    // Starts invoke(command, args) in the page without waiting; `settled(name)` reads it later.
    void start(Window& w, const std::string& name, const std::string& command, const nlohmann::json& args) {
        // The promise is stored, not returned, so this call ends once invoke has been issued. With
        // name "__pick" the outcome lands in window.__pick_done as {ok: ...} or {err: ...}. The
        // name is pasted in as code, so it must fit an identifier, and a reused name would let
        // settled read the earlier outcome.
        call(w, "window." + name + " = window.__NALVO__.invoke(" +
                    nalvo::core::dump(nlohmann::json(command)) + ", " + nalvo::core::dump(args) +
                    ").then(function (v) { window." + name + "_done = {ok: v}; }, function (e) { window." +
                    name + "_done = {err: e}; }); return true;");
    }
    std::string settled(Window& w, const std::string& name) {
        std::string got;
        pump(
            [&] {
                // An unset variable is turned into null, which reads as "null" and means keep
                // polling. The stored outcome is not cleared, so settled can be called again for a
                // failure message.
                got = call(w, "return window." + name + "_done || null;");
                return got != "null";
            },
            60s);
        return got;
    }

    nalvo::shell::testing::UserFolders folders_;
    nalvo::shell::testing::SwiftStore store_;
    nalvo::core::Runtime runtime_{2};
    // Declared last so that it is destroyed first, while the runtime and store it was given still
    // exist.
    std::optional<nalvo::shell::ShellApp> shell_;
};

TEST_F(S3WindowTest, APageUploadsAPickedFileAndSavesItBackWhereTheUserChose) {
    nalvo::testing::TempDir dir;
    std::string content(3 << 20, '\0');
    // The low byte steps by 7 from 3: index 0 gives 3, index 36 gives 255 and index 37 wraps to 6.
    // As 7 is odd, each run of 256 bytes holds every byte value, zero included.
    for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7 + 3);
    // The temporary stream closes at the end of this statement, so the file is complete before the
    // chooser looks for it.
    std::ofstream(dir / "photo.bin", std::ios::binary) << content;

    Window& w = open("main", "index.html");
    // The listener has to be in place before the upload starts, or early progress events would be
    // missed.
    ASSERT_EQ(call(w, R"(window.__progress = [];
        await window.__NALVO__.listen("s3-progress", function (e) { window.__progress.push(e.payload); });
        return true;)"),
              "true");

    // The page asks for files; the user picks one in the chooser and confirms.
    start(w, "__pick", "s3_pick_upload", {{"title", "Upload to bucket"}});
    GtkFileChooser* chooser = nullptr;
    ASSERT_TRUE(pump([&] { return (chooser = open_chooser()) != nullptr; }));
    EXPECT_EQ(gtk_window_get_title(GTK_WINDOW(chooser)), std::string("Upload to bucket"));
    EXPECT_EQ(gtk_file_chooser_get_action(chooser), GTK_FILE_CHOOSER_ACTION_OPEN);
    gtk_file_chooser_select_filename(chooser, (dir / "photo.bin").c_str());
    // The chooser takes up a selection while the loop runs, so accepting before it reports the
    // file could answer without it.
    ASSERT_TRUE(pump([&] { return chosen_filename(chooser) == (dir / "photo.bin").string(); }));
    gtk_dialog_response(GTK_DIALOG(chooser), GTK_RESPONSE_ACCEPT);
    const auto picked = nalvo::core::parse_untrusted(settled(w, "__pick"));
    ASSERT_TRUE(picked && picked->contains("ok")) << settled(w, "__pick");
    // The open chooser answers with an array, one entry per file; the save chooser below answers
    // with a single object.
    const auto& file = (*picked)["ok"][0];
    EXPECT_EQ(file["name"], "photo.bin");
    EXPECT_EQ(file["size"], content.size());
    const std::string token = file["token"];

    start(w, "__put", "s3_upload",
          {{"transferId", "photo-up"},
           {"token", token},
           {"url", store_.presign("PUT", "window/photo.bin")},
           {"offset", 0},
           {"length", content.size()}});
    const std::string put = settled(w, "__put");
    // The ETag value itself starts with a quote mark, which JSON escapes, hence the backslash in
    // the text searched for.
    EXPECT_NE(put.find("\"etag\":\"\\\""), std::string::npos) << put;
    // Progress events travel apart from the command's answer, so the first may reach the page
    // after the upload has settled.
    EXPECT_TRUE(pump([&] { return call(w, "return window.__progress.length > 0;") == "true"; }));
    EXPECT_EQ(call(w, "return window.__progress[0].id;"), "\"photo-up\"");

    // Where it goes back: the save chooser offers the cleaned name in Downloads; the user picks a folder.
    start(w, "__save", "s3_pick_save", {{"fileName", "../photo copy.bin"}});
    ASSERT_TRUE(pump([&] { return (chooser = open_chooser()) != nullptr; }));
    EXPECT_EQ(gtk_file_chooser_get_action(chooser), GTK_FILE_CHOOSER_ACTION_SAVE);
    char* offered = gtk_file_chooser_get_current_name(chooser);
    // The page's "../photo copy.bin" must be offered as one plain name with no slash, so it cannot
    // point outside the folder.
    EXPECT_STREQ(offered, "_photo copy.bin");
    g_free(offered);
    gtk_file_chooser_set_current_folder(chooser, dir.path().c_str());
    gtk_file_chooser_set_current_name(chooser, "back.bin");
    ASSERT_TRUE(pump([&] { return chosen_filename(chooser) == (dir / "back.bin").string(); }));
    gtk_dialog_response(GTK_DIALOG(chooser), GTK_RESPONSE_ACCEPT);
    const auto saved = nalvo::core::parse_untrusted(settled(w, "__save"));
    ASSERT_TRUE(saved && saved->contains("ok")) << settled(w, "__save");
    EXPECT_EQ((*saved)["ok"]["name"], "back.bin");
    // Picking a destination only yields a token; the file must not appear until the download
    // writes it.
    EXPECT_FALSE(std::filesystem::exists(dir / "back.bin"));

    start(w, "__get", "s3_download",
          {{"transferId", "photo-down"},
           {"token", (*saved)["ok"]["token"]},
           {"url", store_.presign("GET", "window/photo.bin")}});
    const auto got = nalvo::core::parse_untrusted(settled(w, "__get"));
    ASSERT_TRUE(got && got->contains("ok")) << settled(w, "__get");
    EXPECT_EQ((*got)["ok"]["bytes"], content.size());
    EXPECT_EQ((*got)["ok"]["path"], (dir / "back.bin").string());
    // Compared inside EXPECT_TRUE because EXPECT_EQ would print both 3 MiB strings on a mismatch.
    EXPECT_TRUE(nalvo::shell::testing::read_all(dir / "back.bin") == content);
}

}  // namespace
