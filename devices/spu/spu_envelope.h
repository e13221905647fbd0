// Envelope arithmetic shared by the ADSR and the volume sweeps: a 7-bit rate
// gives a counter increment and a level step; the step is applied whenever the
// counter reaches bit 15.
#pragma once
#include <cstdint>

#include "devices/spu/spu_internal.h"

namespace spu_env {

// The counter increment of a rate this sample. `level` is the magnitude the
// exponential-increase rule looks at.
[[gnu::always_inline]] inline int32_t rate_inc(int rate, bool decreasing, bool exponential, bool top, int32_t level)
{
    const int shift = rate >> 2;
    int32_t inc = rate < 48 ? 0x8000 : (0x8000 >> (shift - 11));
    if (exponential && !decreasing && level >= 0x6000) {
        if (rate >= 44) inc >>= 2;
        else if (rate >= 40) inc = 0x4000;
    }
    // The top rate never steps; any other rate at least creeps.
    if (inc == 0 && !top) inc = 1;
    return inc;
}

// One sample of the envelope counter. Returns true (with *step) when a step
// is due.
[[gnu::always_inline]] inline bool tick(int32_t& counter, int rate, bool decreasing, bool exponential, bool top,
                                        int32_t level, int32_t* step_out)
{
    counter += rate_inc(rate, decreasing, exponential, top, level);
    if (!(counter & 0x8000)) return false;
    counter = 0;
    const int shift = rate >> 2;
    const int t = rate & 3;
    int32_t step = decreasing ? (t - 8) : (7 - t);
    if (rate < 44) step *= 1 << (11 - shift);
    if (exponential) {
        if (decreasing) {
            step = (level * step) >> 15;
        } else if (level >= 0x6000) {
            if (rate < 40) step >>= 2;
            else if (rate < 44) step >>= 1;
        }
    }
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

// The sample (counting from 1) at which a counter at `counter` that gains
// `inc` a sample reaches bit 15; kNever when it does not.
constexpr int32_t kNever = 0x7FFFFFFF;
inline int32_t samples_to_step(int32_t counter, int32_t inc)
{
    if (counter + inc >= 0x8000) return 1;
    if (inc <= 0) return kNever;
    // Rates give powers of two.
    if (!(inc & (inc - 1))) return (0x8000 - counter + inc - 1) >> __builtin_ctz((uint32_t)inc);
    return (0x8000 - counter + inc - 1) / inc;
}

// sweep_step over n samples in a row. Returns false when the level stays the
// same throughout (it is env.level); otherwise out[0..n) gets the level each
// sample reads, after its step. Between steps only the counter moves, and once
// a step leaves the level where it was (a sweep at its end) every later step
// does too.
inline bool sweep_run(SweepEnv& env, uint16_t reg, int n, int16_t* out)
{
    if (!(reg & 0x8000)) return false;
    const int rate = reg & 0x7F;
    const bool exponential = reg & 0x4000;
    const bool decreasing = reg & 0x2000;
    const bool negative = reg & 0x1000;
    int16_t level = env.level;
    int32_t counter = env.counter;
    bool varied = false;
    auto fill = [&](int from, int to) {
        if (varied)
            for (int i = from; i < to; ++i) out[i] = level;
    };
    int f = 0;
    while (f < n) {
        const int32_t h = clamp_level(negative ? -(int32_t)level : level);
        const int32_t inc = rate_inc(rate, decreasing, exponential, rate == 127, h);
        const int32_t k = samples_to_step(counter, inc);
        if (k > n - f) {
            counter += (n - f) * inc;
            fill(f, n);
            break;
        }
        counter += (k - 1) * inc;
        fill(f, f + k - 1);
        f += k - 1;
        int32_t step = 0;
        tick(counter, rate, decreasing, exponential, rate == 127, h, &step);
        const int32_t nh = clamp_level(h + step);
        const int16_t next = (int16_t)(negative ? -nh : nh);
        if (next == level) {
            counter = (n - f - 1) % samples_to_step(0, inc) * inc;
            fill(f, n);
            break;
        }
        if (!varied) {
            varied = true;
            fill(0, f);
        }
        level = next;
        out[f++] = level;
    }
    env.level = level;
    env.counter = counter;
    return varied;
}

// One sample of an ADSR envelope held in (phase, level, counter). Returns
// false when the voice ends (release reached level 0).
[[gnu::always_inline]] inline bool adsr_step(uint8_t& phase, int32_t& level, int32_t& counter, uint16_t adsr1,
                                             uint16_t adsr2)
{
    int32_t step;
    switch (phase) {
    case 0: {
        if (level != 0x7FFF) {
            const int rate = (adsr1 >> 8) & 0x7F;
            if (tick(counter, rate, false, adsr1 & 0x8000, rate == 127, level, &step)) {
                level += step;
                if (level > 0x7FFF) level = 0x7FFF;
            }
            return true;
        }
        phase = 1;
        [[fallthrough]];
    }
    case 1: {
        const int rate = ((adsr1 >> 4) & 0xF) * 4;
        if (tick(counter, rate, true, true, false, level, &step)) {
            level += step;
            if (level < 0) level = 0;
            if ((uint32_t)level < (uint32_t)((adsr1 & 0xF) + 1) * 0x800) phase = 2;
        }
        return true;
    }
    case 2: {
        const int rate = (adsr2 >> 6) & 0x7F;
        const bool decreasing = adsr2 & 0x4000;
        if (tick(counter, rate, decreasing, adsr2 & 0x8000, rate == 127, level, &step))
            level = clamp_level(level + step);
        return true;
    }
    case 3: {
        const int shift = adsr2 & 0x1F;
        if (tick(counter, shift * 4, true, adsr2 & 0x20, shift == 31, level, &step)) {
            level += step;
            if (level < 0) level = 0;
        }
        return level != 0;
    }
    default: return true;
    }
}

// A falling ADSR phase (decay, a decreasing sustain, release) steps once a
// fixed period, from a counter at 0, by a step that depends only on the
// level. False for any other phase and for rates that never step.
struct Falling {
    int32_t period;  // samples from one step to the next
    int32_t step;    // linear step, or the factor of an exponential one
    bool exponential;
};
inline bool falling_phase(uint8_t phase, uint16_t adsr1, uint16_t adsr2, Falling* out)
{
    int rate;
    bool exponential;
    switch (phase) {
    case 1:
        rate = ((adsr1 >> 4) & 0xF) * 4;
        exponential = true;
        break;
    case 2:
        rate = (adsr2 >> 6) & 0x7F;
        exponential = adsr2 & 0x8000;
        if (!(adsr2 & 0x4000) || rate == 127) return false;
        break;
    case 3:
        rate = (adsr2 & 0x1F) * 4;
        exponential = adsr2 & 0x20;
        if ((adsr2 & 0x1F) == 31) return false;
        break;
    default: return false;
    }
    out->period = samples_to_step(0, rate_inc(rate, true, exponential, false, 0));
    int32_t step = (rate & 3) - 8;
    if (rate < 44) step *= 1 << (11 - (rate >> 2));
    out->step = step;
    out->exponential = exponential;
    return true;
}

// The counter increment adsr_step adds this sample, and whether the sample
// needs adsr_step itself even when the counter does not reach bit 15 (attack
// at the top switches to decay; release at 0 ends the voice).
[[gnu::always_inline]] inline int32_t adsr_inc(uint8_t phase, int32_t level, uint16_t adsr1, uint16_t adsr2)
{
    switch (phase) {
    case 0: {
        const int rate = (adsr1 >> 8) & 0x7F;
        return rate_inc(rate, false, adsr1 & 0x8000, rate == 127, level);
    }
    case 1: return rate_inc(((adsr1 >> 4) & 0xF) * 4, true, true, false, level);
    case 2: {
        const int rate = (adsr2 >> 6) & 0x7F;
        return rate_inc(rate, adsr2 & 0x4000, adsr2 & 0x8000, rate == 127, level);
    }
    case 3: return rate_inc((adsr2 & 0x1F) * 4, true, adsr2 & 0x20, (adsr2 & 0x1F) == 31, level);
    default: return 0;
    }
}

inline bool adsr_needs_step(uint8_t phase, int32_t level)
{
    return (phase == 0 && level == 0x7FFF) || (phase == 3 && level == 0);
}

inline bool adsr_step(SpuVoice& v, uint16_t adsr1, uint16_t adsr2)
{
    int32_t level = v.adsr_level;
    const bool alive = adsr_step(v.adsr_phase, level, v.adsr_counter, adsr1, adsr2);
    v.adsr_level = (int16_t)level;
    return alive;
}

}  // namespace spu_env
