// Starts a program with a chosen environment, its output sent to files, and stops it (by its
// process group) when the object goes away, also when the test fails.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace nalvo::testing {

class ChildProcess {
public:
    // `env` replaces the whole environment of the child.
    ChildProcess(const std::string& program, const std::vector<std::string>& args,
                 const std::map<std::string, std::string>& env, const std::filesystem::path& output_dir);
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const { return pid_; }
    // The wait status once the child has ended within `limit`, else nothing.
    std::optional<int> wait(std::chrono::milliseconds limit);
    std::string stdout_text() const;
    std::string stderr_text() const;

private:
    pid_t pid_ = -1;
    std::optional<int> status_;
    std::filesystem::path out_, err_;
};

// The variables a child needs to find its display and nothing of the developer's own folders.
std::map<std::string, std::string> minimal_environment(const std::filesystem::path& home);

}  // namespace nalvo::testing
