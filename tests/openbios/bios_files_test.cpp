// The file functions on our BIOS: "cdrom:" over a disc made here (and over
// damaged copies of it) and "bu00:" over the card file card1.mcd, each probe
// run with the kernel translated and interpreted, with the same answers.
#include <gtest/gtest.h>

#include <cstring>

#include "devices/sio/memcard.h"
#include "guest/bios_probe/probe_slots.h"
#include "tests/kit/disc_kit.h"
#include "tests/kit/paths.h"
#include "tests/openbios/probe_support.h"

namespace {

using qprobe::ProbeRun;
using qprobe::UserSectors;

constexpr uint32_t kFail = 0xFFFFFFFFu;

std::string file_bin()
{
    std::string s(9000, '\0');
    for (size_t i = 0; i < s.size(); i++) s[i] = (char)(i * 31 + i / 2048);
    return s;
}

uint32_t le32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | (uint32_t)p[3] << 24; }

// Offset of the directory record named `name` (as stored) in a directory sector.
size_t record_offset(const Quarrin::disc::UserSector& s, const std::string& name)
{
    for (size_t off = 0; off + 33 < s.size() && s[off];) {
        if (s[off + 32] == name.size() && std::memcmp(&s[off + 33], name.data(), name.size()) == 0) return off;
        off += s[off];
    }
    ADD_FAILURE() << name << " not found";
    return 0;
}

qprobe::DiscSpec cd_disc(std::function<void(UserSectors&, const Quarrin::disc::IsoBuilder&)> damage = {})
{
    return {"probe_cdrom", {{"DATA/FILE.BIN", file_bin()}, {"README.TXT", "Quarrin disc\n"}, {"ZZZ.TXT", "last"}},
            std::move(damage)};
}

qprobe::RunSpec cd_run(const std::string& cue)
{
    qprobe::RunSpec run;
    run.cue = cue;
    run.data_bytes = 1000 + 0x20000;
    return run;
}

TEST(BiosFiles, CdromListsAndReadsTheDiscsFilesByteForByte)
{
    qtest::TempDir dir;
    uint32_t lba = 0;
    const ProbeRun r = qprobe::run_both(cd_run(qprobe::make_disc(dir.path(), cd_disc([&](UserSectors&, const auto& iso) {
        lba = iso.lba_of("DATA/FILE.BIN");
    }))));
    ASSERT_TRUE(r.finished) << r.error;
    // Directories and files of the root in the directory's order, each with its size.
    const std::string exe = qtest::read_file(qtest::guest_path("probe_cdrom.exe"));
    EXPECT_EQ(r.text, "DATA/2048,QRIN_900.01;1/" + std::to_string(exe.size()) + ",README.TXT;1/13,SYSTEM.CNF;1/" +
                          std::to_string(qtest::disc::system_cnf("QRIN_900.01").size()) + ",ZZZ.TXT;1/4,");
    EXPECT_EQ(r[CDF_COUNT], 5u);
    EXPECT_EQ(r[CDF_FD], 2u) << "fd 0 and 1 are the TTY's";
    EXPECT_EQ(r[CDF_READ1], 1000u);
    EXPECT_EQ(r[CDF_READ2], 8000u) << "a read stops at the end of the file";
    EXPECT_EQ(r.data.substr(0, 9000), file_bin());
    EXPECT_EQ(r[CDF_EOF], kFail);
    EXPECT_EQ(r[CDF_EOF_ERR], 0x16u);
    EXPECT_EQ(r[CDF_SEEK], 5000u);
    EXPECT_EQ(r[CDF_SEEK_OK], 1u);
    EXPECT_EQ(r[CDF_GUARD], 1u);
    EXPECT_EQ(r[CDF_SCRATCHPAD], 1u);
    EXPECT_EQ(r[CDF_CLOSE], 1u);
    EXPECT_EQ(r[CDF_MISSING], kFail);
    EXPECT_EQ(r[CDF_MISSING_ERR], 0x02u);
    EXPECT_EQ(r[CDF_BAD_DEVICE], kFail);
    EXPECT_EQ(r[CDF_BAD_DEVICE_ERR], 0x13u);
    EXPECT_EQ(r[CDF_TESTDEVICE], 1u);
    EXPECT_NE(r[CDF_LOWER], kFail) << "names match without regard to case";
    EXPECT_EQ(r[CDF_PATTERN], 9000u);
    EXPECT_EQ(r[CDF_LBN], lba);
    EXPECT_EQ(r[CDF_CD_MISSING], 0u);
    EXPECT_EQ(r[CDF_CD], 1u);
    EXPECT_NE(r[CDF_RELATIVE], kFail) << "a name without '\\' starts at the current directory";
    EXPECT_EQ(r[CDF_ASYNC_STATUS], 1u);
    EXPECT_EQ(r[CDF_ASYNC_SEEK], 1u);
    EXPECT_EQ(r[CDF_ASYNC_READ], 1u);
    EXPECT_EQ(r[CDF_SYNC_AFTER], 1u);
}

// A record that claims more than the disc holds, and a record whose name
// runs past its own length: copies stay within the program's buffers and the
// listing ends at the damaged record.
TEST(BiosFiles, DamagedDirectoryRecordsGiveBoundedAnswers)
{
    qtest::TempDir dir;
    const ProbeRun r = qprobe::run_both(cd_run(qprobe::make_disc(dir.path(), cd_disc([](UserSectors& u, const auto& iso) {
        qtest::disc::set_record_size(u, iso.lba_of("DATA"), "FILE.BIN;1", 0x7FFFFFF0u);
        auto& root = u[iso.root_lba()];
        root[record_offset(root, "ZZZ.TXT;1") + 32] = 200;
    }))));
    ASSERT_TRUE(r.finished) << r.error;
    EXPECT_EQ(r[CDF_COUNT], 4u) << r.text;
    EXPECT_EQ(r[CDF_READ1], 1000u);
    EXPECT_EQ(r[CDF_READ2], 0x20000u) << "no more than the program asked for";
    EXPECT_EQ(r[CDF_GUARD], 1u);
    EXPECT_EQ(r.data.substr(0, 9000), file_bin());
}

// A path table whose size is out of bounds and whose entry for DATA claims
// a name longer than the table: the folder is not found, the root still is.
TEST(BiosFiles, DamagedPathTableGivesNotFound)
{
    qtest::TempDir dir;
    const ProbeRun r = qprobe::run_both(cd_run(qprobe::make_disc(dir.path(), cd_disc([](UserSectors& u, const auto&) {
        auto& pvd = u[16];
        for (int i = 0; i < 4; i++) pvd[0x84 + i] = (uint8_t)(0x7FFFFFFFu >> (8 * i));
        auto& pt = u[le32(&pvd[0x8C])];
        pt[10] = 0xF0;  // the entry after the root's
    }))));
    ASSERT_TRUE(r.finished) << r.error;
    EXPECT_EQ(r[CDF_COUNT], 5u);
    EXPECT_EQ(r[CDF_FD], kFail);
    EXPECT_EQ(r[CDF_CD], 0u);
    EXPECT_EQ(r[CDF_LBN], kFail);
    EXPECT_EQ(r[CDF_PATTERN], kFail);
}

// --- Memory cards ------------------------------------------------------------------

constexpr size_t kFrame = 128;

uint8_t xor_of(const std::string& card, size_t frame)
{
    uint8_t x = 0;
    for (size_t i = 0; i < kFrame - 1; i++) x ^= (uint8_t)card[frame * kFrame + i];
    return x;
}

// A directory entry as the console's card format has it.
struct Entry {
    uint8_t state;
    uint32_t size;
    uint16_t next;
    std::string name;
    bool check_ok;
};

Entry entry(const std::string& card, int block)
{
    const uint8_t* f = (const uint8_t*)card.data() + block * kFrame;
    Entry e{f[0], le32(f + 4), (uint16_t)(f[8] | f[9] << 8), std::string((const char*)f + 0x0A, strnlen((const char*)f + 0x0A, 21)),
            xor_of(card, block) == f[kFrame - 1]};
    return e;
}

std::string block_pattern()
{
    std::string s(0x2000, '\0');
    for (size_t i = 0; i < s.size(); i++) s[i] = (char)(i + (i / 128) * 7 + 0x30);
    return s;
}

ProbeRun card_run(const std::string& cue, const std::string& card_dir, qprobe::Kernel k)
{
    qprobe::RunSpec run;
    run.cue = cue;
    run.card_dir = card_dir;
    run.kernel = k;
    run.frames = 1200;
    return qprobe::run(run);
}

TEST(BiosFiles, CardFilesRoundTripThroughTheCardImage)
{
    qtest::TempDir dir, cards_t, cards_i;
    const std::string cue = qprobe::make_disc(dir.path(), {"probe_cards", {}, {}});
    const ProbeRun t = card_run(cue, cards_t.path(), qprobe::Kernel::kTranslated);
    const ProbeRun i = card_run(cue, cards_i.path(), qprobe::Kernel::kInterpreted);
    ASSERT_TRUE(qprobe::same_in_both(t, i));
    const std::string card = qtest::read_file(cards_t.file("card1.mcd"));
    EXPECT_EQ(card, qtest::read_file(cards_i.file("card1.mcd")));

    EXPECT_EQ(t[CARD_RUN], 1u);
    EXPECT_EQ(t[CARD_LIST], 0u) << "a blank card";
    EXPECT_EQ(t[CARD_FD], 2u);
    EXPECT_EQ(t[CARD_WRITE], 0x400u);
    EXPECT_EQ(t[CARD_READ], 0x400u);
    EXPECT_EQ(t[CARD_SAME], 1u);
    EXPECT_EQ(t[CARD_UNALIGNED], kFail);
    EXPECT_EQ(t[CARD_UNALIGNED_ERR], 0x16u);
    EXPECT_EQ(t[CARD_DELETE], 1u);
    EXPECT_EQ(t[CARD_AFTER_DELETE], kFail);
    EXPECT_EQ(t[CARD_UNDELETE], 1u);
    EXPECT_EQ(t[CARD_EXISTS_ERR], 0x11u);
    EXPECT_EQ(t[CARD_MISSING_ERR], 0x02u);
    EXPECT_EQ(t[CARD_FREE_ERR], 0x1Cu);
    EXPECT_EQ(t[CARD_RENAME], 1u);
    EXPECT_EQ(t[CARD_ASYNC], 1u);
    EXPECT_EQ(t[CARD_LOWLEVEL], 0x434Du) << "\"MC\" by the driver's read and its event";
    EXPECT_EQ(t[CARD_STATUS], 1u);
    EXPECT_EQ(t[CARD_WAIT], 1u);
    EXPECT_EQ(t[CARD_CHAN], 0x00u);
    EXPECT_EQ(t[CARD_INFO], 1u);
    EXPECT_EQ(t[CARD_LOAD], 1u);
    EXPECT_EQ(t[CARD_DAMAGED], kFail);
    EXPECT_EQ(t[CARD_DAMAGED_ERR], 0x02u);

    // The card file in the console's layout: the header, QRINPROBE in block
    // 1 holding what was written, the erased QRINSECOND in block 2.
    ASSERT_EQ(card.size(), (size_t)MEMCARD_BYTES);
    EXPECT_EQ(card.substr(0, 2), "MC");
    const Entry a = entry(card, 1), b = entry(card, 2);
    EXPECT_EQ(a.state, 0x51);
    EXPECT_EQ(a.size, 0x2000u);
    EXPECT_EQ(a.next, 0xFFFF);
    EXPECT_EQ(a.name, "QRINPROBE");
    EXPECT_TRUE(a.check_ok);
    EXPECT_EQ(card.substr(64 * kFrame, 0x400), block_pattern().substr(0, 0x400));
    EXPECT_EQ(b.state, 0xA1);
    EXPECT_EQ(b.name, "QRINSECOND");
    EXPECT_TRUE(b.check_ok);
    for (int k = 3; k <= 15; k++) EXPECT_EQ(entry(card, k).state, 0xA0) << "block " << k;

    // A second run finds the file again.
    const ProbeRun t2 = card_run(cue, cards_t.path(), qprobe::Kernel::kTranslated);
    const ProbeRun i2 = card_run(cue, cards_i.path(), qprobe::Kernel::kInterpreted);
    ASSERT_TRUE(qprobe::same_in_both(t2, i2));
    EXPECT_EQ(t2[CARD_RUN], 2u);
    EXPECT_EQ(t2[CARD_LIST], 1u);
    EXPECT_EQ(t2[CARD_LIST_SIZE], 0x2000u);
    EXPECT_EQ(t2.text, "QRINPROBE/8192,");
    EXPECT_EQ(t2[CARD_SAME], 1u);
    EXPECT_EQ(qtest::read_file(cards_t.file("card1.mcd")), card) << "reading changes nothing";
}

// Writes block b's entry into a card image, check byte included.
void put_entry(std::string& card, int b, uint8_t state, uint32_t size, uint16_t next, const std::string& name)
{
    uint8_t* f = (uint8_t*)card.data() + b * kFrame;
    std::memset(f, 0, kFrame);
    f[0] = state;
    for (int i = 0; i < 4; i++) f[4 + i] = (uint8_t)(size >> (8 * i));
    f[8] = (uint8_t)next;
    f[9] = (uint8_t)(next >> 8);
    std::memcpy(f + 0x0A, name.data(), std::min<size_t>(name.size(), 22));
    f[kFrame - 1] = xor_of(card, b);
}

// A chain that loops, a size its chain cannot hold, a name without its
// terminator, orphaned blocks of a file whose first entry never got
// written: the damaged files are refused, the rest of the card still works.
TEST(BiosFiles, DamagedCardDirectoryGivesTheDocumentedErrors)
{
    qtest::TempDir dir, cards_t, cards_i;
    std::string card(MEMCARD_BYTES, '\0');
    memcard_format((uint8_t*)card.data());
    put_entry(card, 1, 0x51, 0x2000, 0, "QRINDAMAGED");  // its next block is itself
    put_entry(card, 2, 0x51, 0x2000, 0xFFFF, "ABCDEFGHIJKLMNOPQRSTUV");  // 20 characters and no terminator
    put_entry(card, 3, 0x51, 0x6000, 0xFFFF, "QRINBIGSIZE");  // three blocks' size in one
    put_entry(card, 4, 0x52, 0, 4, "");                        // orphans: 4 -> 5
    put_entry(card, 5, 0x53, 0, 0xFFFF, "");
    card[6 * kFrame] = 0x51;  // block 6 with a wrong check byte
    qtest::write_file(cards_t.file("card1.mcd"), card);
    qtest::write_file(cards_i.file("card1.mcd"), card);

    const std::string cue = qprobe::make_disc(dir.path(), {"probe_cards", {}, {}});
    const ProbeRun t = card_run(cue, cards_t.path(), qprobe::Kernel::kTranslated);
    const ProbeRun i = card_run(cue, cards_i.path(), qprobe::Kernel::kInterpreted);
    ASSERT_TRUE(qprobe::same_in_both(t, i));
    EXPECT_EQ(t.text, "ABCDEFGHIJKLMNOPQRST/8192,");
    EXPECT_EQ(t[CARD_LIST], 1u);
    EXPECT_EQ(t[CARD_LONG_NAME], 20u) << "the name fills the entry's 20 bytes, no more";
    EXPECT_EQ(t[CARD_GUARD], 1u);
    EXPECT_EQ(t[CARD_DAMAGED], kFail);
    EXPECT_EQ(t[CARD_DAMAGED_ERR], 0x10u);
    EXPECT_EQ(t[CARD_SAME], 1u);
    EXPECT_EQ(t[CARD_ASYNC], 1u);
    // The new files take never-used blocks first, then the orphans; the
    // damaged entries are left as they were.
    const std::string after = qtest::read_file(cards_t.file("card1.mcd"));
    EXPECT_EQ(entry(after, 7).name, "QRINPROBE");
    EXPECT_EQ(entry(after, 8).name, "QRINSECOND");
    for (int b : {1, 2, 3, 6})
        EXPECT_EQ(after.substr(b * kFrame, kFrame), card.substr(b * kFrame, kFrame)) << "block " << b;
}

}  // namespace
