// Whole-file replacement keeps the old content when the new one cannot be written.
#include "core/files.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "core/random.hpp"
#include "core/testing/temp_dir.hpp"

namespace {

TEST(ReplaceFile, ReplacesWholeAndLeavesNoTemporaryFile) {
    nalvo::testing::TempDir dir;
    const auto target = dir / "settings.json";
    ASSERT_TRUE(nalvo::core::replace_file(target, "first").has_value());
    // The second call meets an existing target, so this also covers replacing and not just
    // creating.
    ASSERT_TRUE(nalvo::core::replace_file(target, "second").has_value());
    EXPECT_EQ(nalvo::core::read_file(target).value(), "second");
    // Counts the folder's entries, with `{}` as the end iterator. Only the target may remain; a
    // temporary file left behind would make it 2.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
    struct stat st {};
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    // `st_mode` also holds the file type, so the mask keeps just the permission bits. 0600 is what
    // a call without a mode argument gives.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(ReplaceFile, AFailedRenameKeepsTheEarlierFile) {
    nalvo::testing::TempDir dir;
    const auto target = dir / "evidence";
    std::filesystem::create_directories(target / "occupied");  // a non-empty folder cannot be renamed over
    auto r = nalvo::core::replace_file(target, "new");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().code, nalvo::core::Code::Storage);
    // The content survives, so nothing was cleared away to make room before the rename failed.
    EXPECT_TRUE(std::filesystem::is_directory(target / "occupied"));
    // The iterator does not descend, so `occupied` is not counted: the one entry is `evidence`,
    // and the temporary file is gone after the failure too.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
}

TEST(ReplaceFile, ANameAtTheFileSystemsLimitIsWritten) {
    nalvo::testing::TempDir dir;
    std::string name;
    // Three bytes times 85 is 255, the longest file name common Linux file systems take. A
    // temporary name made by adding anything to the target's name would be too long, so it has to
    // be formed another way.
    for (int i = 0; i < 85; ++i) name += "\xE1\xBB\x87";  // 255 bytes
    ASSERT_TRUE(nalvo::core::replace_file(dir / name, "one").has_value());
    auto again = nalvo::core::replace_file(dir / name, "two");
    ASSERT_TRUE(again.has_value()) << again.error().message;
    EXPECT_EQ(nalvo::core::read_file(dir / name).value(), "two");
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
}

TEST(PendingReplacement, TheTargetChangesOnlyAtCommitAndADroppedOneLeavesNothing) {
    nalvo::testing::TempDir dir;
    const auto target = dir / "object.bin";
    ASSERT_TRUE(nalvo::core::replace_file(target, "old").has_value());
    {
        // Lives only in this block and is never committed, so its end must remove the temporary
        // file and leave the target alone.
        auto pending = nalvo::core::PendingReplacement::create(target, 0644);
        ASSERT_TRUE(pending.has_value());
        ASSERT_TRUE(pending->write("half of it").has_value());
        EXPECT_EQ(nalvo::core::read_file(target).value(), "old");
        // The temporary file has to sit in the target's own folder, because a rename replaces a
        // file in one step only within one file system.
        EXPECT_EQ(pending->temporary_path().parent_path(), dir.path());
    }
    EXPECT_EQ(nalvo::core::read_file(target).value(), "old");
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);

    // Two writers to one target never share a temporary file: the last commit wins, whole.
    auto first = nalvo::core::PendingReplacement::create(target, 0644);
    // Both are open at once on the same target, and their writes below alternate. In a shared
    // temporary file the pieces would mix, and "first body" could not come out whole.
    auto second = nalvo::core::PendingReplacement::create(target, 0644);
    ASSERT_TRUE(first.has_value() && second.has_value());
    EXPECT_NE(first->temporary_path(), second->temporary_path());
    ASSERT_TRUE(first->write("first ").has_value());
    ASSERT_TRUE(second->write("second ").has_value());
    ASSERT_TRUE(first->write("body").has_value());
    ASSERT_TRUE(second->write("body").has_value());
    ASSERT_TRUE(first->commit().has_value());
    // The first commit takes effect at once and leaves the second writer's pending content
    // untouched.
    EXPECT_EQ(nalvo::core::read_file(target).value(), "first body");
    ASSERT_TRUE(second->commit().has_value());
    EXPECT_EQ(nalvo::core::read_file(target).value(), "second body");
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
}

TEST(ReadFile, AFolderIsNoFile) {
    nalvo::testing::TempDir dir;
    // An empty file is read successfully as "", which keeps it distinct from the failures below.
    std::ofstream(dir / "empty").close();
    EXPECT_EQ(nalvo::core::read_file(dir / "empty").value(), "");
    // On Linux a folder can be opened for reading and only the read itself fails, so success in
    // opening is not enough to call something a file.
    auto folder = nalvo::core::read_file(dir.path());
    ASSERT_FALSE(folder.has_value());
    EXPECT_EQ(folder.error().message, "cannot read " + dir.path().string() + ": Is a directory");
    EXPECT_FALSE(nalvo::core::read_file(dir / "missing").has_value());
}

TEST(PrivateDirs, CreatesMissingParentsWithMode0700) {
    nalvo::testing::TempDir dir;
    const auto deep = dir / "a" / "b" / "c";
    ASSERT_TRUE(nalvo::core::create_private_dirs(deep).has_value());
    // The parents are checked as well as the last folder, since a wider mode on any level created
    // here would go unnoticed otherwise.
    for (const auto& p : {dir / "a", dir / "a" / "b", deep}) {
        struct stat st {};
        ASSERT_EQ(::stat(p.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0700u) << p;
    }
    // Calling it again on folders that already exist is a success, so callers need no check of
    // their own.
    EXPECT_TRUE(nalvo::core::create_private_dirs(deep).has_value());

    // A file where the folder should be is no folder.
    std::ofstream(dir / "file") << "x";
    auto taken = nalvo::core::create_private_dirs(dir / "file");
    ASSERT_FALSE(taken.has_value());
    EXPECT_EQ(taken.error().message, "cannot create " + (dir / "file").string() + ": Not a directory");
}

TEST(RandomHex, IsFreshLowerCaseHexOfTheAskedLength) {
    const auto a = nalvo::core::random_hex(32);
    const auto b = nalvo::core::random_hex(32);
    // The argument counts bytes, and each byte gives two digits: 32 bytes make 64 characters.
    EXPECT_EQ(a.size(), 64u);
    // With 256 random bits each, two equal values are not a chance worth allowing for.
    EXPECT_NE(a, b);
    EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(nalvo::core::random_hex(0), "");
}

}  // namespace
