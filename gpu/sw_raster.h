// The software back end's state and the per-pixel rules every software draw
// shares (mask test, blending, mask set, texel fetch through the texture
// window and the CLUT, modulation). Shared by the files of the software back
// end; not for use outside gpu/.
#pragma once
#include <cstdint>
#include <type_traits>

#include <emmintrin.h>

#include "gpu/vram_dirty.h"

namespace sw {

// Vertex coordinates beyond this cannot reach any target and would overflow
// the 32.32 edge arithmetic; triangles and lines with them are not drawn.
constexpr int kCoordLimit = 1 << 24;

// One surface a rasteriser draws into: VRAM, the high-resolution surface or
// a wide surface. A pixel (x, y) is written only inside 0..width-1,
// 0..height-1 and the inclusive clip rectangle.
struct RasterTarget {
    uint16_t* pixels;
    int32_t width, height;
    int32_t scale;  // target pixels per VRAM pixel in each direction
    int32_t clip_x1, clip_y1, clip_x2, clip_y2;
};

// --- binding and scale ---------------------------------------------------------
extern uint16_t* g_vram;
extern int32_t g_scale;
extern uint16_t* g_hr;  // null at scale 1
extern int32_t g_hr_w, g_hr_h;

// --- draw state ------------------------------------------------------------------
extern int32_t g_clip_x1, g_clip_y1, g_clip_x2, g_clip_y2;
extern int32_t g_semi_trans_enabled, g_semi_trans_mode;
extern int32_t g_mask_set_bit, g_mask_check_bit;
extern uint8_t g_tw_mask_x, g_tw_mask_y, g_tw_off_x, g_tw_off_y;
extern uint8_t g_mod_r, g_mod_g, g_mod_b;
extern int32_t g_raw_texture;
extern int32_t g_texture_filter, g_texture_filter_req, g_faithful_authority;
extern int32_t g_precise_valid;
extern int32_t g_precise_x16[3], g_precise_y16[3];
extern int32_t g_perspective_valid;
extern float g_perspective_q[3];
extern uint32_t g_perspective_triangles;
extern int32_t g_uv_lim[4];  // u_min, v_min, u_max, v_max

// The Gouraud-shaded quad whose two triangles (P0, P1, P2) and (P2, P1, P3)
// are being drawn (sw_set_quad_shading): corners in VRAM pixels, 24-bit
// colours. Only a strictly convex quad is held.
struct QuadCorners {
    bool valid;
    int32_t x[4], y[4];
    uint32_t colour[4];
};
extern QuadCorners g_quad;

RasterTarget vram_target();
// Only meaningful while g_hr is non-null.
RasterTarget hires_target();
inline bool is_vram(const RasterTarget& t) { return t.pixels == g_vram; }
inline uint16_t* row_of(const RasterTarget& t, int y) { return t.pixels + static_cast<size_t>(y) * t.width; }

// The dirty-row report of a VRAM draw.
inline void note_row(const RasterTarget& t, int y)
{
    if (is_vram(t)) gpu_vram_dirty_note_row(static_cast<uint32_t>(y));
}

// n copies of v from p on: sixteen bytes a store (the compiler keeps a
// plain loop of 16-bit stores scalar at this optimisation level).
[[gnu::always_inline]] inline void fill_row(uint16_t* p, int n, uint16_t v)
{
    const __m128i w = _mm_set1_epi16(static_cast<int16_t>(v));
    int i = 0;
    for (; i + 8 <= n; i += 8) _mm_storeu_si128(reinterpret_cast<__m128i*>(p + i), w);
    for (; i < n; ++i) p[i] = v;
}

// --- blending and the two pixel rules ----------------------------------------------
// Per 5-bit channel, bit 15 of the result clear. b = destination, f = source.
[[gnu::always_inline]] inline uint16_t blend_pixels(uint16_t b, uint16_t f, int mode)
{
    const int br = b & 31, bg = (b >> 5) & 31, bb = (b >> 10) & 31;
    const int fr = f & 31, fg = (f >> 5) & 31, fb = (f >> 10) & 31;
    int r, g, bl;
    switch (mode & 3) {
    case 0:
        r = (br + fr) >> 1;
        g = (bg + fg) >> 1;
        bl = (bb + fb) >> 1;
        break;
    case 1:
        r = br + fr > 31 ? 31 : br + fr;
        g = bg + fg > 31 ? 31 : bg + fg;
        bl = bb + fb > 31 ? 31 : bb + fb;
        break;
    case 2:
        r = br - fr < 0 ? 0 : br - fr;
        g = bg - fg < 0 ? 0 : bg - fg;
        bl = bb - fb < 0 ? 0 : bb - fb;
        break;
    default:
        r = br + (fr >> 2) > 31 ? 31 : br + (fr >> 2);
        g = bg + (fg >> 2) > 31 ? 31 : bg + (fg >> 2);
        bl = bb + (fb >> 2) > 31 ? 31 : bb + (fb >> 2);
        break;
    }
    return static_cast<uint16_t>(r | g << 5 | bl << 10);
}

// The draw state of the two pixel rules, taken once per draw.
struct PixelRule {
    bool blend, check;
    int mode;
    uint16_t set;  // 0x8000 or 0
    static PixelRule current()
    {
        return {g_semi_trans_enabled != 0, g_mask_check_bit != 0, g_semi_trans_mode & 3,
                static_cast<uint16_t>(g_mask_set_bit ? 0x8000 : 0)};
    }
    // Untextured: every pixel blends when blending is on. True when written.
    [[gnu::always_inline]] bool put_plain(uint16_t* p, uint16_t c) const
    {
        const uint16_t d = *p;
        if (check && (d & 0x8000)) return false;
        if (blend) c = blend_pixels(d, c, mode);
        *p = static_cast<uint16_t>(c | set);
        return true;
    }
    // Textured: 0x0000 is transparent; only texels with bit 15 blend, and
    // bit 15 of the result comes from the set-mask flag alone.
    [[gnu::always_inline]] bool put_textured(uint16_t* p, uint16_t texel, int mr, int mg, int mb, bool raw) const
    {
        if (texel == 0) return false;
        const uint16_t d = *p;
        if (check && (d & 0x8000)) return false;
        uint16_t c = texel & 0x7FFF;
        if (!raw && (mr != 16 || mg != 16 || mb != 16)) {
            int r = ((texel & 31) * mr) >> 4, g = (((texel >> 5) & 31) * mg) >> 4,
                b = (((texel >> 10) & 31) * mb) >> 4;
            c = static_cast<uint16_t>((r > 31 ? 31 : r) | (g > 31 ? 31 : g) << 5 |
                                      (b > 31 ? 31 : b) << 10);
        }
        if ((texel & 0x8000) && blend) c = blend_pixels(d, c, mode);
        *p = static_cast<uint16_t>(c | set);
        return true;
    }
};

// The pixel rules with the draw state fixed at compile time, for the inner
// loops: blending, the mask check and (textured) modulation become branches
// the compiler removes. Results are those of PixelRule.
template <bool kBlend, bool kCheck>
struct PlainPut {
    int mode;
    uint16_t set;
    [[gnu::always_inline]] bool operator()(uint16_t* p, uint16_t c) const
    {
        const uint16_t d = *p;
        if (kCheck && (d & 0x8000)) return false;
        if (kBlend) c = blend_pixels(d, c, mode);
        *p = static_cast<uint16_t>(c | set);
        return true;
    }
};

template <bool kModulate, bool kBlend, bool kCheck>
struct TexturedPut {
    static constexpr bool modulate = kModulate, blend = kBlend, check = kCheck;
    int mode;
    uint16_t set;
    int mr, mg, mb;
    [[gnu::always_inline]] bool operator()(uint16_t* p, uint16_t texel) const
    {
        if (texel == 0) return false;
        const uint16_t d = *p;
        if (kCheck && (d & 0x8000)) return false;
        uint16_t c = texel & 0x7FFF;
        if (kModulate) {
            const int r = ((texel & 31) * mr) >> 4, g = (((texel >> 5) & 31) * mg) >> 4,
                      b = (((texel >> 10) & 31) * mb) >> 4;
            c = static_cast<uint16_t>((r > 31 ? 31 : r) | (g > 31 ? 31 : g) << 5 | (b > 31 ? 31 : b) << 10);
        }
        if (kBlend && (texel & 0x8000)) c = blend_pixels(d, c, mode);
        *p = static_cast<uint16_t>(c | set);
        return true;
    }
};

// Eight textured pixels without blending or mask check, the rule of
// TexturedPut on 16-bit lanes: transparent texels keep dest, the others are
// modulated by the factors m (0..31 per lane) or, when not kModulate, copied
// without bit 15; set is OR-ed in.
template <bool kModulate>
[[gnu::always_inline]] inline __m128i textured8(__m128i texel, __m128i dest, __m128i mr, __m128i mg, __m128i mb,
                                                __m128i set)
{
    const __m128i m31 = _mm_set1_epi16(31);
    __m128i c;
    if constexpr (kModulate) {
        const __m128i r = _mm_min_epi16(_mm_srli_epi16(_mm_mullo_epi16(_mm_and_si128(texel, m31), mr), 4), m31);
        const __m128i g = _mm_min_epi16(
            _mm_srli_epi16(_mm_mullo_epi16(_mm_and_si128(_mm_srli_epi16(texel, 5), m31), mg), 4), m31);
        const __m128i b = _mm_min_epi16(
            _mm_srli_epi16(_mm_mullo_epi16(_mm_and_si128(_mm_srli_epi16(texel, 10), m31), mb), 4), m31);
        c = _mm_or_si128(r, _mm_or_si128(_mm_slli_epi16(g, 5), _mm_slli_epi16(b, 10)));
    } else {
        c = _mm_and_si128(texel, _mm_set1_epi16(0x7FFF));
    }
    c = _mm_or_si128(c, set);
    const __m128i keep = _mm_cmpeq_epi16(texel, _mm_setzero_si128());
    return _mm_or_si128(_mm_and_si128(keep, dest), _mm_andnot_si128(keep, c));
}

// Eight 16-bit lanes f(0) .. f(7), each loaded straight into its lane (a
// buffer of scalar stores read back as a vector would wait for the stores).
template <class F>
[[gnu::always_inline]] inline __m128i lanes8(F&& f)
{
    __m128i v = _mm_cvtsi32_si128(f(0));
    v = _mm_insert_epi16(v, f(1), 1);
    v = _mm_insert_epi16(v, f(2), 2);
    v = _mm_insert_epi16(v, f(3), 3);
    v = _mm_insert_epi16(v, f(4), 4);
    v = _mm_insert_epi16(v, f(5), 5);
    v = _mm_insert_epi16(v, f(6), 6);
    return _mm_insert_epi16(v, f(7), 7);
}

// Calls f with std::true_type or std::false_type for each flag, in order.
template <class F>
[[gnu::always_inline]] inline void with_flags(F&& f)
{
    f();
}
template <class F, class... Rest>
[[gnu::always_inline]] inline void with_flags(F&& f, bool first, Rest... rest)
{
    if (first)
        with_flags([&](auto... flags) { f(std::true_type{}, flags...); }, rest...);
    else
        with_flags([&](auto... flags) { f(std::false_type{}, flags...); }, rest...);
}

// The untextured rule of the current draw state as a PlainPut.
template <class F>
inline void with_plain_put(const PixelRule& rule, F&& f)
{
    with_flags([&](auto blend, auto check) { f(PlainPut<decltype(blend)::value, decltype(check)::value>{rule.mode, rule.set}); },
               rule.blend, rule.check);
}

// The textured rule with one modulation colour (16 is neutral; raw never
// modulates) as a TexturedPut.
template <class F>
inline void with_textured_put(const PixelRule& rule, int mr, int mg, int mb, bool raw, F&& f)
{
    const bool modulate = !raw && (mr != 16 || mg != 16 || mb != 16);
    with_flags(
        [&](auto m, auto blend, auto check) {
            f(TexturedPut<decltype(m)::value, decltype(blend)::value, decltype(check)::value>{rule.mode, rule.set, mr,
                                                                                              mg, mb});
        },
        modulate, rule.blend, rule.check);
}

// --- texel fetch -------------------------------------------------------------------
// The texture page, CLUT and window of one draw, resolved once.
struct TexSource {
    const uint16_t* vram;
    uint32_t base_x, base_y;
    int depth;  // 0 4-bit, 1 8-bit, 2 15-bit
    uint32_t clut_x, clut_y;
    const uint16_t* clut_row;  // VRAM row clut_y
    const uint16_t* clut_ptr;  // its entry 0
    bool clut_wraps;           // the entries run past column 1023
    uint32_t and_u, or_u, and_v, or_v;  // the texture window
    bool window;

    static TexSource make(uint16_t texpage, uint16_t clut_x, uint16_t clut_y)
    {
        TexSource s;
        s.vram = g_vram;
        s.base_x = (texpage & 15u) * 64;
        s.base_y = (texpage & 16u) ? 256 : 0;
        const int d = (texpage >> 7) & 3;
        s.depth = d >= 2 ? 2 : d;
        s.clut_x = clut_x;
        s.clut_y = clut_y & 511u;
        s.clut_row = g_vram + s.clut_y * 1024;
        s.clut_ptr = s.clut_row + (clut_x & 1023u);
        s.clut_wraps = (clut_x & 1023u) + (s.depth == 0 ? 15u : 255u) > 1023u;
        s.window = g_tw_mask_x || g_tw_mask_y;
        s.and_u = s.window ? ~(g_tw_mask_x * 8u) : ~0u;
        s.or_u = s.window ? (g_tw_off_x & g_tw_mask_x) * 8u : 0;
        s.and_v = s.window ? ~(g_tw_mask_y * 8u) : ~0u;
        s.or_v = s.window ? (g_tw_off_y & g_tw_mask_y) * 8u : 0;
        return s;
    }
    // The VRAM row holding texel row v (0..255).
    [[gnu::always_inline]] const uint16_t* row(uint32_t v) const
    {
        v = (v & and_v) | or_v;
        return vram + ((v + base_y) & 511u) * 1024;
    }
    // Texel u (0..255) of a row, at colour depth D.
    template <int D>
    [[gnu::always_inline]] uint16_t in_row(const uint16_t* r, uint32_t u) const
    {
        u = (u & and_u) | or_u;
        if constexpr (D == 2) {
            return r[(u + base_x) & 1023u];
        } else if constexpr (D == 1) {
            const uint32_t w = r[((u >> 1) + base_x) & 1023u];
            return clut((w >> (8 * (u & 1))) & 255u);
        } else {
            const uint32_t w = r[((u >> 2) + base_x) & 1023u];
            return clut((w >> (4 * (u & 3))) & 15u);
        }
    }
    template <int D>
    [[gnu::always_inline]] uint16_t fetch_d(uint32_t u, uint32_t v) const
    {
        return in_row<D>(row(v), u);
    }
    // u, v in 0..255.
    [[gnu::always_inline]] uint16_t fetch(uint32_t u, uint32_t v) const
    {
        switch (depth) {
        case 2: return fetch_d<2>(u, v);
        case 1: return fetch_d<1>(u, v);
        default: return fetch_d<0>(u, v);
        }
    }
    [[gnu::always_inline]] uint16_t clut(uint32_t index) const
    {
        return clut_wraps ? clut_row[(clut_x + index) & 1023u] : clut_ptr[index];
    }
    // Whether a VRAM draw within columns x0..x1 and rows y0..y1 (inclusive)
    // may write a texel or CLUT entry it reads. Such a draw must fetch each
    // texel after the pixels before it are written, so it goes pixel by
    // pixel instead of through the batched paths.
    bool feeds_back(int x0, int y0, int x1, int y1) const;
};

// Calls f with std::integral_constant<int, depth> of the source.
template <class F>
inline void with_depth(const TexSource& src, F&& f)
{
    switch (src.depth) {
    case 2: f(std::integral_constant<int, 2>{}); break;
    case 1: f(std::integral_constant<int, 1>{}); break;
    default: f(std::integral_constant<int, 0>{}); break;
    }
}

// Whether the batched paths may use AVX2: the host has it, and a test has
// not turned it off (set_avx2_allowed (false) selects the baseline paths).
bool avx2_usable();
void set_avx2_allowed(bool allowed);

// The bilinear filter around (u, v), clamped to g_uv_lim without a window.
uint16_t texel_fetch_bilinear(const TexSource& src, float u, float v);
// The sample offset of the bilinear filter at a target scale.
inline float bilinear_offset(int scale) { return 0.5f / static_cast<float>(scale) - 1.0f / 64.0f; }

// The texel clamp of a rectangle's texel range a..b on one axis (b = a + w,
// or the end of a scaled range).
void rect_uv_axis(int a, int b, int* lo, int* hi);

}  // namespace sw
