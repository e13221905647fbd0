/*
 * Feeds the decoder's ports and computes the expected picture beside it in plain integer
 * arithmetic. The upload and decode helpers act on one decoder shared through the mdec_ functions,
 * so a test resets it and uploads both tables before it calls decode. The reference side keeps
 * nothing between calls: its caller hands in the tables, which must equal the uploaded ones for
 * the two outputs to match. There ref_block turns halfwords into 8x8 samples, and reference_decode
 * emits them as bytes or joins six blocks into a 16x16 colour tile.
 */
#include "tests/devices/mdec_fixture.h"

#include <algorithm>

#include "devices/mdec/mdec.h"

namespace mdec_test {

const int16_t kStandardIdct[64] = {
    0x5A82, 0x5A82, 0x5A82, 0x5A82, 0x5A82, 0x5A82, 0x5A82, 0x5A82,
    0x7D8A, 0x6A6D, 0x471C, 0x18F8, (int16_t)0xE707, (int16_t)0xB8E3, (int16_t)0x9592, (int16_t)0x8275,
    0x7641, 0x30FB, (int16_t)0xCF04, (int16_t)0x89BE, (int16_t)0x89BE, (int16_t)0xCF04, 0x30FB, 0x7641,
    0x6A6D, (int16_t)0xE707, (int16_t)0x8275, (int16_t)0xB8E3, 0x471C, 0x7D8A, 0x18F8, (int16_t)0x9592,
    0x5A82, (int16_t)0xA57D, (int16_t)0xA57D, 0x5A82, 0x5A82, (int16_t)0xA57D, (int16_t)0xA57D, 0x5A82,
    0x471C, (int16_t)0x8275, 0x18F8, 0x6A6D, (int16_t)0x9592, (int16_t)0xE707, 0x7D8A, (int16_t)0xB8E3,
    0x30FB, (int16_t)0x89BE, 0x7641, (int16_t)0xCF04, (int16_t)0xCF04, 0x7641, (int16_t)0x89BE, 0x30FB,
    0x18F8, (int16_t)0xB8E3, 0x6A6D, (int16_t)0x8275, 0x7D8A, (int16_t)0x9592, 0x471C, (int16_t)0xE707,
};

const uint8_t kStandardQuant[64] = {
    0x02, 0x10, 0x10, 0x13, 0x10, 0x13, 0x16, 0x16, 0x16, 0x16, 0x16, 0x16, 0x1A, 0x18, 0x1A, 0x1B,
    0x1B, 0x1B, 0x1A, 0x1A, 0x1A, 0x1A, 0x1B, 0x1B, 0x1B, 0x1D, 0x1D, 0x1D, 0x22, 0x22, 0x22, 0x1D,
    0x1D, 0x1D, 0x1B, 0x1B, 0x1D, 0x1D, 0x20, 0x20, 0x22, 0x22, 0x25, 0x26, 0x25, 0x23, 0x23, 0x22,
    0x23, 0x26, 0x26, 0x28, 0x28, 0x28, 0x30, 0x30, 0x2E, 0x2E, 0x38, 0x38, 0x3A, 0x45, 0x45, 0x53,
};

const uint8_t kZagZig[64] = {
    0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,  12, 19, 26, 33, 40, 48,
    41, 34, 27, 20, 13, 6,  7,  14, 21, 28, 35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23,
    30, 37, 44, 51, 58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63,
};

namespace {

constexpr uint32_t kData = 0x1F801820, kControl = 0x1F801824;

void send_words(const std::vector<uint32_t>& w)
{
    size_t i = 0;
    while (i < w.size()) {
        const uint32_t n = mdec_dma_write_words(w.data() + i, (uint32_t)(w.size() - i));
        // A decoder that accepts nothing would otherwise keep this loop spinning.
        if (n == 0) break;
        i += n;
    }
}

int sext10(int h) { return (h & 0x200) ? (h & 0x3FF) - 0x400 : (h & 0x3FF); }
int clampi(int v, int lo, int hi) { return v < lo ? lo : v > hi ? hi : v; }
// The sign comes from the coefficient, not from the value, because the value may already have been
// rounded to 0; a zero coefficient gets no correction.
int toward_zero_8(int value, int sign_of) { return sign_of > 0 ? value - 8 : sign_of < 0 ? value + 8 : value; }

// One block of the reference: F[v][u] (v vertical, u horizontal frequency),
// then the two IDCT passes over the uploaded matrix, into s[y][x].
bool ref_block(const std::vector<uint16_t>& in, size_t& pos, const uint8_t* q, const int16_t* U, int s[8][8])
{
    if (pos >= in.size()) return false;
    int F[8][8] = {};
    while (in[pos] == 0xFE00 && pos + 1 < in.size()) ++pos;
    // The top six bits are the quantiser scale for the whole block and the low ten the signed DC
    // level. With level 100 and q[0] = 2, F[0][0] is 100 * 2 * 16 - 8 = 3192, which the standard
    // matrix turns into samples of 25.
    const int dc = in[pos++];
    const int qs = dc >> 10;
    const int v0 = sext10(dc);
    F[0][0] = clampi(q[0] ? toward_zero_8(v0 * q[0] * 16, v0) : v0 * 32, -16384, 16383);
    for (int k = 0; k < 63 && pos < in.size();) {
        const int h = in[pos++];
        if (h == 0xFE00) break;
        // The top six bits count the zeros to skip, so k stays on the last coefficient filled: run
        // 0 after the DC gives k = 1. A run past 63 ends the block with its halfword consumed, and
        // reaching exactly 63 ends it without a marker.
        k += (h >> 10) + 1;
        if (k > 63) break;
        const int v = sext10(h), m = q[k] * qs;
        // The subtraction turns C++'s truncating division into rounding down. For v = -3 and m =
        // 5, -15 / 8 * 16 is -16, the remainder makes it -32, and the last step gives -24.
        const int val = m ? toward_zero_8((v * m) / 8 * 16 - ((v * m) % 8 < 0 ? 16 : 0), v) : v * 32;
        F[kZagZig[k] / 8][kZagZig[k] % 8] = clampi(val, -16384, 16383);
    }
    int p[8][8];
    for (int y = 0; y < 8; ++y)
        for (int u = 0; u < 8; ++u) {
            long long sum = 0;
            for (int v = 0; v < 8; ++v) sum += (long long)(U[8 * v + y] >> 3) * F[v][u];
            p[y][u] = (int16_t)((sum + 0x4000) >> 15);
        }
    for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 8; ++x) {
            long long sum = 0x4000;
            for (int u = 0; u < 8; ++u) sum += (long long)(U[8 * u + x] >> 3) * p[y][u];
            // The sum is cut to 24 signed bits before the shift, so a large sample wraps first and
            // is clamped afterwards: 256 << 15 becomes -256 and ends as -128, not 127.
            long long w = sum & 0xFFFFFF;
            if (w & 0x800000) w -= 0x1000000;
            s[y][x] = clampi((int)(w >> 15), -128, 127);
        }
    return true;
}

int component(int y, int term)
{
    // Wraps to nine signed bits before clamping, as in y = 100, term = 200: 300 becomes -212, then
    // -128. Clamping first would give 127.
    int v = (y + term) & 0x1FF;
    if (v & 0x100) v -= 0x200;
    return clampi(v, -128, 127);
}

}  // namespace

uint32_t decode_command(uint32_t words, int depth, bool is_signed, bool bit15)
{
    return 1u << 29 | (uint32_t)depth << 27 | (is_signed ? 1u << 26 : 0) | (bit15 ? 1u << 25 : 0) | (words & 0xFFFF);
}

std::vector<uint32_t> to_words(const std::vector<uint16_t>& h)
{
    std::vector<uint32_t> w((h.size() + 1) / 2);
    // The first halfword of each pair goes into the low half, which relies on the vector starting
    // out zeroed.
    for (size_t i = 0; i < h.size(); ++i) w[i / 2] |= (uint32_t)h[i] << (16 * (i & 1));
    if (h.size() & 1) w.back() |= 0xFE00u << 16;
    return w;
}

std::vector<uint16_t> padded(std::vector<uint16_t> h)
{
    if (h.size() & 1) h.push_back(0xFE00);
    return h;
}

void reset_decoder() { mdec_write(kControl, 0xE0000000u); }

void upload_quant(const uint8_t* lum, const uint8_t* col)
{
    std::vector<uint16_t> h;
    auto add = [&h](const uint8_t* t) {
        for (int i = 0; i < 64; i += 2) h.push_back((uint16_t)(t[i] | t[i + 1] << 8));
    };
    add(lum);
    if (col) add(col);
    // The command goes through the data port and its parameters follow by DMA: 16 words for one
    // table, 32 for two.
    mdec_write(kData, 2u << 29 | (col ? 1u : 0u));
    send_words(to_words(h));
}

void upload_idct(const int16_t* table)
{
    mdec_write(kData, 3u << 29);
    send_words(to_words(std::vector<uint16_t>(table, table + 64)));
}

std::vector<uint8_t> decode(const std::vector<uint16_t>& stream, int depth, bool is_signed, bool bit15)
{
    const std::vector<uint32_t> w = to_words(stream);
    mdec_write(kData, decode_command((uint32_t)w.size(), depth, is_signed, bit15));
    send_words(w);
    std::vector<uint8_t> out;
    while (mdec_dma_read_ready()) {
        const uint32_t v = mdec_dma_read_word();
        for (int i = 0; i < 4; ++i) out.push_back((uint8_t)(v >> (8 * i)));
    }
    return out;
}

std::vector<uint8_t> reference_decode(const std::vector<uint16_t>& in, int depth, bool is_signed, bool bit15,
                                      const RefTables& t)
{
    std::vector<uint8_t> out;
    size_t pos = 0;
    int s[6][8][8];
    if (depth <= 1) {
        while (ref_block(in, pos, t.lum, t.idct, s[0]))
            for (int y = 0; y < 8; ++y)
                for (int x = 0; x < 8; ++x) out.push_back((uint8_t)(is_signed ? s[0][y][x] : s[0][y][x] + 128));
        return out;
    }
    for (;;) {
        // Chroma blocks come first, Cr then Cb, both with the colour table, followed by four
        // luminance blocks. If the input runs out inside a macroblock, its finished blocks are
        // dropped.
        for (int b = 0; b < 6; ++b)
            if (!ref_block(in, pos, b < 2 ? t.col : t.lum, t.idct, s[b])) return out;
        for (int y = 0; y < 16; ++y)
            for (int x = 0; x < 16; ++x) {
                // Pixel y = 9, x = 3 reads block 4 at [1][3] and chroma at [4][1].
                const int Y = s[2 + (y / 8) * 2 + x / 8][y % 8][x % 8];
                const int Cr = s[0][y / 2][x / 2], Cb = s[1][y / 2][x / 2];
                const int R = component(Y, (359 * Cr + 128) >> 8);
                // The Cb product is rounded down to a multiple of 32 before Cr is added: Cb = 1
                // gives -88, then -96.
                const int G = component(Y, ((-88 * Cb) / 32 * 32 - ((-88 * Cb) % 32 < 0 ? 32 : 0) - 183 * Cr + 128) >> 8);
                const int B = component(Y, (454 * Cb + 128) >> 8);
                if (depth == 2) {
                    for (int c : {R, G, B}) out.push_back((uint8_t)(is_signed ? c : c + 128));
                } else {
                    // Rounds to the nearest step of eight, so 4 to 11 become 1. The top values
                    // would reach 32, which needs the limit of 31 to stay within five bits.
                    auto c5 = [](int c) { return std::min((((c + 128) & 0xFC) + 4) >> 3, 31); };
                    int px = c5(R) | c5(G) << 5 | c5(B) << 10;
                    if (bit15) px ^= 0x8000;
                    if (is_signed) px ^= 0x4210;
                    out.push_back((uint8_t)px);
                    out.push_back((uint8_t)(px >> 8));
                }
            }
    }
}

std::vector<uint16_t> random_stream(uint32_t seed, int blocks, int max_ac)
{
    // Tests use fixed seeds, so adding, dropping or reordering a call to next() changes their
    // streams.
    uint32_t r = seed * 2654435761u + 1;
    auto next = [&r]() {
        r ^= r << 13;
        r ^= r >> 17;
        r ^= r << 5;
        return r;
    };
    std::vector<uint16_t> s;
    for (int b = 0; b < blocks; ++b) {
        if (next() % 4 == 0) s.push_back(0xFE00);  // padding between blocks
        s.push_back((uint16_t)((next() % 64) << 10 | (next() & 0x3FF)));
        const int n = max_ac ? (int)(next() % (max_ac + 1)) : 0;
        int k = 0;
        bool ended = false;
        for (int i = 0; i < n && !ended; ++i) {
            int run = (int)(next() % 8);
            if (next() % 16 == 0) run = 63;  // runs past the end of the block
            k += run + 1;
            s.push_back((uint16_t)(run << 10 | (next() & 0x3FF)));
            ended = k >= 63;
        }
        // An unfinished block needs the marker, or the next DC word would be read as one of its
        // coefficients. After a finished block it is optional and reads as padding.
        if (!ended || next() % 2) s.push_back(0xFE00);
    }
    return s;
}

}  // namespace mdec_test
