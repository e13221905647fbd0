/*
 * Encodes 8-bit pixels as a PNG stream by hand: signature, header chunk, one data chunk and end
 * chunk. png_write_channels puts a filter byte in front of each row, then wraps the result in
 * stored deflate blocks inside a zlib stream. The chunk writer adds the CRC-32 that PNG requires,
 * while the Adler-32 closes the zlib stream. Sizes are computed in 64 bits and checked before the
 * first byte goes out.
 */
#include "frontend/png_writer.h"

#include <cstdlib>
#include <cstring>

namespace {

constexpr uint32_t kStoredBlockMax = 65535;
constexpr uint64_t kChunkLengthMax = 0x7FFFFFFFu;

const uint32_t* crc_table()
{
    // Built once, on the first call. Entry n is the CRC register after byte n is shifted out bit
    // by bit: 128 shifts down to 1 in seven steps, and the eighth yields 0xEDB88320.
    static const struct Table {
        uint32_t v[256];
        Table()
        {
            for (uint32_t n = 0; n < 256; ++n) {
                uint32_t c = n;
                for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
                v[n] = c;
            }
        }
    } table;
    return table.v;
}

void put_be32(uint8_t* p, uint32_t v)
{
    p[0] = (uint8_t)(v >> 24);
    p[1] = (uint8_t)(v >> 16);
    p[2] = (uint8_t)(v >> 8);
    p[3] = (uint8_t)v;
}

}  // namespace

extern "C" {

uint32_t png_crc32(uint32_t crc, const uint8_t* data, uint64_t length)
{
    const uint32_t* t = crc_table();
    // Undoes the final complement of the previous call's result, which makes chaining work; a
    // start value of 0 becomes the 0xFFFFFFFF register.
    uint32_t c = crc ^ 0xFFFFFFFFu;
    for (uint64_t i = 0; i < length; ++i) c = t[(c ^ data[i]) & 0xFF] ^ (c >> 8);
    return c ^ 0xFFFFFFFFu;
}

uint32_t png_adler32(const uint8_t* data, uint64_t length)
{
    // 5552 is the longest run whose sums cannot overflow 32 bits before reduction.
    uint32_t a = 1, b = 0;
    while (length > 0) {
        const uint64_t run = length < 5552 ? length : 5552;
        for (uint64_t i = 0; i < run; ++i) {
            a += data[i];
            b += a;
        }
        a %= 65521;
        b %= 65521;
        data += run;
        length -= run;
    }
    return (b << 16) | a;
}

int png_chunk(FILE* f, const char* type, const uint8_t* data, uint64_t length)
{
    if (!f || !type || length > kChunkLengthMax || (length > 0 && !data)) return 0;
    uint8_t head[8];
    put_be32(head, (uint32_t)length);
    std::memcpy(head + 4, type, 4);
    // The CRC covers the type and the data but not the length field, hence the start at head + 4.
    uint32_t crc = png_crc32(0, head + 4, 4);
    if (length) crc = png_crc32(crc, data, length);
    uint8_t tail[4];
    put_be32(tail, crc);
    std::fwrite(head, 1, 8, f);
    if (length) std::fwrite(data, 1, (size_t)length, f);
    return (int)std::fwrite(tail, 1, 4, f);
}

int png_write_channels(FILE* f, const uint8_t* pixels, uint32_t width, uint32_t height,
                       uint32_t channels)
{
    uint8_t colour_type;
    switch (channels) {
    case 1: colour_type = 0; break;
    case 3: colour_type = 2; break;
    case 4: colour_type = 6; break;
    default: return 0;
    }
    if (!f || !pixels || width == 0 || height == 0) return 0;
    const uint64_t row = (uint64_t)width * channels;
    if (row > kChunkLengthMax) return 0;
    const uint64_t filtered = (row + 1) * height;  // below 2^63 after the check above
    const uint64_t blocks = (filtered + kStoredBlockMax - 1) / kStoredBlockMax;
    // Five header bytes per stored block, plus two bytes of zlib header and four of Adler-32. For
    // 640x480 RGB: 1921 * 480 = 922080 filtered bytes, 15 blocks, 922161 bytes in all.
    const uint64_t stream = filtered + 5 * blocks + 6;
    if (stream > kChunkLengthMax) return 0;

    static const uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
    std::fwrite(kSignature, 1, sizeof kSignature, f);
    uint8_t ihdr[13];
    put_be32(ihdr, width);
    put_be32(ihdr + 4, height);
    ihdr[8] = 8;  // bits per channel
    ihdr[9] = colour_type;
    ihdr[10] = ihdr[11] = ihdr[12] = 0;  // deflate, adaptive filters, no interlace
    png_chunk(f, "IHDR", ihdr, sizeof ihdr);

    uint8_t* raw = (uint8_t*)std::malloc((size_t)filtered);
    if (!raw) return 0;
    for (uint32_t y = 0; y < height; ++y) {
        uint8_t* dst = raw + (uint64_t)y * (row + 1);
        dst[0] = 0;  // filter None
        std::memcpy(dst + 1, pixels + (uint64_t)y * row, (size_t)row);
    }
    uint8_t* z = (uint8_t*)std::malloc((size_t)stream);
    if (!z) {
        std::free(raw);
        return 0;
    }
    uint8_t* p = z;
    *p++ = 0x78;  // deflate, 32K window
    *p++ = 0x01;  // no preset dictionary, fastest; check bits make 0x7801 % 31 == 0
    uint64_t done = 0;
    do {
        const uint32_t len = (uint32_t)(filtered - done < kStoredBlockMax ? filtered - done
                                                                          : kStoredBlockMax);
        // Only the last block carries the final bit. The length and its complement go low byte
        // first, unlike the big-endian PNG fields.
        const bool final = done + len == filtered;
        *p++ = final ? 1 : 0;  // BFINAL, BTYPE 00 (stored)
        *p++ = (uint8_t)len;
        *p++ = (uint8_t)(len >> 8);
        *p++ = (uint8_t)~len;
        *p++ = (uint8_t)(~len >> 8);
        std::memcpy(p, raw + done, len);
        p += len;
        done += len;
    } while (done < filtered);
    // The checksum runs over the uncompressed bytes, filter bytes included, so raw must stay
    // allocated until here.
    put_be32(p, png_adler32(raw, filtered));
    p += 4;
    std::free(raw);
    png_chunk(f, "IDAT", z, (uint64_t)(p - z));
    std::free(z);
    png_chunk(f, "IEND", nullptr, 0);
    // The stream's error flag is sticky, so one test covers the writes above; buffered data can
    // still fail when the caller closes the stream.
    return std::ferror(f) ? 0 : 1;
}

int png_write_rgb(FILE* f, const uint8_t* rgb, uint32_t width, uint32_t height)
{
    return png_write_channels(f, rgb, width, height, 3);
}

}  // extern "C"
