// Helpers for checking the credential files with the real tools (openssl, kubectl): running a
// command, writing a file for it, and a throw-away self-signed P-256 certificate.
#pragma once

#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "core/testing/temp_dir.hpp"
#include "user_folders.hpp"

namespace credential_test {

struct ToolRun {
    int exit = -1;
    std::string output;  // stdout and stderr together
};

inline ToolRun run_tool(const std::string& command) {
    ToolRun r;
    FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
    if (pipe == nullptr) return r;
    std::array<char, 4096> buf{};
    std::size_t n = 0;
    while ((n = std::fread(buf.data(), 1, buf.size(), pipe)) > 0) r.output.append(buf.data(), n);
    const int status = ::pclose(pipe);
    r.exit = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

inline void write_text(const std::filesystem::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

// A self-signed certificate and its key, made once per test run.
struct TestCertificate {
    std::string pem;
    std::filesystem::path key_file;
};

inline const TestCertificate& test_certificate() {
    static nalvo::testing::TempDir dir;
    static const TestCertificate cert = [] {
        const auto key = dir.path() / "ca-key.pem";
        const auto crt = dir.path() / "ca.pem";
        run_tool(
            "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=test-ca -days 2 "
            "-keyout '" +
            key.string() + "' -out '" + crt.string() + "'");
        return TestCertificate{nalvo::shell::testing::read_all(crt), key};
    }();
    return cert;
}

inline std::string quoted(const std::filesystem::path& p) {
    return "'" + p.string() + "'";
}

}  // namespace credential_test
