/*
 * Checks what identifying a disc image reports when it is given a cue sheet, a bare bin, a CHD or
 * a cooked ISO. The tests write images into a temporary folder, pass them to identify_disc and
 * compare serial, region, track layout, CRC and message with expected values. Two references come
 * from outside the code under test: zlib for the CRC, and the system's sha256sum for the
 * fingerprint, which is taken over the text in kKitToc. The later tests also feed the serial,
 * region and netplay helpers from tables, where the row's text or name is printed on failure.
 */
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "cdrom/disc_identity.h"
#include "cdrom/iso_reader.h"
#include "tests/kit/chd_kit.h"
#include "tests/kit/disc_kit.h"
#include "tests/kit/paths.h"

namespace {

namespace kit = qtest::disc;
using QuarrinV4::DiscIdentity;
using QuarrinV4::identify_disc;
using QuarrinV4::NetplayDiscExpect;

// Serves as an independent reference for the CRC. The leading 0 is zlib's start value for a new
// checksum, and the length is narrowed to uInt, so the string must stay under 4 GiB.
uint32_t zlib_crc(const std::string& s)
{
    return (uint32_t)crc32(0, reinterpret_cast<const Bytef*>(s.data()), (uInt)s.size());
}

// Gets the digest from the system tool by way of a file, so an error in the project's own SHA-256
// cannot hide here. The output line starts with 64 hex digits followed by the file name, hence the
// cut at 64. A call overwrites the toc.txt of the one before it.
std::string sha256sum_of(const qtest::TempDir& tmp, const std::string& text)
{
    qtest::write_file(tmp.file("toc.txt"), text);
    const auto r = qtest::run_program("/usr/bin/sha256sum", {tmp.file("toc.txt")});
    EXPECT_EQ(r.status, 0);
    return r.output.substr(0, 64);
}

// The exact text that is hashed into the fingerprint, so a changed space, line order or final
// newline changes the digest. The pregap value is a position, not a length: track 2 starts at 550
// and its pregap at 400, which makes 550 - 400 = 150 sectors.
const char* kKitToc =
    "quarrin-toc-v1\n"
    "tracks=2\n"
    "leadout=850\n"
    "t=1,a=0,start=0,pregap=0\n"
    "t=2,a=1,start=550,pregap=400\n";

TEST(DiscIdentity, KitCueSheet)
{
    qtest::TempDir tmp;
    const auto k = kit::write_kit_disc(tmp.path());
    // After the path come the expected serial, the expected CRC, whether to check that CRC,
    // whether to compute one, and the netplay expectation. Here nothing is expected, but a CRC is
    // still computed.
    const DiscIdentity id = identify_disc(k.cue, "", 0, false, true, nullptr);
    EXPECT_TRUE(id.opened);
    EXPECT_TRUE(id.iso_found);
    EXPECT_TRUE(id.toc_opened);
    EXPECT_TRUE(id.uses_cue);
    EXPECT_FALSE(id.replaced_by_cue);
    EXPECT_EQ(id.volume_id, "QUARRIN_TEST");
    EXPECT_EQ(id.serial, "SLUS-12345");
    EXPECT_EQ(id.region, "NTSC-U");
    EXPECT_EQ(id.tracks, 2);
    EXPECT_EQ(id.leadout_lba, 850u);
    EXPECT_EQ(id.toc_fingerprint, sha256sum_of(tmp, kKitToc));
    // The CRC covers the data track's file only.
    EXPECT_TRUE(id.crc_computed);
    EXPECT_EQ(id.crc32, zlib_crc(qtest::read_file(k.bin1)));
    EXPECT_FALSE(id.crc_check_requested);
    // A null expectation makes no demands, so a disc whose table of contents opened passes. The
    // missing file in PlainImagesAndTheDescriptorPlaces fails even with null.
    EXPECT_TRUE(id.netplay_ok);
    EXPECT_EQ(id.message, "");

    // Compares the text itself as well as its digest, because a mismatch here shows which line
    // differs.
    PS1::ISOReader r;
    ASSERT_TRUE(r.Open(k.cue));
    EXPECT_EQ(QuarrinV4::disc_toc_text(r), kKitToc);

    // Given the bin, the TOC still comes from the cue that owns it.
    const DiscIdentity b = identify_disc(k.bin1, "SLUS-12345", zlib_crc(qtest::read_file(k.bin1)), true, true, nullptr);
    EXPECT_TRUE(b.replaced_by_cue);
    EXPECT_EQ(b.tracks, 2);
    EXPECT_EQ(b.toc_fingerprint, id.toc_fingerprint);
    EXPECT_TRUE(b.serial_matches);
    EXPECT_TRUE(b.crc_matches);
    // Both expectations are wrong and computing is switched off, so the requested CRC check has no
    // value to compare and must end as no match.
    const DiscIdentity wrong = identify_disc(k.bin1, "SLES-00001", 1234, true, false, nullptr);
    EXPECT_FALSE(wrong.serial_matches);
    EXPECT_FALSE(wrong.crc_computed);
    EXPECT_FALSE(wrong.crc_matches);
    EXPECT_EQ(wrong.region, "NTSC-U");  // from the serial found, not the one expected
}

TEST(DiscIdentity, ChdImage)
{
    qtest::TempDir tmp;
    const auto k = kit::write_kit_disc(tmp.path());
    // Describes the same disc as the cue sheet, so the fingerprint below must equal the one for
    // kKitToc. The Build is kept and changed further down to make damaged copies.
    qtest::chd::Build b;
    b.metadata = {qtest::chd::cht2(1, "MODE2_RAW", (int)k.data_sectors),
                  qtest::chd::cht2(2, "AUDIO", (int)k.audio_sectors, 150, "VAUDIO")};
    // The flag is true for the audio bin and false for the data bin.
    b.frames = qtest::chd::frames_of({{qtest::read_file(k.bin1), false}, {qtest::read_file(k.bin2), true}});
    qtest::write_file(tmp.file("game.chd"), qtest::chd::build_chd(b));

    NetplayDiscExpect strict;
    // This demand makes a bare .bin fail in NetplayExpectations.
    strict.require_full_cue = 1;
    const DiscIdentity id = identify_disc(tmp.file("game.chd"), "SLUS-12345", 0, false, true, &strict);
    EXPECT_TRUE(id.opened);
    EXPECT_TRUE(id.iso_found);
    EXPECT_EQ(id.serial, "SLUS-12345");
    EXPECT_TRUE(id.serial_matches);
    EXPECT_EQ(id.volume_id, "QUARRIN_TEST");
    EXPECT_EQ(id.tracks, 2);
    EXPECT_EQ(id.toc_fingerprint, sha256sum_of(tmp, kKitToc));
    // The CRC of a CHD covers every raw sector, audio in .bin byte order.
    EXPECT_TRUE(id.crc_computed);
    EXPECT_EQ(id.crc32, zlib_crc(qtest::read_file(k.bin1) + qtest::read_file(k.bin2)));
    EXPECT_TRUE(id.netplay_ok);  // CHD images are not held to the expectation

    // These are just the 8 bytes of the CHD signature, so the header breaks off at once and the
    // message can count 8 of 124.
    qtest::write_file(tmp.file("bad.chd"), "MComprHD");
    const DiscIdentity bad = identify_disc(tmp.file("bad.chd"), "", 0, false, false, nullptr);
    EXPECT_FALSE(bad.opened);
    EXPECT_FALSE(bad.toc_opened);
    // The message names what is wrong: the part of the file at fault, or the hunk.
    EXPECT_EQ(bad.message, "Could not open or decode the CHD disc image. The CHD image \"" + tmp.file("bad.chd") +
                               "\" is truncated inside its header (the file holds 8 of its 124 bytes).");

    b.wrong_crc = {60};  // an audio hunk: frames 480..487, sectors 480..487
    qtest::write_file(tmp.file("dmg.chd"), qtest::chd::build_chd(b));
    const DiscIdentity dmg = identify_disc(tmp.file("dmg.chd"), "", 0, false, true, nullptr);
    // The damage lies past the data track, which ends before sector 400, so the volume is still
    // found. Only the CRC pass, which reads the audio as well, runs into sector 480.
    EXPECT_TRUE(dmg.iso_found);
    EXPECT_FALSE(dmg.crc_computed);
    EXPECT_EQ(dmg.message, "The CHD opened, but a raw sector could not be decoded: sector 480 lies in hunk 60 of the "
                           "CHD image, which is damaged (its data fail their CRC check).");

    // Hunks hold 8 sectors, so hunk 5 covers 40..47 and the message names the first, 5 * 8 = 40.
    // No CRC is asked for here, which means the error has to come from the scan of the data track.
    b.wrong_crc = {5};  // in the data track
    qtest::write_file(tmp.file("dmg.chd"), qtest::chd::build_chd(b));
    const DiscIdentity data = identify_disc(tmp.file("dmg.chd"), "", 0, false, false, nullptr);
    EXPECT_TRUE(data.opened);
    EXPECT_EQ(data.message, "The CHD header is present, but its data track could not be scanned: sector 40 lies in "
                            "hunk 5 of the CHD image, which is damaged (its data fail their CRC check).");
}

TEST(DiscIdentity, PlainImagesAndTheDescriptorPlaces)
{
    qtest::TempDir tmp;
    // 34,816 bytes: 17 cooked sectors, the descriptor at 32,768 only.
    auto user = kit::kit_data_track();
    user.resize(17);
    qtest::write_file(tmp.file("small.iso"), kit::cooked_bytes(user));
    DiscIdentity id = identify_disc(tmp.file("small.iso"), "SLUS-12345", 0, false, false, nullptr);
    EXPECT_TRUE(id.iso_found);
    EXPECT_EQ(id.volume_id, "QUARRIN_TEST");
    EXPECT_EQ(id.serial, "");  // SYSTEM.CNF lies beyond the image
    // No serial was found, so the region comes from the expected one. When a serial is found it
    // wins, as the last check of KitCueSheet shows.
    EXPECT_EQ(id.region, "NTSC-U");
    EXPECT_EQ(id.tracks, 1);

    // Twenty raw sectors reach past sector 16, where the descriptor belongs, so the place exists
    // but holds only zeros.
    qtest::write_file(tmp.file("blank.bin"), std::string(2352 * 20, '\0'));
    id = identify_disc(tmp.file("blank.bin"), "SCES-00001", 0, false, false, nullptr);
    EXPECT_TRUE(id.opened);
    EXPECT_FALSE(id.iso_found);
    EXPECT_EQ(id.message, "No ISO9660 CD001 header was found at the standard PS1 disc locations.");
    EXPECT_EQ(id.region, "PAL");

    id = identify_disc(tmp.file("none.bin"), "", 0, false, false, nullptr);
    EXPECT_FALSE(id.opened);
    EXPECT_FALSE(id.toc_opened);
    EXPECT_FALSE(id.netplay_ok);
    EXPECT_EQ(id.message, "Could not open the disc image or its CUE-referenced BIN file.");

    // An empty file opens but holds nothing; a directory is no image at all.
    qtest::write_file(tmp.file("empty.iso"), "");
    id = identify_disc(tmp.file("empty.iso"), "", 0, false, false, nullptr);
    EXPECT_TRUE(id.opened);
    EXPECT_FALSE(id.iso_found);
    EXPECT_EQ(id.message, "The disc image file \"empty.iso\" is empty (0 bytes), so it holds no disc.");
    std::filesystem::create_directory(tmp.file("folder"));
    id = identify_disc(tmp.file("folder"), "", 0, false, false, nullptr);
    EXPECT_FALSE(id.opened);
    EXPECT_EQ(id.message, "\"folder\" is a directory, not a disc image file.");

    // A cue with a missing file: the resolution's message explains.
    qtest::write_file(tmp.file("lost.cue"), kit::cue_text({{"lost.bin", {{1, "MODE2/2352"}}}}));
    id = identify_disc(tmp.file("lost.cue"), "", 0, false, false, nullptr);
    EXPECT_FALSE(id.toc_opened);
    EXPECT_EQ(id.message, "The cue sheet \"lost.cue\" references files that are not next to it: \"lost.bin\".");
}

TEST(DiscIdentity, BootSerialScanAndRegion)
{
    // The rows cover upper and lower case, both slashes, a folder before the name, and serials
    // with or without their separators. A candidate with three letters is skipped and the scan
    // goes on to the next "cdrom:", which is how the fifth row finds SCUS-94455.
    struct Case {
        const char* text;
        const char* serial;
    } cases[] = {
        {"BOOT = cdrom:\\SLUS_123.45;1\r\nTCB = 4\r\n", "SLUS-12345"},
        {"BOOT=cdrom:/slps_012.34;1", "SLPS-01234"},
        {"boot = CDROM:\\\\DIR\\SCES_000.01;1 arg", "SCES-00001"},
        {"BOOT = cdrom:PSX.EXE;1", ""},
        {"cdrom:\\ABC_123.45;1 then cdrom:\\SCUS_944.55;1", "SCUS-94455"},
        {"cdrom:\\SLUS12345", "SLUS-12345"},
        {"cdrom:\\SLU1_234.56", ""},
        {"cdrom:", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(QuarrinV4::scan_boot_serial(c.text), c.serial) << c.text;
    // The literal is split because "\023" would be read as one octal escape. The length is given
    // so that the string keeps what follows the NUL: 13 characters, the NUL, then 5 more make 19.
    // The NUL interrupts the digits, so no serial results.
    const std::string with_nul("cdrom:\\SLUS_1\0" "23.45", 19);
    EXPECT_EQ(QuarrinV4::scan_boot_serial(with_nul), "");

    // The region depends on the letters in front, in either case: "SLED-1" is PAL although its
    // number is short. Unknown prefixes and ones that are too short give an empty region.
    struct Region {
        const char* serial;
        const char* region;
    } regions[] = {{"SCUS-94455", "NTSC-U"}, {"slus-00001", "NTSC-U"}, {"LSP9-00000", "NTSC-U"},
                   {"SLES-00001", "PAL"},    {"SCED-00001", "PAL"},    {"SLED-1", "PAL"},
                   {"SLPM-86000", "NTSC-J"}, {"ESPM-00001", "NTSC-J"}, {"SCPS-10000", "NTSC-J"},
                   {"ABCD-12345", ""},       {"SLU", ""}};
    for (const auto& r : regions) EXPECT_EQ(QuarrinV4::region_from_serial(r.serial), r.region) << r.serial;
}

TEST(DiscIdentity, NetplayExpectations)
{
    qtest::TempDir tmp;
    const auto k = kit::write_kit_disc(tmp.path());
    const DiscIdentity base = identify_disc(k.cue, "", 0, false, false, nullptr);
    ASSERT_TRUE(base.toc_opened);
    // A zero or an empty string in the expectation switches that check off: the second row expects
    // 0 tracks and passes on a disc with 2. The rows that give a lead-out also set the 1 before
    // it.
    struct Case {
        const char* name;
        NetplayDiscExpect e;
        bool toc_opened, uses_cue, fell_back;
        const char* message;  // null: passes
    } cases[] = {
        {"all match", {1, 2, 1, 850, base.toc_fingerprint}, true, true, false, nullptr},
        {"empty fingerprint skips the check", {0, 0, 0, 0, ""}, true, false, false, nullptr},
        {"no TOC", {0, 0, 0, 0, ""}, false, true, false, "Disc TOC could not be opened for netplay."},
        {"bare bin", {1, 0, 0, 0, ""}, true, false, false,
         "Netplay requires the full .cue (with all track files), not a bare .bin / incomplete dump."},
        {"fell back", {1, 0, 0, 0, ""}, true, true, true,
         "Netplay requires the full .cue (with all track files), not a bare .bin / incomplete dump."},
        {"tracks", {0, 3, 0, 0, ""}, true, true, false,
         "Disc has 2 track(s); netplay requires 3 (use the supported multi-track .cue dump)."},
        {"lead-out", {0, 2, 1, 851, ""}, true, true, false, "Disc lead-out LBA 850 != required 851."},
        {"fingerprint", {0, 2, 1, 850, std::string(64, '0')}, true, true, false,
         "Disc TOC fingerprint does not match this build's required dump."},
    };
    for (const auto& c : cases) {
        DiscIdentity id = base;
        id.toc_opened = c.toc_opened;
        id.uses_cue = c.uses_cue;
        id.cue_fell_back = c.fell_back;
        // Starts from a failed state with an old message, so a passing row proves that the call
        // sets the flag and clears the text.
        id.netplay_ok = false;
        id.netplay_message = "stale";
        QuarrinV4::apply_netplay_disc_expect(id, c.e);
        EXPECT_EQ(id.netplay_ok, c.message == nullptr) << c.name;
        EXPECT_EQ(id.netplay_message, c.message ? c.message : "") << c.name;
    }

    // Through identify_disc: a one-track image where two are expected.
    qtest::write_file(tmp.file("one.bin"), qtest::read_file(k.bin1));
    NetplayDiscExpect two;
    two.track_count = 2;
    const DiscIdentity one = identify_disc(tmp.file("one.bin"), "", 0, false, false, &two);
    EXPECT_EQ(one.tracks, 1);
    EXPECT_FALSE(one.netplay_ok);
    EXPECT_EQ(one.netplay_message, "Disc has 1 track(s); netplay requires 2 (use the supported multi-track .cue dump).");
}

}  // namespace
