// One complete sign-in (login, then the second factor) against the loopback peer, and the work
// around one service exchange that is ours rather than the network's.
#include <benchmark/benchmark.h>

#include "core/http.hpp"
#include "core/json.hpp"
#include "core/testing/jwt.hpp"
#include "core/testing/scripted_peer.hpp"
#include "core/testing/temp_dir.hpp"
#include "platform/credential_store.hpp"
#include "shell/vqns/service_session.hpp"
#include "vqns/session.hpp"
#include "vqns/sign_in.hpp"

namespace {

namespace vqns = nalvo::shell::vqns;
using nalvo::testing::ScriptedAnswer;
using nlohmann::json;

// The answer to the first step carries no access token, only the mfaToken for the second.
const json kLoginAnswer = {{"mfaRequired", true}, {"mfaToken", "mfa-step"}, {"mfaMethods", {"totp"}}};

// The answer to the second step, used by both benchmarks: the peer serves it in one, and the other
// parses its text directly.
json mfa_answer() {
    return {
        {"accessToken", nalvo::testing::make_jwt({{"aud", "nalvo"}, {"sub", "u"}, {"email", "u@example"}})},
        {"refreshToken", "refresh"},
        {"user", {{"id", 1}, {"email", "u@example"}, {"profile", {{"name", "U"}, {"apiToken", "x"}}}}}};
}

// The peer, the session and the config are set up once; an iteration is the two POST exchanges and
// the session's work around them.
void BM_SignInWithMfa(benchmark::State& state) {
    nalvo::testing::TempDir dir;
    nalvo::testing::ScriptedPeer peer;
    peer.on("POST", "/login", ScriptedAnswer::json(200, kLoginAnswer.dump()));
    peer.on("POST", "/mfa", ScriptedAnswer::json(200, mfa_answer().dump()));
    vqns::ServiceSession session(
        vqns::ServiceSessionDeps{nalvo::core::system_clock(),
                                 std::make_shared<nalvo::platform::MemoryCredentialStore>(),
                                 dir.path(),
                                 {}});
    vqns::VqnsConfig config;
    config.iam = peer.base_url();
    config.cloud = peer.base_url();
    config.login_path = "/login";
    config.refresh_path = "/refresh";
    config.mfa_path = "/mfa";
    for (auto _ : state) {
        // The order matters: mfa_verify is given only the code, so it relies on what the login
        // just before it left in the session. Each iteration therefore begins with a fresh login.
        auto step = session.login(config, "u@example", "password", true);
        auto done = session.mfa_verify("123456", false);
        if (!step || !done) state.SkipWithError("sign-in failed");
        benchmark::DoNotOptimize(done);
    }
}
BENCHMARK(BM_SignInWithMfa)->Unit(benchmark::kMicrosecond);

// Building the request (body, header checks) and reading the answer (UTF-8 repair, JSON, the
// signed-in text and the answer record), with no socket involved.
void BM_ExchangeOverhead(benchmark::State& state) {
    // Serialised once outside the loop, so that the timing covers reading the answer and not
    // making it.
    const std::string answer_body = mfa_answer().dump();
    for (auto _ : state) {
        json body = json::object();
        body["mfaToken"] = "mfa-step";
        body["code"] = "123456";
        std::string text = nalvo::core::dump(body);
        bool ok = nalvo::core::http::header_sendable({"Authorization", "Bearer abc.def.ghi"}) &&
                  nalvo::core::http::header_sendable({"Content-Type", "application/json"});
        // From here each step feeds the next: repaired text, parsed JSON, tokens, signed-in text,
        // answer record. The parsed value is passed on by pointer and has to outlive that call.
        std::string repaired = nalvo::core::http::lossy_utf8(answer_body);
        json parsed = vqns::parse_json_or_null(repaired);
        auto tokens = vqns::extract_tokens(parsed);
        std::string signed_in = vqns::signed_in_result(tokens.access, &parsed);
        std::string out = vqns::serialize_vqns_response({200, signed_in, "rid", std::nullopt});
        // The request text and the header result feed nothing later, so each needs its own guard
        // against being optimised away; `out` stands for the whole reading chain.
        benchmark::DoNotOptimize(text);
        benchmark::DoNotOptimize(ok);
        benchmark::DoNotOptimize(out);
    }
}
BENCHMARK(BM_ExchangeOverhead);

}  // namespace
