/*
 * Takes the PNG writer's output apart by hand and compares it with zlib, with worked sizes and
 * with a PNG decoder. write_png produces a file and hands back its bytes, chunks_of splits them
 * into chunks, and stored_blocks walks the IDAT data as uncompressed deflate blocks. Tests that
 * decode the picture read out.png again by name, so their temporary folder has to live until then.
 */
#include "frontend/png_writer.h"

#include "tests/kit/paths.h"
#include "tests/kit/png.h"

#include <zlib.h>

#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

struct Chunk {
    std::string type;
    std::vector<uint8_t> data;
};

// The first byte is cast because shifting a promoted int of 0x80 or more left by 24 would run into
// the sign bit. Bytes 00 00 01 02 give 258.
uint32_t be32(const uint8_t* p) { return (uint32_t)p[0] << 24 | p[1] << 16 | p[2] << 8 | p[3]; }

// Walks the file's chunks, checking each CRC with zlib's own CRC-32.
std::vector<Chunk> chunks_of(const std::string& file)
{
    const auto* b = reinterpret_cast<const uint8_t*>(file.data());
    static const uint8_t kSig[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
    EXPECT_GE(file.size(), 8u);
    EXPECT_EQ(0, memcmp(b, kSig, 8));
    std::vector<Chunk> out;
    size_t at = 8;
    // Twelve bytes is the smallest chunk: length, type and CRC with no data. A shorter tail ends
    // the loop and then fails the comparison of `at` with the file size.
    while (at + 12 <= file.size()) {
        const uint32_t len = be32(b + at);
        EXPECT_LE(at + 12 + len, file.size());
        Chunk c;
        c.type.assign(file, at + 4, 4);
        c.data.assign(b + at + 8, b + at + 8 + len);
        // The CRC covers the type and the data but not the length. zlib's crc32 takes the running
        // value as its first argument, so the two calls act as one pass; with no data the second
        // returns the first's result.
        const uint32_t crc = (uint32_t)crc32(crc32(0, b + at + 4, 4), b + at + 8, len);
        EXPECT_EQ(be32(b + at + 8 + len), crc) << c.type;
        out.push_back(std::move(c));
        at += 12 + len;
    }
    EXPECT_EQ(at, file.size());
    return out;
}

// The stored blocks of a zlib stream: (BFINAL, LEN) per block; checks NLEN and
// that the blocks' bytes followed by the Adler-32 match `filtered`.
std::vector<std::pair<int, uint32_t>> stored_blocks(const std::vector<uint8_t>& z,
                                                    const std::vector<uint8_t>& filtered)
{
    std::vector<std::pair<int, uint32_t>> blocks;
    // As one big-endian number the zlib header must divide by 31: 0x7801 = 30,721 = 31 x 991.
    EXPECT_EQ(z[0], 0x78);
    EXPECT_EQ(z[1], 0x01);
    size_t at = 2;
    std::vector<uint8_t> data;
    for (;;) {
        const int bfinal = z[at] & 1;
        // The type bits and the padding that follows them are zero, because a stored block's LEN
        // starts on a byte boundary.
        EXPECT_EQ(z[at] >> 1, 0) << "stored block type";
        // LEN and NLEN are little-endian, unlike the chunk fields and the Adler-32. Bytes 04 00 FB
        // FF give 4 and 0xFFFB, and the complement is masked because ~len is 32 bits wide.
        const uint32_t len = z[at + 1] | z[at + 2] << 8;
        const uint32_t nlen = z[at + 3] | z[at + 4] << 8;
        EXPECT_EQ(nlen, (~len) & 0xFFFF);
        data.insert(data.end(), z.begin() + at + 5, z.begin() + at + 5 + len);
        blocks.push_back({bfinal, len});
        at += 5 + len;
        if (bfinal) break;
    }
    EXPECT_EQ(data, filtered);
    // adler32 with a null buffer returns the start value, 1, from which the real sum continues.
    EXPECT_EQ(be32(&z[at]), (uint32_t)adler32(adler32(0, nullptr, 0), data.data(), (uInt)data.size()));
    EXPECT_EQ(at + 4, z.size());
    return blocks;
}

std::string write_png(const qtest::TempDir& dir, const std::vector<uint8_t>& px, uint32_t w,
                      uint32_t h, uint32_t channels, int* result)
{
    // The name is fixed and "wb" empties the file, so a second call in the same folder starts
    // afresh, and an empty result means the writer put out nothing.
    const std::string path = dir.file("out.png");
    FILE* f = fopen(path.c_str(), "wb");
    EXPECT_NE(f, nullptr);
    *result = png_write_channels(f, px.data(), w, h, channels);
    // Closing comes before reading back, since bytes may still sit in the stdio buffer.
    fclose(f);
    return qtest::read_file(path);
}

}  // namespace

TEST(PngWriter, OneRedPixelIsByteExact)
{
    qtest::TempDir dir;
    int ok = 0;
    const std::string file = write_png(dir, {0xFF, 0x00, 0x00}, 1, 1, 3, &ok);
    EXPECT_EQ(ok, 1);
    const auto c = chunks_of(file);
    ASSERT_EQ(c.size(), 3u);
    EXPECT_EQ(c[0].type, "IHDR");
    // Width 1, height 1, 8 bits per sample, colour type 2 (RGB), then zero for compression, filter
    // and interlace.
    EXPECT_EQ(c[0].data, (std::vector<uint8_t>{0, 0, 0, 1, 0, 0, 0, 1, 8, 2, 0, 0, 0}));
    EXPECT_EQ(c[1].type, "IDAT");
    // 2 header bytes, 5 for the block header, 4 of filtered data (a filter byte and three samples)
    // and 4 of Adler-32.
    ASSERT_EQ(c[1].data.size(), 15u);
    const std::vector<uint8_t> head(c[1].data.begin(), c[1].data.begin() + 11);
    EXPECT_EQ(head, (std::vector<uint8_t>{0x78, 0x01, 0x01, 0x04, 0x00, 0xFB, 0xFF, 0x00, 0xFF,
                                          0x00, 0x00}));
    // Adler-32 of 00 FF 00 00: A = 1 + 255 = 256, B = 1 + 256 + 256 + 256 = 769.
    EXPECT_EQ(be32(&c[1].data[11]), (769u << 16) | 256u);
    EXPECT_EQ(c[2].type, "IEND");
    EXPECT_TRUE(c[2].data.empty());
    ASSERT_GE(file.size(), 4u);
    // IEND carries no data, so its CRC is the same in every PNG.
    EXPECT_EQ(file.substr(file.size() - 4), std::string("\xAE\x42\x60\x82", 4));
    // 8 + 25 + 12 + 2 + H(3W+1) + 5 per block + 4 + 12.
    EXPECT_EQ(file.size(), 8u + 25 + 12 + 2 + 4 + 5 + 4 + 12);

    const qtest::Rgba8Image img = qtest::read_png(dir.file("out.png"));
    ASSERT_EQ(img.width, 1);
    EXPECT_EQ(img.at(0, 0)[0], 0xFF);
    EXPECT_EQ(img.at(0, 0)[1], 0x00);
    EXPECT_EQ(img.at(0, 0)[2], 0x00);
}

TEST(PngWriter, StoredBlocksSplitAt65535Bytes)
{
    // Filtered sizes: 771 x (3 x 28 + 1) = 65,535 and 256 x (3 x 85 + 1) = 65,536;
    // 400 x 300 gives 360,300 bytes, six blocks.
    struct Case {
        uint32_t w, h;
        std::vector<std::pair<int, uint32_t>> blocks;
    };
    // LEN has 16 bits, so 65,535 bytes just fit and must not be followed by an empty block; one
    // byte more makes a final block of 1. The last case leaves 360,300 - 5 x 65,535 = 32,625.
    const Case cases[] = {
        {28, 771, {{1, 65535}}},
        {85, 256, {{0, 65535}, {1, 1}}},
        {400, 300, {{0, 65535}, {0, 65535}, {0, 65535}, {0, 65535}, {0, 65535}, {1, 32625}}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(std::to_string(k.w) + "x" + std::to_string(k.h));
        std::vector<uint8_t> px((size_t)k.w * k.h * 3);
        for (size_t i = 0; i < px.size(); ++i) px[i] = (uint8_t)(i * 7 + i / 3);
        qtest::TempDir dir;
        int ok = 0;
        const std::string file = write_png(dir, px, k.w, k.h, 3, &ok);
        EXPECT_EQ(ok, 1);
        const auto c = chunks_of(file);
        ASSERT_EQ(c.size(), 3u);
        std::vector<uint8_t> filtered;
        // Rebuilds the expected stream independently: a filter byte of 0 (none) before each row's
        // samples.
        for (uint32_t y = 0; y < k.h; ++y) {
            filtered.push_back(0);
            filtered.insert(filtered.end(), px.begin() + (size_t)y * k.w * 3,
                            px.begin() + (size_t)(y + 1) * k.w * 3);
        }
        EXPECT_EQ(stored_blocks(c[1].data, filtered), k.blocks);
        EXPECT_EQ(file.size(), 8u + 25 + 12 + 2 + filtered.size() + 5 * k.blocks.size() + 4 + 12);

        // zlib's own inflater and a PNG decoder both accept it.
        std::vector<uint8_t> back(filtered.size());
        // On entry n is the room in `back`, so a stream that unpacks to more than the filtered
        // size fails here.
        uLongf n = back.size();
        EXPECT_EQ(uncompress(back.data(), &n, c[1].data.data(), c[1].data.size()), Z_OK);
        const qtest::Rgba8Image img = qtest::read_png(dir.file("out.png"));
        ASSERT_EQ(img.width, (int)k.w);
        ASSERT_EQ(img.height, (int)k.h);
        const uint32_t probes[][2] = {{0, 0}, {k.w - 1, 0}, {k.w / 2, k.h / 2}, {k.w - 1, k.h - 1}};
        for (const auto& p : probes)
            for (int ch = 0; ch < 3; ++ch)
                EXPECT_EQ(img.at(p[0], p[1])[ch], px[((size_t)p[1] * k.w + p[0]) * 3 + ch]);
    }
}

TEST(PngWriter, GreyAndRgbaForms)
{
    struct Case {
        uint32_t channels;
        uint8_t colour_type;
    };
    for (const Case k : {Case{1, 0}, Case{4, 6}}) {
        std::vector<uint8_t> px(5 * 3 * k.channels);
        for (size_t i = 0; i < px.size(); ++i) px[i] = (uint8_t)(i * 13);
        qtest::TempDir dir;
        int ok = 0;
        const auto c = chunks_of(write_png(dir, px, 5, 3, k.channels, &ok));
        EXPECT_EQ(ok, 1);
        ASSERT_EQ(c.size(), 3u);
        EXPECT_EQ(c[0].data[9], k.colour_type);
        const qtest::Rgba8Image img = qtest::read_png(dir.file("out.png"));
        ASSERT_EQ(img.width, 5);
        // Pixel (4, 2) is number 14, so its bytes start at 14 for grey and at 56 for RGBA. A grey
        // file has no alpha, and the decoder is expected to fill in 0xFF.
        const uint8_t* last = &px[(2 * 5 + 4) * k.channels];
        EXPECT_EQ(img.at(4, 2)[0], last[0]);
        EXPECT_EQ(img.at(4, 2)[3], k.channels == 4 ? last[3] : 0xFF);
    }
}

TEST(PngWriter, RefusesWhatItCannotWrite)
{
    qtest::TempDir dir;
    // These 64 bytes are far fewer than the widest request would need, so a refusal has to come
    // before pixels are read.
    const std::vector<uint8_t> px(64, 0x55);
    int ok = 1;
    EXPECT_TRUE(write_png(dir, px, 0, 1, 3, &ok).empty());
    EXPECT_EQ(ok, 0);
    EXPECT_TRUE(write_png(dir, px, 1, 0, 3, &ok).empty());
    EXPECT_EQ(ok, 0);
    EXPECT_TRUE(write_png(dir, px, 2, 2, 2, &ok).empty());
    EXPECT_EQ(ok, 0);
    // Rows longer than a chunk may hold.
    EXPECT_TRUE(write_png(dir, px, 0x80000000u, 1, 3, &ok).empty());
    EXPECT_EQ(ok, 0);

    // A stream that refuses writes is reported as a failure.
    qtest::write_file(dir.file("ro.png"), "");
    // Opening for reading needs an existing file, hence the empty one; writes to the stream then
    // fail.
    FILE* f = fopen(dir.file("ro.png").c_str(), "rb");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(png_write_rgb(f, px.data(), 4, 4), 0);
    fclose(f);
}

TEST(PngWriter, ChunkChecksumsMatchZlib)
{
    const uint8_t text[] = "Quarrin";
    EXPECT_EQ(png_crc32(0, text, 7), (uint32_t)crc32(0, text, 7));
    // Feeding 3 bytes and then 4 must equal one pass over 7, as a chunk's type and data are summed
    // in turn.
    EXPECT_EQ(png_crc32(png_crc32(0, text, 3), text + 3, 4), (uint32_t)crc32(0, text, 7));
    // Long and made of high bytes (0xF9 to 0xFF), so the second Adler sum would overflow 32 bits
    // unless it is reduced modulo 65,521 on the way.
    std::vector<uint8_t> big(200000);
    for (size_t i = 0; i < big.size(); ++i) big[i] = 0xFF - (uint8_t)(i % 7);
    EXPECT_EQ(png_adler32(big.data(), big.size()),
              (uint32_t)adler32(adler32(0, nullptr, 0), big.data(), (uInt)big.size()));
    EXPECT_EQ(png_adler32(nullptr, 0), 1u);
}
