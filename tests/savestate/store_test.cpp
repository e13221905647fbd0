// The slot store: folders and names, thumbnails, the disc scope, the one-time
// move of older files, and slot files written so that a failure keeps the old one.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "gpu/gpu.h"
#include "gpu/gr_backend.h"
#include "savestate/boot_state.h"
#include "savestate/disc_scope.h"
#include "savestate/savestate.h"
#include "tests/savestate/state_kit.h"

namespace fs = std::filesystem;
using namespace qstate;

namespace {

// Given to savestate_configure as the OpenBIOS word sum and put into the headers of older files.
// It differs from kBios, so a test notices if the two values are mixed up.
constexpr uint32_t kWordSum = 0x0BADF00Du;

// A file that starts like an image of the given BIOS checksum.
std::string header_with(uint32_t bios, uint32_t magic = BOOT_STATE_MAGIC, uint32_t version = 9)
{
    // Only the 36-byte header exists and the section count stays 0. That is enough for the move of
    // older files, but this is not an image that could be loaded.
    Bytes h(36, 0);
    put32(h, 0, magic);
    put32(h, 4, version);
    put32(h, 8, bios);
    return std::string(h.begin(), h.end());
}

// A save at a safe pc through the request and the poll.
void save_slot(CPUState& cpu, int slot)
{
    // The request only notes the slot; the file is written by the poll that follows. A failed
    // ASSERT leaves this helper but not the test that called it.
    ASSERT_EQ(savestate_request_save(slot), 1);
    testing::internal::CaptureStderr();
    savestate_poll(&cpu, 0x80010000u);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("savestate: SAVED slot " + std::to_string(slot) + " @ pc=0x80010000 -> "), std::string::npos)
        << err;
}

}  // namespace

TEST(SavestateStore, SlotAndThumbnailFilesOfAKnownPicture)
{
    Machine m;
    // A 256 x 240 display at (0, 0) whose pixels name their place.
    std::vector<uint16_t> vram(1024 * 512);
    // Column and row modulo 32 fill the low two colour fields and the sum of the tile numbers
    // fills the third, so neighbouring tiles differ too. Pixel (1, 1) is 1 + 32 = 0x0021, while
    // (33, 1) adds 1 << 10 and is 0x0421.
    for (uint32_t y = 0; y < 512; y++)
        for (uint32_t x = 0; x < 1024; x++)
            vram[y * 1024 + x] = (uint16_t)((x & 31) | (y & 31) << 5 | (((x >> 5) + (y >> 5)) & 31) << 10);
    gr_vram_transfer_in(0, 0, 1024, 512, vram.data());
    gpu_set_screen_kind(0);
    gpu_write_gp1(0x05000000);                           // display area at (0, 0)
    // The range runs from 0x260 = 608 to 608 + 2560 = 3168 clocks. The shift binds tighter than
    // the or, so the end lands in the upper field and the start in the lower.
    gpu_write_gp1(0x06000000 | (0x260 + 256 * 10) << 12 | 0x260);  // 256 dots of 10 clocks
    gpu_write_gp1(0x07000000 | (16 + 240) << 10 | 16);   // 240 lines
    gpu_write_gp1(0x08000000);                           // 256 wide, 240 lines, NTSC, 15-bit
    gpu_write_gp1(0x03000000);                           // display on
    GpuDisplayInfo info{};
    gpu_get_display_info(&info);
    ASSERT_EQ(info.disabled, 0u);
    ASSERT_EQ(info.vram_x, 0u);
    ASSERT_EQ(info.vram_y, 0u);
    // The size is taken from what the GPU reports, and the expected thumbnail below is worked out
    // from it instead of from the register values.
    const uint32_t w = info.width, h = info.height;
    ASSERT_GT(w, 0u);
    ASSERT_GT(h, 0u);

    // The files go into a folder named after the family below the root, and the entry pc becomes
    // part of each file name.
    savestate_configure(m.dir.path().c_str(), kBios, kEntry, "openbios", kWordSum);
    EXPECT_EQ(std::string(savestate_dir()), m.dir.file("openbios"));
    EXPECT_EQ(slot_path(3), m.dir.file("openbios/state_80010000_slot03.pst"));
    char small[16];
    EXPECT_EQ(savestate_slot_path(3, small, sizeof small), 0) << "a path that does not fit is none";
    EXPECT_EQ(savestate_slot_path(12, small, sizeof small), 0);
    EXPECT_EQ(savestate_slot_exists(3), 0);
    save_slot(m.cpu, 3);
    EXPECT_EQ(savestate_slot_exists(3), 1);
    int64_t mtime = -1;
    EXPECT_EQ(savestate_slot_mtime(3, &mtime), 1);
    EXPECT_GT(mtime, 1600000000);
    // mtime still holds the time of slot 3 here, so the 0 seen next shows that a missing slot
    // overwrites the result and does not leave an old time behind.
    EXPECT_EQ(savestate_slot_mtime(4, &mtime), 0);
    EXPECT_EQ(mtime, 0);

    const std::string thumb = qtest::read_file(m.dir.file("openbios/state_80010000_slot03.thumb"));
    // 12 bytes of header plus 128 * 96 pixels of 4 bytes: 12 + 49152 = 49164.
    ASSERT_EQ(thumb.size(), 49164u);
    const Bytes t(thumb.begin(), thumb.end());
    EXPECT_EQ(thumb.substr(0, 4), "PSTH");
    EXPECT_EQ(get32(t, 4), 128u);
    EXPECT_EQ(get32(t, 8), 96u);
    for (uint32_t y = 0; y < 96; y++)
        for (uint32_t x = 0; x < 128; x++) {
            // Each thumbnail pixel is one picture pixel with no blending, its place rounded down.
            // For a 256 x 240 display column 5 comes from column 10, and rows 1 and 2 come from
            // rows 2 and 5.
            const uint16_t p = vram[(h * y / 96) * 1024 + x * w / 128];
            // The lowest five bits become red, the next five green and the next five blue, each
            // moved to the top of its byte with the low three bits 0. A pixel of 0x0421 becomes
            // 0xFF080808, and a full field gives F8, not FF.
            const uint32_t want = 0xFF000000u | (uint32_t)((p << 3) & 0xF8) << 16 | (uint32_t)((p >> 2) & 0xF8) << 8 |
                                  ((p >> 7) & 0xF8);
            ASSERT_EQ(get32(t, 12 + 4 * (y * 128 + x)), want) << x << "," << y;
        }
    std::vector<uint32_t> back(128 * 96);
    ASSERT_EQ(savestate_read_thumb(3, back.data(), 128, 96), 1);
    EXPECT_EQ(back[0], get32(t, 12));
    // The size asked for must be the stored one; the picture is not scaled to fit a smaller
    // request.
    EXPECT_EQ(savestate_read_thumb(3, back.data(), 64, 96), 0);

    // A blanked display gives black.
    gpu_write_gp1(0x03000001);
    // Captures straight into the slot's thumbnail without a save, replacing the picture checked
    // above.
    ASSERT_EQ(savestate_capture_thumb(3), 1);
    ASSERT_EQ(savestate_read_thumb(3, back.data(), 128, 96), 1);
    // Black is still opaque: the top byte stays FF, so a buffer of plain zeros would fail.
    for (uint32_t px : back) ASSERT_EQ(px, 0xFF000000u);

    char reason[64];
    // Slot 3 was saved under the same BIOS checksum and entry that the store is configured with.
    // Slot 5 has no file, and the reason text says so.
    EXPECT_EQ(savestate_slot_compatible(3, reason, sizeof reason), 1);
    EXPECT_EQ(savestate_slot_compatible(5, reason, sizeof reason), 0);
    EXPECT_STREQ(reason, "missing");
}

TEST(SavestateStore, DiscScopeNamesAndTheCountOfUnscopedFiles)
{
    Machine m;
    fs::create_directories(m.dir.file("openbios"));
    // Two files have this entry pc and no disc token, so the message below counts 2. The third
    // belongs to entry 80020000 and must not be counted.
    qtest::write_file(m.dir.file("openbios/state_80010000_slot00.pst"), "old");
    qtest::write_file(m.dir.file("openbios/state_80010000_slot07.pst"), "old");
    qtest::write_file(m.dir.file("openbios/state_80020000_slot00.pst"), "another game");
    // The marker of a move already done. With it in place configure has only the per-disc message
    // to print, and the output can be compared as a whole.
    qtest::write_file(m.dir.file(".pst_bios_isolated"), "quarrin-pst-bios-isolated-v1\nmoved=0\nskipped=0\n");
    // Set before configure, because the message about files without a disc token is printed during
    // that call.
    savestate_set_disc_scope(2);
    EXPECT_EQ(savestate_disc_scope(), 2);
    testing::internal::CaptureStdout();
    savestate_configure(m.dir.path().c_str(), kBios, kEntry, "openbios", kWordSum);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "quarrin: 2 savestate(s) in " + m.dir.file("openbios") +
                  " predate per-disc naming and are not listed; nothing in them says which disc they were taken on, "
                  "so rename with the disc token to use one.\n");
    EXPECT_EQ(slot_path(0), m.dir.file("openbios/state_80010000_disc2_slot00.pst"));
    EXPECT_EQ(savestate_slot_exists(0), 0) << "the unscoped file is not this disc's slot";
    save_slot(m.cpu, 0);
    EXPECT_TRUE(fs::exists(m.dir.file("openbios/state_80010000_disc2_slot00.thumb")));
    // The save above went to the disc2 name, so the file without a token keeps its old content.
    EXPECT_EQ(qtest::read_file(m.dir.file("openbios/state_80010000_slot00.pst")), "old");
    savestate_set_disc_scope(0);
    // The name follows the scope as soon as that changes; no second configure is needed.
    EXPECT_EQ(slot_path(0), m.dir.file("openbios/state_80010000_slot00.pst"));
}

TEST(SavestateStore, OlderFilesMoveOnceIntoTheirFamilyFolders)
{
    Machine m;
    const std::string root = m.dir.path();
    // The first five rows move, which gives the "migrated 5" below. Slot 05 belongs in openbios
    // but a file of that name is there, so it is the one skipped. The last four have names that
    // are not taken for older slots, for example nine digits where the entry stands, and they
    // appear in neither number.
    struct File {
        const char* name;
        std::string bytes;
        const char* lands;  // folder it ends in ("" for the root)
    } files[] = {
        {"state_80010000_slot00.pst", header_with(kWordSum), "openbios"},
        {"state_80010000_slot01.pst", "PSX", "scph1001"},                                // broken header
        {"state_80010000_slot02.pst", header_with(kWordSum, 0x12345678), "scph1001"},   // another magic
        {"state_80010000_slot03.pst", header_with(kWordSum, BOOT_STATE_MAGIC, 10), "scph1001"},
        {"state_1_slot04.pst", header_with(0x1111), "scph1001"},
        {"state_80010000_slot05.pst", header_with(kWordSum), ""},        // its name is taken there
        {"state_80010000_disc1_slot00.pst", header_with(kWordSum), ""},  // names with a disc token stay
        {"state_80010000_slot00.pst.tmp.4242", header_with(kWordSum), ""},
        {"state_123456789_slot00.pst", header_with(kWordSum), ""},
        {"state_80010000_slot00.thumb", "thumb", ""},
    };
    for (const File& f : files) qtest::write_file(root + "/" + f.name, f.bytes);
    fs::create_directories(root + "/openbios");
    // Put there before configure runs, so that the move meets a name already in use. Its content
    // shows later that it was not overwritten.
    qtest::write_file(root + "/openbios/state_80010000_slot05.pst", "kept");
    // Has a slot's name but is a folder, so it must neither move nor change the counts.
    fs::create_directories(root + "/state_80010000_slot06.pst");  // a folder is not a file

    testing::internal::CaptureStdout();
    savestate_configure(root.c_str(), kBios, kEntry, "openbios", kWordSum);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "quarrin: savestate BIOS isolate — migrated 5 legacy .pst (skipped 1) under " + root + "\n");
    for (const File& f : files) {
        const std::string at = std::string(f.lands).empty() ? root + "/" + f.name : root + "/" + f.lands + "/" + f.name;
        EXPECT_TRUE(fs::exists(at)) << f.name << " in '" << f.lands << "'";
        // A row with a folder name must have been moved, not copied: the file in the root has to
        // be gone.
        if (*f.lands) {
            EXPECT_FALSE(fs::exists(root + "/" + f.name)) << f.name;
        }
    }
    EXPECT_EQ(qtest::read_file(root + "/openbios/state_80010000_slot05.pst"), "kept");
    EXPECT_TRUE(fs::is_directory(root + "/state_80010000_slot06.pst"));
    EXPECT_EQ(qtest::read_file(root + "/.pst_bios_isolated"), "quarrin-pst-bios-isolated-v1\nmoved=5\nskipped=1\n");

    // A second configure of the root moves nothing and says nothing.
    qtest::write_file(root + "/state_80010000_slot09.pst", header_with(kWordSum));
    testing::internal::CaptureStdout();
    savestate_configure(root.c_str(), kBios, kEntry, "openbios", kWordSum);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    // The marker decides, not whether older files are present. This file has a header that would
    // have sent it to openbios in the first run.
    EXPECT_TRUE(fs::exists(root + "/state_80010000_slot09.pst"));
    EXPECT_EQ(qtest::read_file(root + "/.pst_bios_isolated"), "quarrin-pst-bios-isolated-v1\nmoved=5\nskipped=1\n");

    // Without an OpenBIOS word sum every older file is the other family's.
    qtest::TempDir other;
    // The header's checksum is 0 and so is the word sum given to configure. That equality must not
    // count as a match, because 0 means that there is no sum to compare with.
    qtest::write_file(other.file("state_80010000_slot00.pst"), header_with(0));
    testing::internal::CaptureStdout();
    savestate_configure(other.path().c_str(), kBios, kEntry, "scph1001", 0);
    // The text is not compared here; ending the capture just takes it out of the test's output.
    testing::internal::GetCapturedStdout();
    EXPECT_TRUE(fs::exists(other.file("scph1001/state_80010000_slot00.pst")));
}

TEST(SavestateStore, AFailedWriteKeepsTheOldSlotAndTemporariesAreNeverSlots)
{
    Machine m;
    savestate_configure(m.dir.path().c_str(), kBios, kEntry, "openbios", kWordSum);
    const std::string path = slot_path(2);
    const Bytes img = save(m.cpu);
    // Written directly, without request and poll, so the slot holds known bytes that later
    // failures must leave alone.
    ASSERT_EQ(savestate_write_slot(2, img.data(), img.size()), 1);
    EXPECT_EQ(qtest::read_file(path), std::string(img.begin(), img.end()));

    // The new file cannot be made: the old one stays whole.
    const std::string tmp = path + ".tmp." + std::to_string(getpid());
    // The writer's temporary is named after the slot and the process id. A folder of that name
    // cannot be opened for writing, whatever the user's rights, and its content keeps it from
    // being removed as an empty folder.
    fs::create_directories(tmp + "/blocker");
    testing::internal::CaptureStderr();
    EXPECT_EQ(savestate_write_slot(2, "new", 3), 0);
    const std::string err = testing::internal::GetCapturedStderr();
    // rfind from position 0 tests that the text starts this way. The system's reason at the end is
    // left out because its wording can vary.
    EXPECT_EQ(err.rfind("savestate: write_slot fopen('" + path + "') failed: ", 0), 0u) << err;
    EXPECT_EQ(qtest::read_file(path), std::string(img.begin(), img.end()));
    // So does a save through the request: the poll reports it, the file is as it was.
    ASSERT_EQ(savestate_request_save(2), 1);
    testing::internal::CaptureStderr();
    savestate_poll(&m.cpu, 0x80010000u);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("savestate: SAVE FAILED slot 2 @ pc=0x80010000 -> " + path),
              std::string::npos);
    // The failure is also kept for a caller to ask about after the poll. The request itself
    // returned 1, since it only accepts the slot and writes nothing.
    EXPECT_EQ(savestate_take_save_failed(), 1);
    EXPECT_EQ(qtest::read_file(path), std::string(img.begin(), img.end()));
    fs::remove_all(tmp);

    // A temporary left by a crash is not a slot.
    const std::string lone = slot_path(4) + ".tmp.2000000000";  // a pid past any pid_max
    qtest::write_file(lone, std::string(img.begin(), img.end()));
    EXPECT_EQ(savestate_slot_exists(4), 0);
    uint8_t* data = nullptr;
    size_t n = 0;
    EXPECT_EQ(savestate_read_slot(4, &data, &n), 0);
    // Binding the store again removes it (its process is gone).
    testing::internal::CaptureStdout();
    savestate_configure(m.dir.path().c_str(), kBios, kEntry, "openbios", kWordSum);
    // The whole output is compared, so this one removal must be all that configure reports.
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "quarrin: removed " + lone + ", a temporary that process 2000000000 left unfinished when it ended\n");
    EXPECT_FALSE(fs::exists(lone));

    // Reading: empty files and files over 16 MiB are not slots.
    qtest::write_file(slot_path(5), "");
    EXPECT_EQ(savestate_read_slot(5, &data, &n), 0);
    // Lengthens the file to one byte over the limit without writing 16 MiB. Its beginning is still
    // a good image, so the size alone must be what gets it refused.
    EXPECT_EQ(truncate(slot_path(2).c_str(), SAVESTATE_SLOT_FILE_MAX + 1), 0);
    EXPECT_EQ(savestate_read_slot(2, &data, &n), 0);
    // Null since its declaration: none of the refused reads has stored a buffer, so there is
    // nothing to free.
    EXPECT_EQ(data, nullptr);
    testing::internal::CaptureStderr();
    // The store is bound, as configured=1 in the message shows, so the slot number is what makes
    // this fail.
    EXPECT_EQ(savestate_write_slot(12, "x", 1), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "savestate: write_slot=12 failed (not configured / bad slot) dir='" + m.dir.file("openbios") +
                  "' configured=1\n");
}

TEST(SavestateStore, AnEmptyRootKeepsSlotsInTheWorkingDirectory)
{
    // No Machine is needed, because this test works only with names and folders. With an empty
    // root even the family name is left out of the path.
    savestate_configure("", kBios, kEntry, "openbios", kWordSum);
    EXPECT_EQ(slot_path(1), "state_80010000_slot01.pst");
    const qtest::TempDir dir;
    // The trailing slash is kept on purpose: the folder is reported exactly as given, and the slot
    // path then contains two slashes in a row.
    const std::string root = dir.file("states/");
    savestate_configure(root.c_str(), kBios, kEntry, "", 0);
    EXPECT_EQ(std::string(savestate_dir()), root) << "no family: the root itself";
    EXPECT_TRUE(fs::is_directory(root));
    EXPECT_EQ(slot_path(1), root + "/state_80010000_slot01.pst");
    // Starting from 0 makes sure that the values compared were really written by the call.
    uint32_t bios = 0, entry = 0;
    savestate_get_integrity(&bios, &entry);
    EXPECT_EQ(bios, kBios);
    EXPECT_EQ(entry, kEntry);
}
