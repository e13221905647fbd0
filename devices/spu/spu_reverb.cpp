// The reverb unit: the console's reflection, comb and all-pass stages over a
// work area at the top of sound RAM, stepped at half the output rate.
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "devices/spu/spu_internal.h"

namespace {

enum {
    dAPF1, dAPF2, vIIR, vCOMB1, vCOMB2, vCOMB3, vCOMB4, vWALL, vAPF1, vAPF2,
    mLSAME, mRSAME, mLCOMB1, mRCOMB1, mLCOMB2, mRCOMB2, dLSAME, dRSAME,
    mLDIFF, mRDIFF, mLCOMB3, mRCOMB3, mLCOMB4, mRCOMB4, dLDIFF, dRDIFF,
    mLAPF1, mRAPF1, mLAPF2, mRAPF2, vLIN, vRIN,
};

inline int32_t clamp16(int32_t v) { return v < -0x8000 ? -0x8000 : (v > 0x7FFF ? 0x7FFF : v); }

// Every address of a step wraps inside B..0x7FFFF (B = start * 8, N =
// 0x80000 - B): address = B + (offset + cur) mod N. The offsets, taken mod N,
// depend only on the registers, so they are worked out once and kept until a
// register changes.
enum Slot {
    kDstLSame, kDstRSame, kDstLDiff, kDstRDiff,      // reflection destinations
    kPrevLSame, kPrevRSame, kPrevLDiff, kPrevRDiff,  // their previous samples (- 2)
    kSrcLSame, kSrcRSame, kSrcLDiff, kSrcRDiff,      // reflection sources
    kLComb1, kLComb2, kLComb3, kLComb4, kRComb1, kRComb2, kRComb3, kRComb4,
    kLApf1, kRApf1, kLApf2, kRApf2,
    kLApf1Delay, kRApf1Delay, kLApf2Delay, kRApf2Delay,
    kSlots = 32,
};

struct Plan {
    uint16_t key[33];  // the start register and the 32 reverb registers
    int32_t base, size;
    alignas(16) int32_t off[kSlots];
    bool built;
};
Plan s_plan;

int32_t wrap(int64_t x, int32_t n)
{
    int64_t m = x % n;
    return (int32_t)(m < 0 ? m + n : m);
}

const Plan& plan()
{
    Plan& p = s_plan;
    const uint16_t* regs = g_spu.regs;
    if (p.built && p.key[0] == regs[SPU_R_REV_START] &&
        std::memcmp(p.key + 1, regs + SPU_R_REVERB, 64) == 0)
        return p;
    p.key[0] = regs[SPU_R_REV_START];
    std::memcpy(p.key + 1, regs + SPU_R_REVERB, 64);
    p.base = (int32_t)regs[SPU_R_REV_START] * 8;
    p.size = 0x80000 - p.base;
    const uint16_t* r = regs + SPU_R_REVERB;
    auto set = [&](int slot, int reg, int64_t extra) { p.off[slot] = wrap((int64_t)r[reg] * 8 + extra, p.size); };
    const int dst[4] = {mLSAME, mRSAME, mLDIFF, mRDIFF}, src[4] = {dLSAME, dRSAME, dLDIFF, dRDIFF};
    for (int k = 0; k < 4; ++k) {
        set(kDstLSame + k, dst[k], 0);
        set(kPrevLSame + k, dst[k], -2);
        set(kSrcLSame + k, src[k], 0);
    }
    const int comb[8] = {mLCOMB1, mLCOMB2, mLCOMB3, mLCOMB4, mRCOMB1, mRCOMB2, mRCOMB3, mRCOMB4};
    for (int k = 0; k < 8; ++k) set(kLComb1 + k, comb[k], 0);
    const int apf[4] = {mLAPF1, mRAPF1, mLAPF2, mRAPF2};
    for (int k = 0; k < 4; ++k) {
        set(kLApf1 + k, apf[k], 0);
        set(kLApf1Delay + k, apf[k], -(int64_t)r[k < 2 ? dAPF1 : dAPF2] * 8);
    }
    for (int k = kRApf2Delay + 1; k < kSlots; ++k) p.off[k] = 0;
    p.built = true;
    return p;
}

int32_t cur_of(const Plan& p)
{
    const int32_t cur = (int32_t)g_spu.rev_cur - p.base;
    return cur >= 0 && cur < p.size ? cur : wrap(cur, p.size);
}

// The addresses of every slot this step.
void addresses(const Plan& p, uint32_t* out)
{
    const int32_t cur = cur_of(p);
#if defined(__SSE2__)
    const __m128i c = _mm_set1_epi32(cur), n = _mm_set1_epi32(p.size), last = _mm_set1_epi32(p.size - 1);
    const __m128i b = _mm_set1_epi32(p.base), mask = _mm_set1_epi32(0x7FFFE);
    for (int k = 0; k < kSlots; k += 4) {
        __m128i x = _mm_add_epi32(_mm_load_si128(reinterpret_cast<const __m128i*>(p.off + k)), c);
        x = _mm_sub_epi32(x, _mm_and_si128(_mm_cmpgt_epi32(x, last), n));
        _mm_store_si128(reinterpret_cast<__m128i*>(out + k), _mm_and_si128(_mm_add_epi32(x, b), mask));
    }
#else
    for (int k = 0; k < kSlots; ++k) {
        int32_t x = p.off[k] + cur;
        if (x >= p.size) x -= p.size;
        out[k] = (uint32_t)(p.base + x) & 0x7FFFE;
    }
#endif
}

// With kIrq every access is an interrupt check. `ram` is sound RAM moved on
// by the steps taken since the addresses were worked out (see Run).
template <bool kIrq>
int32_t read(const uint8_t* ram, uint32_t a)
{
    if (kIrq) spu_irq_check_block(a);
    int16_t v;
    std::memcpy(&v, ram + a, 2);
    return v;
}
template <bool kIrq>
void write(uint8_t* ram, uint32_t a, int32_t v)
{
    if (kIrq) spu_irq_check_block(a);
    const int16_t s = (int16_t)v;
    std::memcpy(ram + a, &s, 2);
}

// The current address after a step (base: the work area's start).
inline void advance_current(uint32_t base)
{
    uint32_t next = (g_spu.rev_cur + 2) & 0x7FFFE;
    if (next <= base) next = base;
    g_spu.rev_cur = next;
}

// A volume times a sample, over 15 bits; mul32 where both are 16-bit values.
inline int32_t mul(int32_t a, int32_t b) { return (int32_t)(((int64_t)a * b) >> 15); }
inline int32_t mul32(int32_t a, int32_t b) { return (a * b) >> 15; }

// One step with the slot addresses a[] as they were `ahead` bytes ago (no
// slot wrapped since): every address has moved on by the same amount. Steps
// with interrupt checks, which need the true addresses, come with ahead 0.
template <bool kIrq>
[[gnu::always_inline]] inline void step_at(const Plan& p, const uint32_t* a, uint32_t ahead, int32_t left_in,
                                           int32_t right_in, bool en)
{
    uint8_t* const ram = g_spu_ram + ahead;
    const uint16_t* r = &g_spu.regs[SPU_R_REVERB];
    // Volumes in locals: stores into sound RAM could alias the registers.
    const int32_t v_iir = (int16_t)r[vIIR], v_wall = (int16_t)r[vWALL];
    const int32_t v_comb[4] = {(int16_t)r[vCOMB1], (int16_t)r[vCOMB2], (int16_t)r[vCOMB3], (int16_t)r[vCOMB4]};
    const int32_t v_apf1 = (int16_t)r[vAPF1], v_apf2 = (int16_t)r[vAPF2];
    const int32_t out_l = (int16_t)g_spu.regs[SPU_R_REV_OUT_L], out_r = (int16_t)g_spu.regs[SPU_R_REV_OUT_R];
    const int32_t lin = mul((int16_t)r[vLIN], left_in);
    const int32_t rin = mul((int16_t)r[vRIN], right_in);

    // Reflections: t = [dst - 2]; [dst] = clamp(t + vIIR (in + vWALL [src] - t)).
    auto reflect = [&](int k, int src, int32_t in) {
        const int32_t t = read<kIrq>(ram, a[kPrevLSame + k]);
        const int32_t s = read<kIrq>(ram, a[src]);
        const int32_t v = clamp16(t + mul(v_iir, in + mul32(v_wall, s) - t));
        if (en) write<kIrq>(ram, a[kDstLSame + k], v);
    };
    reflect(0, kSrcLSame, lin);
    reflect(1, kSrcRSame, rin);
    reflect(2, kSrcRDiff, lin);
    reflect(3, kSrcLDiff, rin);

    int32_t comb[2];
    for (int c = 0; c < 2; ++c) {
        const uint32_t* m = a + kLComb1 + 4 * c;
        comb[c] = mul32(v_comb[0], read<kIrq>(ram, m[0])) + mul32(v_comb[1], read<kIrq>(ram, m[1])) +
                  mul32(v_comb[2], read<kIrq>(ram, m[2])) + mul32(v_comb[3], read<kIrq>(ram, m[3]));
    }

    // All-pass 1 then 2, each left then right. The delayed sample is read
    // again after the write (with a zero offset it is the value just stored).
    int32_t y[2];
    for (int c = 0; c < 2; ++c) {
        const uint32_t dly = a[kLApf1Delay + c];
        const int32_t x = clamp16(comb[c] - mul32(v_apf1, read<kIrq>(ram, dly)));
        if (en) write<kIrq>(ram, a[kLApf1 + c], x);
        y[c] = mul32(x, v_apf1) + read<kIrq>(ram, dly);
    }
    int32_t z[2];
    for (int c = 0; c < 2; ++c) {
        const uint32_t dly = a[kLApf2Delay + c];
        const int32_t x2 = clamp16(y[c] - mul32(v_apf2, read<kIrq>(ram, dly)));
        if (en) write<kIrq>(ram, a[kLApf2 + c], x2);
        z[c] = clamp16(read<kIrq>(ram, dly) + mul32(v_apf2, x2));
    }
    g_spu.rev_out_l = mul32(z[0], out_l);
    g_spu.rev_out_r = mul32(z[1], out_r);
    advance_current((uint32_t)p.base);
}

// A step that cannot be heard or leave a trace: writes off, both output
// volumes zero and no interrupt check (so its reads change nothing) only
// moves the current address on; its output is zero.
bool step_is_silent(bool en)
{
    return !en && !g_spu.regs[SPU_R_REV_OUT_L] && !g_spu.regs[SPU_R_REV_OUT_R];
}

template <bool kIrq>
void step(const Plan& p, int32_t left_in, int32_t right_in, bool en)
{
    alignas(16) uint32_t a[kSlots];
    addresses(p, a);
    step_at<kIrq>(p, a, 0, left_in, right_in, en);
}

// Steps in a row share one set of addresses, each 2 bytes on from the last,
// until one of them (or the current address) would wrap to the area's start.
struct Run {
    alignas(16) uint32_t a[kSlots];
    uint32_t ahead = 0, left = 0;  // bytes moved on; steps before a wrap
    void next_step(const Plan& p)
    {
        if (left) {
            ahead += 2;
            --left;
            return;
        }
        addresses(p, a);
        ahead = 0;
        // A current address off the step grid (set from outside) moves
        // unevenly: one step at a time until it is back on it.
        left = 0;
        const uint32_t cur = g_spu.rev_cur;
        if (!(cur & 1) && cur >= (uint32_t)p.base) {
            uint32_t top = 0;
            for (int k = 0; k < kSlots; ++k) top = a[k] > top ? a[k] : top;
            left = (0x7FFFE - top) / 2;
        }
    }
};

bool irq_armed() { return (g_spu.regs[SPU_R_CTRL] & SPU_CTRL_IRQ_ENABLE) && !g_spu.irq_flag; }

}  // namespace

int spu_reverb_silent(void) { return !irq_armed() && step_is_silent(g_spu.regs[SPU_R_CTRL] & SPU_CTRL_REVERB_MASTER); }

void reverb_step(int32_t left_in, int32_t right_in, int enabled)
{
    if (irq_armed()) {
        step<true>(plan(), left_in, right_in, enabled != 0);
    } else if (step_is_silent(enabled != 0)) {
        g_spu.rev_out_l = g_spu.rev_out_r = 0;
        advance_current((uint32_t)g_spu.regs[SPU_R_REV_START] * 8);
    } else {
        step<false>(plan(), left_in, right_in, enabled != 0);
    }
}

void spu_reverb_sample(int32_t in_l, int32_t in_r, int32_t* out_l, int32_t* out_r)
{
    if (!g_spu.rev_phase) {
        g_spu.rev_in_hold_l = in_l;
        g_spu.rev_in_hold_r = in_r;
        *out_l = g_spu.rev_out_l;
        *out_r = g_spu.rev_out_r;
    } else {
        const int32_t l = clamp16((in_l + g_spu.rev_in_hold_l) >> 1);
        const int32_t r = clamp16((in_r + g_spu.rev_in_hold_r) >> 1);
        const int32_t old_l = g_spu.rev_out_l, old_r = g_spu.rev_out_r;
        reverb_step(l, r, g_spu.regs[SPU_R_CTRL] & SPU_CTRL_REVERB_MASTER);
        *out_l = (old_l + g_spu.rev_out_l) >> 1;
        *out_r = (old_r + g_spu.rev_out_r) >> 1;
    }
    g_spu.rev_phase ^= 1;
}

void spu_reverb_run(const int32_t* in_l, const int32_t* in_r, int32_t* out_l, int32_t* out_r, int n)
{
    const bool en = g_spu.regs[SPU_R_CTRL] & SPU_CTRL_REVERB_MASTER;
    const bool silent = step_is_silent(en);
    const Plan& p = silent ? s_plan : plan();
    const uint32_t base = (uint32_t)g_spu.regs[SPU_R_REV_START] * 8;
    Run run;
    auto step = [&](int32_t l, int32_t r) {
        if (silent) {
            g_spu.rev_out_l = g_spu.rev_out_r = 0;
            advance_current(base);
            return;
        }
        run.next_step(p);
        step_at<false>(p, run.a, run.ahead, l, r, en);
    };
    int f = 0, held = -1;
    if (g_spu.rev_phase && n > 0) {
        const int32_t old_l = g_spu.rev_out_l, old_r = g_spu.rev_out_r;
        step(clamp16((in_l[0] + g_spu.rev_in_hold_l) >> 1), clamp16((in_r[0] + g_spu.rev_in_hold_r) >> 1));
        out_l[0] = (old_l + g_spu.rev_out_l) >> 1;
        out_r[0] = (old_r + g_spu.rev_out_r) >> 1;
        f = 1;
    }
    // Pairs: the first sample holds its input and repeats the last output,
    // the second steps the unit with the pair's average.
    for (; f + 1 < n; f += 2) {
        const int32_t old_l = g_spu.rev_out_l, old_r = g_spu.rev_out_r;
        out_l[f] = old_l;
        out_r[f] = old_r;
        step(clamp16((in_l[f + 1] + in_l[f]) >> 1), clamp16((in_r[f + 1] + in_r[f]) >> 1));
        out_l[f + 1] = (old_l + g_spu.rev_out_l) >> 1;
        out_r[f + 1] = (old_r + g_spu.rev_out_r) >> 1;
        held = f;
    }
    if (f < n) held = f;
    if (held >= 0) {
        g_spu.rev_in_hold_l = in_l[held];
        g_spu.rev_in_hold_r = in_r[held];
    }
    if (f < n) {
        out_l[f] = g_spu.rev_out_l;
        out_r[f] = g_spu.rev_out_r;
        g_spu.rev_phase = 1;
    } else {
        g_spu.rev_phase = 0;
    }
}

void spu_reverb_reset(void)
{
    g_spu.rev_cur = 0;
    g_spu.rev_phase = 0;
    g_spu.rev_in_hold_l = g_spu.rev_in_hold_r = 0;
    g_spu.rev_out_l = g_spu.rev_out_r = 0;
}
