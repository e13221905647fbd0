// The voice engine and the per-sample mix: block fetch and ADPCM decode,
// Gaussian interpolation, ADSR, pitch, volumes, CD input, capture, noise,
// reverb and the main volume, in the console's order.
#include <cstring>

#include "devices/spu/audio_trace.h"
#include "devices/spu/spu_envelope.h"
#include "devices/spu/spu_internal.h"

namespace {

constexpr int kFilterF0[5] = {0, 60, 115, 98, 122};
constexpr int kFilterF1[5] = {0, 0, -52, -55, -60};

// Dry voice sums of the current call for audio-trace tap 3.
int16_t s_dry[SPU_RENDER_MAX_TAP_FRAMES * 2];

inline int32_t clamp16(int32_t v) { return v < -0x8000 ? -0x8000 : (v > 0x7FFF ? 0x7FFF : v); }

inline void store16(uint32_t a, int16_t value)
{
    spu_irq_check(a, 1);
    a &= 0x7FFFF;
    g_spu_ram[a] = (uint8_t)value;
    g_spu_ram[(a + 1) & 0x7FFFF] = (uint8_t)((uint16_t)value >> 8);
}

void fetch_block(SpuVoice& v, uint32_t voice)
{
    if (v.flags & 1) {
        v.cur_addr = v.rep_addr & 0x7FFFF;
        spu_event_log((v.flags & 2) ? SPU_EV_LOOP_REPEAT : SPU_EV_LOOP_END, (uint8_t)voice, v.cur_addr);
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
    for (int i = 0; i < 28; ++i) {
        const int nib = (b[2 + (i >> 1)] >> ((i & 1) * 4)) & 0xF;
        const int32_t t = (int32_t)(nib << 28) >> 28;
        const int32_t s = clamp16(((t * 4096) >> shift) + ((f0 * h0 + f1 * h1 + 32) >> 6));
        h1 = h0;
        h0 = s;
        v.smp[3 + i] = (int16_t)s;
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

inline int32_t interpolate(const SpuVoice& v)
{
    const int i = (v.pitch_counter >> 4) & 0xFF;
    const int16_t* s = v.smp + v.sample_idx;  // s[0] oldest .. s[3] newest
    const int16_t* g = spu_gauss_table;
    return (g[0xFF - i] * s[0] + g[0x1FF - i] * s[1] + g[0x100 + i] * s[2] + g[i] * s[3]) >> 15;
}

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

template <bool kShadow>
void render_frames(int16_t* out, int count, bool voice_stage)
{
    uint16_t* const regs = g_spu.regs;
    const uint16_t ctrl = regs[SPU_R_CTRL];
    const bool enabled = ctrl & SPU_CTRL_ENABLE;
    const uint32_t noise_mask = regs[SPU_R_NOISE_LO] | ((uint32_t)regs[SPU_R_NOISE_HI] << 16);
    const uint32_t reverb_mask = regs[SPU_R_REVERB_LO] | ((uint32_t)regs[SPU_R_REVERB_HI] << 16);
    const int32_t cd_vol_l = (int16_t)regs[SPU_R_CD_VOL_L], cd_vol_r = (int16_t)regs[SPU_R_CD_VOL_R];
    const int noise_step = 4 + ((ctrl >> 8) & 3);
    const int32_t noise_reload = 0x20000 >> ((ctrl >> 10) & 0xF);
    uint64_t sweep_bits = 0;  // voice volume registers in sweep mode, bit 2 v + side
    for (uint32_t v = 0; v < SPU_VOICE_COUNT; ++v) {
        if (regs[v * 8 + SPU_R_VOL_L] & 0x8000) sweep_bits |= 1ull << (2 * v);
        if (regs[v * 8 + SPU_R_VOL_R] & 0x8000) sweep_bits |= 2ull << (2 * v);
    }
    uint32_t active = 0;
    for (uint32_t v = 0; v < SPU_VOICE_COUNT; ++v)
        if (g_spu.voices[v].active) active |= 1u << v;

    SpuShadowTapFrame* taps = kShadow ? spu_shadow_tap_frames() : nullptr;
    const int tap_frames = count < SPU_RENDER_MAX_TAP_FRAMES ? count : SPU_RENDER_MAX_TAP_FRAMES;
    uint32_t peak = 0;
    uint64_t nonzero = 0;

    for (int f = 0; f < count; ++f) {
        const int32_t main_l = spu_volume_of(regs[SPU_R_MAIN_L], g_spu.sweep_main[0]);
        const int32_t main_r = spu_volume_of(regs[SPU_R_MAIN_R], g_spu.sweep_main[1]);
        SpuShadowTapFrame* tap = (kShadow && f < tap_frames) ? &taps[f] : nullptr;
        if (!enabled) {
            out[2 * f] = 0;
            out[2 * f + 1] = 0;
            if (kShadow && tap) {
                tap->main_l = (int16_t)(main_l / 2);
                tap->main_r = (int16_t)(main_r / 2);
                tap->enabled = 0;
                spu_shadow_tap_set_count((uint32_t)f + 1);
            }
            continue;
        }
        spu_env::sweep_step(g_spu.sweep_main[0], regs[SPU_R_MAIN_L]);
        spu_env::sweep_step(g_spu.sweep_main[1], regs[SPU_R_MAIN_R]);

        int32_t dry_l = 0, dry_r = 0, rin_l = 0, rin_r = 0;
        int32_t cap1 = 0, cap3 = 0;
        if (voice_stage) {
            for (uint64_t m = sweep_bits; m; m &= m - 1) {
                const int bit = __builtin_ctzll(m);
                const uint32_t v = (uint32_t)bit >> 1, side = (uint32_t)bit & 1;
                spu_env::sweep_step(g_spu.sweep_voice[v][side], regs[v * 8 + side]);
            }
            for (uint32_t m = active; m; m &= m - 1) {
                const uint32_t vi = (uint32_t)__builtin_ctz(m);
                SpuVoice& v = g_spu.voices[vi];
                const uint16_t* vr = &regs[vi * 8];
                if (v.sample_idx >= 28) fetch_block(v, vi);
                const int32_t raw =
                    (noise_mask >> vi) & 1 ? (int32_t)(int16_t)g_spu.noise_lfsr : interpolate(v);
                if (kShadow && tap) record_voice_tap(tap->voice[vi], v);
                const int32_t level = v.adsr_level;
                if (!spu_env::adsr_step(v, vr[SPU_R_ADSR1], vr[SPU_R_ADSR2])) {
                    v.active = 0;
                    active &= ~(1u << vi);
                }
                pitch_step(v, vr[SPU_R_PITCH]);
                const int32_t o = clamp16((raw * level) >> 15);
                const int32_t vl = spu_volume_of(vr[SPU_R_VOL_L], g_spu.sweep_voice[vi][0]);
                const int32_t vrt = spu_volume_of(vr[SPU_R_VOL_R], g_spu.sweep_voice[vi][1]);
                const int32_t pl = (o * vl) >> 15, pr = (o * vrt) >> 15;
                dry_l += pl;
                dry_r += pr;
                if ((reverb_mask >> vi) & 1) {
                    rin_l += pl;
                    rin_r += pr;
                }
                if (vi == 1) cap1 = o;
                else if (vi == 3) cap3 = o;
            }
            if (kShadow && tap) {
                for (uint32_t vi = 0; vi < SPU_VOICE_COUNT; ++vi) {
                    tap->voice[vi].vol_l =
                        (int16_t)(spu_volume_of(regs[vi * 8], g_spu.sweep_voice[vi][0]) / 2);
                    tap->voice[vi].vol_r =
                        (int16_t)(spu_volume_of(regs[vi * 8 + 1], g_spu.sweep_voice[vi][1]) / 2);
                }
            }
        }

        int16_t cd_l, cd_r;
        spu_cd_fifo_pop(&cd_l, &cd_r);
        const int32_t cdv_l = (cd_l * cd_vol_l) >> 15, cdv_r = (cd_r * cd_vol_r) >> 15;
        if ((ctrl & (SPU_CTRL_CD_ENABLE | SPU_CTRL_CD_REVERB)) == (SPU_CTRL_CD_ENABLE | SPU_CTRL_CD_REVERB)) {
            rin_l += cdv_l;
            rin_r += cdv_r;
        }

        const uint32_t cp = g_spu.capture_pos;
        store16(cp + 0x000, cd_l);
        store16(cp + 0x400, cd_r);
        store16(cp + 0x800, (int16_t)cap1);
        store16(cp + 0xC00, (int16_t)cap3);
        g_spu.capture_pos = (cp + 2) & 0x3FF;

        g_spu.noise_timer -= noise_step;
        if (g_spu.noise_timer < 0) {
            const uint16_t n = g_spu.noise_lfsr;
            const uint16_t in = ((n >> 15) ^ (n >> 12) ^ (n >> 11) ^ (n >> 10) ^ 1) & 1;
            g_spu.noise_lfsr = (uint16_t)((n << 1) | in);
            g_spu.noise_timer += noise_reload;
            if (g_spu.noise_timer < 0) g_spu.noise_timer += noise_reload;
        }

        int32_t rev_l, rev_r;
        spu_reverb_sample(rin_l, rin_r, &rev_l, &rev_r);

        const int32_t cd_dry_l = (ctrl & SPU_CTRL_CD_ENABLE) ? cdv_l : 0;
        const int32_t cd_dry_r = (ctrl & SPU_CTRL_CD_ENABLE) ? cdv_r : 0;
        int32_t ol = (clamp16(rev_l + dry_l + cd_dry_l) * main_l) >> 15;
        int32_t orr = (clamp16(rev_r + dry_r + cd_dry_r) * main_r) >> 15;
        if (ol > 0x7FFF) ol = 0x7FFF;
        if (orr > 0x7FFF) orr = 0x7FFF;
        out[2 * f] = (int16_t)ol;
        out[2 * f + 1] = (int16_t)orr;
        if (ol | orr) nonzero++;
        const uint32_t al = (uint32_t)(ol < 0 ? -ol : ol), ar = (uint32_t)(orr < 0 ? -orr : orr);
        if (al > peak) peak = al;
        if (ar > peak) peak = ar;

        if (f < tap_frames) {
            s_dry[2 * f] = (int16_t)clamp16(dry_l);
            s_dry[2 * f + 1] = (int16_t)clamp16(dry_r);
        }
        if (kShadow && tap) {
            tap->main_l = (int16_t)(main_l / 2);
            tap->main_r = (int16_t)(main_r / 2);
            tap->enabled = 1;
            spu_shadow_tap_set_count((uint32_t)f + 1);
        }
    }
    g_spu.nonzero_frames += nonzero;
    g_spu.last_peak = peak;
    if (peak > g_spu.peak) g_spu.peak = peak;
    if (enabled) audio_trace_pcm(AUDIO_TAP_DRY, s_dry, tap_frames);
}

}  // namespace

extern "C" void spu_render(int16_t* out, int count)
{
    if (!out || count < 1) return;
    const bool shadow = spu_shadow_enabled();
    bool any_active = false;
    for (uint32_t v = 0; v < SPU_VOICE_COUNT && !any_active; ++v) any_active = g_spu.voices[v].active;
    if (shadow) {
        spu_shadow_clear_taps();
        render_frames<true>(out, count, true);
    } else {
        render_frames<false>(out, count, any_active);
    }
    g_spu.render_frames += (uint64_t)count;
    spu_shadow_process(out, count);
    audio_trace_pcm(AUDIO_TAP_SPU_OUT, out, count);
}
