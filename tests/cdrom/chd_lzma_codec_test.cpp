#include <gtest/gtest.h>

#include <lzma.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "cdrom/chd_internal.h"
#include "tests/kit/chd_kit.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes encode(const Bytes& data, uint32_t preset)
{
    const std::string packed = qtest::chd::lzma_bytes(std::string(data.begin(), data.end()), preset);
    return Bytes(packed.begin(), packed.end());
}

// Blocks with what a disc holds: incompressible runs, text, tables, silence, and their mixtures.
std::vector<Bytes> blocks()
{
    std::mt19937 rng(11);
    const size_t hunk = 8 * 2352;
    std::vector<Bytes> b(6, Bytes(hunk));
    for (size_t i = 0; i < hunk; ++i) {
        b[0][i] = (uint8_t)rng();
        b[1][i] = (uint8_t)"Quarrin reads its discs. "[i % 25];
        b[2][i] = (uint8_t)((i / 4) * 3 + (i / 2352));
        b[3][i] = 0;
        b[4][i] = i % 3000 < 1200 ? (uint8_t)rng() : (uint8_t)(i % 64 < 32 ? b[4][i - 1200 + (rng() % 8)] : i / 7);
    }
    b[5].resize(37);
    for (auto& x : b[5]) x = (uint8_t)rng();
    return b;
}

constexpr uint32_t kHunk = 8 * 2448;

// The codec one CHD file keeps for all its lzma hunks.
struct Decoder {
    std::unique_ptr<PS1::chd::Codec> codec = PS1::chd::make_codec(CHD_CODEC_LZMA, kHunk);
    bool decode(const uint8_t* in, size_t in_size, uint8_t* out, size_t out_size)
    {
        return codec->decompress(in, in_size, out, out_size) == CHDERR_NONE;
    }
};

TEST(ChdLzmaCodec, DecodesEveryPresetReusingOneDecoder)
{
    Decoder d;
    for (uint32_t preset : {0u, 6u, 9u | LZMA_PRESET_EXTREME})
        for (const Bytes& want : blocks()) {
            SCOPED_TRACE(testing::Message() << "preset " << preset << ", " << want.size() << " bytes, first " << (int)want[0]);
            const Bytes packed = encode(want, preset);
            Bytes got(want.size(), 0xCC);
            ASSERT_TRUE(d.decode(packed.data(), packed.size(), got.data(), got.size()));
            EXPECT_TRUE(got == want);
        }
}

// Damage fails the hunk (or gives other bytes, which the hunk CRC catches)
// without reading outside the buffers, and leaves nothing behind: later
// hunks, in any order, decode right.
TEST(ChdLzmaCodec, DamageFailsOnlyItsOwnBlock)
{
    Decoder d;
    const auto want = blocks();
    std::vector<Bytes> packed;
    for (const auto& b : want) packed.push_back(encode(b, 6));
    Bytes out(want[0].size());

    const Bytes& p = packed[0];
    EXPECT_FALSE(d.decode(p.data(), p.size() / 2, out.data(), out.size())) << "truncated";
    EXPECT_FALSE(d.decode(p.data(), 4, out.data(), out.size())) << "shorter than the coder's start";
    Bytes first = p;
    first[0] = 1;
    EXPECT_FALSE(d.decode(first.data(), first.size(), out.data(), out.size())) << "first byte not zero";
    // The end marker comes before the output is complete.
    Bytes longer(want[1].size() + 1);
    EXPECT_FALSE(d.decode(packed[1].data(), packed[1].size(), longer.data(), longer.size()));

    std::mt19937 rng(5);
    for (int round = 0; round < 40; ++round) {
        const size_t victim = rng() % (packed.size() - 1);
        Bytes bad = packed[victim];
        for (int k = 0; k < 4; ++k) bad[5 + rng() % (bad.size() - 5)] ^= (uint8_t)(1 + rng() % 255);
        Bytes junk(want[victim].size());
        d.decode(bad.data(), bad.size(), junk.data(), junk.size());
        const size_t next = rng() % packed.size();
        Bytes got(want[next].size());
        ASSERT_TRUE(d.decode(packed[next].data(), packed[next].size(), got.data(), got.size()));
        EXPECT_TRUE(got == want[next]) << "round " << round;
    }
}

}  // namespace
