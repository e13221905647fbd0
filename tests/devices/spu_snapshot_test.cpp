// The savestate section: exact round trip mid-block, refusal of damaged
// sections (all or nothing), and the part digests.
#include <gtest/gtest.h>

#include <cstring>

#include <zlib.h>

#include "tests/kit/spu_fixture.h"

using namespace spu_test;

namespace {

// Stores v least significant byte first, the byte order the section's fields use: 0x20000 becomes
// 00 00 02 00. The caller must leave four bytes of room at off.
void put_u32(std::vector<uint8_t>& s, size_t off, uint32_t v)
{
    for (int i = 0; i < 4; ++i) s[off + i] = (uint8_t)(v >> (8 * i));
}

}  // namespace

TEST(SpuSnapshot, RoundTripMidBlockRendersBitIdentically)
{
    busy_setup();
    render(1000);
    render(13);  // odd: the reverb is half-way through its pair
    const VoiceRecord r = voice_record(0);
    // An index strictly between 0 and 28 proves that the save falls inside a decoded block;
    // otherwise the round trip would not test the mid-block case.
    ASSERT_GT(r.sample_index, 0);
    ASSERT_LT(r.sample_index, 28);
    ASSERT_EQ(snapshot()[3087], 1) << "the reverb phase is saved mid-pair";

    const std::vector<uint8_t> saved = snapshot();
    // Sound RAM is not part of the 3120-byte section, so it is kept apart and copied back by hand;
    // the voices fetch their blocks from it.
    const std::vector<uint8_t> ram(spu_get_ram(), spu_get_ram() + spu_get_ram_bytes());
    // Done before both long renders, so that they start from the same CD audio state.
    spu_cd_audio_reset();
    const std::vector<int16_t> a = render(10000);

    // Something else in between, then restore as the savestate loader does.
    busy_setup();
    render(777);
    ASSERT_EQ(spu_snapshot_read(saved.data(), (uint32_t)saved.size()), 1);
    std::memcpy(spu_get_ram_ptr(), ram.data(), ram.size());
    spu_cd_audio_reset();
    // Comparing the sections directly also catches a field that was not restored but does not
    // affect the next 10000 frames.
    EXPECT_EQ(snapshot(), saved);
    const std::vector<int16_t> b = render(10000);
    ASSERT_EQ(a.size(), b.size());
    for (size_t i = 0; i < a.size(); ++i) ASSERT_EQ(a[i], b[i]) << "sample " << i;
    // Two silent renders would also match, so at least one sample must be non-zero.
    bool sound = false;
    for (int16_t s : a) sound |= s != 0;
    EXPECT_TRUE(sound);
}

TEST(SpuSnapshot, DamagedSectionsAreRefusedWhole)
{
    busy_setup();
    render(500);
    const std::vector<uint8_t> good = snapshot();
    EXPECT_EQ(spu_snapshot_bytes(), 3120u);
    EXPECT_EQ(spu_snapshot_read(nullptr, 3120), 0);
    EXPECT_EQ(spu_snapshot_read(good.data(), 3119), 0);
    EXPECT_EQ(spu_snapshot_read(good.data(), 0), 0);
    std::vector<uint8_t> longer = good;
    longer.push_back(0);
    EXPECT_EQ(spu_snapshot_read(longer.data(), 3121), 0);

    // The register part takes 512 bytes and each voice record 106 (24 x 106 = 2544), so voice 1
    // starts at 618.
    const size_t v1 = 512 + 106;  // voice 1's record
    struct Damage {
        const char* what;
        size_t offset;
        uint32_t value;
        int bytes;
    };
    // Offsets are absolute within the section, and only the low bytes of value are written, least
    // significant first. A field that moves in the format must move here too.
    const Damage damages[] = {
        {"sample index 29", v1 + 74, 29, 4},
        {"sample index -1", v1 + 74, 0xFFFFFFFF, 4},
        {"active 2", v1 + 0, 2, 4},
        {"current address past RAM", v1 + 4, 0x80000, 4},
        {"repeat address past RAM", v1 + 8, 0x80000, 4},
        {"ADSR level negative", v1 + 87, 0x8000, 2},
        {"ADSR counter at bit 15", v1 + 89, 0x8000, 4},
        {"ADSR phase 4", v1 + 93, 4, 1},
        {"left sweep counter negative", v1 + 96, 0xFFFFFFFF, 4},
        {"right sweep counter", v1 + 102, 0x10000, 4},
        {"transfer address", 3056, 0x80000, 4},
        {"interrupt flag 2", 3076, 2, 1},
        {"noise timer negative", 3079, 0xFFFFFFFF, 4},
        {"noise timer above one reload", 3079, 0x20001, 4},
        {"reverb address", 3083, 0x80000, 4},
        {"reverb phase 2", 3087, 2, 1},
        {"capture position", 3104, 0x400, 4},
        {"main sweep counter", 3110, 0x8000, 4},
    };
    for (const Damage& d : damages) {
        // A fresh copy for each case leaves one invalid field, so a refusal can only come from
        // that field.
        std::vector<uint8_t> bad = good;
        for (int i = 0; i < d.bytes; ++i) bad[d.offset + i] = (uint8_t)(d.value >> (8 * i));
        bad[0] ^= 0xFF;  // a register change that would show if anything were applied
        EXPECT_EQ(spu_snapshot_validate(bad.data(), 3120), 0) << d.what;
        EXPECT_EQ(spu_snapshot_read(bad.data(), 3120), 0) << d.what;
        EXPECT_EQ(snapshot(), good) << d.what << ": the SPU kept its state";
    }
    // The edges of the ranges are accepted.
    std::vector<uint8_t> edge = good;
    put_u32(edge, v1 + 74, 28);
    put_u32(edge, 3079, 0x20000);
    // The capture position is a byte offset to 16-bit samples, so 0x3FE is the last one below the
    // refused 0x400.
    put_u32(edge, 3104, 0x3FE);
    EXPECT_EQ(spu_snapshot_read(edge.data(), 3120), 1);
    render(100);  // a restored index of 28 fetches the next block
}

TEST(SpuSnapshot, PartDigestsAreTheCrcsOfTheThreeParts)
{
    busy_setup();
    render(300);
    const std::vector<uint8_t> s = snapshot();
    uint32_t d[3];
    spu_snapshot_part_digests(d);
    // The parts adjoin and cover the whole section: 512 + 2544 + 64 = 3120.
    EXPECT_EQ(d[0], (uint32_t)crc32(0, s.data(), 512));
    EXPECT_EQ(d[1], (uint32_t)crc32(0, s.data() + 512, 2544));
    EXPECT_EQ(d[2], (uint32_t)crc32(0, s.data() + 3056, 64));
    // A register write must change the first digest and leave the voice digest alone.
    spu_write(kRevOutL, 0x1234);
    uint32_t e[3];
    spu_snapshot_part_digests(e);
    EXPECT_NE(e[0], d[0]);
    EXPECT_EQ(e[1], d[1]);
}
