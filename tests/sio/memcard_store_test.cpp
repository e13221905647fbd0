// The card store and its files.
#include <cstring>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

#include "tests/kit/paths.h"
#include "tests/sio/sio_fixture.h"

namespace {

namespace fs = std::filesystem;
using siotest::Bytes;

// The reference that new card files are compared with, made by the same formatter. The buffer has
// to be a whole card long, as the formatter gets no length.
std::string blank_image()
{
    std::string s(MEMCARD_BYTES, '\0');
    memcard_format(reinterpret_cast<uint8_t*>(s.data()));
    return s;
}

// The cast matters where char is signed: 0xA0 would otherwise come out negative and never equal
// the expected value.
uint8_t at(const std::string& image, int frame, int byte) { return (uint8_t)image[frame * 128 + byte]; }

TEST(MemcardStore, BlankFormatHasHeaderDirectoryAndFreeBlocks)
{
    const std::string img = blank_image();
    EXPECT_EQ(img.substr(0, 2), "MC");
    // The last byte of a frame is the exclusive or of those before it. Here only 'M' and 'C'
    // count: 0x4D ^ 0x43 = 0x0E.
    EXPECT_EQ(at(img, 0, 127), 0x0E);
    for (int f = 1; f <= 15; f++) {
        EXPECT_EQ(at(img, f, 0), 0xA0);
        EXPECT_EQ(at(img, f, 8), 0xFF);
        EXPECT_EQ(at(img, f, 9), 0xFF);
        // The same rule for a free directory entry: A0 ^ FF ^ FF = A0.
        EXPECT_EQ(at(img, f, 127), 0xA0);
    }
    EXPECT_EQ(at(img, 16, 0), 0xFF);
    EXPECT_EQ(at(img, 16, 4), 0x00);
    EXPECT_EQ(at(img, 35, 127), 0x00);
    EXPECT_EQ(at(img, 36, 0), 0x00);
    EXPECT_EQ(at(img, 62, 127), 0x00);
    // Frame 63 repeats the header frame exactly, its checksum included.
    EXPECT_EQ(img.substr(63 * 128, 128), img.substr(0, 128));
    // The first 64 frames, 8192 bytes, are the system area. Everything after them must be FF up to
    // the end of the card.
    EXPECT_EQ(img.find_first_not_of('\xFF', 64 * 128), std::string::npos);
}

TEST(MemcardStore, FreshDirectoryGetsTwoFormattedCards)
{
    qtest::TempDir tmp;
    // Neither folder level exists yet, so binding the cards has to create both.
    const std::string dir = tmp.file("state/cards");
    memcard_init_slots(dir.c_str(), nullptr);
    for (int n = 1; n <= 2; n++) {
        const std::string path = dir + "/card" + std::to_string(n) + ".mcd";
        ASSERT_TRUE(fs::exists(path)) << path;
        EXPECT_EQ(qtest::read_file(path), blank_image());
        // Slots count from 0 while the file names count from 1.
        EXPECT_EQ(memcard_is_present(n - 1), 1);
    }
    EXPECT_EQ(memcard_is_present(2), 0);
}

TEST(MemcardStore, ConfiguredPathsAndDisabledSlots)
{
    qtest::TempDir tmp;
    const std::string own = tmp.file("mine/a.mcd");
    // A path and an enabled flag for each slot. The second slot is switched off, so it has no card
    // and no file is made for it.
    const MemcardSlotConfig cfg = {own.c_str(), 1, nullptr, 0};
    memcard_init_slots(tmp.path().c_str(), &cfg);
    EXPECT_TRUE(fs::exists(own));
    EXPECT_EQ(memcard_is_present(0), 1);
    EXPECT_EQ(memcard_is_present(1), 0);
    EXPECT_FALSE(fs::exists(tmp.file("card2.mcd")));
}

// A file that is there but not a usable card is reported and never replaced.
TEST(MemcardStore, ExistingFileThatCannotBeUsedIsLeftAsItIs)
{
    struct Case {
        const char* name;
        size_t size;
        bool unreadable;
    };
    // Three wrong sizes and one right size that cannot be read. All four must end the same way: a
    // warning, no card in the slot, and the file untouched.
    const Case cases[] = {{"shorter", 1000, false},
                          {"longer (headered image)", MEMCARD_BYTES + 64, false},
                          {"empty", 0, false},
                          {"unreadable", MEMCARD_BYTES, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.unreadable && geteuid() == 0) continue;  // root reads any file
        qtest::TempDir tmp;
        const std::string path = tmp.file("card1.mcd");
        const std::string original(c.size, '\x5A');
        qtest::write_file(path, original);
        if (c.unreadable) chmod(path.c_str(), 0);
        testing::internal::CaptureStderr();
        memcard_init_slots(tmp.path().c_str(), nullptr);
        const std::string err = testing::internal::GetCapturedStderr();
        // Done before the checks, because the comparison below has to read the file again.
        chmod(path.c_str(), 0644);
        EXPECT_EQ(memcard_is_present(0), 0);
        EXPECT_EQ(memcard_is_present(1), 1) << "the other slot is unaffected";
        EXPECT_EQ(qtest::read_file(path), original);
        EXPECT_NE(err.find("quarrin: WARNING: memory card 1:"), std::string::npos) << err;
        EXPECT_NE(err.find(path), std::string::npos) << err;
        // A slot without a card has nothing to save, so even an explicit flush must leave the file
        // alone.
        memcard_flush_all();
        EXPECT_EQ(qtest::read_file(path), original);
    }
}

TEST(MemcardStore, DirectoryInPlaceOfTheCardIsNotReplaced)
{
    qtest::TempDir tmp;
    fs::create_directory(tmp.file("card1.mcd"));
    testing::internal::CaptureStderr();
    memcard_init_slots(tmp.path().c_str(), nullptr);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("not a regular file"), std::string::npos);
    EXPECT_EQ(memcard_is_present(0), 0);
    EXPECT_TRUE(fs::is_directory(tmp.file("card1.mcd")));
}

TEST(MemcardStore, ExistingCardIsReadNotReformatted)
{
    qtest::TempDir tmp;
    std::string image(MEMCARD_BYTES, '\0');
    // The bytes begin 00 07 instead of "MC": a file of the right size is accepted as it is,
    // without looking for a format. Odd frames start with 0x80 and even ones with 0x00, so reading
    // a neighbouring frame would show.
    for (size_t i = 0; i < image.size(); i++) image[i] = (char)(i * 7);
    qtest::write_file(tmp.file("card2.mcd"), image);
    memcard_init_slots(tmp.path().c_str(), nullptr);
    uint8_t frame[128];
    // 1023 is the last frame. The frame after it and a third slot are both refused with -1.
    ASSERT_EQ(memcard_read_sector(1, 1023, frame), 0);
    EXPECT_EQ(std::string((char*)frame, 128), image.substr(1023 * 128));
    EXPECT_EQ(memcard_read_sector(1, 1024, frame), -1);
    EXPECT_EQ(memcard_read_sector(2, 0, frame), -1);
    EXPECT_EQ(qtest::read_file(tmp.file("card2.mcd")), image);
}

TEST(MemcardStore, FailedSaveKeepsTheCardDirtyAndTheNextFlushRetries)
{
    qtest::TempDir tmp;
    memcard_init_slots(tmp.path().c_str(), nullptr);
    // A plain file where the card's folder should be: nothing can be created below it, so each
    // save fails.
    qtest::write_file(tmp.file("blocker"), "x");
    const std::string path = tmp.file("blocker/card1.mcd");
    memcard_rebind_paths(path.c_str(), nullptr);

    uint8_t frame[128];
    for (int i = 0; i < 128; i++) frame[i] = (uint8_t)(0xC0 + i);
    // Changes the card in memory and marks it dirty; reaching the disk is left to the flushes.
    ASSERT_EQ(memcard_write_sector(0, 7, frame), 0);
    testing::internal::CaptureStderr();
    memcard_flush(0);
    memcard_flush(0);
    const std::string err = testing::internal::GetCapturedStderr();
    int dirty = 0;
    memcard_debug_info(0, nullptr, 0, nullptr, nullptr, &dirty);
    EXPECT_EQ(dirty, 1);
    // The first and last match being the same means there is at most one. With no match at all
    // they would be equal too, so the next line checks that there is one.
    EXPECT_EQ(err.find("cannot save"), err.rfind("cannot save")) << "warned once: " << err;
    EXPECT_NE(err.find("cannot save"), std::string::npos);

    fs::remove(tmp.file("blocker"));
    fs::create_directory(tmp.file("blocker"));
    // Nothing is written to the card again. The frame is saved because the failed flushes left the
    // dirty mark set.
    memcard_flush_all();
    memcard_debug_info(0, nullptr, 0, nullptr, nullptr, &dirty);
    EXPECT_EQ(dirty, 0);
    EXPECT_EQ(qtest::read_file(path).substr(7 * 128, 128), std::string((char*)frame, 128));
}

TEST(MemcardStore, ImportExportAndRebind)
{
    qtest::TempDir tmp;
    memcard_init_slots(tmp.file("a").c_str(), nullptr);
    // All bytes are 0x11, so this is no formatted card: the import takes any content of the right
    // length, and it is in the file without a flush.
    std::string image(MEMCARD_BYTES, '\x11');
    ASSERT_EQ(memcard_import_raw(0, (const uint8_t*)image.data()), 0);
    EXPECT_EQ(qtest::read_file(tmp.file("a/card1.mcd")), image);

    ASSERT_EQ(memcard_rebind_dir(tmp.file("b").c_str()), 0);
    // The new folder had no files, so the card held in memory is what gets written there. The
    // second card was still blank and arrives blank.
    EXPECT_EQ(qtest::read_file(tmp.file("b/card1.mcd")), image);
    EXPECT_EQ(qtest::read_file(tmp.file("b/card2.mcd")), blank_image());

    std::string out(MEMCARD_BYTES, '\0');
    ASSERT_EQ(memcard_export_raw(0, (uint8_t*)out.data()), 0);
    EXPECT_EQ(out, image);

    ASSERT_EQ(memcard_rebind_path(1, ""), 0);
    EXPECT_EQ(memcard_is_present(1), 0);
    EXPECT_EQ(memcard_export_raw(1, (uint8_t*)out.data()), -1);
    EXPECT_EQ(memcard_import_raw(1, (const uint8_t*)image.data()), -1) << "an unbound slot has nowhere to go";

    uint8_t buf[8];
    // A read that runs over the end is cut to what is left, here 4 of 8 bytes, and one that starts
    // at the end returns 0.
    EXPECT_EQ(memcard_debug_read_buffer(0, MEMCARD_BYTES - 4, 8, buf), 4u);
    EXPECT_EQ(memcard_debug_read_buffer(0, MEMCARD_BYTES, 8, buf), 0u);
}

TEST(MemcardStore, SummaryOfACardFile)
{
    qtest::TempDir tmp;
    std::string image = blank_image();
    // Frame 2 is the second directory entry, so it shows up as in_use[1]. Its checksum byte is
    // left as it was, and the card still counts as valid.
    image[2 * 128] = (char)0x51;
    qtest::write_file(tmp.file("x.mcd"), image);
    MemcardSummary s;
    ASSERT_EQ(memcard_summary_path(tmp.file("x.mcd").c_str(), &s), 0);
    EXPECT_EQ(s.opened, 1u);
    EXPECT_EQ(s.valid, 1u);
    EXPECT_EQ(s.used_entries, 1u);
    EXPECT_EQ(s.in_use[1], 1);
    EXPECT_EQ(s.bytes_read, (uint64_t)MEMCARD_BYTES);
    // A missing file is a result, not an error: the call returns 0 with opened at 0. The -1 below
    // is for having no place to put the summary.
    ASSERT_EQ(memcard_summary_path(tmp.file("none.mcd").c_str(), &s), 0);
    EXPECT_EQ(s.opened, 0u);
    EXPECT_EQ(memcard_summary_path("x", nullptr), -1);
}

TEST(MemcardStore, EnsureDirCreatesEveryLevel)
{
    qtest::TempDir tmp;
    // Backslashes count as separators too, and the doubled slash at the end adds no further level.
    const std::string deep = tmp.file("a\\b/c//");
    EXPECT_EQ(memcard_ensure_dir(deep.c_str()), 0);
    EXPECT_TRUE(fs::is_directory(tmp.file("a/b/c")));
    EXPECT_EQ(memcard_ensure_dir(deep.c_str()), 0) << "existing directories are fine";
}

TEST(MemcardStore, RebindingSavesWhatThePreviousBindingHeld)
{
    qtest::TempDir tmp;
    memcard_init_slots(tmp.path().c_str(), nullptr);
    uint8_t frame[128];
    std::memset(frame, 0x3C, sizeof frame);
    ASSERT_EQ(memcard_write_sector(1, 100, frame), 0);  // dirty, not yet written
    // Binding again first saves the dirty card to its old path. Without that the frame would be
    // lost, as no flush was asked for.
    memcard_init_slots(tmp.file("other").c_str(), nullptr);
    EXPECT_EQ(qtest::read_file(tmp.file("card2.mcd")).substr(100 * 128, 128), std::string(128, '\x3C'));
}

}  // namespace

// A save cut short by a kill leaves "card1.mcd.tmp.<pid>"; binding the card
// removes it once that process has ended, and keeps what is not such a file.
TEST(MemcardStore, TemporaryOfAKilledSaveIsRemovedWhenTheCardIsBound)
{
    qtest::TempDir tmp;
    const std::string ended = tmp.file("card1.mcd.tmp." + std::to_string(qtest::ended_process_pid()));
    // The parent process (the test runner) is running: its temporary may still be written.
    const std::string running = tmp.file("card2.mcd.tmp." + std::to_string(getppid()));
    qtest::write_file(ended, "half a card");
    qtest::write_file(running, "being written");
    // Begins like the card's file but lacks the ".tmp." and process id, so the clean-up must pass
    // over it.
    qtest::write_file(tmp.file("card1.mcd.old"), "kept");
    testing::internal::CaptureStdout();
    memcard_init_slots(tmp.path().c_str(), nullptr);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_FALSE(fs::exists(ended));
    EXPECT_NE(out.find("quarrin: removed " + ended + ", a temporary that process "), std::string::npos) << out;
    EXPECT_TRUE(fs::exists(running));
    EXPECT_TRUE(fs::exists(tmp.file("card1.mcd.old")));
    // There was no card1.mcd, so a blank one is made; the half-written content of the temporary is
    // not taken over.
    EXPECT_EQ(qtest::read_file(tmp.file("card1.mcd")), blank_image());
}
