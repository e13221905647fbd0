// GP0 polygons (0x20-0x3F): packet decoding, size rejection, the widescreen
// and precision steps every triangle and quad goes through, and the split of
// quads into two triangles.
#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "cpu/precise_geometry.h"
#include "gpu/gpu.h"
#include "gpu/gpu_state.h"
#include "gpu/gr_backend.h"
#include "gpu/widescreen.h"
#include "gpu/ws_engine.h"
#include "mods/gpu_hooks.h"
#include "render_gl/gl_renderer.h"
#include "runtime/memory.h"

namespace gpu {
namespace {

// One polygon packet, decoded. Vertex k's words sit at word[k] (position),
// word[k] + 1 (texture) and word[k] - 1 (colour, shaded k > 0).
struct Poly {
    // First packet word: the opcode in the top byte and the first vertex's colour below it.
    uint32_t cmd = 0;
    int n = 3;
    bool textured = false, shaded = false, quad = false, semi = false, raw = false;
    int word[4] = {};
    int px[4] = {}, py[4] = {};  // as parsed, for the precision lookups
    int x[4] = {}, y[4] = {};    // moved by the widescreen steps and the offset
    int u[4] = {}, v[4] = {};
    uint32_t c[4] = {};  // 24-bit colour words
    uint16_t clut_x = 0, clut_y = 0, page = 0;
};

// Both halves share the edge between vertices 1 and 2 and wind the same way. The rejection tests
// name the same halves by their outer vertices, (0, 2) and (2, 3), so flag h always belongs to row
// h.
constexpr int kHalves[2][3] = {{0, 1, 2}, {2, 1, 3}};

bool source_known() { return gp0_cmd_source_addr != kUnknownSource; }
// Turns a packet word index into the address it was read from; word 4 is 16 bytes in. Meaningless
// unless source_known() holds.
uint32_t vertex_addr(int word_index) { return gp0_cmd_source_addr + 4u * word_index; }
bool native_wide_now() { return ws_mode == 2 && !gpu_ws_present_native_43(); }

// These are the globals E1 also sets, so the page of a textured polygon stays in force for later
// commands. decode() stores it before the size test, so even a rejected polygon leaves its page
// behind.
void store_page_fields(uint32_t page_word)
{
    texpage_x = (page_word >> 16) & 15;
    texpage_y = (page_word >> 20) & 1;
    semi_transparency = (page_word >> 21) & 3;
    texpage_colors = (page_word >> 23) & 3;
}

Poly decode(uint8_t opcode)
{
    Poly p;
    p.cmd = gp0_cmd_buf[0];
    p.raw = (opcode >> 0) & 1;
    p.semi = (opcode >> 1) & 1;
    p.textured = (opcode >> 2) & 1;
    p.quad = (opcode >> 3) & 1;
    p.shaded = (opcode >> 4) & 1;
    p.n = p.quad ? 4 : 3;
    // Words per vertex: 1 plain, 2 with texture or shading, 3 with both. With 3, positions sit at
    // words 1, 4, 7 and 10, and the colour of vertex 1 is at word 3, just before its position.
    const int stride = 1 + p.textured + p.shaded;
    for (int k = 0; k < p.n; ++k) {
        p.word[k] = 1 + k * stride;
        parse_vertex(gp0_cmd_buf[p.word[k]], &p.px[k], &p.py[k]);
        p.x[k] = p.px[k];
        p.y[k] = p.py[k];
        // Vertex 0 has no colour word of its own and uses the command word; so does every vertex
        // of an unshaded polygon.
        p.c[k] = (p.shaded && k > 0 ? gp0_cmd_buf[p.word[k] - 1] : p.cmd) & 0xFFFFFF;
        if (p.textured) {
            const uint32_t t = gp0_cmd_buf[p.word[k] + 1];
            p.u[k] = t & 0xFF;
            p.v[k] = (t >> 8) & 0xFF;
        }
    }
    if (p.textured) {
        // The palette comes from the first vertex's texture word and the page from the second's.
        // An upper half of 0x0045 gives palette x 80 and y 1.
        const uint32_t clut_word = gp0_cmd_buf[p.word[0] + 1];
        const uint32_t page_word = gp0_cmd_buf[p.word[1] + 1];
        p.clut_x = static_cast<uint16_t>((clut_word >> 12) & 0x3F0);
        p.clut_y = static_cast<uint16_t>((clut_word >> 22) & 0x1FF);
        p.page = static_cast<uint16_t>((page_word >> 16) & 0x1FF);
        store_page_fields(page_word);
    }
    return p;
}

// A precise x (16.16) that the GTE recorded for this vertex word, accepted for
// the wide-triangle recovery.
bool recovered_vertex(const Poly& p, int k)
{
    int32_t x16 = 0, y16 = 0;
    uint16_t z = 0;
    if (!gte_precision_load_word(vertex_addr(p.word[k]), gp0_cmd_buf[p.word[k]], &x16, &y16, &z))
        return false;
    const int px = p.px[k], py = p.py[k];
    // A y at either end of the 11-bit range may have been clamped, so it cannot confirm that the
    // record belongs to this vertex.
    if ((y16 >> 16) != py || py == -1024 || py == 1023) return false;
    if (!(x16 > -(4096 << 16) && x16 < (4096 << 16))) return false;
    // Rounds toward zero, where a bare shift would round down: -1.5 gives -1, not -2.
    const int xt = x16 < 0 ? -((-x16) >> 16) : x16 >> 16;  // integer part
    // The parsed x must equal the recorded one or be its clamped form, as when a recorded 1200 was
    // parsed as 1023.
    return px == xt || (px == 1023 && x16 >= (1023 << 16)) ||
           (px == -1024 && x16 <= -(1024 << 16));
}

// 1 when the triangle of vertices a, 1, b is too large to draw.
int gpu_triangle_rejected(const Poly& p, int a, int b)
{
    // Sizes come from the parsed positions, so widescreen moves never change whether a triangle is
    // rejected.
    const int xs[3] = {p.px[a], p.px[1], p.px[b]}, ys[3] = {p.py[a], p.py[1], p.py[b]};
    const auto [xmin, xmax] = std::minmax({xs[0], xs[1], xs[2]});
    const auto [ymin, ymax] = std::minmax({ys[0], ys[1], ys[2]});
    // Spans of exactly 1023 by 511 are still drawn.
    if (xmax - xmin <= 1023 && ymax - ymin <= 511) return 0;
    if (!(s_native_wide_projection_correction && native_wide_now() && ws_nw_configured_offset() > 0 &&
          gr_backend() == GR_BACKEND_OPENGL && source_known()))
        return 1;
    // An oversized triangle is kept only if all three vertices have a matching record; one miss
    // rejects it.
    for (int k : {a, 1, b})
        if (!recovered_vertex(p, k)) return 1;
    return 0;
}

// Hands the back end 16.16 positions for the next triangle, or switches them off. It also clears
// the perspective weights, so for a textured triangle prepare_texture_triangle must run after it.
void prepare_precise_triangle(const Poly& p, const int* idx)
{
    if (gr_backend() == GR_BACKEND_OPENGL) {
        const auto [xmin, xmax] = std::minmax({p.px[idx[0]], p.px[idx[1]], p.px[idx[2]]});
        const auto [ymin, ymax] = std::minmax({p.py[idx[0]], p.py[idx[1]], p.py[idx[2]]});
        gl_renderer_note_wide_triangle_recovery(s_native_wide_projection_correction &&
                                                native_wide_now() &&
                                                (xmax - xmin > 1023 || ymax - ymin > 511));
    }
    gr_set_perspective_triangle(0, 0, 0, 0);
    const int geometry = gte_geometry_correction_enabled();
    int32_t X[3] = {}, Y[3] = {};
    int precise = 0;
    if (geometry || s_native_wide_projection_correction) {
        for (int j = 0; j < 3; ++j) {
            const int k = idx[j];
            const uint32_t word = gp0_cmd_buf[p.word[k]];
            const uint32_t addr = source_known() ? vertex_addr(p.word[k]) : kUnknownSource;
            const int px = p.px[k], py = p.py[k];
            // Without a better match the vertex keeps its parsed whole-pixel position.
            int32_t x16 = px * 65536, y16 = py * 65536;
            bool got = false;
            uint16_t z = 0;
            if (geometry && pgxp_get_precise_vertex(addr, word, px, py, &x16, &y16, &z)) got = true;
            // Only an x at the clamp limits is looked up here. The record must match in y and lie
            // beyond the limit, and then it replaces x alone; y keeps the value found above.
            if (s_native_wide_projection_correction && native_wide_now() &&
                ws_nw_configured_offset() > 0 && addr != kUnknownSource &&
                (px == -1024 || px == 1023)) {
                int32_t gx = 0, gy = 0;
                uint16_t gz = 0;
                if (gte_precision_load_word(addr, word, &gx, &gy, &gz) && (gy >> 16) == py &&
                    gx > -(4096 << 16) && gx < (4096 << 16) &&
                    ((px == -1024 && gx < -(1024 << 16)) || (px == 1023 && gx >= (1024 << 16)))) {
                    x16 = gx;
                    ++s_native_wide_projection_vertices;
                    got = true;
                }
            }
            precise += got;
            // Adds the difference between precise and parsed position to the moved vertex, so the
            // widescreen steps and the offset carry over. Parsed 100, precise 100.25 and moved to
            // 420 gives 420.25.
            X[j] = p.x[k] * 65536 + x16 - px * 65536;
            Y[j] = p.y[k] * 65536 + y16 - py * 65536;
        }
        if (geometry) {
            pgxp_note_triangle(precise);
            PgxpTriangleDetail rec{};
            for (int j = 0; j < 3; ++j) {
                rec.x[j] = X[j];
                rec.y[j] = Y[j];
            }
            rec.frame = current_frame();
            rec.source = gp0_cmd_source_addr;
            rec.opcode = p.cmd >> 24;
            pgxp_note_triangle_detail(&rec);
        }
    }
    // One precise vertex is enough to switch this on; the others then pass their whole-pixel
    // positions.
    if (precise) gr_set_precise_triangle(1, X[0], Y[0], X[1], Y[1], X[2], Y[2]);
    else gr_set_precise_triangle(0, 0, 0, 0, 0, 0, 0);
}

// Sets perspective weights from the recorded depths, or leaves them off. Counter 0 counts calls,
// and each call adds to exactly one of the others: 1 applied, 2 correction disabled, 3 source
// unknown, 4 depth missing.
void prepare_texture_triangle(const Poly& p, const int* idx)
{
    gr_set_perspective_triangle(0, 0, 0, 0);
    ++s_texcorr[0];
    if (!s_texture_correction_enabled) {
        ++s_texcorr[2];
        return;
    }
    if (!source_known()) {
        ++s_texcorr[3];
        return;
    }
    float w[3];
    for (int j = 0; j < 3; ++j) {
        const int k = idx[j];
        uint16_t z = 0;
        const uint32_t addr = vertex_addr(p.word[k]) & g_psx_ram_mask & 0x7FFFFCu;
        // Zero depth has no reciprocal and counts as missing. One such vertex leaves the whole
        // triangle without perspective weights.
        if (!gte_precision_load_word(addr, gp0_cmd_buf[p.word[k]], nullptr, nullptr, &z) || z == 0) {
            ++s_texcorr[4];
            return;
        }
        w[j] = 1.0f / static_cast<float>(z);
    }
    // Scales the weights so that the nearest vertex has 1: depths 100, 200 and 400 give 1, 0.5 and
    // 0.25.
    const float m = std::max({w[0], w[1], w[2]});
    if (!(m > 0)) {
        ++s_texcorr[4];
        return;
    }
    ++s_texcorr[1];
    gr_set_perspective_triangle(1, w[0] / m, w[1] / m, w[2] / m);
}

// Textured polygons with clamped vertices: drawn through the OpenGL
// projected-triangle path from the GTE's projection records.
int native_wide_projective_draw(uint8_t opcode)
{
    // Returning 0 means nothing was drawn and no global was changed, so the caller goes on with
    // the ordinary path. Returning 1 means the polygon is finished, without the size test, the
    // widescreen moves or the drawing-area test.
    if (!(pgxp_projection_tracking() && s_native_wide_projection_correction && native_wide_now() &&
          ws_nw_configured_offset() > 0 && gr_backend() == GR_BACKEND_OPENGL &&
          gl_renderer_projective_supported() && source_known()))
        return 0;
    const bool quad = (opcode >> 3) & 1, shaded = (opcode >> 4) & 1;
    const int n = quad ? 4 : 3, stride = shaded ? 3 : 2;
    double vert[4][8];
    bool needed = false;
    for (int k = 0; k < n; ++k) {
        const int wi = 1 + k * stride;
        float rec[4];
        if (!pgxp_load_projection(vertex_addr(wi), gp0_cmd_buf[wi], rec)) return 0;
        int px, py;
        parse_vertex(gp0_cmd_buf[wi], &px, &py);
        // One vertex at a coordinate limit, or with its third record value below the fourth, is
        // enough to send the whole polygon this way.
        if (px == -1024 || px == 1023 || py == -1024 || py == 1023 || rec[2] < rec[3]) needed = true;
        const uint32_t t = gp0_cmd_buf[wi + 1];
        const uint32_t c = shaded && k > 0 ? gp0_cmd_buf[wi - 1] : gp0_cmd_buf[0];
        // The position is not yet divided by rec[2], so the offset is multiplied by it first. With
        // rec[0] 200, rec[2] 2 and offset 10 the sum is 220, which divides to 110, the 100 of
        // before plus 10.
        vert[k][0] = rec[0] + rec[2] * draw_offset_x;
        vert[k][1] = rec[1] + rec[2] * draw_offset_y;
        vert[k][2] = rec[2];
        vert[k][3] = t & 0xFF;
        vert[k][4] = (t >> 8) & 0xFF;
        vert[k][5] = (c & 0xFF) / 255.0;
        vert[k][6] = ((c >> 8) & 0xFF) / 255.0;
        vert[k][7] = ((c >> 16) & 0xFF) / 255.0;
    }
    if (!needed) return 0;
    const uint32_t clut_word = gp0_cmd_buf[2], page_word = gp0_cmd_buf[2 + stride];
    // decode() does not run when this path draws, so the page is stored here. It must come before
    // the blend mode is read from semi_transparency.
    store_page_fields(page_word);
    const uint16_t page = (page_word >> 16) & 0x1FF;
    const uint16_t clut_x = (clut_word >> 12) & 0x3F0, clut_y = (clut_word >> 22) & 0x1FF;
    const int raw = opcode & 1;
    // -1 stands for opaque, since 0 is itself a blend mode.
    const int blend = (opcode >> 1) & 1 ? static_cast<int>(semi_transparency) : -1;
    gl_renderer_draw_projected_triangle(vert[0], vert[1], vert[2], page, clut_x, clut_y, raw, blend,
                                        s_texture_correction_enabled);
    if (quad)
        gl_renderer_draw_projected_triangle(vert[2], vert[1], vert[3], page, clut_x, clut_y, raw,
                                            blend, s_texture_correction_enabled);
    return 1;
}

// Moves all vertices by one amount, so the shape is kept. An explicit delta wins; otherwise the
// shift is worked out from the left edge and width, and only when no anchor address is set. It
// must run before add_offset, because it works on packet coordinates.
void hud_shift(Poly& p)
{
    int delta = 0;
    if (!ws_nw_explicit_hud_delta(&delta)) {
        delta = 0;
        if (!ws_anchor_addr) {
            const auto [xmin, xmax] = std::minmax_element(p.x, p.x + p.n);
            delta = ws_nw_hud_shift(*xmin, *xmax - *xmin);
        }
    }
    if (delta)
        for (int k = 0; k < p.n; ++k) p.x[k] += delta;
}

void add_offset(Poly& p)
{
    for (int k = 0; k < p.n; ++k) {
        p.x[k] += draw_offset_x;
        p.y[k] += draw_offset_y;
    }
}

void set_draw_state(const Poly& p)
{
    // Other polygons need no modulation state: shaded textured triangles pass their colours and
    // the raw flag with the draw call, and untextured ones pass a plain colour.
    if (p.textured && !p.shaded)
        gr_set_color_modulation(p.cmd & 0xFF, (p.cmd >> 8) & 0xFF, (p.cmd >> 16) & 0xFF, p.raw);
    gr_set_semi_transparency(p.semi, static_cast<int>(semi_transparency));
}

void draw_triangle(const Poly& p, const int* t)
{
    const int a = t[0], b = t[1], c = t[2];
    const int idx[3] = {a, b, c};
    // This order matters: the precise step clears the perspective weights that the texture step
    // then sets.
    prepare_precise_triangle(p, idx);
    if (p.textured) prepare_texture_triangle(p, idx);
    if (p.textured && p.shaded) {
        gr_draw_shaded_textured_triangle(p.x[a], p.y[a], p.u[a], p.v[a], p.c[a], p.x[b], p.y[b],
                                         p.u[b], p.v[b], p.c[b], p.x[c], p.y[c], p.u[c], p.v[c],
                                         p.c[c], p.clut_x, p.clut_y, p.page, p.raw);
    } else if (p.textured) {
        gr_draw_textured_triangle(p.x[a], p.y[a], p.u[a], p.v[a], p.x[b], p.y[b], p.u[b], p.v[b],
                                  p.x[c], p.y[c], p.u[c], p.v[c], p.clut_x, p.clut_y, p.page);
    } else if (p.shaded) {
        gr_draw_gouraud_triangle(p.x[a], p.y[a], rgb24_to_15(p.c[a]), p.x[b], p.y[b],
                                 rgb24_to_15(p.c[b]), p.x[c], p.y[c], rgb24_to_15(p.c[c]));
    } else {
        gr_draw_flat_triangle(p.x[a], p.y[a], p.x[b], p.y[b], p.x[c], p.y[c], rgb24_to_15(p.cmd));
    }
}

void draw_halves(const Poly& p, const bool* rejected)
{
    // A shaded quad drawn whole is shaded from its four corners.
    const bool quad_shading = p.quad && p.shaded && !rejected[0] && !rejected[1];
    // If either half was rejected, the remaining one is drawn with ordinary triangle shading.
    if (quad_shading) {
        const int32_t x[4] = {p.x[0], p.x[1], p.x[2], p.x[3]}, y[4] = {p.y[0], p.y[1], p.y[2], p.y[3]};
        gr_set_quad_shading(1, x, y, p.c);
    }
    for (int h = 0; h < (p.quad ? 2 : 1); ++h)
        if (!rejected[h]) draw_triangle(p, kHalves[h]);
    // Must be switched off again, or the next polygon would be shaded from these corners.
    if (quad_shading) gr_set_quad_shading(0, nullptr, nullptr, nullptr);
}

// Steps shared by the end of every polygon sequence: HUD shift, offset,
// draw-area test and draw state. False when the polygon is outside.
bool place(Poly& p)
{
    hud_shift(p);
    add_offset(p);
    if (draw_area_out_bbox(p.x, p.y, p.n)) return false;
    set_draw_state(p);
    return true;
}

// Only tests that the sides are upright and level. Mirrored or flipped quads pass too, so callers
// that need a direction compare the corners themselves.
bool standard_corners(const int* x, const int* y)
{
    return x[0] == x[2] && x[1] == x[3] && y[0] == y[1] && y[2] == y[3];
}

int display_height_or(int fallback)
{
    GpuDisplayInfo d;
    gpu_get_display_info(&d);
    return d.height ? static_cast<int>(d.height) : fallback;
}

// Split-screen divider: a black opaque bar on the display's centre line, drawn
// into the plain 4:3 target while a local-viewport layout applies.
bool flat_quad_divider(const Poly& p)
{
    // Runs straight after decoding, so these are packet coordinates and the offset is added in
    // each x test and in the draw.
    const int* x = p.x;
    const int* y = p.y;
    if (!(standard_corners(x, y) && x[0] < x[1] && (p.cmd & 0xFFFFFF) == 0 && !p.semi)) return false;
    if (!native_wide_now() || !ws_local_viewport_layout(nullptr, nullptr, nullptr, nullptr))
        return false;
    GpuDisplayInfo d;
    gpu_get_display_info(&d);
    const int c = static_cast<int>(d.vram_x + d.width / 2);
    // The bar may reach one pixel to each side of the centre: on a 320-wide display at x 0 it must
    // lie within 159 to 161.
    if (!(c - 1 <= x[0] + draw_offset_x && x[1] + draw_offset_x <= c + 1)) return false;
    if (!(y[0] <= 0 && y[2] >= static_cast<int>(d.height))) return false;
    gr_wide_disable_target();
    gr_set_semi_transparency(0, static_cast<int>(semi_transparency));
    gr_draw_flat_rect(x[0] + draw_offset_x, y[0] + draw_offset_y, x[1] - x[0], y[2] - y[0], 0);
    // Brings the wide target back after the bar; without it later drawing would stay on the plain
    // one.
    ws_nw_sync_target();
    return true;
}

// Takes packet coordinates with exclusive right and bottom edges and adds the offset itself.
void mask_piece(const Poly& p, int x0, int x1, int y0, int y1)
{
    gr_set_semi_transparency(p.semi, static_cast<int>(semi_transparency));
    gr_draw_flat_rect(x0 + draw_offset_x, y0 + draw_offset_y, x1 - x0, y1 - y0, rgb24_to_15(p.cmd));
}

// A tagged screen mask extended into the native-wide side margins.
void screen_mask_margins(const Poly& p)
{
    int w = picture_width();
    if (w == 0) w = 320;
    const int h = display_height_or(240);
    const int m = draw_area_wide_x_margin();
    if (w <= 0 || h <= 0 || m <= 0) return;
    const int* x = p.x;
    const int* y = p.y;
    // A full-width bar that reaches the top or the bottom, but not both. With width 320 and margin
    // 53, a bar from 0 to 320 gains pieces from -53 to 0 and from 320 to 373. The bar itself is
    // still drawn by flat_quad.
    if (standard_corners(x, y) && y[2] - y[0] > 0 && x[0] <= 0 && x[1] >= w &&
        ((y[0] <= 0 && y[2] < h) || (y[0] > 0 && y[2] >= h))) {
        if (x[0] > -m) mask_piece(p, -m, x[0], y[0], y[2]);
        if (x[1] < w + m) mask_piece(p, x[1], w + m, y[0], y[2]);
        return;
    }
    // A full-height mask with one upright outer edge; the inner edge may slant. Only the margin
    // beyond the outer edge is filled.
    if (y[0] == 0 && y[1] == 0 && y[2] == h && y[3] == h) {
        if (x[0] == x[2] && x[0] <= 0 && x[0] > -m && x[0] < x[1] && x[0] < x[3])
            mask_piece(p, -m, x[0], 0, h);
        else if (x[1] == x[3] && x[1] >= w && x[1] < w + m && x[1] > x[0] && x[1] > x[2])
            mask_piece(p, x[1], w + m, 0, h);
    }
}

void flat_quad(uint8_t opcode)
{
    Poly p = decode(opcode);
    if (flat_quad_divider(p)) return;
    const bool rejected[2] = {gpu_triangle_rejected(p, 0, 2) != 0, gpu_triangle_rejected(p, 2, 3) != 0};
    if (rejected[0] && rejected[1]) return;
    // This may move the corners. A radial or tagged mask then skips the UI, backdrop and HUD
    // steps, which would move it off the area it has to cover.
    const bool radial = ws_nw_radial_mask_transform(p.x, p.y) != 0;
    const bool masked = native_wide_now() && source_known() &&
                        ws_hud_anchor_lookup_result(WS_TAGS_SCREEN_MASK,
                                                    gp0_cmd_source_addr & g_psx_ram_mask & 0x7FFFFCu,
                                                    5, current_frame(), nullptr) == 1;
    if (!radial && !masked) ws_auto_ui_transform_quad(p.x, p.y);
    if (masked) screen_mask_margins(p);
    // A quad that covers the whole display becomes one widened rectangle. It returns before
    // add_offset, so the offset is added in the call.
    if (standard_corners(p.x, p.y) && p.x[0] < p.x[1] && p.y[0] < p.y[2] && p.x[0] <= 0 &&
        p.y[0] <= 0 && p.x[1] >= ws_disp_w() && p.y[2] >= display_height_or(240)) {
        int x = p.x[0], w = p.x[1] - p.x[0];
        const int h = p.y[2] - p.y[0];
        ws_expand_fullscreen_rect(&x, p.y[0], &w, h);
        gr_set_semi_transparency(p.semi, static_cast<int>(semi_transparency));
        gr_draw_flat_rect(x + draw_offset_x, p.y[0] + draw_offset_y, w, h, rgb24_to_15(p.cmd));
        return;
    }
    if (!radial && !masked) {
        ws_nw_backdrop_stretch_quad(p.x, p.y);
        hud_shift(p);
    }
    add_offset(p);
    if (draw_area_out_bbox(p.x, p.y, p.n)) return;
    set_draw_state(p);
    if (p.semi && ws_axis_aligned_quad(p.x, p.y)) {
        const auto [xmin, xmax] = std::minmax_element(p.x, p.x + 4);
        const auto [ymin, ymax] = std::minmax_element(p.y, p.y + 4);
        // A quad with no area is left to the triangle path.
        if (*xmax - *xmin > 0 && *ymax - *ymin > 0) {
            gr_draw_flat_rect(*xmin, *ymin, *xmax - *xmin, *ymax - *ymin, rgb24_to_15(p.cmd));
            return;
        }
    }
    draw_halves(p, rejected);
}

// A textured quad laid out as a sprite: one textured rectangle. False when
// the quad must go through the triangle path.
bool textured_quad_as_rect(const Poly& p)
{
    const int* x = p.x;
    const int* y = p.y;
    // The texture must follow the sides as well, with v constant along each row and u along each
    // column.
    if (!(standard_corners(x, y) && p.v[0] == p.v[1] && p.v[2] == p.v[3] && p.u[0] == p.u[2] &&
          p.u[1] == p.u[3]))
        return false;
    if ((gte_geometry_correction_enabled() || s_texture_correction_enabled) && source_known()) {
        int differing = 0;
        // The stride of 8 bytes fits only the flat textured packet, with two words per vertex. If
        // all four vertices probe as 2, the quad goes to the triangles, which can carry precise
        // positions; with fewer it stays a rectangle.
        for (int k = 0; k < 4; ++k)
            differing += pgxp_probe_precise_vertex(gp0_cmd_source_addr + 4 + 8 * k,
                                                   gp0_cmd_buf[p.word[k]], p.px[k], p.py[k]) == 2;
        if (differing == 4) {
            pgxp_note_rect_bypass(1);
            return false;
        }
        if (differing > 0) pgxp_note_rect_bypass(0);
    }
    if (x[0] == x[1] || y[0] == y[2]) return false;
    const int rx = std::min(x[0], x[1]), ry = std::min(y[0], y[2]);
    const int w = std::abs(x[1] - x[0]), h = std::abs(y[2] - y[0]);
    // Pairs the texture ends with the left and top edges. With x from 100 to 68 and u from 0 to
    // 32, the rectangle starts at 68 with ua 32 and ub 0, which the scaled call draws mirrored.
    const int ua = x[0] < x[1] ? p.u[0] : p.u[1], ub = x[0] < x[1] ? p.u[1] : p.u[0];
    const int va = y[0] < y[2] ? p.v[0] : p.v[2], vb = y[0] < y[2] ? p.v[2] : p.v[0];
    // One texel per pixel in both directions. A 32-pixel side with u from 0 to 31 fails this and
    // is drawn scaled.
    if (ub - ua == w && vb - va == h)
        gr_draw_textured_rect(rx, ry, w, h, ua, va, p.clut_x, p.clut_y, p.page);
    else
        gr_draw_textured_rect_scaled(rx, ry, w, h, ua, va, ub, vb, p.clut_x, p.clut_y, p.page);
    return true;
}

void textured_quad(uint8_t opcode)
{
    // Tried first, since it decodes the packet itself and needs none of the later steps.
    if (native_wide_projective_draw(opcode)) return;
    Poly p = decode(opcode);
    const bool rejected[2] = {gpu_triangle_rejected(p, 0, 2) != 0, gpu_triangle_rejected(p, 2, 3) != 0};
    if (rejected[0] && rejected[1]) return;
    int a;
    // All corners are squeezed about the same anchor before the other widescreen steps see them.
    if (ws_tagged_anchor(&a))
        for (int k = 0; k < 4; ++k) p.x[k] = ws_squash_about(p.x[k], a);
    ws_auto_ui_transform_quad(p.x, p.y);
    ws_nw_backdrop_stretch_quad(p.x, p.y);
    if (!place(p)) return;
    // Comes after place(), because the rectangle calls rely on the modulation and blending set
    // there.
    if (textured_quad_as_rect(p)) return;
    draw_halves(p, rejected);
}

void shaded_quad(uint8_t opcode)
{
    Poly p = decode(opcode);
    const bool rejected[2] = {gpu_triangle_rejected(p, 0, 2) != 0, gpu_triangle_rejected(p, 2, 3) != 0};
    if (rejected[0] && rejected[1]) return;
    if (!ws_nw_radial_mask_transform(p.x, p.y)) {
        ws_auto_ui_transform_quad(p.x, p.y);
        ws_nw_backdrop_stretch_quad(p.x, p.y);
        hud_shift(p);
    }
    add_offset(p);
    if (draw_area_out_bbox(p.x, p.y, p.n)) return;
    // Keeps the first 32 quads that pass the area test, with their final positions, offset
    // included.
    if (sq_cap_armed && sq_cap_count < 32) {
        ShadedQuadRecord& r = sq_cap_buf[sq_cap_count++];
        for (int k = 0; k < 4; ++k) {
            r.x[k] = p.x[k];
            r.y[k] = p.y[k];
            r.c[k] = p.c[k];
        }
    }
    set_draw_state(p);
    draw_halves(p, rejected);
}

void shaded_textured_quad(uint8_t opcode)
{
    if (native_wide_projective_draw(opcode)) return;
    Poly p = decode(opcode);
    const bool rejected[2] = {gpu_triangle_rejected(p, 0, 2) != 0, gpu_triangle_rejected(p, 2, 3) != 0};
    if (rejected[0] && rejected[1]) return;
    ws_auto_ui_transform_quad(p.x, p.y);
    if (!place(p)) return;
    draw_halves(p, rejected);
}

// A mod texture bank carried by a shaded textured triangle: drawn only by the
// OpenGL back end with that bank selected.
void banked_triangle(const Poly& p, uint16_t bank)
{
    // If the bank cannot be selected the triangle is dropped, not drawn with ordinary VRAM
    // texture.
    if (gr_backend() != GR_BACKEND_OPENGL || !gl_renderer_select_texture_bank(bank)) return;
    gr_set_semi_transparency(p.semi, static_cast<int>(semi_transparency));
    static const int idx[3] = {0, 1, 2};
    prepare_precise_triangle(p, idx);
    prepare_texture_triangle(p, idx);
    float weights[3], coords[6];
    // Positions and weights supplied for the packet replace those just prepared. They come without
    // the drawing offset, so it is added before the change to 16.16: 10.5 with offset 2 gives
    // 12.5, or 819200.
    if (mod_texture_packet_precision(gp0_cmd_source_addr, weights, coords)) {
        int32_t X[3], Y[3];
        for (int k = 0; k < 3; ++k) {
            X[k] = static_cast<int32_t>((coords[2 * k] + draw_offset_x) * 65536.0f);
            Y[k] = static_cast<int32_t>((coords[2 * k + 1] + draw_offset_y) * 65536.0f);
        }
        gr_set_precise_triangle(1, X[0], Y[0], X[1], Y[1], X[2], Y[2]);
        gr_set_perspective_triangle(1, weights[0], weights[1], weights[2]);
    }
    gr_draw_shaded_textured_triangle(p.x[0], p.y[0], p.u[0], p.v[0], p.c[0], p.x[1], p.y[1], p.u[1],
                                     p.v[1], p.c[1], p.x[2], p.y[2], p.u[2], p.v[2], p.c[2],
                                     p.clut_x, p.clut_y, p.page, p.raw);
    // Back to bank 0, or later draws would go on sampling this bank.
    gl_renderer_select_texture_bank(0);
}

void triangle(uint8_t opcode)
{
    const bool textured = (opcode >> 2) & 1;
    if (textured && native_wide_projective_draw(opcode)) return;
    Poly p = decode(opcode);
    if (gpu_triangle_rejected(p, 0, 2)) return;
    ws_auto_ui_transform_part(p.x, 3);
    hud_shift(p);
    add_offset(p);
    if (draw_area_out_bbox(p.x, p.y, 3)) return;
    if (p.textured && p.shaded) {
        // Nine words is the full shaded textured triangle: the command, three positions, three
        // texture words and two colours.
        const uint16_t bank = mod_texture_packet_bank(gp0_cmd_source_addr, gp0_cmd_buf, 9);
        if (bank) {
            banked_triangle(p, bank);
            return;
        }
    }
    set_draw_state(p);
    // An oversized triangle has already returned above, so nothing is left to reject.
    static const bool none_rejected[2] = {false, false};
    draw_halves(p, none_rejected);
}

}  // namespace

void gp0_polygon(uint8_t opcode)
{
    if (!((opcode >> 3) & 1)) {
        triangle(opcode);
        return;
    }
    // Keeps the textured bit as 1 and the shaded bit as 4 and drops the quad bit between them:
    // 0x28 gives 0, 0x2C gives 1, 0x38 gives 4 and 0x3C gives 5.
    switch ((opcode >> 2) & 5) {
    case 0: flat_quad(opcode); break;
    case 1: textured_quad(opcode); break;
    case 4: shaded_quad(opcode); break;
    default: shaded_textured_quad(opcode); break;
    }
}

}  // namespace gpu
