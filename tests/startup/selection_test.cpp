// BIOS and disc selection: finding a BIOS file, identifying it, the accepted
// list; the disc to mount, its checks and its roster position; the settings'
// disc number.
#include <gtest/gtest.h>

#include <filesystem>

#include "cdrom/crc32.h"
#include "frontend/bios_select.h"
#include "frontend/disc_select.h"
#include "frontend/frontend_state.h"
#include "frontend/launch_choice.h"
#include "runtime/bios_registry.h"
#include "tests/kit/bios_fixture.h"
#include "tests/kit/disc_kit.h"
#include "tests/kit/paths.h"

namespace fs = std::filesystem;

// The one-byte file shows that the match rests on the file name and not on the contents. An empty
// configured path gives an empty path, and a path in a folder that does not exist comes back
// unchanged, so a caller can still name the file that was asked for.
TEST(BiosSelect, ModelScanFindsAnotherSpellingOfTheModel)
{
    qtest::TempDir dir;
    const fs::path root = dir.path();
    fs::create_directories(root / "bios");
    qtest::write_file((root / "bios/scph-1001.BIN").string(), "x");
    // A missing bios/SCPH-1001.bin is satisfied by the same model in another spelling.
    EXPECT_EQ(resolve_bios_path((root / "bios/SCPH-1001.bin").string().c_str(), nullptr), root / "bios/scph-1001.BIN");
    EXPECT_EQ(resolve_bios_path("", nullptr), fs::path());
    EXPECT_EQ(resolve_bios_path((root / "none/x.bin").string().c_str(), nullptr), root / "none/x.bin");

}

// The steps build on one registry and must stay in this order. With nothing registered, and with
// only the bundled fixture, the accepted list is the same sentence; the later image with bundled
// set to 0 turns it into a real list.
TEST(BiosSelect, IdentifiesRegisteredImagesAndListsTheAcceptedOnes)
{
    const std::string rom = qfix::bios_fixture_rom_path();
    if (rom.empty()) GTEST_SKIP() << "the fixture BIOS ROM was not built";
    EXPECT_EQ(bios_accepted_images(), "(this build ships its own BIOS)");
    ASSERT_TRUE(psx_bios_register(&QFIX_psx_bios_backend));
    uint32_t crc = 0;
    uint64_t length = 0;
    EXPECT_EQ(bios_backend_for_file(rom, &crc, &length), &QFIX_psx_bios_backend);
    EXPECT_EQ(length, 524288u);
    EXPECT_EQ(crc, QFIX_psx_bios_image.crc32);
    EXPECT_EQ(bios_accepted_images(), "(this build ships its own BIOS)");  // bundled images are not listed

    // Static because the registry hands back the very address it was given, as the pointer
    // comparisons here show, so a registered backend and its image must outlive the test body.
    // Flipping the lowest CRC bit keeps the copy from matching the fixture ROM.
    static PsxBiosImage dump = QFIX_psx_bios_image;
    dump.image_id = "SCPH-1001";
    dump.bundled = 0;
    dump.crc32 ^= 1;
    static PsxBiosBackend b = QFIX_psx_bios_backend;
    b.image = &dump;
    ASSERT_TRUE(psx_bios_register(&b));
    EXPECT_EQ(bios_accepted_images(), "SCPH-1001 (512 KB)");

    g_headless = 1;
    qtest::TempDir dir;
    const std::string other = dir.file("other.bin");
    // The file has the accepted size of 512 KB (512 * 1024 = 524288), so only its contents can
    // make it fail.
    qtest::write_file(other, std::string(524288, '\x55'));
    testing::internal::CaptureStderr();
    EXPECT_FALSE(validate_bios_for_launch(other));
    const std::string err = testing::internal::GetCapturedStderr();
    // rfind with position 0 is a starts-with test. It stops before the CRC digits, which are
    // therefore not pinned.
    EXPECT_EQ(err.rfind("BIOS Mismatch: That BIOS (524288 bytes, CRC32 ", 0), 0u) << err;
    EXPECT_NE(err.find("This build accepts: SCPH-1001 (512 KB)"), std::string::npos);
    EXPECT_TRUE(validate_bios_for_launch(rom));
    // Validation also selects: the accepted file makes its own backend the active one, although a
    // second backend is registered by now.
    EXPECT_EQ(psx_bios_active, &QFIX_psx_bios_backend);
}

TEST(BiosSelect, MismatchTextIsCutNotOverrun)
{
    // Enough accepted images to pass the 512-byte message.
    static PsxBiosImage images[6];
    // Each backend points into images and the registry keeps the backend's address, so both arrays
    // need static storage.
    static PsxBiosBackend backends[6];
    static const char* ids[6] = {"A-VERY-LONG-IMAGE-NAME-NUMBER-ONE-XXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXX",
                                 "A-VERY-LONG-IMAGE-NAME-NUMBER-TWO-XXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXX",
                                 "A-VERY-LONG-IMAGE-NAME-NUMBER-THREE-XXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXX",
                                 "A-VERY-LONG-IMAGE-NAME-NUMBER-FOUR-XXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXX",
                                 "A-VERY-LONG-IMAGE-NAME-NUMBER-FIVE-XXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXX",
                                 "A-VERY-LONG-IMAGE-NAME-NUMBER-SIX-XXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXX"};
    for (int i = 0; i < 6; ++i) {
        images[i] = PsxBiosImage{};
        images[i].size = 524288;
        // Gives every image a CRC of its own, 0x1000 to 0x1005.
        images[i].crc32 = 0x1000u + i;
        images[i].image_id = ids[i];
        backends[i] = PsxBiosBackend{};
        backends[i].image = &images[i];
        ASSERT_TRUE(psx_bios_register(&backends[i]));
    }
    g_headless = 1;
    qtest::TempDir dir;
    // Three bytes cannot match an image of 524288 bytes, so the mismatch text with the full list
    // is produced.
    qtest::write_file(dir.file("x.bin"), "abc");
    testing::internal::CaptureStderr();
    EXPECT_FALSE(validate_bios_for_launch(dir.file("x.bin")));
    const std::string err = testing::internal::GetCapturedStderr();
    const std::string prefix = "BIOS Mismatch: ";
    ASSERT_EQ(err.rfind(prefix, 0), 0u);
    // The prefix has 15 characters, so the total is 15 + 511 + 1 = 527. Asking for the exact size
    // catches a text cut too early as well as one that runs past its buffer.
    EXPECT_EQ(err.size(), prefix.size() + 511 + 1) << err;  // the message cut at 511 characters, then the line end
}

TEST(DiscSelect, MountPathRosterAndChecks)
{
    g_headless = 1;
    qtest::TempDir dir;
    const qtest::disc::KitDisc k = qtest::disc::write_kit_disc(dir.path(), "Disc2");
    // Choosing the data track's bin must lead to the cue sheet beside it. Both sides are
    // canonicalized so that a different spelling of the temporary folder does not fail the
    // comparison.
    EXPECT_EQ(fs::weakly_canonical(normalize_disc_path_for_launch(k.bin1)), fs::weakly_canonical(k.cue));
    const std::vector<fs::path> roster{"images/Disc1.bin", "images/Disc2.bin"};
    // The match ignores folder, extension and letter case: DISC2.CUE finds images/Disc2.bin at
    // zero-based index 1. No match, or an empty name, gives -1.
    EXPECT_EQ(roster_index_for_disc(roster, "DISC2.CUE"), 1);
    EXPECT_EQ(roster_index_for_disc(roster, ""), -1);
    EXPECT_EQ(roster_index_for_disc(roster, "other.cue"), -1);

    // One capture covers both calls: a matching serial and an empty one, which asks for no check,
    // must both stay silent.
    testing::internal::CaptureStderr();
    EXPECT_TRUE(validate_disc_for_launch(k.cue, "SLUS-12345"));
    EXPECT_TRUE(validate_disc_for_launch(k.cue, ""));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    testing::internal::CaptureStderr();
    // A wrong serial is only a warning, so the result is still true. The ID is passed in lower
    // case and printed in upper case.
    EXPECT_TRUE(validate_disc_for_launch(k.cue, "sces-99999"));
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Disc Image Warning: The disc header is readable, but it does not contain the expected game ID "
              "SCES-99999 in the early disc metadata.\n\nThis may be the wrong game or a corrupt image. The runtime "
              "will try to run it anyway.\n");
    testing::internal::CaptureStderr();
    // Unlike a wrong serial, a missing file refuses the launch.
    EXPECT_FALSE(validate_disc_for_launch(dir.file("missing.cue"), ""));
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.rfind("Disc Image Not Found: ", 0), 0u) << err;
    EXPECT_NE(err.find("\n\nSelected path:\n" + dir.file("missing.cue") + "\n"), std::string::npos) << err;

    // With per-disc serials, a disc outside the roster is not checked.
    g_disc_serials = {{"DISC1", "SLUS-00001"}};
    // Once the table has entries, the general serial is no longer a fallback: Disc2 gets an empty
    // string, which validate_disc_for_launch takes as nothing to check. The lookup finds DISC1
    // from x/disc1.bin by its bare name in any letter case.
    EXPECT_EQ(expected_serial_for_disc("Disc2.cue", "SLUS-12345"), "");
    EXPECT_EQ(expected_serial_for_disc("x/disc1.bin", "SLUS-12345"), "SLUS-00001");
}

TEST(DiscSelect, SettingsDiscNumberSelectsTheRosterEntry)
{
    qtest::TempDir dir;
    StartupState st;
    // No disc file is written in this test, so the choice is made from the paths alone.
    st.roster = {dir.file("Disc1.cue"), dir.file("Disc2.cue")};
    QuarrinV4::UserSettings s;
    s.disc_path_set = s.disc_selected_set = true;
    s.disc_path = dir.file("Disc1.cue");
    // The path names disc 1 and the number names disc 2, and the number wins. Disc numbers count
    // from 1, so 2 means roster[1].
    s.disc_selected = 2;
    apply_settings_disc(s, st);
    EXPECT_EQ(st.disc_slot, 2);
    EXPECT_EQ(st.configured_disc.filename(), "Disc2.cue");

    // The settings' own path of disc 2, in another letter case, is kept.
    s.disc_path = dir.file("DISC2.cue");
    apply_settings_disc(s, st);
    EXPECT_EQ(st.configured_disc.filename(), "DISC2.cue");

    s.disc_selected = 5;  // clamped to the roster
    apply_settings_disc(s, st);
    EXPECT_EQ(st.disc_slot, 2);

    // Without a number the slot follows the configured disc.
    QuarrinV4::UserSettings n;
    // Only the path is marked as set here; its roster index 1 becomes slot 2.
    n.disc_path_set = true;
    n.disc_path = dir.file("Disc2.cue");
    apply_settings_disc(n, st);
    EXPECT_EQ(st.disc_slot, 2);
}
