// Start-up pieces that need no window: the states, updater settings, the context, the
// web-view tuners over a scripted settings object, and the exit hook over fake terminals.
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <optional>
#include <string>
#include <vector>

#include "core/testing/log_capture.hpp"
#include "shell/app_context.hpp"
#include "shell/commands/pty.hpp"
#include "shell/commands/s3.hpp"
#include "shell/commands/update.hpp"
#include "shell/run.hpp"
#include "shell/tuning.hpp"

// Calls each start-up step directly on values the test builds, with no display or real web view.
// The updater and tuner tests run tables of cases, and SCOPED_TRACE names the failing row. Where a
// step's outcome shows only in the log, a LogCapture is set up before the call and its lines are
// compared afterwards. The exit hook tests fill a real state registry, send run events to the hook
// and look at what is left in the states.
const nalvo::shell::AssetTables& nalvo_embedded_assets();

namespace {

using nalvo::core::Result;
using nalvo::core::log::Level;

TEST(Startup, StatesAreRegisteredOnceInOrder) {
    nalvo::platform::StateRegistry registry;
    EXPECT_FALSE(registry.get<nalvo::shell::S3State>("S3State").has_value());
    // A lookup before registration returns an error that names the missing state, rather than
    // creating it.
    EXPECT_EQ(registry.get<nalvo::shell::S3State>("S3State").error().message,
              "state not managed for field S3State");
    nalvo::shell::register_states(registry);
    // The names come back in registration order, which is not alphabetical, so a registry that
    // sorted them would fail here.
    EXPECT_EQ(registry.names(), (std::vector<std::string>{"UpdateState", "PtyState", "S3State"}));
    auto pty = registry.get<nalvo::shell::PtyState>("PtyState");
    ASSERT_TRUE(pty.has_value());
    EXPECT_TRUE((*pty)->terminals.empty());
    auto s3 = registry.get<nalvo::shell::S3State>("S3State");
    ASSERT_TRUE(s3.has_value());
    EXPECT_TRUE((*s3)->picked.empty() && (*s3)->transfers.empty());
    auto update = registry.get<nalvo::shell::UpdateState>("UpdateState");
    ASSERT_TRUE(update.has_value());
    EXPECT_FALSE((*update)->installing.load());
    EXPECT_FALSE((*update)->last_info.has_value());
    EXPECT_EQ((*update)->probe_if_computed(), nullptr);
    // A name that is already taken is refused, and manage reports that by returning false.
    EXPECT_FALSE(registry.manage(std::make_shared<nalvo::shell::PtyState>(), "PtyState"));
}

struct UpdaterCase {
    const char* name;
    const char* key;
    const char* endpoints;
    // Empty means the whole configuration is refused, not just one endpoint.
    std::optional<std::vector<std::string>> expected;
};

TEST(UpdaterConfig, NeedsAKeyAndOnlyHttpsEndpointsWithAHost) {
    using V = std::vector<std::string>;
    const UpdaterCase cases[] = {
        {"complete", " KEY ", "https://a.example/m.json, https://b.example/x",
         V{"https://a.example/m.json", "https://b.example/x"}},
        {"empty pieces skipped", "KEY", ",https://a.example/m,,", V{"https://a.example/m"}},
        {"blank key", "  \t", "https://a.example/m", std::nullopt},
        {"no endpoints", "KEY", "", std::nullopt},
        {"only commas", "KEY", " , ,", std::nullopt},
        {"plain http", "KEY", "https://a.example/m,http://b.example/m", std::nullopt},
        {"scheme in capitals", "KEY", "HTTPS://a.example/m, Https://b.example/m",
         V{"HTTPS://a.example/m", "Https://b.example/m"}},
        {"http in capitals", "KEY", "HTTP://a.example/m", std::nullopt},
        {"not a URL", "KEY", "https://a.example/m,not a url", std::nullopt},
        {"no host", "KEY", "https:///m.json", std::nullopt},
        {"relative", "KEY", "/m.json", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto settings = nalvo::shell::updater_config_from(c.key, c.endpoints);
        // Must be fatal: the checks below read *c.expected, which holds a value only if both sides
        // agree.
        ASSERT_EQ(settings.has_value(), c.expected.has_value());
        if (settings) {
            EXPECT_EQ(settings->pubkey, "KEY");
            EXPECT_EQ(settings->endpoints, *c.expected);
        }
    }
    // This build carries no updater key, so it runs without the updater.
    EXPECT_FALSE(nalvo::shell::updater_config().has_value());
}

TEST(Context, BuildsOnAThreadWithAnEightMebibyteStack) {
    auto ctx = nalvo::shell::build_context_on_thread(nalvo_embedded_assets());
    ASSERT_TRUE(ctx.has_value());
    EXPECT_EQ(ctx->product_name, "Nalvo");
    EXPECT_EQ(ctx->version, "1.0.68");
    EXPECT_EQ(ctx->identifier, "cloud.nalvo.nalvo");
    const auto& w = ctx->main_window;
    EXPECT_EQ(w.label, "main");
    EXPECT_EQ(w.url, "index.html");
    EXPECT_EQ(w.title, "Nalvo");
    EXPECT_EQ(w.width, 1600);
    EXPECT_EQ(w.height, 1000);
    EXPECT_EQ(w.min_width, 640);
    EXPECT_EQ(w.min_height, 560);
    EXPECT_TRUE(w.center && w.maximized && !w.visible && !w.general_autofill_enabled);
    // Pins the policy by its length, so an edit that makes it longer or shorter must change this
    // number too.
    EXPECT_EQ(ctx->csp.size(), 251u);
    EXPECT_EQ(ctx->never_extend, (std::vector<std::string>{"style-src"}));
    // The dump lists object keys in alphabetical order, so this text does not depend on the order
    // in which they were set. The empty endpoints and key fit a build that has no updater
    // settings.
    EXPECT_EQ(
        ctx->plugins.dump(),
        R"({"updater":{"endpoints":[],"pubkey":"","requireSignedVersion":true,"windows":{"installMode":"passive"}}})");
    ASSERT_TRUE(ctx->default_icon.has_value());
    // Four values per pixel, so a 32 by 32 icon would need 4096. The cast comes first so that the
    // whole product is worked out in size_t.
    EXPECT_EQ(ctx->default_icon->pixels.size(),
              size_t(ctx->default_icon->width) * ctx->default_icon->height * 4);
    // The thread it builds on has the stack asked for.
    std::size_t stack = 0;
    // The lambda writes to a local of this test that is read straight afterwards, so the call has
    // to wait for the thread to finish. An ASSERT inside the lambda leaves only the lambda; stack
    // would then stay 0 and the size check below would fail as well.
    ASSERT_TRUE(nalvo::shell::run_on_thread_with_stack(nalvo::shell::kContextStackSize, [&] {
        pthread_attr_t attr;
        ASSERT_EQ(pthread_getattr_np(pthread_self(), &attr), 0);
        ASSERT_EQ(pthread_attr_getstacksize(&attr, &stack), 0);
        pthread_attr_destroy(&attr);
    }));
    // At least 8,388,608 bytes; the thread library may give more than was asked for.
    EXPECT_GE(stack, std::size_t(8) * 1024 * 1024);
    // A thread that cannot be created (an impossible stack size) gives nothing instead of a crash.
    EXPECT_FALSE(
        nalvo::shell::build_context_on_thread(nalvo_embedded_assets(), std::size_t(1) << 62).has_value());
}

TEST(Context, AMissingIconIsLoggedOnceAndLeavesNoIcon) {
    // Value-initialised tables hold no icon, which is the one thing this test needs to be missing.
    nalvo::shell::AssetTables empty{};
    nalvo::testing::LogCapture capture(Level::Warn);
    auto ctx = nalvo::shell::generated_context(empty);
    EXPECT_FALSE(ctx.default_icon.has_value());
    // The whole list is compared, so a repeated warning or a different one at this level would
    // fail the test.
    EXPECT_EQ(capture.messages(),
              (std::vector<std::string>{"failed to load the default window icon from the application icon "
                                        "resource: the icon resource is missing"}));
}

// A settings object whose every step can be made to fail or to report a chosen value.
struct ScriptedSettings final : nalvo::platform::WebViewSettings {
    int fail_at = -1;  // the call number (0-based) that fails
    bool swipe_reads = true;
    bool autofill_reads = false;
    bool autosave_reads = false;
    int calls = 0;

    Result<void> step() {
        // Compares the count before raising it: with fail_at 1 the first call passes and the
        // second fails. The failing call is counted too, and -1 never matches because the count
        // starts at 0.
        if (calls++ == fail_at) return nalvo::core::fail("E_NOINTERFACE");
        return {};
    }
    // The requested value is dropped and the read-back comes from swipe_reads, which lets a case
    // ask for one state and report another.
    Result<void> set_swipe_navigation(bool) override { return step(); }
    Result<bool> swipe_navigation() override {
        // A failed step returns its error before the scripted value is looked at, so a read can
        // fail just as a set can.
        if (auto s = step(); !s) return std::unexpected(s.error());
        return swipe_reads;
    }
    Result<void> set_general_autofill(bool) override { return step(); }
    Result<void> set_password_autosave(bool) override { return step(); }
    Result<bool> general_autofill() override {
        if (auto s = step(); !s) return std::unexpected(s.error());
        return autofill_reads;
    }
    Result<bool> password_autosave() override {
        if (auto s = step(); !s) return std::unexpected(s.error());
        return autosave_reads;
    }
};

// One row drives both tuners. Each gets its own settings object, so fail_at counts from 0
// separately for each of them.
struct TunerCase {
    const char* name;
    int fail_at;
    bool swipe_reads, autofill_reads, autosave_reads;
    const char* swipe_line;
    Level swipe_level;
    const char* typing_line;
    Level typing_level;
    int typing_calls;  // how far the typing tuner got
};

TEST(Tuners, ReadBackAndLogOneLineEach) {
    // The typing tuner makes four calls when nothing fails. With fail_at 3 its last call fails,
    // while the swipe tuner still logs "on" because it never makes a fourth call. With fail_at 1
    // both stop at their second call, so typing_calls is 2. A line is logged at Info only when the
    // settings read back as asked; anything else is a Warn.
    const TunerCase cases[] = {
        {"all as asked", -1, true, false, false, "swipe navigation: on", Level::Info, "typing aids: off",
         Level::Info, 4},
        {"swipe reads back off", -1, false, false, false, "swipe navigation: off", Level::Warn,
         "typing aids: off", Level::Info, 4},
        {"autofill still on", -1, true, true, false, "swipe navigation: on", Level::Info,
         "typing aids: partly on", Level::Warn, 4},
        {"autosave still on", -1, true, false, true, "swipe navigation: on", Level::Info,
         "typing aids: partly on", Level::Warn, 4},
        {"first step fails", 0, true, false, false, "swipe navigation: not available", Level::Warn,
         "typing aids: not available", Level::Warn, 1},
        {"read-back fails", 1, true, false, false, "swipe navigation: not available", Level::Warn,
         "typing aids: not available", Level::Warn, 2},
        {"last typing step fails", 3, true, false, false, "swipe navigation: on", Level::Info,
         "typing aids: not available", Level::Warn, 4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Made anew for each row, so the lines checked below come from this row alone.
        nalvo::testing::LogCapture capture(Level::Info);
        ScriptedSettings swipe;
        swipe.fail_at = c.fail_at;
        swipe.swipe_reads = c.swipe_reads;
        nalvo::shell::install_swipe_navigation(&swipe);
        ScriptedSettings typing;
        typing.fail_at = c.fail_at;
        typing.autofill_reads = c.autofill_reads;
        typing.autosave_reads = c.autosave_reads;
        nalvo::shell::install_typing_aids(&typing);
        EXPECT_EQ(typing.calls, c.typing_calls);  // a failed step ends the tuner at once
        auto lines = capture.lines();
        // Fatal because the checks below index both lines. The swipe line comes first since that
        // tuner runs first.
        ASSERT_EQ(lines.size(), 2u);
        EXPECT_EQ(lines[0].target, "nalvo_lib::swipe");
        EXPECT_EQ(lines[0].message, c.swipe_line);
        EXPECT_EQ(lines[0].level, c.swipe_level);
        EXPECT_EQ(lines[1].target, "nalvo_lib::text_assist");
        EXPECT_EQ(lines[1].message, c.typing_line);
        EXPECT_EQ(lines[1].level, c.typing_level);
    }
}

// A null settings pointer must end in the same "not available" line as a failed step, without
// being dereferenced.
TEST(Tuners, AWebViewWithoutSettingsIsNotAvailable) {
    nalvo::testing::LogCapture capture(Level::Info);
    nalvo::shell::install_swipe_navigation(nullptr);
    nalvo::shell::install_typing_aids(nullptr);
    EXPECT_EQ(capture.messages(),
              (std::vector<std::string>{"swipe navigation: not available", "typing aids: not available"}));
}

struct FakeTerminal final : nalvo::shell::Terminal {
    // One counter shared by all the fakes. It and the table are plain pointers, so both must
    // outlive every close.
    std::atomic<int>* closes;
    nalvo::shell::PtyState* table;  // to see whether the table lock is held while closing
    bool dead;
    bool table_was_free = false;

    void close() noexcept override {
        // try_lock does not wait, so the fake can note whether the table was free and carry on.
        // The lock is given back at once, since the hook may need it again.
        table_was_free = table->mutex.try_lock();
        if (table_was_free) table->mutex.unlock();
        ++*closes;
        // A shell that already ended cannot be killed; the failure is swallowed here as in a real close.
        (void)dead;
    }
};

TEST(ExitHook, ClosesEveryTerminalOutsideTheTableLock) {
    nalvo::platform::StateRegistry registry;
    nalvo::shell::register_states(registry);
    auto pty = *registry.get<nalvo::shell::PtyState>("PtyState");
    std::atomic<int> closes{0};
    // A second reference to each fake, so its flags can still be read after the hook has emptied
    // the table.
    std::vector<std::shared_ptr<FakeTerminal>> terminals;
    for (int i = 0; i < 3; ++i) {
        auto t = std::make_shared<FakeTerminal>();
        t->closes = &closes;
        t->table = pty.get();
        t->dead = (i == 1);
        terminals.push_back(t);
        // Once the loop's own t is gone, each fake has two owners: this table and the terminals
        // vector.
        pty->terminals["t" + std::to_string(i)] = t;
    }
    nalvo::shell::on_run_event(registry, nalvo::shell::RunEvent::ExitRequested);
    EXPECT_EQ(closes.load(), 0);  // only the exit event acts
    nalvo::shell::on_run_event(registry, nalvo::shell::RunEvent::Exit);
    EXPECT_EQ(closes.load(), 3);
    EXPECT_TRUE(pty->terminals.empty());
    // A count of 1 leaves the vector as sole owner, which shows that the hook kept no copy of the
    // list it closed.
    for (const auto& t : terminals) {
        EXPECT_TRUE(t->table_was_free);
        EXPECT_EQ(t.use_count(), 1);  // the hook dropped its references
    }
    nalvo::shell::on_run_event(registry, nalvo::shell::RunEvent::Exit);  // nothing left: nothing happens
    EXPECT_EQ(closes.load(), 3);
}

TEST(ExitHook, WithoutATerminalTableLeavesTheOtherStatesAlone) {
    nalvo::platform::StateRegistry registry;
    auto s3 = std::make_shared<nalvo::shell::S3State>();
    // A seeded entry makes it visible if the hook were to clear a state other than the terminals.
    s3->picked["tok"] = "/home/u/a.bin";
    registry.manage(s3, "S3State");
    // No PtyState is registered, so the hook's lookup fails and it has to return without acting or
    // adding one.
    nalvo::shell::on_run_event(registry, nalvo::shell::RunEvent::Exit);
    EXPECT_EQ(registry.names(), (std::vector<std::string>{"S3State"}));
    EXPECT_EQ(s3->picked.size(), 1u);
}

}  // namespace
