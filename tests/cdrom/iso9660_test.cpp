/*
 * Checks reading an ISO9660 file system through PS1::ISOReader: the volume name, directory
 * listings, path lookup and file contents. Most tests share a ready-made disc through the Disc
 * fixture; the others build an image, alter directory sectors or records, and open the result. The
 * altered images fix where a listing skips a record, moves to the next sector or stops. The last
 * test runs in a child process with little memory to show that a huge claimed directory size is
 * not trusted for a buffer.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "cdrom/iso_reader.h"
#include "tests/kit/disc_kit.h"
#include "tests/kit/paths.h"

namespace {

using qtest::TempDir;
namespace kit = qtest::disc;

// Marks directories with a trailing slash, so one comparison covers names, kinds and order.
std::vector<std::string> names(const std::vector<PS1::ISOFileEntry>& v)
{
    std::vector<std::string> out;
    for (const auto& e : v) out.push_back(e.is_directory ? e.name + "/" : e.name);
    return out;
}

// The temporary folder is declared first and is therefore destroyed last, after the reader that
// has files in it open. The constructor uses EXPECT because a fatal assertion needs a function
// returning void, so a test runs on even if the open failed.
struct Disc {
    TempDir tmp;
    kit::KitDisc k;
    PS1::ISOReader r;
    Disc()
    {
        k = kit::write_kit_disc(tmp.path());
        EXPECT_TRUE(r.Open(k.cue));
    }
};

TEST(Iso9660, DescriptorAndListings)
{
    Disc d;
    EXPECT_EQ(d.r.GetVolumeID(), "QUARRIN_TEST");
    // The root directory comes packed in one value: its sector in the low 32 bits and its size in
    // bytes in the high 32 bits.
    const uint64_t root = d.r.GetRootDirectory();
    EXPECT_EQ((uint32_t)root, 22u);
    EXPECT_EQ((uint32_t)(root >> 32), 2048u);
    EXPECT_EQ(names(d.r.ListFiles("")), (std::vector<std::string>{"DATA/", "SLUS_123.45", "SYSTEM.CNF"}));
    EXPECT_EQ(names(d.r.ListFiles("data")), (std::vector<std::string>{"FILE.BIN", "SUB/"}));
    EXPECT_TRUE(d.r.ListFiles("SUB").empty());          // only first-level folders can be named
    EXPECT_TRUE(d.r.ListFiles("SYSTEM.CNF").empty());   // not a directory
    EXPECT_TRUE(d.r.ListFilesByLBA(0, 2048).empty());
    // A length of 0 given by sector lists nothing. A folder found by name whose record says 0 is
    // read as one sector, as DirectoryOfLengthZeroIsListedAsOneSector shows.
    EXPECT_TRUE(d.r.ListFilesByLBA(22, 0).empty());
    EXPECT_TRUE(d.r.ListFilesByLBA(22, 0xFFFFFFFFu).empty());  // beyond the disc
}

TEST(Iso9660, FindFileRules)
{
    Disc d;
    // Case, either slash and a leading slash make no difference, and a folder can be found like a
    // file. The version suffix is not part of a name, so ";1" fails, and a path may go just one
    // folder deep.
    struct Case {
        const char* path;
        bool found;
        const char* name;
    } cases[] = {
        {"SYSTEM.CNF", true, "SYSTEM.CNF"},
        {"system.cnf", true, "SYSTEM.CNF"},
        {"\\SYSTEM.CNF", true, "SYSTEM.CNF"},
        {"/SYSTEM.CNF", true, "SYSTEM.CNF"},
        {"SYSTEM.CNF;1", false, nullptr},
        {"DATA/FILE.BIN", true, "FILE.BIN"},
        {"data\\file.bin", true, "FILE.BIN"},
        {"DATA", true, "DATA"},
        {"DATA/SUB", true, "SUB"},
        {"DATA/SUB/DEEP.BIN", false, nullptr},
        {"NOPE.BIN", false, nullptr},
        {"", false, nullptr},
    };
    for (const auto& c : cases) {
        PS1::ISOFileEntry e;
        EXPECT_EQ(d.r.FindFile(c.path, e), c.found) << c.path;
        if (c.found) {
            EXPECT_EQ(e.name, c.name) << c.path;
        }
    }
    PS1::ISOFileEntry e;
    ASSERT_TRUE(d.r.FindFile("DATA/FILE.BIN", e));
    EXPECT_EQ(e.lba, d.k.file_bin_lba);
    EXPECT_EQ(e.size, 5000u);
    EXPECT_FALSE(e.is_directory);
    EXPECT_EQ(d.r.GetFileSize("data/file.bin"), 5000u);
    // A missing file gives 0, so the size alone does not tell it from an empty file.
    EXPECT_EQ(d.r.GetFileSize("missing"), 0u);
}

TEST(Iso9660, ReadFileCopiesAtMostTheCapacity)
{
    Disc d;
    // The filler byte shows where copying stopped. The file's 5000 bytes are two full sectors of
    // 2048 and 904 bytes of a third, whose remainder must not reach the buffer.
    std::vector<uint8_t> buf(8000, 0xEE);
    EXPECT_EQ(d.r.ReadFile("DATA/FILE.BIN", buf.data(), buf.size()), 5000u);
    EXPECT_EQ(std::memcmp(buf.data(), d.k.file_bin.data(), 5000), 0);
    EXPECT_EQ(buf[5000], 0xEE);
    std::fill(buf.begin(), buf.end(), 0xEE);
    // 2049 is one byte more than a sector, so the second sector is cut after its first byte.
    EXPECT_EQ(d.r.ReadFile("DATA/FILE.BIN", buf.data(), 2049), 2049u);
    EXPECT_EQ(std::memcmp(buf.data(), d.k.file_bin.data(), 2049), 0);
    EXPECT_EQ(buf[2049], 0xEE);
    EXPECT_EQ(d.r.ReadFile("DATA/FILE.BIN", buf.data(), 0), 0u);
    EXPECT_EQ(d.r.ReadFile("DATA/FILE.BIN", nullptr, 100), 0u);
    EXPECT_EQ(d.r.ReadFile("NOPE", buf.data(), 100), 0u);
    const std::string cnf = kit::system_cnf("SLUS_123.45");
    EXPECT_EQ(d.r.ReadFile("SYSTEM.CNF", buf.data(), buf.size()), cnf.size());
    EXPECT_EQ(std::string(buf.begin(), buf.begin() + (long)cnf.size()), cnf);
}

// Hand-made directory sectors: records that end early continue on the next
// sector; a zero byte at the start of a sector ends the listing.
TEST(Iso9660, DirectoryRecordWalk)
{
    TempDir tmp;
    kit::IsoBuilder iso("MY DISC");
    // The records below are placed by hand up to sector 35, so the image must be at least that
    // long.
    iso.set_min_sectors(40);
    auto user = iso.build();
    // Copies a record to a byte offset within a sector and returns the offset just past it, where
    // the next one goes. It does not check the sector's end.
    auto put = [&](uint32_t lba, size_t off, const std::vector<uint8_t>& rec) {
        std::memcpy(user[lba].data() + off, rec.data(), rec.size());
        return off + rec.size();
    };
    // LBA 30..31: two entries, padding, then one more in the next sector.
    size_t off = put(30, 0, kit::directory_record(30, 4096, true, std::string(1, '\0')));
    off = put(30, off, kit::directory_record(22, 2048, true, std::string(1, '\1')));
    off = put(30, off, kit::directory_record(33, 10, false, "A.BIN;1"));
    put(30, off, kit::directory_record(34, 20, false, "B"));
    put(31, 0, kit::directory_record(35, 30, false, "C.BIN;1"));
    // LBA 32..33: the second sector starts with a zero byte.
    put(32, 0, kit::directory_record(36, 10, false, "D.BIN;1"));
    // Offset 1 leaves byte 0 of the sector zero, so E.BIN is there but must not be listed.
    put(33, 1, kit::directory_record(37, 10, false, "E.BIN;1"));
    // LBA 35: a record whose name runs past its own length, one of length 32,
    // then a good one.
    auto bad = kit::directory_record(38, 10, false, "BAD.BIN;1");
    // Byte 32 holds the length of the name. The record's own length in byte 0 stays right, so the
    // walk can step over the bad record to the next.
    bad[32] = 200;
    off = put(35, 0, bad);
    // The fixed part of a record takes 33 bytes, up to and including the name length, so 32 is one
    // too short to parse.
    std::vector<uint8_t> tiny(32, 0);
    tiny[0] = 32;
    off = put(35, off, tiny);
    put(35, off, kit::directory_record(39, 10, false, "OK.BIN;1"));
    qtest::write_file(tmp.file("t.iso"), kit::cooked_bytes(user));

    PS1::ISOReader r;
    ASSERT_TRUE(r.Open(tmp.file("t.iso")));
    EXPECT_EQ(r.GetVolumeID(), "MYDISC");  // spaces inside the name are dropped too
    EXPECT_EQ(names(r.ListFilesByLBA(30, 4096)), (std::vector<std::string>{"A.BIN", "B", "C.BIN"}));
    // With half the length the walk ends after sector 30, so C.BIN in sector 31 drops out.
    EXPECT_EQ(names(r.ListFilesByLBA(30, 2048)), (std::vector<std::string>{"A.BIN", "B"}));
    EXPECT_EQ(names(r.ListFilesByLBA(32, 4096)), (std::vector<std::string>{"D.BIN"}));
    EXPECT_EQ(names(r.ListFilesByLBA(35, 2048)), (std::vector<std::string>{"OK.BIN"}));

    PS1::ISOFileEntry e;
    EXPECT_FALSE(PS1::ISOReader::ParseDirectoryRecord(tiny.data(), e));
    const auto dot = kit::directory_record(5, 6, true, std::string(1, '\1'));
    ASSERT_TRUE(PS1::ISOReader::ParseDirectoryRecord(dot.data(), e));
    // The parser does turn the parent entry into a name; leaving it out is up to the listing.
    EXPECT_EQ(e.name, "..");
    EXPECT_TRUE(e.is_directory);
    // The number is stored twice, low byte first and then high byte first. Both halves hold
    // 0x12345678.
    const uint8_t both[8] = {0x78, 0x56, 0x34, 0x12, 0x12, 0x34, 0x56, 0x78};
    EXPECT_EQ(PS1::ISOReader::Read733(both), 0x12345678u);
}

TEST(Iso9660, DirectoryOfLengthZeroIsListedAsOneSector)
{
    TempDir tmp;
    kit::IsoBuilder iso;
    iso.add_file("DIR/X.BIN", "x");
    auto user = iso.build();
    // Changes only the size in the root's record. The directory's own sector still holds X.BIN.
    kit::set_record_size(user, iso.root_lba(), "DIR", 0);
    qtest::write_file(tmp.file("z.iso"), kit::cooked_bytes(user));
    PS1::ISOReader r;
    ASSERT_TRUE(r.Open(tmp.file("z.iso")));
    EXPECT_EQ(names(r.ListFiles("DIR")), (std::vector<std::string>{"X.BIN"}));
}

TEST(Iso9660, DirectoriesSpanningSeveralSectors)
{
    TempDir tmp;
    kit::IsoBuilder iso;
    std::vector<std::string> want;
    // Eighty records of at least 33 + 11 = 44 bytes take 3520 bytes or more, which cannot fit one
    // sector of 2048. File number i holds i bytes, so the size checked at the end also proves that
    // the right record was found.
    for (int i = 0; i < 80; ++i) {
        char n[32];
        std::snprintf(n, sizeof n, "FILE%03d.DAT", i);
        iso.add_file(std::string("MANY/") + n, std::string(i, 'x'));
        want.push_back(n);
    }
    auto user = iso.build();
    qtest::write_file(tmp.file("many.bin"), kit::encode_mode2_form1(user, 0));
    PS1::ISOReader r;
    ASSERT_TRUE(r.Open(tmp.file("many.bin")));
    PS1::ISOFileEntry e;
    ASSERT_TRUE(r.FindFile("MANY", e));
    EXPECT_GE(e.size, 4096u);
    EXPECT_EQ(names(r.ListFiles("MANY")), want);
    EXPECT_EQ(r.GetFileSize("MANY/FILE079.DAT"), 79u);
}

// A directory record may claim gigabytes where the disc has them as a gap of
// zeros (a cue sheet's PREGAP): the listing reads the sectors that hold
// entries and stops at the first empty one, without a buffer for the claim.
TEST(Iso9660, DirectoryClaimingGigabytesOverAGapListsItsEntries)
{
    TempDir tmp;
    kit::IsoBuilder iso;
    iso.add_file("DIR/X.BIN", "x");
    auto user = iso.build();
    // 0xFFFFF800 bytes are 0x1FFFFF sectors of 2048. The PREGAP of 489 minutes adds 489 * 60 * 75
    // = 2,200,500 sectors, so the claimed range lies inside the disc and is not turned down for
    // running past its end.
    kit::set_record_size(user, iso.root_lba(), "DIR", 0xFFFFF800u);
    qtest::write_file(tmp.file("v.iso"), kit::cooked_bytes(user));
    qtest::write_file(tmp.file("tail.bin"), std::string(2352, '\0'));
    qtest::write_file(tmp.file("gap.cue"), "FILE \"v.iso\" BINARY\n  TRACK 01 MODE1/2048\n    INDEX 01 00:00:00\n"
                                           "FILE \"tail.bin\" BINARY\n  TRACK 02 AUDIO\n    PREGAP 489:00:00\n"
                                           "    INDEX 01 00:00:00\n");
    // In a child limited to 1 GiB, where a buffer for the whole claim cannot be had.
    auto list_limited = [&] {
        qtest::limit_address_space(1u << 30);
        PS1::ISOReader r;
        // The exit codes tell the failures apart: 2 for a disc that did not open or is too short,
        // 3 for a wrong directory record, 4 for a wrong listing. _exit skips destructors, so the
        // child leaves the temporary folder to the parent.
        if (!r.Open(tmp.file("gap.cue")) || r.GetSectorCount() < 0x200000u) _exit(2);
        PS1::ISOFileEntry e;
        if (!r.FindFile("DIR", e) || e.size != 0xFFFFF800u) _exit(3);
        _exit(names(r.ListFiles("DIR")) == std::vector<std::string>{"X.BIN"} ? 0 : 4);
    };
    // The limit applies to the child process only, and the empty pattern accepts whatever it
    // prints.
    EXPECT_EXIT(list_limited(), testing::ExitedWithCode(0), "");
}

}  // namespace
