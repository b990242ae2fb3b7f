// What the websocket tests share: a daemon started at a chosen protection level with a scripted
// model in its provider slot, stand-in tools, a connected session client, and helpers that read
// events and answer approvals.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/cancellable.hpp"
#include "core/files.hpp"
#include "core/json.hpp"
#include "core/testing/ws_client.hpp"
#include "daemon_fixture.hpp"
#include "vqn-agent/agent.hpp"
#include "vqn-agent/tool.hpp"
#include "vqn-llm/providers.hpp"

namespace vqn::daemon::testing {

using nalvo::testing::WsClient;

// One scripted model reply; `hold` keeps the call waiting until it fires (or the turn stops).
struct Scripted {
    llm::LlmReply reply;
    std::optional<nalvo::core::Trigger> hold;
};

inline Scripted say(std::string text) {
    return Scripted{llm::LlmReply{std::move(text), {}}, std::nullopt};
}
inline Scripted call_tool(std::string id, std::string name, json arguments = json::object()) {
    return Scripted{llm::LlmReply{{}, {llm::ToolCall{std::move(id), std::move(name), std::move(arguments)}}},
                    std::nullopt};
}

// Answers from a queue ("xong" once it runs dry) and keeps a copy of every conversation it was sent.
class ScriptModel final : public llm::LlmProvider {
public:
    void script(std::vector<Scripted> replies) {
        std::lock_guard lock(mutex_);
        for (auto& r : replies) replies_.push_back(std::move(r));
    }

    boost::asio::awaitable<Result<llm::LlmReply>> chat(const std::string&,
                                                       const std::vector<llm::ChatMessage>& messages,
                                                       const std::vector<llm::ToolSpec>&) const override {
        Scripted next = take(messages);
        if (next.hold) co_await next.hold->wait();
        co_return next.reply;
    }

    std::vector<std::vector<llm::ChatMessage>> seen() const {
        std::lock_guard lock(mutex_);
        return seen_;
    }
    // Calls that have reached the model so far.
    std::size_t calls() const {
        std::lock_guard lock(mutex_);
        return seen_.size();
    }

private:
    Scripted take(const std::vector<llm::ChatMessage>& messages) const {
        std::lock_guard lock(mutex_);
        seen_.push_back(messages);
        if (replies_.empty()) return say("xong");
        Scripted r = replies_.front();
        replies_.pop_front();
        return r;
    }

    mutable std::mutex mutex_;
    mutable std::deque<Scripted> replies_;
    mutable std::vector<std::vector<llm::ChatMessage>> seen_;
};

// A tool with a fixed name and risk (or the risk rule given) whose call answers with `body`.
class StandInTool final : public agent::Tool {
public:
    using Body = std::function<Result<json>(const json&)>;
    using RiskRule = std::function<agent::Risk(const json&)>;
    StandInTool(std::string name, RiskRule risk, Body body = nullptr)
        : name_(std::move(name)), risk_(std::move(risk)), body_(std::move(body)) {}

    std::string_view name() const override { return name_; }
    std::string_view description() const override { return "stand-in"; }
    json parameters() const override { return {{"type", "object"}, {"properties", json::object()}}; }
    agent::Risk risk(const json& arguments) const override { return risk_(arguments); }
    boost::asio::awaitable<Result<json>> call(json arguments) const override {
        Result<json> r = body_ ? body_(arguments) : Result<json>(json{{"ran", name_}});
        co_return r;
    }

private:
    std::string name_;
    RiskRule risk_;
    Body body_;
};

inline agent::ToolHandle stand_in(std::string name, agent::Risk risk, StandInTool::Body body = nullptr) {
    return std::make_shared<const StandInTool>(
        std::move(name), [risk](const json&) { return risk; }, std::move(body));
}

// A started daemon at `level`, its model scripted and its approvals waiting on stepped time.
struct WsDaemon {
    TestDaemon td;
    std::shared_ptr<nalvo::testing::SteppedTiming> timing = std::make_shared<nalvo::testing::SteppedTiming>();
    std::shared_ptr<ScriptModel> model = std::make_shared<ScriptModel>();

    explicit WsDaemon(int level = 3, std::string provider = std::string(kConfiguredProvider),
                      ServeOptions serve = {}) {
        const auto folder = data_folder(td.dir);
        EXPECT_TRUE(nalvo::core::create_private_dirs(folder));
        EXPECT_TRUE(
            nalvo::core::replace_file(folder / "compliance.json",
                                      R"({"level": )" + std::to_string(level) + R"(, "attestations": {}})"));
        inputs.timing = timing;
        inputs.provider = std::move(provider);
        inputs.serve = std::move(serve);
        if (!td.start(inputs)) return;
        parts().models->provider()->replace(model);
    }
    // What the daemon was started with, for a next daemon over the same folder.
    StartInputs inputs;
    const DaemonParts& parts() { return td.parts(); }
    void add_tool(agent::ToolHandle tool) { parts().agents->add_tool_for_test(std::move(tool)); }

    // The next turn calls a safe tool `calls` times, each call answering with 64 KiB and counted in
    // `ran`: a turn that fills every queue between it and a page that does not read.
    void script_large_answers(int calls, std::atomic<int>& ran) {
        const json blob = std::string(64 * 1024, 'x');
        add_tool(stand_in("probe", agent::Risk::Safe, [&ran, blob](const json&) -> Result<json> {
            ran.fetch_add(1);
            return json{{"blob", blob}};
        }));
        std::vector<llm::ToolCall> tool_calls;
        for (int i = 0; i < calls; ++i)
            tool_calls.push_back({"p" + std::to_string(i), "probe", json::object()});
        model->script({Scripted{llm::LlmReply{{}, tool_calls}, std::nullopt}});
    }

    // A session on the daemon, its hello read.
    std::unique_ptr<WsClient> connect() {
        auto client = std::make_unique<WsClient>();
        EXPECT_TRUE(client->connect(td.d().port(), "/api/ws?key=" + td.d().key()));
        auto hello = client->next_json();
        EXPECT_TRUE(hello && (*hello)["type"] == "hello");
        return client;
    }
};

inline void send(WsClient& c, const json& message) {
    EXPECT_TRUE(c.send_text(nalvo::core::dump(message)));
}
inline json error_like(std::string message) {
    return json{{"message", std::move(message)}, {"type", "error"}};
}
inline json chat(std::string text) {
    return json{{"type", "chat"}, {"text", std::move(text)}};
}

// Events until the one of `type` (included); a failure when none came.
inline std::vector<json> until(WsClient& c, const std::string& type) {
    auto events = c.until_type(type);
    EXPECT_TRUE(events) << "no " << type << " event";
    return events.value_or(std::vector<json>{});
}

// Everything the session sent before it answered a probe: since a session handles messages in
// order and writes in push order, nothing earlier can still come after the probe's answer.
inline std::vector<json> settle(WsClient& c) {
    send(c, json{{"type", "team_mode"}, {"on", false}});
    auto events = until(c, "team_mode");
    if (!events.empty()) events.pop_back();
    return events;
}

inline std::vector<std::string> types(const std::vector<json>& events) {
    std::vector<std::string> out;
    for (const auto& e : events) out.push_back(e.value("type", ""));
    return out;
}

}  // namespace vqn::daemon::testing
