// The updater's shared records: their JSON forms and the failure the pages are still to be shown.
#include "shell/commands/update.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace {

using nalvo::shell::InstallFailureKind;

TEST(UpdateInfoJson, KeepsTheDeclaredMemberOrderWithEveryMemberSet) {
    auto info = nalvo::shell::initial_update_info(false, nalvo::shell::InstallBlock::None);
    info.checked_at = 1767225600;
    info.available = true;
    info.version = "1.0.70";
    info.notes = "Fixes";
    info.date = "2026-01-01T00:00:00Z";
    info.mandatory = true;
    info.error = "offline";
    info.install_block = nalvo::shell::InstallBlock::ReadOnly;
    info.installing = true;
    info.install_failure = nalvo::shell::InstallFailure{InstallFailureKind::Network, "timed out"};
    EXPECT_EQ(
        nalvo::shell::serialize_update_info(info).dump(),
        R"({"enabled":false,"currentVersion":"1.0.68","channel":"stable","checkedAt":1767225600,)"
        R"("available":true,"version":"1.0.70","notes":"Fixes","date":"2026-01-01T00:00:00Z","mandatory":true,)"
        R"("error":"offline","installBlock":"read_only","installing":true,)"
        R"("installFailure":{"kind":"network","detail":"timed out"}})");
    EXPECT_EQ(nalvo::shell::clone_update_info(info), info);
}

TEST(KeptInstallFailure, RestoreFailureFirstThenTheLastAttempt) {
    nalvo::shell::UpdateState state;
    EXPECT_FALSE(nalvo::shell::kept_install_failure(state).has_value());
    state.last_failure =
        nalvo::shell::RecordedInstallFailure{"1.0.70", {InstallFailureKind::Signature, "bad"}, 3};
    EXPECT_EQ(nalvo::shell::kept_install_failure(state)->kind, InstallFailureKind::Signature);
    state.restore_failure = nalvo::shell::InstallFailure{InstallFailureKind::NotRestored, "/opt/nalvo.old"};
    EXPECT_EQ(nalvo::shell::kept_install_failure(state)->detail, "/opt/nalvo.old");
}

TEST(InstallProbe, IsComputedOnceAndNeverByReading) {
    nalvo::shell::UpdateState state;
    EXPECT_EQ(state.probe_if_computed(), nullptr);
    std::atomic<int> runs{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back([&] {
            state.probe([&] {
                ++runs;
                return nalvo::shell::InstallProbe{"/opt/nalvo/nalvo", nalvo::shell::InstallBlock::ReadOnly};
            });
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(runs.load(), 1);
    ASSERT_NE(state.probe_if_computed(), nullptr);
    EXPECT_EQ(state.probe_if_computed()->block, nalvo::shell::InstallBlock::ReadOnly);
}

}  // namespace
