// A reply settles once; one let go unsettled tells the host, so it can keep the call pending.
#include <gtest/gtest.h>

#include "platform/ipc.hpp"

namespace {

using nalvo::platform::IpcReply;

TEST(IpcReply, SettlesOnceAndReportsOnlyAnUnsettledDrop) {
    int answers = 0, drops = 0;
    {
        IpcReply reply([&](bool, IpcReply::Value) { ++answers; }, [&] { ++drops; });
        IpcReply copy = reply;
        copy.ok(1);
        reply.err("late");
        EXPECT_TRUE(reply.settled());
    }
    EXPECT_EQ(answers, 1);
    EXPECT_EQ(drops, 0);
    {
        IpcReply reply([&](bool, IpcReply::Value) { ++answers; }, [&] { ++drops; });
        IpcReply copy = reply;  // the last copy to go reports the drop
    }
    EXPECT_EQ(answers, 1);
    EXPECT_EQ(drops, 1);
    IpcReply empty;  // no sink: settling does nothing
    empty.ok(nullptr);
    EXPECT_FALSE(empty.settled());
}

}  // namespace
