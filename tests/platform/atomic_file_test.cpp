#include "platform/atomic_file.h"

#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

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

// A write cut short by a kill leaves "<name>.tmp.<pid>"; the next run removes
// exactly those whose writer has ended, and nothing that only looks like one.
TEST(AtomicFile, StaleTemporariesOfEndedProcessesAreRemovedAndNothingElse)
{
    qtest::TempDir dir;
    namespace fs = std::filesystem;
    const std::string target = dir.file("card1.mcd");
    const std::string ended = std::to_string(qtest::ended_process_pid());
    const std::string ended2 = std::to_string(qtest::ended_process_pid());
    const std::string ended3 = std::to_string(qtest::ended_process_pid());
    ASSERT_NE(ended, "-1");
    qtest::write_file(target, "the card");
    qtest::write_file(target + ".tmp." + ended, "a torn save");
    const std::vector<std::string> kept = {
        "card1.mcd",
        "card1.mcd.tmp." + std::to_string(getpid()),  // this process is writing it
        "card1.mcd.tmp.1",                            // a running process
        "card1.mcd.tmp.0" + ended,
        "card1.mcd.tmp.+" + ended,
        "card1.mcd.tmp." + ended + "x",
        "card1.mcd.tmp.",
        "card1.mcd.tmp.99999999999",
        "card1.mcd.tmp" + ended,
        "card2.mcd.tmp." + ended,
        "xcard1.mcd.tmp." + ended,
        "card1.mcd.bak." + ended,
    };
    for (const std::string& name : kept)
        if (name != "card1.mcd") qtest::write_file(dir.file(name), "keep");
    fs::create_directory(dir.file("card1.mcd.tmp." + ended2));
    fs::create_symlink(target, dir.file("card1.mcd.tmp." + ended3));

    EXPECT_EQ(Quarrin::remove_stale_temporaries(target), 1);
    EXPECT_FALSE(fs::exists(target + ".tmp." + ended));
    for (const std::string& name : kept) EXPECT_TRUE(fs::exists(dir.file(name))) << name;
    EXPECT_TRUE(fs::is_directory(dir.file("card1.mcd.tmp." + ended2)));
    EXPECT_TRUE(fs::is_symlink(dir.file("card1.mcd.tmp." + ended3)));
    EXPECT_EQ(qtest::read_file(target), "the card");
    // A folder that cannot be listed, or a name without a folder part, is no error.
    EXPECT_EQ(Quarrin::remove_stale_temporaries(dir.file("missing/card1.mcd")), 0);
    EXPECT_EQ(Quarrin::remove_stale_temporaries(""), 0);
}
