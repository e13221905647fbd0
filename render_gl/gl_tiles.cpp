// High-resolution window tiles: when a full VRAM surface at the requested
// scale does not fit the GPU, the surface runs at 1x and up to four tiles,
// each a full-height band of VRAM columns at the requested scale, hold what
// is displayed. Draws are recorded in a queue and replayed into every tile
// whose columns meet their drawing area before anything reads a tile.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "render_gl/gl_coherence.h"
#include "render_gl/gl_draw.h"
#include "render_gl/gl_objects.h"
#include "render_gl/gl_parts.h"
#include "render_gl/gl_programs.h"
#include "render_gl/gl_tiles.h"

// Draws go into a command array and a shared vertex pool, and hiw_flush_queue replays them into
// the tiles and then into any wide targets. Code that creates, clears or copies tile pixels
// flushes first, so queued draws land before the pixels they precede are read or overwritten.
// hiw_ensure chooses a column range, and hiw_alloc_tile checks the limits, builds the tile, seeds
// it from existing pixels and only then drops the tiles it replaces. Everything works on shared
// globals and GL state, with tiles stored as half-open column ranges while drawing areas have
// inclusive edges.
uint64_t s_hq_cmds = 0, s_hq_flushes = 0;
int s_hiw_alloc_failed_logged = 0;

namespace {

constexpr int kVramW = 1024, kVramH = 512;

// Each command finds its vertices by an index into s_hq_v rather than by pointer, because growing
// the pool may move it.
GlHiwCommand* s_hq = nullptr;
int s_hq_n = 0, s_hq_cap = 0;
float* s_hq_v = nullptr;
int64_t s_hq_vn = 0, s_hq_vcap = 0;

// Estimated bytes for a tile: 4096 per column at 1x, which is 8 bytes for each of 512 rows, times
// the scale squared. For example, 320 columns at 4x give 320 * 4096 * 16 bytes, or 20 MiB.
uint64_t tile_cost(int x0, int x1)
{
    const uint64_t s = (uint64_t)(s_out_scale > 1 ? s_out_scale : 1);
    return (uint64_t)(x1 - x0) * 4096ull * s * s;
}

// Makes room for one more command and the given number of floats without changing the counts. The
// globals are updated only after realloc succeeds, so on failure the queued commands and vertices
// are still valid.
bool grow_queue(int64_t floats)
{
    if (s_hq_n == s_hq_cap) {
        const int cap = s_hq_cap ? s_hq_cap * 2 : 256;
        void* p = std::realloc(s_hq, sizeof(GlHiwCommand) * (size_t)cap);
        if (!p) return false;
        s_hq = static_cast<GlHiwCommand*>(p);
        s_hq_cap = cap;
    }
    if (s_hq_vn + floats > s_hq_vcap) {
        // Capacity doubles until the request fits: a first request for 100000 floats goes from
        // 65536 to 131072.
        int64_t cap = s_hq_vcap ? s_hq_vcap : 65536;
        while (cap < s_hq_vn + floats) cap *= 2;
        void* p = std::realloc(s_hq_v, sizeof(float) * (size_t)cap);
        if (!p) return false;
        s_hq_v = static_cast<float*>(p);
        s_hq_vcap = cap;
    }
    return true;
}

// The area's right edge is inclusive and the tile's is exclusive, hence the + 1. An area of
// columns 0 to 319 does not meet a tile [320, 640), since 320 > 320 fails. Rows need no comparison
// with the tile because every tile is full height.
bool area_meets_a_tile(void)
{
    if (s_area_x2 < s_area_x1 || s_area_y2 < s_area_y1) return false;
    for (int t = 0; t < s_hiw_n; ++t)
        if (s_area_x1 < s_hiw_t[t].x1 && s_area_x2 + 1 > s_hiw_t[t].x0) return true;
    return false;
}

// Both drawing programs' mapping of VRAM x onto a target.
void set_mapping(float shift, float xoff, float xhalf)
{
    // Uniforms belong to the program in use, so each group follows its own glUseProgram. The
    // textured program is left current.
    p_glUseProgram(s_geo_prog);
    gl_set1f(s_geo_u.shift, shift);
    gl_set1f(s_geo_u.xoff, xoff);
    gl_set1f(s_geo_u.xhalf, xhalf);
    p_glUseProgram(s_tex_prog);
    gl_set1f(s_tex_u.shift, shift);
    gl_set1f(s_tex_u.xoff, xoff);
    gl_set1f(s_tex_u.xhalf, xhalf);
}

// Only the wide pass of hiw_flush_queue sets a real stretch; it puts back scale 1 and centre 0
// afterwards so that other draws are not stretched.
void set_stretch(float scale, float centre)
{
    p_glUseProgram(s_geo_prog);
    gl_set1f(s_geo_u.xscale, scale);
    gl_set1f(s_geo_u.xcenter, centre);
    p_glUseProgram(s_tex_prog);
    gl_set1f(s_tex_u.xscale, scale);
    gl_set1f(s_tex_u.xcenter, centre);
}

// Draws one recorded command into whatever target is bound. The caller must already have set the
// framebuffer, viewport, scissor and mapping, and the vertices are uploaded again on each replay,
// so a command that meets two tiles is uploaded twice.
void replay_command(const GlHiwCommand& c)
{
    const float* v = s_hq_v + c.first;
    if (c.kind == 1) {
        p_glUseProgram(s_tex_prog);
        for (int u = 0; u < 3; ++u) {
            p_glActiveTexture(GL_TEXTURE0 + u);
            glBindTexture(GL_TEXTURE_2D, c.units[u]);
        }
        p_glActiveTexture(GL_TEXTURE0);
        gl_tex_switch(s_tex_u, GL_TEXS_MASKSET, c.mask_set);
        gl_set1i(s_tex_u.filter, c.filter);
        p_glBindVertexArray(s_tex_vao);
        p_glBindBuffer(GL_ARRAY_BUFFER, s_tex_vbo);
        p_glBufferData(GL_ARRAY_BUFFER, (GLsizeiptr)(sizeof(float) * GL_TEX_FLOATS * c.count), v, GL_STREAM_DRAW);
        tex_draw_passes_ex(c.count, c.semi, c.mask_set, c.mask_check, 0);
    } else {
        p_glUseProgram(s_geo_prog);
        gl_blend_for(c.semi);
        gl_mask_stencil(c.mask_set, c.mask_check);
        p_glBindVertexArray(s_geo_vao);
        p_glBindBuffer(GL_ARRAY_BUFFER, s_geo_vbo);
        // The 6 floats per vertex must match the count hiw_enqueue_geo passes to hiw_enqueue.
        p_glBufferData(GL_ARRAY_BUFFER, (GLsizeiptr)(sizeof(float) * 6 * c.count), v, GL_STREAM_DRAW);
        glDrawArrays(GL_TRIANGLES, 0, c.count);
    }
}

// Blits columns [x0, x1) of the high-resolution surface and the older tiles into a new tile.
void fill_new_tile(const GlHiwTile& t)
{
    // The surface and the tiles can have different scales, so the first blit stretches from k to
    // S. Older tiles are copied second, so their pixels win wherever they overlap the new tile.
    const int S = s_out_scale, k = s_hr_scale;
    p_glBindFramebuffer(GL_READ_FRAMEBUFFER, s_hr_fbo);
    p_glBindFramebuffer(GL_DRAW_FRAMEBUFFER, t.fbo);
    // The scissor test also clips framebuffer blits, so a leftover rectangle would cut off part of
    // the fill.
    glDisable(GL_SCISSOR_TEST);
    s_hr_busy = 1;
    p_glBlitFramebuffer(t.x0 * k, 0, t.x1 * k, kVramH * k, 0, 0, (t.x1 - t.x0) * S, kVramH * S, GL_COLOR_BUFFER_BIT,
                        GL_NEAREST);
    for (int i = 0; i < s_hiw_n; ++i) {
        const GlHiwTile& o = s_hiw_t[i];
        // Shared columns of both tiles. For a new tile [0, 640) and an old one [320, 960) this is
        // [320, 640), which at 4x copies old pixels 0 to 1280 onto new pixels 1280 to 2560.
        const int a = o.x0 > t.x0 ? o.x0 : t.x0, b = o.x1 < t.x1 ? o.x1 : t.x1;
        if (a >= b) continue;
        p_glBindFramebuffer(GL_READ_FRAMEBUFFER, o.fbo);
        p_glBlitFramebuffer((a - o.x0) * S, 0, (b - o.x0) * S, kVramH * S, (a - t.x0) * S, 0, (b - t.x0) * S,
                            kVramH * S, GL_COLOR_BUFFER_BIT, GL_NEAREST);
    }
    p_glBindFramebuffer(GL_FRAMEBUFFER, 0);
}

// Frees the GL objects only; the caller keeps s_hiw_t and s_hiw_n in step. It also runs on a tile
// whose creation failed part-way.
void delete_tile(GlHiwTile* t)
{
    gl_framebuffer_delete(&t->fbo);
    gl_renderbuffer_delete(&t->rb);
    gl_texture_delete(&t->tex);
}

}  // namespace

// Adds a tile over [x0, x1) and removes each tile whose index bit is set in replace_mask. On
// failure it returns null and the existing tiles stay as they were. The returned pointer refers to
// a slot of s_hiw_t, so a later allocation may put a different tile there.
GlHiwTile* hiw_alloc_tile(int x0, int x1, unsigned replace_mask)
{
    const int s = s_out_scale > 1 ? s_out_scale : 1;
    const uint64_t cost = tile_cost(x0, x1);
    uint64_t kept_cost = 0;
    int kept = 0;
    for (int i = 0; i < s_hiw_n; ++i)
        if (!(replace_mask & (1u << i))) {
            kept_cost += tile_cost(s_hiw_t[i].x0, s_hiw_t[i].x1);
            ++kept;
        }
    // A budget of 0 means no limit. Tiles being replaced are left out of the sum, although they
    // exist until the new one is filled.
    if (s_vram_budget && cost + kept_cost > s_vram_budget) return nullptr;
    // With the new tile added, three kept tiles make the maximum of four.
    if (kept > 3) return nullptr;
    const int w = (x1 - x0) * s, h = kVramH * s;
    if (s_gl_max_dim > 0 && (w > s_gl_max_dim || h > s_gl_max_dim)) return nullptr;

    // Clears errors left by earlier calls, so the checks below see only those raised by this
    // allocation.
    gl_drain_errors();
    GlHiwTile t{x0, x1, 0, 0, 0};
    t.tex = gl_texture_rgba8(w, h);
    t.rb = gl_depth_stencil_new(w, h);
    GLenum st = GL_FRAMEBUFFER_UNSUPPORTED;
    const bool made = gl_drain_errors() == GL_NO_ERROR && t.tex && t.rb;
    if (made) t.fbo = gl_framebuffer_new(t.tex, t.rb, &st);
    if (!made || st != GL_FRAMEBUFFER_COMPLETE || gl_drain_errors() != GL_NO_ERROR) {
        if (made && st != GL_FRAMEBUFFER_COMPLETE) {
            s_last_fbo_status = st;
            std::printf("quarrin: GL FBO incomplete (0x%X)\n", st);
        }
        delete_tile(&t);
        if (!s_hiw_alloc_failed_logged) {
            std::printf("quarrin: GL high-resolution window %dx%d failed to allocate; that display presents at 1x\n",
                        w, h);
            s_hiw_alloc_failed_logged = 1;
        }
        std::fflush(stdout);
        return nullptr;
    }
    s_last_fbo_status = st;
    // Must run before the loop below, because the tiles about to be deleted are among the sources
    // of the fill.
    fill_new_tile(t);
    int n = 0;
    // Closes the gaps left by deleted tiles. With three tiles and mask 0b010, tile 0 stays, tile 2
    // moves to slot 1 and the new tile takes slot 2.
    for (int i = 0; i < s_hiw_n; ++i) {
        if (replace_mask & (1u << i))
            delete_tile(&s_hiw_t[i]);
        else
            s_hiw_t[n++] = s_hiw_t[i];
    }
    s_hiw_t[n] = t;
    s_hiw_n = n + 1;
    ++s_hiw_grows;
    rebuild_target_stencil_tiled(t.fbo, t.tex, w, h, 0, 0, w, h);
    std::printf("quarrin: GL high-resolution window x=[%d,%d) at %dx: %dx%d (%llu MiB; %d tile%s)\n", x0, x1, s, w, h,
                (unsigned long long)(cost >> 20), s_hiw_n, s_hiw_n == 1 ? "" : "s");
    std::fflush(stdout);
    return &s_hiw_t[n];
}

// Returns a tile that covers all of [x0, x1) after clamping to VRAM, reusing one or creating it.
// Null means tiles are off, the range is empty or no layout could be allocated.
GlHiwTile* hiw_ensure(int x0, int x1)
{
    if (!s_hiw || s_raster_ok != 1) return nullptr;
    if (x0 < 0) x0 = 0;
    if (x1 > kVramW) x1 = kVramW;
    if (x1 <= x0) return nullptr;
    // Queued draws have to reach the current tiles first, since a new tile is seeded from their
    // pixels.
    hiw_flush_queue();
    // One tile must hold the whole range; two neighbours that cover it together do not count.
    for (int i = 0; i < s_hiw_n; ++i)
        if (s_hiw_t[i].x0 <= x0 && s_hiw_t[i].x1 >= x1) return &s_hiw_t[i];
    // Rounds outward to multiples of 64 columns, so a request for [100, 420) becomes [64, 448).
    const int c = x0 & ~63;
    int e = (x1 + 63) & ~63;
    if (s_hiw_n > 0 && e > 960) e = kVramW;
    if (e > kVramW) e = kVramW;
    // One tile over everything, replacing every tile.
    int ux0 = c, ux1 = e;
    unsigned all = 0, overlap = 0;
    int ox0 = c, ox1 = e;
    for (int i = 0; i < s_hiw_n; ++i) {
        const GlHiwTile& t = s_hiw_t[i];
        all |= 1u << i;
        if (t.x0 < ux0) ux0 = t.x0;
        if (t.x1 > ux1) ux1 = t.x1;
        if (t.x0 < e && t.x1 > c) {
            overlap |= 1u << i;
            if (t.x0 < ox0) ox0 = t.x0;
            if (t.x1 > ox1) ox1 = t.x1;
        }
    }
    // Tries the widest merge first, then narrower layouts. With tiles [0, 320) and [640, 1024) and
    // a request for [256, 576), the attempts are [0, 1024) replacing both, [0, 576) replacing the
    // first, and [256, 576) beside both.
    if (GlHiwTile* t = hiw_alloc_tile(ux0, ux1, all)) return t;
    // When every tile overlaps, this range equals the one that has just failed, so it is skipped.
    if (overlap && overlap != all)
        if (GlHiwTile* t = hiw_alloc_tile(ox0, ox1, overlap)) return t;
    if (s_hiw_n > 0)
        if (GlHiwTile* t = hiw_alloc_tile(c, e, 0)) return t;
    if (!s_hiw_refused_logged) {
        std::printf("quarrin: GL high-resolution window [%d,%d) at %dx does not fit beside %d tile%s (GPU limit %d, "
                    "%llu MiB budget); that display presents at 1x\n",
                    c, e, s_out_scale, s_hiw_n, s_hiw_n == 1 ? "" : "s", s_gl_max_dim,
                    (unsigned long long)(s_vram_budget >> 20));
        std::fflush(stdout);
        s_hiw_refused_logged = 1;
    }
    return nullptr;
}

// Appends a command with a copy of its vertices and a snapshot of the current drawing area and
// mask check, as these may change before the replay. The caller fills in the remaining fields. The
// pointer holds only until the next enqueue, which may move the array, or the next flush. Null
// means memory ran out.
GlHiwCommand* hiw_enqueue(int kind, const float* verts, int count, int floats_per_vertex)
{
    const int64_t floats = (int64_t)count * floats_per_vertex;
    if (!grow_queue(floats)) return nullptr;
    std::memcpy(s_hq_v + s_hq_vn, verts, sizeof(float) * (size_t)floats);
    GlHiwCommand& c = s_hq[s_hq_n++];
    // A zero wide_fbo keeps the command out of the wide pass unless a target is set later.
    std::memset(&c, 0, sizeof c);
    c.kind = (int8_t)kind;
    c.mask_check = (int8_t)s_mask_check;
    c.area[0] = s_area_x1;
    c.area[1] = s_area_y1;
    c.area[2] = s_area_x2;
    c.area[3] = s_area_y2;
    c.first = s_hq_vn;
    c.count = count;
    c.stretch_scale = 1.0f;
    s_hq_vn += floats;
    ++s_hq_cmds;
    return &c;
}

// Returns 1 only when the draw was queued with a wide target, and 0 when it was queued for tiles
// alone or not queued.
int hiw_enqueue_geo(const float* verts, int count, int semi, int mask_set, int wide_wanted, int gate)
{
    const bool wide = wide_wanted && g_wide_cur && s_ws_ablate == 0;
    // A wide draw is queued even if it misses every tile, because the wide pass does not look at
    // tile columns.
    if (!wide && !area_meets_a_tile()) return 0;
    GlHiwCommand* c = hiw_enqueue(2, verts, count, 6);
    if (!c) {
        hiw_flush_queue();
        return 0;
    }
    c->semi = (int8_t)semi;
    c->mask_set = (int8_t)mask_set;
    if (!wide) return 0;
    gl_wide_command_target(c, gate);
    return 1;
}

bool hiw_area_meets_a_tile(void) { return area_meets_a_tile(); }

// Replays the queue in recorded order and empties it. If there are no tiles or rasterising is not
// ready, the commands are dropped without being drawn.
void hiw_flush_queue(void)
{
    if (s_hq_n == 0) return;
    if (s_hiw && s_hiw_n > 0 && s_raster_ok == 1) {
        ++s_hq_flushes;
        const int S = s_out_scale;
        glEnable(GL_SCISSOR_TEST);
        // Tiles form the outer loop so that each is bound at most once, while the draws inside it
        // keep their order, which blending and mask checks depend on.
        for (int t = 0; t < s_hiw_n; ++t) {
            const GlHiwTile& tile = s_hiw_t[t];
            bool bound = false;
            for (int i = 0; i < s_hq_n; ++i) {
                const GlHiwCommand& c = s_hq[i];
                // Clips the area to the tile and turns its inclusive right edge into an exclusive
                // one. Area columns 100 to 419 on tile [64, 384) give [100, 384), so at 2x the
                // scissor starts at pixel 72 and is 568 wide.
                const int cx0 = c.area[0] > tile.x0 ? c.area[0] : tile.x0;
                const int cx1 = c.area[2] + 1 < tile.x1 ? c.area[2] + 1 : tile.x1;
                const int cy0 = c.area[1] > 0 ? c.area[1] : 0;
                const int cy1 = c.area[3] < kVramH - 1 ? c.area[3] : kVramH - 1;
                if (cx1 <= cx0 || cy1 < cy0) continue;
                if (!bound) {
                    p_glBindFramebuffer(GL_FRAMEBUFFER, tile.fbo);
                    glViewport(0, 0, (tile.x1 - tile.x0) * S, kVramH * S);
                    // For tile [320, 640) the offset is -320 and the half width 160, which makes
                    // column 320 the tile's left edge.
                    set_mapping(s_shift_hi, (float)-tile.x0, (float)(tile.x1 - tile.x0) * 0.5f);
                    bound = true;
                }
                glScissor((cx0 - tile.x0) * S, cy0 * S, (cx1 - cx0) * S, (cy1 - cy0 + 1) * S);
                replay_command(c);
            }
        }
        GLuint bound_wide = 0;
        for (int i = 0; i < s_hq_n; ++i) {
            const GlHiwCommand& c = s_hq[i];
            if (!c.wide_fbo) continue;
            if (c.wide_fbo != bound_wide) {
                p_glBindFramebuffer(GL_FRAMEBUFFER, c.wide_fbo);
                glViewport(0, 0, g_wide_w * S, kVramH * S);
                bound_wide = c.wide_fbo;
            }
            const int cy0 = c.area[1] > 0 ? c.area[1] : 0;
            const int cy1 = c.area[3] < kVramH - 1 ? c.area[3] : kVramH - 1;
            if (cy1 < cy0) continue;
            // Only rows are clipped here; the scissor spans the full width of the wide target.
            glScissor(0, cy0 * S, g_wide_w * S, (cy1 - cy0 + 1) * S);
            // Set for each command, since offset and stretch can differ between commands that
            // share a target.
            set_mapping(s_shift_hi, (float)c.wide_xoff, (float)g_wide_w * 0.5f);
            set_stretch(c.stretch_scale, c.stretch_centre);
            replay_command(c);
        }
        if (bound_wide) set_stretch(1.0f, 0.0f);
        // Returns both programs to the full surface: no offset, and 512 as half of the 1024
        // columns.
        set_mapping(s_shift_hr, 0.0f, 512.0f);
        // Counts down so that texture unit 0 is the active one at the end.
        for (int u = 2; u >= 0; --u) {
            p_glActiveTexture(GL_TEXTURE0 + u);
            glBindTexture(GL_TEXTURE_2D, 0);
        }
        gl_draw_reset();
    }
    // Only the counts are reset; the buffers keep their capacity for the next batch.
    s_hq_n = 0;
    s_hq_vn = 0;
}

void hiw_clear_rect(int x, int y, int w, int h, float r, float g, float b)
{
    if (w <= 0 || h <= 0 || s_hiw_n == 0) return;
    // Draws recorded before the clear must land first, or a later flush would paint them over the
    // cleared area.
    hiw_flush_queue();
    const int S = s_out_scale;
    glEnable(GL_SCISSOR_TEST);
    // glClear obeys the colour mask, stencil mask and scissor, so the masks are opened here and
    // the scissor limits the clear to the rectangle.
    glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
    glClearColor(r, g, b, 0.0f);
    glStencilMask(0xFF);
    glClearStencil(0);
    for (int t = 0; t < s_hiw_n; ++t) {
        const GlHiwTile& tile = s_hiw_t[t];
        const int a = x > tile.x0 ? x : tile.x0, e = x + w < tile.x1 ? x + w : tile.x1;
        if (a >= e) continue;
        p_glBindFramebuffer(GL_FRAMEBUFFER, tile.fbo);
        glScissor((a - tile.x0) * S, y * S, (e - a) * S, h * S);
        glClear(GL_COLOR_BUFFER_BIT | GL_STENCIL_BUFFER_BIT);
    }
    glDisable(GL_SCISSOR_TEST);
    p_glBindFramebuffer(GL_FRAMEBUFFER, 0);
}

// Copies a VRAM rectangle into every tile its destination meets. Source columns held by a tile are
// staged in a scratch texture at full scale, and the rest come from the 1x scratch, which must
// already hold the source rectangle.
void hiw_copy_rect(int sx, int sy, int dx, int dy, int w, int h)
{
    if (s_hiw_n == 0) return;
    hiw_flush_queue();
    const int S = s_out_scale;
    // Limits the staged width to what a texture can hold: 1024 columns at 16x with a limit of 8192
    // are copied in chunks of 512.
    const int chunk = s_gl_max_dim > 0 && s_gl_max_dim / S < w ? s_gl_max_dim / S : w;
    if (chunk < 1) return;
    // When the copy moves right, chunks run from right to left, so an overlapping copy does not
    // overwrite source columns still to be read. For w = 600 and chunks of 512, the offsets are 88
    // and then 0.
    const bool backwards = sx < dx;
    // One flag per column of the current chunk, set when the scratch holds it at full resolution.
    // A chunk must not be wider than 1024 columns.
    static uint8_t hi_src[kVramW];
    for (int n = 0; n < w; n += chunk) {
        const int cw = w - n < chunk ? w - n : chunk;
        const int off = backwards ? w - n - cw : n;  // chunk start within the copy
        const int c0 = dx + off, s0 = sx + off;      // destination and source columns of the chunk
        std::memset(hi_src, 0, (size_t)cw);
        // Source columns held by a tile come from it at full resolution.
        for (int t = 0; t < s_hiw_n; ++t) {
            const GlHiwTile& tile = s_hiw_t[t];
            const int a = s0 > tile.x0 ? s0 : tile.x0, e = s0 + cw < tile.x1 ? s0 + cw : tile.x1;
            if (a >= e) continue;
            // If the scratch cannot grow, the flags stay 0 and those columns are taken from the 1x
            // source.
            if (!stage_tex_grow(s_hiw_scratch_tex, &s_hiw_scratch_w, &s_hiw_scratch_h, cw * S, h * S,
                                "high-resolution copy scratch", &s_hiw_scratch_refused_logged))
                break;
            p_glBindFramebuffer(GL_READ_FRAMEBUFFER, tile.fbo);
            p_glBindFramebuffer(GL_DRAW_FRAMEBUFFER, s_hiw_scratch_fbo);
            glDisable(GL_SCISSOR_TEST);
            p_glBlitFramebuffer((a - tile.x0) * S, sy * S, (e - tile.x0) * S, (sy + h) * S, (a - s0) * S, 0,
                                (e - s0) * S, h * S, GL_COLOR_BUFFER_BIT, GL_NEAREST);
            std::memset(hi_src + (a - s0), 1, (size_t)(e - a));
        }
        p_glUseProgram(s_blit_hi_prog);
        gl_set1i(s_blit_hi_u.src, 0);
        gl_set1i(s_blit_hi_u.maskset, s_mask_set);
        gl_set1f(s_blit_hi_u.shift, s_shift_hi);
        p_glActiveTexture(GL_TEXTURE0);
        p_glBindVertexArray(s_blit_vao);
        p_glBindBuffer(GL_ARRAY_BUFFER, s_blit_vbo);
        glEnable(GL_SCISSOR_TEST);
        glDisable(GL_BLEND);
        glEnable(GL_STENCIL_TEST);
        for (int t = 0; t < s_hiw_n; ++t) {
            const GlHiwTile& tile = s_hiw_t[t];
            const int a = c0 > tile.x0 ? c0 : tile.x0, e = c0 + cw < tile.x1 ? c0 + cw : tile.x1;
            if (a >= e) continue;
            p_glBindFramebuffer(GL_FRAMEBUFFER, tile.fbo);
            glViewport(0, 0, (tile.x1 - tile.x0) * S, kVramH * S);
            gl_set1f(s_blit_hi_u.xoff, (float)-tile.x0);
            gl_set1f(s_blit_hi_u.xhalf, (float)(tile.x1 - tile.x0) * 0.5f);
            // Splits the destination into runs of columns with the same flag, since each run needs
            // its own source texture and offsets.
            for (int r0 = a; r0 < e;) {
                const uint8_t flag = hi_src[r0 - c0];
                int r1 = r0 + 1;
                while (r1 < e && hi_src[r1 - c0] == flag) ++r1;
                if (flag) {
                    glBindTexture(GL_TEXTURE_2D, s_hiw_scratch_tex);
                    gl_set1i(s_blit_hi_u.src_div, 1);
                    // Scratch column 0 is the chunk's first source column. With c0 = 400, a tile
                    // starting at 320 and 4x, the offset is -320, so tile pixel 320 reads texel 0.
                    gl_set2i(s_blit_hi_u.src_off, -(c0 - tile.x0) * S, -dy * S);
                } else {
                    // The 1x copy scratch holds the source from its origin.
                    glBindTexture(GL_TEXTURE_2D, s_scratch_tex);
                    // The offset here is in 1x columns and uses dx rather than c0, because this
                    // texture holds the whole copy and not one chunk. With dx = 400 and a tile at
                    // 320, pixel 320 at 4x is column 80, and the offset of -80 leads to source
                    // column 0.
                    gl_set1i(s_blit_hi_u.src_div, S);
                    gl_set2i(s_blit_hi_u.src_off, tile.x0 - dx, -dy);
                }
                glScissor((r0 - tile.x0) * S, dy * S, (r1 - r0) * S, h * S);
                gl_copy_quad_passes(s_blit_hi_u.stp_pass, r0, dy, r1, dy + h);
                r0 = r1;
            }
        }
        glBindTexture(GL_TEXTURE_2D, 0);
        gl_draw_reset();
    }
}

// Discards queued commands without replaying them; the queue's memory and the tiles themselves are
// left alone.
void gl_tiles_release(void)
{
    s_hq_n = 0;
    s_hq_vn = 0;
}
