// A scripted model API for tests, on core's scripted HTTP peer: Anthropic Messages, OpenAI chat
// completions and model lists, scripted tool-call replies and the failures a model API can give.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <future>
#include <string>
#include <utility>

#include "core/runtime.hpp"
#include "core/testing/run_task.hpp"
#include "core/testing/scripted_peer.hpp"
#include "vqn-llm/messages.hpp"
#include "vqn-llm/providers.hpp"

namespace vqn::llm::testing {

using nalvo::testing::Hold;
using nalvo::testing::RecordedRequest;
using nalvo::testing::ScriptedAnswer;

inline constexpr const char* kOpenAiPath = "/v1/chat/completions";
inline constexpr const char* kAnthropicPath = "/v1/messages";

class ModelPeer {
public:
    ModelPeer() = default;
    explicit ModelPeer(std::string address) : peer_(std::move(address)) {}

    nalvo::testing::ScriptedPeer& peer() { return peer_; }
    // The base URL an OpenAI-compatible provider is given ("…/v1"); Anthropic takes the root.
    std::string openai_base() const { return peer_.base_url() + "/v1"; }
    std::string root() const { return peer_.base_url(); }

    void openai_answer(ScriptedAnswer a) { peer_.on("POST", kOpenAiPath, std::move(a)); }
    void anthropic_answer(ScriptedAnswer a) { peer_.on("POST", kAnthropicPath, std::move(a)); }
    void models_answer(const std::string& path, ScriptedAnswer a) { peer_.on("GET", path, std::move(a)); }

    // A chat-completions answer whose first choice carries `message`.
    void openai_message(const json& message) {
        openai_answer(
            ScriptedAnswer::json(200, json{{"choices", json::array({json{{"message", message}}})}}.dump()));
    }
    // A Messages answer with these content blocks.
    void anthropic_content(const json& blocks) {
        anthropic_answer(ScriptedAnswer::json(200, json{{"content", blocks}, {"type", "message"}}.dump()));
    }

    std::vector<RecordedRequest> requests() const { return peer_.requests(); }
    RecordedRequest last() const { return peer_.requests().back(); }

    static ScriptedAnswer error_429() {
        return ScriptedAnswer::json(429, R"({"error":{"message":"slow down"}})");
    }
    static ScriptedAnswer html_200() {
        ScriptedAnswer a;
        a.status = 200;
        a.headers.push_back({"Content-Type", "text/html"});
        a.body = "<html><body>gateway</body></html>";
        return a;
    }
    static ScriptedAnswer dropped() {
        ScriptedAnswer a;
        a.close_without_answer = true;
        return a;
    }
    // Holds the answer head until the test releases `hold`.
    static ScriptedAnswer stalled(std::shared_ptr<Hold> hold, ScriptedAnswer then) {
        then.hold_head = std::move(hold);
        return then;
    }

private:
    mutable nalvo::testing::ScriptedPeer peer_;
};

// Starts an awaitable on the tests' runtime; the future yields its result.
template <class T>
std::future<T> start(boost::asio::awaitable<T> op) {
    return nalvo::testing::start_task(std::move(op), nalvo::testing::test_runtime());
}

template <class T>
T run(boost::asio::awaitable<T> op) {
    return nalvo::testing::run_task(std::move(op), nalvo::testing::test_runtime());
}

// How the tests' providers and states reach the wire: the shared client, on the tests' runtime.
inline HttpContext test_http() {
    return HttpContext(nalvo::testing::test_runtime());
}

}  // namespace vqn::llm::testing
