// Texture banks (definition, budget, the lazy resolver, batching) and
// texture packets in their arenas (bank id and precision record).
#include "mods/gpu_hooks.h"
#include "mods/guest_api.h"
#include "mods/texture_banks.h"

#include "tests/kit/guest_memory.h"

#include <cstring>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

namespace {

// Exercises custom texture banks from definition to lookup, then the guest-memory packets that
// name a bank. Pixels defined under an id come back through mod_texture_bank_pixels, which can ask
// a registered resolver about an id it does not have. The packet helper writes a primitive with
// its record into guest memory and returns the primitive's words, because the bank lookup takes
// both address and words while the precision lookup takes the address alone. Banks, resolver and
// batching setting outlive the call that sets them, so the tests use separate bank ids and switch
// the other two off again.
void put_f32(uint32_t at, float f)
{
    uint32_t w;
    std::memcpy(&w, &f, 4);
    psx_mod_write_word(at, w);
}

// A shaded textured triangle tagged with `bank`, and its precision record.
std::vector<uint32_t> packet(uint32_t at, uint16_t bank, float weight0, float x0)
{
    // The bank id is split over the top bytes of the second and third colour words: 0x1234 puts
    // 0x34 into w[3] and 0x12 into w[6].
    std::vector<uint32_t> w = {0x34808080, 0x00100010, 0x00000000, (uint32_t)(bank & 0xFF) << 24 | 0x808080,
                               0x00100020, 0x00000000, (uint32_t)(bank >> 8) << 24 | 0x808080, 0x00200010, 0};
    for (size_t i = 0; i < w.size(); ++i) psx_mod_write_word(at + 4 * (uint32_t)i, w[i]);
    // The record follows the nine packet words directly: tag at byte 36, three weights from 40,
    // six coordinates from 52, ending at 76.
    psx_mod_write_word(at + 36, 0x48545031);
    const float weights[3] = {weight0, 0.5f, 1.0f}, coords[6] = {x0, 1.5f, -2048.0f, 2.0f, 3.25f, 2048.0f};
    for (int i = 0; i < 3; ++i) put_f32(at + 40 + 4 * i, weights[i]);
    for (int i = 0; i < 6; ++i) put_f32(at + 52 + 4 * i, coords[i]);
    return w;
}

}  // namespace

TEST(TextureBanks, DefinitionsAreCopiedOnceWithinTheirBudget)
{
    const std::vector<uint16_t> img(4 * 2, 0x7C1F);
    EXPECT_EQ(psx_mod_define_texture_bank(7, 4, 2, img.data()), 1);
    EXPECT_EQ(psx_mod_define_texture_bank(7, 4, 2, img.data()), 1) << "the same image again";
    std::vector<uint16_t> other = img;
    other[5] = 1;
    EXPECT_EQ(psx_mod_define_texture_bank(7, 4, 2, other.data()), 0) << "a bank cannot be redefined";
    // The same eight texels, but as 2x4 instead of 4x2: the shape has to match too for a repeat to
    // be accepted.
    EXPECT_EQ(psx_mod_define_texture_bank(7, 2, 4, img.data()), 0);
    int w = 0, h = 0;
    const uint16_t* p = mod_texture_bank_pixels(0x10007, &w, &h);
    ASSERT_NE(p, nullptr) << "0x10007 is the entry of 7";
    EXPECT_EQ(w, 4);
    EXPECT_EQ(h, 2);
    EXPECT_EQ(p[5], 0x7C1F);

    // Ids 0 and 0x10000 lie on either side of the nonzero 16-bit range, and 1025 and 513 are one
    // past the 1024x512 size used below. Refusal has to come before the pixels are read, since img
    // holds just eight texels.
    for (auto [id, ww, hh] : {std::tuple{0u, 1u, 1u}, {0x10000u, 1u, 1u}, {8u, 0u, 1u}, {8u, 1025u, 1u}, {8u, 1u, 513u}})
        EXPECT_EQ(psx_mod_define_texture_bank(id, ww, hh, img.data()), 0) << id << " " << ww << "x" << hh;
    EXPECT_EQ(psx_mod_define_texture_bank(8, 1, 1, nullptr), 0);
    EXPECT_EQ(mod_texture_bank_pixels(8, &w, &h), nullptr);
    // w still held 4 from bank 7, so this shows that a failed lookup clears the size.
    EXPECT_EQ(w, 0);
    EXPECT_EQ(mod_texture_bank_pixels(7, nullptr, &h), nullptr);

    // 255 full-size banks fill 255 MiB of the 256; one more full one does not fit, a smaller one does.
    const std::vector<uint16_t> full(1024 * 512, 1);
    for (uint32_t id = 100; id < 355; ++id) ASSERT_EQ(psx_mod_define_texture_bank(id, 1024, 512, full.data()), 1) << id;
    // A full bank takes 1024 * 512 * 2 = 1048576 bytes, but bank 7 already uses 16 of the last
    // MiB, leaving 1048560. The 1024x511 bank below needs 1046528 and fits.
    EXPECT_EQ(psx_mod_define_texture_bank(355, 1024, 512, full.data()), 0);
    EXPECT_EQ(psx_mod_define_texture_bank(356, 1024, 511, full.data()), 1);
    EXPECT_EQ(mod_texture_bank_pixels(355, &w, &h), nullptr);
}

TEST(TextureBanks, TheResolverDefinesBanksOnFirstUseWithoutRecursing)
{
    // Static, so that the lambda can count without capturing anything.
    static int calls = 0;
    psx_mod_set_texture_bank_resolver([](uint64_t id, int* w, int* h) {
        ++calls;
        // Asking for another bank while resolving does not call back in.
        int ow = 0, oh = 0;
        EXPECT_EQ(mod_texture_bank_pixels(id + 1, &ow, &oh), nullptr);
        // This array is gone once the resolver returns, yet p[0] is read afterwards, so the
        // definition must have copied the pixels.
        const uint16_t px[2] = {(uint16_t)id, 2};
        // Any id but 40 is left undefined, which lets the lookup of 50 show a resolver that
        // declines: null comes back, though the call is counted.
        if (id == 40) psx_mod_define_texture_bank((uint32_t)id, 2, 1, px);
    });
    int w = 0, h = 0;
    const uint16_t* p = mod_texture_bank_pixels(40, &w, &h);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p[0], 40);
    EXPECT_EQ(w, 2);
    EXPECT_EQ(calls, 1);
    mod_texture_bank_pixels(40, &w, &h);
    EXPECT_EQ(calls, 1) << "a defined bank is not resolved again";
    EXPECT_EQ(mod_texture_bank_pixels(50, &w, &h), nullptr);
    EXPECT_EQ(calls, 2);
    psx_mod_set_texture_bank_resolver(nullptr);
}

TEST(TextureBanks, BatchingNeedsABankNoMaskTestAndAnOrderFreeBlend)
{
    EXPECT_EQ(mod_texture_bank_batchable(1, 0, 0), 0) << "off by default";
    // The setter returns the resulting state as 0 or 1, so 5 becomes 1.
    EXPECT_EQ(psx_mod_set_texture_bank_batching(5), 1);
    for (int mode : {0, 1, 3}) EXPECT_EQ(mod_texture_bank_batchable(1, 0, mode), 1) << mode;
    EXPECT_EQ(mod_texture_bank_batchable(1, 0, 2), 0) << "subtractive";
    EXPECT_EQ(mod_texture_bank_batchable(1, 1, 0), 0) << "mask test";
    EXPECT_EQ(mod_texture_bank_batchable(0, 0, 0), 0) << "no bank";
    EXPECT_EQ(psx_mod_set_texture_bank_batching(0), 0);
    EXPECT_EQ(mod_texture_bank_batchable(1, 0, 0), 0);
}

TEST(TextureBanks, PacketsInArenasCarryBanksAndPrecisionRecords)
{
    qtest::TempDir tmp;
    qtest::boot_memory(tmp);
    EXPECT_EQ(psx_mod_alloc_texture_packet_memory(39, 4), 0u) << "smaller than a packet";
    const uint32_t big = psx_mod_alloc_texture_packet_memory(160, 4);
    const uint32_t tight = psx_mod_alloc_texture_packet_memory(76, 4);
    ASSERT_NE(big, 0u);
    ASSERT_NE(tight, 0u);

    std::vector<uint32_t> w = packet(big, 0x1234, 0.25f, -1.0f);
    EXPECT_EQ(mod_texture_packet_bank(big, w.data(), 9), 0x1234);
    // The mask drops the top three address bits, leaving the physical address of the same packet.
    EXPECT_EQ(mod_texture_packet_bank(big & 0x1FFFFFFF, w.data(), 9), 0x1234) << "any segment";
    EXPECT_EQ(mod_texture_packet_bank(big, w.data(), 8), 0);
    EXPECT_EQ(mod_texture_packet_bank(big + 0x1000, w.data(), 9), 0) << "outside every arena";
    // The accepted 0x34 is polygon 0x20 plus shaded 0x10 plus textured 0x04. 0x33 and 0x38 lack
    // the texture bit, and 0x24 lacks shading. Guest memory still holds 0x34, so the command is
    // judged from the words passed in.
    for (uint32_t cmd : {0x33u, 0x38u, 0x24u}) {
        std::vector<uint32_t> other = w;
        other[0] = cmd << 24 | 0x808080;
        EXPECT_EQ(mod_texture_packet_bank(big, other.data(), 9), 0) << std::hex << cmd;
    }
    EXPECT_EQ(mod_texture_packet_bank(big, nullptr, 9), 0);

    float weights[3], coords[6];
    ASSERT_EQ(mod_texture_packet_precision(big, weights, coords), 1);
    EXPECT_FLOAT_EQ(weights[0], 0.25f);
    EXPECT_FLOAT_EQ(coords[2], -2048.0f);
    EXPECT_FLOAT_EQ(coords[5], 2048.0f);

    // An arena under 80 bytes holds no precision record.
    w = packet(tight, 9, 0.5f, 0.0f);
    EXPECT_EQ(mod_texture_packet_bank(tight, w.data(), 9), 9);
    EXPECT_EQ(mod_texture_packet_precision(tight, weights, coords), 0);
    // A packet that ends exactly at its arena's end: a bank, but no record.
    const uint32_t end_pkt = big + 160 - 36;
    w = packet(end_pkt, 5, 0.5f, 0.0f);
    EXPECT_EQ(mod_texture_packet_bank(end_pkt, w.data(), 9), 5);
    EXPECT_EQ(mod_texture_packet_precision(end_pkt, weights, coords), 0);
    EXPECT_EQ(mod_texture_packet_bank(end_pkt + 4, w.data(), 9), 0) << "one word further it leaves the arena";

    // Weights must be above 0 and at most 1, and coordinates within -2048 to 2048 inclusive; NaN
    // and infinity are refused. Only the first weight and first coordinate vary, the rest being
    // valid constants.
    const struct {
        float weight0, x0;
        int ok;
    } records[] = {{0.0f, 0.0f, 0}, {1.0f, 0.0f, 1}, {1.01f, 0.0f, 0}, {0.5f, 2049.0f, 0}, {0.5f, -2048.0f, 1},
                   {0.5f, __builtin_nanf(""), 0}, {__builtin_inff(), 0.0f, 0}};
    for (const auto& r : records) {
        packet(big, 1, r.weight0, r.x0);
        EXPECT_EQ(mod_texture_packet_precision(big, weights, coords), r.ok) << r.weight0 << " " << r.x0;
    }
    psx_mod_write_word(big + 36, 0x48545032);
    EXPECT_EQ(mod_texture_packet_precision(big, weights, coords), 0) << "the tag";

    // big and tight hold two of the sixteen slots, and this loop takes the other fourteen. The
    // refused 39-byte request must not have used one up.
    for (int i = 2; i < 16; ++i) ASSERT_NE(psx_mod_alloc_texture_packet_memory(40, 4), 0u) << i;
    EXPECT_EQ(psx_mod_alloc_texture_packet_memory(40, 4), 0u) << "the 17th arena";
    EXPECT_NE(psx_mod_alloc_gpu_dma_memory(40, 4), 0u) << "although the GPU-DMA arena has room";
}
