// Start of the Nalvo executable against a bare WebKitGTK program with a page like ours (bare_webview
// serving the same web folder), each started afresh as a process, taking turns: from the fork to
// main (the loader and every static initialiser), from the fork to the page's first script (its
// first message on the "nalvo" channel), and the resident memory of the UI process once idle. The
// moments come from first_script_probe, preloaded into both alike. Prints each ratio with the
// spread of its rounds and the goal it checks (start to first script at most 1.05x, idle memory
// at most 1.05x; the time to main is what the first waits for).
// Run under a display:
//   xvfb-run -a -s "-screen 0 1920x1080x24" build/bench/start_bench [rounds] [idle-s] [program args...]
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/testing/temp_dir.hpp"
#include "paired_rounds.hpp"

namespace {

namespace fs = std::filesystem;

long long monotonic_ns() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec;
}

struct Start {
    double to_start_ms = 0;
    double to_main_ms = 0;
    double to_first_script_ms = 0;
    double idle_rss_kib = 0;
};

// The probe's notes: what -> CLOCK_MONOTONIC ns.
std::map<std::string, long long> read_notes(const fs::path& file) {
    std::map<std::string, long long> out;
    std::ifstream in(file);
    std::string what;
    long long when = 0;
    while (in >> what >> when) out.emplace(what, when);
    return out;
}

// The resident memory of the process, in KiB.
double resident_kib(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
    std::string key;
    while (in >> key) {
        double value = 0;
        if (key == "Rss:" && in >> value) return value;
        in.ignore(1 << 12, '\n');
    }
    return 0;
}

// Starts `argv` in a process group of its own with `env`, waits for its first page script, lets it
// idle, measures it and kills the whole group (its web processes with it).
std::optional<Start> start_once(const std::vector<std::string>& argv, std::map<std::string, std::string> env,
                                const fs::path& notes, std::chrono::seconds idle) {
    fs::remove(notes);
    env["FIRST_SCRIPT_PROBE_OUT"] = notes.string();
    std::vector<std::string> env_text;
    for (const auto& [k, v] : env) env_text.push_back(k + "=" + v);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);

    const long long forked = monotonic_ns();
    const pid_t pid = ::fork();
    if (pid < 0) return std::nullopt;
    if (pid == 0) {
        ::setpgid(0, 0);
        // What the programs print is not the benchmark's.
        const int quiet = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        ::dup2(quiet, 1);
        ::dup2(quiet, 2);
        ::execve(args[0], args.data(), envp.data());
        ::_exit(127);
    }
    ::setpgid(pid, pid);
    std::optional<Start> out;
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < limit) {
        const auto seen = read_notes(notes);
        if (seen.contains("first-script") && seen.contains("main") && seen.contains("start")) {
            out = Start{(seen.at("start") - forked) / 1e6, (seen.at("main") - forked) / 1e6,
                        (seen.at("first-script") - forked) / 1e6, 0};
            break;
        }
        if (::waitpid(pid, nullptr, WNOHANG) == pid) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (out) {
        std::this_thread::sleep_for(idle);
        out->idle_rss_kib = resident_kib(pid);
    }
    ::kill(-pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 9;
    const std::chrono::seconds idle(argc > 2 ? std::max(1, std::atoi(argv[2])) : 3);
    const char* display = std::getenv("DISPLAY");
    const char* xauthority = std::getenv("XAUTHORITY");
    if (display == nullptr) {
        std::fprintf(stderr, "no display: run under xvfb-run\n");
        return 1;
    }
    const fs::path bench_dir = fs::canonical("/proc/self/exe").parent_path();
    const std::string nalvo = (fs::path(NALVO_BINARY_DIR) / "shell" / "nalvo").string();
    const std::string bare = (bench_dir / "bare_webview").string();
    const std::string probe = (bench_dir / "libfirst_script_probe.so").string();
    const std::string web = (fs::path(NALVO_SOURCE_DIR) / "web").string();

    nalvo::testing::TempDir dir;
    auto environment = [&](const fs::path& home) {
        fs::create_directories(home);
        return std::map<std::string, std::string>{
            {"HOME", home.string()},
            {"XDG_DATA_HOME", (home / "data").string()},
            {"XDG_STATE_HOME", (home / "state").string()},
            {"XDG_CONFIG_HOME", (home / "config").string()},
            {"XDG_CACHE_HOME", (home / "cache").string()},
            {"DISPLAY", display},
            {"DBUS_SESSION_BUS_ADDRESS", "disabled:"},
            {"NO_AT_BRIDGE", "1"},
            {"PATH", "/usr/bin:/bin"},
            {"LD_PRELOAD", probe},
            {"XAUTHORITY", xauthority ? xauthority : ""},
        };
    };
    const auto ours_env = environment(dir / "nalvo");
    const auto bare_env = environment(dir / "bare");
    // Another build of the executable (or any program with its arguments) may be named to compare
    // it with the same floor.
    std::vector<std::string> ours_argv{nalvo};
    if (argc > 3) ours_argv.assign(argv + 3, argv + argc);
    const std::vector<std::string> bare_argv{bare, web, (dir / "bare" / "webview").string()};

    nalvo::bench::PairedRounds to_start, to_main, to_script, rss;
    // One start of each first, so both find their files in the page cache and their folders made.
    if (!start_once(ours_argv, ours_env, dir / "ours.notes", std::chrono::seconds(1))) {
        std::fprintf(stderr, "%s did not reach its first page script\n", ours_argv[0].c_str());
        return 1;
    }
    if (!start_once(bare_argv, bare_env, dir / "bare.notes", std::chrono::seconds(1))) {
        std::fprintf(stderr, "%s did not reach its first page script\n", bare.c_str());
        return 1;
    }
    for (int r = 0; r < rounds; ++r) {
        std::optional<Start> ours;
        std::optional<Start> theirs;
        if (r % 2 == 0) {
            ours = start_once(ours_argv, ours_env, dir / "ours.notes", idle);
            theirs = start_once(bare_argv, bare_env, dir / "bare.notes", idle);
        } else {
            theirs = start_once(bare_argv, bare_env, dir / "bare.notes", idle);
            ours = start_once(ours_argv, ours_env, dir / "ours.notes", idle);
        }
        if (!ours || !theirs) {
            std::fprintf(stderr, "%s did not reach its first page script in round %d\n",
                         (ours ? bare : ours_argv[0]).c_str(), r + 1);
            return 1;
        }
        nalvo::bench::add_round(to_start, ours->to_start_ms, theirs->to_start_ms);
        nalvo::bench::add_round(to_main, ours->to_main_ms, theirs->to_main_ms);
        nalvo::bench::add_round(to_script, ours->to_first_script_ms, theirs->to_first_script_ms);
        nalvo::bench::add_round(rss, ours->idle_rss_kib, theirs->idle_rss_kib);
    }
    std::printf("Nalvo against a bare WebKitGTK program with the same pages, %d rounds\n", rounds);
    nalvo::bench::print_paired("fork to libraries loaded and initialised", to_start, "ms", 1,
                               "none of its own (part of the time to main)");
    nalvo::bench::print_paired("fork to main", to_main, "ms", 1,
                               "none of its own (what the first script waits for)");
    nalvo::bench::print_paired("fork to first page script", to_script, "ms", 1, "<= 1.05x");
    nalvo::bench::print_paired("idle UI process, resident", rss, "MiB", 1024, "<= 1.05x");
    return 0;
}
