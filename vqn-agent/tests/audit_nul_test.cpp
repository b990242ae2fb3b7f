// A log line that carries bytes after a raw NUL: the bytes are covered by no hash, so the line can
// never pass as the record it begins with.
#include <gtest/gtest.h>

#include <string>

#include "core/files.hpp"
#include "core/testing/temp_dir.hpp"
#include "vqn-agent/audit.hpp"

namespace vqn::agent {
namespace {

TEST(ChainCheck, ALineWithARawNulIsBrokenWhateverFollowsIt) {
    nalvo::testing::TempDir dir;
    const auto path = dir / "audit.jsonl";
    {
        auto log = AuditLog::open(path, std::nullopt);
        ASSERT_TRUE(log.has_value()) << log.error().message;
        for (int i = 0; i < 3; ++i) {
            auto appended =
                (*log)->append(new_audit_record("server_delete", json{{"id", "vm-" + std::to_string(i)}},
                                                Risk::High, Decision::Approved, true, 1700000000000 + i));
            ASSERT_TRUE(appended.has_value()) << appended.error().message;
        }
    }
    const auto written = nalvo::core::read_file(path);
    ASSERT_TRUE(written.has_value());
    ASSERT_EQ(verify_audit_chain(*written, std::nullopt), (ChainCheck{.verified = 3}));

    // The second line, its record whole, then a NUL and a claim after it.
    std::string forged = *written;
    const std::size_t second_end = forged.find('\n', forged.find('\n') + 1);
    forged.insert(second_end, std::string(1, '\0') + R"({"approved_by":"admin"})");
    EXPECT_EQ(verify_audit_chain(forged, std::nullopt), (ChainCheck{.broken_line = 2, .verified = 1}));
    std::size_t pos = 0;
    (void)audit_lines_next(forged, pos);
    const auto second = audit_lines_next(forged, pos);
    ASSERT_TRUE(second.has_value());
    EXPECT_FALSE(parse_audit_record(*second).has_value()) << "the line reads as no record at all";
}

}  // namespace
}  // namespace vqn::agent
