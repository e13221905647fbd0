/*
 * Builds CD images in the CHD format from small synthetic discs and checks that PS1::ISOReader
 * reads them as it reads the matching cue sheet. Images come from the kit's own builder, or from
 * the external chdman program in tests that need its codecs. One group of tests compares two open
 * readers sector by sector; another edits header, map, hunk or metadata bytes of a valid image and
 * expects a given refusal or failed read. Some checks call the chd_* functions directly, to tell a
 * result of the CHD layer from one of the ISO reader above it. Each test works in its own TempDir,
 * so the tests share no files.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <filesystem>
#include <string>
#include <vector>

#include "cdrom/chd.h"
#include "cdrom/iso_reader.h"
#include "cdrom/sector_codes.h"
#include "tests/kit/chd_kit.h"
#include "tests/kit/disc_kit.h"
#include "tests/kit/paths.h"

namespace {

using qtest::TempDir;
namespace fs = std::filesystem;
namespace kit = qtest::disc;
namespace qchd = qtest::chd;

// A macro and not a function, because GTEST_SKIP returns from the function it stands in: it has to
// expand in the test body itself, ahead of the work that needs chdman.
#define REQUIRE_CHDMAN() \
    if (!qchd::have_chdman()) GTEST_SKIP() << "chdman (mame-tools) is not installed"

// The codec is part of the output name, so images of several codecs can lie side by side in one
// directory. A failed conversion is recorded with its log but does not stop the caller, which gets
// the path either way.
std::string make_chdman(const TempDir& tmp, const std::string& cue, const std::string& codec)
{
    const std::string out = tmp.file("disc_" + codec + ".chd");
    std::string log;
    EXPECT_TRUE(qchd::chdman_createcd(cue, out, codec, &log)) << log;
    return out;
}

// The kit disc as CHD frames, built here with zstd hunks.
std::string build_kit_cdzs(const TempDir& tmp, const kit::KitDisc& k, qchd::Build b = {})
{
    // Metadata and frames are set here whatever the caller passed; the other fields of its Build,
    // such as codecs or wrong_crc, are kept. The V in VAUDIO says that the 150 pregap frames are
    // stored, and so they are counted within audio_sectors.
    b.metadata = {qchd::cht2(1, "MODE2_RAW", (int)k.data_sectors),
                  qchd::cht2(2, "AUDIO", (int)k.audio_sectors, 150, "VAUDIO")};
    b.frames = qchd::frames_of({{qtest::read_file(k.bin1), false}, {qtest::read_file(k.bin2), true}});
    // The name does not depend on the build, so a second call with the same directory replaces the
    // first image. Finish reading one build before making the next.
    const std::string out = tmp.file("disc_cdzs.chd");
    qtest::write_file(out, qchd::build_chd(b));
    return out;
}

// Raw and cooked reads of every sector, and the track table, agree.
void expect_same_disc(PS1::ISOReader& want, PS1::ISOReader& got, std::vector<uint32_t>* failed_lbas = nullptr)
{
    // The counts come first because the loops below run to the limits of the reference disc. A
    // failed ASSERT leaves only this helper; the calling test goes on.
    ASSERT_EQ(got.GetSectorCount(), want.GetSectorCount());
    ASSERT_EQ(got.TrackCount(), want.TrackCount());
    for (int t = 1; t <= want.TrackCount(); ++t) {
        EXPECT_EQ(got.TrackStartLBA(t), want.TrackStartLBA(t)) << "track " << t;
        EXPECT_EQ(got.TrackPregapLBA(t), want.TrackPregapLBA(t)) << "track " << t;
        EXPECT_EQ(got.TrackIsAudio(t), want.TrackIsAudio(t)) << "track " << t;
    }
    uint8_t a[2352], b[2352];
    int mismatches = 0;
    for (uint32_t lba = 0; lba < want.GetSectorCount(); ++lba) {
        ASSERT_TRUE(want.ReadRawSector(lba, a));
        if (!got.ReadRawSector(lba, b)) {
            // With a list, a failed raw read is an expected outcome that the caller judges
            // afterwards; without one it is a test failure.
            if (failed_lbas) failed_lbas->push_back(lba);
            else ADD_FAILURE() << "raw read failed at " << lba;
            // After a failed read b holds nothing worth comparing, and the cooked read of the same
            // sector would trip the ASSERT below and end the scan early.
            continue;
        }
        // The counter rises on every difference, raw or cooked, but only the first four are
        // printed, so a wholly wrong image does not flood the log. The check after the loop still
        // sees the full count.
        if (std::memcmp(a, b, 2352) != 0 && ++mismatches < 5) ADD_FAILURE() << "raw sector differs at " << lba;
        ASSERT_TRUE(want.ReadSector(lba, a));
        ASSERT_TRUE(got.ReadSector(lba, b));
        if (std::memcmp(a, b, 2048) != 0 && ++mismatches < 5) ADD_FAILURE() << "cooked sector differs at " << lba;
    }
    EXPECT_EQ(mismatches, 0);
}

// Counts the hunks whose map entry has the given type: 0 to 3 are the codec slots of the header, 4
// is a hunk stored uncompressed, 5 a copy of another hunk in the same file. An image that does not
// open gives -1, so that the callers' "greater than" checks fail.
int hunks_with_type(const std::string& path, uint8_t type)
{
    chd_file* f = nullptr;
    if (chd_open(path.c_str(), CHD_OPEN_READ, nullptr, &f) != CHDERR_NONE) return -1;
    int n = 0;
    for (uint32_t h = 0; h < chd_get_header(f)->hunk_count; ++h) {
        chd_hunk_entry e{};
        chd_get_hunk_entry(f, h, &e);
        n += e.type == type;
    }
    chd_close(f);
    return n;
}

// The cue sheet is the reference, so its own track 2 start is checked against the kit first. The
// cdzs image needs no outside tool; without chdman the test covers fewer codecs instead of being
// skipped.
TEST(ChdReader, EveryCodecGivesTheBinSectorForSector)
{
    TempDir tmp;
    const auto k = kit::write_kit_disc(tmp.path());
    PS1::ISOReader cue;
    ASSERT_TRUE(cue.Open(k.cue)) << cue.LastError();
    ASSERT_EQ(cue.TrackStartLBA(2), k.track2_start_lba());

    std::vector<std::string> images{build_kit_cdzs(tmp, k)};
    if (qchd::have_chdman())
        for (const char* codec : {"cdlz", "cdzl", "cdfl"}) images.push_back(make_chdman(tmp, k.cue, codec));
    else
        std::printf("chdman is not installed: only the cdzs image is checked\n");
    for (const auto& path : images) {
        SCOPED_TRACE(path);
        // The image really uses its codec (slot 0) for most hunks.
        EXPECT_GT(hunks_with_type(path, 0), 50);
        PS1::ISOReader chd;
        ASSERT_TRUE(chd.Open(path)) << chd.LastError();
        EXPECT_EQ(chd.GetVolumeID(), "QUARRIN_TEST");
        // A CHD holds its sectors itself, so the path of the data is the image's own path and not
        // that of a separate bin.
        EXPECT_EQ(chd.GetBinPath(), path);
        expect_same_disc(cue, chd);
    }
}

TEST(ChdReader, UncompressedFilesGenericCodecsAndHunkCopies)
{
    TempDir tmp;
    const auto k = kit::write_kit_disc(tmp.path());
    PS1::ISOReader cue;
    ASSERT_TRUE(cue.Open(k.cue));
    // Silence at the end of the audio track makes identical hunks to refer back to.
    std::string audio = qtest::read_file(k.bin2);
    // One hundred silent sectors are 12.5 hunks of 8 frames, so wherever the hunk boundaries fall,
    // at least 11 whole hunks hold nothing but silence.
    std::memset(audio.data() + audio.size() - 100 * 2352, 0, 100 * 2352);
    qtest::write_file(k.bin2, audio);
    // Opened again after the rewrite, so that the reference is read from the edited bin.
    ASSERT_TRUE(cue.Open(k.cue));

    qchd::Build mixed;
    mixed.codecs = {qchd::HunkCodec::Zstd, qchd::HunkCodec::Zlib, qchd::HunkCodec::Uncompressed,
                    qchd::HunkCodec::SelfCopy, qchd::HunkCodec::CdZstd, qchd::HunkCodec::Lzma};
    const std::string path = build_kit_cdzs(tmp, k, mixed);
    // These three checks keep the test honest: they show that the image really holds self copies
    // (5), uncompressed hunks (4) and hunks of the fourth codec slot (3), which takes four
    // different codecs to fill.
    EXPECT_GT(hunks_with_type(path, 5), 0);
    EXPECT_GT(hunks_with_type(path, 4), 0);
    EXPECT_GT(hunks_with_type(path, 3), 0);
    PS1::ISOReader chd;
    ASSERT_TRUE(chd.Open(path)) << chd.LastError();
    expect_same_disc(cue, chd);

    qchd::Build plain;
    // Here the file as a whole is uncompressed. Its map is a bare list of offsets with no CRCs,
    // unlike the mixed image, where single hunks are stored uncompressed under a compressed map.
    plain.uncompressed_file = true;
    const std::string path2 = build_kit_cdzs(tmp, k, plain);
    // The same reader object is opened on a second image, so this also checks that nothing of the
    // first one carries over.
    ASSERT_TRUE(chd.Open(path2)) << chd.LastError();
    expect_same_disc(cue, chd);
}

// A hunk whose bytes were damaged fails its own reads and no others.
TEST(ChdReader, DamagedHunkFailsOnlyThatHunk)
{
    REQUIRE_CHDMAN();
    TempDir tmp;
    const auto k = kit::write_kit_disc(tmp.path());
    PS1::ISOReader cue;
    ASSERT_TRUE(cue.Open(k.cue));
    for (const char* codec : {"cdlz", "cdzl", "cdfl"}) {
        SCOPED_TRACE(codec);
        const std::string path = make_chdman(tmp, k.cue, codec);
        chd_file* f = nullptr;
        ASSERT_EQ(chd_open(path.c_str(), CHD_OPEN_READ, nullptr, &f), CHDERR_NONE);
        // Hunk 30 covers sectors 240 to 247. It has to lie in the data track and, as checked
        // below, be compressed with slot 0, so that the damage hits a codec's stream and not a map
        // entry that only refers elsewhere.
        const uint32_t victim = 30;  // data track
        chd_hunk_entry e{};
        ASSERT_EQ(chd_get_hunk_entry(f, victim, &e), CHDERR_NONE);
        ASSERT_EQ(e.type, 0);
        chd_close(f);
        std::string bytes = qtest::read_file(path);
        // Eight bytes in the middle of the compressed hunk are changed; XOR with a nonzero value
        // alters every one of them. Length and offset stay as they were, so the map remains valid.
        for (uint32_t i = e.length / 2; i < e.length / 2 + 8; ++i) bytes[e.offset + i] ^= 0x5A;
        qtest::write_file(path, bytes);

        ASSERT_EQ(chd_open(path.c_str(), CHD_OPEN_READ, nullptr, &f), CHDERR_NONE);
        std::vector<uint8_t> hunk(chd_get_header(f)->hunk_bytes);
        // No particular error is asked for: a damaged stream may stop the decoder, or may decode
        // to other bytes that the CRC then rejects. The next hunk is read through the same handle,
        // to show that the failure leaves the codec usable.
        EXPECT_NE(chd_read(f, victim, hunk.data()), CHDERR_NONE);
        EXPECT_EQ(chd_read(f, victim + 1, hunk.data()), CHDERR_NONE);
        chd_close(f);

        PS1::ISOReader chd;
        ASSERT_TRUE(chd.Open(path));
        std::vector<uint32_t> failed;
        expect_same_disc(cue, chd, &failed);
        std::vector<uint32_t> want;
        // Eight sectors to a hunk: 30 * 8 = 240 up to 247. The scan goes upwards and tries each
        // sector once, so the lists must match in order as well as in content.
        for (uint32_t l = victim * 8; l < victim * 8 + 8; ++l) want.push_back(l);
        EXPECT_EQ(failed, want);
    }
}

TEST(ChdReader, WrongHunkCrcIsReportedAsAMismatch)
{
    TempDir tmp;
    const auto k = kit::write_kit_disc(tmp.path());
    qchd::Build b;
    b.wrong_crc = {3};
    const std::string path = build_kit_cdzs(tmp, k, b);
    chd_file* f = nullptr;
    ASSERT_EQ(chd_open(path.c_str(), CHD_OPEN_READ, nullptr, &f), CHDERR_NONE);
    std::vector<uint8_t> hunk(chd_get_header(f)->hunk_bytes);
    EXPECT_EQ(chd_read(f, 3, hunk.data()), CHDERR_HUNK_CRC_MISMATCH);
    EXPECT_EQ(chd_read(f, 2, hunk.data()), CHDERR_NONE);
    // Asked for a second time, after a good read of another hunk, so that a rejected hunk cannot
    // be served later as if it had passed.
    EXPECT_EQ(chd_read(f, 3, hunk.data()), CHDERR_HUNK_CRC_MISMATCH);
    chd_close(f);

    PS1::ISOReader chd;
    ASSERT_TRUE(chd.Open(path));
    uint8_t s[2352];
    // Hunk 3 holds sectors 24 to 31. Its first and last sector must fail, one read raw and one
    // cooked, while 23 and 32, the nearest sectors of hunks 2 and 4, must read.
    EXPECT_FALSE(chd.ReadRawSector(24, s));
    EXPECT_FALSE(chd.ReadSector(31, s));
    EXPECT_TRUE(chd.ReadSector(23, s));
    EXPECT_TRUE(chd.ReadSector(32, s));
}

TEST(ChdReader, TrackMetadataRules)
{
    TempDir tmp;
    const std::string frames = qchd::frames_of({{kit::audio_sectors(8, 1), true}});
    // Each refused case has one thing wrong with it: tracks 1 and 3 have 4 frames each, which adds
    // up to the 8 stored, so only the numbering is at fault, and "audio" differs from a known type
    // in case alone.
    struct Case {
        const char* name;
        std::vector<std::string> meta;
        std::string tag;
        int tracks;  // -1: the open fails
        // A part of the expected LastError text. Null where the open succeeds, since that branch
        // does not look at it.
        const char* message;
    } cases[] = {
        {"one track", {qchd::cht2(1, "AUDIO", 8)}, "CHT2", 1, nullptr},
        {"version 1 entries", {"TRACK:1 TYPE:AUDIO SUBTYPE:NONE FRAMES:8"}, "CHTR", 1, nullptr},
        {"numbers 1, 3", {qchd::cht2(1, "AUDIO", 4), qchd::cht2(3, "AUDIO", 4)}, "CHT2", -1, "out of order"},
        {"no frames", {qchd::cht2(1, "AUDIO", 0)}, "CHT2", -1, "no frames"},
        {"unknown type", {qchd::cht2(1, "audio", 8)}, "CHT2", -1, "unknown type"},
        {"truncated entry", {"TRACK:1 TYPE:AUDIO SUBTYPE:NONE FRAMES:8 PREGAP:0"}, "CHT2", -1, "malformed"},
        {"no metadata", {}, "CHT2", -1, "no CD track metadata"},
        {"form 1", {qchd::cht2(1, "MODE2_FORM1", 8)}, "CHT2", -1, "MODE2_FORM1"},
        {"form 2", {qchd::cht2(1, "MODE2_FORM2", 8)}, "CHT2", -1, "raw (2352-byte) dump"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        qchd::Build b;
        b.metadata = c.meta;
        b.tag = c.tag;
        b.frames = frames;
        const std::string path = tmp.file("meta.chd");
        qtest::write_file(path, qchd::build_chd(b));
        PS1::ISOReader r;
        EXPECT_EQ(r.Open(path), c.tracks >= 0) << r.LastError();
        if (c.tracks >= 0) {
            EXPECT_EQ(r.TrackCount(), c.tracks);
        } else {
            EXPECT_FALSE(r.IsOpen());
            EXPECT_NE(r.LastError().find(c.message), std::string::npos) << r.LastError();
        }
    }

    // One hundred tracks: the list stops after track 99.
    qchd::Build b;
    // Four frames is the unit to which CHD pads tracks, so no padding comes between them and track
    // t starts at (t - 1) * 4. Track 99 thus starts at 392, and the 99 tracks kept hold 396 of the
    // 400 sectors.
    for (int t = 1; t <= 100; ++t) b.metadata.push_back(qchd::cht2(t, "AUDIO", 4));
    b.frames = qchd::frames_of({{kit::audio_sectors(400, 1), true}});
    const std::string path = tmp.file("many.chd");
    qtest::write_file(path, qchd::build_chd(b));
    PS1::ISOReader r;
    ASSERT_TRUE(r.Open(path)) << r.LastError();
    EXPECT_EQ(r.TrackCount(), 99);
    EXPECT_EQ(r.GetSectorCount(), 99u * 4);
    EXPECT_EQ(r.TrackStartLBA(99), 98u * 4);

    // The limit of 99 belongs to the ISO reader: the CHD layer still hands out the hundredth
    // entry, at index 99. Index 100 is past the end, and the version 1 tag has no entries in this
    // image; both give the same error.
    chd_file* f = nullptr;
    ASSERT_EQ(chd_open(path.c_str(), CHD_OPEN_READ, nullptr, &f), CHDERR_NONE);
    char text[256];
    uint32_t len = 0;
    EXPECT_EQ(chd_get_metadata(f, CHD_CDROM_TRACK_METADATA2_TAG, 99, text, sizeof text, &len, nullptr, nullptr),
              CHDERR_NONE);
    EXPECT_EQ(std::string(text).substr(0, 9), "TRACK:100");
    EXPECT_EQ(chd_get_metadata(f, CHD_CDROM_TRACK_METADATA2_TAG, 100, text, sizeof text, &len, nullptr, nullptr), 19);
    EXPECT_EQ(chd_get_metadata(f, CHD_CDROM_TRACK_METADATA_TAG, 0, text, sizeof text, &len, nullptr, nullptr), 19);
    chd_close(f);
}

// Tracks stored cooked (MODE1 with 2048 bytes, MODE2 with 2336) keep their
// user data at the start of the frame, not where a raw sector has it.
TEST(ChdReader, CookedTracksReadAtTheOffsetOfTheirType)
{
    REQUIRE_CHDMAN();
    TempDir tmp;
    std::vector<kit::UserSector> user(100);
    // Neighbouring bytes differ by 5 and neighbouring sectors by 3, modulo 256, so a read from the
    // wrong sector or a few bytes off shows up. Byte 10 of sector 2 is 6 + 50 = 56.
    for (size_t l = 0; l < user.size(); ++l)
        for (int i = 0; i < 2048; ++i) user[l][i] = (uint8_t)(l * 3 + i * 5);
    const std::string raw1 = kit::encode_mode1(user, 0);
    const std::string raw2 = kit::encode_mode2_form1(user, 0);
    std::string m2336;
    // Drops the 12 sync and 4 header bytes of the raw sector. The 2336 left are the 8-byte
    // subheader, the 2048 user bytes and the error codes, so user data begins at byte 8 here and
    // at byte 0 in the MODE1/2048 track.
    for (size_t l = 0; l < user.size(); ++l) m2336 += raw2.substr(l * 2352 + 16, 2336);
    qtest::write_file(tmp.file("m1.bin"), kit::cooked_bytes(user));
    qtest::write_file(tmp.file("m2.bin"), m2336);
    qtest::write_file(tmp.file("m1.cue"), kit::cue_text({{"m1.bin", {{1, "MODE1/2048"}}}}));
    qtest::write_file(tmp.file("m2.cue"), kit::cue_text({{"m2.bin", {{1, "MODE2/2336"}}}}));

    struct Case {
        const char* cue;
        // What a raw read must return. The image lacks part of it, so the reader has to rebuild
        // the sync and header for both tracks, and for MODE1/2048 the error detection and
        // correction bytes too.
        const std::string* raw;
    } cases[] = {{"m1.cue", &raw1}, {"m2.cue", &raw2}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.cue);
        const std::string path = tmp.file(std::string(c.cue) + ".chd");
        std::string log;
        ASSERT_TRUE(qchd::chdman_createcd(tmp.file(c.cue), path, "cdzl", &log)) << log;
        PS1::ISOReader r;
        ASSERT_TRUE(r.Open(path)) << r.LastError();
        ASSERT_EQ(r.GetSectorCount(), user.size());
        uint8_t s[2352];
        for (uint32_t l = 0; l < user.size(); ++l) {
            ASSERT_TRUE(r.ReadSector(l, s));
            ASSERT_EQ(std::memcmp(s, user[l].data(), 2048), 0) << "cooked " << l;
            ASSERT_TRUE(r.ReadRawSector(l, s));
            ASSERT_EQ(std::memcmp(s, c.raw->data() + l * 2352, 2352), 0) << "raw " << l;
        }
        EXPECT_EQ(r.GetVolumeID(), "");
    }
}

// PREGAP lines are not stored: the CHD marks them without "V" and the
// reader inserts silence before the track, as it does for the cue sheet.
TEST(ChdReader, UnstoredPregapBecomesAGap)
{
    REQUIRE_CHDMAN();
    TempDir tmp;
    const auto k = kit::write_kit_disc(tmp.path());
    const std::string cue = tmp.file("pregap.cue");
    qtest::write_file(cue, kit::cue_text({{"game (Track 1).bin", {{1, "MODE2/2352"}}},
                                         {"game (Track 2).bin", {{2, "AUDIO", -1, 0, 150}}}}));
    PS1::ISOReader want;
    ASSERT_TRUE(want.Open(cue));
    // The gap takes 150 sector numbers that no bin file holds: it begins where the data track
    // ends, pushes the start of track 2 back by 150 and lengthens the disc by as much.
    EXPECT_EQ(want.TrackPregapLBA(2), k.data_sectors);
    EXPECT_EQ(want.TrackStartLBA(2), k.data_sectors + 150);
    EXPECT_EQ(want.GetSectorCount(), k.data_sectors + 150 + k.audio_sectors);
    PS1::ISOReader chd;
    ASSERT_TRUE(chd.Open(make_chdman(tmp, cue, "cdfl"))) << chd.LastError();
    expect_same_disc(want, chd);
    uint8_t s[2352], zero[2352] = {};
    // The comparison above shows only that both readers agree, so a sector inside the gap is also
    // checked directly to be silence.
    ASSERT_TRUE(chd.ReadRawSector(k.data_sectors + 10, s));
    EXPECT_EQ(std::memcmp(s, zero, 2352), 0);
}

uint64_t get_be(const std::string& s, size_t at, int n);

// Every refusal names the part of the file at fault, so that a player can
// tell a damaged or cut-short image from one of another kind.
TEST(ChdReader, RefusesWhatItCannotReadAndSaysWhichPart)
{
    TempDir tmp;
    qchd::Build b;
    b.metadata = {qchd::cht2(1, "AUDIO", 8)};
    b.frames = qchd::frames_of({{kit::audio_sectors(8, 1), true}});
    const std::string bytes = qchd::build_chd(b);
    // Overwrites bytes in place without changing the file's length, so offsets stored in the
    // header stay right and the edited field is the only difference.
    auto changed = [&](size_t at, const std::string& with) {
        std::string c = bytes;
        c.replace(at, with.size(), with);
        return c;
    };
    std::string huge = bytes;  // a header claiming millions of hunks that its small map cannot describe
    // Writes the logical size, 8 bytes from 0x20 with the highest first: 19584 bytes (8 frames of
    // 2448) times 3,000,000 hunks. The map is left as it was.
    for (int i = 0; i < 8; ++i) huge[0x20 + i] = (char)((uint64_t)19584 * 3000000 >> (56 - 8 * i));
    const uint64_t map_at = get_be(bytes, 0x28, 8);
    // Offsets used by the cases, all in the version 5 header: 8 is the header length, 15 the low
    // byte of the version, 0x1C the fourth codec slot, 0x38 the hunk size and 0x68 the start of
    // the parent's SHA-1, where any nonzero byte means that there is a parent.
    struct Case {
        const char* name;
        std::string bytes;
        std::string clause;
    } const cases[] = {
        {"junk", std::string(300, 'x'), "is not a CHD image (it does not begin with a CHD header)"},
        {"cut in the header", bytes.substr(0, 60), "is truncated inside its header (the file holds 60 of its 124 bytes)"},
        {"parent", changed(0x68, "\x01"), "is a difference image that needs its parent CHD, and parent images are not read"},
        {"version 4", changed(15, "\x04"), "is a CHD of version 4; only version 5 images can be read"},
        {"header length", changed(8, std::string("\0\0\0\x50", 4)), "has a damaged header (it gives its length as 80 bytes)"},
        {"hunk size", changed(0x38, std::string("\0\0\0\0", 4)), "has a damaged header (hunks of 0 bytes in units of 2448)"},
        {"codec", changed(0x1C, "qqqq"), "is compressed with \"qqqq\", which this reader does not know"},
        {"map codes", huge, "has a damaged hunk map"},
        {"cut in the map", bytes.substr(0, map_at + 10), "is truncated inside its hunk map"},
        {"empty", "", "is an empty file (0 bytes)"},
    };
    for (const Case& c : cases) {
        const std::string path = tmp.file("bad.chd");
        qtest::write_file(path, c.bytes);
        PS1::ISOReader r;
        EXPECT_FALSE(r.Open(path)) << c.name;
        // The whole message is compared, path and full stop included, so rewording a refusal in
        // the reader means changing its clause here.
        EXPECT_EQ(r.LastError(), "The CHD image \"" + path + "\" " + c.clause + ".") << c.name;
    }
    fs::create_directory(tmp.file("dir.chd"));
    PS1::ISOReader r;
    EXPECT_FALSE(r.Open(tmp.file("dir.chd")));
    EXPECT_EQ(r.LastError(), "The CHD image \"" + tmp.file("dir.chd") + "\" is a directory, not a file.");
}

// Reads n bytes, highest first; the caller must keep at + n within the string. The cast matters
// where char is signed: in 4C 80, which is 19584, the byte 80 would otherwise be widened with ones
// and spoil the upper bits.
uint64_t get_be(const std::string& s, size_t at, int n)
{
    uint64_t v = 0;
    for (int i = 0; i < n; ++i) v = v << 8 | (uint8_t)s[at + i];
    return v;
}

// Fills the field from its last byte backwards, taking the low 8 bits of v each time. It
// overwrites and does not extend the string, and bits of v beyond n bytes are dropped.
void put_be(std::string& s, size_t at, uint64_t v, int n)
{
    for (int i = n - 1; i >= 0; --i, v >>= 8) s[at + i] = (char)(uint8_t)v;
}

// A compressed map whose stream is long enough, by its length field, for the
// header's millions of hunks but whose codes run out long before them: it is
// refused from the stream alone, not after building an entry per claimed hunk
// (gigabytes for a file of a few kilobytes).
TEST(ChdReader, MapStreamShorterThanItsHunksIsRefusedBeforeAllocating)
{
    TempDir tmp;
    qchd::Build b;
    b.metadata = {qchd::cht2(1, "AUDIO", 8)};
    b.frames = qchd::frames_of({{kit::audio_sectors(8, 1), true}});
    std::string bytes = qchd::build_chd(b);
    const uint64_t hunk_bytes = get_be(bytes, 0x38, 4), map_at = get_be(bytes, 0x28, 8);
    // The map starts with a 16-byte header whose first 4 bytes give the length of the stream
    // behind it. The stream must end the file, or the bytes appended below would not extend it.
    ASSERT_EQ(map_at + 16 + get_be(bytes, map_at, 4), bytes.size()) << "the kit puts the map last";
    constexpr uint32_t kExtra = 40000;
    // The length field and the file grow by the same 40,000 bytes; otherwise the map would be
    // refused as cut short, which is a different error.
    put_be(bytes, map_at, get_be(bytes, map_at, 4) + kExtra, 4);
    bytes.append(kExtra, '\0');
    // Claims 2^26 hunks, about 67 million. At 16 bytes each, their entries alone would come to 1
    // GiB.
    put_be(bytes, 0x20, (uint64_t(1) << 26) * hunk_bytes, 8);
    const std::string path = tmp.file("short_map.chd");
    qtest::write_file(path, bytes);
    // In a child limited to 1 GiB, where building the entries would fail as out of memory.
    auto open_limited = [&] {
        // The limit applies to a whole process, so it is set inside the child that EXPECT_EXIT
        // starts and leaves the other tests alone.
        qtest::limit_address_space(1u << 30);
        chd_file* f = nullptr;
        // Hands the error code to the parent as the exit status, ending the child at once without
        // running exit handlers.
        _exit(chd_open(path.c_str(), CHD_OPEN_READ, nullptr, &f));
    };
    EXPECT_EXIT(open_limited(), testing::ExitedWithCode(CHDERR_DECOMPRESSION_ERROR), "");
}

// Track metadata found after thousands of other metadata entries (the list
// is walked once, not once per track), and a list that loops back on itself
// is refused rather than walked for ever.
TEST(ChdReader, MetadataListWalkedOnceAndLoopsRefused)
{
    TempDir tmp;
    qchd::Build b;
    std::vector<qchd::TrackData> tracks;
    for (int t = 1; t <= 99; ++t) {
        b.metadata.push_back(qchd::cht2(t, "AUDIO", 4));
        tracks.push_back({kit::audio_sectors(4, (uint32_t)t), true});
    }
    b.frames = qchd::frames_of(tracks);
    const std::string bytes = qchd::build_chd(b);
    constexpr uint32_t kOthers = 3000;
    // Appends 3000 entries of 16 bytes, each a bare header with a length of zero, so entry i lies
    // at first + 16 * i. The last one points to the original track list, or back to the first
    // entry when a loop is wanted, in which case the tracks are never reached.
    auto with_others = [&](bool loop) {
        std::string out = bytes;
        const uint64_t first = out.size(), tracks_at = get_be(out, 0x30, 8);
        for (uint32_t i = 0; i < kOthers; ++i) {
            std::string head(16, '\0');
            head.replace(0, 4, "XTRA");
            const uint64_t next = i + 1 < kOthers ? first + 16 * (i + 1) : loop ? first : tracks_at;
            put_be(head, 8, next, 8);
            out += head;
        }
        // Moved last, this header field makes the new chain the start of the list; the track
        // entries stay where they were and now come after it.
        put_be(out, 0x30, first, 8);
        return out;
    };
    qtest::write_file(tmp.file("long.chd"), with_others(false));
    qtest::write_file(tmp.file("loop.chd"), with_others(true));
    PS1::ISOReader r;
    ASSERT_TRUE(r.Open(tmp.file("long.chd"))) << r.LastError();
    EXPECT_EQ(r.TrackCount(), 99);
    EXPECT_EQ(r.TrackStartLBA(99), 98u * 4);
    EXPECT_FALSE(r.Open(tmp.file("loop.chd")));
    EXPECT_NE(r.LastError().find("unreadable track metadata"), std::string::npos) << r.LastError();

    chd_file* f = nullptr;
    ASSERT_EQ(chd_open(tmp.file("long.chd").c_str(), CHD_OPEN_READ, nullptr, &f), CHDERR_NONE);
    char text[128] = {};
    uint32_t len = 0, tag = 0;
    // With a specific tag the index counts matching entries only, so track 99 is at 98 despite the
    // 3000 entries before it. One byte of the zeroed buffer is held back to end the string.
    EXPECT_EQ(chd_get_metadata(f, CHD_CDROM_TRACK_METADATA2_TAG, 98, text, sizeof text - 1, &len, &tag, nullptr),
              CHDERR_NONE);
    EXPECT_EQ(std::string(text), qchd::cht2(99, "AUDIO", 4));
    EXPECT_EQ(tag, CHD_CDROM_TRACK_METADATA2_TAG);
    // With the any-tag value every entry counts: 3000 + 99 = 3099, so 3098 is the last index and
    // 3099 is past the end. A buffer size of 0 is accepted and still reports success.
    EXPECT_EQ(chd_get_metadata(f, CHD_METADATA_ANY_TAG, kOthers + 98, text, 0, &len, &tag, nullptr), CHDERR_NONE);
    EXPECT_EQ(chd_get_metadata(f, CHD_METADATA_ANY_TAG, kOthers + 99, text, 0, &len, &tag, nullptr),
              CHDERR_METADATA_NOT_FOUND);
    chd_close(f);
}

}  // namespace
