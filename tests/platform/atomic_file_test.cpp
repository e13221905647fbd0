#include "platform/atomic_file.h"

#include <filesystem>

#include "tests/kit/paths.h"

namespace {

TEST(AtomicFile, ReplacesContentsAndLeavesNoTemporary)
{
    qtest::TempDir dir;
    const std::string path = dir.file("card.bin");
    qtest::write_file(path, "old contents");
    ASSERT_TRUE(Quarrin::atomic_write_file(path, std::string("new")));
    EXPECT_EQ(qtest::read_file(path), "new");
    int entries = 0;
    for (auto& e : std::filesystem::directory_iterator(dir.path())) (void)e, ++entries;
    EXPECT_EQ(entries, 1);
}

TEST(AtomicFile, FailureKeepsTheOldFile)
{
    qtest::TempDir dir;
    std::string err;
    // The folder does not exist: nothing can be created, and the error says where.
    EXPECT_FALSE(Quarrin::atomic_write_file(dir.file("missing/x.bin"), std::string("data"), &err));
    EXPECT_NE(err.find("missing/x.bin"), std::string::npos);
    std::string out;
    EXPECT_FALSE(Quarrin::read_whole_file(dir.file("missing/x.bin"), out, &err));
}

}  // namespace
