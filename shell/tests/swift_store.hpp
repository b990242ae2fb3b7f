// Swift's S3 API as the s3-labelled tests reach it: the port and credentials the fixture
// (s3/peer/swift_up.sh) wrote, a TLS front with the test certificate for s3.nalvo.test, the
// transfer seam that leads that name there, and presigned URLs for keys of the test bucket.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>

#include "core/http.hpp"
#include "core/testing/presigned_url.hpp"
#include "core/testing/tls_front.hpp"
#include "s3_fixture.hpp"

namespace nalvo::shell::testing {

// KEY=VALUE lines of the file the fixture wrote; empty when it did not run.
inline std::map<std::string, std::string> swift_env() {
    const char* given = std::getenv("NALVO_SWIFT_ENV");
    const std::filesystem::path file =
        given ? std::filesystem::path(given)
              : std::filesystem::path(NALVO_BINARY_DIR) / "shell" / "swift-s3" / "s3.env";
    std::map<std::string, std::string> env;
    std::ifstream in(file);
    std::string line;
    while (std::getline(in, line)) {
        const auto eq = line.find('=');
        if (eq != std::string::npos) env[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return env;
}

class SwiftStore {
public:
    // Fails the test when the fixture has not run.
    SwiftStore() {
        env_ = swift_env();
        if (!env_.contains("S3_PORT")) {
            ADD_FAILURE() << "the Swift fixture did not run (no s3.env)";
            return;
        }
        credentials_ = {env_.at("S3_ACCESS_KEY"), env_.at("S3_SECRET_KEY"), env_.at("S3_REGION")};
        front_ = std::make_unique<nalvo::testing::TlsFront>(
            static_cast<std::uint16_t>(std::stoi(env_.at("S3_PORT"))), store_certificates());
    }

    bool ready() const { return front_ != nullptr; }
    const nalvo::testing::TlsFront& front() const { return *front_; }

    std::string host() const { return std::string(kStoreName) + ":" + std::to_string(front_->port()); }

    commands::TransferSeamForTest seam() const {
        commands::TransferSeamForTest s;
        s.resolve = {{std::string(kStoreName), front_->port(), "127.0.0.1"}};
        s.allowed_addresses = {"127.0.0.1"};
        s.extra_trust_anchor_pem = store_certificates().ca_pem;
        return s;
    }
    commands::TransferOptions options() const {
        commands::TransferOptions o;
        o.seam_for_test = seam();
        return o;
    }

    // A presigned URL for `key` in the test bucket; `signed_headers` must then be sent as given.
    std::string presign(std::string method, std::string_view key,
                        std::map<std::string, std::string> query = {},
                        std::chrono::system_clock::time_point at = std::chrono::system_clock::now(),
                        std::chrono::seconds expires = std::chrono::seconds(300),
                        std::map<std::string, std::string> signed_headers = {}) const {
        nalvo::testing::PresignRequest r;
        r.method = std::move(method);
        r.host = host();
        r.path = "/" + env_.at("S3_BUCKET") + "/" + nalvo::testing::s3_key_path(key);
        r.query = std::move(query);
        r.signed_at = at;
        r.expires = expires;
        r.signed_headers = std::move(signed_headers);
        return nalvo::testing::presign_s3_url(r, credentials_);
    }

    // What the bucket owner's own tools would send, through the same front.
    core::http::Response owner_request(std::string method, std::string url, std::string body = {}) const {
        core::http::ClientOptions o;
        o.extra_trust_anchors_pem = store_certificates().ca_pem;
        o.resolve_overrides = seam().resolve;
        core::http::Request r;
        r.method = std::move(method);
        r.url = std::move(url);
        r.body = std::move(body);
        r.timeouts.overall = std::chrono::seconds(60);
        auto answer = core::http::Client(o).send(r);
        EXPECT_TRUE(answer) << answer.error().message();
        return answer ? *answer : core::http::Response{};
    }

private:
    std::map<std::string, std::string> env_;
    nalvo::testing::S3Credentials credentials_;
    std::unique_ptr<nalvo::testing::TlsFront> front_;
};

}  // namespace nalvo::shell::testing
