// The updater's download and signature check of a 100 MiB release from a loopback TLS host,
// against the curl program fetching the same file followed by `minisign -V` on it, taking turns in
// one run. Prints the median time of each and the ratio.
// Usage: build/bench/update_install_bench [rounds]   (needs minisign, curl and openssl)
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "core/codec.hpp"
#include "core/testing/child_process.hpp"
#include "core/testing/scripted_peer.hpp"
#include "core/testing/temp_dir.hpp"
#include "core/testing/test_ca.hpp"
#include "core/testing/tools.hpp"
#include "platform/identity.hpp"
#include "shell/commands/update/updater.hpp"

namespace {

using Clock = std::chrono::steady_clock;
// Prepares a signed release file and a TLS host in a temporary directory, then times the updater
// and the two external programs in alternation, each reading the same URL. Both sides trust the
// one generated CA and check against the one minisign key, so the keys, certificates and signature
// must exist before the first round. Any failed step ends the program with status 1 and no
// figures.
constexpr std::size_t kReleaseBytes = 100u << 20;

// Returns the exit status, or -1 when the child did not finish within ten minutes or ended without
// a normal exit. HOME points to the given directory, so the tools do not pick up the user's own
// settings.
int run(const std::string& program, const std::vector<std::string>& args, const std::filesystem::path& out) {
    nalvo::testing::ChildProcess child(program, args, {{"PATH", "/usr/bin:/bin"}, {"HOME", out.string()}},
                                       out);
    const auto status = child.wait(std::chrono::minutes(10));
    if (!status || !WIFEXITED(*status)) return -1;
    if (WEXITSTATUS(*status) != 0)
        std::fprintf(stderr, "%s: %s", program.c_str(), child.stderr_text().c_str());
    return WEXITSTATUS(*status);
}

// A file that cannot be opened gives an empty string, not an error.
std::string read_all(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Takes a copy because sorting reorders it. The list must not be empty; an even count gives the
// upper middle value, index 2 of 4.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    // Text that is not a number reads as 0 and is raised to 1, so the medians have at least one
    // sample.
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    const auto minisign = nalvo::testing::find_program("minisign");
    const auto curl = nalvo::testing::find_program("curl");
    if (!minisign || !curl) {
        std::fprintf(stderr, "needs minisign and curl\n");
        return 1;
    }
    nalvo::testing::TempDir dir;
    auto certs = nalvo::testing::make_test_certificates({"localhost"});
    if (!certs) {
        std::fprintf(stderr, "%s\n", certs.error().message.c_str());
        return 1;
    }
    // The temporary stream closes at the end of the statement, so the file is complete before curl
    // opens it.
    std::ofstream(dir / "ca.pem") << certs->ca_pem;

    std::string release(kReleaseBytes, '\0');
    // Fills the release with a repeatable pattern: byte 1 is 2654435761 >> 13 = 324027, whose low
    // eight bits are 187.
    for (std::size_t i = 0; i < release.size(); ++i) release[i] = static_cast<char>((i * 2654435761u) >> 13);
    std::ofstream(dir / "release", std::ios::binary) << release;
    // -W makes a key without a password, so no prompt stops the run. Signing starts only if key
    // generation succeeded, and leaves release.minisig beside the file.
    if (run(*minisign, {"-G", "-W", "-p", (dir / "key.pub").string(), "-s", (dir / "key.sec").string()},
            dir.path()) != 0 ||
        run(*minisign,
            {"-S", "-s", (dir / "key.sec").string(), "-m", (dir / "release").string(), "-t",
             "version:1.0.70"},
            dir.path()) != 0)
        return 1;
    const std::string signature = read_all(dir / "release.minisig");

    nalvo::testing::ScriptedPeer host(nalvo::testing::PeerOptions{"127.0.0.1", *certs});
    host.on("GET", "/release", nalvo::testing::ScriptedAnswer{.status = 200, .body = release});
    const std::string url = host.base_url() + "/release";

    nalvo::shell::UpdaterSettings settings{nalvo::core::codec::base64_encode(read_all(dir / "key.pub")),
                                           {host.base_url() + "/latest.json"}};
    nalvo::shell::commands::update::UpdaterOptions options;
    options.extra_trust_anchor_pem_for_test = certs->ca_pem;
    auto updater = nalvo::shell::commands::update::Updater::create(settings, "1.0.68", options);
    if (!updater) return 1;
    // The offer is filled by hand, as the host scripts no latest.json. Its version matches the one
    // in the signature's trusted comment.
    nalvo::shell::commands::update::Release offered;
    offered.version = "1.0.70";
    offered.url = url;
    offered.signature = nalvo::core::codec::base64_encode(signature);

    std::vector<double> ours, theirs;
    for (int r = 0; r < rounds; ++r) {
        auto start = Clock::now();
        auto verified = updater->download_and_verify(offered, {}, {});
        // The clock stops before the result is checked.
        ours.push_back(std::chrono::duration<double>(Clock::now() - start).count());
        if (!verified || verified->bytes.size() != kReleaseBytes) {
            std::fprintf(stderr, "updater: %s\n", verified ? "short" : verified.error().message.c_str());
            return 1;
        }

        const auto fetched = dir / "fetched";
        start = Clock::now();
        const int got = run(
            *curl, {"-sS", "--cacert", (dir / "ca.pem").string(), "-o", fetched.string(), url}, dir.path());
        // -x names the signature because minisign would otherwise look for fetched.minisig. This
        // side's time includes starting two processes and writing the download to disk.
        const int ok = run(*minisign,
                           {"-V", "-q", "-p", (dir / "key.pub").string(), "-m", fetched.string(), "-x",
                            (dir / "release.minisig").string()},
                           dir.path());
        theirs.push_back(std::chrono::duration<double>(Clock::now() - start).count());
        // Removed after the clock has stopped, so each round's curl creates the file anew.
        std::filesystem::remove(fetched);
        if (got != 0 || ok != 0) return 1;
    }
    const double a = median(ours), b = median(theirs);
    std::printf("100 MiB release, %d rounds, median seconds\n", rounds);
    std::printf("%-24s %8.3f\n", "updater download+verify", a);
    std::printf("%-24s %8.3f\n", "curl + minisign -V", b);
    // This is the ratio of the two medians, not a median of per-round ratios. Missing the goal
    // does not change the exit status.
    std::printf("%-24s %8.2fx (goal <= 1.1x)\n", "ratio", a / b);
    return 0;
}
