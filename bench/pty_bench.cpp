// Terminal output from a pseudo terminal to the page's channel against its floor, forkpty and a
// read loop: both read what the same program writes (cat of a file of 80-column text lines) on a
// terminal with the same settings. The channel counts what it is sent and acknowledges it from a
// thread of its own every 64 KiB, as a page does; the terminal's flow control holds back at the
// same limit as for a page. Prints MB/s of each and their ratio in paired rounds (goal: at least
// 0.95x).
// Usage: build/bench/pty_bench [rounds] [MiB]
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <mutex>
#include <string>

#include "core/runtime.hpp"
#include "core/testing/temp_dir.hpp"
#include "paired_rounds.hpp"
#include "shell/commands/pty.hpp"

namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
constexpr std::uint64_t kAckEvery = 64 * 1024;
constexpr const char* kCat = "/bin/cat";

nalvo::core::Runtime& runtime() {
    static nalvo::core::Runtime rt(2);
    return rt;
}

// The floor: the program on a terminal of forkpty's, its output read until the terminal ends.
std::uint64_t read_on_forkpty(const std::string& file) {
    winsize size{};
    size.ws_row = 24;
    size.ws_col = 80;
    int master = -1;
    const pid_t pid = ::forkpty(&master, nullptr, nullptr, &size);
    if (pid < 0) return 0;
    if (pid == 0) {
        ::execl(kCat, "cat", file.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    std::uint64_t total = 0;
    char buffer[nalvo::shell::kPtyReadSize];
    for (;;) {
        const ssize_t n = ::read(master, buffer, sizeof buffer);
        if (n > 0) {
            total += static_cast<std::uint64_t>(n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            break;  // EIO once the program has gone and its output is read
        }
    }
    ::close(master);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return total;
}

// The page's side: counts the output, acknowledges it in 64 KiB steps from its own thread, and
// hears of the exit.
class PageChannels {
public:
    class Data final : public nalvo::shell::Channel {
    public:
        explicit Data(PageChannels& page) : page_(page) {}
        bool send_json(const nlohmann::json&) override { return true; }
        bool send_bytes(std::string_view bytes) override {
            std::lock_guard lock(page_.mutex_);
            // The acknowledging thread is woken only when it has a step to send.
            const bool step = (page_.received_ + bytes.size()) / kAckEvery != page_.received_ / kAckEvery;
            page_.received_ += bytes.size();
            if (step) page_.changed_.notify_all();
            return true;
        }

    private:
        PageChannels& page_;
    };
    class Exit final : public nalvo::shell::Channel {
    public:
        explicit Exit(PageChannels& page) : page_(page) {}
        bool send_json(const nlohmann::json&) override {
            std::lock_guard lock(page_.mutex_);
            page_.exited_ = true;
            page_.changed_.notify_all();
            return true;
        }
        bool send_bytes(std::string_view) override { return true; }

    private:
        PageChannels& page_;
    };

    // Acknowledges until the terminal has exited; gives the bytes received.
    std::uint64_t acknowledge_until_exit(const std::shared_ptr<nalvo::shell::PtyState>& state,
                                         const std::string& id) {
        std::uint64_t acked = 0;
        std::unique_lock lock(mutex_);
        for (;;) {
            changed_.wait(lock, [&] { return exited_ || received_ - acked >= kAckEvery; });
            if (exited_) return received_;
            const std::uint64_t step = received_ - acked;
            lock.unlock();
            nalvo::shell::CommandCall call;
            call.context.runtime = &runtime();
            const nalvo::shell::PtyAckArgs args{id, static_cast<std::uint32_t>(step)};
            auto task = [&]() -> asio::awaitable<void> { co_await nalvo::shell::pty_ack(call, state, args); };
            asio::co_spawn(runtime().executor(), task(), asio::use_future).get();
            acked += step;
            lock.lock();
        }
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::uint64_t received_ = 0;
    bool exited_ = false;
};

// The subject: the same program through pty_open, its output to the page's channel.
std::uint64_t read_through_terminal(const std::string& file) {
    auto state = std::make_shared<nalvo::shell::PtyState>();
    PageChannels page;
    nalvo::shell::PtyOptions options;
    options.shell_command = [file] { return nalvo::platform::ShellCommand{kCat, {file}, {}, std::nullopt}; };
    const std::string id = "bench";
    nalvo::shell::CommandCall call;
    call.context.runtime = &runtime();
    const nalvo::shell::PtyOpenArgs args{
        id, 80, 24, nalvo::shell::ChannelArg{1, std::make_shared<PageChannels::Data>(page)},
        nalvo::shell::ChannelArg{2, std::make_shared<PageChannels::Exit>(page)}};
    auto open = [&]() -> asio::awaitable<nalvo::shell::CommandAnswer> {
        co_return co_await nalvo::shell::pty_open(call, state, args, options);
    };
    const auto opened = asio::co_spawn(runtime().executor(), open(), asio::use_future).get();
    if (!opened) return 0;
    return page.acknowledge_until_exit(state, id);
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 9;
    const std::size_t mib = argc > 2 ? static_cast<std::size_t>(std::max(1, std::atoi(argv[2]))) : 64;
    nalvo::testing::TempDir dir;
    const std::string file = (dir / "output.txt").string();
    {
        std::ofstream out(file, std::ios::binary);
        std::string line;
        for (int i = 0; i < 79; ++i) line += static_cast<char>('!' + (i % 94));
        line += '\n';
        for (std::size_t written = 0; written < (mib << 20); written += line.size()) out << line;
    }

    nalvo::bench::PairedRounds result;
    std::uint64_t ours_bytes = 0;
    std::uint64_t their_bytes = 0;
    auto mb_per_s = [](std::uint64_t bytes, Clock::duration took) {
        return static_cast<double>(bytes) / 1e6 / std::chrono::duration<double>(took).count();
    };
    auto ours = [&] {
        const auto t0 = Clock::now();
        ours_bytes = read_through_terminal(file);
        return mb_per_s(ours_bytes, Clock::now() - t0);
    };
    auto theirs = [&] {
        const auto t0 = Clock::now();
        their_bytes = read_on_forkpty(file);
        return mb_per_s(their_bytes, Clock::now() - t0);
    };
    ours();
    theirs();
    for (int r = 0; r < rounds; ++r) {
        double a = 0;
        double b = 0;
        if (r % 2 == 0) {
            a = ours();
            b = theirs();
        } else {
            b = theirs();
            a = ours();
        }
        if (ours_bytes != their_bytes || ours_bytes == 0) {
            std::fprintf(stderr, "the two reads differ: %llu and %llu bytes\n",
                         static_cast<unsigned long long>(ours_bytes),
                         static_cast<unsigned long long>(their_bytes));
            return 1;
        }
        nalvo::bench::add_round(result, a, b);
    }
    std::printf("%zu MiB of text lines (%llu bytes through the terminal)\n", mib,
                static_cast<unsigned long long>(ours_bytes));
    nalvo::bench::print_paired("terminal output to the channel vs forkpty and a read loop (throughput)",
                               result, "MB/s", 1, ">= 0.95x");
    return 0;
}
