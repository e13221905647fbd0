/*
 * Checks the disc functions that take a handle, with and without mod content laid over the image.
 * A table of hooks is installed before a test and removed after it; the hooks answer from one
 * global record that the tests fill in between calls. A read is followed from the handle through
 * the extent, audio and patch hooks to the image, and compared with the image files' own bytes.
 * Marker bytes and call counters show which source answered and which hook was left out.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "cdrom/iso_interface.h"
#include "cdrom/sector_codes.h"
#include "tests/kit/disc_kit.h"
#include "tests/kit/paths.h"

namespace {

namespace kit = qtest::disc;

// A stand-in for committed mods: extents from `extent_first`, a CD-audio
// layout of `audio` entries, and a patch that marks every sector read.
struct FakeMods {
    // A count of zero means no extents: the hooks then give 0 as the first extent and leave the
    // disc's own sector count as it is.
    uint32_t extent_first = 0, extent_count = 0;
    struct Entry {
        // For an entry that is not in memory, `source` is the disc LBA that stands for its first
        // sector.
        uint32_t first, count, source;
        bool in_memory;
    };
    // Entry i is track i + 2, since track 1 stays the data track. Keep the entries in ascending
    // order, because the end of the layout is taken from the last one.
    std::vector<Entry> audio;
    int extent_reads = 0, patches = 0;
};
FakeMods g_mods;

// The hooks are matched by position: first extent, sector count, extent read, patch, audio track
// count, audio track start, audio read. They capture nothing and share `g_mods`.
const IsoVirtualDisc kFake = {
    [] { return g_mods.extent_count ? g_mods.extent_first : 0u; },
    [](uint32_t base) { return g_mods.extent_count ? std::max(base, g_mods.extent_first + g_mods.extent_count) : base; },
    [](uint32_t lba, int raw, uint8_t* buf, uint32_t len) {
        // Counted before the range check, so a miss counts too. An unchanged counter therefore
        // proves that the hook was not called.
        ++g_mods.extent_reads;
        if (!g_mods.extent_count || lba < g_mods.extent_first || lba >= g_mods.extent_first + g_mods.extent_count)
            return 0;
        // The fill byte tells the form: 0xE1 for a raw sector, 0xE0 for a cooked one.
        std::memset(buf, 0xE0 + raw, raw ? 2352 : 2048);
        return 1;
    },
    [](uint32_t, int raw, uint8_t* buf, uint32_t len) {
        ++g_mods.patches;
        // Only the last byte is marked, with 0x52 for raw and 0x43 for cooked. Comparisons below
        // either put the marker in the expected bytes or stop one byte short.
        buf[len - 1] = (uint8_t)(raw ? 0x52 : 0x43);
    },
    [] { return g_mods.audio.empty() ? 0 : 1 + (int)g_mods.audio.size(); },
    [](int track) -> uint32_t {
        if (g_mods.audio.empty()) return 0;
        // Track 0 asks for the end of the layout: a last entry at d + 150 with 25 sectors gives d
        // + 175.
        if (track == 0) return g_mods.audio.back().first + g_mods.audio.back().count;
        return track >= 2 && track - 2 < (int)g_mods.audio.size() ? g_mods.audio[(size_t)track - 2].first : 0;
    },
    [](uint32_t lba, uint8_t* buf, uint32_t, uint32_t* src) {
        for (const auto& e : g_mods.audio)
            if (lba >= e.first && lba < e.first + e.count) {
                if (e.in_memory) {
                    std::memset(buf, 0xAD, 2352);
                    return 1;
                }
                *src = lba - e.first + e.source;
                // A 2 sends the caller to the disc sector in `*src`. With an entry at d + 100, LBA
                // d + 101 becomes `source` + 1.
                return 2;
            }
        return 0;
    },
};

class IsoInterface : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Reset before the table is installed, so extents, audio entries and counters of an
        // earlier test cannot show through.
        g_mods = FakeMods{};
        iso_set_virtual_disc(&kFake);
        k = kit::write_kit_disc(tmp.path());
        bin1 = qtest::read_file(k.bin1);
        bin2 = qtest::read_file(k.bin2);
    }
    // The table is global too, and left installed it would change what later tests in the same
    // program read.
    void TearDown() override { iso_set_virtual_disc(nullptr); }
    qtest::TempDir tmp;
    kit::KitDisc k;
    std::string bin1, bin2;
};

TEST_F(IsoInterface, NullHandleIsNoDisc)
{
    uint8_t buf[2352], q[12];
    int flag = 0;
    EXPECT_EQ(iso_open(tmp.file("missing.bin").c_str()), nullptr);
    EXPECT_EQ(iso_open(nullptr), nullptr);
    EXPECT_EQ(iso_sector_count(nullptr), 0u);
    // No disc still counts as one track, while its start, pregap and sector count are 0.
    EXPECT_EQ(iso_track_count(nullptr), 1);
    EXPECT_EQ(iso_track_start_lba(nullptr, 1), 0u);
    EXPECT_EQ(iso_track_pregap_lba(nullptr, 1), 0u);
    EXPECT_EQ(iso_track_is_audio(nullptr, 1), 0);
    EXPECT_EQ(iso_cdda_track_count(nullptr), 1);
    EXPECT_EQ(iso_cdda_sector_count(nullptr), 0u);
    EXPECT_EQ(iso_read_sector(nullptr, 0, buf, sizeof buf), 0);
    EXPECT_EQ(iso_read_raw_sector(nullptr, 0, buf, sizeof buf), 0);
    EXPECT_EQ(iso_read_cdda_sector(nullptr, 0, buf, sizeof buf), 0);
    EXPECT_EQ(iso_read_subq(nullptr, 0, q, sizeof q, &flag), 0);
    iso_close(nullptr);
}

TEST_F(IsoInterface, WithoutModsItIsTheReader)
{
    iso_handle h = iso_open(k.cue.c_str());
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(iso_sector_count(h), k.leadout());
    EXPECT_EQ(iso_track_count(h), 2);
    EXPECT_EQ(iso_cdda_track_count(h), 2);
    EXPECT_EQ(iso_track_start_lba(h, 2), k.track2_start_lba());
    EXPECT_EQ(iso_cdda_track_start_lba(h, 2), k.track2_start_lba());
    EXPECT_EQ(iso_track_pregap_lba(h, 2), k.track2_pregap_lba());
    EXPECT_EQ(iso_cdda_track_pregap_lba(h, 2), k.track2_pregap_lba());
    EXPECT_EQ(iso_track_is_audio(h, 2), 1);
    EXPECT_EQ(iso_cdda_track_is_audio(h, 1), 0);
    EXPECT_EQ(iso_cdda_sector_count(h), k.leadout());

    std::vector<uint8_t> buf(2352);
    ASSERT_EQ(iso_read_raw_sector(h, 20, buf.data(), 2352), 1);
    std::string want = bin1.substr(20 * 2352, 2352);
    want.back() = 0x52;  // the patch hook saw the raw form
    EXPECT_EQ(std::string(buf.begin(), buf.end()), want);
    ASSERT_EQ(iso_read_sector(h, 20, buf.data(), 2048), 1);
    // User data begin after 12 sync, 4 header and 8 subheader bytes, so sector 20's start at 20 *
    // 2352 + 24 = 47064.
    want = bin1.substr(20 * 2352 + 24, 2048);
    want.back() = 0x43;
    EXPECT_EQ(std::string(buf.begin(), buf.begin() + 2048), want);
    ASSERT_EQ(iso_read_cdda_sector(h, k.track2_start_lba(), buf.data(), 2352), 1);
    // The second file stores its 150 pregap sectors, so the track's start is sector 150 of that
    // file. The last byte is left out because the patch hook may mark it.
    EXPECT_EQ(std::memcmp(buf.data(), bin2.data() + 150 * 2352, 2351), 0);

    // Short buffers fail before the disc or the mods are asked.
    const int reads = g_mods.extent_reads;
    EXPECT_EQ(iso_read_sector(h, 20, buf.data(), 2047), 0);
    EXPECT_EQ(iso_read_raw_sector(h, 20, buf.data(), 2351), 0);
    EXPECT_EQ(iso_read_cdda_sector(h, 20, buf.data(), 2351), 0);
    EXPECT_EQ(g_mods.extent_reads, reads);
    // Beyond the disc, with no extent there: the reader's failure.
    EXPECT_EQ(iso_read_sector(h, k.leadout(), buf.data(), 2048), 0);

    uint8_t q[12];
    int flag = 0;
    // A Q record takes 12 bytes, so a buffer of 11 is refused.
    EXPECT_EQ(iso_read_subq(h, 0, q, 11, &flag), 0);
    ASSERT_EQ(iso_read_subq(h, k.track2_start_lba(), q, 12, &flag), 1);
    EXPECT_EQ(flag, 1);
    EXPECT_EQ(q[1], 0x02);
    iso_close(h);
}

TEST_F(IsoInterface, AppendedExtentsFormOneMoreTrack)
{
    qtest::write_file(tmp.file("one.bin"), bin1);
    iso_handle h = iso_open(tmp.file("one.bin").c_str());
    ASSERT_NE(h, nullptr);
    const uint32_t n = k.data_sectors;
    // Starting 10 sectors after the image's end leaves a hole that belongs to neither the disc nor
    // the mods.
    g_mods.extent_first = n + 10;
    g_mods.extent_count = 300;
    EXPECT_EQ(iso_track_count(h), 2);
    EXPECT_EQ(iso_track_start_lba(h, 2), n + 10);
    EXPECT_EQ(iso_track_pregap_lba(h, 2), n + 10);
    EXPECT_EQ(iso_track_start_lba(h, 1), 0u);
    // The count runs to the end of the extents, hole included: 10 + 300 sectors past the image.
    EXPECT_EQ(iso_sector_count(h), n + 310);
    EXPECT_EQ(iso_cdda_track_count(h), 2);

    std::vector<uint8_t> buf(2352);
    ASSERT_EQ(iso_read_raw_sector(h, n + 10, buf.data(), 2352), 1);
    EXPECT_EQ(buf[0], 0xE1);  // from the mods, not the disc
    ASSERT_EQ(iso_read_sector(h, n + 309, buf.data(), 2048), 1);
    EXPECT_EQ(buf[0], 0xE0);
    EXPECT_EQ(buf[2047], 0x43);  // patched too
    EXPECT_EQ(iso_read_sector(h, n + 5, buf.data(), 2048), 0);  // the hole: the reader fails
    ASSERT_EQ(iso_read_sector(h, 5, buf.data(), 2048), 1);
    EXPECT_EQ(std::memcmp(buf.data(), bin1.data() + 5 * 2352 + 24, 2047), 0);

    uint8_t q[12];
    int flag = 0;
    ASSERT_EQ(iso_read_subq(h, n + 10, q, 12, &flag), 1);
    // Absolute disc time runs 150 sectors ahead of the LBA. With 400 data sectors this is 560, or
    // 00:07:35 at 75 sectors a second.
    const uint32_t abs = n + 10 + 150;
    const uint8_t want[10] = {0x41, 0x02, 0x01, 0x00, 0x00, 0x00, PS1::to_bcd(abs / 4500),
                              PS1::to_bcd(abs / 75 % 60), PS1::to_bcd(abs % 75), 0x00};
    EXPECT_EQ(std::memcmp(q, want, 10), 0);
    const uint16_t crc = PS1::cd_subq_crc(q);
    // The checksum is stored low byte first.
    EXPECT_EQ(q[10], (uint8_t)crc);
    EXPECT_EQ(q[11], (uint8_t)(crc >> 8));
    EXPECT_EQ(flag, 1);
    ASSERT_EQ(iso_read_subq(h, n + 85, q, 12, &flag), 1);
    // n + 85 lies 75 sectors after the track's start at n + 10, which is one second.
    EXPECT_EQ(q[4], 0x01);  // relative 00:01:00 within the extent track
    iso_close(h);
}

TEST_F(IsoInterface, ModAudioLayoutReplacesTheTrackList)
{
    iso_handle h = iso_open(k.cue.c_str());
    ASSERT_NE(h, nullptr);
    const uint32_t d = k.data_sectors;
    // Three entries behind the data track make four tracks: the first and last come from memory,
    // the middle one from the disc's own audio.
    g_mods.audio = {{d, 100, 0, true}, {d + 100, 50, k.track2_start_lba(), false}, {d + 150, 25, 0, true}};
    EXPECT_EQ(iso_cdda_track_count(h), 4);
    EXPECT_EQ(iso_cdda_track_is_audio(h, 1), 0);
    EXPECT_EQ(iso_cdda_track_is_audio(h, 4), 1);
    EXPECT_EQ(iso_cdda_track_is_audio(h, 5), 0);
    EXPECT_EQ(iso_cdda_track_start_lba(h, 3), d + 100);
    EXPECT_EQ(iso_cdda_track_pregap_lba(h, 3), d + 100);
    EXPECT_EQ(iso_cdda_sector_count(h), d + 175);
    // The data layout is untouched.
    EXPECT_EQ(iso_track_count(h), 2);

    std::vector<uint8_t> buf(2352);
    // Taken before the audio reads to show that they skip the patch hook, which is why the disc
    // sector below can be compared to its last byte.
    const int patches = g_mods.patches;
    ASSERT_EQ(iso_read_cdda_sector(h, d + 5, buf.data(), 2352), 1);
    EXPECT_EQ(buf[0], 0xAD);
    ASSERT_EQ(iso_read_cdda_sector(h, d + 101, buf.data(), 2352), 1);  // mapped onto the disc
    EXPECT_EQ(std::memcmp(buf.data(), bin2.data() + 151 * 2352, 2352), 0);
    EXPECT_EQ(g_mods.patches, patches);
    // The layout ends at d + 175, so no entry covers this LBA.
    EXPECT_EQ(iso_read_cdda_sector(h, d + 500, buf.data(), 2352), 0);
    iso_close(h);
}

}  // namespace
