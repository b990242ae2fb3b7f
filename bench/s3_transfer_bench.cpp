// Object-storage throughput: a 256 MiB PUT and GET by the transfer service and by the curl program,
// on the same presigned URLs, through the same TLS front to the same Swift, taking turns in one
// run. The GET right after the PUTs is slow for whoever goes first, so each side goes first in
// every other round (the rounds are made even). Prints MB/s of each and their ratio with the spread
// of the rounds (its floor is curl itself: it checks that transfers stay at curl's pace), and how
// much the process's resident memory grew.
// Usage: build/bench/s3_transfer_bench [rounds]   (starts Swift itself; needs python3-swift and memcached)
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "core/testing/child_process.hpp"
#include "core/testing/presigned_url.hpp"
#include "core/testing/temp_dir.hpp"
#include "core/testing/test_ca.hpp"
#include "core/testing/tls_front.hpp"
#include "core/testing/tools.hpp"
#include "paired_rounds.hpp"
#include "shell/commands/s3.hpp"

namespace {

using Clock = std::chrono::steady_clock;
// 268435456 bytes. The file written, the upload's length, the download's size check and the MB/s
// figures all rest on it, while the heading printed at the end spells out 256 MiB by hand.
constexpr std::size_t kObjectBytes = 256u << 20;
// The certificate, the signed host and both sides' address overrides use this name; they have to
// agree, or the TLS check or the signature fails.
constexpr const char* kName = "s3.nalvo.test";

// This process's resident memory in KiB, or 0 if the line is not found. atol skips the blanks
// after the six characters of "VmRSS:" and stops at the unit.
long resident_kib() {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
    }
    return 0;
}

// Runs a program to its end and gives its exit code, or -1 if it was still running after ten
// minutes or did not exit normally. The directory `out` also serves as the child's HOME.
int run(const std::string& program, const std::vector<std::string>& args, const std::filesystem::path& out) {
    std::map<std::string, std::string> env{{"PATH", "/usr/bin:/bin:/usr/sbin:/sbin"}, {"HOME", out.string()}};
    nalvo::testing::ChildProcess child(program, args, env, out);
    const auto status = child.wait(std::chrono::minutes(10));
    if (!status || !WIFEXITED(*status)) return -1;
    if (WEXITSTATUS(*status) != 0)
        std::fprintf(stderr, "%s: %s", program.c_str(), child.stderr_text().c_str());
    return WEXITSTATUS(*status);
}

// Reads KEY=value lines, splitting at the first '=' so that a value may contain more of them:
// "A=b=c" gives A the value "b=c". Lines without '=' are skipped, and a file that cannot be opened
// gives an empty map.
std::map<std::string, std::string> read_env(const std::filesystem::path& file) {
    std::map<std::string, std::string> env;
    std::ifstream in(file);
    std::string line;
    while (std::getline(in, line)) {
        const auto eq = line.find('=');
        if (eq != std::string::npos) env[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return env;
}

// Decimal megabytes per second for one whole object: 268.4 MB in 2 s gives about 134. It holds
// only for complete transfers.
double mb_per_s(std::chrono::nanoseconds took) {
    return static_cast<double>(kObjectBytes) / 1e6 / std::chrono::duration<double>(took).count();
}

}  // namespace

int main(int argc, char** argv) {
    // Even, so each side goes first as often as the other.
    const int asked = argc > 1 ? std::max(1, std::atoi(argv[1])) : 4;
    // An odd request is rounded up: 5 becomes 6, and 1 becomes 2.
    const int rounds = asked + asked % 2;
    const auto curl = nalvo::testing::find_program("curl");
    if (!curl) {
        std::fprintf(stderr, "%s\n", nalvo::testing::missing_program("curl", "curl").c_str());
        return 1;
    }
    nalvo::testing::TempDir dir;
    const std::filesystem::path swift = dir / "swift";
    const std::string up = std::string(NALVO_SOURCE_DIR) + "/shell/tests/s3/peer/swift_up.sh";
    const std::string down = std::string(NALVO_SOURCE_DIR) + "/shell/tests/s3/peer/swift_down.sh";
    std::filesystem::create_directories(dir / "logs");
    if (run("/bin/bash", {up, swift.string()}, dir / "logs") != 0) return 1;
    // Made once Swift is up, so each later return from main shuts it down. It is declared after
    // `dir` and hence destroyed before it, while the server's files and the log folder still
    // exist.
    struct Stop {
        std::string down, base;
        std::filesystem::path logs;
        ~Stop() { run("/bin/bash", {down, base}, logs); }
    } stop{down, swift.string(), dir / "logs"};

    auto env = read_env(swift / "s3.env");
    auto certs = nalvo::testing::make_test_certificates({kName});
    if (!certs) {
        std::fprintf(stderr, "%s\n", certs.error().message.c_str());
        return 1;
    }
    std::ofstream(dir / "ca.pem") << certs->ca_pem;
    nalvo::testing::TlsFront front(static_cast<std::uint16_t>(std::stoi(env.at("S3_PORT"))), *certs);
    // The port belongs in the host because the signature covers the Host header, and clients send
    // the port there when it is not the default one.
    const std::string host = std::string(kName) + ":" + std::to_string(front.port());
    const nalvo::testing::S3Credentials credentials{env.at("S3_ACCESS_KEY"), env.at("S3_SECRET_KEY"),
                                                    env.at("S3_REGION")};
    // The method is part of what is signed, so PUT and GET need a URL each. Both are signed once
    // and used in all rounds, which have to finish within the 3600 seconds.
    auto presign = [&](std::string method) {
        nalvo::testing::PresignRequest r;
        r.method = std::move(method);
        r.host = host;
        r.path = "/" + env.at("S3_BUCKET") + "/bench/object.bin";
        r.expires = std::chrono::seconds(3600);
        return nalvo::testing::presign_s3_url(r, credentials);
    };
    const std::string put_url = presign("PUT"), get_url = presign("GET");

    {
        // Writes 256 copies of a 1 MiB block whose bytes vary: byte 0 is 0 and byte 1 is 187, bits
        // 13 to 20 of the product. The inner scope closes the stream, so the file is complete on
        // disk before the first upload opens it.
        std::ofstream out(dir / "object.bin", std::ios::binary);
        std::string block(1 << 20, '\0');
        for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>((i * 2654435761u) >> 13);
        for (std::size_t i = 0; i < kObjectBytes / block.size(); ++i) out << block;
    }

    nalvo::shell::commands::TransferOptions options;
    // Gives the service what curl gets from --resolve and --cacert: the test name mapped to the
    // front on loopback, and trust in the test CA.
    options.seam_for_test.resolve = {{kName, front.port(), "127.0.0.1"}};
    options.seam_for_test.allowed_addresses = {"127.0.0.1"};
    options.seam_for_test.extra_trust_anchor_pem = certs->ca_pem;
    const nalvo::shell::commands::TransferService service(options);
    // --fail turns an HTTP error into a nonzero exit, so a refused request cannot count as a fast
    // transfer. The empty "Expect:" keeps curl from waiting for a 100-continue before it sends the
    // body. Keep "/dev/null" at index 3, because the GET replaces it there.
    const std::vector<std::string> curl_common{"-sS",       "--fail",
                                               "-o",        "/dev/null",
                                               "-H",        "Expect:",
                                               "--resolve", host + ":127.0.0.1",
                                               "--cacert",  (dir / "ca.pem").string()};

    std::vector<double> ours_put, curl_put, ours_get, curl_get;
    long rss_growth = 0;
    const long rss_start = resident_kib();
    // Passed to each of the service's transfers and left false for the whole run.
    auto flag = std::make_shared<std::atomic<bool>>(false);
    // The clock stops before memory is read again, so reading /proc stays out of the rate. A rate
    // is stored even for a failed transfer, but the failure ends the run before any figures are
    // printed.
    auto our_put = [&] {
        const long before = resident_kib();
        const auto t0 = Clock::now();
        auto put = service.upload({"bench", dir / "object.bin", put_url, {}, 0, kObjectBytes}, flag, {});
        ours_put.push_back(mb_per_s(Clock::now() - t0));
        rss_growth = std::max(rss_growth, resident_kib() - before);
        if (!put) std::fprintf(stderr, "upload failed: %s\n", put.error().message.c_str());
        return put.has_value();
    };
    auto our_get = [&] {
        const long before = resident_kib();
        const auto t0 = Clock::now();
        auto got = service.download({"bench", dir / "ours.bin", get_url}, flag, {});
        ours_get.push_back(mb_per_s(Clock::now() - t0));
        rss_growth = std::max(rss_growth, resident_kib() - before);
        if (!got) std::fprintf(stderr, "download failed: %s\n", got.error().message.c_str());
        // A download that ends without an error but short of the full size counts as failed, since
        // its rate assumes the whole object.
        return got && got->bytes == kObjectBytes;
    };
    // curl's time includes starting its process and waiting for it to exit. Its memory is not in
    // the resident figures, which cover this process alone.
    auto their_put = [&] {
        std::vector<std::string> args = curl_common;
        args.insert(args.end(), {"-T", (dir / "object.bin").string(), put_url});
        const auto t0 = Clock::now();
        const bool ok = run(*curl, args, dir / "logs") == 0;
        curl_put.push_back(mb_per_s(Clock::now() - t0));
        return ok;
    };
    auto their_get = [&] {
        std::vector<std::string> args = curl_common;
        // Writes to a real file in place of /dev/null, as the service's download does.
        args[3] = (dir / "theirs.bin").string();
        args.push_back(get_url);
        const auto t0 = Clock::now();
        const bool ok = run(*curl, args, dir / "logs") == 0;
        curl_get.push_back(mb_per_s(Clock::now() - t0));
        return ok;
    };
    // Each round swaps who goes first, so neither side always meets a store busy with the other's
    // last write.
    for (int round = 0; round < rounds; ++round) {
        // && runs the four in order and stops at the first failure. In either order each vector
        // gains one entry per round, so index r below pairs results of the same round.
        const bool ok = round % 2 == 0 ? our_put() && their_put() && our_get() && their_get()
                                       : their_put() && our_put() && their_get() && our_get();
        if (!ok) return 1;
    }

    std::printf("256 MiB through a TLS front to Swift, %d rounds, each side first in half of them\n", rounds);
    nalvo::bench::PairedRounds put, get;
    for (int r = 0; r < rounds; ++r) {
        nalvo::bench::add_round(put, ours_put[r], curl_put[r]);
        nalvo::bench::add_round(get, ours_get[r], curl_get[r]);
    }
    const std::string goal = "at curl's pace (its floor is curl)";
    nalvo::bench::print_paired("PUT vs curl (throughput)", put, "MB/s", 1, goal);
    nalvo::bench::print_paired("GET vs curl (throughput)", get, "MB/s", 1, goal);
    // The first figure is the largest rise across a single transfer, never below 0; the second
    // compares the end of the run with its start and may be negative.
    std::printf("resident growth during one transfer: at most %ld KiB (whole run: %ld KiB)\n", rss_growth,
                resident_kib() - rss_start);
    return 0;
}
