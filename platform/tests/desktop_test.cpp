// The file-manager hand-off against a private session bus of ours on which this test owns the
// org.freedesktop.FileManager1 name, and the file URIs it sends.
#include "platform/desktop.hpp"

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/testing/temp_dir.hpp"

// Runs a private dbus-daemon and a fake file manager on it, then checks that showing a folder
// sends the expected URI. The fake serves D-Bus calls from its own thread and main loop, and
// passes the recorded URIs to the test under a mutex. The bus must be up and its address in the
// environment before a folder is shown. Further tests cover the fall-back without a file manager
// and the encoding of file URIs.
extern char** environ;

namespace {

using nalvo::testing::ScopedEnv;
using nalvo::testing::TempDir;

// A dbus-daemon with no service folders, so nothing is ever activated, stopped by its pid.
class PrivateBus {
public:
    explicit PrivateBus(const TempDir& dir) {
        const auto config = dir / "bus.conf";
        std::ofstream(config)
            << "<busconfig><type>session</type><listen>unix:dir=" << dir.path().string()
            << "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
               "<allow send_destination=\"*\"/><allow receive_sender=\"*\"/><allow own=\"*\"/>"
               "</policy></busconfig>";
        int out[2];
        if (::pipe(out) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // The daemon prints its address on descriptor 1, which is the pipe's write end in the
        // child.
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_addclose(&actions, out[0]);
        const std::string config_arg = "--config-file=" + config.string();
        std::vector<char*> argv{const_cast<char*>("dbus-daemon"),       const_cast<char*>(config_arg.c_str()),
                                const_cast<char*>("--nofork"),          const_cast<char*>("--nopidfile"),
                                const_cast<char*>("--print-address=1"), nullptr};
        // With the pid back at -1, the destructor neither signals nor waits for a process.
        if (posix_spawnp(&pid_, "dbus-daemon", &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        // The daemon keeps its output open while it runs, so reading stops at the newline instead
        // of at end of file. The parent's write end is closed by now, so a daemon that never
        // started or exited early gives end of file and an empty address rather than a hang.
        char c;
        while (::read(out[0], &c, 1) == 1 && c != '\n') address_ += c;
        ::close(out[0]);
    }
    ~PrivateBus() {
        // The check matters because kill with -1 would signal every process the user may signal.
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    const std::string& address() const { return address_; }

private:
    pid_t pid_ = -1;
    std::string address_;
};

// Owns org.freedesktop.FileManager1 on the bus and records the URIs of every ShowFolders call.
class FakeFileManager {
public:
    // Returns once the thread has tried to take the name, whether or not it succeeded, so
    // owns_name can be read straight away.
    explicit FakeFileManager(const std::string& address) : thread_([this, address] { run(address); }) {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [this] { return ready_; });
    }
    ~FakeFileManager() {
        if (loop_) g_main_loop_quit(loop_);
        thread_.join();
    }
    bool owns_name() const { return owns_; }
    std::vector<std::string> shown() {
        std::lock_guard lock(mutex_);
        return shown_;
    }

private:
    static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                        GVariant* parameters, GDBusMethodInvocation* invocation, gpointer self) {
        auto* fm = static_cast<FakeFileManager*>(self);
        if (g_strcmp0(method, "ShowFolders") == 0) {
            GVariantIter* uris = nullptr;
            const gchar* startup = nullptr;
            // The "as" part yields an iterator that must be freed here, while "&s" borrows its
            // text from the parameters and must not be freed.
            g_variant_get(parameters, "(as&s)", &uris, &startup);
            const gchar* uri = nullptr;
            std::lock_guard lock(fm->mutex_);
            while (g_variant_iter_next(uris, "&s", &uri)) fm->shown_.emplace_back(uri);
            g_variant_iter_free(uris);
        }
        // Replying after the URIs are recorded means that a caller who waited for the reply finds
        // them in shown(). Other methods get an empty reply too.
        g_dbus_method_invocation_return_value(invocation, nullptr);
    }

    void run(const std::string& address) {
        GMainContext* context = g_main_context_new();
        // GDBus delivers an object's method calls in the context that was the thread's default at
        // registration. It is therefore pushed before the object is registered, and it is the one
        // the loop below runs.
        g_main_context_push_thread_default(context);
        loop_ = g_main_loop_new(context, FALSE);
        GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
            address.c_str(),
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, nullptr);
        GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(
            "<node><interface name='org.freedesktop.FileManager1'><method name='ShowFolders'>"
            "<arg type='as' name='URIs' direction='in'/><arg type='s' name='StartupId' direction='in'/>"
            "</method></interface></node>",
            nullptr);
        static const GDBusInterfaceVTable vtable = {on_call, nullptr, nullptr, {}};
        if (bus && node) {
            // The object is registered before the name is requested, so whoever finds the name
            // also finds the object behind it.
            g_dbus_connection_register_object(bus, "/org/freedesktop/FileManager1", node->interfaces[0],
                                              &vtable, this, nullptr, nullptr);
            GVariant* reply = g_dbus_connection_call_sync(
                bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
                g_variant_new("(su)", "org.freedesktop.FileManager1", 4u), G_VARIANT_TYPE("(u)"),
                G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
            if (reply) {
                guint32 result = 0;
                g_variant_get(reply, "(u)", &result);
                // No reply, or one other than 1, leaves the flag false.
                owns_ = result == 1;
                g_variant_unref(reply);
            }
        }
        {
            std::lock_guard lock(mutex_);
            // Set even when the connection or the name failed; otherwise the constructor would
            // wait forever.
            ready_ = true;
        }
        changed_.notify_all();
        g_main_loop_run(loop_);
        // Reached once the loop is told to quit; the connection is closed here, on the thread that
        // opened it.
        if (node) g_dbus_node_info_unref(node);
        if (bus) {
            g_dbus_connection_close_sync(bus, nullptr, nullptr);
            g_object_unref(bus);
        }
        g_main_loop_unref(loop_);
        g_main_context_pop_thread_default(context);
        g_main_context_unref(context);
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    bool ready_ = false;
    bool owns_ = false;
    std::vector<std::string> shown_;
    GMainLoop* loop_ = nullptr;
    // Declared last so that the mutex, the condition variable and the flags exist before the
    // thread starts using them.
    std::thread thread_;
};

TEST(ShowFolder, AsksTheFileManagerOnTheSessionBus) {
    TempDir dir;
    PrivateBus bus(dir);
    ASSERT_FALSE(bus.address().empty());
    ScopedEnv session("DBUS_SESSION_BUS_ADDRESS", bus.address().c_str());
    // Declared after the bus, so it is destroyed first and closes its connection while the daemon
    // still runs.
    FakeFileManager manager(bus.address());
    ASSERT_TRUE(manager.owns_name());

    // The name mixes accented letters, a space and "#". Each UTF-8 byte outside ASCII is escaped
    // by itself, so "ồ" becomes %E1%BB%93, and "#" becomes %23 so that it does not start a
    // fragment.
    const auto folder = dir / "Hồ sơ #1";
    auto shown = nalvo::platform::show_folder(folder);
    ASSERT_TRUE(shown.has_value()) << shown.error().message;
    EXPECT_EQ(manager.shown(),
              std::vector<std::string>{"file://" + dir.path().string() + "/H%E1%BB%93%20s%C6%A1%20%231"});
}

TEST(ShowFolder, WithoutAFileManagerFallsBackToTheDefaultHandler) {
    // No bus and no application database: the fall-back is tried and reports GIO's own text.
    TempDir dir;
    ScopedEnv session("DBUS_SESSION_BUS_ADDRESS", "disabled:");
    // These four point the application lookup into the temporary folder, so handlers installed on
    // the machine cannot affect the result.
    ScopedEnv data_home("XDG_DATA_HOME", (dir / "data").c_str());
    ScopedEnv data_dirs("XDG_DATA_DIRS", (dir / "none").c_str());
    ScopedEnv config_home("XDG_CONFIG_HOME", (dir / "config").c_str());
    ScopedEnv config_dirs("XDG_CONFIG_DIRS", (dir / "none").c_str());
    auto shown = nalvo::platform::show_folder(dir.path());
    ASSERT_FALSE(shown.has_value());
    EXPECT_FALSE(shown.error().message.empty());
}

TEST(FileUri, EncodesAndRefusesRelativePaths) {
    // Slashes stay as separators, while "?" is escaped because it would otherwise begin a query.
    EXPECT_EQ(nalvo::platform::file_uri("/tmp/a b/c?d").value(), "file:///tmp/a%20b/c%3Fd");
    EXPECT_FALSE(nalvo::platform::file_uri("relative/x").has_value());
}

}  // namespace
