// "A private folder of this user" and "a file we may load or run".
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/private_folder.h"
#include "tests/kit/paths.h"

namespace fs = std::filesystem;

TEST(PrivateFolder, MadeCheckedAndRefused)
{
    qtest::TempDir dir;
    std::string why;
    // With true the missing folder is created. The descriptor belongs to the caller, who closes it
    // below.
    const int fd = Quarrin::open_private_folder(dir.file("made"), true, &why);
    ASSERT_GE(fd, 0) << why;
    struct stat st;
    ASSERT_EQ(fstat(fd, &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_TRUE(Quarrin::is_private_folder_fd(fd));
    close(fd);
    EXPECT_TRUE(Quarrin::is_private_folder(dir.file("made")));
    EXPECT_TRUE(Quarrin::is_private_folder(dir.file("made") + "//"));

    fs::create_directories(dir.file("readable"));
    // Set explicitly because the mode given at creation depends on the umask.
    fs::permissions(dir.file("readable"), fs::perms(0755));
    EXPECT_TRUE(Quarrin::is_private_folder(dir.file("readable")));  // only writing by others matters
    // The target is the folder accepted above, so only being a link can get it refused. The
    // "link/" spelling matters because a trailing slash makes the system follow the link.
    fs::create_directory_symlink(dir.file("made"), dir.file("link"));
    fs::create_directories(dir.file("group"));
    fs::permissions(dir.file("group"), fs::perms(0770));
    fs::create_directories(dir.file("other"));
    // 0703 lets others write but not the group; 0770 above is the reverse, so each bit is tested
    // alone.
    fs::permissions(dir.file("other"), fs::perms(0703));
    qtest::write_file(dir.file("file"), "x");
    for (const char* name : {"link", "link/", "group", "other", "file", "missing"}) {
        SCOPED_TRACE(name);
        // Cleared each round, so a message left by the previous name cannot satisfy the check.
        why.clear();
        EXPECT_FALSE(Quarrin::is_private_folder(dir.file(name), &why));
        EXPECT_FALSE(why.empty());
        EXPECT_EQ(Quarrin::open_private_folder(dir.file(name), false, nullptr), -1);
    }
    // Only the last part of a path is created: with "missing" absent the call fails and leaves no
    // parent behind.
    EXPECT_EQ(Quarrin::open_private_folder(dir.file("missing/deeper"), true, &why), -1);
    EXPECT_FALSE(fs::exists(dir.file("missing")));
    // For root, "/" would be the user's own folder, so the refusal is expected only of other
    // users.
    if (geteuid() != 0) {
        EXPECT_FALSE(Quarrin::is_private_folder("/"));  // root's
    }
}

TEST(PrivateFolder, LoadableFiles)
{
    qtest::TempDir dir;
    ASSERT_GE(Quarrin::open_private_folder(dir.file("cache"), true), 0);
    qtest::write_file(dir.file("cache/mod.so"), "x");
    fs::permissions(dir.file("cache/mod.so"), fs::perms(0755));
    EXPECT_TRUE(Quarrin::is_loadable_file(dir.file("cache/mod.so")));
    qtest::write_file(dir.file("cache/writable.so"), "x");
    // The folder is private, so the file's own write bits for group and others are the reason
    // here.
    fs::permissions(dir.file("cache/writable.so"), fs::perms(0666));
    fs::create_symlink(dir.file("cache/mod.so"), dir.file("cache/link.so"));
    fs::create_directories(dir.file("cache/sub.so"));
    fs::create_directories(dir.file("open"));
    fs::permissions(dir.file("open"), fs::perms(0777));
    qtest::write_file(dir.file("open/mod.so"), "x");
    // The reverse case: the file's mode is strict, but anyone could replace it in a folder open to
    // all.
    fs::permissions(dir.file("open/mod.so"), fs::perms(0700));
    for (const char* name : {"cache/writable.so", "cache/link.so", "cache/sub.so", "open/mod.so", "cache/none.so"}) {
        SCOPED_TRACE(name);
        std::string why;
        EXPECT_FALSE(Quarrin::is_loadable_file(dir.file(name), &why));
        EXPECT_FALSE(why.empty());
    }
}
