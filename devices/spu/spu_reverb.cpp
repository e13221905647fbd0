// The reverb unit: the console's reflection, comb and all-pass stages over a
// work area at the top of sound RAM, stepped at half the output rate.
#include "devices/spu/spu_internal.h"

namespace {

enum {
    dAPF1, dAPF2, vIIR, vCOMB1, vCOMB2, vCOMB3, vCOMB4, vWALL, vAPF1, vAPF2,
    mLSAME, mRSAME, mLCOMB1, mRCOMB1, mLCOMB2, mRCOMB2, dLSAME, dRSAME,
    mLDIFF, mRDIFF, mLCOMB3, mRCOMB3, mLCOMB4, mRCOMB4, dLDIFF, dRDIFF,
    mLAPF1, mRAPF1, mLAPF2, mRAPF2, vLIN, vRIN,
};

inline int32_t clamp16(int32_t v) { return v < -0x8000 ? -0x8000 : (v > 0x7FFF ? 0x7FFF : v); }

// Work-area addressing for one step: every address wraps inside B..0x7FFFF.
struct WorkArea {
    int32_t base;  // B = start * 8
    int32_t size;  // N = 0x80000 - B (8 at least)
    int32_t cur;   // rev_cur - B
    const uint16_t* r;

    uint32_t addr(int32_t reg_bytes, int32_t extra) const
    {
        int32_t x = reg_bytes + cur + extra;
        // Usually within one turn of the area; the remainder otherwise.
        if ((uint32_t)x >= (uint32_t)size) {
            if (x >= size && x - size < size) {
                x -= size;
            } else if (x < 0 && x + size >= 0) {
                x += size;
            } else {
                x %= size;
                if (x < 0) x += size;
            }
        }
        return (uint32_t)(base + x) & 0x7FFFE;
    }
    uint32_t at(int reg, int32_t extra = 0) const { return addr((int32_t)r[reg] * 8, extra); }

    // Every access is an interrupt check while one can fire.
    bool irq;

    int32_t read(uint32_t a) const
    {
        if (irq) spu_irq_check_block(a);
        return (int16_t)(g_spu_ram[a] | (g_spu_ram[a + 1] << 8));
    }
    void write(uint32_t a, int32_t v) const
    {
        if (irq) spu_irq_check_block(a);
        g_spu_ram[a] = (uint8_t)v;
        g_spu_ram[a + 1] = (uint8_t)((uint32_t)v >> 8);
    }
};

inline int32_t vol(const uint16_t* r, int reg) { return (int16_t)r[reg]; }
inline int32_t mul(int32_t a, int32_t b) { return (int32_t)(((int64_t)a * b) >> 15); }

// One reflection: t = [dst - 2]; [dst] = clamp(t + vIIR (in + vWALL [src] - t)).
[[gnu::always_inline]] inline void reflect(const WorkArea& w, int dst, int src, int32_t in, bool enabled)
{
    const uint32_t dst_a = w.at(dst);
    const int32_t t = w.read(w.at(dst, -2));
    const int32_t s = w.read(w.at(src));
    const int32_t v = clamp16(t + mul(vol(w.r, vIIR), in + mul(vol(w.r, vWALL), s) - t));
    if (enabled) w.write(dst_a, v);
}

[[gnu::always_inline]] inline int32_t comb(const WorkArea& w, int m1, int m2, int m3, int m4)
{
    const uint16_t* r = w.r;
    return mul(vol(r, vCOMB1), w.read(w.at(m1))) + mul(vol(r, vCOMB2), w.read(w.at(m2))) +
           mul(vol(r, vCOMB3), w.read(w.at(m3))) + mul(vol(r, vCOMB4), w.read(w.at(m4)));
}

}  // namespace

void reverb_step(int32_t left_in, int32_t right_in, int enabled)
{
    const uint16_t* r = &g_spu.regs[SPU_R_REVERB];
    WorkArea w;
    w.base = (int32_t)g_spu.regs[SPU_R_REV_START] * 8;
    w.size = 0x80000 - w.base;
    w.cur = (int32_t)g_spu.rev_cur - w.base;
    w.r = r;
    w.irq = (g_spu.regs[SPU_R_CTRL] & SPU_CTRL_IRQ_ENABLE) && !g_spu.irq_flag;
    const bool en = enabled != 0;

    const int32_t lin = mul(vol(r, vLIN), left_in);
    const int32_t rin = mul(vol(r, vRIN), right_in);
    reflect(w, mLSAME, dLSAME, lin, en);
    reflect(w, mRSAME, dRSAME, rin, en);
    reflect(w, mLDIFF, dRDIFF, lin, en);
    reflect(w, mRDIFF, dLDIFF, rin, en);

    const int32_t lc = comb(w, mLCOMB1, mLCOMB2, mLCOMB3, mLCOMB4);
    const int32_t rc = comb(w, mRCOMB1, mRCOMB2, mRCOMB3, mRCOMB4);

    // All-pass 1 then 2, each left then right. The delayed sample is read
    // again after the write (with a zero offset it is the value just stored).
    const int32_t d1 = (int32_t)r[dAPF1] * 8, d2 = (int32_t)r[dAPF2] * 8;
    int32_t y[2];
    const int32_t comb_out[2] = {lc, rc};
    const int apf1[2] = {mLAPF1, mRAPF1}, apf2[2] = {mLAPF2, mRAPF2};
    for (int c = 0; c < 2; ++c) {
        const uint32_t dly = w.at(apf1[c], -d1);
        const int32_t x = clamp16(comb_out[c] - mul(vol(r, vAPF1), w.read(dly)));
        if (en) w.write(w.at(apf1[c]), x);
        y[c] = mul(x, vol(r, vAPF1)) + w.read(dly);
    }
    int32_t z[2];
    for (int c = 0; c < 2; ++c) {
        const uint32_t dly = w.at(apf2[c], -d2);
        const int32_t x2 = clamp16(y[c] - mul(vol(r, vAPF2), w.read(dly)));
        if (en) w.write(w.at(apf2[c]), x2);
        z[c] = clamp16(w.read(dly) + mul(vol(r, vAPF2), x2));
    }
    g_spu.rev_out_l = mul(z[0], (int16_t)g_spu.regs[SPU_R_REV_OUT_L]);
    g_spu.rev_out_r = mul(z[1], (int16_t)g_spu.regs[SPU_R_REV_OUT_R]);

    uint32_t next = (g_spu.rev_cur + 2) & 0x7FFFE;
    if (next <= (uint32_t)w.base) next = (uint32_t)w.base;
    g_spu.rev_cur = next;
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

void spu_reverb_reset(void)
{
    g_spu.rev_cur = 0;
    g_spu.rev_phase = 0;
    g_spu.rev_in_hold_l = g_spu.rev_in_hold_r = 0;
    g_spu.rev_out_l = g_spu.rev_out_r = 0;
}
