// The software back end's state and the per-pixel rules every software draw
// shares (mask test, blending, mask set, texel fetch through the texture
// window and the CLUT, modulation). Shared by the files of the software back
// end; not for use outside gpu/.
#pragma once
#include <cstdint>

#include "gpu/vram_dirty.h"

namespace sw {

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

RasterTarget vram_target();
// Only meaningful while g_hr is non-null.
RasterTarget hires_target();
inline bool is_vram(const RasterTarget& t) { return t.pixels == g_vram; }

// The dirty-row report of a VRAM draw.
inline void note_row(const RasterTarget& t, int y)
{
    if (is_vram(t)) gpu_vram_dirty_note_row(static_cast<uint32_t>(y));
}

// --- blending and the two pixel rules ----------------------------------------------
// Per 5-bit channel, bit 15 of the result clear. b = destination, f = source.
inline uint16_t blend_pixels(uint16_t b, uint16_t f, int mode)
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
    bool put_plain(uint16_t* p, uint16_t c) const
    {
        const uint16_t d = *p;
        if (check && (d & 0x8000)) return false;
        if (blend) c = blend_pixels(d, c, mode);
        *p = static_cast<uint16_t>(c | set);
        return true;
    }
    // Textured: 0x0000 is transparent; only texels with bit 15 blend, and
    // bit 15 of the result comes from the set-mask flag alone.
    bool put_textured(uint16_t* p, uint16_t texel, int mr, int mg, int mb, bool raw) const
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

// --- texel fetch -------------------------------------------------------------------
// The texture page, CLUT and window of one draw, resolved once.
struct TexSource {
    const uint16_t* vram;
    uint32_t base_x, base_y;
    int depth;  // 0 4-bit, 1 8-bit, 2 15-bit
    uint32_t clut_x, clut_y;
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
        s.window = g_tw_mask_x || g_tw_mask_y;
        s.and_u = s.window ? ~(g_tw_mask_x * 8u) : ~0u;
        s.or_u = s.window ? (g_tw_off_x & g_tw_mask_x) * 8u : 0;
        s.and_v = s.window ? ~(g_tw_mask_y * 8u) : ~0u;
        s.or_v = s.window ? (g_tw_off_y & g_tw_mask_y) * 8u : 0;
        return s;
    }
    // u, v in 0..255.
    uint16_t fetch(uint32_t u, uint32_t v) const
    {
        u = (u & and_u) | or_u;
        v = (v & and_v) | or_v;
        const uint16_t* row = vram + ((v + base_y) & 511u) * 1024;
        switch (depth) {
        case 2: return row[(u + base_x) & 1023u];
        case 1: {
            const uint32_t w = row[((u >> 1) + base_x) & 1023u];
            return clut((w >> (8 * (u & 1))) & 255u);
        }
        default: {
            const uint32_t w = row[((u >> 2) + base_x) & 1023u];
            return clut((w >> (4 * (u & 3))) & 15u);
        }
        }
    }
    uint16_t clut(uint32_t index) const { return vram[clut_y * 1024 + ((clut_x + index) & 1023u)]; }
};

// The bilinear filter around (u, v), clamped to g_uv_lim without a window.
uint16_t texel_fetch_bilinear(const TexSource& src, float u, float v);
// The sample offset of the bilinear filter at a target scale.
inline float bilinear_offset(int scale) { return 0.5f / static_cast<float>(scale) - 1.0f / 64.0f; }

// The texel clamp of a rectangle's texel range a..b on one axis (b = a + w,
// or the end of a scaled range).
void rect_uv_axis(int a, int b, int* lo, int* hi);

}  // namespace sw
