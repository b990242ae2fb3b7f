// Sign in and list the project's networks and servers, as whole processes: our client against the
// OpenStack command-line client (both commands in one of its interactive sessions), same services,
// same run. Run through bench/openstack_cli_bench.sh, which starts the services and installs the
// command-line client.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

extern char** environ;

namespace {

std::map<std::string, std::string> services_env() {
    std::map<std::string, std::string> env;
    const char* file = std::getenv("NALVO_OPENSTACK_ENV");
    if (!file) return env;
    std::ifstream in(file);
    std::string line;
    while (std::getline(in, line)) {
        auto eq = line.find('=');
        if (eq != std::string::npos) env[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return env;
}

// Runs `argv` with the user alice's OS_* variables and `input` on its standard input; its exit status.
int run_process(const std::vector<std::string>& args, const std::string& input_file,
                const std::string& output_file) {
    static const auto env = services_env();
    std::vector<std::string> vars = {"PATH=/usr/bin:/bin",
                                     "HOME=/tmp",
                                     "OS_AUTH_URL=" + env.at("OS_AUTH_URL"),
                                     "OS_USERNAME=" + env.at("OS_USERNAME"),
                                     "OS_PASSWORD=" + env.at("OS_PASSWORD"),
                                     "OS_PROJECT_NAME=" + env.at("OS_PROJECT_NAME"),
                                     "OS_USER_DOMAIN_NAME=Default",
                                     "OS_PROJECT_DOMAIN_NAME=Default",
                                     "OS_REGION_NAME=" + env.at("OS_REGION_NAME"),
                                     "OS_IDENTITY_API_VERSION=3"};
    std::vector<char*> envp, argv;
    for (auto& v : vars) envp.push_back(v.data());
    envp.push_back(nullptr);
    std::vector<std::string> copy = args;
    for (auto& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, input_file.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, output_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return -1;
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void run_each(benchmark::State& state, const std::vector<std::string>& args, const std::string& input) {
    if (services_env().empty()) {
        state.SkipWithError("NALVO_OPENSTACK_ENV names no services file");
        return;
    }
    if (access(args[0].c_str(), X_OK) != 0) {
        state.SkipWithError(("not installed: " + args[0]).c_str());
        return;
    }
    const std::string output = "/tmp/nalvo-bench-output-" + std::to_string(getpid());
    for (auto _ : state) {
        if (run_process(args, input, output) != 0) {
            state.SkipWithError("the process failed");
            break;
        }
    }
    // The command-line client's interactive session exits 0 even when its commands fail; a run
    // that printed no listing (the script made a network first) did not do the work.
    std::ifstream printed(output);
    std::string text((std::istreambuf_iterator<char>(printed)), std::istreambuf_iterator<char>());
    std::remove(output.c_str());
    if (text.find("bench-net") == std::string::npos && text.find("networks") == std::string::npos)
        state.SkipWithError("the process printed no networks");
}

void BM_NalvoClient(benchmark::State& state) {
    run_each(state, {NALVO_BINARY_DIR "/bench/openstack_list"}, "/dev/null");
}

void BM_OpenStackCli(benchmark::State& state) {
    static const std::string commands = [] {
        std::string path = "/tmp/nalvo-osc-commands-" + std::to_string(getpid());
        std::ofstream(path) << "network list\nserver list\n";
        return path;
    }();
    run_each(state, {"/usr/bin/openstack"}, commands);
    std::remove(commands.c_str());
}

BENCHMARK(BM_NalvoClient)->Unit(benchmark::kMillisecond)->Iterations(10)->UseRealTime();
BENCHMARK(BM_OpenStackCli)->Unit(benchmark::kMillisecond)->Iterations(10)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
