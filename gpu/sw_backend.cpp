// The software back end's state, its setters, the VRAM operations (fill,
// copy, single pixels, transfers), the display read-outs and the table.
#include "gpu/sw_backend.h"

#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "gpu/gr_backend.h"
#include "gpu/sw_raster.h"
#include "gpu/sw_wide.h"
#include "gpu/vram_dirty.h"

namespace sw {

// Keeps the draw state shared by the software renderer and carries out the operations that work
// directly on a VRAM of 1024 x 512 16-bit pixels. The setters only store values; a draw picks them
// up later through vram_target, hires_target, PixelRule::current and TexSource::make. Operations
// that change VRAM also report the touched rows as dirty and repeat the change on the scaled
// surface g_hr when there is one. Nothing reaches VRAM until sw_renderer_init has bound it. The
// state is plain globals without locks, so calls must not overlap between threads.
uint16_t* g_vram = nullptr;
int32_t g_scale = 1;
uint16_t* g_hr = nullptr;
// Stays 1024 x 512 while g_hr is null, so the size alone does not tell whether a surface exists.
int32_t g_hr_w = 1024, g_hr_h = 512;

int32_t g_clip_x1 = 0, g_clip_y1 = 0, g_clip_x2 = 1023, g_clip_y2 = 511;
int32_t g_semi_trans_enabled = 0, g_semi_trans_mode = 0;
int32_t g_mask_set_bit = 0, g_mask_check_bit = 0;
uint8_t g_tw_mask_x = 0, g_tw_mask_y = 0, g_tw_off_x = 0, g_tw_off_y = 0;
// 16 is neutral because a modulated channel is texel * factor >> 4.
uint8_t g_mod_r = 16, g_mod_g = 16, g_mod_b = 16;
int32_t g_raw_texture = 0;
// The filter is kept twice, as requested and as in effect, so leaving faithful mode can bring the
// request back.
int32_t g_texture_filter = 0, g_texture_filter_req = 0, g_faithful_authority = 0;
int32_t g_precise_valid = 0;
int32_t g_precise_x16[3], g_precise_y16[3];
int32_t g_perspective_valid = 0;
float g_perspective_q[3];
uint32_t g_perspective_triangles = 0;
int32_t g_uv_lim[4] = {0, 0, 255, 255};
QuadCorners g_quad = {};

// A snapshot of the clip edges: a target built before sw_set_draw_area keeps the old ones.
RasterTarget vram_target()
{
    return {g_vram, 1024, 512, 1, g_clip_x1, g_clip_y1, g_clip_x2, g_clip_y2};
}

// The clip edges are inclusive, so the right and bottom ones must reach the last sub-pixel of
// their VRAM pixel: at scale 2, clip_x2 = 100 becomes 201, not 200.
RasterTarget hires_target()
{
    const int s = g_scale;
    return {g_hr, g_hr_w, g_hr_h, s, s * g_clip_x1, s * g_clip_y1, s * g_clip_x2 + s - 1,
            s * g_clip_y2 + s - 1};
}

// The end b is exclusive, so the side it lies on loses one texel: 10 to 26 gives 10..25, and the
// mirrored 26 to 10 gives 11..26. With a equal to b the single texel remains.
void rect_uv_axis(int a, int b, int* lo, int* hi)
{
    int mn = a < b ? a : b, mx = a < b ? b : a;
    if (b > a) --mx;
    else if (b < a && mn < mx) ++mn;
    // A range that crosses a multiple of 256 wraps within the page and has no single low and high
    // end, so the clamp opens fully: 250 to 266 gives 0..255.
    if ((mn ^ mx) < 256) {
        *lo = mn & 255;
        *hi = mx & 255;
    } else {
        *lo = 0;
        *hi = 255;
    }
}

namespace {

// Whether the columns first..first+count-1, wrapping at 1024, meet x0..x1.
bool columns_meet(uint32_t first, uint32_t count, int x0, int x1)
{
    // Expects 0 <= x0 <= x1 <= 1023, which feeds_back ensures by clamping. Columns past 1023
    // continue from 0: first 960 with count 256 ends at 1215, so the wrapped part is 0..191 and
    // meets any range whose x0 is at most 191.
    first &= 1023u;
    const int a = static_cast<int>(first), b = static_cast<int>(first + count) - 1;
    return (a <= x1 && b >= x0) || (b > 1023 && b - 1024 >= x0);
}

}  // namespace

namespace {
int s_avx2 = -1;  // not yet asked
}  // namespace

// Asks the CPU on the first call only, then answers from s_avx2 (1 or 0).
bool avx2_usable()
{
    if (s_avx2 < 0) s_avx2 = __builtin_cpu_supports("avx2") ? 1 : 0;
    return s_avx2 == 1;
}

// Replaces the cached answer. Allowing AVX2 on a host without it still leaves 0.
void set_avx2_allowed(bool allowed) { s_avx2 = allowed && __builtin_cpu_supports("avx2") ? 1 : 0; }

// Tests the whole texture page and the whole CLUT, not the texels actually used, so it may say
// true for a draw that does not feed back. That costs only speed; a wrong false would let batched
// paths read stale texels.
bool TexSource::feeds_back(int x0, int y0, int x1, int y1) const
{
    if (x0 < 0) x0 = 0;
    if (y0 < 0) y0 = 0;
    if (x1 > 1023) x1 = 1023;
    if (y1 > 511) y1 = 511;
    if (x0 > x1 || y0 > y1) return false;
    // A page is 256 texels wide, and a 16-bit VRAM pixel holds four 4-bit or two 8-bit texels,
    // hence 64 or 128 columns.
    const uint32_t page_w = depth == 0 ? 64 : depth == 1 ? 128 : 256;
    if (static_cast<int>(base_y) <= y1 && static_cast<int>(base_y) + 255 >= y0 && columns_meet(base_x, page_w, x0, x1))
        return true;
    // Direct 15-bit textures read no CLUT. The others read one row of 16 or 256 entries.
    return depth < 2 && static_cast<int>(clut_y) >= y0 && static_cast<int>(clut_y) <= y1 &&
           columns_meet(clut_x, depth == 0 ? 16 : 256, x0, x1);
}

}  // namespace sw

using namespace sw;

namespace {

// Repeating the top bits at the bottom makes full scale exact: 31 becomes 248 | 7 = 255, and 0
// stays 0. Bit 15, the mask bit, is dropped.
inline uint32_t widen(uint32_t p)
{
    const uint32_t r = p & 31, g = (p >> 5) & 31, b = (p >> 10) & 31;
    return 0xFF000000u | ((r << 3) | (r >> 2)) << 16 | ((g << 3) | (g >> 2)) << 8 | ((b << 3) | (b >> 2));
}

// n pixels of a row of row_w pixels from column x (0 <= x < row_w), wrapping.
void convert_row(uint32_t* out, const uint16_t* row, int row_w, int x, int n)
{
    while (n > 0) {
        // Each pass stops at the row's end and the next starts at column 0: 100 pixels from column
        // 1000 of 1024 go as 24 and then 76.
        const int run = n < row_w - x ? n : row_w - x;
        const uint16_t* src = row + x;
        for (int i = 0; i < run; ++i) out[i] = widen(src[i]);
        out += run;
        n -= run;
        x = 0;
    }
}

// Does no wrapping: callers bring x and y into the surface first, and g_hr must not be null.
uint16_t* hr_pixel(int x, int y) { return &g_hr[static_cast<size_t>(y) * g_hr_w + x]; }

// The S x S block of a VRAM pixel (already masked to VRAM).
void hr_fill_block(int x, int y, uint16_t v)
{
    const int s = g_scale;
    for (int b = 0; b < s; ++b) {
        uint16_t* row = hr_pixel(x * s, y * s + b);
        for (int a = 0; a < s; ++a) row[a] = v;
    }
}

// Rebuilds the whole high-resolution surface from VRAM.
void hr_rebuild()
{
    const int s = g_scale;
    // Each VRAM row is widened once and copied S times. Without the buffer the slower block fill
    // gives the same pixels.
    auto* line = static_cast<uint16_t*>(std::malloc(static_cast<size_t>(g_hr_w) * sizeof(uint16_t)));
    for (int y = 0; y < 512; ++y) {
        const uint16_t* src = &g_vram[y * 1024];
        if (!line) {
            for (int x = 0; x < 1024; ++x) hr_fill_block(x, y, src[x]);
            continue;
        }
        for (int x = 0; x < 1024; ++x)
            for (int a = 0; a < s; ++a) line[x * s + a] = src[x];
        for (int b = 0; b < s; ++b) std::memcpy(hr_pixel(0, y * s + b), line, g_hr_w * sizeof(uint16_t));
    }
    std::free(line);
}

// Drops the returned request, since the table's slot takes a function without a result.
void set_texture_filter_slot(int mode) { sw_set_texture_filter(mode); }

}  // namespace

extern "C" {

// Keeps the caller's pointer without copying or freeing it, so the memory must hold 1024 x 512
// pixels and outlive its use here.
void sw_renderer_init(uint16_t* vram)
{
    g_vram = vram;
    g_clip_x1 = g_clip_y1 = 0;
    g_clip_x2 = 1023;
    g_clip_y2 = 511;
    g_semi_trans_enabled = g_semi_trans_mode = 0;
    g_mask_set_bit = g_mask_check_bit = 0;
    g_tw_mask_x = g_tw_mask_y = g_tw_off_x = g_tw_off_y = 0;
    g_mod_r = g_mod_g = g_mod_b = 16;
    g_raw_texture = 0;
    g_texture_filter = g_texture_filter_req = 0;
    g_quad.valid = false;
}

// Even an unchanged scale throws the surface's contents away. The new one is black until draws,
// writes or a full-VRAM sw_vram_transfer_in fill it.
void sw_renderer_set_scale(int scale)
{
    std::free(g_hr);
    g_hr = nullptr;
    sw_wide_reset_surfaces();
    int s = scale < 2 ? 1 : scale > 4 ? 4 : scale;
    if (s >= 2) {
        g_hr_w = 1024 * s;
        g_hr_h = 512 * s;
        g_hr = static_cast<uint16_t*>(std::calloc(static_cast<size_t>(g_hr_w) * g_hr_h, sizeof(uint16_t)));
        if (!g_hr) s = 1;
    }
    // Tested after the allocation, not as an else, so a failed one also gets the 1x size back.
    if (s == 1) {
        g_hr_w = 1024;
        g_hr_h = 512;
    }
    g_scale = s;
}

int sw_renderer_scale(void) { return g_scale; }

int sw_set_texture_filter(int mode)
{
    g_texture_filter_req = mode != 0;
    g_texture_filter = g_texture_filter_req && !g_faithful_authority;
    return g_texture_filter_req;
}

int sw_texture_filter(void) { return g_texture_filter; }

void sw_set_semi_transparency(int enabled, int mode)
{
    g_semi_trans_enabled = enabled;
    // Limits the mode to the four cases of blend_pixels: 0 averages, 1 adds, 2 subtracts the
    // source, 3 adds a quarter of it.
    g_semi_trans_mode = mode & 3;
}

void sw_set_mask_bits(int set_mask, int check_mask)
{
    g_mask_set_bit = set_mask;
    g_mask_check_bit = check_mask;
}

// The fields count in steps of 8 texels. With mask x 3 and offset x 1, TexSource clears bits 3 and
// 4 of u and sets bit 3, so u = 20 reads texel 12.
void sw_set_texture_window(uint32_t value)
{
    g_tw_mask_x = value & 31;
    g_tw_mask_y = (value >> 5) & 31;
    g_tw_off_x = (value >> 10) & 31;
    g_tw_off_y = (value >> 15) & 31;
}

// Reduces 0..255 to 0..31, so 128..135 all give the neutral 16, and 255 gives 31, nearly double
// brightness before the clamp at 31.
void sw_set_color_modulation(int r, int g, int b, int raw)
{
    g_mod_r = static_cast<uint8_t>((r >> 3) & 31);
    g_mod_g = static_cast<uint8_t>((g >> 3) & 31);
    g_mod_b = static_cast<uint8_t>((b >> 3) & 31);
    g_raw_texture = raw;
}

int sw_set_precise_triangle(int enable, int32_t x0, int32_t y0, int32_t x1, int32_t y1, int32_t x2,
                            int32_t y2)
{
    g_precise_x16[0] = x0;
    g_precise_y16[0] = y0;
    g_precise_x16[1] = x1;
    g_precise_y16[1] = y1;
    g_precise_x16[2] = x2;
    g_precise_y16[2] = y2;
    // The positions are stored regardless; this flag alone decides whether they count.
    g_precise_valid = enable && !g_faithful_authority;
    return g_precise_valid;
}

int sw_set_perspective_triangle(int enable, float q0, float q1, float q2)
{
    g_perspective_q[0] = q0;
    g_perspective_q[1] = q1;
    g_perspective_q[2] = q2;
    // Every weight must be strictly positive; a NaN fails the comparison too.
    const bool usable = enable && q0 > 0 && q1 > 0 && q2 > 0;
    // Counted before the faithful check, so the total includes requests that faithful mode turns
    // down.
    if (usable) ++g_perspective_triangles;
    g_perspective_valid = usable && !g_faithful_authority;
    return g_perspective_valid;
}

int sw_set_faithful_authority(int on)
{
    g_faithful_authority = on != 0;
    g_texture_filter = g_faithful_authority ? 0 : g_texture_filter_req;
    // Pending requests are dropped for good; unlike the filter, they do not return when the mode
    // is switched off.
    if (g_faithful_authority) g_precise_valid = g_perspective_valid = 0;
    return g_texture_filter;
}

int sw_faithful_authority(void) { return g_faithful_authority; }
uint32_t sw_perspective_triangle_count(void) { return g_perspective_triangles; }

void sw_set_draw_area(int x1, int y1, int x2, int y2)
{
    auto clamp = [](int v, int hi) { return v < 0 ? 0 : v > hi ? hi : v; };
    g_clip_x1 = clamp(x1, 1023);
    g_clip_y1 = clamp(y1, 511);
    g_clip_x2 = clamp(x2, 1023);
    g_clip_y2 = clamp(y2, 511);
}

void sw_get_draw_area(int* x1, int* y1, int* x2, int* y2)
{
    if (x1) *x1 = g_clip_x1;
    if (y1) *y1 = g_clip_y1;
    if (x2) *x2 = g_clip_x2;
    if (y2) *y2 = g_clip_y2;
}

void sw_set_draw_offset(int, int) {}

void sw_fill_rect(int x, int y, int w, int h, uint16_t value)
{
    if (w <= 0 || h <= 0 || !g_vram) return;
    // Masking also wraps negative positions: -1 becomes 1023.
    x &= 1023;
    y &= 511;
    const int ww = w > 1024 ? 1024 : w;  // more columns only repeat the same ones
    const int hh = h > 512 ? 512 : h;
    for (int j = 0; j < hh; ++j) {
        uint16_t* row = &g_vram[((y + j) & 511) * 1024];
        // From x = 1000 a width of 100 splits into 24 columns here and 76 from column 0; without a
        // wrap the second fill gets a count of 0.
        const int first = x + ww <= 1024 ? ww : 1024 - x;  // the columns before the wrap
        fill_row(row + x, first, value);
        fill_row(row, ww - first, value);
    }
    gpu_vram_dirty_mark_rect(x, y, w, h);
    if (!g_hr) return;
    const int s = g_scale;
    const int cols = ww * s, rows = hh * s;
    for (int j = 0; j < rows; ++j) {
        uint16_t* row = hr_pixel(0, (y * s + j) % g_hr_h);
        // Wraps at the surface's edge just as VRAM does: at scale 2, x = 1023 covers columns 2046
        // and 2047, then goes on at 0.
        for (int i = 0; i < cols; ++i) row[(x * s + i) % g_hr_w] = value;
    }
}

void sw_copy_rect(int sx, int sy, int dx, int dy, int w, int h)
{
    if (w <= 0 || h <= 0 || !g_vram) return;
    if (w > 1024) w = 1024;  // the row buffer holds one VRAM row
    const int s = g_scale;
    uint16_t row[1024];
    // Holds the S x S blocks of one source row, read before any is written, so that an overlapping
    // copy behaves on the surface as it does in VRAM.
    uint16_t* block = nullptr;
    if (g_hr) block = static_cast<uint16_t*>(std::malloc(static_cast<size_t>(s) * s * w * sizeof(uint16_t)));
    const uint16_t set = g_mask_set_bit ? 0x8000 : 0;
    // Row order shows when areas overlap: copying rows 0..2 to 1..3 in the same columns, with no
    // mask check, repeats row 0 three times.
    for (int j = 0; j < h; ++j) {
        const int ry = (sy + j) & 511, wy = (dy + j) & 511;
        for (int i = 0; i < w; ++i) row[i] = g_vram[ry * 1024 + ((sx + i) & 1023)];
        if (block) {
            for (int i = 0; i < w; ++i) {
                const int cx = ((sx + i) & 1023) * s;
                for (int r = 0; r < s; ++r)
                    for (int c = 0; c < s; ++c)
                        block[(i * s + r) * s + c] = *hr_pixel((cx + c) % g_hr_w, (ry * s + r) % g_hr_h);
            }
        }
        for (int i = 0; i < w; ++i) {
            const int wx = (dx + i) & 1023;
            uint16_t& d = g_vram[wy * 1024 + wx];
            // The VRAM pixel's bit 15 decides for its whole block, so both surfaces skip the same
            // pixels.
            if (g_mask_check_bit && (d & 0x8000)) continue;
            d = row[i] | set;
            if (!block) continue;
            // Copies the source block's own sub-pixels instead of spreading the VRAM pixel, which
            // keeps the finer detail.
            for (int r = 0; r < s; ++r)
                for (int c = 0; c < s; ++c)
                    *hr_pixel((wx * s + c) % g_hr_w, (wy * s + r) % g_hr_h) = block[(i * s + r) * s + c] | set;
        }
        gpu_vram_dirty_note_row(static_cast<uint32_t>(wy));
    }
    std::free(block);
}

void sw_vram_write(int x, int y, uint16_t value)
{
    if (!g_vram) return;
    x &= 1023;
    y &= 511;
    g_vram[y * 1024 + x] = value;
    gpu_vram_dirty_note_row(static_cast<uint32_t>(y));
    if (g_hr) hr_fill_block(x, y, value);
}

uint16_t sw_vram_read(int x, int y) { return g_vram ? g_vram[(y & 511) * 1024 + (x & 1023)] : 0; }

void sw_vram_transfer_in(int x, int y, int w, int h, const uint16_t* src)
{
    if (w <= 0 || h <= 0 || !src || !g_vram) return;
    if (x == 0 && y == 0 && w == 1024 && h == 512) {
        // Passing VRAM itself is allowed: the copy is skipped, but all rows are still marked dirty
        // and the surface is rebuilt.
        if (src != g_vram) std::memcpy(g_vram, src, 1024 * 512 * sizeof(uint16_t));
        gpu_vram_dirty_mark_all();
        if (g_hr) hr_rebuild();
        return;
    }
    x &= 1023;
    y &= 511;
    // Whole rows can be moved only when nothing wraps and no surface needs updating. memmove
    // allows a source that overlaps VRAM.
    if (x + w <= 1024 && y + h <= 512 && !g_hr) {
        for (int j = 0; j < h; ++j)
            std::memmove(&g_vram[(y + j) * 1024 + x], &src[static_cast<size_t>(j) * w], w * sizeof(uint16_t));
        gpu_vram_dirty_mark_rect(x, y, w, h);
        return;
    }
    for (int j = 0; j < h; ++j) {
        const int vy = (y + j) & 511;
        const uint16_t* s = &src[static_cast<size_t>(j) * w];
        for (int i = 0; i < w; ++i) {
            const int vx = (x + i) & 1023;
            g_vram[vy * 1024 + vx] = s[i];
            if (g_hr) hr_fill_block(vx, vy, s[i]);
        }
        gpu_vram_dirty_note_row(static_cast<uint32_t>(vy));
    }
}

void sw_vram_transfer_out(int x, int y, int w, int h, uint16_t* dst)
{
    if (w <= 0 || h <= 0 || !dst || !g_vram) return;
    if (x == 0 && y == 0 && w == 1024 && h == 512) {
        std::memcpy(dst, g_vram, 1024 * 512 * sizeof(uint16_t));
        return;
    }
    x &= 1023;
    y &= 511;
    for (int j = 0; j < h; ++j) {
        const uint16_t* row = &g_vram[((y + j) & 511) * 1024];
        uint16_t* d = &dst[static_cast<size_t>(j) * w];
        // A row that passes column 1023 is gathered pixel by pixel, continuing from column 0.
        if (x + w <= 1024) std::memcpy(d, row + x, w * sizeof(uint16_t));
        else
            for (int i = 0; i < w; ++i) d[i] = row[(x + i) & 1023];
    }
}

int sw_render_display(uint32_t* out, int pitch, int x, int y, int w, int h)
{
    if (w <= 0 || h <= 0 || !out || !g_vram) return 0;
    x &= 1023;
    for (int j = 0; j < h; ++j) {
        // The pitch counts bytes, so the step is made on a byte pointer; the signed offset also
        // lets a negative pitch walk upwards.
        uint32_t* o = reinterpret_cast<uint32_t*>(reinterpret_cast<uint8_t*>(out) + static_cast<std::ptrdiff_t>(j) * pitch);
        convert_row(o, &g_vram[((y + j) & 511) * 1024], 1024, x, w);
    }
    return w * h;
}

int sw_render_display_hires(uint32_t* out, int pitch, int x, int y, int w, int h)
{
    if (!g_hr || g_scale <= 1) return sw_render_display(out, pitch, x, y, w, h);
    const int s = g_scale;
    if (h * s <= 0 || w * s <= 0 || !out) return 0;
    // The second modulo handles negative positions: at scale 2, x = -1 gives -2, then 2046. A bit
    // mask would not do, as the width at scale 3 is 3072, not a power of two.
    const int x0 = ((x * s) % g_hr_w + g_hr_w) % g_hr_w;
    const int y0 = ((y * s) % g_hr_h + g_hr_h) % g_hr_h;
    for (int j = 0; j < h * s; ++j) {
        uint32_t* o = reinterpret_cast<uint32_t*>(reinterpret_cast<uint8_t*>(out) + static_cast<std::ptrdiff_t>(j) * pitch);
        convert_row(o, hr_pixel(0, (y0 + j) % g_hr_h), g_hr_w, x0, w * s);
    }
    return h * s * s * w;
}

// The surface stays owned here, and the next sw_renderer_set_scale frees it, so callers must fetch
// the pointer again after a scale change.
const uint16_t* sw_hires_surface(int* width, int* height)
{
    if (width) *width = g_hr_w;
    if (height) *height = g_hr_h;
    return g_hr;
}

}  // extern "C"

// Filled by position, so entries must follow the field order of GrBackend. Swapping two of the
// same signature, such as the two display read-outs, would still compile.
extern "C" const GrBackend SW_BACKEND = {
    "software",
    sw_renderer_init,
    sw_renderer_set_scale,
    sw_renderer_scale,
    set_texture_filter_slot,
    sw_texture_filter,
    sw_set_semi_transparency,
    sw_set_mask_bits,
    sw_set_texture_window,
    sw_set_color_modulation,
    sw_set_precise_triangle,
    sw_set_perspective_triangle,
    sw_fill_rect,
    sw_copy_rect,
    sw_draw_flat_triangle,
    sw_draw_gouraud_triangle,
    sw_draw_textured_triangle,
    sw_draw_shaded_textured_triangle,
    sw_draw_flat_rect,
    sw_draw_textured_rect,
    sw_draw_textured_rect_scaled,
    sw_draw_line,
    sw_draw_shaded_line,
    sw_render_display,
    sw_render_display_hires,
    sw_vram_write,
    sw_vram_read,
    sw_vram_transfer_in,
    sw_vram_transfer_out,
    sw_set_draw_area,
    sw_get_draw_area,
    sw_set_draw_offset,
    sw_wide_configure,
    sw_wide_set_view,
    sw_wide_set_target,
    sw_wide_disable_target,
    sw_wide_clear,
    sw_wide_clear_margins,
    sw_render_wide_display,
    sw_wide_dump_full,
};
