// Reads a child's descriptor table from /proc once the child sleeps.
#include "core/testing/inherited_descriptors.hpp"

#include <dirent.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

extern char** environ;

namespace nalvo::testing {
namespace {

std::vector<std::string> descriptors_of(const std::string& pid) {
    std::vector<std::string> out;
    const std::string folder = "/proc/" + pid + "/fd";
    DIR* dir = ::opendir(folder.c_str());
    if (dir == nullptr) return {"cannot read " + folder};
    const int own = ::dirfd(dir);
    while (const dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (name == "." || name == "..") continue;
        const int fd = std::atoi(name.c_str());
        if (fd <= 2 || (pid == "self" && fd == own)) continue;
        char target[512] = {};
        const ssize_t n = ::readlink((folder + "/" + name).c_str(), target, sizeof target - 1);
        out.push_back(name + " -> " + (n > 0 ? std::string(target, static_cast<std::size_t>(n)) : "?"));
    }
    ::closedir(dir);
    std::sort(out.begin(), out.end());
    return out;
}

// Waits until the child is in its sleep: before that its own start (the loader opening its
// libraries) holds descriptors of its own for a moment.
void wait_until_asleep(pid_t pid) {
    const std::string wchan = "/proc/" + std::to_string(pid) + "/wchan";
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < give_up) {
        std::ifstream in(wchan);
        std::string where;
        // A kernel that hides wait channels shows "0": then there is nothing to wait for.
        if (!(in >> where) || where == "0" || where.find("nanosleep") != std::string::npos) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

}  // namespace

std::vector<std::string> descriptors_a_child_inherits() {
    char program[] = "/bin/sleep";
    char seconds[] = "30";
    char* argv[] = {program, seconds, nullptr};
    pid_t pid = -1;
    // posix_spawn returns once the child has replaced its image: close-on-exec has done its work.
    if (::posix_spawn(&pid, program, nullptr, nullptr, argv, environ) != 0) return {"cannot start a child"};
    wait_until_asleep(pid);
    auto held = descriptors_of(std::to_string(pid));
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return held;
}

std::vector<std::string> open_descriptors() {
    return descriptors_of("self");
}

}  // namespace nalvo::testing
