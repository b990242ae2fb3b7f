// What the dispatcher itself costs per call: name lookup, state look-up, argument decoding and the
// answer, for at-once commands, the decline of an unknown name, and the hand-off of a task. Ends
// with the at-once call against its floor (a bare lookup of the name in a hash map, the argument's
// text read from the payload and the reply), both with their request and reply built alike, in
// paired rounds (goal: at most 1.5x).
#include <benchmark/benchmark.h>

#include <atomic>
#include <memory>
#include <unordered_map>

#include "core/runtime.hpp"
#include "core/testing/scripted_peer.hpp"
#include "paired_rounds.hpp"
#include "platform/credential_store.hpp"
#include "platform/file_dialogs.hpp"
#include "platform/window_ops.hpp"
#include "shell/command_families.hpp"
#include "shell/commands/s3.hpp"
#include "shell/commands/update.hpp"
#include "shell/dispatcher.hpp"
#include "shell/ipc_entry.hpp"

namespace {

using nlohmann::json;

// The timed commands open no window.
class NoWindows final : public nalvo::platform::WindowOps {
public:
    nalvo::core::Result<void> create(const nalvo::platform::WindowOptions&) override {
        return nalvo::core::fail(nalvo::core::Code::Unavailable, "no window host");
    }
    void post(std::function<void()>) override {}
    nalvo::core::Result<void> load(std::string_view, const std::string&) override {
        return nalvo::core::fail(nalvo::core::Code::NotFound, "window not found");
    }
    nalvo::core::Result<void> evaluate(std::string_view, const std::string&) override {
        return nalvo::core::fail(nalvo::core::Code::NotFound, "window not found");
    }
};

struct Fixture {
    std::shared_ptr<nalvo::platform::StateRegistry> states =
        std::make_shared<nalvo::platform::StateRegistry>();
    nalvo::core::Runtime runtime{2};
    std::unique_ptr<nalvo::shell::Dispatcher> dispatcher;

    Fixture() {
        states->manage(std::make_shared<nalvo::shell::UpdateState>(),
                       std::string(nalvo::shell::kUpdateState.name));
        states->manage(std::make_shared<nalvo::shell::PtyState>(), std::string(nalvo::shell::kPtyState.name));
        states->manage(std::make_shared<nalvo::shell::S3State>(), std::string(nalvo::shell::kS3State.name));
        nalvo::shell::CommandContext context;
        context.states = states;
        context.runtime = &runtime;
        // Every family as start-up installs it; the timed commands reach neither the service nor a
        // chooser.
        nalvo::shell::CommandDeps deps;
        deps.session = std::make_shared<nalvo::shell::vqns::ServiceSession>(
            nalvo::shell::vqns::ServiceSessionDeps{std::make_shared<nalvo::testing::ManualClock>(),
                                                   std::make_shared<nalvo::platform::MemoryCredentialStore>(),
                                                   std::nullopt,
                                                   {}});
        deps.s3.dialogs = nalvo::platform::make_gtk_file_dialogs();
        deps.s3.transfers = std::make_shared<const nalvo::shell::commands::TransferService>();
        deps.console.windows = std::make_shared<NoWindows>();
        dispatcher = std::make_unique<nalvo::shell::Dispatcher>(context, nalvo::shell::all_commands(deps));
    }
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

nalvo::platform::IpcRequest request(std::string command, json args) {
    nalvo::platform::IpcRequest r;
    r.command = std::move(command);
    r.payload = std::move(args);
    r.caller = {"main", "main", "nalvo://app/index.html"};
    return r;
}

nalvo::platform::IpcReply counting_reply(std::atomic<long>& answers) {
    return nalvo::platform::IpcReply([&answers](bool, nlohmann::ordered_json) { answers.fetch_add(1); });
}

// Each timed call includes building its request and reply (pausing the timer costs more than the
// dispatch itself); BM_BuildRequestOnly measures that part alone, to subtract.
void run_at_once(benchmark::State& state, const char* command, const json& args) {
    auto& f = fixture();
    std::atomic<long> answers{0};
    for (auto _ : state) {
        benchmark::DoNotOptimize(
            f.dispatcher->invoke_handler(request(command, args), counting_reply(answers)));
    }
    state.counters["answers"] = static_cast<double>(answers.load());
}

void BM_BuildRequestOnly(benchmark::State& state) {
    std::atomic<long> answers{0};
    const json args{{"token", "tok-123"}};
    for (auto _ : state) {
        auto r = request("s3_forget", args);
        auto reply = counting_reply(answers);
        benchmark::DoNotOptimize(r);
        benchmark::DoNotOptimize(reply);
    }
}

void BM_S3Forget(benchmark::State& state) {
    run_at_once(state, "s3_forget", json{{"token", "tok-123"}});
}
void BM_S3CancelLastInTableOrder(benchmark::State& state) {
    run_at_once(state, "s3_cancel", json{{"transferId", "transfer-1"}});
}
void BM_UpdateStatus(benchmark::State& state) {
    run_at_once(state, "update_status", json::object());
}
void BM_ArgumentError(benchmark::State& state) {
    run_at_once(state, "save_download", json{{"fileName", 5}, {"text", "x"}});
}
void BM_DossierRecord(benchmark::State& state) {
    json files = json::array();
    for (int i = 0; i < 20; ++i) files.push_back({{"rel", "ctl-1/abcdef123456-f.pdf"}, {"dest", "f.pdf"}});
    run_at_once(state, "dossier_export",
                json{{"dossier", {{"folder", "d"}, {"files", files}, {"texts", json::array()}}}});
}

void BM_UnknownNameDeclined(benchmark::State& state) {
    auto& f = fixture();
    std::atomic<long> answers{0};
    const json args{{"token", "tok-123"}};
    for (auto _ : state) {
        // As long as a real name and different only at its end.
        benchmark::DoNotOptimize(
            f.dispatcher->invoke_handler(request("update_show_apq", args), counting_reply(answers)));
    }
}

void BM_FindCommandLast(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(nalvo::shell::find_command("update_show_app"));
}

// A task's cost to the calling thread: the move of the invocation into a spawned task.
void BM_TaskHandOff(benchmark::State& state) {
    auto& f = fixture();
    std::atomic<long> answers{0};
    long sent = 0;
    const json args{{"id", "t"}, {"bytes", 4096}};
    for (auto _ : state) {
        benchmark::DoNotOptimize(
            f.dispatcher->invoke_handler(request("pty_ack", args), counting_reply(answers)));
        ++sent;
    }
    while (answers.load() < sent) std::this_thread::yield();
}

// The whole in-process path of one call: permission verdict plus dispatch.
void BM_EntryWithPermissionCheck(benchmark::State& state) {
    auto& f = fixture();
    static nalvo::shell::IpcEntry entry(nalvo::shell::IpcAuthority("key"), *f.dispatcher, {});
    std::atomic<long> answers{0};
    const json args{{"token", "tok-123"}};
    for (auto _ : state) {
        auto r = request("s3_forget", args);
        r.invoke_key = "key";
        entry.handle(std::move(r), counting_reply(answers));
    }
}

// The floor of an at-once call: the name found in a hash map, the argument read, the reply sent.
bool bare_call(nalvo::platform::IpcRequest request, const nalvo::platform::IpcReply& reply) {
    static const std::unordered_map<std::string_view, int> names = [] {
        std::unordered_map<std::string_view, int> out;
        int i = 0;
        for (auto name : nalvo::shell::command_names()) out.emplace(name, i++);
        return out;
    }();
    if (names.find(request.command) == names.end()) return false;
    const auto* args = std::get_if<json>(&request.payload);
    if (!args || !args->is_object()) return false;
    const auto token = args->find("token");
    if (token == args->end() || !token->is_string()) return false;
    std::string text = token->get<std::string>();
    benchmark::DoNotOptimize(text);
    reply.ok(nullptr);
    return true;
}

void BM_BareLookupArgumentAndReply(benchmark::State& state) {
    std::atomic<long> answers{0};
    const json args{{"token", "tok-123"}};
    for (auto _ : state)
        benchmark::DoNotOptimize(bare_call(request("s3_forget", args), counting_reply(answers)));
}

BENCHMARK(BM_BuildRequestOnly);
BENCHMARK(BM_BareLookupArgumentAndReply);
BENCHMARK(BM_S3Forget);
BENCHMARK(BM_S3CancelLastInTableOrder);
BENCHMARK(BM_UpdateStatus);
BENCHMARK(BM_ArgumentError);
BENCHMARK(BM_DossierRecord);
BENCHMARK(BM_UnknownNameDeclined);
BENCHMARK(BM_FindCommandLast);
BENCHMARK(BM_TaskHandOff);
BENCHMARK(BM_EntryWithPermissionCheck);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    auto& f = fixture();
    std::atomic<long> answers{0};
    const json args{{"token", "tok-123"}};
    const auto rounds = nalvo::bench::time_paired(
        [&] {
            benchmark::DoNotOptimize(
                f.dispatcher->invoke_handler(request("s3_forget", args), counting_reply(answers)));
        },
        [&] { benchmark::DoNotOptimize(bare_call(request("s3_forget", args), counting_reply(answers))); }, 15,
        100000);
    nalvo::bench::print_paired("dispatcher s3_forget vs bare lookup, argument and reply", rounds, "ns", 1,
                               "<= 1.5x");
    return 0;
}
