// The voice engine and the per-sample mix: block fetch and ADPCM decode,
// Gaussian interpolation, ADSR, pitch, volumes, CD input, capture, noise,
// reverb and the main volume, in the console's order.
#include <algorithm>
#include <cstring>
#if defined(__SSE2__)
#include <immintrin.h>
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

// What a fetch does after the decode: loop start, flags, the next address.
inline void finish_fetch(SpuVoice& v, uint32_t voice, uint32_t a, uint8_t flags)
{
    if (flags & 4) {
        v.rep_addr = a;
        g_spu.regs[voice * 8 + SPU_R_REPEAT] = (uint16_t)(a / 8);
    }
    v.flags = flags;
    v.sample_idx = 0;
    v.cur_addr = (a + 16) & 0x7FFFF;
    if (flags & 1) g_spu.endx_latch |= 1u << voice;
}

// The next block of a voice. pre, when not null, holds the samples of the
// block at pre_addr decoded ahead (with the history the voice has now); they
// stand in for decoding when that is the block fetched. Returns whether they did.
[[gnu::target_clones("default", "arch=x86-64-v3")]] bool fetch_block(SpuVoice& v, uint32_t voice,
                                                                   const int16_t* pre = nullptr,
                                                                   uint32_t pre_addr = 0)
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
    if (pre && pre_addr == a) {
        std::memcpy(v.smp + 3, pre, 28 * sizeof(int16_t));
        v.hist[0] = pre[27];
        v.hist[1] = pre[26];
        finish_fetch(v, voice, a, flags);
        return true;
    }
    // The 28 nibbles, low one of each byte first, as t x 4096 >> shift.
    alignas(16) int16_t base[32];
#if defined(__SSE2__)
    {
        const __m128i bytes = _mm_srli_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(b)), 2);
        const __m128i mask = _mm_set1_epi8(0x0F);
        const __m128i lo = _mm_and_si128(bytes, mask), hi = _mm_and_si128(_mm_srli_epi16(bytes, 4), mask);
        const __m128i n0 = _mm_unpacklo_epi8(lo, hi), n1 = _mm_unpackhi_epi8(lo, hi);
        const __m128i sh = _mm_cvtsi32_si128(shift);
        // A nibble in the top four bits of a halfword is t x 4096.
        auto expand = [&](__m128i nib, bool high) {
            const __m128i w = high ? _mm_unpackhi_epi8(_mm_setzero_si128(), nib)
                                   : _mm_unpacklo_epi8(_mm_setzero_si128(), nib);
            return _mm_sra_epi16(_mm_slli_epi16(w, 4), sh);
        };
        auto* out = reinterpret_cast<__m128i*>(base);
        out[0] = expand(n0, false);
        out[1] = expand(n0, true);
        out[2] = expand(n1, false);
        out[3] = expand(n1, true);
    }
#else
    for (int i = 0; i < 14; ++i) {
        const int32_t byte = b[2 + i];
        base[2 * i] = (int16_t)((int32_t)((uint32_t)byte << 28) >> 28 << 12 >> shift);
        base[2 * i + 1] = (int16_t)((int32_t)((uint32_t)byte << 24) >> 28 << 12 >> shift);
    }
#endif
    int32_t h0 = v.hist[0], h1 = v.hist[1];
    int16_t* dst = v.smp + 3;
    if (filter == 0) {
        std::memcpy(dst, base, 28 * sizeof(int16_t));
        h0 = dst[27];
        h1 = dst[26];
    } else {
        // base + (f0 h0 + f1 h1 + 32) >> 6 as one shift: the bias is
        // base x 64 + 32. Two samples a turn keep the history in registers.
        alignas(16) int32_t bias[28];
#if defined(__SSE2__)
        const __m128i* in = reinterpret_cast<const __m128i*>(base);
        __m128i* b32 = reinterpret_cast<__m128i*>(bias);
        const __m128i zero = _mm_setzero_si128(), half = _mm_set1_epi32(32);
        for (int k = 0; k < 4; ++k) {
            // (x << 16) >> 10 = x x 64
            b32[2 * k] = _mm_add_epi32(_mm_srai_epi32(_mm_unpacklo_epi16(zero, in[k]), 10), half);
            if (k < 3) b32[2 * k + 1] = _mm_add_epi32(_mm_srai_epi32(_mm_unpackhi_epi16(zero, in[k]), 10), half);
        }
#else
        for (int i = 0; i < 28; ++i) bias[i] = base[i] * 64 + 32;
#endif
        auto clamp = [](int32_t x) {
            if (__builtin_expect((uint32_t)(x + 0x8000) > 0xFFFF, 0)) x = x < 0 ? -0x8000 : 0x7FFF;
            return x;
        };
        for (int i = 0; i < 28; i += 2) {
            // The newer sample's product last: it is the one that waits.
            const int32_t s0 = clamp((f1 * h1 + bias[i] + f0 * h0) >> 6);
            const int32_t s1 = clamp((f1 * h0 + bias[i + 1] + f0 * s0) >> 6);
            dst[i] = (int16_t)s0;
            dst[i + 1] = (int16_t)s1;
            h1 = s0;
            h0 = s1;
        }
    }
    v.hist[0] = (int16_t)h0;
    v.hist[1] = (int16_t)h1;
    finish_fetch(v, voice, a, flags);
    return false;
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

constexpr uint32_t kBlockEnd = 28u << 12;

// n interpolated samples from position pos (12 fractional bits) on, pitch
// apart, over a row of samples. A value stays within 16 bits: the weights of
// a position sum to less than 1.0.
[[gnu::always_inline]] inline void interpolate_span(const int16_t* smp, uint32_t pos, uint32_t pitch, int n,
                                                    int16_t* out)
{
    int j = 0;
#if defined(__SSE2__)
    auto pair = [&](uint32_t a, uint32_t b, __m128i& x, __m128i& w) {
        x = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(smp + (a >> 12)));
        x = _mm_castpd_si128(_mm_loadh_pd(_mm_castsi128_pd(x), reinterpret_cast<const double*>(smp + (b >> 12))));
        w = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(s_gauss.w[(a >> 4) & 0xFF]));
        w = _mm_castpd_si128(
            _mm_loadh_pd(_mm_castsi128_pd(w), reinterpret_cast<const double*>(s_gauss.w[(b >> 4) & 0xFF])));
    };
    for (; j + 4 <= n; j += 4) {
        __m128i x0, w0, x1, w1;
        pair(pos, pos + pitch, x0, w0);
        pair(pos + 2 * pitch, pos + 3 * pitch, x1, w1);
        pos += 4 * pitch;
        const __m128 p = _mm_castsi128_ps(_mm_madd_epi16(x0, w0));  // a01 a23 b01 b23
        const __m128 q = _mm_castsi128_ps(_mm_madd_epi16(x1, w1));  // c01 c23 d01 d23
        const __m128i even = _mm_castps_si128(_mm_shuffle_ps(p, q, _MM_SHUFFLE(2, 0, 2, 0)));
        const __m128i odd = _mm_castps_si128(_mm_shuffle_ps(p, q, _MM_SHUFFLE(3, 1, 3, 1)));
        const __m128i raw = _mm_srai_epi32(_mm_add_epi32(even, odd), 15);
        _mm_storel_epi64(reinterpret_cast<__m128i*>(out + j), _mm_packs_epi32(raw, raw));
    }
#endif
    for (; j < n; ++j, pos += pitch) out[j] = (int16_t)gauss4(smp + (pos >> 12), pos);
}

// Up to n interpolated samples of one block from position pos on; stops after
// the sample that uses up the block. Returns the samples made, with pos moved
// past them.
[[gnu::always_inline]] inline int interpolate_run(const int16_t* smp, uint32_t& pos_io, uint32_t pitch, int n,
                                                  int16_t* out)
{
    const uint32_t pos = pos_io;
    if (pos >= kBlockEnd) return 0;
    int m = n;
    if (pitch) {
        const uint32_t fit = (kBlockEnd - 1 - pos) / pitch + 1;
        if (fit < (uint32_t)m) m = (int)fit;
    }
    interpolate_span(smp, pos, pitch, m, out);
    pos_io = pos + (uint32_t)m * pitch;
    return m;
}

// The same for a noise voice: the position steps, the noise plays.
inline int noise_run(const int16_t* noise, uint32_t& pos_io, uint32_t pitch, int n, int16_t* out)
{
    uint32_t pos = pos_io;
    int j = 0;
    for (; j < n && pos < kBlockEnd; ++j, pos += pitch) out[j] = noise[j];
    pos_io = pos;
    return j;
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
// Voice sums: voices outside the reverb (L, R), voices into it (L, R). The dry
// sum is the two together.
alignas(16) int32_t s_mix[4][kChunk];
alignas(16) int16_t s_cap[2][kChunk];   // voice 1 and voice 3 outputs
alignas(16) int16_t s_noise[kChunk];    // the noise level each sample's voices see
alignas(16) int16_t s_voice[kChunk];    // one voice's output, zero past its end
alignas(16) int16_t s_vol[2][kChunk];   // one voice's volumes while they sweep

// Blocks decoded ahead for each voice of a chunk, in the order it will fetch
// them (at most 4 samples a sample over kChunk samples, and one to spare):
// s_run[v] holds the voice's current block with its three samples of history
// (as in SpuVoice::smp), then those blocks, so that the samples of the whole
// chunk lie in one row. Block k (from 0) decoded ahead starts at 31 + 28 k.
constexpr int kPreBlocks = kChunk * 4 / 28 + 3;
alignas(64) int16_t s_run[SPU_VOICE_COUNT][31 + 28 * kPreBlocks + 9];
uint32_t s_pre_addr[SPU_VOICE_COUNT][kPreBlocks];
uint8_t s_pre_count[SPU_VOICE_COUNT], s_pre_next[SPU_VOICE_COUNT];
int8_t s_pre_last[SPU_VOICE_COUNT];  // the block whose fetch ends the voice, or -1

inline const int16_t* pre_block(uint32_t vi, int k) { return s_run[vi] + 31 + 28 * k; }
bool s_decode_ahead = true;

// The blocks each active voice fetches over the next n samples, worked out
// from its position and pitch and the flags on the way, decoded together.
// A voice whose envelope ends early leaves some unused.
void predecode(const MixCtx& c, int n)
{
    std::memset(s_pre_count, 0, sizeof s_pre_count);
    std::memset(s_pre_next, 0, sizeof s_pre_next);
    std::memset(s_pre_last, -1, sizeof s_pre_last);
    if (!s_decode_ahead) return;
    SpuBlockRun runs[SPU_VOICE_COUNT];
    int nr = 0;
    for (uint32_t m = c.active; m; m &= m - 1) {
        const uint32_t vi = (uint32_t)__builtin_ctz(m);
        const SpuVoice& v = g_spu.voices[vi];
        const uint32_t pitch = g_spu.regs[vi * 8 + SPU_R_PITCH] & 0x3FFF;
        // A fetch comes each time the position passes a block's end; it moves
        // by the pitch each sample, whatever a fetch keeps over.
        const uint64_t end = ((uint64_t)v.sample_idx << 12) + v.pitch_counter + (uint64_t)(n - 1) * pitch;
        const int want = (int)std::min<uint64_t>(end / kBlockEnd, kPreBlocks);
        uint32_t cur = v.cur_addr, rep = v.rep_addr;
        uint8_t flags = v.flags;
        int k = 0;
        while (k < want) {
            bool last = false;
            if (flags & 1) {
                cur = rep & 0x7FFFF;
                last = !(flags & 2);
            }
            const uint32_t a = cur >= 0x7FFF1 ? 0 : cur;
            s_pre_addr[vi][k++] = a;
            flags = g_spu_ram[a + 1];
            if (flags & 4) rep = a;
            cur = (a + 16) & 0x7FFFF;
            if (last) {
                s_pre_last[vi] = (int8_t)(k - 1);
                break;
            }
        }
        if (!k) continue;
        s_pre_count[vi] = (uint8_t)k;
        std::memcpy(s_run[vi], v.smp, sizeof v.smp);
        runs[nr++] = SpuBlockRun{s_pre_addr[vi], k, v.hist[0], v.hist[1], s_run[vi] + 31};
    }
    if (!spu_adpcm_decode_runs(runs, nr)) std::memset(s_pre_count, 0, sizeof s_pre_count);
}

bool irq_can_fire(const MixCtx& c) { return (c.ctrl & SPU_CTRL_IRQ_ENABLE) && !g_spu.irq_flag; }

// The chunk's tail may run stage by stage (capture, then reverb, then the
// mix): the reverb work area lies above the capture buffers, or the reverb's
// reads cannot matter.
bool stage_tail_ok() { return (uint32_t)g_spu.regs[SPU_R_REV_START] * 8 >= 0x1000 || spu_reverb_silent(); }

bool voice_major_safe(const MixCtx& c, int count)
{
    const uint16_t ctrl = c.ctrl;
    if (irq_can_fire(c)) return false;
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

// n copies of x at p; the buffer has room for a whole vector past the end.
inline void fill16(int16_t* p, int n, int16_t x)
{
#if defined(__SSE2__)
    const __m128i v = _mm_set1_epi16(x);
    for (int i = 0; i < n; i += 8) _mm_storeu_si128(reinterpret_cast<__m128i*>(p + i), v);
#else
    std::fill_n(p, n, x);
#endif
}

// An ADSR envelope held in locals.
struct Envelope {
    uint8_t phase;
    int32_t level, counter;
};

// The envelope over n samples: levels[f] is the level sample f plays at (read
// before its step). Between two steps only the counter moves. Returns the
// samples it lasts; *ended when a release ended with the last of them.
[[gnu::always_inline]] inline int envelope_run(Envelope& e, uint16_t adsr1, uint16_t adsr2, int n, int16_t* levels,
                                               bool* ended)
{
    *ended = false;
    int f = 0;
    while (f < n) {
        // A sample that needs the full step anyway gets an increment that forces it.
        const int32_t inc = spu_env::adsr_needs_step(e.phase, e.level)
                                ? 0x8000
                                : spu_env::adsr_inc(e.phase, e.level, adsr1, adsr2);
        const int32_t k = spu_env::samples_to_step(e.counter, inc);
        if (k > n - f) {
            fill16(levels + f, n - f, (int16_t)e.level);
            e.counter += (n - f) * inc;
            return n;
        }
        fill16(levels + f, k, (int16_t)e.level);
        e.counter += (k - 1) * inc;
        f += k;
        if (!spu_env::adsr_step(e.phase, e.level, e.counter, adsr1, adsr2)) {
            *ended = true;
            return f;
        }
        // A falling phase: whole periods in a row, each ending with its step.
        spu_env::Falling fall;
        if (e.counter || !spu_env::falling_phase(e.phase, adsr1, adsr2, &fall)) continue;
        const uint32_t sustain = (uint32_t)((adsr1 & 0xF) + 1) * 0x800;
        while (fall.period <= n - f) {
            fill16(levels + f, fall.period, (int16_t)e.level);
            f += fall.period;
            e.level += fall.exponential ? (e.level * fall.step) >> 15 : fall.step;
            if (e.level < 0) e.level = 0;
            if (e.phase == 1 && (uint32_t)e.level < sustain) {
                e.phase = 2;
                break;
            }
            if (e.phase == 3 && e.level == 0) {
                *ended = true;
                return f;
            }
        }
    }
    return n;
}

// The output: each sample times its level (within 16 bits, no clamping).
[[gnu::always_inline]] inline void apply_levels(int16_t* out, const int16_t* levels, int played)
{
    int f = 0;
#if defined(__SSE2__)
    for (; f + 8 <= played; f += 8) {
        const __m128i x = _mm_load_si128(reinterpret_cast<const __m128i*>(out + f));
        const __m128i l = _mm_load_si128(reinterpret_cast<const __m128i*>(levels + f));
        const __m128i lo = _mm_mullo_epi16(x, l), hi = _mm_mulhi_epi16(x, l);
        _mm_store_si128(reinterpret_cast<__m128i*>(out + f),
                        _mm_packs_epi32(_mm_srai_epi32(_mm_unpacklo_epi16(lo, hi), 15),
                                        _mm_srai_epi32(_mm_unpackhi_epi16(lo, hi), 15)));
    }
#endif
    for (; f < played; ++f) out[f] = (int16_t)((out[f] * levels[f]) >> 15);
}

#if defined(__x86_64__)
// apply_levels sixteen samples at a time.
[[gnu::target("avx2")]] void apply_levels_avx2(int16_t* out, const int16_t* levels, int played)
{
    int f = 0;
    for (; f + 16 <= played; f += 16) {
        const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(out + f));
        const __m256i l = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(levels + f));
        const __m256i lo = _mm256_mullo_epi16(x, l), hi = _mm256_mulhi_epi16(x, l);
        // The packs undo the unpacks' lane order.
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + f),
                            _mm256_packs_epi32(_mm256_srai_epi32(_mm256_unpacklo_epi16(lo, hi), 15),
                                               _mm256_srai_epi32(_mm256_unpackhi_epi16(lo, hi), 15)));
    }
    apply_levels(out + f, levels + f, played - f);
}
#endif

// The fetch of a voice's next block with its samples decoded ahead, block k
// of the plan. False when the voice turned out to fetch another block (which
// it then decoded itself): the plan no longer holds.
[[gnu::always_inline]] inline bool fetch_ahead(SpuVoice& v, uint32_t vi, int k)
{
    const uint32_t a = v.cur_addr >= 0x7FFF1 ? 0 : v.cur_addr;
    const int16_t* pre = pre_block(vi, k);
    if (!(v.flags & 1) && a == s_pre_addr[vi][k]) {
        // The usual fetch, inline: no loop end, and in this order no
        // interrupt can fire.
        std::memcpy(v.smp, v.smp + 28, 3 * sizeof(int16_t));
        std::memcpy(v.smp + 3, pre, 28 * sizeof(int16_t));
        v.hist[0] = pre[27];
        v.hist[1] = pre[26];
        finish_fetch(v, vi, a, g_spu_ram[a + 1]);
        return true;
    }
    return fetch_block(v, vi, pre, s_pre_addr[vi][k]);
}

// A voice over the chunk when every block it fetches was decoded ahead: the
// position runs on through the row of samples (a block's end is 28 samples
// on), the fetches take effect at their samples, and the sample right after
// a fetch, which reads at the new block's start whatever the position holds
// beyond it, is put right afterwards. False (nothing done) when the chunk is
// not covered or the voice's position is not one the hardware steps into.
template <bool kNoise>
[[gnu::always_inline]] inline bool play_row(SpuVoice& v, uint32_t vi, uint32_t pitch, uint16_t adsr1, uint16_t adsr2,
                                            Envelope& env, int& played, bool& ended, int16_t* levels, int16_t* out)
{
    const int avail = s_pre_count[vi];
    if (!avail) return false;
    const bool fetch_due = v.sample_idx == 28;
    if (v.sample_idx > 28 || v.pitch_counter >= (fetch_due ? 0x8000u : 0x1000u)) return false;
    const uint32_t g0 = ((uint32_t)v.sample_idx << 12) + v.pitch_counter;
    int at[kPreBlocks];  // the sample of each fetch
    int fetches = 0, limit = played;
    bool stops = false;
    for (;;) {
        const uint32_t start = (uint32_t)(fetches + 1) * kBlockEnd;
        int f;
        if (start <= g0) f = 0;
        else if (!pitch) break;
        else f = (int)((start - g0 + pitch - 1) / pitch);
        if (f >= limit) break;
        if (fetches == avail) return false;
        at[fetches++] = f;
        if (fetches - 1 == s_pre_last[vi]) {
            // This fetch releases the envelope at level 0: the voice ends
            // with this sample.
            limit = f + 1;
            stops = true;
            break;
        }
    }
    if (stops) {
        levels[limit - 1] = 0;
        env = Envelope{3, 0, 0};
        spu_env::adsr_step(env.phase, env.level, env.counter, adsr1, adsr2);
        ended = true;
    }
    // The plan follows the fetches' own rules from the same state, so every
    // fetch takes its block. Only the last block's samples need to reach the
    // voice; the other fetches keep just their flags and addresses.
    const int16_t* row = s_run[vi];
    for (int k = 0; k < fetches; ++k) {
        s_event_frame = at[k];
        const uint32_t a = v.cur_addr >= 0x7FFF1 ? 0 : v.cur_addr;
        if (!(v.flags & 1) && a == s_pre_addr[vi][k]) finish_fetch(v, vi, a, g_spu_ram[a + 1]);
        else fetch_block(v, vi, pre_block(vi, k), s_pre_addr[vi][k]);
    }
    if (fetches) {
        const int16_t* last = row + 28 * fetches;
        std::memcpy(v.smp, last, sizeof v.smp);
        v.hist[0] = last[30];
        v.hist[1] = last[29];
    }
    s_pre_next[vi] = (uint8_t)fetches;

    if (kNoise) {
        std::memcpy(out, s_noise, (size_t)limit * sizeof(int16_t));
    } else {
        interpolate_span(row, g0, pitch, limit, out);
        for (int k = 0; k < fetches; ++k) {
            const uint32_t pos = g0 + (uint32_t)at[k] * pitch;
            if (pos - (uint32_t)(k + 1) * kBlockEnd >= 0x1000) out[at[k]] = (int16_t)gauss4(row + 28 * (k + 1), pos);
        }
    }
    const uint32_t rest = g0 + (uint32_t)limit * pitch - (uint32_t)fetches * kBlockEnd;
    if (rest >= kBlockEnd) {
        // The position stops at the block's end and keeps the rest.
        v.sample_idx = 28;
        v.pitch_counter = rest - kBlockEnd;
    } else {
        v.sample_idx = (int32_t)(rest >> 12);
        v.pitch_counter = rest & 0xFFF;
    }
    played = limit;
    v.adsr_phase = env.phase;
    v.adsr_level = (int16_t)env.level;
    v.adsr_counter = env.counter;
    if (ended) v.active = 0;
    return true;
}

// One active voice over n samples into out[]: the envelope first, then block
// fetches and interpolation (or the noise) with the pitch, then the two
// multiplied. A loop end without repeat silences the voice at its fetch and
// ends it there. Returns the samples it played (fewer than n when it ended).
template <bool kNoise>
[[gnu::always_inline]] inline int play_voice(SpuVoice& v, uint32_t vi, int n, int16_t* out)
{
    const uint16_t* vr = &g_spu.regs[vi * 8];
    const uint16_t adsr1 = vr[SPU_R_ADSR1], adsr2 = vr[SPU_R_ADSR2];
    const uint32_t pitch = vr[SPU_R_PITCH] & 0x3FFF;
    alignas(16) static int16_t levels[kChunk + 8];
    Envelope env{v.adsr_phase, v.adsr_level, v.adsr_counter};
    bool ended;
    int played = envelope_run(env, adsr1, adsr2, n, levels, &ended);
    if (play_row<kNoise>(v, vi, pitch, adsr1, adsr2, env, played, ended, levels, out)) {
        // Blocks are decoded ahead only where the vector unit for this is there.
#if defined(__x86_64__)
        apply_levels_avx2(out, levels, played);
#else
        apply_levels(out, levels, played);
#endif
        return played;
    }

    int32_t idx = v.sample_idx;
    uint32_t counter = v.pitch_counter;
    int limit = played;
    for (int f = 0; f < limit;) {
        if (idx >= 28) {
            if ((v.flags & 3) == 1) {
                // This fetch releases the envelope at level 0: the voice ends
                // with this sample.
                limit = f + 1;
                levels[f] = 0;
                env = Envelope{3, 0, 0};
                spu_env::adsr_step(env.phase, env.level, env.counter, adsr1, adsr2);
                ended = true;
            }
            v.sample_idx = idx;
            v.pitch_counter = counter;
            s_event_frame = f;
            const int k = s_pre_next[vi];
            if (k >= s_pre_count[vi]) fetch_block(v, vi);
            else if (fetch_ahead(v, vi, k)) s_pre_next[vi] = (uint8_t)(k + 1);
            else s_pre_count[vi] = 0;  // off the plan: the blocks decoded ahead no longer follow
            idx = 0;
        }
        if (counter >= 0x1000) {
            // Right after a fetch the position may hold more than a sample:
            // this one still reads at the block's start.
            out[f] = kNoise ? s_noise[f] : (int16_t)gauss4(v.smp + idx, counter);
            counter += pitch;
            const uint32_t units = std::min(counter >> 12, 28 - (uint32_t)idx);
            counter -= units << 12;
            idx += (int32_t)units;
            ++f;
            continue;
        }
        uint32_t pos = ((uint32_t)idx << 12) + counter;
        f += kNoise ? noise_run(s_noise + f, pos, pitch, limit - f, out + f)
                    : interpolate_run(v.smp, pos, pitch, limit - f, out + f);
        idx = (int32_t)(pos >> 12);
        counter = pos & 0xFFF;
        if (idx > 28) {
            // The position stops at the block's end and keeps the rest.
            counter += (uint32_t)(idx - 28) << 12;
            idx = 28;
        }
    }
    played = limit;
    v.sample_idx = idx;
    v.pitch_counter = counter;
    v.adsr_phase = env.phase;
    v.adsr_level = (int16_t)env.level;
    v.adsr_counter = env.counter;
    if (ended) v.active = 0;

    apply_levels(out, levels, played);
    return played;
}

// acc_l[f] += (o[f] vol_l) >> 15 and acc_r likewise over n samples (a
// multiple of 8); a null volume array means the fixed volume.
[[gnu::always_inline]] inline void mix_voice(const int16_t* o, int n, const int16_t* vols_l, const int16_t* vols_r, int16_t fixed_l,
               int16_t fixed_r, int32_t* acc_l, int32_t* acc_r)
{
#if defined(__SSE2__)
    const __m128i fl = _mm_set1_epi16(fixed_l), fr = _mm_set1_epi16(fixed_r);
    for (int f = 0; f < n; f += 8) {
        const __m128i x = _mm_load_si128(reinterpret_cast<const __m128i*>(o + f));
        const __m128i vl = vols_l ? _mm_load_si128(reinterpret_cast<const __m128i*>(vols_l + f)) : fl;
        const __m128i vr = vols_r ? _mm_load_si128(reinterpret_cast<const __m128i*>(vols_r + f)) : fr;
        const __m128i ll = _mm_mullo_epi16(x, vl), lh = _mm_mulhi_epi16(x, vl);
        const __m128i rl = _mm_mullo_epi16(x, vr), rh = _mm_mulhi_epi16(x, vr);
        __m128i* al = reinterpret_cast<__m128i*>(acc_l + f);
        __m128i* ar = reinterpret_cast<__m128i*>(acc_r + f);
        al[0] = _mm_add_epi32(al[0], _mm_srai_epi32(_mm_unpacklo_epi16(ll, lh), 15));
        al[1] = _mm_add_epi32(al[1], _mm_srai_epi32(_mm_unpackhi_epi16(ll, lh), 15));
        ar[0] = _mm_add_epi32(ar[0], _mm_srai_epi32(_mm_unpacklo_epi16(rl, rh), 15));
        ar[1] = _mm_add_epi32(ar[1], _mm_srai_epi32(_mm_unpackhi_epi16(rl, rh), 15));
    }
#else
    for (int f = 0; f < n; ++f) {
        acc_l[f] += (o[f] * (vols_l ? vols_l[f] : fixed_l)) >> 15;
        acc_r[f] += (o[f] * (vols_r ? vols_r[f] : fixed_r)) >> 15;
    }
#endif
}

#if defined(__x86_64__)
// Products of sixteen pairs over 15 bits, in order, added into acc[0..16).
[[gnu::target("avx2"), gnu::always_inline]] inline void add_products(__m256i x, __m256i v, int32_t* acc)
{
    const __m256i lo = _mm256_mullo_epi16(x, v), hi = _mm256_mulhi_epi16(x, v);
    const __m256i a = _mm256_unpacklo_epi16(lo, hi), b = _mm256_unpackhi_epi16(lo, hi);  // 0-3 8-11 | 4-7 12-15
    __m256i* d = reinterpret_cast<__m256i*>(acc);
    _mm256_storeu_si256(d, _mm256_add_epi32(_mm256_loadu_si256(d),
                                            _mm256_srai_epi32(_mm256_permute2x128_si256(a, b, 0x20), 15)));
    _mm256_storeu_si256(d + 1, _mm256_add_epi32(_mm256_loadu_si256(d + 1),
                                                _mm256_srai_epi32(_mm256_permute2x128_si256(a, b, 0x31), 15)));
}

// mix_voice sixteen samples at a time.
[[gnu::target("avx2")]] void mix_voice_avx2(const int16_t* o, int n, const int16_t* vols_l, const int16_t* vols_r,
                                            int16_t fixed_l, int16_t fixed_r, int32_t* acc_l, int32_t* acc_r)
{
    const __m256i fl = _mm256_set1_epi16(fixed_l), fr = _mm256_set1_epi16(fixed_r);
    int f = 0;
    for (; f + 16 <= n; f += 16) {
        const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(o + f));
        add_products(x, vols_l ? _mm256_loadu_si256(reinterpret_cast<const __m256i*>(vols_l + f)) : fl, acc_l + f);
        add_products(x, vols_r ? _mm256_loadu_si256(reinterpret_cast<const __m256i*>(vols_r + f)) : fr, acc_r + f);
    }
    if (f < n)
        mix_voice(o + f, n - f, vols_l ? vols_l + f : nullptr, vols_r ? vols_r + f : nullptr, fixed_l, fixed_r,
                  acc_l + f, acc_r + f);
}
const bool s_avx2 = __builtin_cpu_supports("avx2");
#endif

// One voice over a chunk: its sweeps step whether it plays or not.
[[gnu::target_clones("default", "arch=x86-64-v3")]] void voice_pass(const MixCtx& c, uint32_t vi, int n)
{
    const uint16_t* vr = &g_spu.regs[vi * 8];
    const uint16_t reg_l = vr[SPU_R_VOL_L], reg_r = vr[SPU_R_VOL_R];
    const bool swept_l = spu_env::sweep_run(g_spu.sweep_voice[vi][0], reg_l, n, s_vol[0]);
    const bool swept_r = spu_env::sweep_run(g_spu.sweep_voice[vi][1], reg_r, n, s_vol[1]);
    if (!((c.active >> vi) & 1)) return;
    SpuVoice& v = g_spu.voices[vi];
    const int played = (c.noise_mask >> vi) & 1 ? play_voice<true>(v, vi, n, s_voice) : play_voice<false>(v, vi, n, s_voice);
    const int padded = (played + 7) & ~7;
    for (int f = played; f < padded; ++f) s_voice[f] = 0;
    const int16_t fixed_l = spu_volume_of(reg_l, g_spu.sweep_voice[vi][0]);
    const int16_t fixed_r = spu_volume_of(reg_r, g_spu.sweep_voice[vi][1]);
    const int into = (c.reverb_mask >> vi) & 1 ? 2 : 0;
#if defined(__x86_64__)
    if (s_avx2) {
        mix_voice_avx2(s_voice, padded, swept_l ? s_vol[0] : nullptr, swept_r ? s_vol[1] : nullptr, fixed_l,
                       fixed_r, s_mix[into], s_mix[into + 1]);
    } else
#endif
    mix_voice(s_voice, padded, swept_l ? s_vol[0] : nullptr, swept_r ? s_vol[1] : nullptr, fixed_l, fixed_r,
              s_mix[into], s_mix[into + 1]);
    if (vi == 1 || vi == 3) std::memcpy(s_cap[vi >> 1], s_voice, (size_t)played * 2);
}

// The per-sample tail of a voice-by-voice chunk, one sample after the other
// (the reverb work area may hold the capture buffers).
void tail_by_sample(MixCtx& c, int16_t* out, int count)
{
    for (int f = 0; f < count; ++f) {
        int32_t main_l, main_r;
        main_volumes(&main_l, &main_r);
        frame_tail(c, out, f, s_mix[0][f] + s_mix[2][f], s_mix[1][f] + s_mix[3][f], s_mix[2][f], s_mix[3][f],
                   s_cap[0][f], s_cap[1][f], main_l, main_r);
    }
}

// The same over the whole chunk at once, stage by stage, while the reverb
// does not reach the capture buffers and no interrupt can fire.
void tail_by_stage(MixCtx& c, int16_t* out, int count)
{
    alignas(16) static int16_t cd[kChunk * 2];
    alignas(16) static int32_t cdv[2][kChunk], rin[2][kChunk], rev[2][kChunk];
    alignas(16) static int16_t mainv[2][kChunk];
    spu_cd_fifo_pop_run(cd, count);
    const bool cd_on = c.ctrl & SPU_CTRL_CD_ENABLE;
    const bool cd_rev = cd_on && (c.ctrl & SPU_CTRL_CD_REVERB);
    int f = 0;
#if defined(__SSE2__)
    {
        // (left, right) pairs times (volume, 0) and (0, volume).
        const __m128i vl = _mm_set1_epi32((uint16_t)c.cd_vol_l), vr = _mm_set1_epi32((int32_t)((uint32_t)c.cd_vol_r << 16));
        for (; f + 4 <= count; f += 4) {
            const __m128i x = _mm_load_si128(reinterpret_cast<const __m128i*>(cd + 2 * f));
            _mm_store_si128(reinterpret_cast<__m128i*>(cdv[0] + f), _mm_srai_epi32(_mm_madd_epi16(x, vl), 15));
            _mm_store_si128(reinterpret_cast<__m128i*>(cdv[1] + f), _mm_srai_epi32(_mm_madd_epi16(x, vr), 15));
        }
    }
#endif
    for (; f < count; ++f) {
        cdv[0][f] = (cd[2 * f] * c.cd_vol_l) >> 15;
        cdv[1][f] = (cd[2 * f + 1] * c.cd_vol_r) >> 15;
    }
    for (int f = 0; f < count; ++f) {
        rin[0][f] = s_mix[2][f] + (cd_rev ? cdv[0][f] : 0);
        rin[1][f] = s_mix[3][f] + (cd_rev ? cdv[1][f] : 0);
    }

    // Capture: CD left and right, voices 1 and 3, one halfword each a sample.
    uint32_t cp = g_spu.capture_pos;
    for (int f = 0; f < count;) {
        if (cp & 1) {
            store16(cp + 0x000, cd[2 * f]);
            store16(cp + 0x400, cd[2 * f + 1]);
            store16(cp + 0x800, s_cap[0][f]);
            store16(cp + 0xC00, s_cap[1][f]);
            cp = (cp + 2) & 0x3FF;
            ++f;
            continue;
        }
        const int run = std::min(count - f, (int)(0x400 - cp) / 2);
        uint8_t* ram = g_spu_ram + cp;
        for (int i = 0; i < run; ++i) {
            std::memcpy(ram + 2 * i, &cd[2 * (f + i)], 2);
            std::memcpy(ram + 0x400 + 2 * i, &cd[2 * (f + i) + 1], 2);
        }
        std::memcpy(ram + 0x800, &s_cap[0][f], (size_t)run * 2);
        std::memcpy(ram + 0xC00, &s_cap[1][f], (size_t)run * 2);
        cp = (cp + 2 * (uint32_t)run) & 0x3FF;
        f += run;
    }
    g_spu.capture_pos = cp;

    spu_reverb_run(rin[0], rin[1], rev[0], rev[1], count);

    const uint16_t* regs = g_spu.regs;
    if ((regs[SPU_R_MAIN_L] | regs[SPU_R_MAIN_R]) & 0x8000) {
        for (int f = 0; f < count; ++f) {
            int32_t l, r;
            main_volumes(&l, &r);
            mainv[0][f] = (int16_t)l;
            mainv[1][f] = (int16_t)r;
        }
    } else {
        int32_t l, r;
        main_volumes(&l, &r);  // no sweep: nothing steps
        std::fill_n(mainv[0], count, (int16_t)l);
        std::fill_n(mainv[1], count, (int16_t)r);
    }
    uint32_t peak = c.peak;
    uint64_t nonzero = c.nonzero;
    const int taps = std::max(0, std::min(count, c.tap_frames - c.tap_base));
    int16_t* const dry_tap = s_dry + 2 * c.tap_base;
    if (!cd_on) std::memset(cdv, 0, sizeof cdv);
    f = 0;
#if defined(__SSE2__)
    {
        __m128i hi = _mm_setzero_si128(), lo = _mm_setzero_si128();
        __m128i silent = _mm_setzero_si128();  // silent frames, by lane (at most 32 each)
        auto sum = [&](int side, int at) {
            const __m128i* m = reinterpret_cast<const __m128i*>(s_mix[side] + at);
            const __m128i* r = reinterpret_cast<const __m128i*>(s_mix[side + 2] + at);
            return _mm_add_epi32(m[0], r[0]);
        };
        auto load = [](const int32_t* p) { return _mm_load_si128(reinterpret_cast<const __m128i*>(p)); };
        for (; f + 8 <= count; f += 8) {
            __m128i dry[2], o[2];
            for (int side = 0; side < 2; ++side) {
                const __m128i d0 = sum(side, f), d1 = sum(side, f + 4);
                dry[side] = _mm_packs_epi32(d0, d1);
                // clamp16(reverb + dry + CD), times the main volume, over 15 bits.
                const __m128i x = _mm_packs_epi32(
                    _mm_add_epi32(_mm_add_epi32(load(rev[side] + f), d0), load(cdv[side] + f)),
                    _mm_add_epi32(_mm_add_epi32(load(rev[side] + f + 4), d1), load(cdv[side] + f + 4)));
                const __m128i v = _mm_load_si128(reinterpret_cast<const __m128i*>(mainv[side] + f));
                const __m128i pl = _mm_mullo_epi16(x, v), ph = _mm_mulhi_epi16(x, v);
                // Only -0x8000 x -0x8000 reaches past the top; the pack caps it.
                o[side] = _mm_packs_epi32(_mm_srai_epi32(_mm_unpacklo_epi16(pl, ph), 15),
                                          _mm_srai_epi32(_mm_unpackhi_epi16(pl, ph), 15));
            }
            __m128i* dst = reinterpret_cast<__m128i*>(out + 2 * f);
            _mm_storeu_si128(dst, _mm_unpacklo_epi16(o[0], o[1]));
            _mm_storeu_si128(dst + 1, _mm_unpackhi_epi16(o[0], o[1]));
            silent = _mm_sub_epi16(silent, _mm_cmpeq_epi16(_mm_or_si128(o[0], o[1]), _mm_setzero_si128()));
            hi = _mm_max_epi16(hi, _mm_max_epi16(o[0], o[1]));
            lo = _mm_min_epi16(lo, _mm_min_epi16(o[0], o[1]));
            if (f + 8 <= taps) {
                __m128i* t = reinterpret_cast<__m128i*>(dry_tap + 2 * f);
                _mm_storeu_si128(t, _mm_unpacklo_epi16(dry[0], dry[1]));
                _mm_storeu_si128(t + 1, _mm_unpackhi_epi16(dry[0], dry[1]));
            } else {
                for (int i = f; i < taps; ++i) {
                    dry_tap[2 * i] = (int16_t)clamp16(s_mix[0][i] + s_mix[2][i]);
                    dry_tap[2 * i + 1] = (int16_t)clamp16(s_mix[1][i] + s_mix[3][i]);
                }
            }
        }
        alignas(16) int16_t h[8], l[8], z[8];
        _mm_store_si128(reinterpret_cast<__m128i*>(h), hi);
        _mm_store_si128(reinterpret_cast<__m128i*>(l), lo);
        _mm_store_si128(reinterpret_cast<__m128i*>(z), silent);
        nonzero += (uint64_t)f;
        for (int i = 0; i < 8; ++i) {
            peak = std::max(peak, (uint32_t)std::max<int32_t>(h[i], -l[i]));
            nonzero -= (uint64_t)z[i];
        }
    }
#endif
    for (; f < count; ++f) {
        const int32_t dry_l = s_mix[0][f] + s_mix[2][f], dry_r = s_mix[1][f] + s_mix[3][f];
        int32_t ol = (clamp16(rev[0][f] + dry_l + cdv[0][f]) * mainv[0][f]) >> 15;
        int32_t orr = (clamp16(rev[1][f] + dry_r + cdv[1][f]) * mainv[1][f]) >> 15;
        // Only -0x8000 x -0x8000 reaches past the top; there is no lower cap.
        if (ol > 0x7FFF) ol = 0x7FFF;
        if (orr > 0x7FFF) orr = 0x7FFF;
        out[2 * f] = (int16_t)ol;
        out[2 * f + 1] = (int16_t)orr;
        nonzero += (ol | orr) != 0;
        const uint32_t al = (uint32_t)(ol < 0 ? -ol : ol), ar = (uint32_t)(orr < 0 ? -orr : orr);
        peak = std::max(peak, std::max(al, ar));
        if (f < taps) {
            dry_tap[2 * f] = (int16_t)clamp16(dry_l);
            dry_tap[2 * f + 1] = (int16_t)clamp16(dry_r);
        }
    }
    c.peak = peak;
    c.nonzero = nonzero;
}

void render_voice_major(MixCtx& c, int16_t* out, int count)
{
    std::memset(s_mix, 0, sizeof s_mix);
    std::memset(s_cap, 0, sizeof s_cap);
    // The noise the voices see; the generator steps once a sample.
    if (c.noise_mask & c.active) {
        for (int f = 0; f < count; ++f) {
            s_noise[f] = (int16_t)g_spu.noise_lfsr;
            noise_step(c);
        }
    } else {
        for (int f = 0; f < count; ++f) noise_step(c);
    }
    predecode(c, count);
    s_hold_events = true;
    s_held_count = 0;
    for (uint32_t vi = 0; vi < SPU_VOICE_COUNT; ++vi) voice_pass(c, vi, count);
    s_hold_events = false;
    std::sort(s_held, s_held + s_held_count, [](const HeldEvent& a, const HeldEvent& b) { return a.key < b.key; });
    for (int i = 0; i < s_held_count; ++i)
        spu_event_log(s_held[i].kind, (uint8_t)(s_held[i].key & 31), s_held[i].address);
    if (stage_tail_ok()) tail_by_stage(c, out, count);
    else tail_by_sample(c, out, count);
}

// A chunk without a playing voice, as render_sample_major<false> with no
// voice stage renders it: the noise steps once a sample (it only feeds
// voices), then the tail stage by stage. Only while no interrupt can fire
// and stage_tail_ok() holds.
void render_idle(MixCtx& c, int16_t* out, int count)
{
    std::memset(s_mix, 0, sizeof s_mix);
    std::memset(s_cap, 0, sizeof s_cap);
    for (int f = 0; f < count; ++f) noise_step(c);
    tail_by_stage(c, out, count);
}

}  // namespace

void spu_set_decode_ahead(int on) { s_decode_ahead = on != 0; }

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
            if (voice_stage && voice_major_safe(part, n)) render_voice_major(part, out + 2 * done, n);
            else if (!voice_stage && !irq_can_fire(part) && stage_tail_ok()) render_idle(part, out + 2 * done, n);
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
