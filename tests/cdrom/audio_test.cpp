// The drive's audio path: XA-ADPCM sectors decoded and resampled into the
// SPU's CD-audio input, the filter and data rules, the volume matrix, and
// CD-DA play with its position reports and end of track.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "cdrom/cdrom.h"
#include "cdrom/cdrom_xa.h"
#include "cdrom/sector_codes.h"
#include "devices/spu/spu_internal.h"
#include "runtime/cycles.h"
#include "tests/kit/cdrom_harness.h"
#include "tests/kit/disc_kit.h"
#include "tests/kit/paths.h"

namespace {

namespace kit = qtest::disc;
namespace cd = qtest::cd;
using cd::Answer;
using cd::Drive;
using Bytes = std::vector<uint8_t>;
using Frames = std::vector<int16_t>;  // interleaved left, right

// Image layout (LBA): 0-9 data, 10 stereo 37.8 kHz (file 1, channel 0), 11 mono
// 18.9 kHz (file 1, channel 1), 12 stereo with end of file, 13-19 data.
constexpr int kStereo = 10, kMono = 11, kEof = 12;

// Block headers varying filter and shift across groups (0x0F: shift clamps to 0).
const uint8_t kHeaders[6] = {0x00, 0x13, 0x25, 0x3A, 0x0F, 0x2C};

// Only bytes 4 to 11 of each 128-byte group are replaced, the eight block headers that
// reference_decode reads. Stepping by grp + b gives a block position different filters from group
// to group, so history is carried across filter changes.
std::vector<uint8_t> groups(uint32_t seed)
{
    std::vector<uint8_t> g = cd::xa_groups(0, seed);
    for (int grp = 0; grp < 18; grp++)
        for (int b = 0; b < 8; b++) g[(size_t)grp * 128 + 4 + b] = kHeaders[(grp + b) % 6];
    return g;
}

// Independent decode, written the way the group is laid out: 28 words per
// group, word j holding sample j of every block, block b in nibble b.
Frames reference_decode(const std::vector<uint8_t>& g, bool stereo)
{
    // Filter weights in 64ths, for the last sample and the one before it.
    static const int f0[4] = {0, 60, 115, 98}, f1[4] = {0, 0, -52, -55};
    // One history per channel, kept across blocks and groups for the whole sector; starting at
    // zero makes each call stand for the first sector of a stream.
    int old[2] = {0, 0}, older[2] = {0, 0};
    auto sample = [&](int ch, int nibble, int hdr) {
        // The nibble is a signed 4-bit value: 15 is -1 and 8 is -8.
        const int t = nibble >= 8 ? nibble - 16 : nibble;
        // A larger header value means a smaller step: 0x3A gives 12 - 10 = 2, while 0x0F would
        // give -3 and is held at 0.
        const int shift = 12 - (hdr & 15) < 0 ? 0 : 12 - (hdr & 15);
        const int f = (hdr >> 4) & 3;
        // Adding 32 rounds the division by 64. With header 0x13, nibble 15 and a last sample of
        // 100: -1 * 512 + (6032 >> 6) = -512 + 94 = -418.
        int s = t * (1 << shift) + ((old[ch] * f0[f] + older[ch] * f1[f] + 32) >> 6);
        // Clamped before it enters the history, so later predictions build on the value that was
        // heard and not on the overflow.
        s = std::clamp(s, -32768, 32767);
        older[ch] = old[ch];
        old[ch] = s;
        return (int16_t)s;
    };
    Frames out;
    for (int grp = 0; grp < 18; grp++) {
        const uint8_t* p = &g[(size_t)grp * 128];
        auto nib = [&](int j, int b) {
            // The cast on the top byte keeps the shift by 24 out of the sign bit of an int.
            const uint32_t word = p[16 + 4 * j] | p[17 + 4 * j] << 8 | p[18 + 4 * j] << 16 | (uint32_t)p[19 + 4 * j] << 24;
            return (int)((word >> (4 * b)) & 15);
        };
        for (int blk = 0; blk < 4; blk++) {
            if (stereo) {
                for (int j = 0; j < 28; j++) {
                    // Even blocks are left and odd blocks right, taken in turn so that each
                    // channel follows its own history. 18 groups * 4 pairs * 28 samples give 2016
                    // frames.
                    out.push_back(sample(0, nib(j, 2 * blk), p[4 + 2 * blk]));
                    out.push_back(sample(1, nib(j, 2 * blk + 1), p[5 + 2 * blk]));
                }
            } else {
                // In mono the eight blocks follow one another in time on a single history, and
                // each sample goes to both sides: 18 * 8 * 28 = 4032 frames.
                for (int half = 0; half < 2; half++)
                    for (int j = 0; j < 28; j++) {
                        const int16_t s = sample(0, nib(j, 2 * blk + half), p[4 + 2 * blk + half]);
                        out.push_back(s);
                        out.push_back(s);
                    }
            }
        }
    }
    return out;
}

// Linear interpolation with the position kept as a whole frame i plus phase in 44100ths, so no
// rounding error builds up. At 37800 the steps are (0, 0), (0, 37800), (1, 31500). The bound of
// 9408 frames is the longest result, 4032 frames at 18900.
Frames reference_resample(const Frames& in, int rate)
{
    const int n = (int)in.size() / 2;
    Frames out;
    long i = 0, phase = 0;
    while (i < n && out.size() < 9408 * 2) {
        // The last frame has no successor and is blended with itself, which holds its value to the
        // end.
        const long i2 = i + 1 < n ? i + 1 : i;
        for (int c = 0; c < 2; c++) {
            const long a = in[(size_t)(2 * i + c)], b = in[(size_t)(2 * i2 + c)];
            out.push_back((int16_t)(a + (b - a) * phase / 44100));
        }
        phase += rate;
        i += phase / 44100;
        phase %= 44100;
    }
    return out;
}

// Empties the queue, so each call returns just what was pushed since the one before. The fill
// level counts frames, and one pop yields a left and a right sample.
Frames pop_fifo()
{
    Frames out;
    for (uint32_t n = spu_cd_fifo_fill(); n; n--) {
        int16_t l, r;
        spu_cd_fifo_pop(&l, &r);
        out.push_back(l);
        out.push_back(r);
    }
    return out;
}

class XaAudio : public ::testing::Test {
protected:
    // Builds the image in LBA order. Submode 0xE4 is 0x64 plus the end-of-file bit, and the coding
    // byte picks stereo 37.8 kHz (0x01) or mono 18.9 kHz (0x04). The last run is encoded from 13
    // so that its sector addresses fit its place.
    void SetUp() override
    {
        std::vector<kit::UserSector> user(20);
        for (size_t i = 0; i < user.size(); i++) user[i].fill((uint8_t)(0x40 + i));
        std::string img = kit::encode_mode2_form1(std::vector<kit::UserSector>(user.begin(), user.begin() + 10), 0);
        img += cd::xa_sector(kStereo, 1, 0, 0x64, 0x01, groups(1));
        img += cd::xa_sector(kMono, 1, 1, 0x64, 0x04, groups(2));
        img += cd::xa_sector(kEof, 1, 0, 0xE4, 0x01, groups(3));
        img += kit::encode_mode2_form1(std::vector<kit::UserSector>(user.begin() + 13, user.end()), 13);
        xa_path = tmp.file("xa.bin");
        qtest::write_file(xa_path, img);
        image = img;
    }
    // Disc addresses run two seconds, 150 sectors, ahead of the LBA: LBA 10 is 160, or 00:02:10 in
    // BCD. The target and the mode are sent before the read command starts the drive.
    void start(int lba, uint8_t mode)
    {
        const int a = lba + 150;
        d.exchange(0x02, {cd::bcd(a / 4500), cd::bcd(a % 4500 / 75), cd::bcd(a % 75)});
        d.exchange(0x0E, {mode});
        d.exchange(0x06);
    }
    qtest::TempDir tmp;
    std::string xa_path, image;
    Drive d;
};

TEST_F(XaAudio, XaSectorsYieldTheirFrameCountsAndTheDecodedSamples)
{
    d.init(xa_path);
    start(kStereo, 0xC0);
    d.run(451584);  // first sector: stereo 37.8 kHz, decoded, not delivered
    // No interrupt is raised for a sector that goes to the decoder.
    EXPECT_EQ(d.flag(), 0);
    EXPECT_EQ(cdrom_xa_stream_active(), 1);
    EXPECT_EQ(cdrom_fmv_stream_pending(), 1);
    EXPECT_EQ(cdrom_load_in_progress(), 0);
    const Frames stereo = pop_fifo();
    EXPECT_EQ(stereo.size() / 2, 2352u);
    EXPECT_EQ(stereo, reference_resample(reference_decode(groups(1), true), 37800));

    // Half the first wait: at double speed a sector lasts 225792 cycles.
    d.run(225792);  // mono 18.9 kHz on another channel: a new stream
    const Frames mono = pop_fifo();
    EXPECT_EQ(mono.size() / 2, 9408u);
    // The reference starts with empty history, so this fails if the stereo stream's samples or
    // resampling phase carry over.
    EXPECT_EQ(mono, reference_resample(reference_decode(groups(2), false), 18900));
}

TEST_F(XaAudio, DecoderFrameCountsAndResamplerLengths)
{
    const std::vector<uint8_t> g = groups(7);
    int32_t hl[2] = {0, 0}, hr[2] = {0, 0};
    int16_t dec[cdrom::XA_MAX_DECODED_FRAMES * 2], out[cdrom::XA_MAX_OUTPUT_FRAMES * 2];
    EXPECT_EQ(cdrom::xa_decode_sector(g.data(), 0x01, hl, hr, dec), 2016);
    EXPECT_EQ(cdrom::xa_resample(dec, 2016, 37800, out), 2352);
    EXPECT_EQ(cdrom::xa_resample(dec, 2016, 18900, out), 4704);
    EXPECT_EQ(cdrom::xa_decode_sector(g.data(), 0x00, hl, hr, dec), 4032);
    // The stereo decode before it left a history for each side; a mono sector must leave both
    // sides equal.
    EXPECT_EQ(hl[0], hr[0]);
    EXPECT_EQ(hl[1], hr[1]);
    EXPECT_EQ(cdrom::xa_resample(dec, 4032, 37800, out), 4704);
    EXPECT_EQ(cdrom::xa_resample(dec, 4032, 18900, out), 9408);
}

TEST_F(XaAudio, VolumeMatrixSwapsTheChannels)
{
    d.init(xa_path);
    d.bank(2);
    d.write(2, 0x00);  // left to left
    d.write(3, 0x80);  // left to right
    d.bank(3);
    d.write(1, 0x00);  // right to right
    d.write(2, 0x80);  // right to left
    d.write(3, 0x20);  // apply
    d.bank(0);
    start(kStereo, 0xC0);
    d.run(451584);
    // 0x80 is full volume, so the samples keep their level and only change sides.
    Frames expect = reference_resample(reference_decode(groups(1), true), 37800);
    for (size_t i = 0; i < expect.size(); i += 2) std::swap(expect[i], expect[i + 1]);
    EXPECT_EQ(pop_fifo(), expect);
}

TEST_F(XaAudio, FilterAndDecodeSwitchesDecideWhatIsHeardAndWhatIsData)
{
    // Filter on, other channel: neither heard nor delivered.
    d.init(xa_path);
    // File 1 is right but channel 5 occurs nowhere in the image; bit 0x08 in the mode below turns
    // the filter on.
    d.exchange(0x0D, {0x01, 0x05});
    start(kStereo, 0xC8);
    d.run(451584);
    EXPECT_EQ(d.flag(), 0);
    EXPECT_EQ(spu_cd_fifo_fill(), 0u);
    // The sector was dropped, yet the drive still counts it as passed.
    EXPECT_EQ(cdrom_get_delivered_lba(), kStereo);

    // Decoding off, filter off: the audio sector is data.
    d.init(xa_path);
    start(kStereo, 0x80);
    ASSERT_EQ(d.next().flag, 1);
    EXPECT_EQ(spu_cd_fifo_fill(), 0u);
    d.request(0x80);
    // The data starts 24 bytes into the raw sector, after 12 of sync, 4 of header and 8 of
    // subheader.
    for (int i = 0; i < 16; i++) EXPECT_EQ(d.read(2), (uint8_t)image[kStereo * 2352 + 24 + i]);

    // Muted: not decoded, and with the filter off delivered as data.
    d.init(xa_path);
    d.exchange(0x0B);
    start(kStereo, 0xC0);
    EXPECT_EQ(d.next().flag, 1);
    EXPECT_EQ(spu_cd_fifo_fill(), 0u);
}

TEST_F(XaAudio, XaEndOfFileWithAutoPauseEndsTheStreamAndAnswersInt4)
{
    d.init(xa_path);
    start(kEof, 0xC2);
    // The first answer is already INT4, so the sector raised no data interrupt; its sound is still
    // queued in full, as the frame count shows.
    const Answer a = d.next();
    EXPECT_EQ(a.flag, 4);
    EXPECT_EQ(a.bytes, (Bytes{0x22}));
    EXPECT_EQ(pop_fifo().size() / 2, 2352u);
    EXPECT_EQ(cdrom_data_read_active(), 0);
    EXPECT_EQ(d.exchange(0x01).bytes, (Bytes{0x22}));  // the reading bit stays
    // UINT64_MAX means that no flag came up, though the wait is longer than eight sectors at
    // double speed.
    EXPECT_EQ(d.run_until_flag(2000000), UINT64_MAX);
}

class CdDa : public ::testing::Test {
protected:
    void SetUp() override
    {
        disc = kit::write_kit_disc(tmp.path());
        audio = qtest::read_file(disc.bin2);
        d.init(disc.cue);
    }
    // The 588 frames of an LBA of track 2 as the image holds them.
    Frames sector(uint32_t lba) const
    {
        // The second image file begins at the pregap of track 2, not at its INDEX 01, so the
        // offset is counted from there.
        const size_t at = (size_t)(lba - disc.track2_pregap_lba()) * 2352;
        Frames f(588 * 2);
        std::memcpy(f.data(), audio.data() + at, 2352);
        return f;
    }
    int peak(uint32_t lba) const
    {
        int p = 0;
        for (int16_t s : sector(lba)) p = std::max(p, std::abs((int)s));
        // The magnitude of -32768 is 32768, which is cut to 32767 to stay within 15 bits.
        return std::min(p, 0x7FFF);
    }
    qtest::TempDir tmp;
    kit::KitDisc disc;
    std::string audio;
    Drive d;
};

TEST_F(CdDa, PlayPushes588FramesPerSectorPeriodFromTheTrackStart)
{
    EXPECT_EQ(d.exchange(0x03, {0x02}).bytes, (Bytes{0x82}));
    // One cycle short of a sector period nothing may be queued; the next cycle brings the whole
    // sector at once.
    d.run(451584 - 1);
    EXPECT_EQ(spu_cd_fifo_fill(), 0u);
    d.run(1);
    EXPECT_EQ(pop_fifo(), sector(disc.track2_start_lba()));
    d.run(451584);
    EXPECT_EQ(pop_fifo(), sector(disc.track2_start_lba() + 1));
    const Answer p = d.exchange(0x11);  // GetlocP: track 2, relative 00:00:02
    EXPECT_EQ(p.bytes[0], 0x02);
    EXPECT_EQ(p.bytes[4], 0x02);

    d.exchange(0x0B);  // muted: silence at the same pace
    d.run(451584);
    EXPECT_EQ(pop_fifo(), Frames(588 * 2, 0));
}

TEST_F(CdDa, PositionReportsAlternateAbsoluteAndRelative)
{
    d.exchange(0x0E, {0x04});
    d.exchange(0x03, {0x02});
    const uint32_t start = disc.track2_start_lba();  // absolute 700: sector number 25
    // Three reports are needed to see the form change and change back. They come ten sectors
    // apart, and the last two bytes are the peak, low byte first.
    std::vector<Answer> reports;
    while (reports.size() < 3) {
        const Answer a = d.next();
        ASSERT_EQ(a.flag, 1);
        reports.push_back(a);
    }
    // t = 705 (sector 30, odd tens): relative 00:00:05 with bit 7 in the seconds.
    EXPECT_EQ(reports[0].bytes, (Bytes{0x82, 0x02, 0x01, 0x00, 0x80, 0x05, (uint8_t)peak(start + 5),
                                       (uint8_t)(peak(start + 5) >> 8)}));
    // t = 715 (sector 40, even tens): absolute 00:09:40.
    EXPECT_EQ(reports[1].bytes, (Bytes{0x82, 0x02, 0x01, 0x00, 0x09, 0x40, (uint8_t)peak(start + 15),
                                       (uint8_t)(peak(start + 15) >> 8)}));
    EXPECT_EQ(reports[2].bytes[4], 0x80 | 0x00);  // t = 725 (sector 50): relative 00:00:25
    EXPECT_EQ(reports[2].bytes[5], 0x25);
}

TEST_F(CdDa, EndOfTheLastTrackStopsPlayAndAnswersInt4)
{
    const uint64_t t = d.now();
    d.exchange(0x03, {0x02});
    const Answer a = d.next();
    // The clock was read before the play command, so the first period starts with the command
    // itself and all 300 sectors take a full period.
    EXPECT_EQ(d.now() - t, 300ull * 451584);
    EXPECT_EQ(a.flag, 4);
    EXPECT_EQ(a.bytes, (Bytes{0x02}));
    EXPECT_EQ(pop_fifo().size(), 300u * 588 * 2);
}

TEST_F(CdDa, PlayFromSetlocFindsTheTrackAndABacklogIsCutAfterSixteenSectors)
{
    const uint32_t lba = disc.track2_pregap_lba() + 10;  // inside track 2's pregap
    const uint32_t a = lba + 150;
    d.exchange(0x02, {cd::bcd(a / 4500), cd::bcd(a % 4500 / 75), cd::bcd(a % 75)});
    EXPECT_EQ(d.exchange(0x03).bytes, (Bytes{0x82}));
    // Moves the clock and advances the drive in one step of 40 periods, where d.run might split
    // the time and never build up a backlog.
    psx_cycle_count += 40ull * 451584;
    cdrom_advance(40u * 451584);
    const Frames got = pop_fifo();
    ASSERT_EQ(got.size(), 16u * 588 * 2);
    // The sectors kept are the earliest ones, beginning at the requested position.
    EXPECT_TRUE(std::equal(got.begin(), got.begin() + 588 * 2, sector(lba).begin()));
    // The other 24 periods are forgotten: the next event is a full period away and not overdue.
    EXPECT_EQ(cdrom_cycles_to_irq(0xFFFFFFFFu), 451584u);
    // 16 sectors on, still before INDEX 01: relative time 0, absolute 426 + 150.
    const Answer p = d.exchange(0x11);
    // 426 + 150 = 576 = 7 * 75 + 51, hence 00:07:51 in the last three bytes.
    EXPECT_EQ(p.bytes, (Bytes{0x02, 0x01, 0x00, 0x00, 0x00, 0x00, 0x07, 0x51}));
}

}  // namespace
