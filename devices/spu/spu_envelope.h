// Envelope arithmetic shared by the ADSR and the volume sweeps: a 7-bit rate
// gives a counter increment and a level step; the step is applied whenever the
// counter reaches bit 15.
#pragma once
#include <cstdint>

#include "devices/spu/spu_internal.h"

namespace spu_env {

// One sample of the envelope counter. `level` is the magnitude the
// exponential rules look at. Returns true (with *step) when a step is due.
inline bool tick(int32_t& counter, int rate, bool decreasing, bool exponential, bool top,
                 int32_t level, int32_t* step_out)
{
    const int shift = rate >> 2;
    const int t = rate & 3;
    int32_t inc = rate < 48 ? 0x8000 : (0x8000 >> (shift - 11));
    int32_t step = decreasing ? (t - 8) : (7 - t);
    if (rate < 44) step *= 1 << (11 - shift);
    if (exponential) {
        if (decreasing) {
            step = (level * step) >> 15;
        } else if (level >= 0x6000) {
            if (rate < 40) {
                step >>= 2;
            } else if (rate < 44) {
                step >>= 1;
                inc = 0x4000;
            } else {
                inc >>= 2;
            }
        }
    }
    // The top rate never steps; any other rate at least creeps.
    if (inc == 0 && !top) inc = 1;
    counter += inc;
    if (!(counter & 0x8000)) return false;
    counter = 0;
    *step_out = step;
    return true;
}

inline int32_t clamp_level(int32_t v) { return v < 0 ? 0 : (v > 0x7FFF ? 0x7FFF : v); }

// One sample of a volume register in sweep mode (bit 15); nothing otherwise.
inline void sweep_step(SweepEnv& env, uint16_t reg)
{
    if (!(reg & 0x8000)) return;
    const int rate = reg & 0x7F;
    const bool exponential = reg & 0x4000;
    const bool decreasing = reg & 0x2000;
    const bool negative = reg & 0x1000;
    const int32_t h = clamp_level(negative ? -(int32_t)env.level : env.level);
    int32_t step;
    if (!tick(env.counter, rate, decreasing, exponential, rate == 127, h, &step)) return;
    const int32_t nh = clamp_level(h + step);
    env.level = (int16_t)(negative ? -nh : nh);
}

// One sample of a voice's ADSR envelope. Returns false when the voice ends
// (release reached level 0).
inline bool adsr_step(SpuVoice& v, uint16_t adsr1, uint16_t adsr2)
{
    int32_t level = v.adsr_level;
    int32_t step;
    switch (v.adsr_phase) {
    case 0: {
        if (level != 0x7FFF) {
            const int rate = (adsr1 >> 8) & 0x7F;
            if (tick(v.adsr_counter, rate, false, adsr1 & 0x8000, rate == 127, level, &step)) {
                level += step;
                if (level > 0x7FFF) level = 0x7FFF;
                v.adsr_level = (int16_t)level;
            }
            return true;
        }
        v.adsr_phase = 1;
        [[fallthrough]];
    }
    case 1: {
        const int rate = ((adsr1 >> 4) & 0xF) * 4;
        if (tick(v.adsr_counter, rate, true, true, false, level, &step)) {
            level += step;
            if (level < 0) level = 0;
            v.adsr_level = (int16_t)level;
            if ((uint32_t)level < (uint32_t)((adsr1 & 0xF) + 1) * 0x800) v.adsr_phase = 2;
        }
        return true;
    }
    case 2: {
        const int rate = (adsr2 >> 6) & 0x7F;
        const bool decreasing = adsr2 & 0x4000;
        if (tick(v.adsr_counter, rate, decreasing, adsr2 & 0x8000, rate == 127, level, &step))
            v.adsr_level = (int16_t)clamp_level(level + step);
        return true;
    }
    case 3: {
        const int shift = adsr2 & 0x1F;
        if (tick(v.adsr_counter, shift * 4, true, adsr2 & 0x20, shift == 31, level, &step)) {
            level += step;
            if (level < 0) level = 0;
            v.adsr_level = (int16_t)level;
        }
        return v.adsr_level != 0;
    }
    default: return true;
    }
}

}  // namespace spu_env
