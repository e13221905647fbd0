// LZMA1: a range coder over adaptive bit probabilities, literals coded with
// the previous byte as context (and the byte at the last distance after a
// match), matches as a length and either a new distance or one of the last four.
#include "cdrom/lzma_decoder.h"

#include <algorithm>
#include <cstring>

#define LZMA_INLINE __attribute__((always_inline)) inline

namespace PS1::chd {
namespace {

constexpr int kStates = 12;
constexpr int kMaxPosStates = 16;
constexpr int kLenProbs = 2 + 2 * kMaxPosStates * 8 + 256;  // choice, choice2, low, mid, high

// Offsets into the flat probability table.
constexpr int kIsMatch = 0;
constexpr int kIsRep = kIsMatch + kStates * kMaxPosStates;
constexpr int kIsRepG0 = kIsRep + kStates;
constexpr int kIsRepG1 = kIsRepG0 + kStates;
constexpr int kIsRepG2 = kIsRepG1 + kStates;
constexpr int kIsRep0Long = kIsRepG2 + kStates;
constexpr int kPosSlot = kIsRep0Long + kStates * kMaxPosStates;  // 4 length states x 6-bit trees
constexpr int kSpecPos = kPosSlot + 4 * 64;                      // reverse trees of slots 4..13
constexpr int kAlign = kSpecPos + 115;
constexpr int kLen = kAlign + 16;
constexpr int kRepLen = kLen + kLenProbs;
constexpr int kLiteral = kRepLen + kLenProbs;

constexpr uint32_t kTop = 1u << 24;
// One symbol reads at most 48 bits' worth of input bytes (a match with the
// longest length and distance), so this much zero padding is never overrun.
constexpr size_t kPadding = 64;
constexpr uint32_t kEndMarker = 0xFFFFFFFF;

// State after a literal, by the state before it.
constexpr uint8_t kAfterLiteral[kStates] = {0, 0, 0, 0, 1, 2, 3, 4, 5, 6, 4, 5};

// The input is read from a copy with zero padding, so the coder reads without
// bounds checks; the caller checks once a symbol that it stayed inside.
struct RangeDecoder {
    uint32_t range;
    uint32_t code;
    const uint8_t* in;

    LZMA_INLINE void normalize()
    {
        if (range < kTop) {
            range <<= 8;
            code = code << 8 | *in++;
        }
    }
    // For bits that are mostly predictable: matches, lengths, distances.
    LZMA_INLINE uint32_t bit(uint16_t* p)
    {
        normalize();
        const uint32_t prob = *p;
        const uint32_t bound = (range >> 11) * prob;
        if (code < bound) {
            range = bound;
            *p = (uint16_t)(prob + ((2048 - prob) >> 5));
            return 0;
        }
        range -= bound;
        code -= bound;
        *p = (uint16_t)(prob - (prob >> 5));
        return 1;
    }
    // Literal bits are a coin toss on incompressible data, so they are decoded
    // with selects instead of branches, and so is their renormalisation (about
    // one in eight bits there, irregularly). Compilers turn plain C++ selects
    // back into branches, hence the assembly. `next` receives `next0` or
    // `next1` by the bit: the probability a literal's next bit needs is loaded
    // before this bit is known.
#if defined(__x86_64__)
    LZMA_INLINE uint32_t select_bit(uint16_t* p, uint32_t prob, uint32_t next0, uint32_t next1, uint32_t& next)
    {
        const uint32_t r = range << 8, c = code << 8 | *in;
        asm("cmpl %[top], %[range]\n\t"
            "cmovbl %[r], %[range]\n\t"
            "cmovbl %[c], %[code]\n\t"
            "adcq $0, %[in]"
            : [range] "+r"(range), [code] "+r"(code), [in] "+r"(in)
            : [r] "r"(r), [c] "r"(c), [top] "i"(kTop)
            : "cc");
        uint32_t bound = (range >> 11) * prob;
        const uint32_t r1 = range - bound, c1 = code - bound;
        uint32_t p0 = prob + ((2048 - prob) >> 5);
        const uint32_t p1 = prob - (prob >> 5);
        uint32_t zero_mask;  // all ones for a 0 bit
        asm("cmpl %[bound], %[code]\n\t"
            "cmovael %[r1], %[bound]\n\t"
            "cmovael %[c1], %[code]\n\t"
            "cmovael %[p1], %[p0]\n\t"
            "cmovael %[n1], %[n0]\n\t"
            "sbbl %[m], %[m]"
            : [bound] "+r"(bound), [code] "+r"(code), [p0] "+r"(p0), [n0] "+r"(next0), [m] "=r"(zero_mask)
            : [r1] "r"(r1), [c1] "r"(c1), [p1] "r"(p1), [n1] "r"(next1)
            : "cc");
        range = bound;
        *p = (uint16_t)p0;
        next = next0;
        return zero_mask + 1;
    }
    LZMA_INLINE uint32_t literal_bit(uint16_t* p)
    {
        uint32_t unused;
        return select_bit(p, *p, 0, 0, unused);
    }
    // A literal without a match byte: eight bits down a tree of 255 probabilities.
    LZMA_INLINE uint32_t literal(uint16_t* lit)
    {
        uint32_t sym = 1, prob = lit[1];
        for (int i = 0; i < 8; ++i) sym = sym << 1 | select_bit(lit + sym, prob, lit[2 * sym], lit[2 * sym + 1], prob);
        return sym;
    }
#else
    LZMA_INLINE uint32_t literal_bit(uint16_t* p) { return bit(p); }
    LZMA_INLINE uint32_t literal(uint16_t* lit)
    {
        uint32_t sym = 1;
        do sym = sym << 1 | bit(lit + sym);
        while (sym < 0x100);
        return sym;
    }
#endif
    LZMA_INLINE uint32_t tree(uint16_t* p, int bits)
    {
        uint32_t m = 1;
        for (int i = 0; i < bits; ++i) m = m << 1 | bit(p + m);
        return m - (1u << bits);
    }
    LZMA_INLINE uint32_t reverse_tree(uint16_t* p, int bits)
    {
        uint32_t m = 1, sym = 0;
        for (int i = 0; i < bits; ++i) {
            const uint32_t b = bit(p + m);
            m = m << 1 | b;
            sym |= b << i;
        }
        return sym;
    }
    LZMA_INLINE uint32_t direct(int bits)
    {
        uint32_t v = 0;
        for (int i = 0; i < bits; ++i) {
            normalize();
            range >>= 1;
            code -= range;
            const uint32_t t = 0u - (code >> 31);  // all ones for a 0 bit
            code += range & t;
            v = (v << 1) + (t + 1);
        }
        return v;
    }
    LZMA_INLINE uint32_t length(uint16_t* p, uint32_t pos_state)
    {
        if (!bit(p)) return tree(p + 2 + pos_state * 8, 3);
        if (!bit(p + 1)) return 8 + tree(p + 2 + kMaxPosStates * 8 + pos_state * 8, 3);
        return 16 + tree(p + 2 + 2 * kMaxPosStates * 8, 8);
    }
    // The distance minus one; kEndMarker for the end marker.
    LZMA_INLINE uint32_t distance(uint16_t* probs, uint32_t len)
    {
        const uint32_t slot = tree(probs + kPosSlot + (len < 3 ? len : 3) * 64, 6);
        if (slot < 4) return slot;
        const int direct_bits = (int)(slot >> 1) - 1;
        uint32_t dist = (2 | (slot & 1)) << direct_bits;
        if (slot < 14) return dist + reverse_tree(probs + kSpecPos + dist - slot, direct_bits);
        dist += direct(direct_bits - 4) << 4;
        return dist + reverse_tree(probs + kAlign, 4);
    }
};

}  // namespace

LzmaDecoder::LzmaDecoder(int lc, int lp, int pb)
    : lc_(std::clamp(lc, 0, 8)), lp_(std::clamp(lp, 0, 4)), pb_(std::clamp(pb, 0, 4)),
      probs_((size_t)kLiteral + ((size_t)0x300 << (lc_ + lp_)))
{
}

bool LzmaDecoder::decode(const uint8_t* in, size_t in_size, uint8_t* out, size_t out_size)
{
    if (in_size < 5 || in[0] != 0) return false;
    input_.resize(in_size + kPadding);
    std::memcpy(input_.data(), in, in_size);
    std::memset(input_.data() + in_size, 0, kPadding);
    const uint8_t* const end = input_.data() + in_size;
    std::fill(probs_.begin(), probs_.end(), (uint16_t)1024);
    uint16_t* const probs = probs_.data();
    RangeDecoder rc{0xFFFFFFFF, (uint32_t)in[1] << 24 | (uint32_t)in[2] << 16 | (uint32_t)in[3] << 8 | in[4],
                    input_.data() + 5};
    const uint32_t pb_mask = (1u << pb_) - 1, lp_mask = (1u << lp_) - 1;
    const int lc = lc_;
    uint32_t state = 0, rep0 = 0, rep1 = 0, rep2 = 0, rep3 = 0;
    size_t pos = 0;
    while (pos < out_size) {
        if (rc.in > end) return false;  // damaged: ran past the input
        const uint32_t pos_state = (uint32_t)pos & pb_mask;
        if (!rc.bit(probs + kIsMatch + state * kMaxPosStates + pos_state)) {
            const uint32_t prev = pos ? out[pos - 1] : 0;
            uint16_t* lit = probs + kLiteral + 0x300 * ((((uint32_t)pos & lp_mask) << lc) + (prev >> (8 - lc)));
            uint32_t sym = 1;
            if (state >= 7) {
                // Follow the byte at the last distance until the first bit that differs.
                uint32_t match = out[pos - rep0 - 1];
                uint32_t offs = 0x100;
                do {
                    match <<= 1;
                    const uint32_t match_bit = match & offs;
                    const uint32_t b = rc.literal_bit(lit + offs + match_bit + sym);
                    sym = sym << 1 | b;
                    offs &= match_bit ^ ~(0u - b);
                } while (sym < 0x100);
            } else {
                sym = rc.literal(lit);
            }
            out[pos++] = (uint8_t)sym;
            state = kAfterLiteral[state];
            continue;
        }
        uint32_t len;
        if (rc.bit(probs + kIsRep + state)) {
            if (pos == 0) return false;
            if (!rc.bit(probs + kIsRepG0 + state)) {
                if (!rc.bit(probs + kIsRep0Long + state * kMaxPosStates + pos_state)) {
                    state = state < 7 ? 9 : 11;
                    out[pos] = out[pos - rep0 - 1];
                    ++pos;
                    continue;
                }
            } else {
                uint32_t dist;
                if (!rc.bit(probs + kIsRepG1 + state)) {
                    dist = rep1;
                } else {
                    if (!rc.bit(probs + kIsRepG2 + state)) {
                        dist = rep2;
                    } else {
                        dist = rep3;
                        rep3 = rep2;
                    }
                    rep2 = rep1;
                }
                rep1 = rep0;
                rep0 = dist;
            }
            len = rc.length(probs + kRepLen, pos_state);
            state = state < 7 ? 8 : 11;
        } else {
            rep3 = rep2;
            rep2 = rep1;
            rep1 = rep0;
            len = rc.length(probs + kLen, pos_state);
            state = state < 7 ? 7 : 10;
            rep0 = rc.distance(probs, len);
            // An end marker before the output is complete, or a distance
            // before its start, is damage.
            if (rep0 == kEndMarker || rep0 >= pos) return false;
        }
        len += 2;
        if (len > out_size - pos) return false;
        uint8_t* dst = out + pos;
        const uint8_t* src = dst - rep0 - 1;
        if (rep0 >= 7 && len + 7 <= out_size - pos) {
            // Eight bytes at a time: each word read lies wholly before the bytes it writes.
            for (uint32_t i = 0; i < len; i += 8) {
                uint64_t v;
                std::memcpy(&v, src + i, 8);
                std::memcpy(dst + i, &v, 8);
            }
        } else if (rep0 == 0) {
            std::memset(dst, *src, len);
        } else {
            for (uint32_t i = 0; i < len; ++i) dst[i] = src[i];
        }
        pos += len;
    }
    return rc.in <= end;
}

}  // namespace PS1::chd
