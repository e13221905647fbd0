// The voice engine and the per-sample mix: block fetch and ADPCM decode,
// Gaussian interpolation, ADSR, pitch, volumes, CD input, capture, noise,
// reverb and the main volume, in the console's order.
#include <algorithm>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "devices/spu/audio_trace.h"
#include "devices/spu/spu_envelope.h"
#include "devices/spu/spu_internal.h"

namespace {

constexpr int kFilterF0[5] = {0, 60, 115, 98, 122};
constexpr int kFilterF1[5] = {0, 0, -52, -55, -60};

// Dry voice sums of the current call for audio-trace tap 3.
int16_t s_dry[SPU_RENDER_MAX_TAP_FRAMES * 2];

inline int32_t clamp16(int32_t v) { return std::min(std::max(v, -0x8000), 0x7FFF); }

inline void store16(uint32_t a, int16_t value)
{
    spu_irq_check(a, 1);
    a &= 0x7FFFF;
    g_spu_ram[a] = (uint8_t)value;
    g_spu_ram[(a + 1) & 0x7FFFF] = (uint8_t)((uint16_t)value >> 8);
}

// Loop events of a voice-major pass are held and logged in sample order.
struct HeldEvent {
    uint32_t key;  // frame << 5 | voice
    uint32_t address;
    uint8_t kind;
};
constexpr int kHeldEvents = 8192;
HeldEvent s_held[kHeldEvents];
int s_held_count = 0;
bool s_hold_events = false;
int s_event_frame = 0;

void log_loop_event(uint8_t kind, uint32_t voice, uint32_t address)
{
    if (s_hold_events && s_held_count < kHeldEvents) {
        s_held[s_held_count++] = HeldEvent{((uint32_t)s_event_frame << 5) | voice, address, kind};
        return;
    }
    spu_event_log(kind, (uint8_t)voice, address);
}

void fetch_block(SpuVoice& v, uint32_t voice)
{
    if (v.flags & 1) {
        v.cur_addr = v.rep_addr & 0x7FFFF;
        log_loop_event((v.flags & 2) ? SPU_EV_LOOP_REPEAT : SPU_EV_LOOP_END, voice, v.cur_addr);
        if (!(v.flags & 2)) {
            v.adsr_phase = 3;
            v.adsr_level = 0;
            v.adsr_counter = 0;
        }
    }
    const uint32_t a = v.cur_addr >= 0x7FFF1 ? 0 : v.cur_addr;
    spu_irq_check(a, 15);
    const uint8_t* b = g_spu_ram + a;
    int shift = b[0] & 0xF;
    if (shift > 11) shift = 12;
    const int filter = b[0] > 79 ? 0 : (b[0] >> 4);
    const uint8_t flags = b[1];
    const int f0 = kFilterF0[filter], f1 = kFilterF1[filter];

    v.smp[0] = v.smp[28];
    v.smp[1] = v.smp[29];
    v.smp[2] = v.smp[30];
    int32_t h0 = v.hist[0], h1 = v.hist[1];
    int16_t* dst = v.smp + 3;
    if (filter == 0) {
        for (int i = 0; i < 14; ++i) {
            const int32_t byte = b[2 + i];
            dst[2 * i] = (int16_t)((int32_t)((uint32_t)byte << 28) >> 28 << 12 >> shift);
            dst[2 * i + 1] = (int16_t)((int32_t)((uint32_t)byte << 24) >> 28 << 12 >> shift);
        }
        h0 = dst[27];
        h1 = dst[26];
    } else {
        for (int i = 0; i < 14; ++i) {
            const uint32_t byte = b[2 + i];
            for (int k = 0; k < 2; ++k) {
                const int32_t t = (int32_t)(byte << (28 - 4 * k)) >> 28;
                const int32_t s = clamp16(((t * 4096) >> shift) + ((f0 * h0 + f1 * h1 + 32) >> 6));
                h1 = h0;
                h0 = s;
                dst[2 * i + k] = (int16_t)s;
            }
        }
    }
    v.hist[0] = (int16_t)h0;
    v.hist[1] = (int16_t)h1;

    if (flags & 4) {
        v.rep_addr = a;
        g_spu.regs[voice * 8 + SPU_R_REPEAT] = (uint16_t)(a / 8);
    }
    v.flags = flags;
    v.sample_idx = 0;
    v.cur_addr = (a + 16) & 0x7FFFF;
    if (flags & 1) g_spu.endx_latch |= 1u << voice;
}

// The four weights of each interpolation index, oldest sample first:
// g[0xFF - i], g[0x1FF - i], g[0x100 + i], g[i].
struct GaussWeights {
    alignas(8) int16_t w[256][4];
    GaussWeights()
    {
        for (int i = 0; i < 256; ++i) {
            w[i][0] = spu_gauss_table[0xFF - i];
            w[i][1] = spu_gauss_table[0x1FF - i];
            w[i][2] = spu_gauss_table[0x100 + i];
            w[i][3] = spu_gauss_table[i];
        }
    }
};
const GaussWeights s_gauss;

// s[0] oldest .. s[3] newest; one shift over the whole sum. The products and
// their sum fit 32 bits (the weights are at most 22,963), so the pairwise
// multiply-add gives the same result as the plain sum.
inline int32_t gauss4(const int16_t* s, uint32_t pitch_counter)
{
    const int16_t* w = s_gauss.w[(pitch_counter >> 4) & 0xFF];
#if defined(__SSE2__)
    __m128i x;
    __m128i y;
    std::memcpy(&x, s, 8);
    std::memcpy(&y, w, 8);
    x = _mm_cvtsi64_si128(_mm_cvtsi128_si64(x));
    y = _mm_cvtsi64_si128(_mm_cvtsi128_si64(y));
    const __m128i p = _mm_madd_epi16(x, y);
    return (_mm_cvtsi128_si32(p) + _mm_cvtsi128_si32(_mm_srli_si128(p, 4))) >> 15;
#else
    return (w[0] * s[0] + w[1] * s[1] + w[2] * s[2] + w[3] * s[3]) >> 15;
#endif
}

inline int32_t interpolate(const SpuVoice& v) { return gauss4(v.smp + v.sample_idx, v.pitch_counter); }

inline void pitch_step(SpuVoice& v, uint16_t pitch)
{
    v.pitch_counter += pitch & 0x3FFF;
    uint32_t units = v.pitch_counter >> 12;
    const uint32_t room = 28 - (uint32_t)v.sample_idx;
    if (units > room) units = room;
    v.pitch_counter -= units << 12;
    v.sample_idx += (int32_t)units;
}

void record_voice_tap(SpuShadowVoiceTap& tap, const SpuVoice& v)
{
    const int n = v.sample_idx;
    const int16_t* blk = v.smp + 3;
    tap.s[0] = blk[(n > 1 ? n : 1) - 1];
    tap.s[1] = blk[n];
    tap.s[2] = blk[(n < 26 ? n : 26) + 1];
    tap.s[3] = blk[(n < 25 ? n : 25) + 2];
    tap.pos = (float)v.pitch_counter * (1.0f / 4096.0f);
    tap.level = (uint16_t)v.adsr_level;
    tap.valid = 1;
}

// What one render call keeps constant, and its running statistics.
struct MixCtx {
    uint16_t ctrl;
    uint32_t noise_mask, reverb_mask;
    int32_t cd_vol_l, cd_vol_r;
    int noise_step;
    int32_t noise_reload;
    uint64_t sweep_bits;  // voice volume registers in sweep mode, bit 2 v + side
    uint32_t active;
    int tap_frames;  // frames of the call that go to the dry tap
    int tap_base;    // frame of the call at which this chunk starts
    uint32_t peak;
    uint64_t nonzero;
};

MixCtx make_ctx(int count)
{
    const uint16_t* regs = g_spu.regs;
    MixCtx c{};
    c.ctrl = regs[SPU_R_CTRL];
    c.noise_mask = regs[SPU_R_NOISE_LO] | ((uint32_t)regs[SPU_R_NOISE_HI] << 16);
    c.reverb_mask = regs[SPU_R_REVERB_LO] | ((uint32_t)regs[SPU_R_REVERB_HI] << 16);
    c.cd_vol_l = (int16_t)regs[SPU_R_CD_VOL_L];
    c.cd_vol_r = (int16_t)regs[SPU_R_CD_VOL_R];
    c.noise_step = 4 + ((c.ctrl >> 8) & 3);
    c.noise_reload = 0x20000 >> ((c.ctrl >> 10) & 0xF);
    for (uint32_t v = 0; v < SPU_VOICE_COUNT; ++v) {
        if (regs[v * 8 + SPU_R_VOL_L] & 0x8000) c.sweep_bits |= 1ull << (2 * v);
        if (regs[v * 8 + SPU_R_VOL_R] & 0x8000) c.sweep_bits |= 2ull << (2 * v);
        if (g_spu.voices[v].active) c.active |= 1u << v;
    }
    c.tap_frames = count < SPU_RENDER_MAX_TAP_FRAMES ? count : SPU_RENDER_MAX_TAP_FRAMES;
    return c;
}

inline void noise_step(const MixCtx& c)
{
    g_spu.noise_timer -= c.noise_step;
    if (g_spu.noise_timer < 0) {
        const uint16_t n = g_spu.noise_lfsr;
        const uint16_t in = ((n >> 15) ^ (n >> 12) ^ (n >> 11) ^ (n >> 10) ^ 1) & 1;
        g_spu.noise_lfsr = (uint16_t)((n << 1) | in);
        g_spu.noise_timer += c.noise_reload;
        if (g_spu.noise_timer < 0) g_spu.noise_timer += c.noise_reload;
    }
}

// Everything of one enabled sample after the voices (the noise has stepped):
// CD input, capture, reverb, the main volume and the statistics.
inline void frame_tail(MixCtx& c, int16_t* out, int f, int32_t dry_l, int32_t dry_r, int32_t rin_l,
                       int32_t rin_r, int32_t cap1, int32_t cap3, int32_t main_l, int32_t main_r)
{
    int16_t cd_l, cd_r;
    spu_cd_fifo_pop(&cd_l, &cd_r);
    const int32_t cdv_l = (cd_l * c.cd_vol_l) >> 15, cdv_r = (cd_r * c.cd_vol_r) >> 15;
    constexpr uint16_t kCdReverb = SPU_CTRL_CD_ENABLE | SPU_CTRL_CD_REVERB;
    if ((c.ctrl & kCdReverb) == kCdReverb) {
        rin_l += cdv_l;
        rin_r += cdv_r;
    }

    const uint32_t cp = g_spu.capture_pos;
    store16(cp + 0x000, cd_l);
    store16(cp + 0x400, cd_r);
    store16(cp + 0x800, (int16_t)cap1);
    store16(cp + 0xC00, (int16_t)cap3);
    g_spu.capture_pos = (cp + 2) & 0x3FF;

    int32_t rev_l, rev_r;
    spu_reverb_sample(rin_l, rin_r, &rev_l, &rev_r);

    const int32_t cd_dry_l = (c.ctrl & SPU_CTRL_CD_ENABLE) ? cdv_l : 0;
    const int32_t cd_dry_r = (c.ctrl & SPU_CTRL_CD_ENABLE) ? cdv_r : 0;
    int32_t ol = (clamp16(rev_l + dry_l + cd_dry_l) * main_l) >> 15;
    int32_t orr = (clamp16(rev_r + dry_r + cd_dry_r) * main_r) >> 15;
    // Only -0x8000 x -0x8000 reaches past the top; there is no lower cap.
    if (ol > 0x7FFF) ol = 0x7FFF;
    if (orr > 0x7FFF) orr = 0x7FFF;
    out[2 * f] = (int16_t)ol;
    out[2 * f + 1] = (int16_t)orr;
    if (ol | orr) c.nonzero++;
    const uint32_t al = (uint32_t)(ol < 0 ? -ol : ol), ar = (uint32_t)(orr < 0 ? -orr : orr);
    if (al > c.peak) c.peak = al;
    if (ar > c.peak) c.peak = ar;
    const int tf = c.tap_base + f;
    if (tf < c.tap_frames) {
        s_dry[2 * tf] = (int16_t)clamp16(dry_l);
        s_dry[2 * tf + 1] = (int16_t)clamp16(dry_r);
    }
}

// Reads the main volumes of this sample, then steps their sweeps.
inline void main_volumes(int32_t* l, int32_t* r)
{
    const uint16_t* regs = g_spu.regs;
    *l = spu_volume_of(regs[SPU_R_MAIN_L], g_spu.sweep_main[0]);
    *r = spu_volume_of(regs[SPU_R_MAIN_R], g_spu.sweep_main[1]);
    spu_env::sweep_step(g_spu.sweep_main[0], regs[SPU_R_MAIN_L]);
    spu_env::sweep_step(g_spu.sweep_main[1], regs[SPU_R_MAIN_R]);
}

// Sample by sample, every voice in turn: the console's order, needed while an
// interrupt can fire (the first matching access wins) and for the shadow taps.
template <bool kShadow>
void render_sample_major(MixCtx& c, int16_t* out, int count, bool voice_stage)
{
    const uint16_t* const regs = g_spu.regs;
    SpuShadowTapFrame* taps = kShadow ? spu_shadow_tap_frames() : nullptr;
    for (int f = 0; f < count; ++f) {
        SpuShadowTapFrame* tap = (kShadow && f < c.tap_frames) ? &taps[f] : nullptr;
        int32_t main_l, main_r;
        main_volumes(&main_l, &main_r);
        int32_t dry_l = 0, dry_r = 0, rin_l = 0, rin_r = 0;
        int32_t cap1 = 0, cap3 = 0;
        if (voice_stage) {
            for (uint64_t m = c.sweep_bits; m; m &= m - 1) {
                const int bit = __builtin_ctzll(m);
                const uint32_t v = (uint32_t)bit >> 1, side = (uint32_t)bit & 1;
                spu_env::sweep_step(g_spu.sweep_voice[v][side], regs[v * 8 + side]);
            }
            for (uint32_t m = c.active; m; m &= m - 1) {
                const uint32_t vi = (uint32_t)__builtin_ctz(m);
                SpuVoice& v = g_spu.voices[vi];
                const uint16_t* vr = &regs[vi * 8];
                if (v.sample_idx >= 28) fetch_block(v, vi);
                const int32_t raw =
                    (c.noise_mask >> vi) & 1 ? (int32_t)(int16_t)g_spu.noise_lfsr : interpolate(v);
                if (kShadow && tap) record_voice_tap(tap->voice[vi], v);
                const int32_t level = v.adsr_level;
                if (!spu_env::adsr_step(v, vr[SPU_R_ADSR1], vr[SPU_R_ADSR2])) {
                    v.active = 0;
                    c.active &= ~(1u << vi);
                }
                pitch_step(v, vr[SPU_R_PITCH]);
                const int32_t o = clamp16((raw * level) >> 15);
                const int32_t pl = (o * spu_volume_of(vr[SPU_R_VOL_L], g_spu.sweep_voice[vi][0])) >> 15;
                const int32_t pr = (o * spu_volume_of(vr[SPU_R_VOL_R], g_spu.sweep_voice[vi][1])) >> 15;
                dry_l += pl;
                dry_r += pr;
                if ((c.reverb_mask >> vi) & 1) {
                    rin_l += pl;
                    rin_r += pr;
                }
                if (vi == 1) cap1 = o;
                else if (vi == 3) cap3 = o;
            }
            if (kShadow && tap) {
                for (uint32_t vi = 0; vi < SPU_VOICE_COUNT; ++vi) {
                    tap->voice[vi].vol_l = (int16_t)(spu_volume_of(regs[vi * 8], g_spu.sweep_voice[vi][0]) / 2);
                    tap->voice[vi].vol_r =
                        (int16_t)(spu_volume_of(regs[vi * 8 + 1], g_spu.sweep_voice[vi][1]) / 2);
                }
            }
        }
        noise_step(c);
        frame_tail(c, out, f, dry_l, dry_r, rin_l, rin_r, cap1, cap3, main_l, main_r);
        if (kShadow && tap) {
            tap->main_l = (int16_t)(main_l / 2);
            tap->main_r = (int16_t)(main_r / 2);
            tap->enabled = 1;
            spu_shadow_tap_set_count((uint32_t)f + 1);
        }
    }
}

// Voice by voice over a chunk, then the per-sample tail. The same result as
// the sample-major order as long as no voice reads sound RAM that the chunk
// writes (capture buffers, the reverb work area) and no interrupt can fire;
// loop events are held and logged in sample order.
// Chunks small enough for the mix buffers to stay in the first-level cache.
constexpr int kChunk = 256;
int32_t s_mix[4][kChunk];  // dry L, dry R, reverb in L, reverb in R
int32_t s_cap[2][kChunk];  // voice 1 and voice 3 outputs
int16_t s_noise[kChunk];   // the noise level each sample's voices see

bool voice_major_safe(const MixCtx& c, int count)
{
    const uint16_t ctrl = c.ctrl;
    if ((ctrl & SPU_CTRL_IRQ_ENABLE) && !g_spu.irq_flag) return false;
    // Sound RAM that this chunk writes: capture buffers, and the reverb work
    // area while its writes are on. At most 4 samples per output sample are
    // consumed, so a voice's fetches stay within this reach of where it is
    // and of its repeat address.
    const uint32_t reach = 16 * ((uint32_t)count * 4 / 28 + 2);
    const uint32_t top = (ctrl & SPU_CTRL_REVERB_MASTER) ? (uint32_t)g_spu.regs[SPU_R_REV_START] * 8 : 0x7FFF0;
    for (uint32_t m = c.active; m; m &= m - 1) {
        const SpuVoice& v = g_spu.voices[__builtin_ctz(m)];
        for (const uint32_t a : {v.cur_addr, v.rep_addr})
            if (a < 0x1000 || a + reach >= top) return false;
    }
    return true;
}

// One active voice over a chunk; the loop is specialised for what the voice
// uses so that its state stays in registers. Returns the frames it played
// (fewer than n when it ended).
struct VoiceRun {
    SpuVoice* v;
    uint32_t vi;
    uint16_t adsr1, adsr2, pitch, reg_l, reg_r;
    int32_t fixed_l, fixed_r;
    SweepEnv env_l, env_r;
    int32_t* cap;
};

template <bool kNoise, bool kReverb, bool kSweep, bool kCap>
int run_voice(VoiceRun& r, int n)
{
    SpuVoice& v = *r.v;
    const uint16_t adsr1 = r.adsr1, adsr2 = r.adsr2;
    const uint32_t pitch = r.pitch;
    const int32_t fixed_l = r.fixed_l, fixed_r = r.fixed_r;
    int32_t* const cap = r.cap;
    int32_t* const dry_l = s_mix[0];
    int32_t* const dry_r = s_mix[1];
    int32_t* const rev_l = s_mix[2];
    int32_t* const rev_r = s_mix[3];
    int32_t idx = v.sample_idx;
    uint32_t counter = v.pitch_counter;
    int32_t level = v.adsr_level;
    int32_t env_counter = v.adsr_counter;
    uint8_t phase = v.adsr_phase;
    // The envelope's usual sample only advances its counter: while the sum
    // stays below bit 15 nothing else happens. A sample that needs the full
    // step anyway gets an increment that forces it.
    auto fast_inc = [&] {
        return spu_env::adsr_needs_step(phase, level) ? 0x8000 : spu_env::adsr_inc(phase, level, adsr1, adsr2);
    };
    int32_t env_inc = fast_inc();
    bool alive = true;
    int f = 0;
    while (f < n) {
        if (kSweep) {
            spu_env::sweep_step(r.env_l, r.reg_l);
            spu_env::sweep_step(r.env_r, r.reg_r);
        }
        if (idx >= 28) {
            v.sample_idx = idx;
            v.adsr_level = (int16_t)level;
            v.adsr_counter = env_counter;
            v.adsr_phase = phase;
            s_event_frame = f;
            fetch_block(v, r.vi);
            idx = 0;
            level = v.adsr_level;
            env_counter = v.adsr_counter;
            phase = v.adsr_phase;
            env_inc = fast_inc();
        }
        const int32_t raw = kNoise ? (int32_t)s_noise[f] : gauss4(v.smp + idx, counter);
        const int32_t o = clamp16((raw * level) >> 15);
        if (env_counter + env_inc < 0x8000) {
            env_counter += env_inc;
        } else {
            alive = spu_env::adsr_step(phase, level, env_counter, adsr1, adsr2);
            env_inc = fast_inc();
        }
        counter += pitch;
        const uint32_t units = std::min(counter >> 12, 28 - (uint32_t)idx);
        counter -= units << 12;
        idx += (int32_t)units;
        const int32_t pl = (o * (kSweep ? spu_volume_of(r.reg_l, r.env_l) : fixed_l)) >> 15;
        const int32_t pr = (o * (kSweep ? spu_volume_of(r.reg_r, r.env_r) : fixed_r)) >> 15;
        dry_l[f] += pl;
        dry_r[f] += pr;
        if (kReverb) {
            rev_l[f] += pl;
            rev_r[f] += pr;
        }
        if (kCap) cap[f] = o;
        ++f;
        if (!alive) break;
    }
    v.sample_idx = idx;
    v.pitch_counter = counter;
    v.adsr_level = (int16_t)level;
    v.adsr_counter = env_counter;
    v.adsr_phase = phase;
    if (!alive) v.active = 0;
    return f;
}

typedef int (*RunVoiceFn)(VoiceRun&, int);
template <int kBits>
constexpr RunVoiceFn run_voice_for()
{
    return run_voice<(kBits & 1) != 0, (kBits & 2) != 0, (kBits & 4) != 0, (kBits & 8) != 0>;
}
constexpr RunVoiceFn kRunVoice[16] = {
    run_voice_for<0>(),  run_voice_for<1>(),  run_voice_for<2>(),  run_voice_for<3>(),
    run_voice_for<4>(),  run_voice_for<5>(),  run_voice_for<6>(),  run_voice_for<7>(),
    run_voice_for<8>(),  run_voice_for<9>(),  run_voice_for<10>(), run_voice_for<11>(),
    run_voice_for<12>(), run_voice_for<13>(), run_voice_for<14>(), run_voice_for<15>(),
};

void voice_pass(const MixCtx& c, uint32_t vi, int n)
{
    const uint16_t* vr = &g_spu.regs[vi * 8];
    VoiceRun r;
    r.v = &g_spu.voices[vi];
    r.vi = vi;
    r.reg_l = vr[SPU_R_VOL_L];
    r.reg_r = vr[SPU_R_VOL_R];
    r.env_l = g_spu.sweep_voice[vi][0];
    r.env_r = g_spu.sweep_voice[vi][1];
    const bool sweep = (r.reg_l | r.reg_r) & 0x8000;
    int f = 0;
    if ((c.active >> vi) & 1) {
        r.adsr1 = vr[SPU_R_ADSR1];
        r.adsr2 = vr[SPU_R_ADSR2];
        r.pitch = vr[SPU_R_PITCH] & 0x3FFF;
        r.fixed_l = (int16_t)(uint16_t)(r.reg_l << 1);
        r.fixed_r = (int16_t)(uint16_t)(r.reg_r << 1);
        r.cap = vi == 1 ? s_cap[0] : (vi == 3 ? s_cap[1] : nullptr);
        const int kind = ((c.noise_mask >> vi) & 1) | (((c.reverb_mask >> vi) & 1) << 1) | (sweep ? 4 : 0) |
                         (r.cap ? 8 : 0);
        f = kRunVoice[kind](r, n);
    }
    // Sweeps step for every voice, playing or not.
    if (sweep)
        for (; f < n; ++f) {
            spu_env::sweep_step(r.env_l, r.reg_l);
            spu_env::sweep_step(r.env_r, r.reg_r);
        }
    g_spu.sweep_voice[vi][0] = r.env_l;
    g_spu.sweep_voice[vi][1] = r.env_r;
}

void render_voice_major(MixCtx& c, int16_t* out, int count, bool voice_stage)
{
    std::memset(s_mix, 0, sizeof(int32_t) * 4 * kChunk);
    std::memset(s_cap, 0, sizeof(int32_t) * 2 * kChunk);
    if (voice_stage) {
        if (c.noise_mask & c.active) {
            // The noise the voices see; the generator itself steps below, per sample.
            const uint16_t lfsr = g_spu.noise_lfsr;
            const int32_t timer = g_spu.noise_timer;
            for (int f = 0; f < count; ++f) {
                s_noise[f] = (int16_t)g_spu.noise_lfsr;
                noise_step(c);
            }
            g_spu.noise_lfsr = lfsr;
            g_spu.noise_timer = timer;
        }
        s_hold_events = true;
        s_held_count = 0;
        for (uint32_t vi = 0; vi < SPU_VOICE_COUNT; ++vi) voice_pass(c, vi, count);
        s_hold_events = false;
        std::sort(s_held, s_held + s_held_count,
                  [](const HeldEvent& a, const HeldEvent& b) { return a.key < b.key; });
        for (int i = 0; i < s_held_count; ++i)
            spu_event_log(s_held[i].kind, (uint8_t)(s_held[i].key & 31), s_held[i].address);
    }
    for (int f = 0; f < count; ++f) {
        int32_t main_l, main_r;
        main_volumes(&main_l, &main_r);
        noise_step(c);
        frame_tail(c, out, f, s_mix[0][f], s_mix[1][f], s_mix[2][f], s_mix[3][f], s_cap[0][f], s_cap[1][f],
                   main_l, main_r);
    }
}

}  // namespace

extern "C" void spu_render(int16_t* out, int count)
{
    if (!out || count < 1) return;
    const bool shadow = spu_shadow_enabled();
    if (shadow) spu_shadow_clear_taps();
    MixCtx c = make_ctx(count);
    const bool enabled = c.ctrl & SPU_CTRL_ENABLE;
    if (!enabled) {
        // Silence, and nothing advances.
        std::memset(out, 0, (size_t)count * 4);
        if (shadow) {
            SpuShadowTapFrame* taps = spu_shadow_tap_frames();
            const int32_t main_l = spu_volume_of(g_spu.regs[SPU_R_MAIN_L], g_spu.sweep_main[0]);
            const int32_t main_r = spu_volume_of(g_spu.regs[SPU_R_MAIN_R], g_spu.sweep_main[1]);
            for (int f = 0; f < c.tap_frames; ++f) {
                taps[f].main_l = (int16_t)(main_l / 2);
                taps[f].main_r = (int16_t)(main_r / 2);
                taps[f].enabled = 0;
            }
            spu_shadow_tap_set_count((uint32_t)c.tap_frames);
        }
    } else if (shadow) {
        // The shadow taps every sample, so the idle shortcut is not taken.
        render_sample_major<true>(c, out, count, true);
    } else {
        const bool voice_stage = c.active != 0;
        for (int done = 0; done < count;) {
            const int n = count - done < kChunk ? count - done : kChunk;
            MixCtx part = c;
            part.tap_base = done;
            if (voice_stage && voice_major_safe(part, n)) render_voice_major(part, out + 2 * done, n, true);
            else render_sample_major<false>(part, out + 2 * done, n, voice_stage);
            c.peak = part.peak > c.peak ? part.peak : c.peak;
            c.nonzero = part.nonzero;
            c.active = part.active;
            done += n;
            // Voices that ended in this chunk drop out of the next.
            for (uint32_t v = 0; v < SPU_VOICE_COUNT; ++v)
                if (!g_spu.voices[v].active) c.active &= ~(1u << v);
        }
        audio_trace_pcm(AUDIO_TAP_DRY, s_dry, c.tap_frames);
    }
    if (shadow && enabled) audio_trace_pcm(AUDIO_TAP_DRY, s_dry, c.tap_frames);
    g_spu.nonzero_frames += c.nonzero;
    g_spu.last_peak = c.peak;
    if (c.peak > g_spu.peak) g_spu.peak = c.peak;
    g_spu.render_frames += (uint64_t)count;
    spu_shadow_process(out, count);
    audio_trace_pcm(AUDIO_TAP_SPU_OUT, out, count);
}
