/*
 * Opens disc images made on the spot and checks the track layout, sector bytes and Q records the
 * reader derives from them. Cue sheets, plain images of both sector sizes and images that must be
 * refused are covered. Expected bytes are cut from the same strings or files the image was made
 * of, so a wrong offset shows as a mismatch. One reader is often opened several times without a
 * close, which also checks that a new open replaces the old disc or, on failure, leaves none.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "cdrom/iso_reader.h"
#include "cdrom/sector_codes.h"
#include "tests/kit/disc_kit.h"
#include "tests/kit/paths.h"

namespace {

using qtest::TempDir;
namespace kit = qtest::disc;

// The index counts sectors within one file, not disc LBAs; for a second file the caller subtracts
// that file's first LBA.
std::string sector_of(const std::string& image, uint32_t index, size_t size = 2352)
{
    return image.substr((size_t)index * size, size);
}

// A failed read is reported with its LBA and the test goes on with whatever the buffer then holds.
std::string raw(PS1::ISOReader& r, uint32_t lba)
{
    std::string s(2352, '\0');
    EXPECT_TRUE(r.ReadRawSector(lba, reinterpret_cast<uint8_t*>(s.data()))) << lba;
    return s;
}

std::string cooked(PS1::ISOReader& r, uint32_t lba)
{
    std::string s(2048, '\0');
    EXPECT_TRUE(r.ReadSector(lba, reinterpret_cast<uint8_t*>(s.data()))) << lba;
    return s;
}

TEST(ISOReader, KitCueSheetTwoFilesWithIndex00)
{
    TempDir tmp;
    const auto k = kit::write_kit_disc(tmp.path());
    PS1::ISOReader r;
    ASSERT_TRUE(r.Open(k.cue)) << r.LastError();
    EXPECT_TRUE(r.IsOpen());
    EXPECT_EQ(r.GetBinPath(), k.bin1);
    EXPECT_EQ(r.GetVolumeID(), "QUARRIN_TEST");
    ASSERT_EQ(r.TrackCount(), 2);
    EXPECT_EQ(r.GetSectorCount(), k.leadout());
    EXPECT_EQ(r.TrackStartLBA(1), 0u);
    EXPECT_FALSE(r.TrackIsAudio(1));
    // INDEX 00 inside the track's own file: the pregap is stored, no gap span.
    EXPECT_EQ(r.TrackPregapLBA(2), k.data_sectors);
    EXPECT_EQ(r.TrackStartLBA(2), k.data_sectors + 150);
    EXPECT_TRUE(r.TrackIsAudio(2));
    // A track that does not exist answers 0, the same as track 1's start, so callers need the
    // track count to tell them apart.
    EXPECT_EQ(r.TrackStartLBA(3), 0u);
    EXPECT_FALSE(r.TrackIsAudio(3));
    auto span = r.SpanForLBA(k.data_sectors);
    ASSERT_TRUE(span.has_value());
    EXPECT_EQ(span->segment, 1);
    // One span covers the whole second file, so it begins at the stored pregap and not at the
    // track's start.
    EXPECT_EQ(span->first_lba, k.data_sectors);
    EXPECT_EQ(span->count, k.audio_sectors);

    const std::string bin1 = qtest::read_file(k.bin1), bin2 = qtest::read_file(k.bin2);
    // First, volume descriptor and last sector of the data file: an offset error of one sector
    // would show at either end.
    for (uint32_t lba : {0u, 16u, k.data_sectors - 1}) {
        EXPECT_EQ(raw(r, lba), sector_of(bin1, lba));
        EXPECT_EQ(cooked(r, lba), sector_of(bin1, lba).substr(24, 2048));
    }
    // Sectors 149 and 150 are the two sides of the border between pregap and music, which run on
    // within the file.
    for (uint32_t i : {0u, 149u, 150u, k.audio_sectors - 1}) EXPECT_EQ(raw(r, k.data_sectors + i), sector_of(bin2, i));

    // Past the end: reads fail, the Q record is still generated.
    uint8_t buf[2352], q[12];
    bool gen = false;
    EXPECT_FALSE(r.ReadSector(k.leadout(), buf));
    EXPECT_FALSE(r.ReadRawSector(k.leadout(), buf));
    EXPECT_TRUE(r.ReadSubChannelQ(k.leadout() + 10, q, &gen));
    EXPECT_TRUE(gen);
    // A null buffer is refused even for a sector that exists.
    EXPECT_FALSE(r.ReadSector(0, nullptr));

    r.Close();
    EXPECT_FALSE(r.IsOpen());
    EXPECT_EQ(r.TrackCount(), 0);
    EXPECT_EQ(r.GetSectorCount(), 0u);
    EXPECT_EQ(r.GetVolumeID(), "");
    EXPECT_EQ(r.GetRootDirectory(), 0u);
    EXPECT_FALSE(r.ReadSector(0, buf));
    EXPECT_FALSE(r.ReadSubChannelQ(0, q, &gen));
}

TEST(ISOReader, SubchannelQRecord)
{
    TempDir tmp;
    const auto k = kit::write_kit_disc(tmp.path());
    PS1::ISOReader r;
    ASSERT_TRUE(r.Open(k.cue));
    // `want` holds the first ten bytes; the checksum is computed and compared apart. With 400 data
    // sectors, the second case is LBA 410: relative 5 * 75 + 35 gives 00:05:35, and 150 more gives
    // 00:07:35 absolute. The digits are BCD, so 35 is written 0x35.
    struct Case {
        uint32_t lba;
        uint8_t want[10];
    } cases[] = {
        // Track 1 at LBA 0: data, relative 00:00:00, absolute 00:02:00.
        {0, {0x41, 0x01, 0x01, 0x00, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00}},
        // In track 2's pregap the previous track's clock keeps running.
        {k.data_sectors + 10, {0x41, 0x01, 0x01, 0x00, 0x05, 0x35, 0x00, 0x07, 0x35, 0x00}},
        // Audio track 2, 76 sectors after its start: LBA 626, absolute 776 = 00:10:26.
        {k.track2_start_lba() + 76, {0x01, 0x02, 0x01, 0x00, 0x01, 0x01, 0x00, 0x10, 0x26, 0x00}},
    };
    for (const auto& c : cases) {
        uint8_t q[12];
        bool gen = false;
        ASSERT_TRUE(r.ReadSubChannelQ(c.lba, q, &gen));
        EXPECT_EQ(std::memcmp(q, c.want, 10), 0) << c.lba;
        const uint16_t crc = PS1::cd_subq_crc(q);
        EXPECT_EQ(q[10], (uint8_t)crc);
        EXPECT_EQ(q[11], (uint8_t)(crc >> 8));
    }
}

TEST(ISOReader, PlainImagesChooseTheirSectorSizeBySize)
{
    TempDir tmp;
    const auto user = kit::kit_data_track();
    qtest::write_file(tmp.file("game.bin"), kit::encode_mode2_form1(user, 0));
    qtest::write_file(tmp.file("game.ISO"), kit::cooked_bytes(user));
    // 1176 cooked sectors are also 1024 raw ones: the raw reading wins.
    qtest::write_file(tmp.file("odd.img"), std::string(2048 * 1176, '\x11'));

    PS1::ISOReader r;
    ASSERT_TRUE(r.Open(tmp.file("game.bin")));
    // The image holds one raw sector per user sector, so the count shows that the file was divided
    // by 2352 and not by 2048.
    EXPECT_EQ(r.GetSectorCount(), user.size());
    EXPECT_EQ(r.TrackCount(), 1);
    EXPECT_EQ(r.GetVolumeID(), "QUARRIN_TEST");
    EXPECT_EQ(r.TrackStartLBA(1), 0u);

    // The extension is in capitals here, and the earlier image is still open.
    ASSERT_TRUE(r.Open(tmp.file("game.ISO")));
    EXPECT_EQ(r.GetSectorCount(), user.size());
    EXPECT_EQ(r.GetVolumeID(), "QUARRIN_TEST");
    EXPECT_EQ(cooked(r, 16), std::string(reinterpret_cast<const char*>(user[16].data()), 2048));
    uint8_t buf[2352];
    EXPECT_FALSE(r.ReadRawSector(16, buf));  // a 2048-byte image has no raw sectors

    ASSERT_TRUE(r.Open(tmp.file("odd.img")));
    // 2048 * 1176 and 2352 * 1024 are both 2,408,448 bytes, so the size alone fits either reading.
    EXPECT_EQ(r.GetSectorCount(), 1024u);
    EXPECT_EQ(r.GetVolumeID(), "");  // no file system: still open for sector reads
    EXPECT_EQ(r.GetRootDirectory(), 0u);
    EXPECT_TRUE(r.ReadRawSector(1023, buf));

    // A trailing partial sector is ignored.
    qtest::write_file(tmp.file("tail.bin"), std::string(2352 * 3 + 100, '\0'));
    ASSERT_TRUE(r.Open(tmp.file("tail.bin")));
    // 7,156 bytes are three sectors of 2352 and a rest of 100.
    EXPECT_EQ(r.GetSectorCount(), 3u);
}

TEST(ISOReader, GapsFromPregapPostgapAndIndex00InOneFile)
{
    TempDir tmp;
    const auto user = kit::kit_data_track();
    const std::string data = kit::encode_mode2_form1(user, 0);
    const std::string a2 = kit::audio_sectors(300, 5), a3 = kit::audio_sectors(200, 6);
    qtest::write_file(tmp.file("one.bin"), data + a2 + a3);
    // Taking d as 400, the disc is laid out as pregap 400 to 549, track 2 audio 550 to 849,
    // postgap 850 to 924, track 3's stored pregap 925 to 999 and its start at 1000, ending at
    // 1125. The file itself holds only 900 sectors, because the first pregap and the postgap are
    // not stored.
    const int d = (int)user.size();
    // Track 2: PREGAP 2 s (not stored) then audio; track 3 with INDEX 00 one
    // second before INDEX 01, both inside the file; a POSTGAP after track 2.
    qtest::write_file(tmp.file("one.cue"),
                      kit::cue_text({{"one.bin",
                                      {{1, "MODE2/2352"},
                                       {2, "AUDIO", -1, d, 150, 75},
                                       {3, "AUDIO", d + 300, d + 375}}}}));
    PS1::ISOReader r;
    ASSERT_TRUE(r.Open(tmp.file("one.cue"))) << r.LastError();
    const uint32_t u = (uint32_t)d;
    EXPECT_EQ(r.TrackPregapLBA(2), u);
    EXPECT_EQ(r.TrackStartLBA(2), u + 150);
    EXPECT_EQ(r.TrackPregapLBA(3), u + 150 + 300 + 75);
    EXPECT_EQ(r.TrackStartLBA(3), u + 150 + 300 + 75 + 75);
    EXPECT_EQ(r.GetSectorCount(), u + 150 + 300 + 75 + 200);

    // Gaps that are not stored read as zeros in raw form as well, without sync or header.
    const std::string zeros(2352, '\0');
    EXPECT_EQ(raw(r, u), zeros);
    EXPECT_EQ(raw(r, u + 149), zeros);
    EXPECT_EQ(cooked(r, u + 1), std::string(2048, '\0'));
    EXPECT_EQ(raw(r, u + 150), sector_of(a2, 0));
    EXPECT_EQ(raw(r, u + 449), sector_of(a2, 299));
    EXPECT_EQ(raw(r, u + 450), zeros);  // postgap
    // Here the pregap is in the file, so its first sector is real audio and not silence.
    EXPECT_EQ(raw(r, u + 525), sector_of(a3, 0));
    EXPECT_EQ(raw(r, u + 524 + 200), sector_of(a3, 199));
    EXPECT_EQ(raw(r, u - 1), sector_of(data, u - 1));

    // The spans tile the disc without holes.
    uint32_t next = 0;
    // Each step starts where the last span ended. A hole or an overlap would give a span whose
    // first LBA is not `next`; the loop also relies on a count above zero to move on.
    while (next < r.GetSectorCount()) {
        const auto s = r.SpanForLBA(next);
        ASSERT_TRUE(s.has_value()) << next;
        ASSERT_EQ(s->first_lba, next);
        next += s->count;
    }
    EXPECT_EQ(next, r.GetSectorCount());
}

TEST(ISOReader, RefusedImages)
{
    TempDir tmp;
    qtest::write_file(tmp.file("a.bin"), std::string(2352 * 4, '\0'));
    qtest::write_file(tmp.file("empty.bin"), "");
    // Gives a file a single data track with the number asked for.
    const auto track = [](int n) { return std::vector<kit::CueTrackSpec>{{n, "MODE2/2352"}}; };
    // `b.bin` is never written, so the sheet fails on its second file although the first is good.
    qtest::write_file(tmp.file("missing.cue"), kit::cue_text({{"a.bin", track(1)}, {"b.bin", track(2)}}));
    qtest::write_file(tmp.file("wave.cue"), kit::cue_text({{"a.bin", track(1)}, {"s.wav", track(2), "WAVE"}}));
    qtest::write_file(tmp.file("mp3.cue"), kit::cue_text({{"s.mp3", track(1), "MP3"}}));
    qtest::write_file(tmp.file("nofile.cue"), "REM empty\n");
    qtest::write_file(tmp.file("empty.cue"), kit::cue_text({{"empty.bin", track(1)}}));
    PS1::ISOReader r;
    // A good image is opened first, so the first refusal must also drop a disc that was in use.
    ASSERT_TRUE(r.Open(tmp.file("a.bin")));
    // `none.bin` is never written either. After each refusal the reader must be closed, count no
    // sectors and give a reason.
    for (const char* name : {"missing.cue", "wave.cue", "mp3.cue", "nofile.cue", "empty.cue", "empty.bin", "none.bin"}) {
        EXPECT_FALSE(r.Open(tmp.file(name))) << name;
        EXPECT_FALSE(r.IsOpen()) << name;
        EXPECT_EQ(r.GetSectorCount(), 0u) << name;
        EXPECT_FALSE(r.LastError().empty()) << name;
    }
}

}  // namespace
