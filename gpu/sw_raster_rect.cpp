// Software rectangles (flat, textured, scaled textured) and lines. Each is
// drawn into VRAM, then into the high-resolution surface: rectangles at S
// times the size with one texel per S x S pixels, lines as S x S blocks.
#include <algorithm>
#include <cstdlib>

#include "gpu/sw_avx2.h"
#include "gpu/sw_backend.h"
#include "gpu/sw_raster.h"

using namespace sw;

namespace {

// The rows i (0 <= i < h) and columns j (0 <= j < w) of a rectangle at (x, y)
// that lie inside the target and its clip.
struct Clipped {
    // The upper ends are exclusive. These are offsets from the rectangle's own corner, not target
    // positions, so callers add x or y back, and texture steps still count from the unclipped
    // corner.
    int i0, i1, j0, j1;
    bool empty() const { return i0 >= i1 || j0 >= j1; }
};

// Clip edges are inclusive, hence the + 1 for the exclusive ends. With x = -3, w = 10 and a clip
// of 0..4, j0 is 3 and j1 is 8, which are pixels 0 to 4. A negative size is raised to zero, which
// gives an empty range and keeps the bounds of std::clamp in order.
Clipped clip_rect(const RasterTarget& t, int64_t x, int64_t y, int64_t w, int64_t h)
{
    const int64_t top = std::max<int64_t>({t.clip_y1, 0}), bottom = std::min<int64_t>(t.clip_y2, t.height - 1);
    const int64_t lft = std::max<int64_t>({t.clip_x1, 0}), rgt = std::min<int64_t>(t.clip_x2, t.width - 1);
    Clipped c;
    c.i0 = static_cast<int>(std::clamp<int64_t>(top - y, 0, std::max<int64_t>(h, 0)));
    c.i1 = static_cast<int>(std::clamp<int64_t>(bottom - y + 1, 0, std::max<int64_t>(h, 0)));
    c.j0 = static_cast<int>(std::clamp<int64_t>(lft - x, 0, std::max<int64_t>(w, 0)));
    c.j1 = static_cast<int>(std::clamp<int64_t>(rgt - x + 1, 0, std::max<int64_t>(w, 0)));
    return c;
}

void raster_flat_rect(const RasterTarget& t, int64_t x, int64_t y, int64_t w, int64_t h, uint16_t colour)
{
    const Clipped c = clip_rect(t, x, y, w, h);
    if (c.empty()) return;
    const PixelRule rule = PixelRule::current();
    // Without blending or the mask check the result does not depend on the old pixel, so a row can
    // be filled with one word.
    const bool plain = !rule.blend && !rule.check;
    // fill_row knows nothing of the rule, so the bits of rule.set are merged here; put_plain gets
    // the bare colour instead.
    const uint16_t fillc = static_cast<uint16_t>(colour | rule.set);
    for (int i = c.i0; i < c.i1; ++i) {
        const int py = static_cast<int>(y + i);
        uint16_t* row = row_of(t, py);
        if (plain) fill_row(row + (x + c.j0), c.j1 - c.j0, fillc);
        else
            for (int j = c.j0; j < c.j1; ++j) rule.put_plain(row + (x + j), colour);
        note_row(t, py);
    }
}

struct RectTex {
    TexSource src;
    bool filter;
};

// Made once per draw and handed to both the VRAM and the high-resolution pass, so the two sample
// the same source with the same filter choice.
RectTex rect_tex(uint16_t clut_x, uint16_t clut_y, uint16_t texpage)
{
    return {TexSource::make(texpage, clut_x, clut_y), g_texture_filter != 0};
}

// Fetches up to sixteen texels into a buffer, then writes them. A pixel written here therefore
// cannot influence texels already read, so the caller must send draws that overwrite their own
// texture or CLUT elsewhere.
template <int kDepth, class Put>
void textured_rect_rows(const RasterTarget& t, const Clipped& c, int64_t x, int64_t y, int u, int v,
                        const TexSource& source, const Put& rule)
{
    // Local copies: every pixel store could alias a referenced object, so
    // the loop would reload them after each one.
    const TexSource src = source;
    const Put put = rule;
    const int s = t.scale;
    const int n = c.j1 - c.j0;
    const __m128i mr = _mm_set1_epi16(static_cast<int16_t>(put.mr)), mg = _mm_set1_epi16(static_cast<int16_t>(put.mg)),
                  mb = _mm_set1_epi16(static_cast<int16_t>(put.mb)), set = _mm_set1_epi16(static_cast<int16_t>(put.set));
    for (int i = c.i0; i < c.i1; ++i) {
        uint16_t* row = row_of(t, static_cast<int>(y + i)) + (x + c.j0);
        // At scale s, s target rows share one texture row. The row number wraps at 256.
        const uint16_t* texels = src.row(static_cast<uint32_t>(v + i / s) & 255);
        // Texel column u + j / s, stepped without dividing.
        uint32_t tu = static_cast<uint32_t>(u + c.j0 / s);
        // Pixels of the current texel already passed at the clipped left edge. At s = 4 and c.j0 =
        // 6, tu starts at u + 1 and part at 2, so two more pixels show that texel before tu moves
        // on.
        int part = c.j0 % s;
        for (int j0 = 0; j0 < n; j0 += 16) {
            const int m = std::min(16, n - j0);
            alignas(16) uint16_t tx[16];
            if (s == 1) {
                for (int j = 0; j < m; ++j) tx[j] = src.in_row<kDepth>(texels, (tu + j) & 255);
                tu += m;
            } else {
                for (int j = 0; j < m; ++j) {
                    tx[j] = src.in_row<kDepth>(texels, tu & 255);
                    if (++part == s) {
                        part = 0;
                        ++tu;
                    }
                }
            }
            int j = 0;
            // textured8 also gets the old pixels, because the store rewrites eight at once. The
            // single-pixel loop below takes the remainder: for n = 21 the first block is two
            // stores and the last five pixels go one by one. With blending or the mask check it
            // takes the whole block.
            if constexpr (!Put::blend && !Put::check) {
                for (; j + 8 <= m; j += 8) {
                    __m128i* o = reinterpret_cast<__m128i*>(row + j0 + j);
                    _mm_storeu_si128(o, textured8<Put::modulate>(_mm_load_si128(reinterpret_cast<const __m128i*>(tx + j)),
                                                                 _mm_loadu_si128(o), mr, mg, mb, set));
                }
            }
            for (; j < m; ++j) put(row + j0 + j, tx[j]);
        }
        note_row(t, static_cast<int>(y + i));
    }
}

// The rows of an unfiltered textured rectangle on AVX2: texel columns
// u + j / s worked out once, texture words and CLUT look-ups in blocks.
template <int kDepth, class Put>
SW_AVX2 void textured_rect_rows_avx2(const RasterTarget& t, const Clipped& c, int64_t x, int64_t y, int u, int v,
                                     const TexSource& source, const Put& rule)
{
    const TexSource src = source;
    const Put put = rule;
    avx::Gather g;
    avx::make_gather(src, &g);
    const int s = t.scale;
    const int n = c.j1 - c.j0;
    constexpr int kMaxColumns = 4096 + 16;  // the widest target and a spare run
    alignas(32) int32_t columns[kMaxColumns];
    // The column offsets are taken from the unclipped left edge, so a clipped rectangle keeps its
    // texture in place. At scale 1 the division is skipped.
    if (s == 1)
        for (int j = 0; j < n; ++j) columns[j] = u + c.j0 + j;
    else
        for (int j = 0; j < n; ++j) columns[j] = u + (c.j0 + j) / s;
    // Lanes past the row are fetched, never written: the last column's word
    // keeps a run's words together.
    for (int j = n; j < n + 16; ++j) columns[j] = columns[n - 1];
    alignas(32) int32_t index[avx::kBlock], shift[avx::kBlock];
    // Where the texel columns repeat one texture word's neighbours (4-bit
    // texels one a pixel), runs of sixteen take their words in one load: the
    // distances between a run's words are those of its columns, the same on
    // every row.
    // When every run is planned, a row's texture words are the first row's
    // moved by whole rows, and the nibble shifts are the first row's.
    constexpr int kPlannedColumns = 1024;
    avx::WordRun runs[kPlannedColumns / 16 + 1];
    alignas(32) int32_t first_row[kPlannedColumns + 16], first_shift[kPlannedColumns + 16];
    // Planning pays off by reuse on later rows, so a one-row rectangle is left out, as are other
    // depths and rows wider than the fixed arrays.
    const bool planned = kDepth == 0 && n <= kPlannedColumns && c.i1 - c.i0 > 1;
    bool all_planned = false;
    // Word offset of a texture row after the window's and/or masks, at 1024 words per VRAM row. It
    // is used as a difference of two rows, in which base_y cancels out.
    const auto row_term = [&src](int tv) {
        return static_cast<int32_t>((((static_cast<uint32_t>(tv) & (src.and_v & 255u)) | src.or_v) << 10) +
                                    src.base_y * 1024);
    };
    // The first visible row's texture row, which first_row is built from and which later rows are
    // measured against.
    const int tv0 = (v + c.i0 / s) & 255;
    if (planned) {
        const __m256i tv = _mm256_set1_epi32(tv0);
        // Rounded up to whole runs of sixteen: n = 37 gives 48 lanes, the last eleven repeating
        // the final column through the padding above.
        const int lanes = (n + 15) / 16 * 16;
        for (int j = 0; j < lanes; j += 8)
            avx::texel_words8<kDepth>(g, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(columns + j)), tv,
                                      first_row + j, first_shift + j);
        avx::plan_word_runs(first_row, lanes, runs);
        all_planned = true;
        // One run with a negative first is enough to give up reusing the first row's words. The
        // rows are then addressed afresh below, still passing on the runs that were planned.
        for (int r = 0; r < lanes / 16; ++r) all_planned = all_planned && runs[r].first >= 0;
    }
    for (int i = c.i0; i < c.i1; ++i) {
        uint16_t* row = row_of(t, static_cast<int>(y + i)) + (x + c.j0);
        // Pixels from the start of the row to the target's right edge, which may be more than n.
        // Both this and the pixel count shrink by j0 as the blocks advance.
        const int room = static_cast<int>(t.width - (x + c.j0));
        const int tvi = (v + (s == 1 ? i : i / s)) & 255;
        if (all_planned) {
            // Without a window, going from texture row 10 to row 13 gives 3 * 1024 = 3072 words.
            // If v wraps from 255 to 0 the delta is negative, so it must stay signed.
            const int32_t delta = row_term(tvi) - row_term(tv0);
            // The null argument stands where shaded spans pass their per-pixel colour factors; a
            // rectangle has one modulation colour, held in put.
            for (int j0 = 0; j0 < n; j0 += avx::kBlock)
                avx::finish_block<kDepth, false>(row + j0, std::min(avx::kBlock, n - j0), room - j0, first_row + j0,
                                                 first_shift + j0, nullptr, src, g, put, runs + j0 / 16, delta);
            note_row(t, static_cast<int>(y + i));
            continue;
        }
        const __m256i tv = _mm256_set1_epi32(tvi);
        for (int j0 = 0; j0 < n; j0 += avx::kBlock) {
            const int m = std::min(avx::kBlock, n - j0);
            for (int j = 0; j < (m + 15) / 16 * 16; j += 8)  // whole runs of sixteen, as finish_block reads them
                avx::texel_words8<kDepth>(g, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(columns + j0 + j)), tv,
                                          index + j, shift + j);
            avx::finish_block<kDepth, false>(row + j0, m, room - j0, index, shift, nullptr, src, g, put,
                                             planned ? runs + j0 / 16 : nullptr);
        }
        note_row(t, static_cast<int>(y + i));
    }
}

// Chooses between three ways of drawing: pixel by pixel when the draw may read what it writes, in
// blocks when unfiltered, and pixel by pixel through the bilinear fetch otherwise. The clip is
// worked out first because the feedback test and the width limit both depend on the visible part.
void raster_textured_rect(const RasterTarget& t, int64_t x, int64_t y, int64_t w, int64_t h, int u, int v,
                          const RectTex& tex)
{
    if (w <= 0 || h <= 0) return;
    const Clipped c = clip_rect(t, x, y, w, h);
    if (c.empty()) return;
    const PixelRule rule = PixelRule::current();
    // Texels come from VRAM, so drawing into the high-resolution surface cannot change them. The
    // corners passed are inclusive, hence the - 1.
    const bool feedback = is_vram(t) && tex.src.feeds_back(static_cast<int>(x + c.j0), static_cast<int>(y + c.i0),
                                                           static_cast<int>(x + c.j1 - 1), static_cast<int>(y + c.i1 - 1));
    // Each texel is fetched just before its pixel is written, so later pixels see earlier writes.
    // The block paths would have read up to sixteen or more texels too early. The filtered loop
    // below already works in this order.
    if (!tex.filter && feedback) {
        const int s = t.scale;
        for (int i = c.i0; i < c.i1; ++i) {
            uint16_t* row = row_of(t, static_cast<int>(y + i));
            const uint32_t tv = static_cast<uint32_t>(v + i / s) & 255;
            bool wrote = false;
            // The |= evaluates its right side even when wrote is already true, so no pixel is
            // skipped; a short-circuiting || would stop drawing after the first write.
            for (int j = c.j0; j < c.j1; ++j)
                wrote |= rule.put_textured(row + (x + j), tex.src.fetch(static_cast<uint32_t>(u + j / s) & 255, tv),
                                           g_mod_r, g_mod_g, g_mod_b, g_raw_texture != 0);
            if (wrote) note_row(t, static_cast<int>(y + i));
        }
        return;
    }
    if (!tex.filter) {
        // Depth and rule become template arguments here, once per rectangle, so the inner loops
        // carry no tests for them.
        with_depth(tex.src, [&](auto depth) {
            with_textured_put(rule, g_mod_r, g_mod_g, g_mod_b, g_raw_texture != 0, [&](auto put) {
                // The width limit matches the fixed column array of the AVX2 version; a wider run
                // would overflow it and takes the other loop.
                if (avx2_usable() && c.j1 - c.j0 <= 4096)
                    textured_rect_rows_avx2<decltype(depth)::value>(t, c, x, y, u, v, tex.src, put);
                else
                    textured_rect_rows<decltype(depth)::value>(t, c, x, y, u, v, tex.src, put);
            });
        });
        return;
    }
    const float s = static_cast<float>(t.scale), o = bilinear_offset(t.scale);
    for (int i = c.i0; i < c.i1; ++i) {
        uint16_t* row = row_of(t, static_cast<int>(y + i));
        // The fraction is kept for the filter: at scale 4, row 6 samples v + 1.5 plus the offset,
        // where the unfiltered paths use v + 1.
        const float fv = static_cast<float>(v) + static_cast<float>(i) / s + o;
        bool wrote = false;
        for (int j = c.j0; j < c.j1; ++j) {
            const float fu = static_cast<float>(u) + static_cast<float>(j) / s + o;
            wrote |= rule.put_textured(row + (x + j), texel_fetch_bilinear(tex.src, fu, fv), g_mod_r, g_mod_g, g_mod_b,
                                       g_raw_texture != 0);
        }
        if (wrote) note_row(t, static_cast<int>(y + i));
    }
}

// Maps the rectangle linearly from (u0, v0) towards (u1, v1). Offsets i and j count from the
// unclipped corner and are divided by the full size, so clipping does not shift the texture. Fetch
// and write alternate pixel by pixel, which is why there is no separate feedback branch.
void raster_textured_rect_scaled(const RasterTarget& t, int64_t x, int64_t y, int64_t w, int64_t h, int u0,
                                 int v0, int u1, int v1, const RectTex& tex)
{
    // Besides skipping empty rectangles, this keeps w and h from being zero divisors below.
    if (w <= 0 || h <= 0) return;
    const Clipped c = clip_rect(t, x, y, w, h);
    if (c.empty()) return;
    const PixelRule rule = PixelRule::current();
    const float o = bilinear_offset(t.scale);
    const bool raw = g_raw_texture != 0;
    for (int i = c.i0; i < c.i1; ++i) {
        uint16_t* row = row_of(t, static_cast<int>(y + i));
        // The far coordinate is exclusive: v0 = 0, v1 = 64 and h = 128 give row 127 the texel 63.
        // A v1 below v0 mirrors the texture, and the 64-bit product leaves room for scaled sizes.
        const int64_t tv = v0 + (static_cast<int64_t>(i) * (v1 - v0)) / h;
        const float fv = static_cast<float>(i) * static_cast<float>(v1 - v0) / static_cast<float>(h) +
                         static_cast<float>(v0) + o;
        bool wrote = false;
        for (int j = c.j0; j < c.j1; ++j) {
            uint16_t texel;
            if (tex.filter) {
                const float fu = static_cast<float>(j) * static_cast<float>(u1 - u0) / static_cast<float>(w) +
                                 static_cast<float>(u0) + o;
                texel = texel_fetch_bilinear(tex.src, fu, fv);
            } else {
                const int64_t tu = u0 + (static_cast<int64_t>(j) * (u1 - u0)) / w;
                texel = tex.src.fetch(static_cast<uint32_t>(tu) & 255, static_cast<uint32_t>(tv) & 255);
            }
            wrote |= rule.put_textured(row + (x + j), texel, g_mod_r, g_mod_g, g_mod_b, raw);
        }
        if (wrote) note_row(t, static_cast<int>(y + i));
    }
}

// The limits are stored as low u, low v, high u, high v, while the arguments come axis by axis.
// texel_fetch_bilinear reads these globals, so they must be set before either pass draws.
void set_rect_clamp(int u0, int u1, int v0, int v1)
{
    rect_uv_axis(u0, u1, &g_uv_lim[0], &g_uv_lim[2]);
    rect_uv_axis(v0, v1, &g_uv_lim[1], &g_uv_lim[3]);
}

// --- lines -------------------------------------------------------------------------

// One point: into VRAM inside the draw area (lines do not wrap), then as an
// S x S block into the high-resolution surface, each pixel on its own.
void plot(const PixelRule& rule, int x, int y, uint16_t c)
{
    // The clip edges are inclusive, and the fixed 1024 x 512 bounds keep the index inside VRAM
    // whatever the clip holds.
    if (x >= g_clip_x1 && x <= g_clip_x2 && y >= g_clip_y1 && y <= g_clip_y2 && x >= 0 && x <= 1023 && y >= 0 &&
        y <= 511) {
        if (rule.put_plain(&g_vram[y * 1024 + x], c)) gpu_vram_dirty_note_row(static_cast<uint32_t>(y));
    }
    if (!g_hr) return;
    const RasterTarget t = hires_target();
    const int s = t.scale;
    for (int b = 0; b < s; ++b) {
        // Rows and columns of the block are tested one at a time because a block may straddle the
        // clip edge. At scale 4, x = 10 covers columns 40 to 43, and a clip starting at 42 keeps
        // the last two.
        const int64_t py = static_cast<int64_t>(y) * s + b;
        if (py < 0 || py >= t.height || py < t.clip_y1 || py > t.clip_y2) continue;
        uint16_t* row = row_of(t, static_cast<int>(py));
        for (int a = 0; a < s; ++a) {
            const int64_t px = static_cast<int64_t>(x) * s + a;
            if (px < 0 || px >= t.width || px < t.clip_x1 || px > t.clip_x2) continue;
            rule.put_plain(row + px, c);
        }
    }
}

// Steps from the first point to the last with an integer error term, plotting both ends. From (0,
// 0) to (3, 1) the error starts at 2 and the points are (0, 0), (1, 0), (2, 1), (3, 1). The
// callback receives the point's number and both extents, from which it can derive a colour.
template <class Colour>
void walk_line(int x0, int y0, int x1, int y1, Colour&& colour)
{
    if (!g_vram) return;
    // One coordinate beyond the limit drops the whole line; it is not shortened.
    for (int v : {x0, y0, x1, y1})
        if (std::abs(v) > kCoordLimit) return;
    const PixelRule rule = PixelRule::current();
    const int dx = std::abs(x1 - x0), dy = std::abs(y1 - y0);
    const int sx = x0 < x1 ? 1 : -1, sy = y0 < y1 ? 1 : -1;
    int err = dx - dy;
    int x = x0, y = y0;
    for (int k = 0;; ++k) {
        plot(rule, x, y, colour(k, dx, dy));
        if (x == x1 && y == y1) break;
        // Taken before either step, so both tests judge the same error. When both pass, the move
        // is diagonal.
        const int e2 = 2 * err;
        if (e2 >= -dy) {
            x += sx;
            err -= dy;
        }
        if (e2 <= dx) {
            y += sy;
            err += dx;
        }
    }
}

}  // namespace

extern "C" {

void sw_draw_flat_rect(int x, int y, int w, int h, uint16_t colour)
{
    if (!g_vram) return;
    raster_flat_rect(vram_target(), x, y, w, h, colour);
    if (!g_hr) return;
    // Held in 64 bits so that the products with position and size below are not computed in int.
    const int64_t s = g_scale;
    raster_flat_rect(hires_target(), s * x, s * y, s * w, s * h, colour);
}

void sw_draw_textured_rect(int x, int y, int w, int h, uint16_t u, uint16_t v, uint16_t clut_x, uint16_t clut_y,
                           uint16_t texpage)
{
    if (!g_vram) return;
    // u + w and v + h are the exclusive far ends, one texel per unscaled pixel. The limits stay in
    // texels and so serve both passes.
    if (g_texture_filter) set_rect_clamp(u, u + w, v, v + h);
    const RectTex tex = rect_tex(clut_x, clut_y, texpage);
    raster_textured_rect(vram_target(), x, y, w, h, u, v, tex);
    if (!g_hr) return;
    const int64_t s = g_scale;
    // Position and size are scaled but u and v are not, since the rasteriser divides its offsets
    // by the target's scale.
    raster_textured_rect(hires_target(), s * x, s * y, s * w, s * h, u, v, tex);
}

void sw_draw_textured_rect_scaled(int x, int y, int w, int h, uint16_t u0, uint16_t v0, uint16_t u1,
                                  uint16_t v1, uint16_t clut_x, uint16_t clut_y, uint16_t texpage)
{
    if (w <= 0 || h <= 0 || !g_vram) return;
    if (g_texture_filter) set_rect_clamp(u0, u1, v0, v1);
    const RectTex tex = rect_tex(clut_x, clut_y, texpage);
    raster_textured_rect_scaled(vram_target(), x, y, w, h, u0, v0, u1, v1, tex);
    if (!g_hr) return;
    const int64_t s = g_scale;
    // The texture ends stay unscaled: dividing by the enlarged size already makes the texture
    // advance more slowly per pixel.
    raster_textured_rect_scaled(hires_target(), s * x, s * y, s * w, s * h, u0, v0, u1, v1, tex);
}

void sw_draw_line(int x0, int y0, int x1, int y1, uint16_t colour)
{
    walk_line(x0, y0, x1, y1, [colour](int, int, int) { return colour; });
}

void sw_draw_shaded_line(int x0, int y0, uint16_t c0, int x1, int y1, uint16_t c1)
{
    const int r0 = c0 & 31, g0 = (c0 >> 5) & 31, b0 = (c0 >> 10) & 31;
    // Signed differences, so a channel may fall as well as rise along the line.
    const int dr = (c1 & 31) - r0, dg = ((c1 >> 5) & 31) - g0, db = ((c1 >> 10) & 31) - b0;
    walk_line(x0, y0, x1, y1, [=](int k, int dx, int dy) {
        // The longer extent is the number of steps, so k equals n at the last point and c1 is met
        // exactly. The 1 avoids dividing by zero when both ends coincide.
        const int n = std::max({dx, dy, 1});
        // The quotient truncates toward zero: halfway through ten steps, 0 to 31 gives 15 and 31
        // to 0 gives 16. Bit 15 of the end colours is not carried over.
        return static_cast<uint16_t>((r0 + k * dr / n) | (g0 + k * dg / n) << 5 | (b0 + k * db / n) << 10);
    });
}

}  // extern "C"
