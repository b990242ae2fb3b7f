// No descriptor of the program reaches a child it did not hand one to: the log, files being
// written, the client's kept connections and the test peers' listeners and connections all close
// on exec from the moment they are made.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "core/files.hpp"
#include "core/http.hpp"
#include "core/log.hpp"
#include "core/runtime.hpp"
#include "core/testing/http_probe.hpp"
#include "core/testing/inherited_descriptors.hpp"
#include "core/testing/scripted_peer.hpp"
#include "core/testing/temp_dir.hpp"
#include "core/testing/test_ca.hpp"
#include "core/testing/tls_front.hpp"

namespace {

using nalvo::core::http::Client;
using nalvo::core::http::ClientOptions;
using nalvo::core::http::Request;
using nalvo::testing::ScriptedAnswer;

std::size_t sockets_among(const std::vector<std::string>& descriptors) {
    return static_cast<std::size_t>(std::count_if(descriptors.begin(), descriptors.end(), [](const auto& d) {
        return d.find("-> socket:") != std::string::npos;
    }));
}

Request get(const std::string& url) {
    Request r;
    r.url = url;
    r.timeouts.overall = std::chrono::seconds(20);
    return r;
}

TEST(Descriptors, AChildStartedWhileTheProgramHoldsManyKeepsNone) {
    // Whatever this test process was itself given is not the program's.
    const auto given = nalvo::testing::descriptors_a_child_inherits();
    const auto before = nalvo::testing::open_descriptors();

    nalvo::testing::TempDir dir;
    ASSERT_TRUE(nalvo::core::log::start({dir / "logs", "Nalvo.log", false}).has_value());
    auto pending = nalvo::core::PendingReplacement::create(dir / "settings.json");
    ASSERT_TRUE(pending.has_value());
    nalvo::core::Runtime runtime{2};

    // A listener with connections it accepted, kept open by a client that reuses them, directly
    // and through the TLS front.
    nalvo::testing::ScriptedPeer peer;
    peer.set_fallback(ScriptedAnswer::json(200, "{}"));
    auto certificates = nalvo::testing::make_test_certificates({});
    ASSERT_TRUE(certificates.has_value()) << certificates.error().message;
    nalvo::testing::TlsFront front(peer.port(), *certificates);
    const Client client(
        ClientOptions{.reuse_connections = true, .extra_trust_anchors_pem = certificates->ca_pem});
    for (const std::string& url :
         {peer.base_url() + "/plain", "https://127.0.0.1:" + std::to_string(front.port()) + "/tls"}) {
        auto answered = client.send(get(url));
        ASSERT_TRUE(answered.has_value()) << url << ": " << answered.error().message();
        EXPECT_EQ(answered->status, 200) << url;
    }
    nalvo::testing::HttpProbe probe(peer.port());
    ASSERT_TRUE(probe.request("GET", "/probe").has_value());

    // Between exchanges: the client's connections wait in its cache, every peer connection is open.
    const auto held = nalvo::testing::open_descriptors();
    ASSERT_GE(sockets_among(held), sockets_among(before) + 8) << ::testing::PrintToString(held);
    EXPECT_EQ(nalvo::testing::descriptors_a_child_inherits(), given);
}

}  // namespace
