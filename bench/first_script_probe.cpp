// Preloaded (LD_PRELOAD) into a program whose start start_bench times, the same way into Nalvo and
// into the bare WebKitGTK program: it notes when the C library starts the program (every library
// loaded and initialised), when main is called (after the program's own static initialisers) and
// when the page's first message reaches the handler of the "nalvo" script-message
// channel (the first page script has run). Each note is a line "<what> <CLOCK_MONOTONIC ns>" in
// the file named by FIRST_SCRIPT_PROBE_OUT.
#include <dlfcn.h>
#include <fcntl.h>
#include <glib-object.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

namespace {

std::string notes_path;  // taken from the environment before main

void note(const char* what) {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    if (notes_path.empty()) return;
    const char* path = notes_path.c_str();
    const int fd = ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) return;
    char line[96];
    const int n = std::snprintf(line, sizeof line, "%s %lld\n", what,
                                static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec);
    if (n > 0) (void)!::write(fd, line, static_cast<size_t>(n));
    ::close(fd);
}

using Main = int (*)(int, char**, char**);
Main real_main = nullptr;

int noted_main(int argc, char** argv, char** envp) {
    note("main");
    return real_main(argc, argv, envp);
}

// The handler the program connected, called after the first message is noted.
struct Wrapped {
    GCallback handler;
    gpointer data;
};
std::atomic<bool> first_seen{false};

gboolean on_first_message(GObject* manager, gpointer value, gpointer reply, gpointer data) {
    if (!first_seen.exchange(true)) note("first-script");
    auto* wrapped = static_cast<Wrapped*>(data);
    using Handler = gboolean (*)(GObject*, gpointer, gpointer, gpointer);
    return reinterpret_cast<Handler>(wrapped->handler)(manager, value, reply, wrapped->data);
}

constexpr const char* kChannelSignal = "script-message-with-reply-received::nalvo";

}  // namespace

extern "C" {

int __libc_start_main(Main main, int argc, char** argv, void (*init)(), void (*fini)(), void (*rtld_fini)(),
                      void* stack_end) {
    using Start = int (*)(Main, int, char**, void (*)(), void (*)(), void (*)(), void*);
    auto real_start = reinterpret_cast<Start>(::dlsym(RTLD_NEXT, "__libc_start_main"));
    real_main = main;
    // The program's own children (the web processes) start without the probe.
    if (const char* path = std::getenv("FIRST_SCRIPT_PROBE_OUT")) notes_path = path;
    ::unsetenv("FIRST_SCRIPT_PROBE_OUT");
    ::unsetenv("LD_PRELOAD");
    note("start");  // every library is loaded, relocated and initialised; the program's own
                    // static initialisers come next
    return real_start(noted_main, argc, argv, init, fini, rtld_fini, stack_end);
}

gulong g_signal_connect_data(gpointer instance, const gchar* detailed_signal, GCallback c_handler,
                             gpointer data, GClosureNotify destroy_data, GConnectFlags connect_flags) {
    using Connect = gulong (*)(gpointer, const gchar*, GCallback, gpointer, GClosureNotify, GConnectFlags);
    static auto real_connect = reinterpret_cast<Connect>(::dlsym(RTLD_NEXT, "g_signal_connect_data"));
    if (detailed_signal != nullptr && std::strcmp(detailed_signal, kChannelSignal) == 0 &&
        destroy_data == nullptr && connect_flags == 0) {
        // Kept for the life of the process: a window's handler is connected once.
        auto* wrapped = new Wrapped{c_handler, data};
        return real_connect(instance, detailed_signal, G_CALLBACK(on_first_message), wrapped, nullptr,
                            connect_flags);
    }
    return real_connect(instance, detailed_signal, c_handler, data, destroy_data, connect_flags);
}

}  // extern "C"
