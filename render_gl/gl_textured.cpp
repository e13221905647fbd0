// Textured primitives into the textured batch: each primitive's sampling
// rectangle, its texture sources (live VRAM, a plug-in texture bank, an HD
// replacement) and its batch key; projected triangles clipped in homogeneous
// space; texture banks; and the GPU cache of HD replacement textures.
//
// Texels are always read at 1x from the 16-bit VRAM texture (or a bank), so
// whatever was drawn at raised resolution under a texture page or CLUT is
// packed down first.
#include <xmmintrin.h>

#include <cmath>
#include <cstring>

#include "gpu/texel_rect.h"
#include "gpu/widescreen.h"
#include "mods/gpu_hooks.h"
#include "render_gl/gl_coherence.h"
#include "render_gl/gl_draw.h"
#include "render_gl/gl_objects.h"
#include "render_gl/gl_parts.h"
#include "render_gl/gl_renderer.h"
#include "textures/hd_textures.h"

namespace {

// Counted as width x height x 4. Images of 1024 x 1024 take 4 MiB, so 32 of them reach the budget
// before the 64 entries run out.
constexpr uint64_t kHdCacheBudget = 0x8000000ull;  // 128 MiB
constexpr int kHdCacheEntries = 64;

// A slot is free when tex is 0. The stamp is the cache clock at the last use, so the smallest
// stamp marks the least recently used entry, and bytes is what the entry was charged against the
// budget.
struct HdCacheEntry {
    uint64_t id0, id1, stamp;
    GLuint tex;
    uint64_t bytes;
};
HdCacheEntry s_hd_gl_cache[kHdCacheEntries];
uint64_t s_hd_gl_cache_bytes = 0;
uint64_t s_hd_gl_cache_clock = 0;

// Indexed by bank number; a 0 means the bank has not been uploaded yet.
GLuint* s_bank_tex = nullptr;  // 65,536 names, made on first use

// Both rectangles are inclusive, so one shared column or row is enough: an area ending at x 63
// misses a page starting at 64 but meets one starting at 63. An invalid rectangle overlaps
// nothing.
bool overlaps(const GlRect& r, int x0, int y0, int x1, int y1)
{
    return r.valid && r.x0 <= x1 && x0 <= r.x1 && r.y0 <= y1 && y0 <= r.y1;
}

// A pending high-resolution drawing under the texture page or the CLUT is
// packed into the 16-bit texture first.
void pack_if_stale(int page, int clut_x, int clut_y, int depth)
{
    if (!s_pack_dirty.valid) return;
    // Bits 0-3 pick the column in steps of 64 words and bit 4 the lower half of VRAM: page 0x1A
    // starts at x 640, y 256.
    const int px = (page & 15) * 64, py = (page & 16) * 16;
    // Width in VRAM words of 256 texels: four 4-bit texels share a word (64), two 8-bit ones do
    // (128), and 16-bit texels take one each (256).
    const int pw = depth == 0 ? 64 : depth == 1 ? 128 : 256;
    bool stale = false;
    if (!s_selected_bank_tex) stale = overlaps(s_pack_dirty, px, py, px + pw - 1, py + 255);
    // A selected bank replaces the page, so the page test is skipped for it, but its palette may
    // still come from VRAM when the live CLUT is in use. 16-bit texels have no palette.
    const bool clut_counts = depth < 2 && (!s_selected_bank_tex || s_selected_bank_live_clut);
    if (clut_counts) stale = stale || overlaps(s_pack_dirty, clut_x, clut_y, clut_x + (depth == 0 ? 15 : 255), clut_y);
    if (!stale) return;
    // Queued primitives are drawn before the pack: they must sample the 16-bit texture as it stood
    // when they were queued, and their own drawing has to be on the surface to be packed.
    flush_flat_batch();
    flush_tex_batch();
    pack_flush();
}

// Frees the entry with the oldest stamp. With an empty cache it returns without doing anything.
void evict_one(void)
{
    int victim = -1;
    for (int i = 0; i < kHdCacheEntries; ++i)
        if (s_hd_gl_cache[i].tex && (victim < 0 || s_hd_gl_cache[i].stamp < s_hd_gl_cache[victim].stamp)) victim = i;
    if (victim < 0) return;
    // Queued batches and window-tile work may still refer to the victim's texture, so they are
    // drawn before its name is deleted.
    flush_flat_batch();
    flush_tex_batch();
    hiw_flush_queue();
    HdCacheEntry& e = s_hd_gl_cache[victim];
    // GL may hand a deleted name out again, so the batch key must not go on holding it.
    if (s_tb_key.hd_tex == e.tex) s_tb_key.hd_tex = 0;
    gl_texture_delete(&e.tex);
    s_hd_gl_cache_bytes -= e.bytes;
    e = HdCacheEntry{};
}

int free_entry(void)
{
    for (int i = 0; i < kHdCacheEntries; ++i)
        if (!s_hd_gl_cache[i].tex) return i;
    return -1;
}

// The defaults stand for a draw without a replacement: hd_tex 0 goes into the batch key and the
// zeros into the vertices.
struct TexSources {
    GLuint hd_tex = 0;
    float hd_src[4] = {};
    int hd_mode = 0;
};

// The HD replacement of one draw, while HD native authority is on and no bank is selected.
void hd_lookup(TexSources* src, int page, int clut_x, int clut_y, const int lim[4], int semi)
{
    if (!s_hd_native_authority || s_selected_bank_tex) return;
    GpuHdLease lease{};
    if (gpu_hd_textures_acquire_draw((uint16_t)page, (uint16_t)clut_x, (uint16_t)clut_y, lim[0], lim[1], lim[2],
                                     lim[3], (uint32_t)gl_texture_window_word(), semi >= 0, &lease)) {
        // The stride must equal width x 4 because the upload reads tightly packed rows. A lease
        // that fails this test leaves src at its defaults, and the draw samples VRAM.
        const bool usable = lease.pixels && lease.width > 0 && lease.height > 0 && lease.native_w > 0 &&
                            lease.native_h > 0 && lease.stride == lease.width * 4;
        const GLuint tex =
            usable ? gl_hd_cache_texture(lease.id[0], lease.id[1], lease.pixels, lease.width, lease.height) : 0;
        if (tex) {
            src->hd_tex = tex;
            src->hd_src[0] = (float)lease.page_x;
            src->hd_src[1] = (float)lease.page_y;
            src->hd_src[2] = (float)lease.native_w;
            src->hd_src[3] = (float)lease.native_h;
            src->hd_mode = lease.mode;
            gpu_hd_textures_note_applied();
        }
    }
    // Reached whether or not the acquire succeeded; the lease was zeroed beforehand. GL has read
    // the pixels by the time the upload returns, so they need not be held for the draw.
    gpu_hd_textures_release_image(&lease);
}

// Flushes the batch early for a reason (counted).
void flush_for(int reason)
{
    // An empty batch returns before the counter, so the counts cover flushes that had something to
    // draw.
    if (s_tb_n == 0) return;
    ++s_batch_reason[reason];
    flush_tex_batch();
}

// Sutherland-Hodgman against one plane: keeps the part where dist >= 0.
int clip_plane(const double (*in)[8], int n, double (*out)[8], double (*dist)(const double*, double), double k)
{
    // The output is a closed polygon in the input's order. Clipping a convex polygon against a
    // plane adds at most one vertex, so a triangle cut by five planes has at most 8, which fits
    // the caller's arrays of 9.
    int m = 0;
    for (int i = 0; i < n; ++i) {
        // The first vertex is paired with the last, which closes the polygon.
        const double* prev = in[(i + n - 1) % n];
        const double* cur = in[i];
        const double dp = dist(prev, k), dc = dist(cur, k);
        if ((dp >= 0) != (dc >= 0)) {
            // The edge crosses the plane. One distance is negative and the other is not, so the
            // divisor cannot be 0: dp = 3 and dc = -1 give t = 3 / 4, three quarters of the way
            // from prev to cur.
            const double t = dp / (dp - dc);
            for (int j = 0; j < 8; ++j) out[m][j] = prev[j] + (cur[j] - prev[j]) * t;
            ++m;
        }
        if (dc >= 0) {
            std::memcpy(out[m], cur, sizeof(double) * 8);
            ++m;
        }
    }
    return m;
}

// Signed distances for clip_plane. The four side planes compare x or y with k * w in place of x /
// w with k, which avoids the division but holds only for positive w, so d_w has to be applied
// first.
double d_w(const double* v, double k) { return v[2] - k; }
double d_left(const double* v, double k) { return v[0] - k * v[2]; }
double d_right(const double* v, double k) { return k * v[2] - v[0]; }
double d_top(const double* v, double k) { return v[1] - k * v[2]; }
double d_bottom(const double* v, double k) { return k * v[2] - v[1]; }

}  // namespace

// Returns the GL texture for an image, uploading it on a miss, or 0 when it cannot be held. The
// cache keeps ownership: the name is good until an eviction or a release, so callers use it for
// the current draw and look it up again for the next.
GLuint gl_hd_cache_texture(uint64_t id0, uint64_t id1, const void* pixels, int w, int h)
{
    const uint64_t bytes = (uint64_t)w * h * 4;
    // Refusing an image larger than the whole budget also lets the eviction loop below end: once
    // the cache is empty, what remains must fit.
    if (w <= 0 || h <= 0 || bytes > kHdCacheBudget) return 0;
    if (s_gl_max_dim > 0 && (w > s_gl_max_dim || h > s_gl_max_dim)) return 0;
    // A hit is decided by the two ids alone. Pixels and size are not compared, so a changed image
    // needs new ids to be uploaded.
    for (HdCacheEntry& e : s_hd_gl_cache)
        if (e.tex && e.id0 == id0 && e.id1 == id1) {
            e.stamp = ++s_hd_gl_cache_clock;
            return e.tex;
        }
    int slot = free_entry();
    // Both a free slot and enough bytes are needed, so one large image can push out several small
    // ones.
    while (slot < 0 || s_hd_gl_cache_bytes + bytes > kHdCacheBudget) {
        evict_one();
        slot = free_entry();
    }
    // Clears errors left by earlier calls, so that the check after the upload sees this upload's
    // errors.
    gl_drain_errors();
    p_glActiveTexture(GL_TEXTURE2);
    glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
    GLuint tex = gl_texture_new(GL_RGBA8, w, h, GL_RGBA, GL_UNSIGNED_BYTE, pixels);
    // Unit 0 is made active again before the result is tested, so the failing path leaves it
    // active too.
    p_glActiveTexture(GL_TEXTURE0);
    if (!tex || gl_drain_errors() != GL_NO_ERROR) {
        gl_texture_delete(&tex);
        return 0;
    }
    // The entry is filled and charged only after the upload succeeded; a failed one leaves the
    // slot free and the byte total unchanged.
    s_hd_gl_cache[slot] = HdCacheEntry{id0, id1, ++s_hd_gl_cache_clock, tex, bytes};
    s_hd_gl_cache_bytes += bytes;
    return tex;
}

int gl_hd_cache_count(void)
{
    int n = 0;
    for (const HdCacheEntry& e : s_hd_gl_cache) n += e.tex != 0;
    return n;
}

uint64_t gl_hd_cache_bytes(void) { return s_hd_gl_cache_bytes; }

// Draws nothing itself, so callers with queued work that uses these textures must flush first, as
// gl_renderer_clear_hd_texture_cache does.
void gl_hd_cache_release_all(void)
{
    for (HdCacheEntry& e : s_hd_gl_cache) {
        // Without a context there is nothing to delete through, and the names are just forgotten.
        if (s_ctx) gl_texture_delete(&e.tex);
        e = HdCacheEntry{};
    }
    s_hd_gl_cache_bytes = 0;
    s_tb_key.hd_tex = 0;
}

// Appends one triangle to the textured batch, first flushing whatever cannot share it. The colours
// are nine floats, red, green and blue for each vertex, and a negative semi means opaque. With
// null limits the sampling rectangle is worked out here. The integer coordinates still serve the
// bounds and dirty marks when the s_pc values replace them in the vertices.
void gpu_textured_triangle(const int* xs, const int* ys, const int* us_in, const int* vs_in, const float* colours,
                           int page, int clut_x, int clut_y, int raw, int semi, const int* limits)
{
    // 1. The stable filter is for triangles that carry precise data.
    int filter = s_tex_filter;
    // A caller that passes limits needs projected coordinates to keep filter 2; one that does not
    // needs precise positions or perspective weights. Plain rectangles pass limits, so they fall
    // back to 0.
    if (filter == 2 && ((limits && !s_projected_uv_valid) || (!limits && !s_pc_valid && !s_pq_valid))) filter = 0;
    // 2. The sampling rectangle.
    int us[3] = {us_in[0], us_in[1], us_in[2]}, vs[3] = {vs_in[0], vs_in[1], vs_in[2]};
    // In the order least u, least v, greatest u, greatest v.
    int lim[4];
    if (limits) {
        std::memcpy(lim, limits, sizeof lim);
    } else {
        const bool persp = s_pq_valid != 0;
        const int64_t det = texel_tri_det(xs[0], ys[0], xs[1], ys[1], xs[2], ys[2]);
        // Under perspective the texel step varies across the triangle, so no single gradient
        // describes it. The 0 also keeps the mirroring step below from moving the coordinates.
        const int64_t gu = persp ? 0 : texel_tri_gradient(det, xs[0], ys[0], xs[1], ys[1], xs[2], ys[2], us[0], us[1], us[2]);
        const int64_t gv = persp ? 0 : texel_tri_gradient(det, xs[0], ys[0], xs[1], ys[1], xs[2], ys[2], vs[0], vs[1], vs[2]);
        texel_tri_axis(us[0], us[1], us[2], gu, persp, &lim[0], &lim[2]);
        texel_tri_axis(vs[0], vs[1], vs[2], gv, persp, &lim[1], &lim[3]);
        texel_finish_axis(&lim[0], &lim[2]);
        texel_finish_axis(&lim[1], &lim[3]);
        // A mirrored texture samples one texel further on.
        for (int i = 0; i < 3; ++i) {
            // Done only when the limits were worked out here: gpu_textured_rect passes its own and
            // has already moved mirrored coordinates, which would otherwise move twice.
            if (gu < 0) ++us[i];
            if (gv < 0) ++vs[i];
        }
    }
    // 3-4.
    ++s_scene_prims_tex;
    // Pending CPU writes may hold the texels or palette about to be sampled.
    if (s_up_nrects) flush_cpu_upload();
    int depth = (page >> 7) & 3;
    // Depth code 3 is treated as 16-bit texels, like 2.
    if (depth == 3) depth = 2;
    pack_if_stale(page, clut_x, clut_y, depth);
    // 5.
    TexSources src;
    hd_lookup(&src, page, clut_x, clut_y, lim, semi);
    // 6.
    mark_prim_dirty(xs, ys, 3, 1);  // texels with bit 15 set the stencil
    // Untextured primitives queued earlier have to land beneath this one.
    flush_flat_batch();
    const int gate = gl_backdrop_gate(xs, 3, 1);
    // 7. Semi-transparency code and whether the draw may share a batch.
    const int code = semi < 0 ? -1 : (s_mask_check || semi == 2) ? semi : 4;
    const bool shares = semi < 0 || mod_texture_bank_batchable(s_selected_bank_tex != 0, s_mask_check, semi);
    // 8. The batch key.
    const int twin = gl_texture_window_word();
    // The window word also travels in the vertices, so a different window need not end the batch
    // unless mask checking is on.
    const bool twin_free = s_twin_batching && !s_mask_check;
    if (s_tb_n > 0) {
        const GlTexBatchKey& k = s_tb_key;
        // The first difference found is the one counted, so the order of these tests decides which
        // reason a flush is booked under.
        if (k.bank_tex != s_selected_bank_tex || k.bank_live_clut != s_selected_bank_live_clut ||
            k.hd_tex != src.hd_tex || !shares)
            flush_for(0);
        else if (k.semi != code)
            flush_for(1);
        else if (k.mask != s_mask_set)
            flush_for(2);
        else if (k.filter != filter)
            flush_for(3);
        else if (k.gate != gate)
            flush_for(4);
        else if (!twin_free && k.twin != twin)
            flush_for(5);
    }
    // Three more vertices must fit: a count of GL_TB_CAP - 3 is the last that still has room.
    if (s_tb_n >= GL_TB_CAP - 2) flush_for(6);
    // The key is written by the batch's first primitive; later ones have been matched against it.
    // With free windows its twin is therefore just the first primitive's.
    if (s_tb_n == 0)
        s_tb_key = GlTexBatchKey{code, s_mask_set, filter, gate, s_selected_bank_tex, s_selected_bank_live_clut,
                                 src.hd_tex, twin};
    // 9. Three vertices: what the triangle's vertices share, then their own.
    float t[GL_TEX_FLOATS];
    t[7] = 1.0f;
    t[8] = (float)((page & 15) * 64);
    t[9] = (float)((page & 16) * 16);
    t[10] = (float)clut_x;
    t[11] = (float)clut_y;
    t[12] = (float)depth;
    t[13] = raw ? 1.0f : 0.0f;
    for (int j = 0; j < 4; ++j) t[14 + j] = (float)lim[j];
    // Shifted by one so that 0 can mean opaque: modes 0 to 3 become 1 to 4.
    t[18] = semi < 0 ? 0.0f : (float)(semi + 1);
    t[19] = 0.0f;
    t[20] = (float)twin;
    for (int j = 0; j < 4; ++j) t[21 + j] = src.hd_src[j];
    t[25] = (float)src.hd_mode;
    float* v = s_tb + (size_t)s_tb_n * GL_TEX_FLOATS;
    const bool precise = s_pc_valid != 0, projected = s_projected_uv_valid != 0, weighted = s_pq_valid != 0;
    for (int i = 0; i < 3; ++i, v += GL_TEX_FLOATS) {
        // The shared values go in first, so the vertex's own writes must follow this copy.
        std::memcpy(v, t, sizeof t);
        v[0] = (float)xs[i];
        v[1] = (float)ys[i];
        v[2] = (float)us[i];
        v[3] = (float)vs[i];
        v[4] = colours[3 * i];
        v[5] = colours[3 * i + 1];
        v[6] = colours[3 * i + 2];
        if (precise) {
            v[0] = s_pc_x[i];
            v[1] = s_pc_y[i];
        }
        if (projected) {
            v[2] = s_projected_u[i];
            v[3] = s_projected_v[i];
        }
        if (weighted) v[19] = s_pq[i];
    }
    s_tb_n += 3;
    ++s_tb_textured;
    if (s_pq_valid) s_tb_perspective = 1;
    // These needs add up over the batch: one palette triangle makes the whole batch need the
    // palette step.
    if (depth < 2) s_tb_needs |= GL_TB_NEEDS_PALETTE;
    if (twin & 0x3FF) s_tb_needs |= GL_TB_NEEDS_WINDOW;
    // The neutral colour 128 at every vertex modulates a texel into itself.
    const float neutral = 128.0f / 255.0f;
    if (!raw) {
        // Two loads of four and one single compare cover exactly the nine floats. The comparison
        // is exact, which works for gpu_textured_rect because it forms 128 / 255 in the same float
        // arithmetic.
        const __m128 n4 = _mm_set1_ps(neutral);
        const int differ = _mm_movemask_ps(_mm_cmpneq_ps(_mm_loadu_ps(colours), n4)) |
                           _mm_movemask_ps(_mm_cmpneq_ps(_mm_loadu_ps(colours + 4), n4)) | (colours[8] != neutral);
        if (differ) s_tb_needs |= GL_TB_NEEDS_MODULATION;
    }
    // A draw that may not share is drawn at once, leaving the batch empty for the next primitive.
    if (!shares) flush_tex_batch();
}

// Puts an opaque untextured triangle into the open textured batch, which keeps the draw order
// without a flush. Returns false with nothing changed when it cannot join, and the caller has to
// draw it another way.
bool gl_tex_batch_take_flat(const int* xs, const int* ys, const uint16_t* cs, int semi, int gate)
{
    const GlTexBatchKey& k = s_tb_key;
    // Filter, bank and texture window are not compared because an untextured triangle uses none of
    // them. Mask setting and gate do affect it and must match.
    if (s_tb_n == 0 || semi >= 0 || k.semi != -1 || k.mask != s_mask_set || k.gate != gate || s_mask_check ||
        g_wide_cur || (s_hiw && s_hiw_n > 0) || s_tb_n >= GL_TB_CAP - 2)
        return false;
    float* v = s_tb + (size_t)s_tb_n * GL_TEX_FLOATS;
    // The indices point at the three vertices about to be written, so they are taken before s_tb_n
    // moves on.
    for (int i = 0; i < 3; ++i) s_tb_flat_idx[s_tb_flat_n + i] = (uint16_t)(s_tb_n + i);
    s_tb_flat_n += 3;
    float t[GL_TEX_FLOATS] = {};
    t[7] = s_mask_set ? 1.0f : 0.0f;  // alpha as the untextured program writes it
    t[12] = 3.0f;                     // untextured
    t[13] = 1.0f;
    const bool precise = s_pc_valid != 0;
    for (int i = 0; i < 3; ++i, v += GL_TEX_FLOATS) {
        std::memcpy(v, t, sizeof t);
        v[0] = precise ? s_pc_x[i] : (float)xs[i];
        v[1] = precise ? s_pc_y[i] : (float)ys[i];
        v[4] = gl_c5(cs[i]);
        v[5] = gl_c5(cs[i] >> 5);
        v[6] = gl_c5(cs[i] >> 10);
    }
    s_tb_n += 3;
    s_tb_joined = 1;
    return true;
}

void gpu_textured_rect(int x, int y, int w, int h, int u0, int v0, int u1, int v1, int clut_x, int clut_y, int page,
                       int semi)
{
    if (w < 1 || h < 1) return;
    int lim[4];
    texel_rect_axis(u0, u1, &lim[0], &lim[2]);
    texel_rect_axis(v0, v1, &lim[1], &lim[3]);
    texel_finish_axis(&lim[0], &lim[2]);
    texel_finish_axis(&lim[1], &lim[3]);
    // Decreasing coordinates (a mirrored rectangle) sample one texel further on.
    if (u1 < u0) {
        // Both ends move, so the span keeps its length: 31 down to 15 becomes 32 down to 16. The
        // limits were taken from the unmoved coordinates.
        ++u0;
        ++u1;
    }
    if (v1 < v0) {
        ++v0;
        ++v1;
    }
    const float r = (float)s_mod_r / 255.0f, g = (float)s_mod_g / 255.0f, b = (float)s_mod_b / 255.0f;
    const float cs[9] = {r, g, b, r, g, b, r, g, b};
    // The first triangle holds the top left corner and the second the bottom right; they share the
    // edge from top right to bottom left.
    const int xa[3] = {x, x + w, x}, ya[3] = {y, y, y + h}, ua[3] = {u0, u1, u0}, va[3] = {v0, v0, v1};
    const int xb[3] = {x + w, x, x + w}, yb[3] = {y, y + h, y + h}, ub[3] = {u1, u0, u1}, vb[3] = {v0, v1, v1};
    // A square one texel per pixel, wholly on the surface (a point whose
    // centre left the view would be dropped whole), may also be a point.
    const bool square = w == h && u1 - u0 == w && v1 - v0 == h && x >= 0 && y >= 0 && x + w <= 1024 &&
                        y + h <= 512 && (float)(w * s_hr_scale) <= s_point_size_max && !s_pc_valid &&
                        !s_pq_valid && !s_projected_uv_valid;
    gpu_textured_triangle(xa, ya, ua, va, cs, page, clut_x, clut_y, s_mod_raw, semi, lim);
    const int n0 = s_tb_n - 3;  // where the first triangle went (negative: drawn already)
    gpu_textured_triangle(xb, yb, ub, vb, cs, page, clut_x, clut_y, s_mod_raw, semi, lim);
    // Both triangles in the open batch, one after the other.
    if (square && n0 >= 0 && s_tb_n == n0 + 6) {
        // The point is recorded beside the two triangles, which stay in the batch, so either form
        // can be drawn later.
        float* p = s_tp + (size_t)s_tp_n++ * GL_TEX_FLOATS;
        std::memcpy(p, s_tb + (size_t)n0 * GL_TEX_FLOATS, sizeof(float) * GL_TEX_FLOATS);
        // A point is placed by its centre, where the copied vertex held the top left corner.
        p[0] = (float)x + (float)w * 0.5f;
        p[1] = (float)y + (float)h * 0.5f;
        // Here this slot holds the side length, where a triangle's vertex has its perspective
        // weight.
        p[19] = (float)w;
        // The number of the sprite's first triangle in the batch, counted from 1: n0 = 6 means two
        // triangles came before, giving 3.
        p[21] = (float)(n0 / 3 + 1);
        // Texels past the page's last column or row, or words past VRAM's
        // last column, wrap (a page's rows never pass VRAM's last).
        const int shift = p[12] == 0.0f ? 2 : p[12] == 1.0f ? 1 : 0;
        // The shift turns texels into words. With 8-bit texels on a page at column 960, u0 = 100
        // and w = 32 end at word 960 + (131 >> 1) = 1025, past the last column, so the batch needs
        // wrapping; with 4-bit texels the end is 992 and it does not.
        if (u0 + w > 256 || v0 + h > 256 || (int)p[8] + ((u0 + w - 1) >> shift) >= 1024)
            s_tb_needs |= GL_TB_NEEDS_WRAP;
    }
}

extern "C" {

int gl_renderer_projective_supported(void)
{
    return s_raster_ok == 1 && g_wide_cur && !s_hd_native_authority && !s_cpu_auth_dual && !s_depth24_skip_up;
}

// Each vertex is eight doubles: x and y already multiplied by w, then w, u, v and three colour
// components. The triangle is clipped before the division by w, and the remaining polygon goes to
// gpu_textured_triangle as a fan.
void gl_renderer_draw_projected_triangle(const double* v0, const double* v1, const double* v2, uint16_t page,
                                         uint16_t clut_x, uint16_t clut_y, int raw, int semi, int perspective)
{
    // Added to a drawing x, this gives the column in the native-wide target, so the target spans x
    // from -d to g_wide_w - d.
    const double d = (double)(gl_wide_view_shift() + g_wide_off - g_wide_cur_base);
    double a[9][8], b[9][8];
    std::memcpy(a[0], v0, sizeof(double) * 8);
    std::memcpy(a[1], v1, sizeof(double) * 8);
    std::memcpy(a[2], v2, sizeof(double) * 8);
    int n = 3;
    // The side planes enclose both the drawing area and the wide target, with a pixel to spare.
    // For d = 53, an area of 0 to 319 and a target 426 wide, left is -53 - 1 = -54 and right is
    // 373 + 1 = 374.
    const double left = std::fmin((double)s_area_x1, -d) - 1.0;
    const double right = std::fmax((double)s_area_x2 + 1.0, (double)g_wide_w - d) + 1.0;
    // This pass leaves w at 1 or more, which the side planes and the later divisions depend on.
    // The passes alternate between the two arrays, and the fifth ends in b.
    n = clip_plane(a, n, b, d_w, 1.0);
    n = clip_plane(b, n, a, d_left, left);
    n = clip_plane(a, n, b, d_right, right);
    n = clip_plane(b, n, a, d_top, (double)s_area_y1 - 1.0);
    n = clip_plane(a, n, b, d_bottom, (double)s_area_y2 + 1.0);
    if (n < 3) return;
    // Taken from the unclipped vertices, so the pieces of the fan share one sampling rectangle
    // wherever the clipping cut them.
    int lim[4] = {(int)std::fmin(std::fmin(v0[3], v1[3]), v2[3]), (int)std::fmin(std::fmin(v0[4], v1[4]), v2[4]),
                  (int)std::fmax(std::fmax(v0[3], v1[3]), v2[3]), (int)std::fmax(std::fmax(v0[4], v1[4]), v2[4])};
    // A polygon of 5 vertices gives the triangles 0-1-2, 0-2-3 and 0-3-4.
    for (int t = 1; t + 1 < n; ++t) {
        const double* p[3] = {b[0], b[t], b[t + 1]};
        int xs[3], ys[3], us[3], vs[3];
        float cs[9];
        for (int i = 0; i < 3; ++i) {
            const double w = p[i][2];
            s_pc_x[i] = (float)(p[i][0] / w);
            s_pc_y[i] = (float)(p[i][1] / w);
            s_pq[i] = (float)(1.0 / w);
            s_projected_u[i] = (float)p[i][3];
            s_projected_v[i] = (float)p[i][4];
            // Floor rounds negative positions the same way as positive ones: -0.5 becomes -1,
            // where a cast would give 0.
            xs[i] = (int)std::floor(p[i][0] / w);
            ys[i] = (int)std::floor(p[i][1] / w);
            us[i] = (int)p[i][3];
            vs[i] = (int)p[i][4];
            cs[3 * i] = (float)p[i][5];
            cs[3 * i + 1] = (float)p[i][6];
            cs[3 * i + 2] = (float)p[i][7];
        }
        s_pc_valid = s_projected_uv_valid = 1;
        // Without perspective the weights are ignored and u and v run linearly across the screen.
        s_pq_valid = perspective != 0;
        gpu_textured_triangle(xs, ys, us, vs, cs, page, clut_x, clut_y, raw, semi, lim);
        // Cleared after each piece, since these flags are shared and the next ordinary primitive
        // would otherwise take this triangle's positions.
        s_pc_valid = s_pq_valid = s_projected_uv_valid = 0;
    }
    s_pc_valid = s_pq_valid = s_projected_uv_valid = 0;
}

int gl_renderer_texture_banks_supported(void)
{
    return s_raster_ok && !s_cpu_auth_dual && !s_hd_native_authority;
}

// Makes a bank the texture source of the draws that follow, uploading it on first use. No flush is
// needed here, as gpu_textured_triangle compares the bank with the open batch's key.
int gl_renderer_select_texture_bank(uint32_t bank)
{
    s_selected_bank_live_clut = 0;
    // Only the low 16 bits count: 0x10001 selects bank 1, and 0x10000 goes back to VRAM.
    bank &= 0xFFFF;
    if (bank == 0) {
        s_selected_bank_tex = 0;
        return 1;
    }
    if (s_raster_ok != 1 || s_cpu_auth_dual || s_hd_native_authority) return 0;
    if (!s_bank_tex) s_bank_tex = new GLuint[65536]();
    if (!s_bank_tex[bank]) {
        int w = 0, h = 0;
        const uint16_t* pixels = mod_texture_bank_pixels(bank, &w, &h);
        if (!pixels || w <= 0 || h <= 0) return 0;
        GLint align = 4, row = 0;
        glGetIntegerv(GL_UNPACK_ALIGNMENT, &align);
        glGetIntegerv(GL_UNPACK_ROW_LENGTH, &row);
        // Rows of 16-bit texels need not end on 4 bytes: a width of 3 is 6 bytes, and an alignment
        // of 4 would step 8.
        glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
        glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
        gl_drain_errors();
        p_glActiveTexture(GL_TEXTURE0);
        GLuint tex = gl_texture_new(GL_R16UI, w, h, GL_RED_INTEGER, GL_UNSIGNED_SHORT, pixels);
        const bool failed = !tex || gl_drain_errors() != GL_NO_ERROR;
        // The caller's unpack settings are restored before the failure test, so they are put back
        // on both paths.
        glPixelStorei(GL_UNPACK_ALIGNMENT, align);
        glPixelStorei(GL_UNPACK_ROW_LENGTH, row);
        if (failed) {
            gl_texture_delete(&tex);
            return 0;
        }
        s_bank_tex[bank] = tex;
    }
    s_selected_bank_tex = s_bank_tex[bank];
    return 1;
}

int gl_renderer_select_texture_bank_live_clut(uint32_t bank)
{
    const int ok = gl_renderer_select_texture_bank(bank);
    // Set after the selection because that call clears it. Bank 0 reads VRAM anyway and leaves the
    // flag at 0.
    if (ok && (bank & 0xFFFF) != 0) s_selected_bank_live_clut = 1;
    return ok;
}

void gl_renderer_clear_hd_texture_cache(void)
{
    // Queued draws may still sample the cached textures, so they have to be issued before the
    // deletion.
    flush_flat_batch();
    flush_tex_batch();
    hiw_flush_queue();
    gl_hd_cache_release_all();
}

}  // extern "C"

void texture_banks_release(void)
{
    if (s_bank_tex) {
        for (int i = 0; i < 65536; ++i)
            if (s_bank_tex[i]) gl_texture_delete(&s_bank_tex[i]);
        delete[] s_bank_tex;
        // With the pointer null again, the next selection makes a new table and uploads its bank
        // afresh.
        s_bank_tex = nullptr;
    }
    s_selected_bank_tex = 0;
    s_selected_bank_live_clut = 0;
}
