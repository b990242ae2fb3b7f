// Start-up failures of the nalvo executable that happen before any window exists.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <fstream>

#include "core/testing/child_process.hpp"
#include "core/testing/temp_dir.hpp"

namespace {

using namespace std::chrono_literals;

TEST(Process, ALogFolderThatCannotBeCreatedEndsTheStartWithTheBuildError) {
    nalvo::testing::TempDir home;
    auto env = nalvo::testing::minimal_environment(home.path());
    // A regular file stands where the state folder should be, so no folder can be created beneath
    // it, even by root.
    std::ofstream(home / "state-is-a-file") << "x";
    env["XDG_STATE_HOME"] = (home / "state-is-a-file").string();
    nalvo::testing::ChildProcess nalvo(NALVO_EXE, {}, env, home.path());
    auto status = nalvo.wait(60s);
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGABRT);
    // rfind from position 0 matches only at the very start, so nothing may reach stderr ahead of
    // this message; what follows the prefix is not checked.
    EXPECT_EQ(nalvo.stderr_text().rfind("error while building Nalvo: cannot create log folder ", 0), 0u)
        << nalvo.stderr_text();
}

}  // namespace
